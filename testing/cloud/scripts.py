"""Scripted answers: tests queue steps per method and route pattern, served in order.

A script is (method, pattern, steps). The method is an HTTP method or "*" for any; the pattern
is matched against the request path as sent (without its query) with shell-style wildcards,
where "*" also matches "/". The first script that matches and still has steps serves its next
step; once its steps are used up it no longer matches and the real route answers again.
Setting a script for the same method and pattern replaces the earlier one.

A step is a JSON object with these members, all optional:
  status       HTTP status of a canned answer (default 200 when a body is given)
  json         a JSON value sent as the body, with Content-Type application/json
  body         a text body
  body_base64  a binary body, Base64-encoded
  headers      {name: value}; a null value removes a header the stand-in would add
               (such as the API-version header)
  delay        seconds to wait before anything is sent
  hold         a name: the request waits, before anything is sent, until the control call
               "release" names it (a release that comes first lets it through at once)
  drop         true: close the connection before any header is sent
  drop_after   send the headers (with the full Content-Length) and this many body bytes,
               then close the connection
  stall_after  send the headers and this many body bytes, then wait `stall` seconds before
               the rest
  stall        seconds of the pause for stall_after, or a name: the pause lasts until the
               control call "release" names it
  unsized      true: the body is sent in chunks, without a Content-Length
A step with none of status, json, body, body_base64 and drop lets the real route answer,
after its delay and shaped by drop_after or stall_after: that is how faults are injected into
the object store's real answers. A canned step without a body on an "/api" path answers with
an envelope whose success follows the status.
"""
import asyncio
import base64
import fnmatch
import json
from http import HTTPStatus

from aiohttp import web

STEP_KEYS = {
    "status", "json", "body", "body_base64", "headers", "delay", "drop", "drop_after",
    "stall_after", "stall", "hold", "unsized",
}
CANNED_KEYS = {"status", "json", "body", "body_base64"}


class ScriptError(ValueError):
    pass


def _number(step, key, minimum=0):
    value = step.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < minimum:
        raise ScriptError(f"step member {key!r} must be a number >= {minimum}")
    return value


def validate_step(step):
    if not isinstance(step, dict):
        raise ScriptError("a step must be a JSON object")
    unknown = set(step) - STEP_KEYS
    if unknown:
        raise ScriptError(f"unknown step members: {sorted(unknown)}")
    status = step.get("status")
    if status is not None and (isinstance(status, bool) or not isinstance(status, int)
                               or not 100 <= status <= 599):
        raise ScriptError("step member 'status' must be an HTTP status code")
    bodies = [k for k in ("json", "body", "body_base64") if k in step]
    if len(bodies) > 1:
        raise ScriptError(f"a step has at most one body, got {bodies}")
    if "body" in step and not isinstance(step["body"], str):
        raise ScriptError("step member 'body' must be a string")
    if "body_base64" in step:
        try:
            base64.b64decode(step["body_base64"], validate=True)
        except (ValueError, TypeError) as e:
            raise ScriptError(f"step member 'body_base64' is not Base64: {e}") from None
    headers = step.get("headers", {})
    if not isinstance(headers, dict) or not all(
            isinstance(v, str) or v is None for v in headers.values()):
        raise ScriptError("step member 'headers' must map names to strings or null")
    _number(step, "delay")
    if isinstance(step.get("stall"), str):
        if not step["stall"]:
            raise ScriptError("step member 'stall' must be a number >= 0 or a non-empty name")
    else:
        _number(step, "stall")
    for key in ("drop_after", "stall_after"):
        value = _number(step, key)
        if value is not None and not isinstance(value, int):
            raise ScriptError(f"step member {key!r} must be a whole number of bytes")
    if "hold" in step and (not isinstance(step["hold"], str) or not step["hold"]):
        raise ScriptError("step member 'hold' must be a non-empty name")
    if "drop_after" in step and "stall_after" in step:
        raise ScriptError("a step has either drop_after or stall_after")
    if "unsized" in step and not isinstance(step["unsized"], bool):
        raise ScriptError("step member 'unsized' must be true or false")
    if step.get("unsized") and ("drop_after" in step or "stall_after" in step):
        raise ScriptError("an unsized step has neither drop_after nor stall_after")
    if "stall_after" in step and "stall" not in step:
        raise ScriptError("stall_after needs stall (seconds or a name)")
    return dict(step)


