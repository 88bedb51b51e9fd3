"""The agent daemon as a real process against the cloud stand-in: start-up and shutdown, the
first heartbeat's exits (newer API, persistently rejected token, deleted endpoint), the loop's
heartbeat outcomes, and two agents of one account admitting each other through the peer gate.

Long cloud schedules (3 s and 60 s retries, the 1800 s persistence rule, the connectivity
delays) run through the daemon's time scale setting instead of real waiting."""
import json
import os
import re
import signal
import subprocess
import tomllib
from pathlib import Path

import pytest

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config
from conftest import Programs

AGENT = "tarnbeck-agent"
FAST = {"TARNBECK_DAEMON_TIME_SCALE": "1000"}
# For the 1800 s persistence rule: at 1000 times it is 1.8 s, which the retries before it can
# take on a loaded machine, so the exit would come before the rejections the test checks.
# At 100 times it is 18 s.
PERSISTENCE = {"TARNBECK_DAEMON_TIME_SCALE": "100"}


def start_agent(programs, cloud, env=None):
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="box")
    agent = programs.start(AGENT, "dev", env=env)
    return agent, config


def heartbeats(cloud):
    return [json.loads(e["body"]) for e in cloud.journal()
            if e["path"] == "/api/endpoints/heartbeat"]


def heartbeat_answer(endpoint_id):
    return {"success": True, "data": {
        "status": "ok", "timestamp": "2024-01-01T00:00:00Z",
        "endpoint": {"id": endpoint_id, "name": "box", "type": "desktop", "status": "online"}}}


@pytest.mark.parametrize("sig, line", [(signal.SIGINT, "Received SIGINT, shutting down..."),
                                       (signal.SIGTERM, "Received SIGTERM, shutting down...")])
def test_paired_agent_runs_and_stops(programs, cloud, sig, line):
    agent, config = start_agent(programs, cloud)
    wait_for(lambda: RUNNING in log_text(agent), what="the running line")
    text = log_text(agent)
    assert text.index("Starting endpoint daemon...") < text.index("P2P node started with peer ID")
    assert "Heartbeat sent successfully" in text
    beats = heartbeats(cloud)
    assert beats, "no heartbeat reached the cloud"
    first = beats[0]
    assert first["signalingConnected"] is False
    assert first["peerId"] in text
    assert any("/tcp/" in a for a in first["multiaddrs"])
    assert any("/quic-v1" in a for a in first["multiaddrs"])
    pid_file = config.parent / "tarnbeck.pid"
    assert pid_file.read_text() == str(agent.pid)
    # The configuration holding the token is the owner's alone.
    assert (config.stat().st_mode & 0o777) == 0o600
    assert (config.parent.stat().st_mode & 0o777) == 0o700

    os.killpg(agent.pid, sig)
    assert agent.wait(timeout=30) == 0, log_text(agent)
    text = log_text(agent)
    assert line in text
    assert text.index(line) < text.index("Shutting down...")
    assert not pid_file.exists()


def test_newer_cloud_api_exits_42(programs, cloud):
    cloud.script("POST", "/api/endpoints/heartbeat",
                 [{"status": 200, "headers": {"X-Tarnbeck-API-Version": "2.0.0"},
                   "json": heartbeat_answer("ep-1")}])
    agent, config = start_agent(programs, cloud)
    assert agent.wait(timeout=60) == 42, log_text(agent)
    text = log_text(agent)
    assert "Exiting with code 42 to trigger supervisor update." in text
    assert RUNNING not in text
    assert (config.parent / "tarnbeck.pid").exists()  # no shutdown sequence


