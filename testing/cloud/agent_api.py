"""The "/api" routes the agent's cloud client calls: pairing, endpoints, shares, peers,
transfers, presigned URLs, cloud staging of share links and folder sync.

Each route answers with a plausible envelope built from what the request carried; what a route
must remember between requests (registered endpoints, shares, transfers, staged uploads) lives
in AgentData on CloudState and is cleared by a reset. Tests shape other answers with scripts.
"""
import datetime
import itertools
import json

import aiohttp
from aiohttp import web

PRESIGN_SECONDS = 900

routes = web.RouteTableDef()


class AgentData:
    def __init__(self):
        self.clear()

    def clear(self):
        self.ids = itertools.count(1)
        self.endpoints = {}
        self.shares = {}
        self.transfers = {}
        self.staging = {}
        self.runs = []
        self.published = {}  # (pair id, endpoint id) -> the current published manifest
        self.sync_pairs = {}  # pair id -> the record GET /api/sync/pairs/{id} answers
        # ids of the pairs made through POST /api/sync/pairs: their endpoints' heartbeats list them
        self.created_pairs = set()
        # transfer id -> the sender "transfer-task" of a transfer dispatched with POST
        # /api/transfers: until it leaves "pending", its source's heartbeats list it
        self.dispatched_tasks = {}
        # endpoint id -> members put into (or, when null, taken out of) its heartbeat answers
        self.heartbeat_extra = {}
        # device code -> the user who approved it in the web application (control
        # "device-code/approve"); the next registration with that code is approved for them
        self.approved_codes = {}
        # user code -> device code of every sign-in code handed out (POST /api/auth/device-code)
        self.user_codes = {}
        # device code -> (endpoint, token): the one endpoint a code's registration polls make
        self.code_endpoints = {}
        # the account signed in to the cloud application, named by the endpoint sign-in's code
        # exchange (control "oauth-user")
        self.oauth_user = {"userId": "user-1", "email": "user@example.test"}

    def new_device_code(self):
        """A fresh device code and user code: "dc-1" and "ABCD-1234" first, then counting up."""
        n = len(self.user_codes) + 1
        device, user = f"dc-{n}", f"ABCD-{1233 + n}"
        self.user_codes[user] = device
        return device, user

    def new_id(self, prefix):
        return f"{prefix}-{next(self.ids)}"


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _state(request):
    from testing.cloud.app import state_of  # app imports this module
    return state_of(request)


def _data(request) -> AgentData:
    return _state(request).agent


def _ok(data=None):
    from testing.cloud.app import envelope_response
    return envelope_response(data)


def _fail(status, error, code):
    from testing.cloud.app import envelope_response
    return envelope_response(error=error, code=code, status=status)


async def _body(request):
    raw = await request.read()
    if not raw:
        return {}
    try:
        value = json.loads(raw)
    except ValueError:
        raise web.HTTPBadRequest(reason="body is not JSON") from None
    if not isinstance(value, dict):
        raise web.HTTPBadRequest(reason="body must be a JSON object")
    return value


def _endpoint_record(endpoint, hub=None):
    """The cloud's record of |endpoint|. With the signaling |hub|, its "status" says whether the
    endpoint is connected now ("online") or not ("offline"), as the cloud tells: an agent that
    stops says nothing, its connection just ends."""
    online = hub is None or hub.connected(endpoint["id"])
    record = {"id": endpoint["id"], "userId": endpoint.get("userId", "user-1"),
              "name": endpoint["name"], "type": endpoint["type"],
              "status": "online" if online else "offline", "createdAt": endpoint["createdAt"]}
    # What the endpoint's heartbeats told: its peer id, keys, addresses and when it was seen.
    for key in ("peerId", "publicKey", "x25519PublicKey", "lastSeen"):
        if endpoint.get(key) is not None:
            record[key] = endpoint[key]
    # The organisation's signed peer binding, when a test set one ("peer-binding" control call).
    for key in ("epkPeerChallenge", "epkPeerSignature"):
        if endpoint.get(key) is not None:
            record[key] = endpoint[key]
    if endpoint.get("multiaddrs") is not None:
        record["multiaddrs"] = json.dumps(endpoint["multiaddrs"])
    return record


