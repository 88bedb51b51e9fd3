"""NAT traversal: the connect messages that carry NAT traversal offers between two agents.

The cloud stand-in's signaling relays connect-request and connect-response to the endpoint
named by "targetEndpointId"; the agents' coordinators exchange their offers through it.
"""
import asyncio
import json

import aiohttp


# ---------------------------------------------------------------- the stand-in's relay

def register_endpoint(cloud, name):
    status, _, body = cloud.request(
        "POST", "/api/endpoints/register-authenticated",
        json.dumps({"endpointName": name, "endpointType": "agent"}),
        {"Content-Type": "application/json"})
    assert status == 200, body
    data = json.loads(body)["data"]
    return data["endpoint"]["id"], data["endpointToken"]


def connect_message(kind, sender, target, request_id):
    message = {"type": kind, "requestId": request_id, "fromEndpointId": sender,
               "peerId": "12D3KooWExample", "multiaddrs": ["/ip4/192.0.2.1/udp/4001/quic-v1"]}
    if target is not None:
        message["targetEndpointId"] = target
    return json.dumps(message)


async def relay_round(cloud, endpoints, sends):
    """Connects every endpoint (id, token) to the signaling WebSocket, registers it, sends each
    (sender index, text) and returns the texts relayed to each endpoint, in order."""
    ws_url = cloud.url.replace("http://", "ws://")
    received = {i: [] for i in range(len(endpoints))}
    async with aiohttp.ClientSession() as session:
        sockets = []
        for endpoint_id, token in endpoints:
            ws = await session.ws_connect(
                f"{ws_url}/api/signaling/{endpoint_id}?role=agent&token={token}")
            await ws.send_str(json.dumps({"type": "register", "peerId": "p"}))
            assert json.loads((await ws.receive()).data)["type"] == "registered"
            sockets.append(ws)
        for sender, text in sends:
            await sockets[sender].send_str(text)
        # The stand-in handles one connection's frames in order and relays before it reads on,
        # so a sender's pong means its messages have been written to their targets; a second
        # round of pings then collects everything relayed to each endpoint.
        for _ in range(2):
            for i, ws in enumerate(sockets):
                await ws.send_str('{"type":"ping"}')
                while True:
                    msg = await ws.receive(timeout=10)
                    if json.loads(msg.data)["type"] == "pong":
                        break
                    received[i].append(msg.data)
        for ws in sockets:
            await ws.close()
    return received


def test_relay_passes_connect_messages_to_their_target_only(cloud):
    a = register_endpoint(cloud, "relay-a")
    b = register_endpoint(cloud, "relay-b")
    request = connect_message("connect-request", a[0], b[0], "r1")
    response = connect_message("connect-response", b[0], a[0], "r1")
    untargeted = connect_message("connect-request", a[0], None, "r2")
    to_self = connect_message("connect-request", a[0], a[0], "r3")
    to_unknown = connect_message("connect-request", a[0], "ep-nobody", "r4")
    got = asyncio.run(relay_round(cloud, [a, b], [
        (0, request), (1, response), (0, untargeted), (0, to_self), (0, to_unknown)]))
    assert got == {0: [response], 1: [request]}


def test_relay_can_drop_connect_responses(cloud):
    a = register_endpoint(cloud, "relay-a")
    b = register_endpoint(cloud, "relay-b")
    cloud.set_signaling_relay(dropped=["connect-response"])
    request = connect_message("connect-request", a[0], b[0], "r1")
    response = connect_message("connect-response", b[0], a[0], "r1")
    got = asyncio.run(relay_round(cloud, [a, b], [(0, request), (1, response)]))
    assert got == {0: [], 1: [request]}
    # The dropped answer is still journaled as received from its sender.
    assert any('"connect-response"' in f["data"] for f in cloud.signaling_frames(b[0])
               if f["direction"] == "in")
    cloud.set_signaling_relay(dropped=[])
    got = asyncio.run(relay_round(cloud, [a, b], [(1, response)]))
    assert got == {0: [response], 1: []}
