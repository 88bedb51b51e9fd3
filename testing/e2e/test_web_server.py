"""The daemon's local web server against a real agent and the cloud stand-in: the route table
with its guards and refusals, the status record, the bind fallback and a busy port, the browser
session the setup server made being adopted by the daemon, and the endpoint token staying on
this machine. The browser cases drive headless Chromium over the DevTools protocol."""
import hashlib
import http.client
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from agent_helpers import (RUNNING, approve_registration, b3sum, log_text, rerun_in_new_netns,
                           start_paired_agents, stop_agents, wait_for, write_paired_config)
from pipe_client import pipe_request, pipe_socket_path

AGENT = "tarnbeck-agent"
LISTENING = "[WebServer] Listening on http://"
BAD_HOST = {"code": "BAD_HOST", "error": "Forbidden: unrecognized Host header", "success": False}
EXPIRED = {"code": "LOCAL_SESSION_EXPIRED", "error": "Local session expired. Please sign in again.",
           "success": False}
STATUS_KEYS = ["build", "version", "commit", "commit_date", "uptime_secs", "endpoint_id",
               "peer_id", "signaling_connected", "webrtc_connections", "logged_in",
               "authenticated", "setup_mode", "pairing_window_open", "first_pair_gate",
               "platform", "capabilities", "ui_build", "uiUpdateAvailable", "uiDownload",
               "cloudAppUrl", "active_transfers", "active_sync_runs", "update_hint",
               "connectivity", "draining", "pendingAgentUpdate", "recentUpdate",
               "udpBufferOptimization", "epkPending", "epkPendingFingerprint"]


@pytest.fixture
def no_interface_bundle(cloud):
    """These tests install the web interface themselves, so the stand-in offers none for the
    agent's own download."""
    cloud.script("GET", "/_agent/manifest.json", [{"status": 404}] * 1000)


def request(port, method, path, headers=None, body=None, host="127.0.0.1"):
    """(status, headers, raw body) of one request; a "Host" in |headers| replaces the real one."""
    conn = http.client.HTTPConnection(host, port, timeout=15)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def get_json(port, path, headers=None):
    status, got, raw = request(port, "GET", path, headers)
    return status, got, json.loads(raw)


def start_agent(programs, cloud, port, extra="", env=None, log_name=None):
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="web-box", extra=extra)
    agent = programs.start(AGENT, "dev", env={"TARNBECK_WEB_PORT": str(port), **(env or {})},
                           log_name=log_name)
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running daemon")
    return agent, config


