"""The control API under "/_control/": how tests instruct and inspect the stand-in.

All bodies are JSON; answers are plain JSON objects (not the cloud's envelope), and a bad
instruction is refused with 400 and {"error": text}.

  POST /_control/reset         clear scripts, journal view, objects; API version back to start
  POST /_control/script        {"method", "path", "steps": [...]} (see scripts.py)
  POST /_control/device-code/approve  {"deviceCode", "userId", "email"}: the user approves the
                               code in the web application; the next registration with it is
                               answered "approved"
  POST /_control/schema-resources  {"resources": {name: resource}}: added to the schema that
                               "/api/discovery" serves (api_commands.py), replacing one of the
                               same name; a test's own resources, never in the default schema
  GET  /_control/scripts       the scripts with their remaining steps
  GET  /_control/journal       {"entries": [...]} since the last reset; ?all=1 adds control calls
  POST /_control/presign       {"method", "key", "expires"} -> {"url", "expiresAt"}
  GET  /_control/objects       {"objects": [{"key", "size", "etag"}], "peakInFlight": n}: n is
                               the most object-store requests answered at once since the reset
  POST /_control/api-version   {"version": "2.0.0"} or {"version": null} (header left out)
  POST /_control/release       {"name"}: lets the requests held under that name go on
  POST /_control/staging       {"stagingId", "members"}: merged into that cloud-staging upload
                               (its "key", "status"); GET answers {"staging": {id: record}}
  POST /_control/revoke-token  {"token"}: "/api" requests carrying it get 401 from then on
  POST /_control/oauth-user    {"userId", "email"}: the account the endpoint sign-in's code
                               exchange names from then on (else "user-1")
  POST /_control/s3rver        {"enabled": bool}: presign for s3rver (a new empty bucket each
                               time it is switched on) or the own store again; 503 with
                               {"error"} when s3rver cannot run here (s3_store.py)

The signaling WebSocket (signaling.py):
  POST /_control/signaling/push      {"endpoint", and "text" | "binary_base64" | "ping" |
                                     "pad_text": n}: one frame to the endpoint's newest
                                     connection; 409 when it has none
  POST /_control/signaling/pongs     {"enabled": bool}: answer JSON "ping" with "pong" or not
  POST /_control/signaling/relay     {"dropped": ["connect-response", ...], "held": [...]}:
                                     connect message kinds that are not relayed to their
                                     "targetEndpointId", and kinds held back until released
  POST /_control/signaling/relay/release  relays the held messages in order; answers {"count"}
  POST /_control/signaling/upgrades  {"statuses": [401, 503, ...]}: the next upgrades get these
                                     statuses, one each, before any check
  POST /_control/signaling/token     {"endpoint", "token"}: the token the endpoint's upgrades
                                     must carry from now on
  POST /_control/signaling/drop      {"endpoint"}: closes its TCP connections, no close frame
  POST /_control/signaling/close     {"endpoint", "code", "reason"}: a close frame
  GET  /_control/signaling/status?endpoint=ID   {"connected": bool, "connections": n}
  GET  /_control/signaling/frames[?endpoint=ID] {"frames": [...]} since the last reset
  POST /_control/signaling/wait      {"endpoint", "direction", "type", "contains", "after",
                                     "connected", "timeout"}: answers {"frames": [...]} once a
                                     frame matches (or, with "connected", once the endpoint's
                                     connection state is that), 408 after "timeout" seconds

The user push channel and support-log requests (user_channel.py):
  POST /_control/user-channel/push      {"endpoint", "text"}: one text frame to the endpoint's
                                        newest connection; 409 when it has none
  POST /_control/user-channel/upgrades  {"statuses": [...]}: the next upgrades get these
  POST /_control/user-channel/close     {"endpoint", "code", "reason"}: a close frame
  GET  /_control/user-channel/status?endpoint=ID  {"connections": n, "attempts": [...]}
  POST /_control/support-logs/request   {"endpoint", "requestId"}: a new pending request
  GET  /_control/support-logs/requests  {"requests": [...]}: every request with its claims,
                                        status and the bodies of complete and fail
  GET  /_control/support-logs/bundle?requestId=ID  the stored bundle's bytes; 404 without one
"""
import asyncio
import json

