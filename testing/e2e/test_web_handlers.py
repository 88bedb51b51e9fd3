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
                  ".then(async r => JSON.stringify({status: r.status, text: await r.text()}))")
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