def _register(request, name, kind):
    data = _data(request)
    endpoint = {"id": data.new_id("ep"), "name": name, "type": kind, "createdAt": _now()}
    data.endpoints[endpoint["id"]] = endpoint
    return endpoint, "ept_" + endpoint["id"]


def _presign(request, method, key):
    state = _state(request)
    url, expires_at = state.presign(method, key, PRESIGN_SECONDS)
    return url, expires_at


# ---------------------------------------------------------------- pairing and endpoints

@routes.post("/api/auth/device-code")
async def device_code(request):
    await _body(request)
    device, user = _data(request).new_device_code()
    return _ok({"deviceCode": device, "userCode": user,
                "verificationUrl": _state(request).base_url + "/device", "expiresIn": 900})


@routes.post("/api/endpoints/register-device-code")
async def register_device_code(request):
    """Registers the endpoint; "approved" (with the approving user) once a user approved the
    device code, else "registered". The polls of one device code register one endpoint: later
    polls answer with it again ("reused")."""
    body = await _body(request)
    data = _data(request)
    code = body.get("deviceCode", "")
    reused = bool(code) and code in data.code_endpoints
    if reused:
        endpoint, token = data.code_endpoints[code]
    else:
        endpoint, token = _register(request, body.get("endpointName", ""),
                                    body.get("endpointType", ""))
        if code:
            data.code_endpoints[code] = (endpoint, token)
    answer = {"status": "registered", "endpointToken": token, "reused": reused,
              "endpoint": {"id": endpoint["id"], "name": endpoint["name"],
                           "type": endpoint["type"], "status": "online"}}
    user = _data(request).approved_codes.pop(body.get("deviceCode", ""), None)
    if user is not None:
        # The approving account owns the endpoint from then on.
        endpoint["userId"] = user["userId"]
        answer.update(status="approved", userId=user["userId"], email=user["email"])
    return _ok(answer)


@routes.get("/endpoint-authorize")
async def endpoint_authorize(request):
    """The cloud application's sign-in page for an endpoint, already signed in: its script
    sends the browser straight back to the endpoint's callback with a fresh code and the same
    state (a navigation from this page, so the browser names the page as its Referer)."""
    from urllib.parse import urlencode, urlsplit
    redirect_uri = request.query.get("redirect_uri", "")
    if not request.query.get("endpoint_id") or not redirect_uri:
        raise web.HTTPBadRequest(reason="endpoint_id and redirect_uri are required")
    # The page navigates there by script, so only a web address may be named (never a script).
    if urlsplit(redirect_uri).scheme not in ("http", "https"):
        raise web.HTTPBadRequest(reason="redirect_uri must be an http or https address")
    code = _data(request).new_id("oc")
    query = urlencode({"code": code, "state": request.query.get("state", "")})
    target = json.dumps(f"{redirect_uri}?{query}").replace("<", "\\u003c")
    page = (f"<!DOCTYPE html><title>Signing in</title>"
            f"<script>location.replace({target});</script>")
    return web.Response(text=page, content_type="text/html")


@routes.post("/api/endpoints/oauth/token")
async def oauth_token(request):
    body = await _body(request)
    if not body.get("code"):
        return _fail(400, "code is required", "INVALID_CODE")
    return _ok(dict(_data(request).oauth_user))


@routes.post("/api/endpoints/register-authenticated")
async def register_authenticated(request):
    body = await _body(request)
    endpoint, token = _register(request, body.get("endpointName", ""), body.get("endpointType", ""))
    return _ok({"endpointToken": token, "reused": False,
                "endpoint": {"id": endpoint["id"], "name": endpoint["name"],
                             "type": endpoint["type"], "status": "online"}})


@routes.get("/api/endpoints/status/{id}")
async def endpoint_status(request):
    endpoint = _data(request).endpoints.get(request.match_info["id"])
    if endpoint is None:
        return _fail(404, "Endpoint not found", "NOT_FOUND")
    return _ok({"endpoint": _endpoint_record(endpoint, _state(request).signaling), "shares": [],
                "shouldShowOnboarding": False})


@routes.get("/api/endpoints/peers")
async def peers(request):
    hub = _state(request).signaling
    return _ok([_endpoint_record(e, hub) for e in _data(request).endpoints.values()])