from aiohttp import web

from testing.cloud import account_api
from testing.cloud import signaling as signaling_ws
from testing.cloud import user_channel as user_channel_ws
from testing.cloud.s3_store import S3rverUnavailable
from testing.cloud.scripts import ScriptError
from testing.cloud.ui_bundle import BundleError

PREFIX = "/_control/"

routes = web.RouteTableDef()


def _state(request):
    return request.app["state"]


def _refuse(message):
    return web.json_response({"error": message}, status=400)


async def _json_object(request):
    try:
        value = json.loads(await request.read() or b"{}")
    except ValueError as e:
        raise ScriptError(f"body is not JSON: {e}") from None
    if not isinstance(value, dict):
        raise ScriptError("body must be a JSON object")
    return value


def _handles_bad_input(handler):
    async def wrapped(request):
        try:
            return await handler(request)
        except ScriptError as e:
            return _refuse(str(e))
    return wrapped


@routes.post(PREFIX + "reset")
async def reset(request):
    _state(request).reset()
    return web.json_response({"ok": True})


@routes.post(PREFIX + "script")
@_handles_bad_input
async def script(request):
    body = await _json_object(request)
    _state(request).scripts.set(body.get("method"), body.get("path"), body.get("steps"))
    return web.json_response({"ok": True})


@routes.post(PREFIX + "schema-resources")
@_handles_bad_input
async def schema_resources(request):
    resources = (await _json_object(request)).get("resources")
    if not isinstance(resources, dict) or not all(isinstance(v, dict)
                                                  for v in resources.values()):
        raise ScriptError("resources must be an object of resource objects")
    _state(request).schema_resources.update(resources)
    return web.json_response({"ok": True})


@routes.post(PREFIX + "device-code/approve")
@_handles_bad_input
async def approve_device_code(request):
    body = await _json_object(request)
    code = body.get("deviceCode")
    if not isinstance(code, str) or not code:
        raise ScriptError("deviceCode must be a non-empty text")
    _state(request).agent.approved_codes[code] = {
        "userId": str(body.get("userId", "user-1")), "email": str(body.get("email", "user@example.test"))}
    return web.json_response({"ok": True})


@routes.post(PREFIX + "ui-bundle")
@_handles_bad_input
async def ui_bundle(request):
    body = await _json_object(request)
    allowed = {"build", "files", "links", "sha256_upper", "size", "commit_date", "tamper"}
    unknown = set(body) - allowed
    if unknown:
        raise ScriptError(f"unknown ui-bundle members: {sorted(unknown)}")
    try:
        _state(request).ui_bundle.set(**body)
    except BundleError as e:
        raise ScriptError(str(e)) from None
    return web.json_response({"ok": True, "manifest": _state(request).ui_bundle.info})


@routes.post(PREFIX + "agent-builds")
@_handles_bad_input
async def agent_builds(request):
    body = await _json_object(request)
    allowed = {"build", "program", "platform_key", "kind", "tamper", "no_signature", "body_delta",
               "wrong_digest", "ui_files"}
    unknown = set(body) - allowed
    if unknown:
        raise ScriptError(f"unknown agent-builds members: {sorted(unknown)}")
    try:
        info = _state(request).agent_builds.set(**body)
    except (BundleError, OSError, TypeError) as e:
        raise ScriptError(str(e)) from None
    return web.json_response({"ok": True, "build": info})


