"""The agent's update slots driven by the command line against the cloud stand-in as download
host: `agent status|install|update|rollback|clear-rejected|stop` and `update`, the signed
manifest, verified downloads and the rejected list."""
import json
import os
import subprocess

import pytest

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config
from pipe_client import pipe_socket_path

KEY = "e2e-platform"


@pytest.fixture
def host(programs, cloud, tmp_path):
    programs.api_url = cloud.url
    # The agent commands take the cloud from the configuration file, not the environment.
    config = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(f'api_url = "{cloud.url}"\n')
    b1 = subprocess.run([str(programs.require("tarnbeck-agent")), "--build-id"],
                        capture_output=True, text=True, check=True).stdout.strip()
    # B1 is this build's agent. The sanitizer build's program is far too large to archive and
    # download in every test, so the archive holds a small program that runs it.
    b1_program = tmp_path / "b1-agent"
    b1_program.write_text(f"#!/bin/sh\nexec '{programs.require('tarnbeck-agent')}' \"$@\"\n")
    b1_program.chmod(0o755)
    b2_program = tmp_path / "b2-agent"
    b2_program.write_text("#!/bin/sh\nif [ \"$1\" = --build-id ]; then echo B2; fi\n")
    b2_program.chmod(0o755)

    def publish(which, **faults):
        program = b1_program if which == "B1" else b2_program
        build = b1 if which == "B1" else "B2"
        return cloud.set_agent_builds(build=build, program=str(program), platform_key=KEY,
                                      **faults)
    return {"b1": b1, "publish": publish}


def run(programs, *args):
    return programs.run("tarnbeck", *args, env={"TARNBECK_AGENT_PLATFORM_KEY": KEY}, timeout=120)


def slots(programs):
    return programs.config_dir / "bin"


def binary_requests(cloud):
    return [e for e in cloud.journal() if e["path"].startswith("/binaries/")]


def test_install_update_and_already_current(programs, cloud, host):
    status = run(programs, "agent", "status")
    assert status.returncode == 0, status.stderr
    assert "Agent: not installed" in status.stderr

    host["publish"]("B1", kind="zip")
    installed = run(programs, "agent", "install")
    assert installed.returncode == 0, installed.stderr
    assert "SHA-256 verified." in installed.stderr
    root = slots(programs)
    program = root / "slot-a" / "tarnbeck-agent"
    assert os.access(program, os.X_OK)
    answer = subprocess.run([str(program), "--build-id"], capture_output=True, text=True)
    assert answer.stdout.strip() == host["b1"]
    assert (root / "slot-a" / ".build").read_text() == host["b1"]
    assert (root / "active").read_text() == "slot-a"
    state = json.loads((root / "update-state.json").read_text())
    assert list(state) == ["current_slot", "current_build", "state",
                           "consecutive_boot_failures", "last_check"]
    assert not list((root / "slot-a").glob(".download-*"))

    host["publish"]("B2", kind="tar.gz")
    updated = run(programs, "agent", "update")
    assert updated.returncode == 0, updated.stderr
    assert (root / "active").read_text() == "slot-b"
    answer = subprocess.run([str(root / "slot-b" / "tarnbeck-agent"), "--build-id"],
                            capture_output=True, text=True)
    assert answer.stdout.strip() == "B2"
    again = run(programs, "agent", "update")
    assert again.returncode == 0, again.stderr
    assert "Already up to date (B2)." in again.stderr


def slot_files(root):
    """Every file below the slot root with its content, to show that nothing changed."""
    return {p.relative_to(root).as_posix(): p.read_bytes()
            for p in sorted(root.rglob("*")) if p.is_file() and p.name != "update.lock"}


@pytest.fixture
def installed(programs, cloud, host):
    """B1 installed in slot-a."""
    host["publish"]("B1")
    result = run(programs, "agent", "install")
    assert result.returncode == 0, result.stderr
    return slots(programs)


@pytest.mark.parametrize("fault", [{"tamper": True}, {"no_signature": True}])
def test_unsigned_manifest_is_refused(programs, cloud, installed, host, fault):
    before = slot_files(installed)
    fetched = len(binary_requests(cloud))
    host["publish"]("B2", **fault)
    result = run(programs, "agent", "update")
    assert result.returncode != 0
    assert "Refusing agent manifest: " in result.stderr, result.stderr
    assert "signature" in result.stderr
    assert len(binary_requests(cloud)) == fetched
    assert slot_files(installed) == before