@routes.patch("/api/endpoints/{id}")
async def update_endpoint(request):
    body = await _body(request)
    endpoint = _data(request).endpoints.get(request.match_info["id"])
    if endpoint is None:
        return _fail(404, "Endpoint not found", "NOT_FOUND")
    for key in ("name", "type"):
        if key in body:
            endpoint[key] = body[key]
    return _ok(_endpoint_record(endpoint))


@routes.post("/api/endpoints/onboarding/skip")
async def skip_onboarding(request):
    await _body(request)
    return _ok()


@routes.post("/api/endpoints/unpair")
async def unpair(request):
    return _ok()


@routes.post("/api/endpoints/heartbeat")
async def heartbeat(request):
    """Records what the endpoint reports (peer id, keys, addresses, builds) and answers with
    its state and its shares; an endpoint the stand-in does not know gets 404."""
    body = await _body(request)
    data = _data(request)
    endpoint = data.endpoints.get(body.get("endpointId", ""))
    if endpoint is None:
        return _fail(404, "Endpoint not found", "NOT_FOUND")
    for key in ("peerId", "publicKey", "x25519PublicKey", "multiaddrs"):
        if key in body:
            endpoint[key] = body[key]
    endpoint["lastSeen"] = _now()
    endpoint["heartbeats"] = endpoint.get("heartbeats", 0) + 1
    shares = [{"id": s["id"], "name": s["name"], "localPath": s["localPath"]}
              for s in data.shares.values() if s["endpointId"] == endpoint["id"]]
    answer = {"status": "ok", "timestamp": _now(),
              "endpoint": {"id": endpoint["id"], "name": endpoint["name"],
                           "type": endpoint["type"], "status": "online"},
              "pendingTransfers": pending_transfers(data, endpoint["id"]), "shares": shares,
              "syncPairs": outbound_pairs(data, endpoint["id"]),
              "inboundSyncPairs": inbound_pairs(data, endpoint["id"]), "epkRequired": False}
    # Members a test set with the control call "heartbeat-answer" (a null value removes one).
    for key, value in data.heartbeat_extra.get(endpoint["id"], {}).items():
        if value is None:
            answer.pop(key, None)
        else:
            answer[key] = value
    return _ok(answer)


def pending_transfers(data, endpoint_id):
    """The dispatched transfers still "pending" whose source is |endpoint_id|, as its heartbeat
    lists them: an endpoint that was offline when the transfer was dispatched (its signaling
    push went nowhere) takes it from here once it is back. The target's current peer id,
    addresses and key go with it."""
    records = []
    for tid, task in data.dispatched_tasks.items():
        transfer = data.transfers.get(tid)
        if transfer is None or transfer.get("status") != "pending" or \
                transfer.get("sourceEndpointId") != endpoint_id:
            continue
        target = data.endpoints.get(transfer.get("targetEndpointId"), {})
        record = {"id": tid, "fileName": task["fileName"], "fileSize": task["fileSize"],
                  "totalChunks": task["totalChunks"], "chunkSize": task["chunkSize"],
                  "sourceEndpointId": transfer["sourceEndpointId"],
                  "targetEndpointId": transfer["targetEndpointId"],
                  "sourceShareId": task["sourceShareId"], "sourcePath": task["sourcePath"],
                  "destShareId": task["destShareId"], "destPath": task["destPath"],
                  "transferMethod": transfer.get("transferMethod", "p2p"),
                  "isFolder": task["isFolder"], "deleteSourceAfterTransfer": False,
                  "status": "pending", "role": "sender",
                  "targetPeerId": target.get("peerId"),
                  "targetMultiaddrs": target.get("multiaddrs"),
                  "targetX25519PublicKey": target.get("x25519PublicKey"),
                  "maxBytesPerSec": task.get("maxBytesPerSec")}
        # A member the cloud has no value for is left out: null is not a value of these.
        records.append({key: value for key, value in record.items() if value is not None})
    return records


def _created_pairs(data):
    for pair_id in sorted(data.created_pairs):
        pair = data.sync_pairs.get(pair_id)
        if pair is not None and pair.get("status", "active") == "active":
            yield pair


def _share_endpoint(data, share_id):
    share = data.shares.get(share_id or "")
    return data.endpoints.get(share["endpointId"]) if share else None


