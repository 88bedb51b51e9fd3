"""The cloud task handler in a real agent, driven by the stand-in: pushes reach the loop (cancels,
heartbeat wakes, force-logout), share-link tasks and legacy file operations are refused as the
key-pinning state says, signed key rotations are stored as pending keys, and heartbeat answers
that offer another key or drop it send their pin alerts (an alert that finds signaling down is
logged as not sent) and block inbound transfers."""
import base64
import hashlib
import json
import os
import time
import tomllib

import pytest

from agent_helpers import RUNNING, log_text, start_paired_agents, stop_agents, wait_for
from agent_helpers import write_paired_config
from pipe_client import pipe_request, pipe_socket_path

ed25519 = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ed25519")
serialization = pytest.importorskip("cryptography.hazmat.primitives.serialization")

AGENT = "tarnbeck-agent"
# The daemon's debug lines include the health line that ends each heartbeat's handling.
DEBUG_LOG = "tarnbeck_agent::daemon=debug"


class OrgKey:
    """An organisation's Ed25519 key as the cloud holds it."""

    def __init__(self):
        self.key = ed25519.Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                 serialization.PublicFormat.Raw)
        self.public = base64.b64encode(raw).decode()
        self.fingerprint = base64.b64encode(hashlib.sha256(raw).digest()).decode()[:16]

    def rotation(self, new_key, timestamp_ms):
        """The "epk-rotate" push announcing |new_key| (an OrgKey), signed by this key."""
        payload = f"epk-rotate\n{new_key.public}\n{timestamp_ms}".encode()
        return {"type": "epk-rotate", "newPublicKey": new_key.public,
                "newFingerprint": new_key.fingerprint,
                "rotationSignature": base64.b64encode(self.key.sign(payload)).decode(),
                "timestamp": timestamp_ms}


