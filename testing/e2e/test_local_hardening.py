"""Local hardening of the agent, end to end with real agents and the cloud stand-in.

Each topic's tests sit in one block under a comment that names it."""
import json
import os
import tomllib

import pytest

from agent_helpers import (RUNNING, log_text, start_paired_agents, stop_agents, wait_for,
                           write_paired_config)
from conftest import Programs, StandIn
from pipe_client import PipeClient, pipe_request, pipe_socket_path


# ---------------------------------------------------------------------------------------------
# The pipe's cloud client follows the token in force; journaled transfers beyond the loop's queue


def _on_disk(programs):
    """The endpoint token and id the agent's "config.toml" holds now."""
    path = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    cfg = tomllib.loads(path.read_text())
    return cfg.get("endpoint_token") or cfg.get("token"), cfg["endpoint_id"]


def _token_of(entry):
    """The credential a journaled request carried (endpoint token or bearer token)."""
    headers = entry["headers"]
    if "x-endpoint-token" in headers:
        return headers["x-endpoint-token"]
    auth = headers.get("authorization", "")
    return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


def _tokens(cloud, predicate):
    """The credentials of the journaled requests that |predicate| picks."""
    return [_token_of(e) for e in cloud.journal() if predicate(e)]


def test_pipe_transfer_uses_the_token_that_replaced_the_one_on_disk(binary_dir, tmp_path, cloud):
    folders = {"box-a": tmp_path / "box-a-Outbox", "box-b": tmp_path / "box-b-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    started = start_paired_agents(binary_dir, tmp_path, cloud,
                                  [("box-a", "Outbox", folders["box-a"]),
                                   ("box-b", "Inbox", folders["box-b"])])
    try:
        programs, proc = started["box-a"]
        sock = pipe_socket_path(programs.runtime_dir)
        old_token, endpoint_id = _on_disk(programs)
        new_token = old_token + "-renewed"

        # Re-pairing writes the new token through the agent's pipe; the cloud then refuses the
        # old one, so the next heartbeat is rejected and the agent adopts the token on disk.
        _, saved = pipe_request(sock, {"type": "set_endpoint_pairing", "pairing": {
            "endpoint_token": new_token, "endpoint_id": endpoint_id}})
        assert saved == {"type": "endpoint_token_saved"}, saved
        cloud.revoke_token(old_token)
        # A local state change wakes the heartbeat at once instead of at its next period.
        _, ack = pipe_request(sock, {"type": "epk_reset"})
        assert ack == {"type": "epk_action_ack"}, ack
        wait_for(lambda: "Hot-swapping token" in log_text(proc), timeout=60,
                 what="the agent adopting the new token")

        source = folders["box-a"] / "after-swap.bin"
        source.write_bytes(os.urandom(3 * 1024 * 1024 + 7))
        _, last = pipe_request(sock, {"type": "transfer", "source_path": str(source),
                                      "dest_uri": "box-b:Inbox/"})
        assert last["type"] == "completed", last
        assert (folders["box-b"] / "after-swap.bin").read_bytes() == source.read_bytes()

        # The peer and share look-ups succeeded (with the refused token they get 401), and the
        # transfer's record and final status went out with the new token.
        def records():
            return [e for e in cloud.journal() if e["path"] == "/api/transfers/p2p/record"
                    and json.loads(e["body"]).get("fileName") == "after-swap.bin"]
        record = wait_for(records, what="the transfer's cloud record")[0]
        assert _token_of(record) == new_token
        transfer_id = json.loads(record["body"])["transferId"]
        statuses = _tokens(cloud, lambda e: e["path"] == f"/api/transfers/{transfer_id}/status")
        assert statuses and set(statuses) == {new_token}, statuses
    finally:
        stop_agents(started)


def _journaled_task(transfer_id, endpoint_id):
    """A transfer task as the agent journals it before it stops (the required keys only)."""
    return {"transferId": transfer_id, "role": "sender", "fileName": f"{transfer_id}.bin",
            "fileSize": 1, "totalChunks": 1, "sourceShareId": "share-x",
            "sourcePath": f"/nowhere/{transfer_id}.bin", "destShareId": "share-y",
            "destPath": "", "sourcePeer": {"endpointId": endpoint_id},
            "targetPeer": {"endpointId": "ep-elsewhere"}}