def outbound_pairs(data, endpoint_id):
    """The made pairs whose source share lies on |endpoint_id|, as its heartbeat lists them."""
    records = []
    for pair in _created_pairs(data):
        source = _share_endpoint(data, pair.get("sourceShareId"))
        target = _share_endpoint(data, pair.get("targetShareId"))
        if source is None or source["id"] != endpoint_id or target is None:
            continue
        records.append({
            "id": pair["id"], "direction": pair.get("direction", "bidirectional"),
            "syncMethod": pair.get("syncMethod", "p2p"),
            "sourceShareId": pair["sourceShareId"], "targetShareId": pair["targetShareId"],
            "sourceShareName": pair.get("sourceShareName"),
            "targetShareName": pair.get("targetShareName"),
            "targetEndpointId": target["id"], "targetEndpointName": target["name"],
            "targetPeerId": target.get("peerId"),
            "targetX25519PublicKey": target.get("x25519PublicKey"),
            "syncDelete": bool(pair.get("syncDelete", False)),
            "scheduleSecs": pair.get("scheduleSecs"),
            "maxBandwidthMbps": pair.get("maxBandwidthMbps"),
            "syncRequestedAt": pair.get("syncRequestedAt"),
            "syncRequestGeneration": pair.get("syncRequestGeneration", 0)})
    # Optional members the stand-in does not know stay out of the record.
    optional = ("sourceShareName", "targetShareName", "targetX25519PublicKey", "syncRequestedAt")
    return [{k: v for k, v in r.items() if v is not None or k not in optional} for r in records]


def inbound_pairs(data, endpoint_id):
    """The made pairs whose target share lies on |endpoint_id|; a pair whose source endpoint has
    not told its peer id yet is left out until it has."""
    records = []
    for pair in _created_pairs(data):
        source = _share_endpoint(data, pair.get("sourceShareId"))
        target = _share_endpoint(data, pair.get("targetShareId"))
        if target is None or target["id"] != endpoint_id or source is None:
            continue
        if not source.get("peerId"):
            continue
        record = {"id": pair["id"], "localShareId": pair["targetShareId"],
                  "remoteEndpointId": source["id"], "remotePeerId": source["peerId"]}
        if source.get("x25519PublicKey"):
            record["remoteX25519PublicKey"] = source["x25519PublicKey"]
        records.append(record)
    return records


def pair_endpoints(data, pair):
    """The ids of the endpoints holding |pair|'s source and target shares (those known)."""
    ends = (_share_endpoint(data, pair.get(k)) for k in ("sourceShareId", "targetShareId"))
    return [e["id"] for e in ends if e is not None]


# ---------------------------------------------------------------- shares

# The one organisation of the stand-in's one account: every endpoint belongs to it.
ACCOUNT_ORG_ID = "org-1"


def _share_record(share):
    return dict(share)


@routes.get("/api/shares")
async def list_shares(request):
    data = _data(request)
    out = []
    for share in data.shares.values():
        item = _share_record(share)
        endpoint = data.endpoints.get(share["endpointId"])
        if endpoint is not None:
            item["endpoint"] = {"id": endpoint["id"], "name": endpoint["name"],
                                "type": endpoint["type"], "status": "online",
                                "orgId": endpoint.get("orgId", ACCOUNT_ORG_ID)}
        out.append(item)
    return _ok(out)


@routes.get("/api/shares/endpoint/{id}")
async def list_endpoint_shares(request):
    wanted = request.match_info["id"]
    return _ok([_share_record(s) for s in _data(request).shares.values()
                if s["endpointId"] == wanted])


@routes.post("/api/shares")
async def create_share(request):
    body = await _body(request)
    data = _data(request)
    share = {"id": data.new_id("share"), "endpointId": body.get("endpointId", ""),
             "userId": "user-1", "name": body.get("name", ""),
             "localPath": body.get("localPath", ""), "totalBytes": body.get("totalBytes"),
             "usedBytes": body.get("usedBytes"), "status": "active",
             "isDefault": bool(body.get("isDefault", False)), "lastSyncedAt": None,
             "createdAt": _now()}
    data.shares[share["id"]] = share
    return _ok(_share_record(share))


@routes.patch("/api/shares/{id}")
async def update_share(request):
    body = await _body(request)
    share = _data(request).shares.get(request.match_info["id"])
    if share is None:
        return _fail(404, "Share not found", "NOT_FOUND")
    if "isDefault" in body:
        share["isDefault"] = bool(body["isDefault"])
    if "localPath" in body:
        share["localPath"] = body["localPath"]
    return _ok(_share_record(share))


