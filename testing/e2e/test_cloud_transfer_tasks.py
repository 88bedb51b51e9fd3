"""Cloud transfer tasks between two real agents, driven by the stand-in: a "transfer-task" push
makes box-a send a file of its share to box-b's share; the pending-transfer journal holds the
task until the send ends; a repeated task is skipped, also right after a send that ran for
longer than the hold on its id; a "transfer-cancel" aborts a running send
held back by its rate limit and removes its files of resumption, after which the agent sends
the next task and answers at once; an agent stopped during such a send exits once its drain is
over; an agent draining for an update refuses new tasks while its running send completes; a
heartbeat's pending transfer is dispatched as a task; a move deletes the files it sent
(never a link or its target); a target peer that never connects fails the task after its
60-second wait; a task queued while its target is stopped survives a restart of the sender and
goes once the target is back; each agent's first start makes its default share and a restart
only marks it default again; under enforced key pinning a task without its authorisation is
refused; a device paired after box-a started has its first send to box-a admitted; a file sent
for a sync leg is recorded in the receiving agent's snapshot of that leg; a send through the
object store is sealed to the receiver's key and received whole, resumes after its uploaded
prefix under its journaled key when interrupted, and is refused before any upload when the
receiver has no usable key."""
import json
import os
import signal
import subprocess
import tomllib

import pytest

from agent_helpers import (
    LOOPBACK_PEERS, RUNNING, api_get, b3sum, log_text, start_paired_agents, stop_agents, wait_for,
    write_paired_config)
from conftest import StandIn
from org_key import OrgKey
from pipe_client import pipe_request, pipe_socket_path
from testing.cloud.client import kill_group


# A repeated task is skipped with a debug line: these agents write their cloud-transfer debug
# lines as well.
SKIPS_SHOWN = {"TARNBECK_LOG":
               "tarnbeck=info,tarnbeck_agent::daemon=debug,tarnbeck_agent::tasks=debug"}


def skip_line(proc, transfer_id):
    """The line saying the repeated task of |transfer_id| was skipped, or None."""
    needle = f"[Signaling] Skipping already-active transfer: {transfer_id}"
    return next((line for line in log_text(proc).splitlines() if needle in line), None)


def endpoint_of(cloud, name):
    endpoint = next(e for e in api_get(cloud, "/api/endpoints/peers") if e["name"] == name)
    # The peer list carries the addresses as one JSON text.
    if isinstance(endpoint.get("multiaddrs"), str):
        endpoint["multiaddrs"] = json.loads(endpoint["multiaddrs"])
    return endpoint


def share_of(cloud, endpoint_id):
    """The endpoint's own share (not its default share)."""
    return next(s for s in api_get(cloud, "/api/shares")
                if s["endpointId"] == endpoint_id and not s.get("isDefault"))


def default_shares(cloud, endpoint_id):
    return [s for s in api_get(cloud, "/api/shares")
            if s["endpointId"] == endpoint_id and s.get("isDefault")]


def config_dir(programs):
    return programs.config_dir / ".config" / "tarnbeck"


def journal_entries(programs):
    folder = config_dir(programs) / "pending-p2p-transfers"
    return sorted(p.name for p in folder.glob("*.json")) if folder.exists() else []


def record_transfer(cloud, tid, source, target, name, size):
    body = json.dumps({"transferId": tid, "sourceEndpointId": source["id"],
                       "targetEndpointId": target["id"], "fileName": name, "fileSize": size,
                       "totalChunks": 1, "checksum": ""})
    status, _, answer = cloud.request("POST", "/api/transfers/p2p/record", body,
                                      {"Content-Type": "application/json"})
    assert status == 200, answer


def transfer_status(cloud, tid):
    return api_get(cloud, f"/api/transfers/{tid}")["status"]


def status_patches(cloud, tid):
    return [json.loads(e["body"]) for e in cloud.journal()
            if e.get("method") == "PATCH" and e.get("path") == f"/api/transfers/{tid}/status"
            and e.get("body")]


def send_task(cloud, tid, source, target, name, size, **extra):
    source_share = share_of(cloud, source["id"])
    dest_share = share_of(cloud, target["id"])
    task = {"type": "transfer-task", "transferId": tid, "role": "sender", "fileName": name,
            "fileSize": size, "totalChunks": 1, "sourceShareId": source_share["id"],
            "sourcePath": "/" + name, "destShareId": dest_share["id"], "destPath": "/",
            "sourcePeer": {"endpointId": source["id"], "endpointName": source["name"]},
            "targetPeer": {"endpointId": target["id"], "endpointName": target["name"],
                           "peerId": target.get("peerId"),
                           "multiaddrs": target.get("multiaddrs", []),
                           "x25519PublicKey": target.get("x25519PublicKey")}}
    task.update(extra)
    return task


def ghost_peer_id():
    """The peer id of an Ed25519 key nobody holds: the identity multihash of its protobuf form,
    in base58btc."""
    raw = bytes([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]) + os.urandom(32)
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = int.from_bytes(raw, "big")
    text = ""
    while n:
        n, rem = divmod(n, 58)
        text = alphabet[rem] + text
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + text


def push(cloud, endpoint_id, message):
    cloud.signaling_push(endpoint_id, text=json.dumps(message))