def test_startup_token_rejected_persistently_exits_43(programs, cloud):
    cloud.script("POST", "/api/endpoints/heartbeat", [{"status": 401}] * 200)
    agent, config = start_agent(programs, cloud, env=PERSISTENCE)
    assert agent.wait(timeout=180) == 43, log_text(agent)
    text = log_text(agent)
    for attempt in (1, 2, 3):
        assert f"Initial heartbeat returned 401 (attempt {attempt}/4)" in text
    assert "Suppressing startup auth-failure exit: streak=" in text
    assert "[UNPAIR-TRACE] [Daemon] Startup heartbeat was persistently rejected" in text
    assert "Exiting with code 43" in text
    assert RUNNING not in text
    assert tomllib.loads(config.read_text()).get("endpoint_token"), config.read_text()  # the credentials stay


def test_startup_401_then_success_goes_on(programs, cloud):
    cloud.script("POST", "/api/endpoints/heartbeat", [{"status": 401}, {"status": 401}])
    agent, _ = start_agent(programs, cloud, env=FAST)
    wait_for(lambda: RUNNING in log_text(agent), what="the running line")
    text = log_text(agent)
    assert "(attempt 2/4)" in text and "(attempt 3/4)" not in text


def test_startup_404_clears_credentials(programs, cloud):
    cloud.script("POST", "/api/endpoints/heartbeat", [{"status": 404}])
    agent, config = start_agent(programs, cloud)
    assert agent.wait(timeout=60) == 1, log_text(agent)
    text = log_text(agent)
    assert ("[UNPAIR-TRACE] [Daemon] endpoint deleted from cloud — clearing credentials and "
            "shutting down.") in text
    assert "[UNPAIR-TRACE] daemon clear_endpoint_credentials" in text
    assert "Error: endpoint deleted from cloud" in text
    stored = tomllib.loads(config.read_text())
    assert "endpoint_token" not in stored and "endpoint_id" not in stored
    assert "ed25519_private_key" in stored  # the device identity stays


def test_loop_401s_back_off_then_exit_43(programs, cloud):
    # The start-up heartbeat is answered by the real route, every later one with 401.
    cloud.script("POST", "/api/endpoints/heartbeat", [{}] + [{"status": 401}] * 50)
    agent, config = start_agent(programs, cloud,
                                env=dict(PERSISTENCE, TARNBECK_LOG="tarnbeck_agent::daemon=debug"))
    assert agent.wait(timeout=180) == 43, log_text(agent)
    text = log_text(agent)
    assert RUNNING in text
    assert "Heartbeat 401 (1/3)" in text and "Heartbeat 401 (5/3)" in text
    # 30, 120, 600, 1800 s apart: the fifth rejection is the first that may exit.
    for delay in (30, 120, 600, 1800):
        assert f"Heartbeat outcome=AuthFailure → next attempt in {delay}s" in text
    assert "Suppressing auth-failure exit: streak=3/3" in text
    # A heartbeat the cloud's "registered" push wakes early can add a rejection to the streak
    # before the exit is due, so the exit may come at the fifth rejection or a later one; it
    # names the streak it saw last.
    exit_line = re.search(r"Cloud persistently rejected this endpoint's token \((\d+) consecutive "
                          r"401s", text)
    assert exit_line, text
    streak = int(exit_line.group(1))
    assert streak >= 5 and f"Heartbeat 401 ({streak}/3)" in text, streak
    assert (config.parent / "tarnbeck.pid").exists()


def test_loop_404_clears_credentials_and_shuts_down(programs, cloud):
    cloud.script("POST", "/api/endpoints/heartbeat", [{}, {"status": 404}])
    agent, config = start_agent(programs, cloud)
    assert agent.wait(timeout=60) == 0, log_text(agent)
    text = log_text(agent)
    assert "[UNPAIR-TRACE] [Daemon] endpoint deleted from cloud" in text
    assert "Shutting down..." in text
    assert "endpoint_token" not in tomllib.loads(config.read_text())
    assert not (config.parent / "tarnbeck.pid").exists()