@routes.delete("/api/shares/{id}")
async def delete_share(request):
    if _data(request).shares.pop(request.match_info["id"], None) is None:
        return _fail(404, "Share not found", "NOT_FOUND")
    return _ok()


# ---------------------------------------------------------------- transfers

def _transfer(request, transfer_id):
    transfer = _data(request).transfers.get(transfer_id)
    if transfer is None:
        raise web.HTTPNotFound(reason="Transfer not found")
    return transfer


@routes.get("/api/transfers")
async def list_transfers(request):
    return _ok(list(_data(request).transfers.values()))


@routes.post("/api/transfers/p2p/record")
async def record_transfer(request):
    body = await _body(request)
    transfer = {"id": body.get("transferId", ""), "userId": "user-1",
                "sourceEndpointId": body.get("sourceEndpointId", ""),
                "targetEndpointId": body.get("targetEndpointId", ""), "status": "pending",
                "fileName": body.get("fileName", ""), "fileSize": body.get("fileSize", 0),
                "totalChunks": body.get("totalChunks", 0), "completedChunks": 0,
                "createdAt": _now(), "transferMethod": body.get("transferMethod", "p2p"),
                "destShareId": body.get("destShareId"), "destPath": body.get("destPath"),
                "checksum": body.get("checksum"), "chunkSize": body.get("chunkSize")}
    _data(request).transfers[transfer["id"]] = transfer
    return _ok(transfer)


@routes.get("/api/transfers/{id}")
async def get_transfer(request):
    return _ok(_transfer(request, request.match_info["id"]))


@routes.delete("/api/transfers/{id}")
async def delete_transfer(request):
    _transfer(request, request.match_info["id"])
    del _data(request).transfers[request.match_info["id"]]
    return _ok()


@routes.patch("/api/transfers/{id}/status")
async def transfer_status(request):
    body = await _body(request)
    transfer = _transfer(request, request.match_info["id"])
    if "status" in body:
        transfer["status"] = body["status"]
    # What a sender publishes (chunk plan, checksum) and a failure report's message stay on
    # the record, so a receiver reads them back as it would from the cloud.
    for key in ("completedChunks", "checksum", "fileSize", "totalChunks", "chunkSize",
                "errorMessage"):
        if key in body:
            transfer[key] = body[key]
    return _ok({"id": transfer["id"], "status": transfer["status"]})


@routes.post("/api/transfers/{id}/tunnel-unreachable")
async def tunnel_unreachable(request):
    await _body(request)
    _transfer(request, request.match_info["id"])
    return _ok({"switched": True})


@routes.get("/api/transfers/{id}/r2-resume")
async def r2_resume(request):
    transfer = _transfer(request, request.match_info["id"])
    return _ok({"resumeFromChunk": transfer.get("completedChunks", 0), "uploadedRanges": []})


@routes.get("/api/progress/{id}")
async def transfer_progress(request):
    transfer = _transfer(request, request.match_info["id"])
    return _ok({"transferId": transfer["id"], "status": transfer["status"],
                "completedChunks": transfer.get("completedChunks", 0),
                "totalChunks": transfer.get("totalChunks", 0),
                "bytesTransferred": transfer.get("bytesTransferred", 0)})


# ---------------------------------------------------------------- presigned URLs

@routes.post("/api/storage/presign/upload")
async def presign_upload(request):
    key = (await _body(request)).get("key", "")
    url, expires_at = _presign(request, "PUT", key)
    return _ok({"url": url, "expiresAt": str(expires_at), "key": key})


@routes.post("/api/storage/presign/download")
async def presign_download(request):
    key = (await _body(request)).get("key", "")
    url, expires_at = _presign(request, "GET", key)
    return _ok({"url": url, "expiresAt": str(expires_at), "key": key})


def _batch(request, body, method, indices_key):
    if "keys" in body:
        urls = [{"index": i, "url": _presign(request, method, k)[0]}
                for i, k in enumerate(body["keys"])]
        return {"urls": urls}
    transfer_id = body.get("transferId", "")
    if indices_key == "chunks":
        indices = [c.get("index", 0) for c in body.get("chunks", [])]
    else:
        indices = body.get("indices", [])
    urls = [{"index": i, "url": _presign(request, method, f"transfers/{transfer_id}/chunk-{i}")[0]}
            for i in indices]
    out = {"urls": urls}
    if body.get("includeManifest"):
        name = "manifest-early.json" if body.get("earlyManifest") else "manifest.json"
        out["manifestUrl"] = _presign(request, method, f"transfers/{transfer_id}/{name}")[0]
    return out


