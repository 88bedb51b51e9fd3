"""The control API under "/_control/": how tests instruct and inspect the stand-in.

All bodies are JSON; answers are plain JSON objects (not the cloud's envelope), and a bad
instruction is refused with 400 and {"error": text}.

  POST /_control/reset         clear scripts, journal view, objects; API version back to start
  POST /_control/script        {"method", "path", "steps": [...]} (see scripts.py)
  GET  /_control/scripts       the scripts with their remaining steps
  GET  /_control/journal       {"entries": [...]} since the last reset; ?all=1 adds control calls
  POST /_control/presign       {"method", "key", "expires"} -> {"url", "expiresAt"}
  GET  /_control/objects       {"objects": [{"key", "size", "etag"}]}
  POST /_control/api-version   {"version": "2.0.0"} or {"version": null} (header left out)
  POST /_control/release       {"name"}: lets the requests held under that name go on
  POST /_control/revoke-token  {"token"}: "/api" requests carrying it get 401 from then on
"""
import json

from aiohttp import web

from testing.cloud.scripts import ScriptError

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
    url, expires_at = state.objects.signer.presign(state.base_url, method, key, expires)
    return web.json_response({"url": url, "expiresAt": expires_at})


@routes.get(PREFIX + "objects")
async def objects(request):
    return web.json_response({"objects": _state(request).objects.describe()})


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


def add_routes(app):
    app.add_routes(routes)
