"""The signaling WebSocket "/api/signaling/{id}?role=agent&token=..." of the stand-in.

An upgrade is refused with 404 for an endpoint the stand-in does not know and with 401 when
"role" is not "agent" or the token is not the endpoint's (its registration token, or the one set
through the control API) or was revoked. Tests can script the status of the next upgrades (for
instance 401, 403, 404 or 503); a scripted status is answered before any check.

On a connection the stand-in answers {"type":"register",...} with
{"type":"registered","success":true} and {"type":"ping"} with {"type":"pong"} (unless pongs are
switched off), answers WebSocket pings with pongs of the same payload, and journals every frame
both ways: {"seq", "time", "endpoint", "direction" ("in" from the agent, "out" to it), "type"
("text", "binary", "ping", "pong", "close"), "data" (text; binary payloads as Base64)}.

A "transfer-progress" from a transfer's source endpoint updates that transfer's record and is
pushed on to the transfer's target endpoint over its user push channel, as
{"type":"signaling","data":{...the message..., "endpointId": the source}}, so the receiving
agent knows how far the sender has come before any payload reaches it.

A connect-request or connect-response that names a "targetEndpointId" is relayed unchanged to
that endpoint's newest connection when the target is a known endpoint other than the sender and
is connected; otherwise it is dropped. Tests can switch the relay of either kind off (the
message is then journaled as received and goes nowhere) or hold it back until they release
every held message at once, in the order received.

The control API (control.py) pushes frames, switches pongs, scripts upgrade statuses, drops or
closes connections, reports whether an endpoint is connected and waits for journaled frames.
"""
import asyncio
import base64
import json
import time

from aiohttp import WSMsgType, web

from testing.cloud import user_channel

routes = web.RouteTableDef()


class SignalingHub:
    def __init__(self):
        self._changed = None
        self.clear()

    def clear(self):
        self.frames = []
        self.seq = 0
        # endpoint id -> list of open (WebSocketResponse, transport, event set once a close
        # frame sent through the control API is out)
        self.sockets = {}
        self.pongs = True
        self.upgrade_statuses = []
        self.tokens = {}         # endpoint id -> token accepted instead of the registration one
        self.relay_dropped = set()  # connect message kinds that are not relayed
        self.relay_held = set()     # connect message kinds kept back until released
        self.held_messages = []     # (sender, value, text) kept back, in order
        self._notify()

    def _condition(self):
        if self._changed is None:
            self._changed = asyncio.Condition()
        return self._changed

    def _notify(self):
        if self._changed is None:
            return
        cond = self._changed

        async def wake():
            async with cond:
                cond.notify_all()
        asyncio.ensure_future(wake())

    def record(self, endpoint, direction, kind, data):
        self.seq += 1
        if isinstance(data, (bytes, bytearray)):
            data = base64.b64encode(bytes(data)).decode("ascii") if kind == "binary" \
                else bytes(data).decode("utf-8", "replace")
        self.frames.append({"seq": self.seq, "time": time.time(), "endpoint": endpoint,
                            "direction": direction, "type": kind, "data": data})
        self._notify()

    def connected(self, endpoint):
        return len(self.sockets.get(endpoint, []))

    def socket(self, endpoint):
        open_sockets = self.sockets.get(endpoint, [])
        return open_sockets[-1] if open_sockets else None

    def matching(self, endpoint=None, direction=None, kind=None, contains=None, after=0):
        out = []
        for f in self.frames:
            if f["seq"] <= after:
                continue
            if endpoint is not None and f["endpoint"] != endpoint:
                continue
            if direction is not None and f["direction"] != direction:
                continue
            if kind is not None and f["type"] != kind:
                continue
            if contains is not None and contains not in f["data"]:
                continue
            out.append(f)
        return out

    async def wait_for(self, predicate, timeout):
        cond = self._condition()
        async with cond:
            await asyncio.wait_for(cond.wait_for(predicate), timeout)


def _state(request):
    from testing.cloud.app import state_of  # app imports this module
    return state_of(request)


def _refuse(status, error, code):
    from testing.cloud.app import envelope_response
    return envelope_response(error=error, code=code, status=status)