@routes.post("/api/storage/r2/presign-upload")
async def r2_presign_upload(request):
    return _ok(_batch(request, await _body(request), "PUT", "chunks"))


@routes.post("/api/storage/r2/presign-download")
async def r2_presign_download(request):
    return _ok(_batch(request, await _body(request), "GET", "indices"))


# ---------------------------------------------------------------- cloud staging

def _staged(request):
    data = _data(request)
    staging_id = request.match_info["id"]
    return data.staging.setdefault(staging_id, {
        "status": "uploading", "key": "_file", "uploadId": f"upload-{staging_id}",
        "uploadedBytes": 0})


def _part_prefix(staging_id, key):
    return f"share-links/{staging_id}/{key}.part"


def _stored_parts(request, staged):
    """The parts of the staging upload that the object store holds, by part number."""
    prefix = _part_prefix(request.match_info["id"], staged["key"])
    parts = {}
    for name, obj in _state(request).objects.objects.items():
        if name.startswith(prefix) and name[len(prefix):].isdigit():
            parts[int(name[len(prefix):])] = obj
    return parts


@routes.get("/api/cloud-staging/{id}/agent/resume-info")
async def staging_resume(request):
    staged = _staged(request)
    listed = [{"partNumber": n, "etag": obj.etag.strip('"'), "size": len(obj.data)}
              for n, obj in sorted(_stored_parts(request, staged).items())]
    answer = {"status": staged["status"], "key": staged["key"], "r2Key": staged["key"],
              "uploadId": staged["uploadId"], "uploadedBytes": staged["uploadedBytes"],
              "uploadedParts": listed, "fileSize": 0, "isFolder": False}
    if staged.get("assembledObject"):
        answer["assembledObject"] = staged["assembledObject"]
    return _ok(answer)


@routes.post("/api/cloud-staging/{id}/agent/presign-parts")
async def staging_presign_parts(request):
    body = await _body(request)
    staged = _staged(request)
    key = body.get("key", staged["key"])
    prefix = _part_prefix(request.match_info["id"], key)
    parts = [{"partNumber": n, "url": _presign(request, "PUT", f"{prefix}{n}")[0]}
             for n in body.get("partNumbers", [])]
    return _ok({"key": key, "uploadId": body.get("uploadId", staged["uploadId"]), "parts": parts})


@routes.post("/api/cloud-staging/{id}/agent/progress")
async def staging_progress(request):
    body = await _body(request)
    _staged(request)["uploadedBytes"] = body.get("uploadedBytes", 0)
    return _ok({"recorded": True})


def _join_parts(request, staged, count):
    """Joins the stored parts 1..count into "share-links/{id}/{key}"; the stored object, or the
    list of missing part numbers."""
    parts = _stored_parts(request, staged)
    missing = [n for n in range(1, count + 1) if n not in parts]
    if missing:
        return None, missing
    from testing.cloud.objectstore import StoredObject
    joined = b"".join(parts[n].data for n in range(1, count + 1))
    name = f"share-links/{request.match_info['id']}/{staged['key']}"
    stored = StoredObject(joined, "application/octet-stream")
    _state(request).objects.objects[name] = stored
    return stored, []


@routes.post("/api/cloud-staging/{id}/agent/complete-archive")
async def staging_complete_archive(request):
    """Assembles the parts 1..expectedPartCount into the archive object and answers its
    identity {etag, storedSize}; kept as "assembledObject" of the resume info from then on."""
    body = await _body(request)
    staged = _staged(request)
    stored, missing = _join_parts(request, staged, body.get("expectedPartCount", 0))
    if missing:
        return _fail(400, f"missing parts {missing}", "PARTS_MISSING")
    identity = {"etag": stored.etag, "storedSize": len(stored.data)}
    staged["assembledObject"] = identity
    return _ok(identity)


