"""The user push channel "/api/user-channel?token=..." and the support-log request routes.

User push channel: a WebSocket the agent keeps open to receive pushes (the transfer progress that
signaling.py passes on from a transfer's sender, and what tests push through the control API); it
never sends. An upgrade is refused with 401 when the token is not a known endpoint's ("ept_" + its
id, or the one set for it on the signaling hub) or was revoked. Tests can script the statuses of
the next upgrades (answered before any check). Every upgrade attempt is recorded with its time
and outcome, so tests can measure the agent's reconnect delays.

Support-log requests ("/api/support/log-requests/", X-Endpoint-Token):
  GET  pending            {"data": {"requests": [{"requestId"}...]}}: the endpoint's open ones
  POST {id}/claim         {"success": true, "data": {"r2Key", "uploadUrl"}}: the key under which
                          the bundle is kept in the object store, and a presigned PUT for it;
                          409 {"success": false, "code": "ALREADY_CLAIMED"} once claimed
  PUT  {id}/bundle        stores the body in the object store under the request's key
  POST {id}/complete      records {"fileName", "fileSize", "sha256"}
  POST {id}/fail          records {"errorCode"}
A route's status can be scripted like any other (scripts.py), for instance a 500 or a 302 on
the bundle upload.
"""
import json
import time

from aiohttp import WSMsgType, web

routes = web.RouteTableDef()

SUPPORT_PREFIX = "/api/support/log-requests/"


class UserChannelHub:
    def __init__(self):
        self.clear()

    def clear(self):
        self.sockets = {}           # endpoint id -> list of open WebSocketResponse
        self.upgrade_statuses = []  # scripted statuses of the next upgrades
        self.attempts = []          # {"time", "endpoint", "status"} per upgrade attempt
        self.requests = {}          # request id -> support-log request record

    def socket(self, endpoint):
        open_sockets = self.sockets.get(endpoint, [])
        return open_sockets[-1] if open_sockets else None


def _state(request):
    from testing.cloud.app import state_of  # app imports this module
    return state_of(request)


def _envelope(data=None, error=None, code=None, status=200, success=None):
    from testing.cloud.app import envelope_response
    return envelope_response(data, error, code, status, success)


def _endpoint_of_token(state, token):
    if not token or token in state.revoked_tokens:
        return None
    for endpoint_id in state.agent.endpoints:
        if token == state.signaling.tokens.get(endpoint_id, "ept_" + endpoint_id):
            return endpoint_id
    return None


@routes.get("/api/user-channel")
async def user_channel(request):
    state = _state(request)
    hub = state.user_channel
    endpoint = _endpoint_of_token(state, request.query.get("token", ""))
    attempt = {"time": time.time(), "endpoint": endpoint}
    hub.attempts.append(attempt)
    if hub.upgrade_statuses:
        status = hub.upgrade_statuses.pop(0)
        attempt["status"] = status
        return _envelope(error=f"scripted status {status}", code="SCRIPTED", status=status)
    if endpoint is None:
        attempt["status"] = 401
        return _envelope(error="Invalid or expired token", code="UNAUTHORIZED", status=401)
    attempt["status"] = 101
    ws = web.WebSocketResponse(max_msg_size=0)
    await ws.prepare(request)
    hub.sockets.setdefault(endpoint, []).append(ws)
    try:
        async for msg in ws:
            if msg.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                break
    finally:
        open_sockets = hub.sockets.get(endpoint, [])
        if ws in open_sockets:
            open_sockets.remove(ws)
    return ws


# ---------------------------------------------------------------- support-log requests

def add_support_request(state, endpoint, request_id):
    record = {"requestId": request_id, "endpointId": endpoint, "status": "pending",
              "r2Key": f"support-logs/{endpoint}/{request_id}.tar.gz", "claims": 0,
              "complete": None, "fail": None}
    state.user_channel.requests[request_id] = record
    return record


def _caller(request):
    return _endpoint_of_token(_state(request), request.headers.get("X-Endpoint-Token", ""))


def _own_request(request):
    """(record, None) for the caller's request named in the path, else (None, error answer)."""
    endpoint = _caller(request)
    if endpoint is None:
        return None, _envelope(error="Invalid or expired token", code="UNAUTHORIZED", status=401)
    record = _state(request).user_channel.requests.get(request.match_info["id"])
    if record is None or record["endpointId"] != endpoint:
        return None, _envelope(error="Request not found", code="NOT_FOUND", status=404)
    return record, None


@routes.get(SUPPORT_PREFIX + "pending")
async def pending(request):
    endpoint = _caller(request)
    if endpoint is None:
        return _envelope(error="Invalid or expired token", code="UNAUTHORIZED", status=401)
    open_requests = [{"requestId": r["requestId"]}
                     for r in _state(request).user_channel.requests.values()
                     if r["endpointId"] == endpoint and r["status"] == "pending"]
    return _envelope({"requests": open_requests})


@routes.post(SUPPORT_PREFIX + "{id}/claim")
async def claim(request):
    record, refused = _own_request(request)
    if refused is not None:
        return refused
    record["claims"] += 1
    if record["status"] != "pending":
        return _envelope(error="Request already claimed", code="ALREADY_CLAIMED", status=409,
                         success=False)
    record["status"] = "claimed"
    state = _state(request)
    url, _ = state.presign("PUT", record["r2Key"], 900)
    return _envelope({"r2Key": record["r2Key"], "uploadUrl": url})


@routes.put(SUPPORT_PREFIX + "{id}/bundle")
async def bundle(request):
    record, refused = _own_request(request)
    if refused is not None:
        return refused
    from testing.cloud.objectstore import StoredObject
    data = await request.read()
    state = _state(request)
    state.objects.objects[record["r2Key"]] = StoredObject(
        data, request.headers.get("Content-Type", "application/octet-stream"))
    record["status"] = "uploaded"
    return _envelope({"r2Key": record["r2Key"], "size": len(data)})


@routes.post(SUPPORT_PREFIX + "{id}/complete")
async def complete(request):
    record, refused = _own_request(request)
    if refused is not None:
        return refused
    record["complete"] = json.loads(await request.read() or b"null")
    record["status"] = "complete"
    return _envelope({"requestId": record["requestId"]})


@routes.post(SUPPORT_PREFIX + "{id}/fail")
async def fail(request):
    record, refused = _own_request(request)
    if refused is not None:
        return refused
    record["fail"] = json.loads(await request.read() or b"null")
    record["status"] = "failed"
    return _envelope({"requestId": record["requestId"]})


# ---------------------------------------------------------------- control calls

async def push(hub, endpoint, text):
    ws = hub.socket(endpoint)
    if ws is None:
        return False
    try:
        await ws.send_str(text)
    except (ConnectionError, RuntimeError):
        pass  # the agent hung up meanwhile
    return True


async def close(hub, endpoint, code, reason):
    ws = hub.socket(endpoint)
    if ws is None:
        return False
    await ws.close(code=code, message=reason.encode())
    return True