def test_route_table_guards_and_refusals(programs, cloud, free_port):
    port = free_port()
    agent, _ = start_agent(programs, cloud, port)
    assert f"{LISTENING}127.0.0.1:{port}" in log_text(agent)
    big = b'{"device_code":"' + b"x" * (2 * 1024 * 1024) + b'"}'
    json_type = {"Content-Type": "application/json"}
    cases = [
        # (what, method, path, headers, body, status, expected body or None, header checks)
        ("foreign Host", "GET", "/api/status", {"Host": "evil.example"}, None, 403,
         json.dumps(BAD_HOST, separators=(",", ":")).encode(),
         {"Access-Control-Allow-Origin": None, "Access-Control-Allow-Credentials": None,
          "Vary": None}),
        ("wrong method on a route", "POST", "/api/status", {}, None, 405, b"",
         {"Allow": "GET,HEAD"}),
        ("session route without a session", "GET", "/api/shares", {}, None, 401,
         json.dumps(EXPIRED, separators=(",", ":")).encode(), {}),
        ("session route with a bad body is still the guard's", "POST", "/api/shares",
         json_type, b"not json", 401, json.dumps(EXPIRED, separators=(",", ":")).encode(), {}),
        ("token without a session", "GET", "/api/auth/token", {}, None, 401,
         json.dumps(EXPIRED, separators=(",", ":")).encode(), {}),
        ("trailing slash reaches the interface", "GET", "/api/status/", {}, None, 200, None,
         {"Content-Type": "text/html"}),
        ("unknown API path reaches the interface", "GET", "/api/no-such-route", {}, None, 200,
         None, {"Content-Type": "text/html"}),
        ("literal segment wins whatever the method", "DELETE", "/api/transfers/live", {}, None,
         405, b"", {"Allow": "GET,HEAD"}),
        ("unmatched path, other method", "DELETE", "/api/no-such-route", {}, None, 405, b"",
         {"Allow": "GET,HEAD"}),
        ("preflight on any path", "OPTIONS", "/api/status", {}, None, 200, b"",
         {"Access-Control-Allow-Methods": "GET,POST,PUT,DELETE"}),
        ("poll without JSON type", "POST", "/api/auth/device-code/poll",
         {"Content-Type": "text/plain"}, b'{"device_code":"a"}', 415,
         b"Expected request with `Content-Type: application/json`", {}),
        ("poll over the body limit", "POST", "/api/auth/device-code/poll", json_type, big, 413,
         b"Failed to buffer the request body: length limit exceeded", {}),
        ("HEAD of the status", "HEAD", "/api/status", {}, None, 200, b"",
         {"Content-Type": "application/json"}),
    ]
    for what, method, path, headers, body, status, want_body, want_headers in cases:
        got_status, got_headers, raw = request(port, method, path, headers, body)
        assert got_status == status, (what, got_status, raw[:200])
        if want_body is not None:
            assert raw == want_body, (what, raw[:200])
        for name, value in want_headers.items():
            assert got_headers.get(name) == value, (what, name, got_headers.get(name))
    # The refused Host is logged with the guard's warning.
    assert 'Rejected request with non-local Host "evil.example"' in log_text(agent)
    # A preflight from the agent's own origin never gets PATCH.
    own = f"http://127.0.0.1:{port}"
    status, headers, raw = request(port, "OPTIONS", "/api/endpoint", {
        "Origin": own, "Access-Control-Request-Method": "PATCH"})
    assert (status, raw) == (200, b"")
    assert headers["Access-Control-Allow-Origin"] == own
    assert "PATCH" not in headers["Access-Control-Allow-Methods"].split(",")
    # Another local port is another origin, and so is "localhost" (it may be another user's
    # listener on [::1]).
    for other in ("http://127.0.0.1:5173", f"http://localhost:{port}"):
        status, headers, _ = request(port, "OPTIONS", "/api/endpoint", {
            "Origin": other, "Access-Control-Request-Method": "POST"})
        assert status == 200 and headers.get("Access-Control-Allow-Origin") is None, other
    # An origin that is neither local nor the cloud application gets no allow-origin.
    status, headers, _ = request(port, "GET", "/api/status", {"Origin": "https://evil.example"})
    assert status == 200 and headers.get("Access-Control-Allow-Origin") is None
    assert headers["Access-Control-Allow-Credentials"] == "true"
    # Answers of the full server keep the connection open.
    assert headers.get("Connection", "").lower() != "close"


