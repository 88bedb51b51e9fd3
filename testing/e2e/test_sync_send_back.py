"""Folder-sync send-backs served by a real agent: a requester of an inbound sync pair (the peer
probe, with a real transfer receiver, speaking as a paired endpoint) asks the agent to send files
of its share back. A file of 3 MiB travels inline, one of 70 MiB chunked; both arrive intact and
enter the agent's snapshot of the pair's reverse leg. A link that leads out of the share and a
missing file are counted failed while the other files are still sent."""
import json
import os
import subprocess

import pytest

from agent_helpers import api_get, b3sum, log_text, start_paired_agents, stop_agents, wait_for
from conftest import StandIn

PAIR = "pair-send-back"
MIB = 1024 * 1024


def b3sum_text(text):
    out = subprocess.run(["b3sum", "--no-names"], input=text, capture_output=True, text=True,
                         check=True)
    return out.stdout.strip()


def endpoint_of(cloud, name):
    return next(e for e in api_get(cloud, "/api/endpoints/peers") if e["name"] == name)


def share_of(cloud, endpoint_id):
    return next(s for s in api_get(cloud, "/api/shares") if s["endpointId"] == endpoint_id)


def tcp_target(endpoint):
    addrs = endpoint["multiaddrs"]
    if isinstance(addrs, str):
        addrs = json.loads(addrs)
    tcp = [m for m in addrs if "/tcp/" in m][0]
    return tcp.replace("/ip4/0.0.0.0/", "/ip4/127.0.0.1/") + "/p2p/" + endpoint["peerId"]


def config_dir(programs):
    return programs.config_dir / ".config" / "tarnbeck"


@pytest.fixture(scope="module")
def stand(binary_dir, tmp_path_factory):
    """Agent "sb-b" serves its share "Outbox" to the requester "sb-a" over an inbound pair. Agent
    "sb-a" ran once so that its peer id is paired, and is stopped: the probe speaks as it."""
    root = tmp_path_factory.mktemp("sendback")
    outbox = root / "sb-b-Outbox"
    outbox.mkdir()
    (outbox / "small.bin").write_bytes(os.urandom(3 * MIB))
    (outbox / "large.bin").write_bytes(os.urandom(70 * MIB))
    (outbox / "note.txt").write_text("kept inside the share\n")
    outside = root / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("never leaves this machine\n")
    (outbox / "escape").symlink_to(outside / "secret.txt")
    inbox = root / "sb-a-Inbox"
    inbox.mkdir()
    with StandIn.start(root / "cloud") as cloud:
        # Heartbeats (which carry the inbound pair) come quickly on the scaled daemon clock.
        started = start_paired_agents(binary_dir, root, cloud,
                                      [("sb-a", "Inbox", inbox), ("sb-b", "Outbox", outbox)],
                                      env={"TARNBECK_DAEMON_TIME_SCALE": "1000"})
        try:
            ep_a = wait_for(lambda: endpoint_of(cloud, "sb-a").get("peerId") and
                            endpoint_of(cloud, "sb-a"), what="sb-a's peer id")
            ep_b = wait_for(lambda: endpoint_of(cloud, "sb-b").get("multiaddrs") and
                            endpoint_of(cloud, "sb-b"), what="sb-b's addresses")
            wait_for(lambda: len(api_get(cloud, "/api/shares")) >= 2, what="both shares")
            share_b = share_of(cloud, ep_b["id"])["id"]
            programs_a, _ = started["sb-a"]
            programs_a.stop_all()
            programs_b, agent_b = started["sb-b"]
            cloud.set_heartbeat_answer(ep_b["id"], inboundSyncPairs=[
                {"id": PAIR, "localShareId": share_b, "remoteEndpointId": ep_a["id"],
                 "remotePeerId": ep_a["peerId"]}])
            yield {"cloud": cloud, "root": root, "outbox": outbox, "agent": agent_b,
                   "programs_b": programs_b, "programs_a": programs_a,
                   "config_a": config_dir(programs_a) / "config.toml",
                   "target": tcp_target(ep_b), "share": share_b}
        finally:
            stop_agents(started)


