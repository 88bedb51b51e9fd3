"""The agent's web interface bundle and update-slot state as real agents see them against the
cloud stand-in: the signed manifest, the download and install of "bundle.tar.gz", the refusals
(signature, digest, unsafe archive members, missing "index.html"), the daemon's retry every
20 s (run through the daemon's time scale), the download shown as "uiDownload" in the status,
the confirmation of an activated build after a heartbeat, and the start-up notice of another
build in the active slot."""
import hashlib
import json
import re

import pytest

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config
from pipe_client import pipe_request, pipe_socket_path

AGENT = "tarnbeck-agent"


def start_agent(programs, cloud, env=None):
    programs.api_url = cloud.url
    write_paired_config(programs, cloud, name="box")
    return programs.start(AGENT, "dev", env=env)


def ui_dir(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "ui"


def slot_root(programs):
    return programs.config_dir / "bin"


def agent_requests(cloud):
    return [e["path"] for e in cloud.journal() if e["path"].startswith("/_agent/")]


def status(programs):
    _, answer = pipe_request(pipe_socket_path(programs.runtime_dir), {"type": "get_status"})
    assert answer["type"] == "status", answer
    return answer["snapshot"]


def staging_dirs(programs):
    return sorted(p.name for p in ui_dir(programs).parent.iterdir()
                  if p.name.startswith("ui-tmp-") or p.name == "ui-old")


def test_fresh_agent_installs_then_uses_its_cache(programs, cloud):
    cloud.set_ui_bundle(build="e2e-ui-0042")
    agent = start_agent(programs, cloud)
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the daemon")
    log = log_text(agent)
    assert "[UI] No cached UI found, downloading..." in log
    assert "[UI] Installed build: e2e-ui-0042" in log
    assert (ui_dir(programs) / "index.html").is_file()
    from testing.cloud.ui_bundle import APP_DIR
    assert ((ui_dir(programs) / "assets" / "app.js").read_text()
            == (APP_DIR / "assets" / "app.js").read_text())
    assert (ui_dir(programs) / ".build").read_text() == "e2e-ui-0042"
    assert staging_dirs(programs) == []
    assert "[Updater]" not in log, "no update-state.json: the default record, silently"
    snapshot = status(programs)
    assert "uiDownload" not in snapshot, snapshot
    assert snapshot.get("ui_build") == "e2e-ui-0042", snapshot
    programs.stop_all()

    before = len(agent_requests(cloud))
    again = programs.start(AGENT, "dev", log_name="second.log")
    wait_for(lambda: RUNNING in log_text(again), timeout=60, what="the second start")
    assert "[UI] Using cached UI: e2e-ui-0042" in log_text(again)
    assert "[UI] No cached UI found" not in log_text(again)
    assert len(agent_requests(cloud)) == before


@pytest.mark.parametrize("fault, expected", [
    ("tamper", "Refusing UI manifest: signature does not match UI manifest: "),
    ("signature-404", "Refusing UI manifest: signature fetch failed: HTTP 404 Not Found"),
])
def test_refused_manifest_is_retried_until_it_verifies(programs, cloud, fault, expected):
    if fault == "tamper":
        cloud.set_ui_bundle(tamper=True)
    else:
        cloud.script("GET", "/_agent/manifest.json.minisig", [{"status": 404}] * 1000)
    # 20 s of daemon time between attempts is 0.2 s here.
    agent = start_agent(programs, cloud, env={"TARNBECK_DAEMON_TIME_SCALE": "100"})
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the daemon")
    wait_for(lambda: log_text(agent).count("[UI] No cached UI found, downloading...") >= 3,
             what="the daemon's later attempts")
    assert f"[UI] Failed to fetch manifest: {expected}" in log_text(agent)
    assert not ui_dir(programs).exists()
    assert "/_agent/bundle.tar.gz" not in agent_requests(cloud)
    download = wait_for(lambda: status(programs).get("uiDownload"), what="the failed download")
    assert download["failed"] is True, download
    assert download["build"] == "" and download["downloaded"] == 0 and download["total"] == 0
    assert download["error"].startswith("Could not reach cloud: " + expected), download

    # Once the cloud serves a good bundle, the next attempt installs it and the slot empties.
    cloud.control("POST", "script", {"method": "GET", "path": "/_agent/manifest.json.minisig",
                                     "steps": []})
    cloud.set_ui_bundle(build="e2e-ui-good")
    wait_for(lambda: "[UI] Installed build: e2e-ui-good" in log_text(agent), what="the install")
    wait_for(lambda: "uiDownload" not in status(programs), what="the emptied download slot")
    assert (ui_dir(programs) / ".build").read_text() == "e2e-ui-good"


@pytest.mark.parametrize("bundle, expected", [
    ({"files": {"index.html": "x", "../x": "evil"}}, "Bundle entry leaves the bundle: ../x"),
    ({"files": {"index.html": "x"}, "links": {"escape": ".."}}, "Bundle entry is a link: escape"),
    ({"files": {"site/index.html": "x"}}, "Bundle missing index.html"),
    ({"sha256_upper": True}, "SHA256 mismatch: expected "),
])
def test_bad_bundles_change_nothing(programs, cloud, bundle, expected):
    manifest = cloud.set_ui_bundle(**bundle)
    # An earlier, incomplete interface folder (no index.html) stays as it was.
    ui_dir(programs).mkdir(parents=True)
    (ui_dir(programs) / "keep.txt").write_text("old")
    agent = start_agent(programs, cloud)
    wait_for(lambda: "[UI] Failed to download bundle: " in log_text(agent), timeout=60,
             what="the refused bundle")
    assert f"[UI] Failed to download bundle: {expected}" in log_text(agent)
    if bundle.get("sha256_upper"):
        got = manifest["sha256"].lower()
        assert f"SHA256 mismatch: expected {manifest['sha256']}, got {got}" in log_text(agent)
    assert sorted(p.name for p in ui_dir(programs).iterdir()) == ["keep.txt"]
    # The start's check and the background updater's first one may both be refusing it: each
    # takes its staging folder with it.
    wait_for(lambda: staging_dirs(programs) == [], what="the staging folders to go")
    assert sorted(p.name for p in ui_dir(programs).iterdir()) == ["keep.txt"]
    assert not (ui_dir(programs).parent / "x").exists()
    assert not (programs.config_dir / ".config" / "x").exists()


def write_state(programs, record):
    slot_root(programs).mkdir(parents=True, exist_ok=True)
    path = slot_root(programs) / "update-state.json"
    path.write_text(json.dumps(record, indent=2))
    return path


ACTIVATING = {"current_slot": "slot-b", "current_build": "bbbbbbbbbbbb", "pending_slot": "slot-a",
              "pending_build": "cccccccccccc", "state": "activating", "rollback_from": "slot-a",
              "consecutive_boot_failures": 2, "last_check": "2026-01-01T00:00:00Z"}


def heartbeats(cloud):
    return sum(1 for e in cloud.journal() if e["path"] == "/api/endpoints/heartbeat")


def test_activated_build_is_confirmed_after_a_heartbeat(programs, cloud):
    path = write_state(programs, ACTIVATING)
    agent = start_agent(programs, cloud)
    wait_for(lambda: "[Updater] Health check passed, update confirmed" in log_text(agent),
             timeout=60, what="the confirmation")
    record = json.loads(path.read_text())
    want = {k: v for k, v in ACTIVATING.items() if k != "rollback_from"}
    want.update(state="idle", consecutive_boot_failures=0)
    assert record == want
    assert list(record) == ["current_slot", "current_build", "pending_slot", "pending_build",
                            "state", "consecutive_boot_failures", "last_check"]


def test_activating_without_rollback_slot_is_never_confirmed(programs, cloud):
    record = {k: v for k, v in ACTIVATING.items() if k != "rollback_from"}
    path = write_state(programs, record)
    before = path.read_text()
    agent = start_agent(programs, cloud, env={"TARNBECK_DAEMON_TIME_SCALE": "1000"})
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the daemon")
    wait_for(lambda: heartbeats(cloud) >= 3, what="several heartbeats")
    assert path.read_text() == before
    assert "[Updater]" not in log_text(agent)


def test_other_build_in_the_active_slot_is_announced(programs, cloud):
    slot = slot_root(programs) / "slot-b"
    slot.mkdir(parents=True)
    (slot / "tarnbeck-agent").write_bytes(b"\x7fELF another build")
    (slot / ".build").write_text("0123456789ab\n")
    (slot_root(programs) / "active").write_text("slot-b")
    agent = start_agent(programs, cloud)
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the daemon")
    assert re.search(r"\[Updater\] Redirecting to active slot build 0123456789ab "
                     r"\(we are [0-9a-f]{12}\)", log_text(agent)), log_text(agent)
    assert agent.poll() is None, "the agent keeps running as itself"
