"""The core of the stand-in: shared state, middlewares, the envelope and the "/api" routes.

Request flow, outermost first:
  journal      records the request (method, raw path, headers, body) before anything else
  api headers  adds the API-version header to every answer under "/api"
  scripts      serves the next scripted step of a matching script, if any (scripts.py)
  tokens       answers 401 to an "/api" request whose token was revoked
  api errors   turns errors of routes under "/api" into envelope answers

Route modules: this file ("/api"), agent_api.py (the agent's cloud client), signaling.py
(the signaling WebSocket), user_channel.py (the user push channel and support-log requests),
objectstore.py ("/objects/"), control.py ("/_control/").
Add a cloud route with `@api.get("/api/...")` (or post, patch, delete) below or in a new module
that registers on `api`; answer with `envelope_response`.
"""
import asyncio
import logging

from aiohttp import web

from testing.cloud import (account_api, address_echo, agent_api, agent_builds, api_commands,
                           cli_api, control, signaling, ui_bundle, user_channel)
from testing.cloud import desktop_builds, device_page
from testing.cloud.journal import Journal
from testing.cloud.objectstore import PREFIX as OBJECTS_PREFIX
from testing.cloud.objectstore import ObjectStore, Signer
from testing.cloud.s3_store import S3rver
from testing.cloud.scripts import (Scripts, abort_connection, apply_step_headers,
                                   canned_response, is_api_path, shape_response)

API_VERSION_HEADER = "X-Tarnbeck-API-Version"
DEFAULT_API_VERSION = "1.0.0"

log = logging.getLogger("cloud-stand-in")

api = web.RouteTableDef()


class CloudState:
    """Everything one run of the stand-in holds; tests change it through the control API."""

    def __init__(self, journal_path=None, api_version=DEFAULT_API_VERSION):
        self.journal = Journal(journal_path)
        self.scripts = Scripts()
        self.objects = ObjectStore(Signer())
        self.s3rver = S3rver()  # started on demand (control "s3rver")
        self.s3rver_active = False  # presign for s3rver instead of the own store
        self.agent = agent_api.AgentData()
        self.account = account_api.AccountData()
        self.signaling = signaling.SignalingHub()
        self.user_channel = user_channel.UserChannelHub()
        self.revoked_tokens = set()  # bearer tokens answered with 401 (control "revoke-token")
        self.ui_bundle = ui_bundle.UiBundle()  # "/_agent" files (control "ui-bundle")
        self.agent_builds = agent_builds.AgentBuilds()  # "/binaries" (control "agent-builds")
        self.desktop_builds = desktop_builds.DesktopBuilds()  # control "desktop-builds"
        self.schema_resources = {}  # added to "/api/discovery" (control "schema-resources")
        self.initial_api_version = api_version
        self.api_version = api_version
        self.base_url = ""  # set once the listening socket is known

    def presign(self, method, key, expires):
        """(url, expires_at) for the object store in use: the own signed store or s3rver."""
        if self.s3rver_active:
            return self.s3rver.presign(method, key, expires)
        return self.objects.signer.presign(self.base_url, method, key, expires)

    def reset(self):
        self.journal.clear()
        self.scripts.clear()
        self.objects.clear()
        self.s3rver_active = False
        self.agent.clear()
        self.account.clear()
        self.signaling.clear()
        self.user_channel.clear()
        self.revoked_tokens.clear()
        self.ui_bundle = ui_bundle.UiBundle()
        self.agent_builds = agent_builds.AgentBuilds()
        self.desktop_builds = desktop_builds.DesktopBuilds()
        self.schema_resources = {}
        self.api_version = self.initial_api_version


STATE = "state"


def state_of(request) -> CloudState:
    return request.app[STATE]


def envelope(data=None, error=None, code=None, success=None):
    """The cloud's answer envelope {success, data, error, code}; absent members are left out.

    success defaults to true unless an error is given."""
    body = {"success": (error is None) if success is None else success}
    if data is not None:
        body["data"] = data
    if error is not None:
        body["error"] = error
    if code is not None:
        body["code"] = code
    return body


def envelope_response(data=None, error=None, code=None, status=200, success=None):
    return web.json_response(envelope(data, error, code, success), status=status)