def send_files(stand, dest, files):
    """The probe's answer to a "send_files" request for |files| into the folder |dest|."""
    dest.mkdir(exist_ok=True)
    tool = stand["programs_a"].binary_dir / "apps/endpoint/agent/tarnbeck-peer-probe"
    done = subprocess.run([str(tool), "send-files", str(stand["config_a"]), stand["target"],
                           stand["share"], PAIR, str(dest), *files],
                          capture_output=True, text=True, timeout=600,
                          env=stand["programs_a"].env())
    assert done.stdout, done.stderr
    return json.loads(done.stdout)


def wait_for_pair(stand, dest):
    """The first answer once the agent's pair table holds the pair (heartbeats fill it)."""
    last = {}

    def answered():
        last["answer"] = send_files(stand, dest, ["not-there.txt"])
        return last["answer"] if last["answer"].get("success") else None
    try:
        return wait_for(answered, timeout=120, what="the inbound pair on sb-b")
    except BaseException:
        print("last answer:", last.get("answer"))
        raise


def reverse_snapshot(stand, names=()):
    """The reverse leg's snapshot once it holds every one of |names| (the receiving agent
    writes the proofs of received files a moment after they arrive)."""
    name = "tarnbeck-sync-" + b3sum_text(PAIR + ":reverse") + ".json"
    path = config_dir(stand["programs_b"]) / "sync" / name

    def holding():
        if not path.exists():
            return None
        snapshot = json.loads(path.read_text())
        return snapshot if all(n in snapshot["files"] for n in names) else None
    return wait_for(holding, timeout=30, what="the reverse leg's snapshot")


def test_inline_and_chunked_send_backs_arrive_and_enter_the_reverse_snapshot(stand):
    dest = stand["root"] / "dest-1"
    first = wait_for_pair(stand, dest)
    assert (first["filesSent"], first["filesFailed"]) == (0, 1), first

    answer = send_files(stand, dest, ["small.bin", "large.bin"])
    assert answer["ok"] and answer["success"], answer
    outbox = stand["outbox"]
    sizes = (outbox / "small.bin").stat().st_size + (outbox / "large.bin").stat().st_size
    assert (answer["filesSent"], answer["bytesSent"], answer["filesFailed"]) == (2, sizes, 0)
    for name in ("small.bin", "large.bin"):
        assert b3sum(dest / name) == b3sum(outbox / name), name
    log = log_text(stand["agent"])
    assert ("[FolderSync] SendFiles sending large.bin via chunked send-back "
            f"({70 * MIB} bytes > 64MB inline limit)") in log
    assert "SendFiles sending small.bin via chunked" not in log

    snapshot = reverse_snapshot(stand, ("small.bin", "large.bin"))
    assert snapshot["sync_pair_id"] == PAIR + ":reverse"
    for name in ("small.bin", "large.bin"):
        record = snapshot["files"][name]
        assert record["size"] == (outbox / name).stat().st_size
        assert record["strong_hash"] == b3sum(outbox / name)
        assert record["content_hash"]
    assert "not-there.txt" not in snapshot["files"]
    assert stand["agent"].poll() is None


def test_links_out_of_the_share_and_missing_files_fail_while_the_rest_is_sent(stand):
    dest = stand["root"] / "dest-2"
    wait_for_pair(stand, dest)
    answer = send_files(stand, dest, ["escape", "gone.txt", "note.txt"])
    assert answer["ok"] and answer["success"], answer
    assert (answer["filesSent"], answer["filesFailed"]) == (1, 2), answer
    assert answer["bytesSent"] == (stand["outbox"] / "note.txt").stat().st_size
    assert (dest / "note.txt").read_text() == "kept inside the share\n"
    assert not (dest / "escape").exists()
    log = log_text(stand["agent"])
    assert "[FolderSync] SendFiles refusing escape: it resolves outside the share" in log
    assert "[FolderSync] SendFiles failed to stat gone.txt (vanished?)" in log
    assert "[FolderSync] SendFiles batch finished with 2 failures (1 sent)" in log
    snapshot = reverse_snapshot(stand, ("note.txt",))
    assert "note.txt" in snapshot["files"] and "escape" not in snapshot["files"]
