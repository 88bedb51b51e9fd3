"""The "/api" routes of the command line's account, share-link and sync-pair commands.

  POST /api/auth/device-code/poll       {"deviceCode"}: "pending" until the control call
                                        "device-approval" approved that code and the number of
                                        pending answers it asked for were given; then "approved"
                                        with a fresh user token naming the approving user (once;
                                        later polls "expired")
  GET  /api/auth/session                {"user": {"email"}} for a user token approved here (401
                                        for any other)
  POST /api/auth/logout                 revokes the user token (401 on every later use)
  GET  /api/endpoints/me?endpointId=    the endpoint's record (404 for an unknown id)
  GET|POST /api/cloud-staging           share-link rows; a new row {"fileName", "fileSize",
                                        "sourceEndpointId", "sourceShareId", "sourcePath", ...}
  GET|DELETE /api/cloud-staging/{id}    one row (the password is never shown)
  POST /api/cloud-staging/{id}/complete             an empty file: the row is ready
  POST /api/cloud-staging/{id}/multipart/create     {"key"}: {"uploadId"}
  POST /api/cloud-staging/{id}/multipart/list-parts {"key", "uploadId"}: the parts the object
                                        store holds, {"partNumber", "etag" (quoted), "size"}
  POST /api/cloud-staging/{id}/dispatch-upload      pushes a "share-link-task" to the source
                                        endpoint over signaling (409 when it is not connected)
  POST /api/cloud-staging/{id}/finalize {"key", "uploadId", "parts"}: refuses a list that does
                                        not name every stored part with its unquoted etag; the
                                        row becomes ready with a slug
  GET|POST /api/sync/pairs, PATCH|DELETE /api/sync/pairs/{id}, POST /api/sync/pairs/{id}/trigger,
  GET /api/sync/pairs/{id}/runs         sync pairs kept in memory (the agent's own
                                        GET /api/sync/pairs/{id} answers from the same records);
                                        a pair made here appears in the heartbeat answers of its
                                        endpoints (outbound for the source, inbound for the
                                        target); making it and each trigger push
                                        "sync-trigger-requested" to both, and a trigger bumps its
                                        syncRequestGeneration and syncRequestedAt; the runs are
                                        the reports naming it by syncPairId, newest first

The bodies received last are kept in `AccountData` for tests (the journal has them too).
"""
import base64
import json
import secrets

from aiohttp import web

from testing.cloud import agent_api, signaling

routes = web.RouteTableDef()

_ok = agent_api._ok
_fail = agent_api._fail
_body = agent_api._body


class AccountData:
    def __init__(self):
        self.clear()

    def clear(self):
        self.approvals = {}  # device code -> {"email", "pending": polls left, "token"}
        self.sessions = {}  # user token -> e-mail address


def _account(request) -> AccountData:
    return agent_api._state(request).account


def approve_device(state, device_code, email, pending=0, user_id="user-1"):
    """Control: the user |user_id| approves |device_code| after |pending| more pending
    answers."""
    state.account.approvals[device_code] = {"email": email, "pending": int(pending),
                                            "token": None, "userId": user_id}


def _user_token(email, user_id):
    """A fresh user token shaped as the cloud hands them out: its claims name the approving
    user ("user-1", who owns the endpoints the stand-in registers, unless a test approves as
    another account)."""
    def part(claims):
        return base64.urlsafe_b64encode(json.dumps(claims).encode()).decode().rstrip("=")
    claims = {"sub": user_id, "email": email, "jti": secrets.token_hex(16)}
    return f"{part({'alg': 'none', 'typ': 'JWT'})}.{part(claims)}.sig"


def _bearer(request):
    auth = request.headers.get("Authorization", "")
    return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


# ---------------------------------------------------------------- sign-in

@routes.post("/api/auth/device-code/poll")
async def device_code_poll(request):
    body = await _body(request)
    code = body.get("deviceCode")
    if not code:
        raise web.HTTPBadRequest(reason="deviceCode missing")
    approval = _account(request).approvals.get(code)
    if approval is None or approval["pending"] > 0:
        if approval is not None:
            approval["pending"] -= 1
        return _ok({"status": "pending"})
    if approval["token"] is not None:
        return _ok({"status": "expired"})
    token = _user_token(approval["email"], approval["userId"])
    approval["token"] = token
    _account(request).sessions[token] = approval["email"]
    return _ok({"status": "approved", "token": token})