async def _send_text(hub, endpoint, ws, text):
    hub.record(endpoint, "out", "text", text)
    await ws.send_str(text)


RELAYED_KINDS = ("connect-request", "connect-response")

# Statuses after which a transfer's record no longer changes through progress messages.
TERMINAL_STATUSES = ("completed", "failed", "cancelled", "ready", "expired", "deleted")
PROGRESS_COUNTS = ("completedChunks", "totalChunks", "bytesTransferred", "speed", "eta")


def record_progress(data, sender, value):
    """Applies a sender's "transfer-progress" message to its transfer's record, as the cloud
    does: the counts (chunks, bytes, speed, time left) and a running status ("connecting",
    "transferring"). A terminal status comes only through the status route, so a late message
    never takes a finished record back to running. Messages from any endpoint but the
    transfer's source are ignored: a receiver's own count must not lower the sender's, which an
    object-store receiver reads back as the chunks it may fetch. Returns the transfer when the
    sender is its source (also once it has ended), else None."""
    transfer = data.transfers.get(value.get("transferId"))
    if transfer is None or sender != transfer.get("sourceEndpointId"):
        return None
    if transfer.get("status") in TERMINAL_STATUSES:
        # The sender's last message, which may come after the status route's: its counts are
        # the final ones (never lower than what the record holds), its status is not taken.
        if value.get("status") in TERMINAL_STATUSES:
            for key in ("completedChunks", "bytesTransferred"):
                number = value.get(key)
                if (isinstance(number, int) and not isinstance(number, bool)
                        and number > transfer.get(key, 0)):
                    transfer[key] = number
        return transfer
    for key in PROGRESS_COUNTS:
        number = value.get(key)
        if isinstance(number, (int, float)) and not isinstance(number, bool) and number >= 0:
            transfer[key] = number
    status = value.get("status")
    if isinstance(status, str) and status and status not in TERMINAL_STATUSES:
        transfer["status"] = status
    return transfer


async def relay_progress(state, transfer, sender, value):
    """Pushes a source's "transfer-progress" message on to the transfer's target endpoint over
    its user push channel, with the reporting endpoint's id beside the message's own fields, as
    the cloud keeps each endpoint's view of the transfers that other endpoints report. Every
    status goes on, terminal ones too, so the target's view ends where the sender's does.
    |transfer| is the record of the message's transfer, whose source |sender| is."""
    target = transfer.get("targetEndpointId")
    if not isinstance(target, str) or not target or target == sender:
        return
    data = dict(value, endpointId=sender)
    await user_channel.push(state.user_channel, target,
                            json.dumps({"type": "signaling", "data": data}))


async def _relay(state, sender, value, text):
    hub = state.signaling
    if value.get("type") in hub.relay_held:
        hub.held_messages.append((sender, value, text))
        return
    await _relay_now(state, sender, value, text)


async def release_held(state):
    """Stops holding and relays every held message in the order received."""
    hub = state.signaling
    hub.relay_held = set()
    held, hub.held_messages = hub.held_messages, []
    for sender, value, text in held:
        await _relay_now(state, sender, value, text)
    return len(held)


async def _relay_now(state, sender, value, text):
    hub = state.signaling
    target = value.get("targetEndpointId")
    if value.get("type") in hub.relay_dropped or not isinstance(target, str):
        return
    if target == sender or target not in state.agent.endpoints:
        return
    entry = hub.socket(target)
    if entry is None:
        return
    try:
        await _send_text(hub, target, entry[0], text)
    except (ConnectionError, RuntimeError):
        pass  # the target hung up meanwhile