@pytest.mark.usefixtures("no_interface_bundle")
def test_status_record_and_update_notice(programs, cloud, free_port):
    port = free_port()
    config_dir = programs.config_dir / ".config" / "tarnbeck"
    config_dir.mkdir(parents=True, exist_ok=True)
    # The build that ran before this one.
    (config_dir / "update-notice.json").write_text('{"lastBuild": "aaaaaaaaaaaa"}')
    (config_dir / "pending-update.json").write_text(
        '{"build": "cccccccccccc", "downloadedAt": "2026-01-01T00:00:00Z", "extra": 1}')
    agent, _ = start_agent(programs, cloud, port)
    status, headers, body = get_json(port, "/api/status")
    assert status == 200 and headers["Content-Type"] == "application/json"
    assert body["success"] is True and set(body) == {"success", "data"}
    data = body["data"]
    keys = list(data)
    assert keys == [k for k in STATUS_KEYS if k in keys], keys
    for absent in ("draining", "setup_mode", "pairing_window_open", "update_hint"):
        assert absent not in data
    assert data["logged_in"] is True and data["authenticated"] is False
    assert data["endpoint_id"] and data["peer_id"] and "connectivity" in data
    assert data["first_pair_gate"] == "none" and data["platform"] == "linux"
    assert data["capabilities"] == ["web_ui", "shares", "transfers", "filesystem_browse"]
    assert data["pendingAgentUpdate"] == {"build": "cccccccccccc",
                                          "downloadedAt": "2026-01-01T00:00:00Z"}
    recent = data["recentUpdate"]
    assert list(recent) == ["fromBuild", "toBuild", "appliedAt"]
    assert recent["fromBuild"] == "aaaaaaaaaaaa" and recent["toBuild"] == data["build"]
    notice = config_dir / "update-notice.json"
    assert stat.S_IMODE(notice.stat().st_mode) == 0o600
    # The pipe's status is the same record.
    _, piped = pipe_request(pipe_socket_path(programs.runtime_dir), {"type": "get_status"})
    piped_data = piped["snapshot"]
    assert piped_data["recentUpdate"] == recent and piped_data["build"] == data["build"]
    # A blank ".build" is an installed interface without a build name: "" (the page then does
    # not reload).
    ui = config_dir / "ui"
    ui.mkdir()
    (ui / ".build").write_text("  \n")
    assert get_json(port, "/api/status")[2]["data"]["ui_build"] == ""

    # The slot state answers without a session: this build on the first slot until the
    # supervisor's "update-state.json" says otherwise.
    status, _, body = get_json(port, "/api/update/status")
    assert status == 200 and body["data"] == {
        "current_slot": "slot-a", "current_build": data["build"], "state": "idle",
        "consecutive_boot_failures": 0}
    slot_root = programs.config_dir / "bin"
    slot_root.mkdir(exist_ok=True)
    (slot_root / "update-state.json").write_text(json.dumps({
        "current_slot": "slot-b", "current_build": "bbbbbbbbbbbb", "pending_slot": "slot-a",
        "pending_build": "cccccccccccc", "state": "downloaded", "consecutive_boot_failures": 0}))
    status, _, body = get_json(port, "/api/update/status")
    assert status == 200
    assert list(body["data"].items()) == [
        ("current_slot", "slot-b"), ("current_build", "bbbbbbbbbbbb"), ("pending_slot", "slot-a"),
        ("pending_build", "cccccccccccc"), ("state", "downloaded"),
        ("consecutive_boot_failures", 0)]


def test_bind_text_that_is_no_address_falls_back_to_loopback(programs, cloud, free_port):
    port = free_port()
    agent, _ = start_agent(programs, cloud, port, env={"TARNBECK_WEB_BIND": "localhost"})
    text = log_text(agent)
    assert "[WebServer] Invalid web_bind 'localhost', falling back to 127.0.0.1" in text
    assert f"{LISTENING}127.0.0.1:{port}" in text
    # The fallback is a loopback bind, so the Host guard is in place.
    assert request(port, "GET", "/api/status", {"Host": "evil.example"})[0] == 403


def test_busy_port_leaves_sync_and_transfers_running(cloud, binary_dir, tmp_path):
    # Both agents find the web port taken; sync and transfers are not affected.
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    taken = busy.getsockname()[1]
    folders = {name: tmp_path / name for name in ("Outbox", "Inbox")}
    for folder in folders.values():
        folder.mkdir()
    started = {}
    try:
        started = start_paired_agents(
            binary_dir, tmp_path / "pair", cloud,
            [("box-a", "Outbox", folders["Outbox"]), ("box-b", "Inbox", folders["Inbox"])],
            env={"TARNBECK_WEB_PORT": str(taken), "TARNBECK_WEB_BIND": "127.0.0.1"})
        sender_programs, sender = started["box-a"]
        text = log_text(sender)
        assert (f"[WebServer] Failed to start on 127.0.0.1:{taken} (" in text
                and "Continuing WITHOUT the web UI; sync/transfer unaffected." in text), text
        assert LISTENING not in text
        source = folders["Outbox"] / "sample.bin"
        source.write_bytes(os.urandom(3 * 1024 * 1024 + 7))
        _, last = pipe_request(pipe_socket_path(sender_programs.runtime_dir),
                               {"type": "transfer", "source_path": str(source),
                                "dest_uri": "box-b:Inbox/"})
        assert last["type"] == "completed", last
        assert b3sum(folders["Inbox"] / "sample.bin") == b3sum(source)
    finally:
        stop_agents(started)
        busy.close()


