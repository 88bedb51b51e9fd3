"""The agent's signaling connection as a real agent process keeps it with the stand-in's signaling
WebSocket: registration and what the log shows of it, keep-alive and reconnection, a token
rejected and then replaced on disk, transfer progress of a pipe transfer from both sides, the
heartbeat's and the pipe's connected flag, and shutdown.

The daemon's time scale setting speeds the client's keep-alive, back-off and handshake time-out
along with the heartbeat; log lines show the unscaled values."""
import json
import os
import secrets
import signal
import tomllib
import urllib.parse

from agent_helpers import (LOOPBACK_PEERS, RUNNING, log_text, stop_agents, wait_for,
                           write_paired_config)
from conftest import Programs
from pipe_client import pipe_request, pipe_socket_path

AGENT = "tarnbeck-agent"
# 30 s of keep-alive take 1.5 s, the 20 s handshake limit 1 s.
SCALE = {"TARNBECK_DAEMON_TIME_SCALE": "20"}
PEER_ID_LINE = "P2P node started with peer ID: "


def config_file(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def on_disk(programs):
    """The endpoint token and id in the agent's "config.toml"."""
    cfg = tomllib.loads(config_file(programs).read_text())
    return cfg.get("endpoint_token") or cfg.get("token"), cfg["endpoint_id"]


def peer_id_of(agent):
    text = log_text(agent)
    start = text.index(PEER_ID_LINE) + len(PEER_ID_LINE)
    return text[start:text.index("\n", start)].strip()


def start_agent(programs, cloud, env=SCALE):
    """A paired agent (registered by its start); returns (process, endpoint id, token) once it
    runs."""
    programs.api_url = cloud.url
    write_paired_config(programs, cloud, name="box")
    agent = programs.start(AGENT, "dev", env=env)
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
    token, endpoint = on_disk(programs)
    return agent, endpoint, token


def start_agent_with_token(programs, cloud, token, env=SCALE):
    """An agent of an endpoint that the stand-in knows, holding |token| from the start."""
    status, _, body = cloud.request("POST", "/api/endpoints/register-authenticated",
                                    json.dumps({"endpointName": "box", "endpointType": "desktop"}),
                                    {"Content-Type": "application/json"})
    assert status == 200, body
    endpoint = json.loads(body)["data"]["endpoint"]["id"]
    cloud.set_signaling_token(endpoint, token)
    programs.api_url = cloud.url
    path = config_file(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'api_url = "{cloud.url}"\nendpoint_token = "{token}"\n'
                    f'endpoint_id = "{endpoint}"\nendpoint_name = "box"\n')
    path.chmod(0o600)
    agent = programs.start(AGENT, "dev", env=env)
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
    return agent, endpoint


def upgrades(cloud, endpoint):
    """The signaling upgrade requests of |endpoint| in the journal, each as (seq, token)."""
    prefix = f"/api/signaling/{endpoint}?"
    out = []
    for entry in cloud.journal():
        if entry["path"].startswith(prefix):
            query = urllib.parse.parse_qs(entry["path"][len(prefix):], keep_blank_values=True)
            out.append((entry["seq"], query.get("token", [None])[0]))
    return out


def in_texts(cloud, endpoint):
    """The agent's text frames, parsed, with their journal times: [(time, record)]."""
    return [(f["time"], json.loads(f["data"])) for f in cloud.signaling_frames(endpoint)
            if f["direction"] == "in" and f["type"] == "text"]


def wait_line(agent, line, after=0, timeout=60):
    """Waits until |line| is in the agent's log at or past offset |after|; returns its offset."""
    def found():
        at = log_text(agent).find(line, after)
        return at + 1 if at >= 0 else 0
    return wait_for(found, timeout=timeout, what=repr(line)) - 1


def wake_heartbeat(programs):
    """A local state change (a key-pinning reset over the pipe) wakes the heartbeat at once."""
    _, ack = pipe_request(pipe_socket_path(programs.runtime_dir), {"type": "epk_reset"})
    assert ack == {"type": "epk_action_ack"}, ack


def find_key(value, key):
    if isinstance(value, dict):
        if key in value:
            return value[key]
        for v in value.values():
            found = find_key(v, key)
            if found is not None:
                return found
    return None


# ---------------------------------------------------------------------------------------------
# Registration


def test_registers_first_and_never_logs_the_token(programs, cloud):
    # A token with bytes that mean something in a query: it must arrive whole.
    token = "sTk+/=&" + secrets.token_hex(16)
    # Unscaled: the first connection is the one under test, and a 1 s handshake limit can pass
    # on a loaded machine, leaving only the reconnect's lines.
    agent, endpoint = start_agent_with_token(programs, cloud, token, env={})
    first = cloud.wait_signaling(endpoint=endpoint, direction="in", type="text")[0]
    assert first["data"] == json.dumps({"type": "register", "peerId": peer_id_of(agent)},
                                       separators=(",", ":"))
    wait_line(agent, "[Signaling] Registered successfully")
    wait_line(agent, "Connected to signaling server")
    assert upgrades(cloud, endpoint)[0][1] == token

    text = log_text(agent)
    ws_url = "ws://" + cloud.url.split("://", 1)[1]
    assert (f"[Signaling] Connecting to {ws_url}/api/signaling/{endpoint}?role=agent&"
            f"token=<redacted> (endpoint: {endpoint})") in text
    forms = {token, urllib.parse.quote(token, safe=""), urllib.parse.quote_plus(token)}
    forms |= {token[i:i + 8] for i in range(len(token) - 7)}
    leaked = sorted(f for f in forms if f in text)
    assert not leaked, leaked

    # The pipe's status shows the connection.
    _, status = pipe_request(pipe_socket_path(programs.runtime_dir), {"type": "get_status"})
    assert find_key(status, "signaling_connected") is True, status


# ---------------------------------------------------------------------------------------------
# Keep-alive and reconnection


def test_missed_pongs_close_the_connection_and_it_comes_back(programs, cloud):
    agent, endpoint, _ = start_agent(programs, cloud)
    wait_line(agent, "[Signaling] Registered successfully")
    before = len(upgrades(cloud, endpoint))
    cloud.set_signaling_pongs(False)
    at = wait_line(agent, "[Signaling] Missed pong (1/2)")
    at = wait_line(agent, "[Signaling] Missed pong (2/2)", at)
    at = wait_line(agent, "[Signaling] Connection appears dead, closing", at)
    cloud.set_signaling_pongs(True)
    wait_line(agent, "[Signaling] Reconnected successfully, status: 101", at)
    wait_for(lambda: len(upgrades(cloud, endpoint)) > before, what="a new upgrade request")
    cloud.wait_signaling(endpoint=endpoint, connected=True)


def test_unavailable_server_backs_off_and_heartbeat_warns(programs, cloud):
    agent, endpoint, _ = start_agent(programs, cloud)
    wait_line(agent, "[Signaling] Registered successfully")
    # Long enough an outage (1 + 2 + 4 + 8 + 16 s of back-off) for a heartbeat to see it.
    cloud.script_signaling_upgrades([503] * 5)
    cloud.drop_signaling(endpoint)
    at = wait_line(agent, "[Signaling] Reconnect attempt 1 in 1000ms")
    wake_heartbeat(programs)
    wait_line(agent, "[Daemon] Signaling is disconnected — browser connections will fail until "
                     "reconnected", at)
    for attempt, delay in [(2, 2000), (3, 4000), (4, 8000), (5, 16000), (6, 32000)]:
        at = wait_line(agent, f"[Signaling] Reconnect attempt {attempt} in {delay}ms", at)
    wait_line(agent, "[Signaling] Reconnected successfully, status: 101", at)
    assert "stopping reconnect" not in log_text(agent)


def test_rejected_reconnect_waits_for_a_new_token_on_disk(programs, cloud):
    agent, endpoint, old_token = start_agent(programs, cloud)
    wait_line(agent, "[Signaling] Registered successfully")
    cloud.script_signaling_upgrades([401])
    cloud.drop_signaling(endpoint)
    at = wait_line(agent, "[Signaling] Server rejected connection (")
    assert "), stopping reconnect" in log_text(agent)[at:].splitlines()[0]
    rejected_seq = upgrades(cloud, endpoint)[-1][0]

    # A new token written to config.toml (as a re-login does); the cloud then refuses the old
    # one, so the next heartbeat is rejected and the agent adopts the token on disk.
    new_token = "renewed-" + secrets.token_hex(12)
    path = config_file(programs)
    path.write_text(path.read_text().replace(old_token, new_token))
    cloud.set_signaling_token(endpoint, new_token)
    cloud.revoke_token(old_token)
    wake_heartbeat(programs)
    wait_line(agent, "Hot-swapping token", at)
    wait_line(agent, "[Signaling] Reconnected successfully, status: 101", at)
    later = [tok for seq, tok in upgrades(cloud, endpoint) if seq > rejected_seq]
    # Nothing was tried between the rejection and the new token, and the new token was used.
    assert later and set(later) == {new_token}, later
    cloud.wait_signaling(endpoint=endpoint, connected=True)
    assert new_token not in log_text(agent)


# ---------------------------------------------------------------------------------------------
# Transfer progress, the heartbeat's flag and shutdown


def start_two_agents(binary_dir, root, cloud, folders):
    """Agents "box-a" (share "Outbox") and "box-b" (share "Inbox") that send in chunks of
    1 MiB, started one after the other; returns {name: (programs, process)} once box-b admits
    box-a as a paired peer."""
    started = {}
    try:
        for name, share in [("box-a", "Outbox"), ("box-b", "Inbox")]:
            programs = Programs(binary_dir, root / name)
            programs.api_url = cloud.url
            path = write_paired_config(programs, cloud, name=name, shares=[(share, folders[name])])
            path.write_text(path.read_text() + "\n[transfer]\nchunk_size = 1048576\n")
            proc = programs.start(AGENT, "dev", env=LOOPBACK_PEERS)
            started[name] = (programs, proc)
            wait_for(lambda: RUNNING in log_text(proc), timeout=60, what=f"agent {name}")
        wait_line(started["box-b"][1], "[PeerGate] Authorized 2 paired peer(s)")
    except BaseException:
        stop_agents(started)
        raise
    return started


def test_pipe_transfer_progress_reaches_the_cloud_from_both_sides(binary_dir, tmp_path, cloud):
    folders = {"box-a": tmp_path / "box-a-Outbox", "box-b": tmp_path / "box-b-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    started = start_two_agents(binary_dir, tmp_path, cloud, folders)
    try:
        ids = {name: on_disk(programs)[1] for name, (programs, _) in started.items()}
        for name, (_, proc) in started.items():
            wait_line(proc, "[Signaling] Registered successfully")
        programs, sender = started["box-a"]
        source = folders["box-a"] / "progress.bin"
        # 16 chunks of 1 MiB at 2 MiB/s: seconds, so each side reports more than once.
        source.write_bytes(os.urandom(16 * 1024 * 1024 + 5))
        _, last = pipe_request(pipe_socket_path(programs.runtime_dir),
                               {"type": "transfer", "source_path": str(source),
                                "dest_uri": "box-b:Inbox/", "bwlimit": 2 * 1024 * 1024})
        assert last["type"] == "completed", last
        assert (folders["box-b"] / "progress.bin").read_bytes() == source.read_bytes()

        record = next(json.loads(e["body"]) for e in cloud.journal()
                      if e["path"] == "/api/transfers/p2p/record"
                      and json.loads(e["body"]).get("fileName") == "progress.bin")
        transfer_id = record["transferId"]
        for name, side in [("box-a", "sender"), ("box-b", "receiver")]:
            cloud.wait_signaling(endpoint=ids[name], direction="in", contains='"completed"')
            sent = [(t, m) for t, m in in_texts(cloud, ids[name])
                    if m.get("type") == "transfer-progress" and m.get("transferId") == transfer_id]
            assert sent, f"no progress from the {side}"
            assert {m.get("source") for _, m in sent} == {side}, sent
            assert sent[-1][1]["status"] == "completed", sent[-1]
            # Throttled: at most one running update per 900 ms. Stage changes go out at once
            # (the final status, and "verifying", which the receiver flushes explicitly).
            times = [t for t, m in sent if m["status"] == "transferring"]
            # The sender is paced by the limit and reports for seconds; the receiver may take
            # in what was sent in bursts, so a single running update of its own is allowed.
            assert len(times) >= (2 if side == "sender" else 1), sent
            # Arrival times at the stand-in jitter with the machine's load, so the throttle is
            # checked by the count over the span: at most one update per 900 ms, give or take
            # one late delivery at each end.
            span = times[-1] - times[0]
            assert len(times) <= span / 0.9 + 2, (side, len(times), span)

        # The heartbeat reports the connection.
        wake_heartbeat(programs)
        wait_for(lambda: any(json.loads(e["body"]).get("signalingConnected") is True
                             for e in cloud.journal()
                             if e["path"] == "/api/endpoints/heartbeat"
                             and json.loads(e["body"]).get("endpointId") == ids["box-a"]),
                 what="a heartbeat with signalingConnected true")

        # After SIGTERM the connection is not opened again.
        os.killpg(sender.pid, signal.SIGTERM)
        assert sender.wait(timeout=60) == 0, log_text(sender)
        cloud.wait_signaling(endpoint=ids["box-a"], connected=False)
        text = log_text(sender)
        stop = text.index("Received SIGTERM, shutting down...")
        assert "Reconnect attempt" not in text[stop:], text[stop:]
    finally:
        stop_agents(started)