@routes.post(PREFIX + "desktop-builds")
@_handles_bad_input
async def desktop_builds(request):
    body = await _json_object(request)
    allowed = {"build", "program", "platform_key", "kind", "tamper", "no_signature",
               "wrong_digest", "no_program", "archive_status", "extra_files"}
    unknown = set(body) - allowed
    if unknown:
        raise ScriptError(f"unknown desktop-builds members: {sorted(unknown)}")
    try:
        info = _state(request).desktop_builds.set(**body)
    except (BundleError, OSError, TypeError, ValueError) as e:
        raise ScriptError(str(e)) from None
    return web.json_response({"ok": True, "build": info})


@routes.get(PREFIX + "scripts")
async def scripts(request):
    return web.json_response({"scripts": _state(request).scripts.describe()})


@routes.get(PREFIX + "journal")
async def journal(request):
    include_control = request.query.get("all") in ("1", "true")
    return web.json_response({"entries": _state(request).journal.entries(include_control)})


@routes.post(PREFIX + "presign")
@_handles_bad_input
async def presign(request):
    body = await _json_object(request)
    method, key, expires = body.get("method"), body.get("key"), body.get("expires", 900)
    if method not in ("GET", "PUT", "HEAD", "DELETE"):
        raise ScriptError("'method' must be GET, PUT, HEAD or DELETE")
    if not isinstance(key, str) or not key:
        raise ScriptError("'key' must be a non-empty string")
    if isinstance(expires, bool) or not isinstance(expires, int) or expires < 0:
        raise ScriptError("'expires' must be a whole number of seconds >= 0")
    state = _state(request)
    url, expires_at = state.presign(method, key, expires)
    return web.json_response({"url": url, "expiresAt": expires_at})


@routes.post(PREFIX + "s3rver")
@_handles_bad_input
async def s3rver(request):
    body = await _json_object(request)
    enabled = body.get("enabled")
    if not isinstance(enabled, bool):
        raise ScriptError("'enabled' must be true or false")
    state = _state(request)
    if not enabled:
        state.s3rver_active = False
        return web.json_response({"ok": True})
    loop = asyncio.get_running_loop()
    try:
        await loop.run_in_executor(None, state.s3rver.start)
        bucket = await loop.run_in_executor(None, state.s3rver.new_bucket)
    except S3rverUnavailable as e:
        return web.json_response({"error": str(e)}, status=503)
    state.s3rver_active = True
    return web.json_response({"ok": True, "endpoint": state.s3rver.endpoint, "bucket": bucket})


@routes.get(PREFIX + "objects")
async def objects(request):
    store = _state(request).objects
    return web.json_response({"objects": store.describe(), "peakInFlight": store.peak_in_flight})


@routes.post(PREFIX + "api-version")
@_handles_bad_input
async def api_version(request):
    body = await _json_object(request)
    version = body.get("version")
    if version is not None and not isinstance(version, str):
        raise ScriptError("'version' must be a string or null")
    _state(request).api_version = version
    return web.json_response({"ok": True})


@routes.post(PREFIX + "release")
@_handles_bad_input
async def release(request):
    body = await _json_object(request)
    name = body.get("name")
    if not isinstance(name, str) or not name:
        raise ScriptError("'name' must be a non-empty string")
    _state(request).scripts.release(name)
    return web.json_response({"ok": True})


@routes.post(PREFIX + "revoke-token")
@_handles_bad_input
async def revoke_token(request):
    body = await _json_object(request)
    token = body.get("token")
    if not isinstance(token, str) or not token:
        raise ScriptError("'token' must be a non-empty string")
    _state(request).revoked_tokens.add(token)
    return web.json_response({"ok": True})


def _endpoint_of(body):
    endpoint = body.get("endpoint")
    if not isinstance(endpoint, str) or not endpoint:
        raise ScriptError("'endpoint' must be a non-empty string")
    return endpoint


