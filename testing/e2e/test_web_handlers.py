"""The local web API's handlers against a real agent and the cloud stand-in, driven from headless
Chromium as the cloud's interface drives them: pairing through the setup server, the folder
picker, the update handshake with the supervisor, onboarding skip and key pinning. Where a flow
involves another endpoint (a share a peer browses, a transfer to a peer), a second real agent is
paired to the same account."""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import tomllib

import pytest

from agent_helpers import (LOOPBACK_PEERS, RUNNING, approve_registration, log_text,
                           stop_agents, wait_for, write_paired_config)
from conftest import Programs
from pipe_client import PipeClient, pipe_socket_path
from test_web_server import WEB_UI, no_interface_bundle, plant_session, start_agent  # noqa: F401

# Where the agent's pages keep the session's secret (their origin's storage).
# The session routes a signed-in page reads; each answers 200 to the owner's page.
GUARDED_READS = ["/api/auth/me", "/api/auth/token", "/api/shares", "/api/shares/settings",
                 "/api/transfers", "/api/transfers/live", "/api/sync/live",
                 "/api/filesystem/browse", "/api/connection/status", "/api/peers",
                 "/api/security/epk"]

def install_interface(programs):
    ui = programs.config_dir / ".config" / "tarnbeck" / "ui"
    shutil.copytree(WEB_UI, ui, dirs_exist_ok=True)
    (ui / ".build").write_text("test-ui-1\n")


def start_box(binary_dir, root, cloud, name, share, web_port=None, extra=""):
    """A paired agent named |name| with one share |share| (a folder of its own); with |web_port|
    it serves the web interface there. Returns (programs, process, config path, share folder).
    An agent admits as peers only the endpoints paired before it started."""
    folder = root / f"{name}-{share}"
    folder.mkdir(parents=True)
    programs = Programs(binary_dir, root / name)
    programs.api_url = cloud.url
    env = dict(LOOPBACK_PEERS)
    if web_port is not None:
        install_interface(programs)
        env["TARNBECK_WEB_PORT"] = str(web_port)
    config = write_paired_config(programs, cloud, name=name, shares=[(share, folder)],
                                 extra=extra)
    proc = programs.start("tarnbeck-agent", "dev", env=env)
    wait_for(lambda: RUNNING in log_text(proc), timeout=60, what=f"agent {name}")
    wait_for(lambda: pipe_socket_path(programs.runtime_dir).exists(), what=f"the pipe of {name}")
    return programs, proc, config, folder


def peer_target(cloud, proc):
    """The loopback TCP multiaddr (ending in /p2p/<peer id>) of the agent |proc|'s node, as the
    stand-in's peer list gives it to other endpoints."""
    line = "P2P node started with peer ID: "
    wait_for(lambda: line in log_text(proc), what="the node's peer id")
    text = log_text(proc)
    peer_id = text[text.index(line) + len(line):].split("\n", 1)[0].strip()

    def listed():
        _, _, body = cloud.request("GET", "/api/endpoints/peers")
        return next((r for r in json.loads(body)["data"] if r.get("peerId") == peer_id), None)
    row = wait_for(listed, what="the agent in the peer list")
    tcp = [m for m in json.loads(row["multiaddrs"]) if "/tcp/" in m][0]
    return tcp.replace("/ip4/0.0.0.0/", "/ip4/127.0.0.1/") + f"/p2p/{peer_id}"


def browse_as_peer(programs, config, target, share_id):
    """One browse listing of |share_id|'s top folder, asked of |target|'s node as the endpoint
    of |config| (its own device identity)."""
    tool = programs.binary_dir / "apps/endpoint/agent/tarnbeck-peer-probe"
    done = subprocess.run([str(tool), str(config), target, share_id], capture_output=True,
                          text=True, timeout=60, env=programs.env())
    assert done.stdout, done.stderr
    return json.loads(done.stdout)