class Script:
    def __init__(self, method, pattern, steps):
        self.method = method
        self.pattern = pattern
        self.steps = steps

    def matches(self, method, path):
        return ((self.method == "*" or self.method == method)
                and fnmatch.fnmatchcase(path, self.pattern))

    def describe(self):
        return {"method": self.method, "path": self.pattern, "steps": list(self.steps)}


class Scripts:
    def __init__(self):
        self._scripts = []
        self._gates = {}  # hold name -> asyncio.Event, set once released

    def gate(self, name):
        """The event a held request waits on; created closed on first use."""
        if name not in self._gates:
            self._gates[name] = asyncio.Event()
        return self._gates[name]

    def release(self, name):
        self.gate(name).set()

    def set(self, method, pattern, steps):
        if not isinstance(method, str) or not method:
            raise ScriptError("'method' must be an HTTP method or '*'")
        if not isinstance(pattern, str) or not pattern.startswith("/"):
            raise ScriptError("'path' must be a path pattern beginning with '/'")
        if not isinstance(steps, list):
            raise ScriptError("'steps' must be an array")
        method = method.upper()
        checked = [validate_step(s) for s in steps]
        self._scripts = [s for s in self._scripts
                         if (s.method, s.pattern) != (method, pattern)]
        if checked:
            self._scripts.append(Script(method, pattern, checked))

    def take(self, method, path):
        """The next step for this request, or None when no script applies."""
        for script in self._scripts:
            if script.steps and script.matches(method, path):
                step = script.steps.pop(0)
                if not script.steps:
                    self._scripts.remove(script)
                return step
        return None

    def describe(self):
        return [s.describe() for s in self._scripts]

    def clear(self):
        self._scripts = []
        for event in self._gates.values():
            event.set()  # nothing stays held past a reset
        self._gates = {}


def is_api_path(path):
    return path == "/api" or path.startswith("/api/")


def canned_response(step, path):
    """The answer of a canned step, or None when the step lets the real route answer."""
    if not CANNED_KEYS & set(step):
        return None
    status = step.get("status", 200)
    headers = {}
    if "json" in step:
        body = json.dumps(step["json"]).encode()
        headers["Content-Type"] = "application/json"
    elif "body" in step:
        body = step["body"].encode()
        headers["Content-Type"] = "text/plain; charset=utf-8"
    elif "body_base64" in step:
        body = base64.b64decode(step["body_base64"])
        headers["Content-Type"] = "application/octet-stream"
    elif is_api_path(path):
        envelope = {"success": status < 400}
        if status >= 400:
            envelope["error"] = _reason(status)
        body = json.dumps(envelope).encode()
        headers["Content-Type"] = "application/json"
    else:
        body = b""
    return web.Response(status=status, body=body, headers=headers)


def apply_step_headers(step, response):
    for name, value in step.get("headers", {}).items():
        if value is None:
            response.headers.popall(name, None)
            response["tb_removed_headers"] = response.get("tb_removed_headers", set()) | {
                name.lower()}
        else:
            response.headers[name] = value


def _reason(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Scripted status"


def abort_connection(request):
    transport = request.transport
    if transport is not None:
        transport.abort()


async def shape_response(step, request, response, prepare_headers, scripts=None):
    """Sends |response| cut off (drop_after) or paused (stall_after) as |step| asks.

    |prepare_headers| adds what the outer middlewares would add, since the answer is sent
    from here; |scripts| holds the gates a pause by name waits on."""
    cut = step.get("drop_after", step.get("stall_after"))
    unsized = bool(step.get("unsized"))
    if (cut is None and not unsized) or request.method == "HEAD" or not isinstance(
            response, web.Response):
        return response
    body = response.body or b""
    if not isinstance(body, (bytes, bytearray)):
        return response
    streamed = web.StreamResponse(status=response.status, reason=response.reason)
    for name, value in response.headers.items():
        if unsized and name.lower() == "content-length":
            continue
        streamed.headers.add(name, value)
    for key in ("tb_removed_headers",):
        if key in response:
            streamed[key] = response[key]
    if unsized:
        streamed.enable_chunked_encoding()
        prepare_headers(request, streamed)
        await streamed.prepare(request)
        await streamed.write(bytes(body))
        await streamed.write_eof()
        return streamed
    streamed.content_length = len(body)
    prepare_headers(request, streamed)
    await streamed.prepare(request)
    await streamed.write(bytes(body[:cut]))
    if "drop_after" in step:
        abort_connection(request)
        return streamed
    if isinstance(step["stall"], str):
        await scripts.gate(step["stall"]).wait()
    else:
        await asyncio.sleep(step["stall"])
    await streamed.write(bytes(body[cut:]))
    await streamed.write_eof()
    return streamed
