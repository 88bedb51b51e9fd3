"""First pairing of an unpaired tarnbeck-agent: exit 44 without the web interface, the setup
server's device-code sign-in against the stand-in ending in exit 45, the LAN bind with its
banner and setup token, an approval without an endpoint token, and the web interface fetched
before the setup page is served."""
import json
import re
import stat
import urllib.error
import urllib.request

import pytest

from agent_helpers import log_text, wait_for, web_port_of

AGENT = "tarnbeck-agent"
NOT_LOOPBACK_TOKEN = "cfg-setup-token-7f3a"


def call(port, method, path, body=None, headers=None):
    """(status, headers, JSON or text body) of one request to the agent's setup server."""
    data = None if body is None else json.dumps(body).encode()
    hdrs = {"Content-Type": "application/json"} if body is not None else {}
    hdrs.update(headers or {})
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers=hdrs)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=15) as resp:
            status, got_headers, raw = resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        with e:
            status, got_headers, raw = e.code, e.headers, e.read()
    try:
        return status, got_headers, json.loads(raw)
    except ValueError:
        return status, got_headers, raw.decode(errors="replace")


def agent_env(port, **extra):
    env = {"TARNBECK_WEB_PORT": str(port), "TARNBECK_MACHINE_MODE": "1",
           "TARNBECK_CLI_PATH": "/bin/false"}
    env.update(extra)
    return env


