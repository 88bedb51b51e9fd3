"""Agents killed mid-transfer (kill -9) and started again with the same configuration and share:
the running send reaches a restarted receiver on its new ports and the transfer completes."""
import json
import os
import signal
from pathlib import Path

from agent_helpers import (LOOPBACK_PEERS, RUNNING, b3sum, log_text, start_paired_agents,
                           stop_agents, wait_for)
from pipe_client import PipeClient, pipe_socket_path


def restart_receiver_held_chunks(inbox):
    """The chunks the receiver's progress file in |inbox| records as held (0 without one)."""
    held = 0
    for path in Path(inbox).glob(".*.progress"):
        try:
            record = json.loads(path.read_text())
        except (OSError, ValueError):
            continue  # being replaced right now
        held = max(held, sum(1 for flag in record.get("received_chunks", []) if flag is True))
    return held


def restart_write_source(path, size):
    """A file of |size| random bytes, written in 8 MiB blocks."""
    block = 8 * 1024 * 1024
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(block, left)
            f.write(os.urandom(n))
            left -= n


def test_killed_receiver_restarted_on_new_ports_completes_the_same_transfer(binary_dir, tmp_path,
                                                                            cloud):
    outbox, inbox = tmp_path / "box-a-Outbox", tmp_path / "box-b-Inbox"
    outbox.mkdir()
    inbox.mkdir()
    started = start_paired_agents(binary_dir, tmp_path, cloud,
                                  [("box-a", "Outbox", outbox), ("box-b", "Inbox", inbox)])
    try:
        sender_programs, sender = started["box-a"]
        receiver_programs, receiver = started["box-b"]
        source = outbox / "large.bin"
        restart_write_source(source, 300 * 1024 * 1024)

        client = PipeClient(pipe_socket_path(sender_programs.runtime_dir), timeout=300)
        # Limited to 20 MiB/s so that the kill lands while most of the file is still to go.
        client.send({"type": "transfer", "source_path": str(source), "dest_uri": "box-b:Inbox/",
                     "bwlimit": 20 * 1024 * 1024})
        wait_for(lambda: restart_receiver_held_chunks(inbox) >= 3, timeout=120,
                 what="the receiver recording held chunks")
        os.killpg(receiver.pid, signal.SIGKILL)
        receiver.wait(timeout=30)

        restarted = receiver_programs.start("tarnbeck-agent", "dev", env=LOOPBACK_PEERS,
                                            log_name="tarnbeck-agent-restarted.log")
        wait_for(lambda: RUNNING in log_text(restarted), timeout=60, what="the restarted receiver")

        _, last = client.until_end()
        client.close()
        assert last["type"] == "completed", (last, log_text(sender))
        assert b3sum(inbox / "large.bin") == b3sum(source)

        resumed = log_text(restarted)
        assert "Found existing progress for transfer" in resumed, resumed
        assert "refreshing its addresses" in log_text(sender)
        # The same transfer: one record in the cloud, no second request.
        records = [json.loads(e["body"]) for e in cloud.journal()
                   if e["path"] == "/api/transfers/p2p/record"]
        assert [r["fileName"] for r in records] == ["large.bin"]
        assert f"transfer {records[0]['transferId']}" in resumed
    finally:
        stop_agents(started)
