"""The API schema ("GET /api/discovery") and the generic routes of its resources, for the
command line's schema-driven commands.

Resources: "endpoint" (list), "share" (list) and "transfer" (get), answered by the routes the
agent and the command line call anyway, and "transfers" (create, and relay: a request relayed to
an endpoint the stand-in does not know; cli_api.py relays to known endpoints and hands the
others here). That is all a cloud offers; a test adds resources of its own to the schema with
the control call "schema-resources" (its fixture "widgets" has echo routes here, under
"/api/widgets"). Every generic route answers with the envelope; "data" echoes what arrived:
"method", "path", "query" and "body". A body carrying
"epkTaskAuth" or "epkAuth" is checked first: the Ed25519 signature must verify with the grant's
"agentPublicKey" over the canonical payload the command line signs (task: label, line feed,
canonical JSON of version, orgId, kind, taskId, revision and scope; request: label, endpoint id,
protocol, canonical JSON of the request, ts and nonce, one per line). A bad signature gets 403
with the code "EPK_SIGNATURE_INVALID"; a good one is echoed with "data.verified" true.

Refusals (401, 403 "USER_CREDENTIAL_REQUIRED", "EPK_TASK_AUTH_REQUIRED" with an "epkTask",
"ENDPOINT_LOCK_REQUIRED") are scripted per request through the control API's scripts."""
import base64
import decimal
import json
import math

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

routes = web.RouteTableDef()

TASK_LABEL = "tarnbeck-epk-task-v1"
REQUEST_LABEL = "tarnbeck-epk-request-v2"


def _method(http_method, path, description, auth="bearer", **extra):
    method = {"httpMethod": http_method, "path": path, "description": description, "auth": auth}
    method.update(extra)
    return method


SCHEMA = {
    "version": "2026-01",
    "generatedAt": "2026-01-01T00:00:00Z",
    "resources": {
        # The account's own records, served by the routes the agent and the command line use
        # (cli_api.py, agent_api.py); the built-in help names these commands.
        "endpoint": {
            "description": "Endpoints of the account",
            "methods": {
                "list": _method("GET", "/api/endpoints", "List endpoints",
                                tableColumns=["id", "name", "type", "status"]),
            },
        },
        "share": {
            "description": "Shares of the account's endpoints",
            "methods": {
                "list": _method("GET", "/api/shares", "List shares",
                                tableColumns=["id", "name", "endpointId", "localPath"]),
            },
        },
        "transfer": {
            "description": "Transfers of the account",
            "methods": {
                "get": _method("GET", "/api/transfers/{id}", "Show one transfer",
                               positional=["id"],
                               params={"id": {"type": "string", "description": "Transfer id"}}),
            },
        },
        "transfers": {
            "description": "Transfers between endpoints",
            "methods": {
                "create": _method("POST", "/api/transfers/dispatch", "Start a transfer",
                                  params={name: {"type": "string"} for name in (
                                      "sourceEndpointId", "targetEndpointId", "sourceShareId",
                                      "targetShareId", "path")}),
                "relay": _method("POST", "/api/endpoints/{id}/request",
                                 "Relay a request to an endpoint", positional=["id"],
                                 params={"id": {"type": "string"},
                                         "protocol": {"type": "string", "required": True},
                                         "request": {"type": "json", "required": True}}),
            },
        },
    },
}


def _float_text(value):
    """The shortest digits of a float, plain with a fraction digit from 1e-5 up to 1e16."""
    if value == 0:
        return "-0.0" if math.copysign(1.0, value) < 0 else "0.0"
    sign = "-" if value < 0 else ""
    parts = decimal.Decimal(repr(abs(value))).normalize().as_tuple()
    digits = "".join(map(str, parts.digits))
    exponent = len(digits) - 1 + parts.exponent
    if -5 <= exponent <= 15:
        if exponent < 0:
            return sign + "0." + "0" * (-exponent - 1) + digits
        whole = exponent + 1
        if len(digits) <= whole:
            return sign + digits + "0" * (whole - len(digits)) + ".0"
        return sign + digits[:whole] + "." + digits[whole:]
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + mantissa + "e" + ("-" if exponent < 0 else "+") + str(abs(exponent))


def canonical_json(value):
    """Object members sorted, no white space, non-ASCII text as it is, floats as the command
    line writes them."""
    if isinstance(value, float):
        return _float_text(value)
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical_json(value[k])
                              for k in sorted(value)) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical_json(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def _verify(grant, payload, signature):
    try:
        key = Ed25519PublicKey.from_public_bytes(base64.b64decode(grant["agentPublicKey"]))
        key.verify(base64.b64decode(signature, validate=True), payload.encode("utf-8"))
        return True
    except (InvalidSignature, KeyError, TypeError, ValueError):
        return False


def signature_check(request, body):
    """None when the body carries no signature; else whether the one it carries verifies."""
    if not isinstance(body, dict):
        return None
    task = body.get("epkTaskAuth")
    if isinstance(task, dict):
        view = {k: task.get(k) for k in ("version", "orgId", "kind", "taskId", "revision",
                                         "scope")}
        return _verify(task.get("grant") or {}, TASK_LABEL + "\n" + canonical_json(view),
                       task.get("signature", ""))
    auth = body.get("epkAuth")
    if isinstance(auth, dict):
        endpoint_id = request.match_info.get("id", "")
        payload = "\n".join([REQUEST_LABEL, endpoint_id, str(body.get("protocol")),
                             canonical_json(body.get("request")), str(auth.get("ts")),
                             str(auth.get("nonce"))])
        return _verify(auth.get("grant") or {}, payload, auth.get("signature", ""))
    return None


@routes.get("/api/discovery")
async def discovery(request):
    # The schema itself, not wrapped in the envelope, with the resources the test added.
    added = request.app["state"].schema_resources
    return web.json_response({**SCHEMA, "resources": {**SCHEMA["resources"], **added}})


async def echo(request):
    body = None
    if request.body_exists:
        text = await request.text()
        try:
            body = json.loads(text)
        except ValueError:
            body = text
    verified = signature_check(request, body)
    if verified is False:
        from testing.cloud.app import envelope_response
        return envelope_response(error="TarnSignet signature does not verify",
                                      code="EPK_SIGNATURE_INVALID", status=403)
    data = {"method": request.method, "path": request.raw_path.split("?", 1)[0],
            "query": request.query_string, "body": body, "verified": bool(verified)}
    if request.method == "GET" and request.path == "/api/widgets":
        # The listing a table of the test's "widgets" resource shows.
        data = [{"id": "w-1", "name": "first", "extra": 1}, {"id": "w-2", "name": "second"}]
    from testing.cloud.app import envelope_response
    return envelope_response(data=data)


for _path in ("/api/widgets", "/api/widgets/{id}", "/api/widgets/{id}/parts",
              "/api/transfers/dispatch"):
    routes.route("*", _path)(echo)