@routes.get("/api/auth/session")
async def session(request):
    email = _account(request).sessions.get(_bearer(request))
    if email is None:
        return _fail(401, "Not signed in", "UNAUTHORIZED")
    return _ok({"user": {"email": email}})


@routes.post("/api/auth/logout")
async def logout(request):
    token = _bearer(request)
    if token is None or token not in _account(request).sessions:
        return _fail(401, "Not signed in", "UNAUTHORIZED")
    _account(request).sessions.pop(token)
    agent_api._state(request).revoked_tokens.add(token)
    return _ok()


@routes.get("/api/endpoints/me")
async def endpoint_me(request):
    endpoint = agent_api._data(request).endpoints.get(request.query.get("endpointId", ""))
    if endpoint is None:
        return _fail(404, "Endpoint not found", "NOT_FOUND")
    return _ok(agent_api._endpoint_record(endpoint, agent_api._state(request).signaling))


# ---------------------------------------------------------------- share links

def _row(request):
    row = agent_api._data(request).staging.get(request.match_info["id"])
    if row is None or "fileName" not in row:
        raise web.HTTPNotFound(reason="Share link not found")
    return row


def _shown(row):
    return {k: v for k, v in row.items() if k not in ("password", "key", "uploadId")}


@routes.get("/api/cloud-staging")
async def list_links(request):
    return _ok([_shown(r) for r in agent_api._data(request).staging.values()
                if "fileName" in r])


@routes.post("/api/cloud-staging")
async def create_link(request):
    body = await _body(request)
    data = agent_api._data(request)
    for key in ("fileName", "fileSize", "sourceEndpointId", "sourceShareId", "sourcePath"):
        if key not in body:
            raise web.HTTPBadRequest(reason=f"{key} missing")
    staging_id = data.new_id("link")
    row = dict(body)
    row.update({"id": staging_id, "status": "pending", "uploadedBytes": 0, "downloadCount": 0,
                "createdAt": agent_api._now(), "key": "_file",
                "uploadId": f"upload-{staging_id}"})
    data.staging[staging_id] = row
    return _ok(_shown(row))


@routes.get("/api/cloud-staging/{id}")
async def get_link(request):
    return _ok(_shown(_row(request)))


@routes.delete("/api/cloud-staging/{id}")
async def delete_link(request):
    row = _row(request)
    agent_api._data(request).staging.pop(row["id"])
    return _ok({"deleted": True, "id": row["id"]})


def _ready(row):
    row["status"] = "ready"
    row["slug"] = row.get("slug") or secrets.token_hex(4)
    row["completedAt"] = agent_api._now()


@routes.post("/api/cloud-staging/{id}/complete")
async def complete_link(request):
    _ready(_row(request))
    return _ok({"status": "ready"})


@routes.post("/api/cloud-staging/{id}/multipart/create")
async def create_multipart(request):
    body = await _body(request)
    row = _row(request)
    row["key"] = body.get("key", "_file")
    row["r2UploadId"] = row["uploadId"]
    row["status"] = "uploading"
    return _ok({"uploadId": row["uploadId"], "key": row["key"]})


def _listed(request, row):
    return [{"partNumber": n, "etag": obj.etag, "size": len(obj.data)}
            for n, obj in sorted(agent_api._stored_parts(request, row).items())]


@routes.post("/api/cloud-staging/{id}/multipart/list-parts")
async def list_parts(request):
    body = await _body(request)
    row = _row(request)
    if body.get("uploadId") != row["uploadId"]:
        return _fail(404, "Upload not found", "NOT_FOUND")
    return _ok({"parts": _listed(request, row)})


@routes.post("/api/cloud-staging/{id}/dispatch-upload")
async def dispatch_upload(request):
    body = await _body(request)
    row = _row(request)
    multipart = body.get("multipart") or {}
    task = {"type": "share-link-task", "stagingId": row["id"], "shareId": row["sourceShareId"],
            "path": body.get("path", row["sourcePath"]), "isFolder": bool(body.get("isFolder")),
            "fileSize": body.get("fileSize", row["fileSize"]),
            "chunkSize": body.get("chunkSize"), "urls": [],
            "multipart": {"partUrls": multipart.get("partUrls", []),
                          "partSize": multipart.get("partSize")}}
    state = agent_api._state(request)
    if not await signaling.push(state.signaling, row["sourceEndpointId"],
                                {"text": json.dumps(task)}):
        return _fail(409, "Source endpoint is not connected", "ENDPOINT_OFFLINE")
    return _ok({"dispatched": True})