def test_loop_transient_failures_keep_running(programs, cloud):
    cloud.script("POST", "/api/endpoints/heartbeat",
                 [{}, {"status": 503}, {"status": 503}, {"status": 200, "body": "{bad"}])
    agent, _ = start_agent(programs, cloud, env=dict(FAST, TARNBECK_LOG="tarnbeck_agent::daemon=debug"))
    wait_for(lambda: len(heartbeats(cloud)) >= 6, what="heartbeats after the failures")
    text = log_text(agent)
    for delay in (15, 30, 60):
        assert f"Heartbeat outcome=TransientFailure → next attempt in {delay}s" in text
    assert agent.poll() is None


def test_startup_transient_failure_starts_the_back_off(programs, cloud):
    # The cloud is down when the agent starts: the loop's back-off goes on from that failure.
    cloud.script("POST", "/api/endpoints/heartbeat", [{"status": 503}] * 3)
    agent, _ = start_agent(programs, cloud, env=dict(FAST, TARNBECK_LOG="tarnbeck_agent::daemon=debug"))
    wait_for(lambda: len(heartbeats(cloud)) >= 4, what="heartbeats after the failures")
    text = log_text(agent)
    for delay in (30, 60):
        assert f"Heartbeat outcome=TransientFailure → next attempt in {delay}s" in text
    assert "next attempt in 15s" not in text
    assert agent.poll() is None


def probe(programs, config, target):
    tool = programs.binary_dir / "apps/endpoint/agent/tarnbeck-peer-probe"
    done = subprocess.run([str(tool), str(config) if config else "-", target],
                          capture_output=True, text=True, timeout=60,
                          env=programs.env())
    assert done.stdout, done.stderr
    return json.loads(done.stdout)


def test_two_agents_admit_each_other_and_refuse_a_third(binary_dir, tmp_path, cloud):
    first = Programs(binary_dir, tmp_path / "first")
    second = Programs(binary_dir, tmp_path / "second")
    try:
        a, config_a = start_agent(first, cloud, env=FAST)
        wait_for(lambda: RUNNING in log_text(a), what="the first agent")
        b, config_b = start_agent(second, cloud, env=FAST)
        wait_for(lambda: RUNNING in log_text(b), what="the second agent")

        def listed():
            status, _, body = cloud.request("GET", "/api/endpoints/peers")
            rows = json.loads(body)["data"]
            return rows if sum(1 for r in rows if r.get("peerId")) >= 2 else None

        rows = wait_for(listed, what="both agents in the peer list")
        targets = {}
        for row in rows:
            tcp = [m for m in json.loads(row["multiaddrs"]) if "/tcp/" in m][0]
            tcp = tcp.replace("/ip4/0.0.0.0/", "/ip4/127.0.0.1/")
            targets[row["peerId"]] = f"{tcp}/p2p/{row['peerId']}"
        peer_a = [p for p in targets if p in log_text(a)][0]
        peer_b = [p for p in targets if p in log_text(b)][0]

        # Each gate admits the other agent (after at most one refresh) ...
        def admitted(config, target):
            answer = probe(first, config, target)
            gate_texts = ("not paired", "not yet loaded")
            if answer["ok"] and not any(t in (answer["error"] or "") for t in gate_texts):
                return answer
            return None

        wait_for(lambda: admitted(config_b, targets[peer_a]), timeout=60,
                 what="the first agent admitting the second")
        wait_for(lambda: admitted(config_a, targets[peer_b]), timeout=60,
                 what="the second agent admitting the first")
        # ... and refuses a node of no endpoint of the account.
        for target in (targets[peer_a], targets[peer_b]):
            third = wait_for(lambda: (lambda r: r if r["ok"] else None)(probe(first, None, target)),
                             timeout=60, what="an answer to the third node")
            assert third["success"] is False, third
            assert "peer is not paired to this endpoint's account" in third["error"], third
        assert "[PeerGate] Authorized" in log_text(a)
    finally:
        first.stop_all()
        second.stop_all()