def test_more_journaled_transfers_than_the_loop_queue_holds(binary_dir, tmp_path, cloud):
    # The loop's transfer queue holds 100; half as many again are journaled.
    count = 150
    programs = Programs(binary_dir, tmp_path / "box")
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="box")
    journal = config.parent / "pending-p2p-transfers"
    journal.mkdir()
    ids = [f"replay-{i:03}" for i in range(count)]
    for transfer_id in ids:
        (journal / f"{transfer_id}.json").write_text(
            json.dumps(_journaled_task(transfer_id, "ep-1"), indent=2))
    proc = programs.start("tarnbeck-agent", "dev")
    try:
        wait_for(lambda: RUNNING in log_text(proc), timeout=60, what="the agent running")
        wait_for(lambda: all(f"Transfer task {i} not started" in log_text(proc) for i in ids),
                 timeout=60, what="every journaled transfer reaching the loop")
        text = log_text(proc)
        for transfer_id in ids:
            assert text.count(f"Replaying journaled transfer on startup: {transfer_id}\n") == 1
            assert text.count(f"Transfer task {transfer_id} not started") == 1
        # The loop is free again: the pipe answers, and the journal stays for the next start.
        assert pipe_request(pipe_socket_path(programs.runtime_dir), {"type": "ping"}) == \
            ([], {"type": "pong"})
        assert sorted(p.stem for p in journal.glob("*.json")) == ids
    finally:
        programs.stop_all()


# ---------------------------------------------------------------------------------------------
# Pipe sources: what is sent is the file or folder that was checked beneath its share


@pytest.fixture(scope="module")
def source_agents(binary_dir, tmp_path_factory):
    """Agent "box-a" sharing "Outbox" and agent "box-b" sharing "Inbox", paired on one stand-in,
    running for the tests of this block."""
    root = tmp_path_factory.mktemp("sources")
    folders = {"box-a": root / "box-a-Outbox", "box-b": root / "box-b-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    with StandIn.start(root / "cloud") as cloud:
        started = start_paired_agents(binary_dir, root, cloud,
                                      [("box-a", "Outbox", folders["box-a"]),
                                       ("box-b", "Inbox", folders["box-b"])])
        try:
            yield cloud, started, folders
        finally:
            stop_agents(started)


def _swap_file_for_link(share, outside, name):
    (share / name / "a.txt").rename(share / name / "a.old")
    (share / name / "a.txt").symlink_to(outside / name / "a.txt")


def _swap_folder_for_link(share, outside, name):
    (share / name).rename(share / f"{name}.old")
    (share / name).symlink_to(outside / name)


# (request type, the source below the share's folder, the swap made after the check)
SWAPS = {
    "file-becomes-link": ("transfer", "a.txt", _swap_file_for_link),
    "parent-becomes-link": ("transfer", "a.txt", _swap_folder_for_link),
    "folder-becomes-link": ("folder_transfer", "", _swap_folder_for_link),
}


@pytest.mark.parametrize("case", sorted(SWAPS))
def test_source_swapped_for_a_link_after_the_check_is_not_sent(source_agents, tmp_path, case):
    cloud, started, folders = source_agents
    request_type, below, swap = SWAPS[case]
    programs = started["box-a"][0]
    share, inbox = folders["box-a"], folders["box-b"]
    outside = tmp_path / "outside"
    name = f"docs-{case}"
    (share / name).mkdir()
    (share / name / "a.txt").write_text("shared")
    (outside / name).mkdir(parents=True)
    (outside / name / "a.txt").write_text(f"outside secret {case}")
    (outside / name / "c.txt").write_text(f"outside secret {case}")
    source = share / name / below if below else share / name

    # The source is checked before the peer look-up, which the stand-in holds until the swap.
    hold = f"swap-{case}"
    cloud.script("GET", "/api/endpoints/peers", [{"hold": hold}])
    seen = max((e["seq"] for e in cloud.journal()), default=0)
    client = PipeClient(pipe_socket_path(programs.runtime_dir))
    try:
        client.send({"type": request_type, "source_path": str(source),
                     "dest_uri": "box-b:Inbox/"})
        wait_for(lambda: any(e["seq"] > seen and e["path"] == "/api/endpoints/peers"
                             for e in cloud.journal()), what="the held peer look-up")
        swap(share, outside, name)
        cloud.release(hold)
        try:
            _, last = client.until_end()
        except EOFError:
            last = None  # a folder whose files cannot be pinned ends the request without a line
    finally:
        client.close()

    assert last is None or last["type"] == "error", last
    arrived = [p for p in inbox.rglob("*") if p.is_file()]
    leaked = [p for p in arrived if b"outside secret" in p.read_bytes()]
    assert leaked == [], f"files from outside the share arrived: {leaked}"