class Page:
    """The agent's interface open in the browser, holding its session as the agent's pages do:
    the cookie of the agent's port and the session's secret in the origin's storage, sent with
    every API call."""

    def __init__(self, browser, port):
        self.browser = browser
        self.port = port

    async def open(self, sid):
        await self.browser.navigate(f"http://127.0.0.1:{self.port}/")
        # A loaded machine may take a while to serve the first page.
        await self.browser.wait_until("document.title === 'TarnBeck test interface'",
                                      timeout=90, what="the interface")
        await self.browser.evaluate(f"document.cookie = 'tarnbeck_sid={sid}; path=/'")

    async def api(self, method, path, body=None, headers=None):
        """One API call from the page, which sends only what the browser adds (the session
        cookie) and |headers|."""
        init = {"method": method, "credentials": "same-origin", "headers": dict(headers or {})}
        if body is not None:
            init["headers"]["Content-Type"] = "application/json"
            init["body"] = json.dumps(body)
        script = f"""(async () => {{
            const init = {json.dumps(init)};
            try {{
              const r = await fetch({json.dumps(path)}, init);
              const text = await r.text();
              return JSON.stringify({{status: r.status, text: text}});
            }} catch (e) {{
              return JSON.stringify({{status: 0, text: String(e)}});
            }}
          }})()"""
        got = json.loads(await self.browser.evaluate(script))
        try:
            got["json"] = json.loads(got["text"])
        except ValueError:
            got["json"] = None
        return got

    async def every_guarded_route_opens(self):
        for path in GUARDED_READS:
            got = await self.api("GET", path)
            assert got["status"] == 200, (path, got)


def run_in_browser(tmp_path, port, sid, scenario):
    from devtools import Browser

    async def drive():
        async with Browser(tmp_path / "profile") as browser:
            page = Page(browser, port)
            await page.open(sid)
            await scenario(page)

    asyncio.run(drive())


@pytest.fixture
def chromium():
    from devtools import require_chromium
    require_chromium()


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_folder_picker_lists_folders_first_and_refuses_system_trees(programs, cloud, free_port,
                                                                    tmp_path):
    port = free_port()
    install_interface(programs)
    _, config = start_agent(programs, cloud, port)
    sid, _ = plant_session(config)
    picked = tmp_path / "picked"
    picked.mkdir()
    for name in ("b", "A", "a", ".hidden"):
        (picked / name).write_text(name)
    (picked / "z").mkdir()

    async def scenario(page):
        listed = await page.api("GET", f"/api/filesystem/browse?path={picked}")
        assert listed["json"]["success"], listed
        assert [e["name"] for e in listed["json"]["data"]] == ["z", "A", "a", "b"]
        first = listed["json"]["data"][0]
        assert first == {"name": "z", "path": str(picked.resolve() / "z"), "is_dir": True,
                         "size": 0}
        for path in ("/proc/self", "/tmp/../sys"):
            denied = await page.api("GET", f"/api/filesystem/browse?path={path}")
            assert denied["json"] == {"success": False, "error": "Access denied"}, path
        missing = await page.api("GET", f"/api/filesystem/browse?path={picked}/nope")
        assert missing["json"]["error"] == f"Path does not exist: {picked}/nope"

    run_in_browser(tmp_path, port, sid, scenario)


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_update_apply_acknowledge_and_drain_handshake(programs, cloud, free_port, tmp_path):
    port = free_port()
    install_interface(programs)
    config_dir = programs.config_dir / ".config" / "tarnbeck"
    config_dir.mkdir(parents=True, exist_ok=True)
    (config_dir / "update-notice.json").write_text('{"lastBuild": "aaaaaaaaaaaa"}')
    agent, config = start_agent(programs, cloud, port)
    sid, _ = plant_session(config)
    marker = config_dir / "apply-requested"

    async def scenario(page):
        nothing = await page.api("POST", "/api/update/apply")
        assert nothing["json"] == {"success": False, "error": "No update is staged"}
        assert not marker.exists()
        (config_dir / "pending-update.json").write_text(
            '{"build": "cccccccccccc", "downloadedAt": "2026-01-01T00:00:00Z"}')
        applied = await page.api("POST", "/api/update/apply")
        assert applied["json"] == {"success": True, "data": {"applying": True}}
        assert marker.read_bytes() == b"1"
        # The agent recorded the build change at start: acknowledging keeps only the build.
        assert "notice" in json.loads((config_dir / "update-notice.json").read_text())
        acked = await page.api("POST", "/api/update/acknowledge")
        assert acked["json"] == {"success": True, "data": {"acknowledged": True}}
        assert list(json.loads((config_dir / "update-notice.json").read_text())) == ["lastBuild"]
        skipped = await page.api("POST", "/api/onboarding/skip")
        assert skipped["json"] == {"success": True, "data": None}

    run_in_browser(tmp_path, port, sid, scenario)
    skips = [e for e in cloud.journal() if e["path"] == "/api/endpoints/onboarding/skip"]
    endpoint_id = tomllib.loads(config.read_text())["endpoint_id"]
    assert [json.loads(e["body"]) for e in skips] == [{"endpointId": endpoint_id}]

    # The supervisor's drain handshake goes over the pipe, and for a supervisor of an earlier
    # build over HTTP from the loopback block, the agent's own account asking.
    from pipe_client import pipe_request
    _, answer = pipe_request(pipe_socket_path(programs.runtime_dir), {"type": "prepare_shutdown"})
    assert answer == {"type": "draining", "active_transfers": 0, "active_sync_runs": 0}
    assert b'"draining":true' in agent_status_raw(port)
    assert "Drain mode ON (supervisor handshake)" in log_text(agent)
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15,
                                      source_address=("127.0.0.2", 0))
    conn.request("POST", "/api/internal/prepare-shutdown")
    drained = conn.getresponse()
    assert drained.status == 200
    assert json.loads(drained.read()) == {"success": True, "data": {
        "activeSyncRuns": 0, "activeTransfers": 0, "draining": True}}
    conn.close()