@routes.post(PREFIX + "peer-binding")
@_handles_bad_input
async def peer_binding(request):
    """The endpoint's peer binding in its records: {"endpoint": id, "challenge": text,
    "signature": base64}; null members remove it."""
    body = await _json_object(request)
    endpoint = _state(request).agent.endpoints.get(_endpoint_of(body))
    if endpoint is None:
        raise ScriptError("unknown endpoint")
    endpoint["epkPeerChallenge"] = body.get("challenge")
    endpoint["epkPeerSignature"] = body.get("signature")
    return web.json_response({"ok": True})


@routes.post(PREFIX + "sync-pair")
@_handles_bad_input
async def sync_pair_record(request):
    """The record GET /api/sync/pairs/{id} answers from now on: {"pair": {"id": ..., ...}}."""
    body = await _json_object(request)
    pair = body.get("pair")
    if not isinstance(pair, dict) or not isinstance(pair.get("id"), str):
        raise ScriptError("'pair' must be a JSON object with an 'id'")
    _state(request).agent.sync_pairs[pair["id"]] = pair
    return web.json_response({"ok": True})


@routes.post(PREFIX + "device-approval")
@_handles_bad_input
async def device_approval(request):
    """The user approves a sign-in code: {"deviceCode", "email", "pending", "userId"}; the
    code's polls answer "pending" that many more times, then "approved" with a new user token
    for that user ("user-1" when left out)."""
    body = await _json_object(request)
    code, email = body.get("deviceCode"), body.get("email")
    user_id = body.get("userId", "user-1")
    if not isinstance(code, str) or not isinstance(email, str) or not isinstance(user_id, str):
        raise ScriptError("'deviceCode', 'email' and 'userId' must be texts")
    account_api.approve_device(_state(request), code, email, body.get("pending", 0), user_id)
    return web.json_response({"ok": True})


@routes.post(PREFIX + "oauth-user")
@_handles_bad_input
async def oauth_user(request):
    """The account signed in to the cloud application: {"userId", "email"}; the endpoint
    sign-in's code exchange answers with it from then on (until a reset)."""
    body = await _json_object(request)
    user_id, email = body.get("userId"), body.get("email", "user@example.test")
    if not isinstance(user_id, str) or not user_id or not isinstance(email, str):
        raise ScriptError("'userId' must be a non-empty text and 'email' a text")
    _state(request).agent.oauth_user = {"userId": user_id, "email": email}
    return web.json_response({"ok": True})


@routes.post(PREFIX + "staging")
@_handles_bad_input
async def staging_record(request):
    """Seeds or changes a cloud-staging upload: {"stagingId", "members": {...}} merged into its
    record ("key", "status", ...); answers the record."""
    body = await _json_object(request)
    staging_id = body.get("stagingId")
    members = body.get("members")
    if not isinstance(staging_id, str) or not isinstance(members, dict):
        raise ScriptError("'stagingId' must be a string and 'members' a JSON object")
    record = _state(request).agent.staging.setdefault(staging_id, {
        "status": "uploading", "key": "_file", "uploadId": f"upload-{staging_id}",
        "uploadedBytes": 0})
    record.update(members)
    return web.json_response({"record": record})


@routes.get(PREFIX + "staging")
async def staging_records(request):
    return web.json_response({"staging": _state(request).agent.staging})


@routes.post(PREFIX + "heartbeat-answer")
@_handles_bad_input
async def heartbeat_answer(request):
    """Members of the endpoint's later heartbeat answers: {"endpoint": id, "members": {...}};
    a null member is left out of the answer; the call replaces what an earlier one set."""
    body = await _json_object(request)
    endpoint = _endpoint_of(body)
    members = body.get("members")
    if not isinstance(members, dict):
        raise ScriptError("'members' must be a JSON object")
    _state(request).agent.heartbeat_extra[endpoint] = members
    return web.json_response({"ok": True})


@routes.post(PREFIX + "signaling/push")
@_handles_bad_input
async def signaling_push(request):
    body = await _json_object(request)
    endpoint = _endpoint_of(body)
    if not any(k in body for k in ("text", "binary_base64", "ping", "pad_text")):
        raise ScriptError("one of 'text', 'binary_base64', 'ping', 'pad_text' is needed")
    if not await signaling_ws.push(_state(request).signaling, endpoint, body):
        return web.json_response({"error": f"endpoint {endpoint} is not connected"}, status=409)
    return web.json_response({"ok": True})


