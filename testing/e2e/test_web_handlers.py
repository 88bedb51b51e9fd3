"""The local web API's handlers against a real agent and the cloud stand-in, driven from headless
Chromium as the cloud's interface drives them: the folder picker, the update handshake with the
supervisor, onboarding skip and key pinning."""
import asyncio
import json
import shutil
import socket
import tomllib

import pytest

from agent_helpers import log_text
from test_web_server import WEB_UI, no_interface_bundle, plant_session, start_agent  # noqa: F401

SID_COOKIE = "tarnbeck_sid"


def install_interface(programs):
    ui = programs.config_dir / ".config" / "tarnbeck" / "ui"
    shutil.copytree(WEB_UI, ui, dirs_exist_ok=True)
    (ui / ".build").write_text("test-ui-1\n")


def post_from(source, port, path):
    """(status, JSON body) of a POST to the agent's loopback port sent from |source|."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15,
                                      source_address=(source, 0))
    try:
        conn.request("POST", path)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


class Page:
    """The agent's interface open in the browser with a signed-in session cookie."""

    def __init__(self, browser, port):
        self.browser = browser
        self.port = port

    async def open(self, sid):
        await self.browser.navigate(f"http://localhost:{self.port}/")
        await self.browser.wait_until("document.title === 'TarnBeck test interface'",
                                      what="the interface")
        await self.browser.evaluate(f"document.cookie = '{SID_COOKIE}={sid}; path=/'")

    async def api(self, method, path, body=None):
        init = {"method": method, "credentials": "same-origin"}
        if body is not None:
            init["headers"] = {"Content-Type": "application/json"}
            init["body"] = json.dumps(body)
        script = (f"fetch({json.dumps(path)}, {json.dumps(init)})"
                  ".then(async r => JSON.stringify({status: r.status, text: await r.text()}),"
                  " e => JSON.stringify({status: 0, text: String(e)}))")
        got = json.loads(await self.browser.evaluate(script))
        try:
            got["json"] = json.loads(got["text"])
        except ValueError:
            got["json"] = None
        return got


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

    # The supervisor's drain handshake: any loopback address is served.
    status, body = post_from("127.0.0.2", port, "/api/internal/prepare-shutdown")
    assert status == 200
    assert body["data"]["draining"] is True and body["success"] is True
    assert set(body["data"]) == {"draining", "activeTransfers", "activeSyncRuns"}
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        raw = b""
        while chunk := s.recv(65536):
            raw += chunk
    assert b'"draining":true' in raw
    assert "Drain mode ON (supervisor handshake)" in log_text(agent)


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
            await browser.navigate(f"http://localhost:{port}/api/auth/oauth/start")
            await browser.wait_until(
                "location.pathname === '/' && document.title === 'TarnBeck test interface'",
                what="the interface after the cloud's sign-in page")
            assert await browser.evaluate("location.search") == ""
            me = await page.api("GET", "/api/auth/me")
            assert me["status"] == 200 and me["json"]["success"] is True, me
            # The same state a second time is refused.
            visits = [e["path"] for e in cloud.journal()
                      if e["path"].startswith("/endpoint-authorize?")]
            assert len(visits) == 1
            state = visits[0].split("state=")[1].split("&")[0]
            await browser.navigate(f"http://localhost:{port}/api/auth/oauth/callback"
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


def test_setup_server_refuses_an_approval_by_another_account(programs, cloud, free_port):
    from test_agent_first_pair import agent_env, approved, call, config_path
    programs.api_url = cloud.url
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'api_url = "{cloud.url}"\nowner_user_id = "user-7"\norg_id = "org-1"\n')
    path.chmod(0o600)
    port = free_port()
    agent = programs.start("tarnbeck-agent", "dev", env=agent_env(port))
    from agent_helpers import wait_for
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    cloud.script("POST", "/api/endpoints/register-device-code",
                 [approved(orgId="org-2"), approved(), approved(orgId="org-1")])
    for _ in range(2):
        status, headers, body = call(port, "POST", "/api/auth/device-code/poll",
                                     {"device_code": "dc-1"})
        assert (status, body) == (403, BOUND)
        assert headers.get("Set-Cookie") is None
        assert agent.poll() is None
        assert "endpoint_token" not in path.read_text()
    # A member of the device's organisation pairs it; the owner stays.
    status, _, body = call(port, "POST", "/api/auth/device-code/poll", {"device_code": "dc-1"})
    assert status == 200 and body["data"]["status"] == "approved", body
    assert agent.wait(timeout=15) == 45, log_text(agent)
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
def test_share_added_and_removed_everywhere(programs, cloud, free_port, tmp_path):
    port = free_port()
    install_interface(programs)
    _, config = start_agent(programs, cloud, port)
    sid, _ = plant_session(config)
    folder = tmp_path / "Photos"
    folder.mkdir()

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

        removed = await page.api("DELETE", f"/api/shares/{share['id']}")
        assert removed["json"] == {"success": True, "data": None}, removed
        assert share["id"] not in cloud_shares()
        stored = tomllib.loads(config.read_text()).get("authorized_shares", [])
        assert share["id"] not in [s["id"] for s in stored]
        listed = await page.api("GET", "/api/shares")
        assert share["id"] not in [s["id"] for s in listed["json"]["data"]]

    run_in_browser(tmp_path, port, sid, scenario)