class WebSession(str):
    """A browser session: the id (the cookie's value) and, as .secret, the secret that a page on
    another machine must show with it."""

    def __new__(cls, sid, secret):
        held = super().__new__(cls, sid)
        held.secret = secret
        return held


def session_headers(port, session, cookie_prefix=""):
    """The headers a page on this machine sends for |session|: the session cookie."""
    return {"Cookie": f"{cookie_prefix}tarnbeck_sid={session}"}


def binding_digest(endpoint_id, org_id, token):
    material = (b"tarnbeck-local-session-binding-v1\0" + endpoint_id.encode() + b"\0"
                + (org_id or "").encode() + b"\0" + token.encode())
    return hashlib.sha256(material).hexdigest()


def read_config(path):
    import tomllib
    return tomllib.loads(path.read_text())


def test_setup_session_is_adopted_until_the_token_changes(programs, cloud, free_port):
    port = free_port()
    programs.api_url = cloud.url
    # A real endpoint of the stand-in, so the daemon after pairing is accepted by the cloud.
    registered = approve_registration(cloud, "web-box", email="u@example.test")
    env = {"TARNBECK_WEB_PORT": str(port)}
    setup = programs.start(AGENT, "dev", env=env, log_name="setup.log")
    wait_for(lambda: "(waiting for login)" in log_text(setup), what="the setup server")
    status, _, raw = request(port, "POST", "/api/auth/device-code/poll",
                             {"Content-Type": "application/json"}, b'{"device_code":"dc-1"}')
    assert status == 200, raw
    data = json.loads(raw)["data"]
    assert "sessionSecret" not in data, data  # none is handed out on this machine
    session = data["sessionId"]
    assert setup.wait(timeout=20) == 45, log_text(setup)

    config = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    sessions = config.parent / "sessions.json"
    assert stat.S_IMODE(sessions.stat().st_mode) == 0o600
    assert json.loads(sessions.read_text())["version"] == 2
    agent = programs.start(AGENT, "dev", env=env, log_name="daemon.log")
    wait_for(lambda: LISTENING in log_text(agent), timeout=60, what="the web server")
    cookie = session_headers(port, session, cookie_prefix="theme=dark; ")
    status, _, me = get_json(port, "/api/auth/me", cookie)
    assert status == 200, me
    assert me == {"success": True, "data": {"endpoint_id": registered["endpoint"]["id"],
                                            "endpoint_name": "web-box"}}
    status, _, body = get_json(port, "/api/status", cookie)
    assert body["data"]["authenticated"] is True
    # The token never leaves the agent, not even to a local program with a session.
    status, _, body = get_json(port, "/api/auth/token", cookie)
    assert status == 200 and list(body["data"]) == ["api_url"], body
    assert registered["endpointToken"] not in log_text(agent)

    # A new endpoint token ends every browser session at the next request.
    text = config.read_text()
    key = "endpoint_token" if "endpoint_token =" in text else "token"
    config.write_text(text.replace(f'"{registered["endpointToken"]}"', '"ept-rotated"'))
    assert "ept-rotated" in config.read_text(), key
    status, _, body = get_json(port, "/api/auth/me", cookie)
    assert (status, body) == (401, EXPIRED)
    status, _, body = get_json(port, "/api/status", cookie)
    assert body["data"]["authenticated"] is False

    # Sign-out clears the cookie and answers 200 also for a session that is gone.
    status, headers, raw = request(port, "POST", "/api/auth/logout", cookie)
    assert status == 200 and json.loads(raw) == {"data": None, "success": True}
    assert headers["Set-Cookie"] == "tarnbeck_sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"
    assert session not in json.loads(sessions.read_text())["sessions"]


def test_oauth_start_redirects_to_the_cloud_application(programs, cloud, free_port):
    port = free_port()
    start_agent(programs, cloud, port)
    status, headers, raw = request(port, "GET", "/api/auth/oauth/start",
                                   {"Host": f"localhost:{port}", "X-Forwarded-Proto": "https"})
    assert status == 302 and raw == b""
    location = headers["Location"]
    # The stand-in's address has no "api." host, so it is used as it is.
    assert location.startswith(cloud.url.rstrip("/") + "/endpoint-authorize?endpoint_id=")
    query = dict(p.split("=", 1) for p in location.split("?", 1)[1].split("&"))
    # The agent's own address: a forwarded scheme from a sender that is no named proxy is not
    # taken.
    # The agent's own address, never the "localhost" the request named: another local user may
    # listen on [::1] under that name.
    assert query["redirect_uri"] == f"http%3A%2F%2F127.0.0.1%3A{port}%2Fapi%2Fauth%2Foauth%2Fcallback"
    assert len(query["state"]) == 48 and all(c in "0123456789abcdef" for c in query["state"])
    second = request(port, "GET", "/api/auth/oauth/start")[1]["Location"]
    assert second.split("state=")[1] != query["state"]