def config_path(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def setup_token_header(programs):
    """The header a machine-mode setup server asks for, with the token from its private file."""
    token_file = config_path(programs).parent / "setup-token"
    wait_for(token_file.exists, what="the setup token file")
    return {"x-tarnbeck-setup-token": token_file.read_text().strip()}


def approved(token="ept-new", **extra):
    data = {"status": "approved", "userId": "user-9", "email": "u@example.test",
            "endpoint": {"id": "ep-42", "name": "e2e-box", "type": "desktop", "status": "online"}}
    if token is not None:
        data["endpointToken"] = token
    data.update(extra)
    return {"status": 200, "json": {"success": True, "data": data}}


def pending():
    return {"status": 200, "json": {"success": True, "data": {"status": "pending"}}}


def test_unpaired_without_web_interface_awaits_pairing(programs, cloud):
    programs.api_url = cloud.url
    result = programs.run(AGENT, "dev", env=agent_env(0, TARNBECK_WITH_WEB="0"))
    assert result.returncode == 44, result.stderr
    assert ("[daemon] No endpoint token and web UI disabled \u2014 awaiting `tarnbeck pair`."
            in result.stderr)


def test_device_code_pairing_ends_with_exit_45(programs, cloud):
    programs.api_url = cloud.url
    # Port 0: the setup server binds a port of the system's choosing and reports it.
    agent = programs.start(AGENT, "dev", env=agent_env(0))
    port = web_port_of(agent)
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    assert "No login token found. Starting setup server on 127.0.0.1:" in log_text(agent)

    status, _, body = call(port, "GET", "/api/status")
    assert status == 200 and body["success"] is True
    assert body["data"]["setup_mode"] is True and body["data"]["logged_in"] is False
    # Machine mode: the setup token is asked for on loopback too.
    assert body["data"]["first_pair_gate"] == "setup_token"
    gate = setup_token_header(programs)

    status, _, body = call(port, "POST", "/api/auth/device-code", headers=gate)
    assert status == 200, body
    assert body == {"success": True, "data": {"device_code": "dc-1", "user_code": "ABCD-1234",
                                              "verification_url": cloud.url + "/device",
                                              "expires_in": 900}}
    # The device keys exist before the cloud first hears of this machine.
    assert "ed25519_private_key" in config_path(programs).read_text()

    cloud.script("POST", "/api/endpoints/register-device-code",
                 [pending(), pending(), approved(token=None), approved(endpoint=None),
                  approved()])
    for _ in range(2):
        status, _, body = call(port, "POST", "/api/auth/device-code/poll", {"device_code": "dc-1"},
                               gate)
        assert (status, body) == (200, {"success": True, "data": {"status": "pending"}})
    # An approval without an endpoint token does not pair the machine; the server keeps going.
    status, _, body = call(port, "POST", "/api/auth/device-code/poll", {"device_code": "dc-1"},
                           gate)
    assert status == 200 and body["success"] is False, body
    assert agent.poll() is None
    assert "endpoint_token" not in config_path(programs).read_text()
    # Nor does one that names no endpoint: the page hears the status alone.
    status, _, body = call(port, "POST", "/api/auth/device-code/poll", {"device_code": "dc-1"},
                           gate)
    assert (status, body) == (200, {"success": True, "data": {"status": "approved"}}), body
    assert agent.poll() is None
    assert "endpoint_token" not in config_path(programs).read_text()

    status, headers, body = call(port, "POST", "/api/auth/device-code/poll",
                                 {"device_code": "dc-1"}, gate)
    assert status == 200, body
    assert body["success"] is True and body["data"]["status"] == "approved"
    session = body["data"]["sessionId"]
    assert "sessionSecret" not in body["data"], body  # on this machine the cookie is the session
    assert headers["Set-Cookie"] == (f"tarnbeck_sid={session}; Path=/; HttpOnly; "
                                     "SameSite=Lax; Max-Age=2592000")
    # The process ends by itself once paired, for its supervisor to start the endpoint daemon.
    assert agent.wait(timeout=60) == 45, log_text(agent)
    assert "Login complete. Restarting into endpoint daemon..." in log_text(agent)

    config = config_path(programs)
    assert stat.S_IMODE(config.stat().st_mode) == 0o600
    text = config.read_text()
    for key in ('endpoint_id = "ep-42"', 'ed25519_private_key = "', 'x25519_private_key = "',
                'owner_user_id = "user-9"', "machine_id = "):
        assert key in text, text
    assert re.search(r'^(token|endpoint_token) = "ept-new"$', text, re.M), text
    sessions = config.parent / "sessions.json"
    assert stat.S_IMODE(sessions.stat().st_mode) == 0o600
    assert session in json.loads(sessions.read_text())["sessions"]
    # Credentials never reach the log.
    assert "ept-new" not in log_text(agent)
    assert "dc-1" not in log_text(agent)

    sent = [e for e in cloud.journal() if e["path"] == "/api/endpoints/register-device-code"]
    assert json.loads(sent[-1]["body"])["deviceCode"] == "dc-1"


def test_lan_bind_shows_banner_and_requires_the_setup_token(programs, cloud, free_port):
    programs.api_url = cloud.url
    # A port of its own, named before the start: the banner shows the configured port.
    port = free_port()
    agent = programs.start(AGENT, "dev",
                           env=agent_env(port, TARNBECK_WEB_BIND="0.0.0.0"))
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    text = log_text(agent)
    assert "FIRST-PAIR WINDOW OPEN" in text
    assert f"http://0.0.0.0:{port}" in text
    # The generated token is never printed or logged.
    assert "setup_token=" not in text

    status, _, body = call(port, "POST", "/api/auth/device-code")
    assert status == 403
    assert body == {"code": "SETUP_TOKEN_REQUIRED",
                    "error": "Open TarnBeck from DSM Package Center to pair this NAS.",
                    "success": False}
    status, _, body = call(port, "POST", "/api/auth/device-code/poll", {"device_code": "x"},
                           {"x-tarnbeck-setup-token": "0" * 48})
    assert status == 403 and body["code"] == "SETUP_TOKEN_REQUIRED"
    status, _, body = call(port, "GET", "/api/status")
    assert status == 200
    assert body["data"]["first_pair_gate"] == "setup_token"
    assert body["data"]["pairing_window_open"] is True


def test_configured_setup_token_opens_the_gate(programs, cloud):
    programs.api_url = cloud.url
    agent = programs.start(AGENT, "dev", env=agent_env(
        0, TARNBECK_WEB_BIND="0.0.0.0", TARNBECK_SETUP_TOKEN=NOT_LOOPBACK_TOKEN))
    port = web_port_of(agent)
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    status, _, body = call(port, "POST", "/api/auth/device-code",
                           headers={"x-tarnbeck-setup-token": NOT_LOOPBACK_TOKEN})
    assert status == 200 and body["success"] is True, body
    status, _, _ = call(port, "POST", "/api/auth/device-code",
                        headers={"x-tarnbeck-setup-token": NOT_LOOPBACK_TOKEN.upper()})
    assert status == 403
    assert NOT_LOOPBACK_TOKEN not in log_text(agent)


@pytest.mark.parametrize("route, answer, logged", [
    (None, None, "[UI] Installed build: e2e-ui-0001"),
    ("/_agent/manifest.json", {"status": 404}, "[UI] Failed to fetch manifest: "),
    ("/_agent/bundle.tar.gz", {"status": 500}, "[UI] Failed to download bundle: "),
])
def test_setup_page_is_the_interface_fetched_first_or_the_builtin_one(programs, cloud, route,
                                                                      answer, logged):
    from testing.cloud.ui_bundle import APP_DIR
    programs.api_url = cloud.url
    if route:
        cloud.script("GET", route, [answer] * 10)
    agent = programs.start(AGENT, "dev", env=agent_env(0))
    port = web_port_of(agent)
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    text = log_text(agent)
    # One attempt, ended before the page is served.
    assert "[UI] No cached UI found, downloading..." in text
    assert logged in text and text.index(logged) < text.index("(waiting for login)"), text
    fetched = [e["path"] for e in cloud.journal() if e["path"].startswith("/_agent/")]
    assert fetched.count("/_agent/manifest.json") == 1, fetched
    installed = (config_path(programs).parent / "ui" / "index.html").is_file()
    assert installed == (route is None)

    status, _, page = call(port, "GET", "/")
    assert status == 200
    app_page = (APP_DIR / "index.html").read_text()
    if route is None:
        assert page == app_page
    else:
        assert page != app_page and 'id="sign-in-start"' in page, page
    status, _, body = call(port, "GET", "/api/status")
    assert status == 200 and body["data"]["setup_mode"] is True