@routes.post(PREFIX + "signaling/pongs")
@_handles_bad_input
async def signaling_pongs(request):
    body = await _json_object(request)
    if not isinstance(body.get("enabled"), bool):
        raise ScriptError("'enabled' must be a boolean")
    _state(request).signaling.pongs = body["enabled"]
    return web.json_response({"ok": True})


@routes.post(PREFIX + "signaling/relay")
@_handles_bad_input
async def signaling_relay(request):
    body = await _json_object(request)
    dropped = body.get("dropped")
    if not isinstance(dropped, list) or not all(k in signaling_ws.RELAYED_KINDS for k in dropped):
        raise ScriptError("'dropped' must list connect-request and/or connect-response")
    held = body.get("held", [])
    if not isinstance(held, list) or not all(k in signaling_ws.RELAYED_KINDS for k in held):
        raise ScriptError("'held' must list connect-request and/or connect-response")
    _state(request).signaling.relay_dropped = set(dropped)
    _state(request).signaling.relay_held = set(held)
    return web.json_response({"ok": True})


@routes.post(PREFIX + "signaling/relay/release")
async def signaling_relay_release(request):
    count = await signaling_ws.release_held(_state(request))
    return web.json_response({"ok": True, "count": count})


@routes.post(PREFIX + "signaling/upgrades")
@_handles_bad_input
async def signaling_upgrades(request):
    body = await _json_object(request)
    statuses = body.get("statuses")
    if not isinstance(statuses, list) or not all(
            isinstance(s, int) and not isinstance(s, bool) and 400 <= s <= 599 for s in statuses):
        raise ScriptError("'statuses' must be a list of HTTP error statuses")
    _state(request).signaling.upgrade_statuses.extend(statuses)
    return web.json_response({"ok": True})


@routes.post(PREFIX + "signaling/token")
@_handles_bad_input
async def signaling_token(request):
    body = await _json_object(request)
    endpoint = _endpoint_of(body)
    token = body.get("token")
    if not isinstance(token, str) or not token:
        raise ScriptError("'token' must be a non-empty string")
    _state(request).signaling.tokens[endpoint] = token
    return web.json_response({"ok": True})


@routes.post(PREFIX + "signaling/drop")
@_handles_bad_input
async def signaling_drop(request):
    body = await _json_object(request)
    dropped = signaling_ws.drop(_state(request).signaling, _endpoint_of(body))
    return web.json_response({"ok": True, "dropped": dropped})


@routes.post(PREFIX + "signaling/close")
@_handles_bad_input
async def signaling_close(request):
    body = await _json_object(request)
    endpoint = _endpoint_of(body)
    code, reason = body.get("code", 1000), body.get("reason", "")
    if isinstance(code, bool) or not isinstance(code, int) or not isinstance(reason, str):
        raise ScriptError("'code' must be a number and 'reason' a string")
    if not await signaling_ws.close(_state(request).signaling, endpoint, code, reason):
        return web.json_response({"error": f"endpoint {endpoint} is not connected"}, status=409)
    return web.json_response({"ok": True})


@routes.get(PREFIX + "signaling/status")
async def signaling_status(request):
    count = _state(request).signaling.connected(request.query.get("endpoint", ""))
    return web.json_response({"connected": count > 0, "connections": count})


@routes.get(PREFIX + "signaling/frames")
async def signaling_frames(request):
    hub = _state(request).signaling
    return web.json_response({"frames": hub.matching(endpoint=request.query.get("endpoint"))})