IN_NETNS = "TARNBECK_WEB_TOKEN_NETNS"


def run(*cmd, ns=None):
    full = (["ip", "netns", "exec", ns] if ns else []) + list(cmd)
    return subprocess.run(full, capture_output=True, text=True, check=True, timeout=60)


def plant_session(config):
    """A browser session for the pairing in |config|, written to "sessions.json" as another
    process of the agent (the setup server) would; the daemon adopts it at its first use."""
    import tomllib
    cfg = tomllib.loads(config.read_text())
    token = cfg.get("endpoint_token", cfg.get("token"))
    digest = binding_digest(cfg["endpoint_id"], cfg.get("org_id"), token)
    import secrets
    sid = WebSession("7d3c0b9e-1f2a-4c5d-8e6f-0a1b2c3d4e5f", secrets.token_hex(32))
    now = int(time.time())
    record = {"version": 2, "sessions": {sid: {
        "user_id": "u", "email": "", "endpoint_id": cfg["endpoint_id"],
        "org_id": cfg.get("org_id"), "binding_epoch": digest,
        "secret_digest": hashlib.sha256(sid.secret.encode()).hexdigest(), "created_at": now,
        "last_accessed": now}}}
    path = config.parent / "sessions.json"
    path.write_text(json.dumps(record))
    path.chmod(0o600)
    return sid, token


def test_token_is_refused_to_a_peer_of_another_namespace(programs, cloud, free_port):
    if os.environ.get(IN_NETNS) != "1":
        rerun_in_new_netns(__file__, "test_token_is_refused_to_a_peer_of_another_namespace",
                           IN_NETNS)
        return
    run("ip", "link", "set", "lo", "up")
    # Named namespaces are the machine's, whatever network namespace this runs in: a name of
    # this process's own, so that another copy of the suite running this test meets no clash.
    ns = f"webpeer{os.getpid()}"
    run("ip", "netns", "add", ns)
    try:
        run("ip", "link", "add", "wveth0", "type", "veth", "peer", "name", "wveth1")
        run("ip", "link", "set", "wveth1", "netns", ns)
        run("ip", "addr", "add", "10.41.0.1/24", "dev", "wveth0")
        run("ip", "link", "set", "wveth0", "up")
        run("ip", "addr", "add", "10.41.0.2/24", "dev", "wveth1", ns=ns)
        run("ip", "link", "set", "wveth1", "up", ns=ns)
        port = free_port()
        agent, config = start_agent(programs, cloud, port, env={"TARNBECK_WEB_BIND": "0.0.0.0"})
        wait_for(lambda: LISTENING in log_text(agent), what="the web server")
        sid, token = plant_session(config)
        shown = {"x-session-id": sid, "x-session-secret": sid.secret}
        status, _, body = get_json(port, "/api/auth/token", shown)
        assert status == 200 and token not in json.dumps(body)
        probe = ("import http.client,sys\n"
                 f"c=http.client.HTTPConnection('10.41.0.1',{port},timeout=15)\n"
                 f"c.request('GET','/api/auth/token',headers={shown!r})\n"
                 "r=c.getresponse();sys.stdout.write(str(r.status)+' '+r.read().decode())\n")
        out = run(sys.executable, "-c", probe, ns=ns).stdout
        assert out.startswith("403 "), out
        assert token not in out
        # The same peer reaches the public routes (its Host is one of the machine's addresses).
        probe_status = probe.replace("/api/auth/token", "/api/status")
        assert run(sys.executable, "-c", probe_status, ns=ns).stdout.startswith("200 ")
        assert token not in log_text(agent)
        # The supervisor's drain handshake is the pipe's: no HTTP caller drains the agent.
        drain = probe.replace("'GET','/api/auth/token'", "'POST','/api/internal/prepare-shutdown'")
        assert not run(sys.executable, "-c", drain, ns=ns).stdout.startswith("200 ")
        assert "Drain mode ON" not in log_text(agent)
        status, _, raw = request(port, "GET", "/api/status")
        assert status == 200 and b'"draining"' not in raw, raw
    finally:
        programs.stop_all()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