def config_path(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def config_of(programs):
    return tomllib.loads(config_path(programs).read_text())


def endpoint_of(programs):
    return config_of(programs)["endpoint_id"]


def push(cloud, endpoint, **message):
    cloud.signaling_push(endpoint, text=json.dumps(message))


def wait_line(agent, line, after=0, timeout=60):
    """Waits until |line| is in the agent's log at or past offset |after|; returns its offset."""
    def found():
        at = log_text(agent).find(line, after)
        return at + 1 if at >= 0 else 0
    return wait_for(found, timeout=timeout, what=repr(line)) - 1


def sent_by_agent(cloud, endpoint, kind):
    """The agent's text messages of type |kind|, parsed, in order."""
    out = []
    for frame in cloud.signaling_frames(endpoint):
        if frame["direction"] == "in" and frame["type"] == "text":
            message = json.loads(frame["data"])
            if message.get("type") == kind:
                out.append(message)
    return out


def heartbeats(cloud, endpoint):
    return sum(1 for e in cloud.journal() if e["path"] == "/api/endpoints/heartbeat"
               and json.loads(e["body"]).get("endpointId") == endpoint)


def heartbeat_now(cloud, endpoint, agent):
    """A "shares-changed" push brings the next heartbeat at once (the regular one is 120 s
    away); returns once the agent has acted on its answer."""
    before = heartbeats(cloud, endpoint)
    mark = len(log_text(agent))
    push(cloud, endpoint, type="shares-changed", shares=[])
    wait_for(lambda: heartbeats(cloud, endpoint) > before, timeout=20,
             what="a heartbeat woken by the push")
    # The answer's effects are applied before the signaling health line of the same turn.
    wait_line(agent, "[Daemon] Health: signaling=", after=mark)


def start_agent(programs, cloud, shares=()):
    programs.api_url = cloud.url
    write_paired_config(programs, cloud, name="box", shares=shares)
    agent = programs.start(AGENT, "dev", env={"TARNBECK_LOG": DEBUG_LOG})
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
    wait_line(agent, "[Agent] Handler started")
    wait_line(agent, "[Signaling] Registered successfully")
    return agent, endpoint_of(programs)


def pin_key(cloud, programs, agent, endpoint, org):
    """The cloud turns key pinning on with |org|'s key; the agent pins it on first sight."""
    cloud.set_heartbeat_answer(endpoint, epkPublicKey=org.public, epkRequired=True,
                               orgId="org-1")
    heartbeat_now(cloud, endpoint, agent)
    wait_for(lambda: config_of(programs).get("epk_pinned_key") == org.public,
             what="the pinned key in config.toml")


# ---------------------------------------------------------------------------------------------
# Pushes that reach the loop


def test_pushes_reach_the_loop_and_force_logout_ends_the_agent(programs, cloud):
    agent, endpoint = start_agent(programs, cloud)

    push(cloud, endpoint, type="transfer-cancel", transferId="t1")
    wait_line(agent, "[Agent] Received transfer cancel: t1")
    wait_line(agent, "[Daemon] Received transfer cancel: t1")

    # "shares-changed" and "registered" each bring the next heartbeat at once.
    for message in ({"type": "shares-changed", "shares": []},
                    {"type": "registered", "success": True}):
        before = heartbeats(cloud, endpoint)
        push(cloud, endpoint, **message)
        wait_for(lambda: heartbeats(cloud, endpoint) > before, timeout=20,
                 what=f"a heartbeat after {message['type']}")

    push(cloud, endpoint, type="share-link-task", stagingId="stg-1", shareId="x", path="a.txt",
         isFolder=False, chunkSize=1048576, fileSize=5)
    cloud.wait_signaling(endpoint=endpoint, direction="in", type="text", contains='"stg-1"')
    assert sent_by_agent(cloud, endpoint, "share-link-error") == [
        {"type": "share-link-error", "stagingId": "stg-1",
         "error": "Share 'x' not found on this endpoint"}]

    push(cloud, endpoint, type="force-logout")
    wait_line(agent, "[Agent] Force-logout received from cloud — shutting down")
    assert agent.wait(timeout=60) == 0, log_text(agent)
    cfg = config_of(programs)
    assert not cfg.get("endpoint_token") and not cfg.get("token"), cfg


def test_events_pushed_in_a_burst_arrive_in_order(programs, cloud):
    agent, endpoint = start_agent(programs, cloud)
    # More events than the event queue holds.
    for n in range(150):
        push(cloud, endpoint, type="transfer-cancel", transferId=f"t-{n}")
    last = cloud.wait_signaling(endpoint=endpoint, direction="out", contains='"t-149"')[-1]
    wait_line(agent, "[Daemon] Received transfer cancel: t-149")
    text = log_text(agent)
    for prefix in ("[Agent] Received transfer cancel: ", "[Daemon] Received transfer cancel: "):
        seen = [line.split(prefix, 1)[1].strip() for line in text.splitlines() if prefix in line]
        assert seen == [f"t-{n}" for n in range(150)], prefix
    # The connection still reads and writes: a keep-alive ping goes out after the last push.
    cloud.wait_signaling(endpoint=endpoint, direction="in", contains='"ping"', after=last["seq"],
                         timeout=90)
    assert cloud.signaling_connected(endpoint)


# ---------------------------------------------------------------------------------------------
# Key pinning: refusals and rotations


def test_pinned_key_refusals_and_signed_rotations(programs, cloud, tmp_path):
    share = tmp_path / "docs"
    share.mkdir()
    agent, endpoint = start_agent(programs, cloud, shares=[("Docs", share)])
    org = OrgKey()
    pin_key(cloud, programs, agent, endpoint, org)
    cloud.wait_signaling(endpoint=endpoint, direction="in", contains='"first-seen"')
    alerts = sent_by_agent(cloud, endpoint, "epk-pin-alert")
    assert [a["reason"] for a in alerts] == ["first-seen"], alerts

    share_id = next(s["id"] for s in config_of(programs)["authorized_shares"])
    push(cloud, endpoint, type="share-link-task", stagingId="stg-2", shareId=share_id,
         path="a.txt", isFolder=False, chunkSize=1048576, fileSize=5)
    cloud.wait_signaling(endpoint=endpoint, direction="in", type="text", contains='"stg-2"')
    assert sent_by_agent(cloud, endpoint, "share-link-error")[-1]["error"] == (
        "EPK_TASK_AUTH_REQUIRED: share-link task is missing TarnSignet authorization")

    push(cloud, endpoint, type="fileops-request", requestId="f1",
         request={"op": "list", "shareId": share_id, "path": ""})
    cloud.wait_signaling(endpoint=endpoint, direction="in", type="text", contains='"f1"')
    assert sent_by_agent(cloud, endpoint, "fileops-response")[-1] == {
        "type": "fileops-response", "requestId": "f1",
        "data": {"error": "TarnSignet signature required", "success": False}}

    # A signed rotation is stored as the pending key and blocks until accepted.
    nxt = OrgKey()
    now_ms = int(time.time() * 1000)
    mark = len(log_text(agent))
    push(cloud, endpoint, **org.rotation(nxt, now_ms))
    wait_line(agent, "[Agent] EPK pending-accept state → true", after=mark)
    # The gate closes before the pending key is written, so the file may follow the line.
    cfg = wait_for(lambda: (c := config_of(programs)).get("epk_pending_key") and c,
                   what="the pending key in config.toml")
    assert cfg["epk_pending_key"] == nxt.public and cfg["epk_pinned_key"] == org.public
    assert org.public not in log_text(agent) and nxt.public not in log_text(agent)

    # The same rotation 31 s old changes nothing.
    before = config_path(programs).read_bytes()
    mark = len(log_text(agent))
    push(cloud, endpoint, **org.rotation(nxt, now_ms - 31_000))
    wait_line(agent, "[EPK] Rotation signature verification failed", after=mark)
    assert config_path(programs).read_bytes() == before

    # A rotation to the pinned key clears the pending one.
    mark = len(log_text(agent))
    push(cloud, endpoint, **org.rotation(org, int(time.time() * 1000)))
    wait_for(lambda: "epk_pending_key" not in config_of(programs),
             what="the pending key cleared")
    assert config_of(programs)["epk_pinned_key"] == org.public


# ---------------------------------------------------------------------------------------------
# Key pinning: heartbeat answers, pin alerts and the receiver


def test_a_pin_alert_while_signaling_is_down_is_reported_unsent(programs, cloud):
    agent, endpoint = start_agent(programs, cloud)
    org = OrgKey()
    # The next heartbeat waits until signaling is down for good; only answers after this one
    # bring the key.
    cloud.script("POST", "/api/endpoints/heartbeat", [{"hold": "pin-heartbeat"}])
    cloud.set_heartbeat_answer(endpoint, epkPublicKey=org.public, epkRequired=True,
                               orgId="org-1")
    mark = len(log_text(agent))
    push(cloud, endpoint, type="shares-changed", shares=[])
    wait_line(agent, "[Agent] Shares changed hint received", after=mark)
    cloud.set_signaling_token(endpoint, "ept_not-this-agent")
    cloud.drop_signaling(endpoint)
    wait_line(agent, "[Signaling] Server rejected connection", after=mark)
    cloud.release("pin-heartbeat")
    wait_for(lambda: config_of(programs).get("epk_pinned_key") == org.public,
             what="the pinned key in config.toml")
    wait_line(agent, "[EPK] Failed to send pin alert: Not connected", after=mark)
    assert "[EPK] Pin alert emitted" not in log_text(agent)[mark:]
    assert sent_by_agent(cloud, endpoint, "epk-pin-alert") == []


def test_changed_and_dropped_keys_alert_once_and_block_the_receiver(binary_dir, tmp_path, cloud,
                                                                    monkeypatch):
    monkeypatch.setenv("TARNBECK_LOG", DEBUG_LOG)
    folders = {"box-a": tmp_path / "a-Outbox", "box-b": tmp_path / "b-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    started = start_paired_agents(binary_dir, tmp_path, cloud,
                                  [("box-a", "Outbox", folders["box-a"]),
                                   ("box-b", "Inbox", folders["box-b"])])
    try:
        programs_b, agent_b = started["box-b"]
        programs_a, _ = started["box-a"]
        endpoint_b = endpoint_of(programs_b)
        wait_line(agent_b, "[Signaling] Registered successfully")
        org = OrgKey()
        pin_key(cloud, programs_b, agent_b, endpoint_b, org)

        # Another key offered: one "mismatch" alert naming both keys.
        other = OrgKey()
        cloud.set_heartbeat_answer(endpoint_b, epkPublicKey=other.public, epkRequired=True,
                                   orgId="org-1")
        heartbeat_now(cloud, endpoint_b, agent_b)
        cloud.wait_signaling(endpoint=endpoint_b, direction="in", contains='"mismatch"')
        mismatch = [a for a in sent_by_agent(cloud, endpoint_b, "epk-pin-alert")
                    if a["reason"] == "mismatch"]
        assert len(mismatch) == 1, mismatch
        assert mismatch[0]["pinnedFingerprint"] == org.fingerprint
        assert mismatch[0]["offeredFingerprint"] == other.fingerprint

        # The receiver now refuses inbound transfers.
        source = folders["box-a"] / "blocked.bin"
        source.write_bytes(os.urandom(4096))
        _, last = pipe_request(pipe_socket_path(programs_a.runtime_dir),
                               {"type": "transfer", "source_path": str(source),
                                "dest_uri": "box-b:Inbox/"})
        assert last["type"] != "completed", last
        assert "EPK_PENDING_ACCEPT: " in json.dumps(last, ensure_ascii=False), last
        assert not (folders["box-b"] / "blocked.bin").exists()

        # The key dropped: one "removal-attempted" alert, none on the next heartbeats.
        cloud.set_heartbeat_answer(endpoint_b, epkPublicKey=None, epkRequired=False,
                                   orgId="org-1")
        heartbeat_now(cloud, endpoint_b, agent_b)
        cloud.wait_signaling(endpoint=endpoint_b, direction="in",
                             contains='"removal-attempted"')
        heartbeat_now(cloud, endpoint_b, agent_b)
        heartbeat_now(cloud, endpoint_b, agent_b)
        # An alert is queued on the connection while its heartbeat is handled: once this later
        # answer is out, an alert of those heartbeats would be too.
        push(cloud, endpoint_b, type="share-link-task", stagingId="stg-end", shareId="x",
             path="a.txt", isFolder=False, chunkSize=1048576, fileSize=5)
        cloud.wait_signaling(endpoint=endpoint_b, direction="in", contains='"stg-end"')
        removal = [a for a in sent_by_agent(cloud, endpoint_b, "epk-pin-alert")
                   if a["reason"] == "removal-attempted"]
        assert len(removal) == 1, removal
        assert removal[0]["offeredFingerprint"] is None
        assert removal[0]["pinnedFingerprint"] == org.fingerprint
    finally:
        stop_agents(started)