def agent_status_raw(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        raw = b""
        while chunk := s.recv(65536):
            raw += chunk
    return raw


def user_token(sub):
    """A user token as the cloud's device-code poll hands it out; only its claims are read."""
    import base64
    claims = {"email": f"{sub}@example.test"} if sub is None else {"sub": sub,
                                                                   "email": f"{sub}@example.test"}
    body = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return f"eyJhbGciOiJub25lIn0.{body}.sig"


def approved_poll(sub):
    return {"status": 200, "json": {"success": True,
                                    "data": {"status": "approved", "token": user_token(sub)}}}


BOUND = {"success": False, "error": "This device is registered to a different TarnBeck account.",
         "code": "ENDPOINT_BOUND_TO_OTHER_ACCOUNT"}


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_oauth_sign_in_through_the_cloud_page_spends_its_state(programs, cloud, free_port,
                                                              tmp_path):
    from devtools import Browser
    port = free_port()
    install_interface(programs)
    start_agent(programs, cloud, port)

    async def drive():
        async with Browser(tmp_path / "profile") as browser:
            page = Page(browser, port)
            await browser.navigate(f"http://127.0.0.1:{port}/api/auth/oauth/start")
            await browser.wait_until(
                "location.pathname === '/' && document.title === 'TarnBeck test interface'",
                what="the interface after the cloud's sign-in page")
            assert await browser.evaluate("location.search") == ""
            # On this machine the cookie alone is the session: no secret comes back.
            assert await browser.evaluate("location.hash") == ""
            await page.every_guarded_route_opens()
            # The same state a second time is refused.
            visits = [e["path"] for e in cloud.journal()
                      if e["path"].startswith("/endpoint-authorize?")]
            assert len(visits) == 1
            state = visits[0].split("state=")[1].split("&")[0]
            await browser.navigate(f"http://127.0.0.1:{port}/api/auth/oauth/callback"
                                   f"?code=oc-again&state={state}")
            await browser.wait_until("location.search === '?oauth_error=bad_state'",
                                     what="the refused state")

    asyncio.run(drive())


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_device_code_sign_in_refuses_another_account(programs, cloud, free_port, tmp_path):
    port = free_port()
    install_interface(programs)
    _, config = start_agent(programs, cloud, port, extra='owner_user_id = "user-A"\n')
    sid, _ = plant_session(config)

    async def scenario(page):
        started = await page.api("POST", "/api/auth/device-code")
        assert started["json"]["data"]["device_code"] == "dc-1", started
        cloud.script("POST", "/api/auth/device-code/poll",
                     [approved_poll("user-B"), approved_poll(None), approved_poll("user-A")])
        for _ in range(2):
            refused = await page.api("POST", "/api/auth/device-code/poll",
                                     {"device_code": "dc-1"})
            assert refused["status"] == 403 and refused["json"] == BOUND, refused
        owner = await page.api("POST", "/api/auth/device-code/poll", {"device_code": "dc-1"})
        assert owner["status"] == 200 and owner["json"]["data"]["status"] == "approved", owner

    run_in_browser(tmp_path, port, sid, scenario)
    assert tomllib.loads(config.read_text())["owner_user_id"] == "user-A"


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_device_code_pairing_keeps_the_browser_signed_in_after_the_restart(programs, cloud,
                                                                         free_port, tmp_path):
    from devtools import Browser
    from test_agent_first_pair import agent_env, setup_token_header
    programs.api_url = cloud.url
    port = free_port()
    install_interface(programs)
    # The approval names a real endpoint of the stand-in, so the paired agent is accepted.
    registered = approve_registration(cloud, "web-box", email="u@example.test")
    setup = programs.start("tarnbeck-agent", "dev", env=agent_env(port), log_name="setup.log")
    wait_for(lambda: "(waiting for login)" in log_text(setup), what="the setup server")

    async def drive():
        async with Browser(tmp_path / "profile") as browser:
            page = Page(browser, port)
            await browser.navigate(f"http://127.0.0.1:{port}/")
            await browser.wait_until("document.title === 'TarnBeck test interface'",
                                     what="the interface of the setup server")
            gate = setup_token_header(programs)
            started = await page.api("POST", "/api/auth/device-code", headers=gate)
            assert started["json"]["data"]["device_code"] == "dc-1", started
            signed_in = await page.api("POST", "/api/auth/device-code/poll",
                                       {"device_code": "dc-1"}, gate)
            assert signed_in["json"]["data"]["status"] == "approved", signed_in
            assert setup.wait(timeout=30) == 45, log_text(setup)

            # The same port, now the paired daemon: the browser's cookie is still a session.
            daemon = programs.start("tarnbeck-agent", "dev", env=agent_env(port),
                                    log_name="daemon.log")
            wait_for(lambda: RUNNING in log_text(daemon), timeout=60, what="the paired daemon")
            me = await page.api("GET", "/api/auth/me")
            assert me["status"] == 200 and me["json"]["success"] is True, me
            shares = await page.api("GET", "/api/shares")
            assert shares["status"] == 200 and shares["json"]["success"] is True, shares
            await page.every_guarded_route_opens()
            # Without the (HttpOnly) cookie the same route is refused.
            anonymous = await browser.evaluate(
                "fetch('/api/auth/me', {credentials: 'omit'}).then(r => r.status)")
            assert anonymous == 401, anonymous

    asyncio.run(drive())
    stored = tomllib.loads((programs.config_dir / ".config" / "tarnbeck" /
                            "config.toml").read_text())
    assert stored["endpoint_id"] == registered["endpoint"]["id"]


def test_setup_server_refuses_an_approval_by_another_account(programs, cloud, free_port):
    from test_agent_first_pair import agent_env, approved, call, config_path, setup_token_header
    programs.api_url = cloud.url
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'api_url = "{cloud.url}"\nowner_user_id = "user-7"\norg_id = "org-1"\n')
    path.chmod(0o600)
    port = free_port()
    agent = programs.start("tarnbeck-agent", "dev", env=agent_env(port))
    from agent_helpers import wait_for
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    gate = setup_token_header(programs)
    cloud.script("POST", "/api/endpoints/register-device-code",
                 [approved(orgId="org-2"), approved(), approved(orgId="org-1")])
    for _ in range(2):
        status, headers, body = call(port, "POST", "/api/auth/device-code/poll",
                                     {"device_code": "dc-1"}, gate)
        assert (status, body) == (403, BOUND)
        assert headers.get("Set-Cookie") is None
        assert agent.poll() is None
        assert "endpoint_token" not in path.read_text()
    # A member of the device's organisation pairs it; the owner stays.
    status, _, body = call(port, "POST", "/api/auth/device-code/poll", {"device_code": "dc-1"},
                           gate)
    assert status == 200 and body["data"]["status"] == "approved", body
    assert agent.wait(timeout=60) == 45, log_text(agent)
    stored = tomllib.loads(path.read_text())
    assert stored["owner_user_id"] == "user-7" and stored["org_id"] == "org-1"


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_peers_transfers_rename_and_unpair(programs, cloud, free_port, tmp_path):
    import urllib.request
    port = free_port()
    install_interface(programs)
    agent, config = start_agent(programs, cloud, port)
    sid, _ = plant_session(config)
    # Another endpoint of the account that has never connected.
    req = urllib.request.Request(
        cloud.url + "/api/endpoints/register-authenticated", method="POST",
        data=json.dumps({"endpointName": "never-seen", "endpointType": "desktop"}).encode(),
        headers={"Content-Type": "application/json", "Authorization": "Bearer user-token"})
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=15) as r:
        other = json.loads(r.read())["data"]["endpoint"]["id"]

    async def scenario(page):
        peers = await page.api("GET", "/api/peers")
        assert peers["json"]["success"] is True, peers
        listed = {p["id"]: p for p in peers["json"]["data"]}
        assert listed[other]["name"] == "never-seen"
        assert listed[other]["peerId"] is None and listed[other]["lastSeen"] is None
        assert len(listed[other]) == 15
        refusal = {"status": 200, "json": {"success": False, "error": "Account suspended"}}
        cloud.script("GET", "/api/endpoints/peers", [refusal])
        cloud.script("GET", "/api/transfers", [refusal])
        for route in ("/api/peers", "/api/transfers"):
            refused = await page.api("GET", route)
            assert refused["json"] == {"success": False, "error": "Account suspended"}, route
        live = await page.api("GET", "/api/transfers/live")
        assert live["json"] == {"success": True, "data": []}

        # Cancelling a transfer deletes its cloud record; an unknown one is the cloud's refusal.
        status, _, raw = cloud.request(
            "POST", "/api/transfers/p2p/record",
            json.dumps({"transferId": "tr-1", "fileName": "a.bin", "fileSize": 3,
                        "targetEndpointId": other}),
            {"Content-Type": "application/json", "Authorization": "Bearer user-token"})
        assert status == 200, raw
        listed = await page.api("GET", "/api/transfers")
        assert [t["id"] for t in listed["json"]["data"]] == ["tr-1"], listed
        cancelled = await page.api("DELETE", "/api/transfers/tr-1")
        assert cancelled["json"] == {"success": True, "data": {"deleted": True}}, cancelled
        listed = await page.api("GET", "/api/transfers")
        assert listed["json"] == {"success": True, "data": []}, listed
        # The record is gone: the cloud's refusal shows. An id that would change the cloud path
        # is refused before anything is sent.
        deletes = lambda: [e["path"] for e in cloud.journal()  # noqa: E731
                           if e["method"] == "DELETE" and e["path"].startswith("/api/transfers/")]
        again = await page.api("DELETE", "/api/transfers/tr-1")
        assert again["json"] == {"success": False, "error": "Not found (404)"}, again
        assert deletes() == ["/api/transfers/tr-1"] * 2
        odd = await page.api("DELETE", "/api/transfers/a%2Fb")
        assert odd["json"] == {"success": False,
                               "error": 'API error: invalid transfer id: contains "%"'}, odd
        assert len(deletes()) == 2

        renamed = await page.api("PATCH", "/api/endpoint", {"name": "\u3000 Study  box \u00a0"})
        assert renamed["json"]["data"]["endpoint_name"] == "Study  box", renamed
        assert tomllib.loads(config.read_text())["endpoint_name"] == "Study  box"

        unpaired = await page.api("POST", "/api/auth/unpair")
        assert unpaired["json"] == {"success": True, "data": None}, unpaired
        # The agent shuts down once unpaired: a request that arrives after it has stopped
        # listening finds no server, one that arrives before finds no session.
        after = await page.api("GET", "/api/auth/me")
        assert after["status"] in (401, 0), after

    run_in_browser(tmp_path, port, sid, scenario)
    assert agent.wait(timeout=30) == 0, log_text(agent)
    stored = tomllib.loads(config.read_text())
    assert "endpoint_token" not in stored and "token" not in stored
    assert "[UNPAIR-TRACE]" in log_text(agent)
    assert [e for e in cloud.journal() if e["path"] == "/api/endpoints/unpair"]


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_share_added_and_removed_everywhere(binary_dir, cloud, free_port, tmp_path):
    port = free_port()
    # The viewer is paired first, so the web agent admits it as a peer from its start.
    viewer = start_box(binary_dir, tmp_path, cloud, "viewer", "Inbox")
    web = start_box(binary_dir, tmp_path, cloud, "web-box", "Outbox", web_port=port)
    started = {"viewer": viewer[:2], "web-box": web[:2]}
    _, web_proc, config, _ = web
    wait_for(lambda: "[PeerGate] Authorized 2 paired peer(s)" in log_text(web_proc),
             what="the web agent admitting the viewer")
    target = peer_target(cloud, web_proc)
    sid, _ = plant_session(config)
    folder = tmp_path / "Photos"
    folder.mkdir()
    (folder / "holiday.jpg").write_bytes(b"\xff\xd8 not really a picture")

    def cloud_shares():
        import urllib.request
        req = urllib.request.Request(cloud.url + "/api/shares",
                                     headers={"Authorization": "Bearer user-token"})
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req,
                                                                               timeout=15) as r:
            return {s["id"]: s for s in json.loads(r.read())["data"]}

    async def scenario(page):
        created = await page.api("POST", "/api/shares", {"name": "Photos", "path": str(folder)})
        assert created["json"]["success"] is True, created
        share = created["json"]["data"]
        assert share["name"] == "Photos" and share["local_path"] == str(folder)
        assert share["id"] in cloud_shares()
        stored = tomllib.loads(config.read_text())["authorized_shares"]
        assert [s["id"] for s in stored if s["id"] == share["id"]] == [share["id"]]
        listed = await page.api("GET", "/api/shares")
        assert share["id"] in [s["id"] for s in listed["json"]["data"]], listed
        # The node serves it at once: the paired viewer browses its files.
        seen = browse_as_peer(viewer[0], viewer[2], target, share["id"])
        assert seen["success"] is True and seen["files"] == ["holiday.jpg"], seen

        removed = await page.api("DELETE", f"/api/shares/{share['id']}")
        assert removed["json"] == {"success": True, "data": None}, removed
        assert share["id"] not in cloud_shares()
        stored = tomllib.loads(config.read_text()).get("authorized_shares", [])
        assert share["id"] not in [s["id"] for s in stored]
        listed = await page.api("GET", "/api/shares")
        assert share["id"] not in [s["id"] for s in listed["json"]["data"]]
        gone = browse_as_peer(viewer[0], viewer[2], target, share["id"])
        assert gone["success"] is False and gone["error"] == "Share not found", gone

    try:
        run_in_browser(tmp_path, port, sid, scenario)
    finally:
        stop_agents(started)
    assert folder.is_dir() and (folder / "holiday.jpg").exists()


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_live_transfers_list_a_running_pipe_transfer_until_it_ends(binary_dir, cloud, free_port,
                                                                    tmp_path):
    port = free_port()
    # The receiver is paired last, so it admits the sender; 1 MiB chunks at 1 MiB/s keep the
    # transfer running for seconds after its first progress line.
    web = start_box(binary_dir, tmp_path, cloud, "box-a", "Outbox", web_port=port,
                    extra="[transfer]\nchunk_size = 1048576\n")
    receiver = start_box(binary_dir, tmp_path, cloud, "box-b", "Inbox")
    started = {"box-a": web[:2], "box-b": receiver[:2]}
    programs, _, config, outbox = web
    wait_for(lambda: "[PeerGate] Authorized 2 paired peer(s)" in log_text(receiver[1]),
             what="the receiver admitting the sender")
    sid, _ = plant_session(config)
    source = outbox / "large.bin"
    source.write_bytes(os.urandom(8 * 1024 * 1024))

    async def scenario(page):
        idle = await page.api("GET", "/api/transfers/live")
        assert idle["json"] == {"success": True, "data": []}, idle
        with PipeClient(pipe_socket_path(programs.runtime_dir)) as client:
            client.send({"type": "transfer", "source_path": str(source),
                         "dest_uri": "box-b:Inbox/", "bwlimit": 1024 * 1024})
            first = client.read()
            assert first["type"] == "progress", first
            running = await page.api("GET", "/api/transfers/live")
            assert running["json"]["success"] is True, running
            entries = running["json"]["data"]
            assert len(entries) == 1, entries
            entry = entries[0]
            # The sender reports its running sends as "transferring"; the live list shows the
            # word as reported.
            assert entry["status"] == "transferring", entry
            assert entry["totalChunks"] == 8 and entry["completedChunks"] < 8, entry
            assert entry["transferId"], entry
            _, last = client.until_end()
            assert last["type"] == "completed", last
        done = await page.api("GET", "/api/transfers/live")
        assert done["json"] == {"success": True, "data": []}, done

    try:
        run_in_browser(tmp_path, port, sid, scenario)
    finally:
        stop_agents(started)
    assert (receiver[3] / "large.bin").read_bytes() == source.read_bytes()


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_live_sync_shows_a_running_direct_run_and_pages_its_files(binary_dir, cloud, free_port,
                                                                  tmp_path):
    from test_sync_direct import DirectPair, report_where
    port = free_port()
    install_interface(Programs(binary_dir, tmp_path / "sd-a"))
    direct = DirectPair(binary_dir, tmp_path, cloud, a_env={"TARNBECK_WEB_PORT": str(port)})
    # 250 small files and a larger one at 1 Mbit/s: the run goes on for seconds.
    source = direct.folders["sd-a"]
    for i in range(250):
        (source / f"note-{i:03}.txt").write_bytes(os.urandom(2048))
    (source / "large.bin").write_bytes(os.urandom(1024 * 1024))
    programs = direct.started["sd-a"][0]
    sid, _ = plant_session(programs.config_dir / ".config" / "tarnbeck" / "config.toml")

    async def poll(page, path, check, what, timeout=120):
        deadline = asyncio.get_running_loop().time() + timeout
        while asyncio.get_running_loop().time() < deadline:
            got = await page.api("GET", path)
            if check(got):
                return got
            await asyncio.sleep(0.1)
        pytest.fail(f"timed out waiting for {what}")

    async def scenario(page):
        idle = await page.api("GET", "/api/sync/live")
        assert idle["json"] == {"success": True, "data": []}, idle
        unknown = await page.api("GET", "/api/sync/live/no-such-run/files")
        assert unknown["status"] == 404, unknown
        assert unknown["json"] == {"success": False, "error": "sync run not found"}, unknown

        generation = direct.set_pair(max_mbps=1)

        def running(got):
            return [r for r in got["json"]["data"] if r["syncPairId"] == "pd"
                    and r["phase"] not in ("queued", "completed", "failed", "cancelled")]
        live = await poll(page, "/api/sync/live", running, "the run in the live list")
        run = running(live)[0]
        assert run["method"] == "p2p" and run["direction"] == "push", run
        assert run["localRole"] == "source" and run["targetEndpointId"] == direct.b["id"], run
        report_where(cloud, "pd", requestGeneration=generation, status="completed")

        files = f"/api/sync/live/{run['runId']}/files"
        first = await page.api("GET", files + "?limit=500")
        assert first["json"]["success"] is True, first
        page_one = first["json"]["data"]
        assert page_one["runId"] == run["runId"] and len(page_one["items"]) == 200, page_one
        assert page_one["nextCursor"] is not None, page_one
        second = await page.api("GET", f"{files}?limit=500&cursor={page_one['nextCursor']}")
        page_two = second["json"]["data"]
        assert page_two["nextCursor"] is None, page_two
        paths = [f["relativePath"] for f in page_one["items"] + page_two["items"]]
        assert sorted(paths) == sorted(p.name for p in source.iterdir()), paths
        assert {f["state"] for f in page_one["items"] + page_two["items"]} == {"completed"}
        ended = await page.api("GET", "/api/sync/live")
        finished = [r for r in ended["json"]["data"] if r["runId"] == run["runId"]]
        assert finished and finished[0]["phase"] == "completed", ended
        assert finished[0]["completedFiles"] == 251, finished

    try:
        run_in_browser(tmp_path, port, sid, scenario)
    finally:
        direct.stop()
    assert (direct.folders["sd-b"] / "large.bin").read_bytes() == (source /
                                                                   "large.bin").read_bytes()