@routes.post("/api/cloud-staging/{id}/agent/presign-package-index")
async def staging_presign_index(request):
    await _body(request)
    key = "_package-index.v1"
    return _ok({"key": key, "url": _presign(request, "PUT",
                                            f"share-links/{request.match_info['id']}/{key}")[0]})


@routes.post("/api/cloud-staging/{id}/agent/complete")
async def staging_complete(request):
    """With "expectedPartCount", joins the stored parts 1..n into the object
    "share-links/{id}/{key}" (so tests can read the whole upload); a missing part is refused.
    With "archiveEtag" it is the package finalization: refused unless the archive was assembled
    with that etag and the package index object is stored."""
    body = await _body(request)
    staged = _staged(request)
    count = body.get("expectedPartCount")
    if "archiveEtag" in body:
        # The package finalization: the assembled archive and its index must both be there.
        assembled = staged.get("assembledObject")
        if not assembled or assembled["etag"] != body["archiveEtag"]:
            return _fail(409, "archive not assembled", "ARCHIVE_NOT_ASSEMBLED")
        index = f"share-links/{request.match_info['id']}/_package-index.v1"
        if index not in _state(request).objects.objects:
            return _fail(409, "package index missing", "PACKAGE_INDEX_MISSING")
        staged["packageIndexVersion"] = body.get("packageIndexVersion")
    elif count is not None:
        _, missing = _join_parts(request, staged, count)
        if missing:
            return _fail(400, f"missing parts {missing}", "PARTS_MISSING")
    staged["status"] = "ready"
    return _ok({"status": "ready"})


# ---------------------------------------------------------------- folder sync

@routes.post("/api/sync/manifests/publish")
async def publish_manifest(request):
    """Keeps the current version per pair and publishing endpoint; an older or equal version
    is answered as stale with the current one (scripts can answer anything else)."""
    body = await _body(request)
    data = _data(request)
    pair, endpoint = body.get("syncPairId", ""), body.get("endpointId", "")
    version = body.get("version", 0)
    current = data.published.get((pair, endpoint))
    if current is not None and current["version"] >= version:
        return _ok({"stale": True, "currentVersion": current["version"]})
    data.published[(pair, endpoint)] = {
        "syncPairId": pair, "peerEndpointId": endpoint, "version": version,
        "r2Key": body.get("r2Key", ""), "payloadPrefix": body.get("payloadPrefix")}
    return _ok({"stale": False, "currentVersion": version})


def _fanned(pair, kind, object_id):
    return f"sync/pairs/{pair}/{kind}/{object_id[0:2]}/{object_id[2:4]}/{object_id}"


@routes.post("/api/sync/manifests/gc-chunks")
async def gc_chunks(request):
    """Deletes the pair's chunk and micro-pack objects from the object store in use."""
    body = await _body(request)
    state = _state(request)
    pair = body.get("syncPairId", "")
    keys = [_fanned(pair, "chunks", h) for h in body.get("hashes", [])]
    keys += [_fanned(pair, "packs", p) for p in body.get("packIds", [])]
    for key in keys:
        if state.s3rver_active:
            url, _ = state.s3rver.presign("DELETE", key, 60)
            async with aiohttp.ClientSession() as session:
                async with session.delete(url) as answer:
                    await answer.read()
        else:
            state.objects.objects.pop(key, None)
    return _ok({"deleted": len(keys)})


@routes.get("/api/sync/manifests/pending")
async def pending_manifests(request):
    """Every current manifest published by another endpoint than the one asking."""
    asking = request.query.get("endpointId", "")
    data = _data(request)
    return _ok([dict(m) for (pair, endpoint), m in sorted(data.published.items())
                if endpoint != asking])


@routes.get("/api/sync/pairs/{id}")
async def sync_pair(request):
    pair_id = request.match_info["id"]
    stored = _data(request).sync_pairs.get(pair_id)
    if stored is not None:
        return _ok(stored)
    return _ok({"id": pair_id, "direction": "push", "syncMethod": "shuttle", "status": "active",
                "sourceShareId": "share-src", "targetShareId": "share-dst",
                "sourceEndpointId": "ep-src", "targetEndpointId": "ep-dst"})


@routes.post("/api/sync/runs")
async def sync_runs(request):
    body = await _body(request)
    data = _data(request)
    run_id = data.new_id("run")
    data.runs.append(dict(body, id=run_id))
    return _ok({"id": run_id})
