"""The agent's pipe as local programs use it, with two real agents paired to one account on the
cloud stand-in: ping and malformed requests, a client of another user, and files and folders
sent from one agent's share to the other's through "transfer" and "folder_transfer"."""
import hashlib
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from agent_helpers import b3sum, log_text, start_paired_agents, wait_for
from conftest import StandIn
from pipe_client import PipeClient, pipe_request, pipe_socket_path

def socket_path(programs):
    return pipe_socket_path(programs.runtime_dir)


def request(programs, record):
    return pipe_request(socket_path(programs), record)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def tree_digests(root):
    return {p.relative_to(root).as_posix(): sha256(p)
            for p in sorted(Path(root).rglob("*")) if p.is_file()}


def start_agents(binary_dir, root, cloud, config_extra=""):
    """Agent "box-a" with share "Outbox" and agent "box-b" with share "Inbox", both paired to
    the stand-in's account; returns {name: (programs, process, share folder)} once both run."""
    folders = {name: root / f"{name}-{share}" for name, share in (("box-a", "Outbox"),
                                                                  ("box-b", "Inbox"))}
    for folder in folders.values():
        folder.mkdir()
    started = start_paired_agents(binary_dir, root, cloud,
                                  [("box-a", "Outbox", folders["box-a"]),
                                   ("box-b", "Inbox", folders["box-b"])],
                                  config_extra=config_extra)
    return {name: (programs, proc, folders[name]) for name, (programs, proc) in started.items()}


def stop_agents(pair):
    for programs, _, _ in pair.values():
        programs.stop_all()


@pytest.fixture(scope="module")
def agents(binary_dir, tmp_path_factory):
    """Two agents running until the module's tests are done (see start_agents)."""
    root = tmp_path_factory.mktemp("pipe")
    with StandIn.start(root / "cloud") as cloud:
        pair = start_agents(binary_dir, root, cloud)
        try:
            yield cloud, pair
        finally:
            stop_agents(pair)


def test_ping_and_malformed_requests(agents):
    _, pair = agents
    programs = pair["box-a"][0]
    # One request per connection.
    assert request(programs, {"type": "ping"}) == ([], {"type": "pong"})
    _, answer = request(programs, {})
    assert answer["type"] == "error", answer
    assert answer["message"].startswith("Invalid request: missing field `type`"), answer


def test_log_names_the_socket_it_listens_on(agents):
    _, pair = agents
    programs, proc, _ = pair["box-a"]
    line = f"[DaemonAPI] Listening on {socket_path(programs)}\n"
    wait_for(lambda: line in log_text(proc), what=repr(line))
    assert "\\\\.\\pipe\\" not in log_text(proc)


def test_client_of_another_user_is_refused(agents):
    _, pair = agents
    path = socket_path(pair["box-a"][0])
    # A client running as "nobody": it must get no answer at all.
    script = ("import socket,sys\n"
              "s=socket.socket(socket.AF_UNIX)\n"
              "s.settimeout(10)\n"
              "try:\n"
              f"  s.connect({str(path)!r}); s.sendall(b'{{\"type\":\"ping\"}}\\n')\n"
              "  print('answer:' + s.recv(100).decode())\n"
              "except OSError as e:\n"
              "  print('refused:' + type(e).__name__)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=30, user=65534, group=65534)
    assert done.stdout.startswith("refused:") or done.stdout.strip() == "answer:", done


def test_file_transfer_arrives_with_equal_digest(agents):
    cloud, pair = agents
    programs, _, outbox = pair["box-a"]
    inbox = pair["box-b"][2]
    source = outbox / "sample.bin"
    source.write_bytes(os.urandom(9 * 1024 * 1024 + 123))
    progress, last = request(programs, {"type": "transfer", "source_path": str(source),
                                        "dest_uri": "box-b:Inbox/"})
    assert last["type"] == "completed", last
    assert progress, "no progress line before the end"
    arrived = inbox / "sample.bin"
    assert b3sum(arrived) == b3sum(source)

    journal = cloud.journal()
    recorded = [json.loads(e["body"]) for e in journal if e["path"] == "/api/transfers/p2p/record"
                and json.loads(e["body"]).get("fileName") == "sample.bin"]
    assert len(recorded) == 1, "the transfer was not recorded in the cloud once"
    transfer_id = recorded[0]["transferId"]
    statuses = [json.loads(e["body"]).get("status") for e in journal
                if e["path"] == f"/api/transfers/{transfer_id}/status"]
    assert "completed" in statuses, statuses


def test_folder_transfer_of_nested_folders(agents):
    _, pair = agents
    programs, _, outbox = pair["box-a"]
    inbox = pair["box-b"][2]
    folder = outbox / "project"
    for i in range(1000):
        sub = folder / f"d{i % 10}" / f"e{i % 3}"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"f{i:04}.txt").write_bytes(os.urandom(64 + i))
    progress, last = request(programs, {"type": "folder_transfer", "source_path": str(folder),
                                        "dest_uri": "box-b:Inbox/"})
    assert last["type"] == "completed", last
    assert tree_digests(inbox / "project") == tree_digests(folder)