def key_fingerprint(key_b64):
    import base64
    import hashlib
    return base64.b64encode(hashlib.sha256(base64.b64decode(key_b64)).digest()).decode()[:16]


@pytest.mark.usefixtures("chromium", "no_interface_bundle")
def test_key_pinning_shows_approves_and_resets(programs, cloud, free_port, tmp_path):
    import base64
    port = free_port()
    install_interface(programs)
    pinned = base64.b64encode(os.urandom(32)).decode()
    # A pending key whose fingerprint has letters: the swapped one differs in letter case only.
    while True:
        pending = base64.b64encode(os.urandom(32)).decode()
        fingerprint = key_fingerprint(pending)
        swapped = fingerprint.swapcase()
        if swapped != fingerprint:
            break
    _, config = start_agent(programs, cloud, port, extra=(
        f'epk_pinned_key = "{pinned}"\nepk_pinned_fingerprint = "{key_fingerprint(pinned)}"\n'
        f'epk_pending_key = "{pending}"\nepk_pending_fingerprint = "{fingerprint}"\n'))
    sid, _ = plant_session(config)

    async def scenario(page):
        shown = await page.api("GET", "/api/security/epk")
        assert shown["json"]["success"] is True, shown
        status = shown["json"]["data"]
        assert status["pendingKey"] is True and status["pendingFingerprint"] == fingerprint
        assert status["pinned"] is True and status["pinnedFingerprint"] == key_fingerprint(pinned)

        changed = await page.api("POST", "/api/security/epk-pin/approve",
                                 {"expectedFingerprint": swapped})
        assert changed["json"] == {
            "success": False,
            "error": "Pending key changed; refresh and review the new fingerprint"}, changed
        assert tomllib.loads(config.read_text())["epk_pinned_key"] == pinned

        approved = await page.api("POST", "/api/security/epk-pin/approve",
                                  {"expectedFingerprint": fingerprint})
        assert approved["json"] == {"success": True, "data": {"approved": True,
                                                              "fingerprint": fingerprint}}
        stored = tomllib.loads(config.read_text())
        assert stored["epk_pinned_key"] == pending and "epk_pending_key" not in stored
        after = await page.api("GET", "/api/security/epk")
        assert after["json"]["data"]["pendingKey"] is False
        assert after["json"]["data"]["pinnedFingerprint"] == fingerprint

        reset = await page.api("DELETE", "/api/security/epk-pin")
        assert reset["json"] == {"success": True, "data": {"reset": True}}, reset
        stored = tomllib.loads(config.read_text())
        assert "epk_pinned_key" not in stored and "epk_pending_key" not in stored
        cleared = await page.api("GET", "/api/security/epk")
        assert cleared["json"]["data"]["pinned"] is False

    run_in_browser(tmp_path, port, sid, scenario)
