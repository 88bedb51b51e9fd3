"""A public IP echo service: GET "/echo/ip" answers the caller's address as plain text.

The agent asks such services for its public IPv4 address; tests point the agent's echo setting
(TARNBECK_PUBLIC_IP_ECHO_URLS) at this route. Scripts shape its answers like any other route
(another address, a status, a delay or a dropped connection).
"""
from aiohttp import web

routes = web.RouteTableDef()


@routes.get("/echo/ip")
async def echo_ip(request):
    return web.Response(text=(request.remote or "") + "\n", content_type="text/plain")