def add_api_headers(request, response):
    """Adds the API-version header to an "/api" answer unless a scripted step set or removed
    it."""
    if not is_api_path(request.path):
        return
    version = state_of(request).api_version
    removed = response.get("tb_removed_headers", set())
    if version is None or API_VERSION_HEADER.lower() in removed:
        return
    if API_VERSION_HEADER not in response.headers:
        response.headers[API_VERSION_HEADER] = version


@web.middleware
async def journal_middleware(request, handler):
    body = await request.read()
    state = state_of(request)
    state.journal.record(request.method, request.raw_path, request.headers, body,
                         control=request.path.startswith(control.PREFIX))
    if not request.path.startswith(OBJECTS_PREFIX):
        return await handler(request)
    # Object-store requests in progress, scripted delays and holds included.
    state.objects.started()
    try:
        return await handler(request)
    finally:
        state.objects.ended()


@web.middleware
async def api_headers_middleware(request, handler):
    response = await handler(request)
    if not response.prepared:
        add_api_headers(request, response)
    return response


@web.middleware
async def script_middleware(request, handler):
    if request.path.startswith(control.PREFIX):
        return await handler(request)
    path = request.raw_path.split("?", 1)[0]
    step = state_of(request).scripts.take(request.method, path)
    if step is None:
        return await handler(request)
    log.debug("scripted step for %s %s: %s", request.method, path, step)
    if step.get("hold"):
        await state_of(request).scripts.gate(step["hold"]).wait()
    if step.get("delay"):
        await asyncio.sleep(step["delay"])
    if step.get("drop"):
        abort_connection(request)
        return web.Response(status=500)
    response = canned_response(step, path)
    if response is None:
        response = await handler(request)
    apply_step_headers(step, response)
    return await shape_response(step, request, response, add_api_headers,
                                state_of(request).scripts)


def request_token(request):
    """The credential a request carries: its X-Endpoint-Token, else its bearer token, else None."""
    token = request.headers.get("X-Endpoint-Token")
    if token:
        return token
    auth = request.headers.get("Authorization", "")
    return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


@web.middleware
async def token_middleware(request, handler):
    """A revoked token, whether an endpoint token (X-Endpoint-Token) or a bearer token
    (Authorization), gets the cloud's 401 on every "/api" route, as a replaced token does."""
    if is_api_path(request.path) and request_token(request) in state_of(request).revoked_tokens:
        return envelope_response(error="Invalid or expired token", code="UNAUTHORIZED",
                                 status=401)
    return await handler(request)


@web.middleware
async def api_error_middleware(request, handler):
    if not is_api_path(request.path):
        return await handler(request)
    try:
        return await handler(request)
    except web.HTTPException as e:
        if e.status < 400:
            raise
        return envelope_response(error=e.reason, code=e.reason.upper().replace(" ", "_"),
                                 status=e.status)
    except Exception as e:  # noqa: BLE001 - an answer, not a crash, for the client under test
        log.exception("stand-in route failed")
        return envelope_response(error=f"stand-in route failed: {e}", code="INTERNAL",
                                 status=500)


@api.get("/api/health")
async def health(request):
    return envelope_response({"status": "ok"})


def create_app(state: CloudState) -> web.Application:
    app = web.Application(
        middlewares=[journal_middleware, api_headers_middleware, script_middleware,
                     token_middleware, api_error_middleware],
        # Room for a single PUT of a 1 GiB folder packed with its archive headers.
        client_max_size=2 << 30,
    )
    app[STATE] = state
    app.add_routes(api)
    app.add_routes(account_api.routes)
    app.add_routes(device_page.routes)
    app.add_routes(cli_api.routes)
    app.add_routes(agent_api.routes)
    app.add_routes(api_commands.routes)
    app.add_routes(signaling.routes)
    app.add_routes(user_channel.routes)
    app.add_routes(address_echo.routes)
    app.add_routes(ui_bundle.routes)
    app.add_routes(agent_builds.routes)
    app.add_routes(desktop_builds.routes)
    state.objects.add_routes(app)
    control.add_routes(app)
    return app