def wait_until_ready(cloud, sender, receiver):
    """Waits until the cloud knows |receiver|'s peer id and a share of each endpoint."""
    wait_for(lambda: endpoint_of(cloud, receiver).get("peerId"), what=f"{receiver}'s peer id")
    wait_for(lambda: all(any(not s.get("isDefault") and s["endpointId"] == e["id"]
                             for s in api_get(cloud, "/api/shares"))
                         for e in (endpoint_of(cloud, sender), endpoint_of(cloud, receiver))),
             what="both shares")


@pytest.fixture(scope="module")
def agents(binary_dir, tmp_path_factory):
    root = tmp_path_factory.mktemp("tasks")
    folders = {"box-a": root / "box-a-Outbox", "box-b": root / "box-b-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    with StandIn.start(root / "cloud") as cloud:
        started = start_paired_agents(binary_dir, root, cloud,
                                      [("box-a", "Outbox", folders["box-a"]),
                                       ("box-b", "Inbox", folders["box-b"])], env=SKIPS_SHOWN)
        try:
            wait_until_ready(cloud, "box-a", "box-b")
            yield cloud, started, folders
        finally:
            stop_agents(started)


def test_send_to_peer_completes_and_a_repeat_is_skipped(agents):
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    programs_a, proc_a = started["box-a"]
    data = os.urandom(3 * 1024 * 1024 + 17)
    (folders["box-a"] / "one.bin").write_bytes(data)
    record_transfer(cloud, "ct-1", a, b, "one.bin", len(data))
    task = send_task(cloud, "ct-1", a, b, "one.bin", len(data))
    push(cloud, a["id"], task)
    wait_for(lambda: transfer_status(cloud, "ct-1") == "completed", timeout=90,
             what="the send to complete")
    received = folders["box-b"] / "one.bin"
    wait_for(received.exists, what="the received file")
    assert b3sum(received) == b3sum(folders["box-a"] / "one.bin")
    text = log_text(proc_a)
    assert ("[P2P] Peer" in text and "already connected, dispatching transfer ct-1" in text) or \
        "pending transfer(s) for peer" in text, text[-3000:]
    assert "Transfer ct-1 completed successfully" in text
    wait_for(lambda: "ct-1.json" not in journal_entries(programs_a), what="the journal entry gone")

    # The same task again, right after: skipped, not sent a second time.
    push(cloud, a["id"], task)
    wait_for(lambda: skip_line(proc_a, "ct-1"), what="the repeated task skipped")
    assert "DEBUG" in skip_line(proc_a, "ct-1"), skip_line(proc_a, "ct-1")

    # Now connected: a second transfer goes out at once.
    (folders["box-a"] / "two.bin").write_bytes(b"second file")
    record_transfer(cloud, "ct-2", a, b, "two.bin", 11)
    push(cloud, a["id"], send_task(cloud, "ct-2", a, b, "two.bin", 11))
    wait_for(lambda: transfer_status(cloud, "ct-2") == "completed", timeout=60,
             what="the second send")
    assert "already connected, dispatching transfer ct-2" in log_text(proc_a)


def test_a_task_delivered_again_right_after_a_long_send_is_skipped(agents):
    """The hold on a transfer id runs from the end of its send, not from its start: a send that
    ran for longer than the hold is not run a second time when the cloud delivers its task
    again right after it completed."""
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    _, proc_a = started["box-a"]
    size = 5 * 1024 * 1024
    (folders["box-a"] / "long.bin").write_bytes(os.urandom(size))
    record_transfer(cloud, "ct-long", a, b, "long.bin", size)
    # Held to 64 KiB/s, the send runs for well over the 60-second hold.
    task = send_task(cloud, "ct-long", a, b, "long.bin", size, maxBytesPerSec=65536)
    push(cloud, a["id"], task)
    wait_for(lambda: transfer_status(cloud, "ct-long") == "completed", timeout=300,
             what="the long send to complete")
    text = log_text(proc_a)
    assert "Transfer ct-long completed successfully" in text, text[-3000:]
    dispatched = text.count("dispatching transfer ct-long")

    push(cloud, a["id"], task)
    skipped = "[Signaling] Skipping already-active transfer: ct-long"
    wait_for(lambda: skipped in log_text(proc_a)
             or log_text(proc_a).count("dispatching transfer ct-long") > dispatched,
             what="the repeated task handled")
    assert skipped in log_text(proc_a), log_text(proc_a)[-3000:]


def test_cancel_aborts_a_running_send_and_removes_its_journal(agents):
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    programs_a, proc_a = started["box-a"]
    size = 8 * 1024 * 1024
    (folders["box-a"] / "slow.bin").write_bytes(os.urandom(size))
    record_transfer(cloud, "ct-cancel", a, b, "slow.bin", size)
    # Held to 64 KiB/s, the send takes minutes: the cancel meets it running.
    push(cloud, a["id"], send_task(cloud, "ct-cancel", a, b, "slow.bin", size,
                                   maxBytesPerSec=65536))
    wait_for(lambda: "ct-cancel.json" in journal_entries(programs_a), what="the journal entry")
    wait_for(lambda: "dispatching transfer ct-cancel" in log_text(proc_a)
             or "pending transfer(s) for peer" in log_text(proc_a), what="the send to start")
    push(cloud, a["id"], {"type": "transfer-cancel", "transferId": "ct-cancel"})
    wait_for(lambda: "[Daemon] Aborted transfer task: ct-cancel" in log_text(proc_a),
             what="the abort")
    wait_for(lambda: "ct-cancel.json" not in journal_entries(programs_a),
             what="the journal entry removed")
    assert transfer_status(cloud, "ct-cancel") not in ("completed", "failed")
    assert not (config_dir(programs_a) / "sender-hash-cache").exists() or not list(
        (config_dir(programs_a) / "sender-hash-cache").glob("ct-cancel*"))

    # The cancelled send held nothing up: the next send goes at once and the agent answers.
    (folders["box-a"] / "after-cancel.bin").write_bytes(b"sent after the cancel")
    record_transfer(cloud, "ct-after-cancel", a, b, "after-cancel.bin", 21)
    push(cloud, a["id"], send_task(cloud, "ct-after-cancel", a, b, "after-cancel.bin", 21))
    wait_for(lambda: transfer_status(cloud, "ct-after-cancel") == "completed", timeout=60,
             what="the send after the cancel")
    assert (folders["box-b"] / "after-cancel.bin").read_bytes() == b"sent after the cancel"
    status = programs_a.run("tarnbeck", "status", timeout=60)
    assert status.returncode == 0, status.stderr
    assert json.loads(status.stdout).get("build"), status.stdout


def test_sigterm_during_a_limited_send_stops_the_agent(binary_dir, tmp_path):
    """An agent stopped while a send is held back by its rate limit for minutes exits once its
    drain of running sends is over (its daemon clock runs ten times faster, so that drain takes
    30 seconds), without waiting for the limit."""
    folders = {"box-c": tmp_path / "box-c-Outbox", "box-d": tmp_path / "box-d-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    with StandIn.start(tmp_path / "cloud") as cloud:
        started = start_paired_agents(
            binary_dir, tmp_path, cloud,
            [("box-c", "Outbox", folders["box-c"], {"TARNBECK_DAEMON_TIME_SCALE": "10"}),
             ("box-d", "Inbox", folders["box-d"])])
        try:
            wait_until_ready(cloud, "box-c", "box-d")
            c, d = endpoint_of(cloud, "box-c"), endpoint_of(cloud, "box-d")
            programs_c, proc_c = started["box-c"]
            size = 8 * 1024 * 1024
            (folders["box-c"] / "held.bin").write_bytes(os.urandom(size))
            record_transfer(cloud, "ct-held", c, d, "held.bin", size)
            # Held to 32 KiB/s, the send takes over four minutes.
            push(cloud, c["id"], send_task(cloud, "ct-held", c, d, "held.bin", size,
                                           maxBytesPerSec=32768))
            wait_for(lambda: "ct-held.json" in journal_entries(programs_c),
                     what="the journal entry")
            wait_for(lambda: "dispatching transfer ct-held" in log_text(proc_c)
                     or "pending transfer(s) for peer" in log_text(proc_c),
                     what="the send to start")
            wait_for(lambda: "[SendItems]" in log_text(proc_c), timeout=60,
                     what="the send under way")
            proc_c.send_signal(signal.SIGTERM)
            wait_for(lambda: "Draining 1 active transfer(s) (up to 300s)..." in log_text(proc_c),
                     what="the drain of the running send")
            try:
                code = proc_c.wait(timeout=150)
            except subprocess.TimeoutExpired:
                pytest.fail("the agent still runs after its drain:\n" + log_text(proc_c)[-3000:])
            assert code == 0, log_text(proc_c)[-3000:]
            assert transfer_status(cloud, "ct-held") != "completed"
        finally:
            stop_agents(started)


def test_a_drain_for_an_update_refuses_new_tasks_and_ends_with_the_running_send(binary_dir,
                                                                              tmp_path):
    """Once the supervisor has asked the agent to drain before an update, a task that signaling
    or a heartbeat delivers is dropped with a line of its own and nothing said to the cloud,
    which sends it again later; the send already running goes on, and once it has ended the
    agent counts nothing running, which is what the supervisor waits for."""
    folders = {"box-e": tmp_path / "box-e-Outbox", "box-f": tmp_path / "box-f-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    with StandIn.start(tmp_path / "cloud") as cloud:
        started = start_paired_agents(binary_dir, tmp_path, cloud,
                                      [("box-e", "Outbox", folders["box-e"]),
                                       ("box-f", "Inbox", folders["box-f"])])
        try:
            wait_until_ready(cloud, "box-e", "box-f")
            e, f = endpoint_of(cloud, "box-e"), endpoint_of(cloud, "box-f")
            programs_e, proc_e = started["box-e"]
            pipe = pipe_socket_path(programs_e.runtime_dir)
            size = 2 * 1024 * 1024
            (folders["box-e"] / "running.bin").write_bytes(os.urandom(size))
            record_transfer(cloud, "ct-running", e, f, "running.bin", size)
            # Held to 64 KiB/s, the send runs for half a minute: the drain meets it running.
            push(cloud, e["id"], send_task(cloud, "ct-running", e, f, "running.bin", size,
                                           maxBytesPerSec=65536))
            wait_for(lambda: "[SendItems]" in log_text(proc_e), timeout=60,
                     what="the send under way")
            _, answer = pipe_request(pipe, {"type": "prepare_shutdown"})
            assert answer["type"] == "draining" and answer["active_transfers"] >= 1, answer

            # Delivered during the drain, by signaling and by a heartbeat: neither starts.
            (folders["box-e"] / "late.bin").write_bytes(b"delivered during the drain")
            record_transfer(cloud, "ct-late", e, f, "late.bin", 26)
            push(cloud, e["id"], send_task(cloud, "ct-late", e, f, "late.bin", 26))
            wait_for(lambda: "[Signaling] Draining for update - rejecting transfer ct-late"
                     in log_text(proc_e), what="the signaled task refused")
            record_transfer(cloud, "ct-late-hb", e, f, "late.bin", 26)
            pending = {"id": "ct-late-hb", "fileName": "late.bin", "fileSize": 26,
                       "totalChunks": 1, "sourceEndpointId": e["id"],
                       "targetEndpointId": f["id"], "sourceShareId": share_of(cloud, e["id"])["id"],
                       "sourcePath": "/late.bin", "destShareId": share_of(cloud, f["id"])["id"],
                       "destPath": "/", "transferMethod": "p2p", "role": "sender",
                       "isFolder": False, "targetPeerId": f["peerId"],
                       "targetMultiaddrs": f.get("multiaddrs", []),
                       "targetX25519PublicKey": f.get("x25519PublicKey")}
            cloud.set_heartbeat_answer(e["id"], pendingTransfers=[pending])
            # A "shares-changed" push brings the next heartbeat at once.
            push(cloud, e["id"], {"type": "shares-changed", "shares": []})
            wait_for(lambda: "[Heartbeat] Draining for update - deferring transfer ct-late-hb"
                     in log_text(proc_e), timeout=60, what="the heartbeat's transfer deferred")
            cloud.set_heartbeat_answer(e["id"], pendingTransfers=[])

            # The running send ends as it would have, and with it the drain's wait.
            wait_for(lambda: transfer_status(cloud, "ct-running") == "completed", timeout=180,
                     what="the running send to complete")
            assert b3sum(folders["box-f"] / "running.bin") == \
                b3sum(folders["box-e"] / "running.bin")
            wait_for(lambda: pipe_request(pipe, {"type": "prepare_shutdown"})[1] ==
                     {"type": "draining", "active_transfers": 0, "active_sync_runs": 0},
                     what="nothing left running")
            # The refused tasks were neither started nor reported: the cloud may send them again.
            assert not (folders["box-f"] / "late.bin").exists()
            assert transfer_status(cloud, "ct-late") == "pending"
            assert transfer_status(cloud, "ct-late-hb") == "pending"
            text = log_text(proc_e)
            assert "Transfer ct-late completed" not in text and "ct-late.json" not in \
                journal_entries(programs_e), text[-3000:]
        finally:
            stop_agents(started)


def test_heartbeat_pending_transfer_is_dispatched(agents):
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    _, proc_a = started["box-a"]
    (folders["box-a"] / "hb.bin").write_bytes(b"from the heartbeat")
    record_transfer(cloud, "ct-hb", a, b, "hb.bin", 18)
    pending = {"id": "ct-hb", "fileName": "hb.bin", "fileSize": 18, "totalChunks": 1,
               "sourceEndpointId": a["id"], "targetEndpointId": b["id"],
               "sourceShareId": share_of(cloud, a["id"])["id"], "sourcePath": "/hb.bin",
               "destShareId": share_of(cloud, b["id"])["id"], "destPath": "/",
               "transferMethod": "p2p", "role": "sender", "isFolder": False,
               "deleteSourceAfterTransfer": False, "targetPeerId": b["peerId"],
               "targetMultiaddrs": b.get("multiaddrs", []),
               "targetX25519PublicKey": b.get("x25519PublicKey")}
    cloud.set_heartbeat_answer(a["id"], pendingTransfers=[pending])
    # A "shares-changed" push brings the next heartbeat at once.
    push(cloud, a["id"], {"type": "shares-changed", "shares": []})
    wait_for(lambda: "[Heartbeat] Dispatching pending transfer: ct-hb (hb.bin, method=p2p, "
             "role=sender)" in log_text(proc_a), timeout=60, what="the heartbeat dispatch")
    cloud.set_heartbeat_answer(a["id"], pendingTransfers=[])
    wait_for(lambda: transfer_status(cloud, "ct-hb") == "completed", timeout=60,
             what="the pending transfer sent")


def test_a_file_sent_for_a_sync_leg_is_recorded_in_the_leg_snapshot(agents):
    from test_signaling import wake_heartbeat
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    programs_b, proc_b = started["box-b"]
    sync_dir = config_dir(programs_b) / "sync"
    # The pair is box-b's, with box-a at its other end: only such a sender's proof is taken, and
    # only for the path the file was delivered at.
    cloud.set_heartbeat_answer(
        b["id"], inboundSyncPairs=[{"id": "pair-e2e",
                                    "localShareId": share_of(cloud, b["id"])["id"],
                                    "remoteEndpointId": a["id"], "remotePeerId": a["peerId"]}])
    wake_heartbeat(programs_b)
    context = {"syncPairId": "pair-e2e", "syncRunId": "run-1", "relativePath": "leg.bin",
               "receiverLegId": "pair-e2e"}
    data = b"a file of a sync leg"
    (folders["box-a"] / "leg.bin").write_bytes(data)
    snapshot = sync_dir / "pair-e2e.json"
    unknown = "pair 'pair-e2e' is not known on this endpoint"
    # Sent again until the heartbeat answer that brings the pair has been applied.
    for attempt in range(10):
        tid = f"ct-leg-{attempt}"
        record_transfer(cloud, tid, a, b, "leg.bin", len(data))
        push(cloud, a["id"], send_task(cloud, tid, a, b, "leg.bin", len(data),
                                       syncContext=context))
        wait_for(lambda: snapshot.exists() or log_text(proc_b).count(unknown) > attempt,
                 timeout=60, what="the sync proof taken or refused")
        if snapshot.exists():
            break
        wake_heartbeat(programs_b)
    recorded = json.loads(snapshot.read_text())
    assert recorded["sync_pair_id"] == "pair-e2e"
    entry = recorded["files"]["leg.bin"]
    assert entry["size"] == len(data)
    assert entry["strong_hash"] == b3sum(folders["box-b"] / "leg.bin")

    # A leg of another pair is refused and nothing is written for it.
    (folders["box-a"] / "other.bin").write_bytes(b"not this pair's leg")
    record_transfer(cloud, "ct-leg2", a, b, "other.bin", 19)
    push(cloud, a["id"], send_task(cloud, "ct-leg2", a, b, "other.bin", 19,
                                   syncContext=dict(context, receiverLegId="pair-other")))
    wait_for(lambda: "[Receiver] ignoring sync proof leg 'pair-other' because it does not "
             "belong to pair 'pair-e2e'" in log_text(proc_b), timeout=60, what="the refused leg")
    assert (folders["box-b"] / "other.bin").read_bytes() == b"not this pair's leg"
    assert not (sync_dir / "pair-other.json").exists()


def test_move_deletes_its_source_and_nothing_through_a_link(agents, tmp_path):
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    _, proc_a = started["box-a"]
    outside = tmp_path / "outside.txt"
    outside.write_text("not part of any share")
    moved = folders["box-a"] / "moving"
    moved.mkdir()
    (moved / "kept.bin").write_bytes(b"moved across")
    (moved / "link.txt").symlink_to(outside)
    record_transfer(cloud, "ct-move", a, b, "moving", 12)
    push(cloud, a["id"], send_task(cloud, "ct-move", a, b, "moving", 12, sourcePath="/moving",
                                   isFolder=True, deleteSourceAfterTransfer=True))
    wait_for(lambda: transfer_status(cloud, "ct-move") == "completed", timeout=60,
             what="the move sent")
    # What was sent is deleted; the link was never sent, so it stays (as a link) and with it
    # the folder that holds it.
    wait_for(lambda: not (moved / "kept.bin").exists(), what="the sent file deleted")
    wait_for(lambda: "Kept 1 entr(ies) of move source" in log_text(proc_a),
             what="the kept link reported")
    assert sorted(p.name for p in moved.iterdir()) == ["link.txt"]
    assert (moved / "link.txt").is_symlink()
    assert (folders["box-b"] / "moving" / "kept.bin").read_bytes() == b"moved across"
    assert not (folders["box-b"] / "moving" / "link.txt").exists()
    assert outside.read_text() == "not part of any share"

    # A move that names a link: refused before anything is sent, and nothing is deleted.
    (folders["box-a"] / "alias.txt").symlink_to(outside)
    record_transfer(cloud, "ct-move-link", a, b, "alias.txt", 21)
    push(cloud, a["id"], send_task(cloud, "ct-move-link", a, b, "alias.txt", 21,
                                   sourcePath="/alias.txt", deleteSourceAfterTransfer=True))
    wait_for(lambda: transfer_status(cloud, "ct-move-link") == "failed", timeout=60,
             what="the link refused")
    assert "is a link; links are not followed" in status_patches(cloud, "ct-move-link")[-1][
        "errorMessage"]
    assert (folders["box-a"] / "alias.txt").is_symlink()
    assert outside.read_text() == "not part of any share"
    assert not (folders["box-b"] / "alias.txt").exists()
    assert "Transfer ct-move-link completed" not in log_text(proc_a)


def unreachable_task(cloud, agents, transfer_id):
    """Queues a send to a peer id nobody answers for (no address): the coordinator's offer gets
    no answer, so its session ends with candidate_exchange_timeout before the 60 s are over."""
    _, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    programs_a, proc_a = started["box-a"]
    (folders["box-a"] / "never.bin").write_bytes(b"never sent")
    record_transfer(cloud, transfer_id, a, b, "never.bin", 10)
    ghost = ghost_peer_id()
    task = send_task(cloud, transfer_id, a, b, "never.bin", 10, requestedVia="auto")
    task["targetPeer"]["peerId"] = ghost
    task["targetPeer"]["multiaddrs"] = []
    push(cloud, a["id"], task)
    wait_for(lambda: f"{transfer_id}.json" in journal_entries(programs_a),
             what="the journal entry")
    wait_for(lambda: f"[P2P] Transfer {transfer_id} enqueued, waiting for PeerConnected({ghost})"
             in log_text(proc_a), what="the task queued")
    wait_for(lambda: f"[P2P] Connection to peer {ghost} timed out for transfer {transfer_id}"
             in log_text(proc_a), timeout=90, what="the 60-second wait")
    return programs_a, proc_a


def tunnel_reports(cloud, transfer_id):
    return [json.loads(e["body"]) for e in cloud.journal()
            if e.get("path") == f"/api/transfers/{transfer_id}/tunnel-unreachable"]


def test_unreachable_peer_is_switched_or_failed_after_its_wait(agents):
    cloud = agents[0]
    # The cloud takes the transfer over: it ends here without a failure.
    programs_a, proc_a = unreachable_task(cloud, agents, "ct-gone")
    wait_for(lambda: "[P2P] Transfer ct-gone switched to shuttle by cloud after "
             "candidate_exchange_timeout" in log_text(proc_a), what="the switch")
    assert [r.get("code") for r in tunnel_reports(cloud, "ct-gone")] == [
        "candidate_exchange_timeout"], tunnel_reports(cloud, "ct-gone")
    assert transfer_status(cloud, "ct-gone") != "failed"
    wait_for(lambda: "ct-gone.json" not in journal_entries(programs_a), what="the journal gone")

    # The cloud declines: the failure names the NAT session's stage and code.
    cloud.script("POST", "/api/transfers/ct-kept/tunnel-unreachable",
                 [{"json": {"success": True, "data": {"switched": False}}}])
    programs_a, proc_a = unreachable_task(cloud, agents, "ct-kept")
    wait_for(lambda: transfer_status(cloud, "ct-kept") == "failed", what="the failure report")
    report = status_patches(cloud, "ct-kept")[-1]
    assert report["failurePhase"] == "wait_for_answer", report
    assert report["errorMessage"].endswith("(candidate_exchange_timeout)"), report
    wait_for(lambda: "ct-kept.json" not in journal_entries(programs_a), what="the journal gone")


def test_first_start_makes_the_default_share(agents):
    cloud, started, _ = agents
    for name in ("box-a", "box-b"):
        programs, proc = started[name]
        endpoint = endpoint_of(cloud, name)
        folder = programs.home / "Public" / "TarnBeck"
        made = default_shares(cloud, endpoint["id"])
        assert [(s["name"], s["localPath"]) for s in made] == [("TarnBeck", str(folder))], made
        assert folder.is_dir() and not folder.is_symlink()
        assert folder.stat().st_mode & 0o7777 == 0o700
        assert folder.stat().st_uid == os.getuid()
        text = log_text(proc)
        assert f"[DefaultShare] Creating default TarnBeck share at {folder}" in text
        assert f"[DefaultShare] Created share with ID: {made[0]['id']}" in text
        saved = tomllib.loads((config_dir(programs) / "config.toml").read_text())
        assert [(s["id"], s["local_path"]) for s in saved["authorized_shares"]
                if s["name"] == "TarnBeck"] == [(made[0]["id"], str(folder))]


def restart_agent(started, name, log_name, env=None):
    """Stops the agent |name| and starts it again on the same configuration, with its log in
    |log_name| and |env| added to its environment; returns the new process once it runs."""
    programs, proc = started[name]
    kill_group(proc)
    proc = programs.start("tarnbeck-agent", "dev", env=dict(LOOPBACK_PEERS, **(env or {})),
                          log_name=log_name)
    started[name] = (programs, proc)
    wait_for(lambda: RUNNING in log_text(proc), timeout=60, what=f"{name} running again")
    return proc


# ---------------------------------------------------------------- relayed through the object store

def fetch_object(cloud, key):
    status, _, body = cloud.request("GET", cloud.presign("GET", key))
    assert status == 200, (key, status)
    return body


def receive_task(cloud, task):
    """The receiver's half of a relayed send, as the cloud hands it out once the upload is
    ready."""
    return dict(task, role="receiver")


def test_sealed_relayed_send_then_its_receipt(agents):
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    _, proc_a = started["box-a"]
    assert b.get("x25519PublicKey"), b
    data = os.urandom(5 * 1024 * 1024 + 333)
    (folders["box-a"] / "relayed.bin").write_bytes(data)
    record_transfer(cloud, "ct-r2", a, b, "relayed.bin", len(data))
    task = send_task(cloud, "ct-r2", a, b, "relayed.bin", len(data), transferMethod="r2")
    push(cloud, a["id"], task)
    wait_for(lambda: transfer_status(cloud, "ct-r2") == "ready", timeout=90,
             what="the upload to be ready")
    assert "[R2] Streaming + E2E enabled for transfer ct-r2" in log_text(proc_a)
    keys = {o["key"] for o in cloud.objects() if o["key"].startswith("transfers/ct-r2/")}
    assert "transfers/ct-r2/chunk-0" in keys and any("manifest" in k for k in keys), keys
    # Sealed: what the store holds is not the file's bytes.
    assert data[:4096] not in fetch_object(cloud, "transfers/ct-r2/chunk-0")

    push(cloud, b["id"], receive_task(cloud, task))
    wait_for(lambda: transfer_status(cloud, "ct-r2") == "completed", timeout=90,
             what="the receipt to complete")
    statuses = [p["status"] for p in status_patches(cloud, "ct-r2") if "status" in p]
    assert statuses.index("ready") < statuses.index("completed"), statuses
    received = folders["box-b"] / "relayed.bin"
    wait_for(received.exists, what="the received file")
    assert b3sum(received) == b3sum(folders["box-a"] / "relayed.bin")


def chunk_puts(entries, tid):
    """The chunk indices of the object-store PUTs of |tid| among the journal |entries|."""
    prefix = f"/objects/transfers/{tid}/chunk-"
    return [int(e["path"].split("?")[0][len(prefix):]) for e in entries
            if e.get("method") == "PUT" and e.get("path", "").startswith(prefix)]


def test_interrupted_relayed_send_resumes_after_its_uploaded_prefix(agents):
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    small_chunks = {"TARNBECK_R2_BASE_CHUNK_MB": "1"}
    restart_agent(started, "box-a", "tarnbeck-agent-r2-1.log", small_chunks)
    data = os.urandom(11 * 1024 * 1024 - 99)  # eleven 1 MiB chunks
    (folders["box-a"] / "resumed.bin").write_bytes(data)
    record_transfer(cloud, "ct-r2r", a, b, "resumed.bin", len(data))
    task = send_task(cloud, "ct-r2r", a, b, "resumed.bin", len(data), transferMethod="r2",
                     chunkSize=1024 * 1024, totalChunks=11)
    # Chunk 7's upload never ends: the sender is stopped while it hangs.
    cloud.script("PUT", "/objects/transfers/ct-r2r/chunk-7", [{"hold": "ct-r2r-7"}])
    push(cloud, a["id"], task)
    first = [f"transfers/ct-r2r/chunk-{i}" for i in range(7)]
    wait_for(lambda: set(first) <= {o["key"] for o in cloud.objects()}, timeout=90,
             what="chunks 0-6 uploaded")
    wait_for(lambda: 7 in chunk_puts(cloud.journal(), "ct-r2r"), what="chunk 7 held")

    answer = {"json": {"success": True, "data": {"resumeFromChunk": 7, "uploadedRanges": []}}}
    cloud.script("GET", "/api/transfers/ct-r2r/r2-resume", [answer] * 4)
    mark = len(cloud.journal())
    proc_a = restart_agent(started, "box-a", "tarnbeck-agent-r2-2.log", small_chunks)
    cloud.release("ct-r2r-7")
    push(cloud, a["id"], task)
    wait_for(lambda: transfer_status(cloud, "ct-r2r") == "ready", timeout=90,
             what="the resumed upload to be ready")
    assert ("[R2] Reusing persisted E2E sealing key for transfer ct-r2r (uploaded prefix: 7 "
            "chunks)") in log_text(proc_a)
    second = chunk_puts(cloud.journal()[mark:], "ct-r2r")
    assert 7 in second and not [i for i in second if i < 7], second

    # The chunks of both attempts are sealed under the one key: the receiver opens them all.
    push(cloud, b["id"], receive_task(cloud, task))
    wait_for(lambda: transfer_status(cloud, "ct-r2r") == "completed", timeout=90,
             what="the receipt to complete")
    received = folders["box-b"] / "resumed.bin"
    wait_for(received.exists, what="the received file")
    assert b3sum(received) == b3sum(folders["box-a"] / "resumed.bin")


@pytest.mark.parametrize("tid,key", [("ct-nokey", "absent"), ("ct-nullkey", None),
                                     ("ct-emptykey", ""), ("ct-shortkey", "bm90IGEga2V5")])
def test_relayed_send_to_a_receiver_without_a_sealing_key_fails_before_any_upload(agents, tid,
                                                                                  key):
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    _, proc_a = started["box-a"]
    (folders["box-a"] / "unsealed.bin").write_bytes(b"never in the clear")
    record_transfer(cloud, tid, a, b, "unsealed.bin", 18)
    mark = len(cloud.journal())
    task = send_task(cloud, tid, a, b, "unsealed.bin", 18, transferMethod="r2")
    if key == "absent":
        del task["targetPeer"]["x25519PublicKey"]
    else:
        task["targetPeer"]["x25519PublicKey"] = key
    push(cloud, a["id"], task)
    wait_for(lambda: transfer_status(cloud, tid) == "failed", timeout=60, what="the refusal")
    report = status_patches(cloud, tid)[-1]
    assert report["failurePhase"] == "build_r2_encryption", report
    assert "receiver has no encryption key" in report["errorMessage"], report
    assert f"[R2] Refusing to send unencrypted for transfer {tid}" in log_text(proc_a)
    assert not [o for o in cloud.objects() if o["key"].startswith(f"transfers/{tid}/")]
    assert not [e for e in cloud.journal()[mark:]
                if "/objects/" in e.get("path", "") or "presign" in e.get("path", "")]


def test_a_task_for_a_stopped_peer_survives_a_restart_and_goes_when_it_is_back(agents):
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    programs_a, proc_a = started["box-a"]
    programs_b, proc_b = started["box-b"]
    mark_a = len(log_text(proc_a))
    kill_group(proc_b)
    # box-a has seen the link go before the task comes.
    if f"[P2P] Peer connected: {b['peerId']}" in log_text(proc_a):
        wait_for(lambda: f"[P2P] Peer disconnected: {b['peerId']}" in log_text(proc_a)[mark_a:],
                 what="box-a to see box-b gone")
    data = os.urandom(256 * 1024 + 5)
    (folders["box-a"] / "later.bin").write_bytes(data)
    record_transfer(cloud, "ct-back", a, b, "later.bin", len(data))
    push(cloud, a["id"], send_task(cloud, "ct-back", a, b, "later.bin", len(data)))
    wait_for(lambda: "[P2P] Transfer ct-back enqueued, waiting for PeerConnected(" in
             log_text(proc_a), what="the task queued for the stopped peer")
    assert "ct-back.json" in journal_entries(programs_a)

    # The sender restarts meanwhile: the journaled task is replayed and queued again; the
    # default share is only marked default again.
    mark = len(cloud.journal())
    default_id = default_shares(cloud, a["id"])[0]["id"]
    proc_a = restart_agent(started, "box-a", "tarnbeck-agent-2.log")
    text = log_text(proc_a)
    assert "[P2P] Replaying journaled transfer on startup: ct-back" in text
    assert "[DefaultShare] Creating" not in text
    patches = [json.loads(e["body"]) for e in cloud.journal()[mark:]
               if e.get("method") == "PATCH" and e.get("path") == f"/api/shares/{default_id}"]
    assert patches == [{"isDefault": True}], patches
    assert len(default_shares(cloud, a["id"])) == 1
    wait_for(lambda: "[P2P] Transfer ct-back enqueued" in log_text(proc_a),
             what="the replayed task queued")

    # While the target is away, the 5-second ticks retry the NAT session (waited for here: a
    # target that came back before the first tick would be reached without a retry).
    wait_for(lambda: "[P2P] Retrying shared NAT session for peer" in log_text(proc_a),
             timeout=60, what="a NAT retry while box-b is away")
    # The target is back within the 60 s: the NAT retries reach it and the queue goes.
    proc_b = programs_b.start("tarnbeck-agent", "dev", env=LOOPBACK_PEERS,
                              log_name="tarnbeck-agent-2.log")
    started["box-b"] = (programs_b, proc_b)
    wait_for(lambda: transfer_status(cloud, "ct-back") == "completed", timeout=90,
             what="the replayed task completed")
    text = log_text(proc_a)
    assert "pending transfer(s) for peer" in text or "connected before timeout" in text, \
        text[-3000:]
    assert "timed out for transfer ct-back" not in text
    assert b3sum(folders["box-b"] / "later.bin") == b3sum(folders["box-a"] / "later.bin")
    wait_for(lambda: "ct-back.json" not in journal_entries(programs_a),
             what="the journal entry gone")


def test_a_device_paired_after_the_receiver_started_sends_to_it_at_once(agents, binary_dir,
                                                                       tmp_path):
    """box-a starts (and fetches its peer list); a device paired only then, box-c, sends it a
    file at once: box-a does not know box-c yet, fetches its list again for it and admits the
    first request, which completes without a refusal."""
    from conftest import Programs
    cloud, started, folders = agents
    proc_a = restart_agent(started, "box-a", "tarnbeck-agent-3.log")
    wait_for(lambda: "[PeerGate] Authorized" in log_text(proc_a), what="box-a's peer list")
    outbox = tmp_path / "box-c-Outbox"
    outbox.mkdir()
    programs_c = Programs(binary_dir, tmp_path / "box-c")
    programs_c.api_url = cloud.url
    write_paired_config(programs_c, cloud, name="box-c", shares=[("Outbox", outbox)])
    try:
        proc_c = programs_c.start("tarnbeck-agent", "dev", env=LOOPBACK_PEERS)
        wait_for(lambda: RUNNING in log_text(proc_c), timeout=60, what="box-c running")
        a = endpoint_of(cloud, "box-a")
        c = wait_for(lambda: endpoint_of(cloud, "box-c").get("peerId") and
                     endpoint_of(cloud, "box-c"), what="box-c's peer id")
        wait_for(lambda: any(not s.get("isDefault") and s["endpointId"] == c["id"]
                             for s in api_get(cloud, "/api/shares")), what="box-c's share")
        wait_for(lambda: "[PeerGate] Authorized 3 paired peer(s)" in log_text(proc_c),
                 what="box-c admitting box-a")
        data = os.urandom(512 * 1024 + 9)
        (outbox / "first.bin").write_bytes(data)
        record_transfer(cloud, "ct-new-device", c, a, "first.bin", len(data))
        push(cloud, c["id"], send_task(cloud, "ct-new-device", c, a, "first.bin", len(data)))
        wait_for(lambda: transfer_status(cloud, "ct-new-device") in ("completed", "failed"),
                 timeout=90, what="the new device's send to end")
        assert transfer_status(cloud, "ct-new-device") == "completed", \
            status_patches(cloud, "ct-new-device")
        assert b3sum(folders["box-a"] / "first.bin") == b3sum(outbox / "first.bin")
        refusals = [line for line in log_text(proc_a).splitlines()
                    if "Refusing" in line and c["peerId"] in line]
        assert not refusals, refusals
    finally:
        programs_c.stop_all()


def test_enforced_pinning_refuses_a_task_without_its_authorisation(agents):
    """Last of the module: box-a keeps the pinned key."""
    cloud, started, folders = agents
    a, b = endpoint_of(cloud, "box-a"), endpoint_of(cloud, "box-b")
    programs_a, proc_a = started["box-a"]
    org = OrgKey()
    cloud.set_heartbeat_answer(a["id"], epkPublicKey=org.public_b64(), epkRequired=True,
                               orgId="org-1")
    push(cloud, a["id"], {"type": "shares-changed", "shares": []})
    wait_for(lambda: tomllib.loads((config_dir(programs_a) / "config.toml").read_text()).get(
        "epk_pinned_key") == org.public_b64(), timeout=60, what="the pinned key")
    (folders["box-a"] / "pinned.bin").write_bytes(b"needs a signature")
    record_transfer(cloud, "ct-pin", a, b, "pinned.bin", 17)
    push(cloud, a["id"], send_task(cloud, "ct-pin", a, b, "pinned.bin", 17))
    wait_for(lambda: transfer_status(cloud, "ct-pin") == "failed", timeout=60,
             what="the refusal")
    report = status_patches(cloud, "ct-pin")[-1]
    assert report["failurePhase"] == "endpoint_lock_task_auth", report
    assert report["errorMessage"].startswith(
        "[code:epk_task_auth_required] EPK_TASK_AUTH_REQUIRED: "), report
    assert not (folders["box-b"] / "pinned.bin").exists()
    assert "ct-pin.json" not in journal_entries(programs_a)