@routes.get("/api/signaling/{id}")
async def signaling(request):
    state = _state(request)
    hub = state.signaling
    endpoint_id = request.match_info["id"]
    if hub.upgrade_statuses:
        status = hub.upgrade_statuses.pop(0)
        return _refuse(status, f"scripted status {status}", "SCRIPTED")
    endpoint = state.agent.endpoints.get(endpoint_id)
    if endpoint is None:
        return _refuse(404, "Endpoint not found", "NOT_FOUND")
    token = request.query.get("token", "")
    expected = hub.tokens.get(endpoint_id, "ept_" + endpoint_id)
    if request.query.get("role") != "agent" or token != expected \
            or token in state.revoked_tokens:
        return _refuse(401, "Invalid or expired token", "UNAUTHORIZED")

    ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
    await ws.prepare(request)
    entry = (ws, request.transport, asyncio.Event())
    hub.sockets.setdefault(endpoint_id, []).append(entry)
    hub._notify()
    try:
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.CLOSING:
                # A close frame from the control API is on its way: let it go out first.
                await entry[2].wait()
                break
            if msg.type in (WSMsgType.CLOSED, WSMsgType.ERROR):
                break
            if msg.type == WSMsgType.TEXT:
                hub.record(endpoint_id, "in", "text", msg.data)
                kind = None
                try:
                    value = json.loads(msg.data)
                    kind = value.get("type") if isinstance(value, dict) else None
                except ValueError:
                    pass
                if kind == "register":
                    await _send_text(hub, endpoint_id, ws, '{"type":"registered","success":true}')
                elif kind == "ping" and hub.pongs:
                    await _send_text(hub, endpoint_id, ws, '{"type":"pong"}')
                elif kind in RELAYED_KINDS:
                    await _relay(state, endpoint_id, value, msg.data)
                elif kind == "transfer-progress":
                    transfer = record_progress(state.agent, endpoint_id, value)
                    if transfer is not None:
                        await relay_progress(state, transfer, endpoint_id, value)
            elif msg.type == WSMsgType.BINARY:
                hub.record(endpoint_id, "in", "binary", msg.data)
            elif msg.type == WSMsgType.PING:
                hub.record(endpoint_id, "in", "ping", msg.data)
                await ws.pong(msg.data)
                hub.record(endpoint_id, "out", "pong", msg.data)
            elif msg.type == WSMsgType.PONG:
                hub.record(endpoint_id, "in", "pong", msg.data)
            elif msg.type == WSMsgType.CLOSE:
                hub.record(endpoint_id, "in", "close", f"{msg.data} {msg.extra or ''}".strip())
                break
    finally:
        open_sockets = hub.sockets.get(endpoint_id, [])
        if entry in open_sockets:
            open_sockets.remove(entry)
        hub._notify()
    return ws


# ---------------------------------------------------------------- control calls

async def push(hub, endpoint, body):
    """Sends one frame to the endpoint's newest connection: {"text"}, {"binary_base64"},
    {"ping"} (a WebSocket ping with that payload) or {"pad_text": n} (a text frame of n bytes)."""
    entry = hub.socket(endpoint)
    if entry is None:
        return False
    ws = entry[0]
    try:
        await _push_frame(hub, endpoint, ws, body)
    except (ConnectionError, RuntimeError):
        pass  # the agent hung up meanwhile (as it does on a frame over its limit)
    return True


async def _push_frame(hub, endpoint, ws, body):
    if "text" in body:
        await _send_text(hub, endpoint, ws, body["text"])
    elif "pad_text" in body:
        text = "x" * int(body["pad_text"])
        hub.record(endpoint, "out", "text", f"<{len(text)} bytes>")
        await ws.send_str(text)
    elif "binary_base64" in body:
        data = base64.b64decode(body["binary_base64"])
        hub.record(endpoint, "out", "binary", data)
        await ws.send_bytes(data)
    elif "ping" in body:
        payload = body["ping"].encode()
        hub.record(endpoint, "out", "ping", payload)
        await ws.ping(payload)


def drop(hub, endpoint):
    """Closes the TCP connections of |endpoint| without a close frame."""
    count = 0
    for _, transport, _ in list(hub.sockets.get(endpoint, [])):
        if transport is not None:
            transport.abort()
            count += 1
    return count


async def close(hub, endpoint, code, reason):
    entry = hub.socket(endpoint)
    if entry is None:
        return False
    hub.record(endpoint, "out", "close", f"{code} {reason}")
    try:
        await entry[0].close(code=code, message=reason.encode())
    finally:
        entry[2].set()
    return True