@routes.post(PREFIX + "signaling/wait")
@_handles_bad_input
async def signaling_wait(request):
    body = await _json_object(request)
    hub = _state(request).signaling
    timeout = body.get("timeout", 30)
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout <= 0:
        raise ScriptError("'timeout' must be a positive number of seconds")
    filters = {"endpoint": body.get("endpoint"), "direction": body.get("direction"),
               "kind": body.get("type"), "contains": body.get("contains"),
               "after": body.get("after", 0)}
    want_connected = body.get("connected")
    if want_connected is not None:
        endpoint = _endpoint_of(body)

        def ready():
            return (hub.connected(endpoint) > 0) == want_connected
    else:
        def ready():
            return bool(hub.matching(**filters))
    try:
        await hub.wait_for(ready, timeout)
    except asyncio.TimeoutError:
        return web.json_response({"error": "nothing matched in time"}, status=408)
    frames = [] if want_connected is not None else hub.matching(**filters)
    return web.json_response({"frames": frames})


@routes.post(PREFIX + "user-channel/push")
@_handles_bad_input
async def user_channel_push(request):
    body = await _json_object(request)
    endpoint = _endpoint_of(body)
    text = body.get("text")
    if not isinstance(text, str):
        raise ScriptError("'text' must be a string")
    if not await user_channel_ws.push(_state(request).user_channel, endpoint, text):
        return web.json_response({"error": f"endpoint {endpoint} is not connected"}, status=409)
    return web.json_response({"ok": True})


@routes.post(PREFIX + "user-channel/upgrades")
@_handles_bad_input
async def user_channel_upgrades(request):
    body = await _json_object(request)
    statuses = body.get("statuses")
    if not isinstance(statuses, list) or not all(
            isinstance(s, int) and not isinstance(s, bool) and 100 <= s <= 599 for s in statuses):
        raise ScriptError("'statuses' must be a list of HTTP statuses")
    _state(request).user_channel.upgrade_statuses = list(statuses)
    return web.json_response({"ok": True})


@routes.post(PREFIX + "user-channel/close")
@_handles_bad_input
async def user_channel_close(request):
    body = await _json_object(request)
    endpoint = _endpoint_of(body)
    code, reason = body.get("code", 1000), body.get("reason", "")
    if isinstance(code, bool) or not isinstance(code, int) or not isinstance(reason, str):
        raise ScriptError("'code' must be a number and 'reason' a string")
    if not await user_channel_ws.close(_state(request).user_channel, endpoint, code, reason):
        return web.json_response({"error": f"endpoint {endpoint} is not connected"}, status=409)
    return web.json_response({"ok": True})


@routes.get(PREFIX + "user-channel/status")
async def user_channel_status(request):
    hub = _state(request).user_channel
    endpoint = request.query.get("endpoint", "")
    return web.json_response({"connections": len(hub.sockets.get(endpoint, [])),
                              "attempts": [a for a in hub.attempts
                                           if not endpoint or a["endpoint"] in (endpoint, None)]})


@routes.post(PREFIX + "support-logs/request")
@_handles_bad_input
async def support_logs_request(request):
    body = await _json_object(request)
    endpoint = _endpoint_of(body)
    request_id = body.get("requestId")
    if not isinstance(request_id, str) or not request_id:
        raise ScriptError("'requestId' must be a non-empty string")
    record = user_channel_ws.add_support_request(_state(request), endpoint, request_id)
    return web.json_response(record)


@routes.get(PREFIX + "support-logs/requests")
async def support_logs_requests(request):
    return web.json_response(
        {"requests": list(_state(request).user_channel.requests.values())})


@routes.get(PREFIX + "support-logs/bundle")
async def support_logs_bundle(request):
    state = _state(request)
    record = state.user_channel.requests.get(request.query.get("requestId", ""))
    obj = state.objects.objects.get(record["r2Key"]) if record else None
    if obj is None:
        return web.json_response({"error": "no bundle stored"}, status=404)
    return web.Response(body=obj.data, content_type="application/gzip")


def add_routes(app):
    app.add_routes(routes)
