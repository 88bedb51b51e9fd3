"""The agent's update slots driven by the command line against the cloud stand-in as download
host: `agent status|install|update|rollback|clear-rejected|stop` and `update`, the signed
manifest, verified downloads and the rejected list."""
import json
import os
import subprocess

import pytest

KEY = "e2e-platform"


@pytest.fixture
def host(programs, cloud, tmp_path):
    programs.api_url = cloud.url
    b1 = subprocess.run([str(programs.require("tarnbeck-agent")), "--build-id"],
                        capture_output=True, text=True, check=True).stdout.strip()
    b2_program = tmp_path / "b2-agent"
    b2_program.write_text("#!/bin/sh\nif [ \"$1\" = --build-id ]; then echo B2; fi\n")
    b2_program.chmod(0o755)

    def publish(which, **faults):
        program = programs.require("tarnbeck-agent") if which == "B1" else b2_program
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


@pytest.mark.parametrize("fault", [{"tamper": True}, {"no_signature": True}])
def test_unsigned_manifest_is_refused(programs, cloud, host, fault):
    host["publish"]("B2", **fault)
    result = run(programs, "agent", "install")
    assert result.returncode != 0
    assert "signature" in result.stderr
    assert binary_requests(cloud) == []
    assert not (slots(programs) / "active").exists()


@pytest.mark.parametrize("fault,message", [
    ({"body_delta": 1}, "Download exceeded manifest size: expected "),
    ({"body_delta": -1}, "Download size mismatch: expected "),
    ({"wrong_digest": True}, "SHA-256 mismatch: expected "),
])
def test_bad_download_leaves_the_slots(programs, cloud, host, fault, message):
    host["publish"]("B2", **fault)
    result = run(programs, "agent", "install")
    assert result.returncode != 0
    assert message in result.stderr, result.stderr
    root = slots(programs)
    assert not list(root.glob("slot-*/.download-*"))
    assert not (root / "active").exists()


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
    assert f"Rolling back: slot-b (B2) \u2192 slot-a ({host['b1']})" in rolled.stdout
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


def test_rollback_without_state_and_legacy_marker(programs, cloud, host):
    root = slots(programs)
    root.mkdir(parents=True)
    result = run(programs, "agent", "rollback")
    assert result.returncode != 0
    assert "No rollback slot available" in result.stderr
    assert sorted(p.name for p in root.iterdir()) == []
    (root / "rejected").write_text("b1\nb2\n")
    cleared = run(programs, "agent", "clear-rejected")
    assert "Cleared the rejected-build marker" in cleared.stdout
    assert not (root / "rejected").exists()


def test_update_installs_agent_and_ui(programs, cloud, host):
    host["publish"]("B2")
    result = run(programs, "update")
    assert result.returncode == 0, result.stderr
    assert "Downloading UI " in result.stderr
    assert result.stderr.endswith("Update complete.\n")
    assert (programs.config_dir / "ui" / ".build").exists()
    again = run(programs, "update")
    assert again.returncode == 0, again.stderr
    assert "UI already up to date (" in again.stderr


def test_stop_without_agent(programs, cloud):
    result = run(programs, "agent", "stop")
    assert (result.returncode, result.stderr) == (0, "Agent daemon is not running.\n")