@pytest.mark.parametrize("fault,message", [
    ({"body_delta": 1}, "Download exceeded manifest size: expected "),
    ({"body_delta": -1}, "Download size mismatch: expected "),
    ({"wrong_digest": True}, "SHA-256 mismatch: expected "),
])
def test_bad_download_leaves_the_slots(programs, cloud, installed, host, fault, message):
    host["publish"]("B2", **fault)
    result = run(programs, "agent", "update")
    assert result.returncode != 0
    assert message in result.stderr, result.stderr
    assert not list(installed.glob("slot-*/.download-*"))
    assert (installed / "active").read_text() == "slot-a"
    assert not (installed / "slot-b" / ".build").exists()


def test_rejected_program_is_refused_and_rollback(programs, cloud, host):
    host["publish"]("B1")
    assert run(programs, "agent", "install").returncode == 0
    host["publish"]("B2")
    assert run(programs, "agent", "update").returncode == 0
    root = slots(programs)
    state = json.loads((root / "update-state.json").read_text())
    state["rollback_from"] = "slot-a"
    (root / "update-state.json").write_text(json.dumps(state))
    rolled = run(programs, "agent", "rollback")
    assert rolled.returncode == 0, rolled.stderr
    assert f"Rolling back: slot-b (B2) \u2192 slot-a ({host['b1']})\n" in rolled.stdout
    assert (root / "active").read_text() == "slot-a"
    entries = json.loads((root / "rejected.json").read_text())["entries"]
    assert [e["reason"] for e in entries] == ["rollback_triggered"]

    # B2's program is on the list now: the automatic path must not take it again... nor a
    # hand install without clearing (the check runs before anything is unpacked).
    (root / "slot-b" / "tarnbeck-agent").unlink()
    (root / "slot-a" / "tarnbeck-agent").unlink()
    refused = run(programs, "agent", "install")
    assert refused.returncode != 0
    assert "matches a rejected entry" in refused.stderr
    assert (root / "active").read_text() == "slot-a"

    first = run(programs, "agent", "clear-rejected")
    assert "Cleared the rejected-build marker" in first.stdout
    second = run(programs, "agent", "clear-rejected")
    assert second.stdout == "No active rejected-build entries to clear.\n"


def test_rollback_without_state_writes_nothing(programs, cloud):
    root = slots(programs)
    root.mkdir(parents=True)
    result = run(programs, "agent", "rollback")
    assert result.returncode != 0
    assert "No rollback slot available" in result.stderr
    assert sorted(p.name for p in root.iterdir()) == []


def test_legacy_marker_becomes_rejected_list(programs, cloud):
    root = slots(programs)
    (root / "slot-a").mkdir(parents=True)
    (root / "slot-a" / "tarnbeck-agent").write_bytes(b"program")
    (root / "rejected").write_text("b1\nb2\n")
    status = run(programs, "agent", "status")
    assert status.returncode == 0, status.stderr
    assert "Rejected builds (2):" in status.stderr
    entries = json.loads((root / "rejected.json").read_text())["entries"]
    assert [(e["labeled_sha"], e["reason"], "sha256" in e) for e in entries] == [
        ("b1", "fast_crash", False), ("b2", "fast_crash", False)]
    assert not (root / "rejected").exists()
    first = run(programs, "agent", "clear-rejected")
    assert first.stdout == ("Cleared the rejected-build marker \u2014 the next update check can "
                            "re-install the latest build.\n")
    second = run(programs, "agent", "clear-rejected")
    assert second.stdout == "No active rejected-build entries to clear.\n"
    assert not (root / "rejected.json").exists()


def test_update_installs_agent_and_ui(programs, cloud, host):
    host["publish"]("B2")
    result = run(programs, "update")
    assert result.returncode == 0, result.stderr
    assert "Downloading UI " in result.stderr
    assert result.stderr.endswith("Update complete.\n")
    # The agent landed in the active slot, which names its build.
    root = slots(programs)
    active = (root / "active").read_text()
    assert os.access(root / active / "tarnbeck-agent", os.X_OK)
    assert (root / active / ".build").read_text().strip()
    assert (programs.config_dir / ".config" / "tarnbeck" / "ui" / ".build").exists()
    again = run(programs, "update")
    assert again.returncode == 0, again.stderr
    assert "UI already up to date (" in again.stderr


def test_stop_without_agent(programs, cloud):
    result = run(programs, "agent", "stop")
    assert (result.returncode, result.stderr) == (0, "Agent daemon is not running.\n")


def test_stop_running_agent(programs, cloud):
    programs.api_url = cloud.url
    write_paired_config(programs, cloud)
    agent = programs.start("tarnbeck-agent", "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
    wait_for(lambda: pipe_socket_path(programs.runtime_dir).exists(), what="the agent's pipe")
    result = run(programs, "agent", "stop")
    assert result.returncode == 0, result.stderr
    assert result.stderr == "Shutdown signal sent to agent daemon.\nAgent stopped.\n"
    agent.wait(timeout=30)