@routes.post("/api/cloud-staging/{id}/finalize")
async def finalize(request):
    body = await _body(request)
    row = _row(request)
    stored = {p["partNumber"]: p for p in _listed(request, row)}
    given = body.get("parts")
    if body.get("uploadId") != row["uploadId"] or not isinstance(given, list):
        raise web.HTTPBadRequest(reason="uploadId or parts missing")
    named = {p.get("partNumber"): p.get("etag") for p in given if isinstance(p, dict)}
    expected = {n: p["etag"].strip('"') for n, p in stored.items()}
    if named != expected:
        return _fail(400, "Parts do not match the upload", "PARTS_MISMATCH")
    _ready(row)
    row["uploadedBytes"] = sum(p["size"] for p in stored.values())
    return _ok({"status": "ready"})


# ---------------------------------------------------------------- sync pairs

def _pairs(request):
    return agent_api._data(request).sync_pairs


def _pair(request):
    pair = _pairs(request).get(request.match_info["id"])
    if pair is None:
        raise web.HTTPNotFound(reason="Sync pair not found")
    return pair


@routes.get("/api/sync/pairs")
async def list_pairs(request):
    return _ok(list(_pairs(request).values()))


@routes.post("/api/sync/pairs")
async def create_pair(request):
    body = await _body(request)
    data = agent_api._data(request)
    shares = data.shares
    pair = dict(body)
    pair.pop("epkTaskAuth", None)
    pair.update({"id": data.new_id("pair"), "status": "active",
                 "sourceShareName": shares.get(body.get("sourceShareId"), {}).get("name"),
                 "targetShareName": shares.get(body.get("targetShareId"), {}).get("name"),
                 "createdAt": agent_api._now(), "syncRequestGeneration": 0,
                 "syncRequestedAt": None})
    _pairs(request)[pair["id"]] = pair
    data.created_pairs.add(pair["id"])
    await _push_trigger(request, pair)
    return _ok(pair)


@routes.patch("/api/sync/pairs/{id}")
async def update_pair(request):
    body = await _body(request)
    pair = _pair(request)
    pair.update({k: v for k, v in body.items() if k != "epkTaskAuth"})
    return _ok(pair)


@routes.delete("/api/sync/pairs/{id}")
async def delete_pair(request):
    pair = _pair(request)
    _pairs(request).pop(pair["id"])
    agent_api._data(request).created_pairs.discard(pair["id"])
    return _ok({"deleted": True, "id": pair["id"]})


@routes.post("/api/sync/pairs/{id}/trigger")
async def trigger_pair(request):
    pair = _pair(request)
    pair["syncRequestGeneration"] = int(pair.get("syncRequestGeneration") or 0) + 1
    pair["syncRequestedAt"] = agent_api._now()
    await _push_trigger(request, pair)
    return _ok({"triggered": True, "id": pair["id"],
                "syncRequestGeneration": pair["syncRequestGeneration"]})


async def _push_trigger(request, pair):
    """Asks both endpoints of |pair| over signaling to fetch their heartbeat now (an endpoint
    that is not connected picks the pair up at its next heartbeat)."""
    state = agent_api._state(request)
    frame = {"text": json.dumps({"type": "sync-trigger-requested", "syncPairId": pair["id"]})}
    for endpoint in agent_api.pair_endpoints(state.agent, pair):
        await signaling.push(state.signaling, endpoint, frame)


@routes.get("/api/sync/pairs/{id}/runs")
async def pair_runs(request):
    pair = _pair(request)
    runs = [r for r in agent_api._data(request).runs if r.get("syncPairId") == pair["id"]]
    try:
        limit = int(request.query.get("limit", "20"))
    except ValueError:
        raise web.HTTPBadRequest(reason="limit must be a number") from None
    return _ok(list(reversed(runs))[:max(limit, 0)])
