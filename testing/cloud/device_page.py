"""The cloud web application's sign-in approval page, the address that `tarnbeck login` and
`tarnbeck pair` print (the "verificationUrl" of POST /api/auth/device-code).

  GET  /device[?code=ABCD-1234]  a form with the code filled in from the query
  POST /device  code=ABCD-1234   the stand-in's one user approves that code: the command line's
                                 sign-in poll (POST /api/auth/device-code/poll) answers
                                 "approved" with a user token, and the registration poll (POST
                                 /api/endpoints/register-device-code) answers "approved" with the
                                 code's endpoint; 404 for a code the stand-in did not hand out

The user is "user-1" (user@example.test), the owner of every endpoint the stand-in registers.
"""
import html

from aiohttp import web

from testing.cloud import account_api, agent_api

routes = web.RouteTableDef()

USER_ID = "user-1"
EMAIL = "user@example.test"


def _page(title, body, status=200):
    text = (f"<!doctype html><html><head><meta charset=\"utf-8\"><title>{html.escape(title)}"
            f"</title></head><body><h1>{html.escape(title)}</h1>{body}</body></html>")
    return web.Response(text=text, content_type="text/html", status=status)


def _form(code=""):
    return ("<form method=\"post\" action=\"/device\"><label>Code <input name=\"code\" "
            f"value=\"{html.escape(code, quote=True)}\" autofocus></label> "
            "<button type=\"submit\">Approve</button></form>")


@routes.get("/device")
async def device_form(request):
    return _page("Approve a TarnBeck sign-in", _form(request.query.get("code", "")))


@routes.post("/device")
async def device_approve(request):
    form = await request.post()
    user_code = str(form.get("code", "")).strip().upper()
    state = agent_api._state(request)
    device_code = state.agent.user_codes.get(user_code)
    if device_code is None:
        return _page("Unknown code", f"<p>No sign-in waits for the code "
                     f"{html.escape(user_code)}.</p>{_form(user_code)}", status=404)
    state.agent.approved_codes[device_code] = {"userId": USER_ID, "email": EMAIL}
    account_api.approve_device(state, device_code, EMAIL)
    return _page("Sign-in approved",
                 f"<p>The code {html.escape(user_code)} is approved for {EMAIL}. "
                 "You can close this page.</p>")