WEB_UI = Path(__file__).with_name("web_ui")


def status_with_download(downloaded, total):
    return json.dumps({"success": True, "data": {
        "build": "0123456789ab", "logged_in": True,
        "uiDownload": {"build": "b1", "downloaded": downloaded, "total": total}}}).encode()


@pytest.mark.usefixtures("no_interface_bundle")
def test_browser_waiting_page_shows_progress_then_loads_the_interface(programs, cloud, free_port,
                                                                      tmp_path):
    from devtools import Browser, require_chromium
    require_chromium()
    import asyncio
    port = free_port()
    start_agent(programs, cloud, port)
    ui = programs.config_dir / ".config" / "tarnbeck" / "ui"
    fed = {"body": status_with_download(0, 0)}

    def answer(params):
        if fed["body"] is None or not params["request"]["url"].endswith("/api/status"):
            return None
        return 200, "application/json", fed["body"]

    async def drive():
        async with Browser(tmp_path / "profile") as browser:
            browser.intercept = answer
            await browser.intercept_urls("*/api/status*")
            await browser.navigate(f"http://127.0.0.1:{port}/")
            await browser.wait_until("document.title === 'TarnBeck' && "
                                     "!!document.getElementById('bytes')", what="the page")
            await browser.wait_until(
                "document.getElementById('bytes').textContent === 'Starting\u2026'",
                what="Starting\u2026")
            fed["body"] = status_with_download(5242880, 20971520)
            await browser.wait_until(
                "document.getElementById('pct').textContent === '25%' && "
                "document.getElementById('bytes').textContent === '5.0 MB / 20 MB'",
                what="25% and 5.0 MB / 20 MB")
            # The bundle arrives; the real status now names its build and the page reloads.
            shutil.copytree(WEB_UI, ui, dirs_exist_ok=True)
            (ui / ".build").write_text("test-ui-1\n")
            fed["body"] = None
            await browser.wait_until("document.title === 'TarnBeck test interface'",
                                     what="the installed interface")

    asyncio.run(drive())


class PageServer:
    """Serves one HTML page that fetches the agent's status with credentials."""

    def __init__(self, agent_port):
        import http.server
        import threading
        page = ("<!DOCTYPE html><title>cloud page</title><script>"
                f"window.result = fetch('http://127.0.0.1:{agent_port}/api/status', "
                "{credentials: 'include'}).then(r => r.json()).then(j => 'ok:' + j.data.build)"
                ".catch(e => 'blocked');</script>").encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_browser_cross_origin_and_rebinding(programs, cloud, free_port, tmp_path):
    from devtools import Browser, require_chromium
    require_chromium()
    import asyncio
    port = free_port()
    pages = PageServer(port)
    try:
        cloud_origin = f"http://cloud-app.test:{pages.port}"
        start_agent(programs, cloud, port, env={"TARNBECK_CLOUD_APP_ORIGINS": cloud_origin})

        async def drive():
            rules = "--host-resolver-rules=MAP *.test 127.0.0.1"
            async with Browser(tmp_path / "profile", [rules]) as browser:
                for origin, want in ((cloud_origin, "ok:"),
                                     (f"http://other-app.test:{pages.port}", "blocked")):
                    await browser.navigate(origin + "/")
                    await browser.wait_until("document.title === 'cloud page'", what=origin)
                    got = await browser.evaluate("window.result")
                    assert got is not None and got.startswith(want), (origin, got)
                # A name that resolves to this machine is still refused by the Host guard.
                await browser.navigate(f"http://rebind.test:{port}/api/status")
                await browser.wait_until("document.body && "
                                         "document.body.innerText.includes('BAD_HOST')",
                                         what="the Host guard's refusal")

        asyncio.run(drive())
    finally:
        pages.close()