@pytest.mark.parametrize("case", ["outside", "folder_as_file"])
def test_refused_sources(agents, tmp_path, case):
    _, pair = agents
    programs, _, outbox = pair["box-a"]
    if case == "outside":
        source = tmp_path / "elsewhere.txt"
        source.write_text("not shared")
        expected = f"Source must be inside an authorized share: {source}"
    else:
        source = outbox / "a-folder"
        source.mkdir(exist_ok=True)
        (source / "x.txt").write_text("x")
        expected = f"Source '{source}' is a directory. Use -r/--recursive to copy folders."
    _, last = request(programs, {"type": "transfer", "source_path": str(source),
                                 "dest_uri": "box-b:Inbox/"})
    assert last == {"type": "error", "message": expected}


def test_shutdown_waits_for_a_running_pipe_transfer(binary_dir, tmp_path, cloud):
    pair = start_agents(binary_dir, tmp_path, cloud,
                        config_extra="[transfer]\nchunk_size = 1048576\n")
    try:
        programs, proc, outbox = pair["box-a"]
        inbox = pair["box-b"][2]
        source = outbox / "large.bin"
        # Eight chunks of 1 MiB at 1 MiB/s: seconds of sending are still to go when the first
        # progress line arrives.
        source.write_bytes(os.urandom(8 * 1024 * 1024))
        client = PipeClient(socket_path(programs))
        client.send({"type": "transfer", "source_path": str(source),
                     "dest_uri": "box-b:Inbox/", "bwlimit": 1024 * 1024})
        first = client.read()
        assert first["type"] == "progress", first
        proc.send_signal(signal.SIGINT)
        _, last = client.until_end()
        client.close()
        assert last["type"] == "completed", last
        assert proc.wait(timeout=120) == 0, log_text(proc)
        assert "Draining 1 active transfer(s) (up to 300s)..." in log_text(proc)
        assert b3sum(inbox / "large.bin") == b3sum(source)
    finally:
        stop_agents(pair)


def test_a_send_the_receiver_cannot_store_is_reported_failed(agents):
    cloud, pair = agents
    programs, _, outbox = pair["box-a"]
    inbox = pair["box-b"][2]
    # The destination folder is a file on the receiving side: nothing can be stored there.
    (inbox / "blocker").write_text("a file, not a folder")
    source = outbox / "blocked.bin"
    source.write_bytes(os.urandom(64 * 1024))
    _, last = request(programs, {"type": "transfer", "source_path": str(source),
                                 "dest_uri": "box-b:Inbox/blocker/"})
    assert last["type"] == "error", last
    journal = cloud.journal()
    recorded = [json.loads(e["body"]) for e in journal if e["path"] == "/api/transfers/p2p/record"
                and json.loads(e["body"]).get("fileName") == "blocked.bin"]
    assert len(recorded) == 1, journal
    reports = [json.loads(e["body"]) for e in journal
               if e["path"] == f"/api/transfers/{recorded[0]['transferId']}/status"]
    failed = [r for r in reports if r.get("status") == "failed"]
    assert len(failed) == 1, reports
    # Classified like every failure report, with the agent that sends it.
    assert {k: failed[0].get(k) for k in ("failurePhase", "side", "transport", "platform")} == {
        "failurePhase": "local_send_items", "side": "sender", "transport": "p2p",
        "platform": "linux"}, failed[0]
    assert failed[0]["lastError"] and failed[0]["agentVersion"], failed[0]
    assert failed[0]["rootCauseCategory"] and isinstance(failed[0]["recoverable"], bool), failed[0]
