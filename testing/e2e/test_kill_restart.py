"""Agents killed with SIGKILL in the middle of pipe transfers and started again: the sender's
open cloud record gets a final status after its restart, and no temporary entry of the
transfers is left in the shares after the next start (what an active transfer may still
continue excepted).
Also: the running send reaches a restarted receiver on its new ports and the transfer
completes, a cloud-dispatched copy as well, and a direct sync pair converges after its target
was killed and started again, the source still running; a sender killed during a
cloud-dispatched copy replays it from its journal to the receiver that still holds it; a copy
that cannot succeed fails at once with its reason, also after a restart; the stop commands leave
a supervised agent stopped, and a restart ends an agent that hangs before the next one starts;
agents killed in the middle of a folder-sync run are brought in step by the pair's next run; a
copy the receiver saved whole before both agents were killed is not sent again after their
restart; a copy sent again after its sender was killed leaves no partial of the first once it
is delivered; and a sync leg cut off by killing both agents leaves no partial in the target once
it started again."""
import json
import os
import re
import signal
from pathlib import Path

import pytest

from agent_helpers import (LOOPBACK_PEERS, RUNNING, b3sum, log_text, start_paired_agents,
                           stop_agents, wait_for)
from conftest import StandIn
from pipe_client import PipeClient, pipe_socket_path

# Temporary entries the agent writes beside received data (names of its own shapes).
KR_TEMP_PATTERNS = [
    re.compile(r"^\.unpack\.[0-9a-f]{8}\.tarnbeck-tmp$"),
    re.compile(r"^\.tarnbeck-direct-pack-[A-Za-z0-9_-]+$"),
    re.compile(r"^\.tarnbeck-shuttle-chunks\.[A-Za-z0-9]{6}\.tarnbeck-tmp$"),
    re.compile(r"^\..+\.[0-9a-f]{8}\.tarnbeck-tmp$"),
    re.compile(r"^\.[A-Za-z0-9_-]{1,64}\..+\.progress\.tmp-[0-9a-f]{12}$"),
]
# A chunked receive: its data file and its progress file, which a resume continues.
KR_RESUMABLE = re.compile(r"^\.[A-Za-z0-9_-]{1,64}\..+\.(tmp|progress)$")


def kr_leftovers(share):
    """The relative paths of the temporary entries below |share| that no resume takes up."""
    found = []
    for path in Path(share).rglob(".*"):
        if any(p.match(path.name) for p in KR_TEMP_PATTERNS):
            found.append(path.relative_to(share).as_posix())
    return sorted(found)


def kr_resumable(share):
    return sorted(p.relative_to(share).as_posix() for p in Path(share).rglob(".*")
                  if KR_RESUMABLE.match(p.name))


def kr_recorded_partials(share):
    """The partials of |share| when there are some and each temporary file has its progress
    file, else an empty list."""
    held = kr_resumable(share)
    temporaries = [p for p in held if p.endswith(".tmp")]
    if not temporaries or any(p[:-len(".tmp")] + ".progress" not in held for p in temporaries):
        return []
    return held


def kr_start_pair(binary_dir, root, cloud):
    """Agent "box-a" (share "Outbox") and "box-b" (share "Inbox") sending in 1 MiB chunks;
    returns {name: [programs, process, share folder]}."""
    folders = {"box-a": root / "box-a-Outbox", "box-b": root / "box-b-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    started = start_paired_agents(binary_dir, root, cloud,
                                  [("box-a", "Outbox", folders["box-a"]),
                                   ("box-b", "Inbox", folders["box-b"])],
                                  config_extra="[transfer]\nchunk_size = 1048576\n")
    return {name: [programs, proc, folders[name]] for name, (programs, proc) in started.items()}


def kr_kill(proc):
    """SIGKILL, as a power cut or a crash would end the agent; nothing of it runs afterwards."""
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(timeout=30)


def kr_restart(agent, generation):
    """Starts the agent of |agent| again on its configuration; returns the new process once it
    runs and serves its pipe."""
    programs = agent[0]
    proc = programs.start("tarnbeck-agent", "dev", env=LOOPBACK_PEERS,
                          log_name=f"tarnbeck-agent-{generation}.log")
    wait_for(lambda: RUNNING in log_text(proc), timeout=60, what="the restarted agent")
    wait_for(lambda: pipe_socket_path(programs.runtime_dir).exists(), what="its pipe")
    agent[1] = proc
    return proc


def kr_record(cloud, file_name):
    """The stand-in's transfer record of |file_name|, or None."""
    status, _, body = cloud.request("GET", "/api/transfers")
    assert status == 200, body
    for record in json.loads(body)["data"]:
        if record.get("fileName") == file_name:
            return record
    return None


@pytest.fixture
def kr_pair(binary_dir, tmp_path):
    with StandIn.start(tmp_path / "cloud") as cloud:
        pair = kr_start_pair(binary_dir, tmp_path, cloud)
        try:
            yield cloud, pair
        finally:
            for programs, _, _ in pair.values():
                programs.stop_all()


def kr_start_slow_copy(sender, name):
    """Starts a copy of a new 24 MiB file |name| from |sender| into box-b's Inbox over the
    sender's pipe at 1 MiB/s, so most of it is still to go when a kill lands; returns the source
    and the pipe client."""
    source = sender[2] / name
    source.write_bytes(os.urandom(24 * 1024 * 1024))
    client = PipeClient(pipe_socket_path(sender[0].runtime_dir))
    client.send({"type": "transfer", "source_path": str(source), "dest_uri": "box-b:Inbox/",
                 "bwlimit": 1024 * 1024})
    return source, client


def test_killed_sender_gets_its_record_closed_after_restart(kr_pair):
    cloud, pair = kr_pair
    sender, receiver = pair["box-a"], pair["box-b"]
    source, client = kr_start_slow_copy(sender, "big.bin")
    try:
        assert client.read()["type"] == "progress"
        record = wait_for(lambda: kr_record(cloud, "big.bin"), what="the transfer record")
        kr_kill(sender[1])
    finally:
        client.close()
    transfer_id = record["id"]
    assert kr_record(cloud, "big.bin")["status"] not in ("completed", "failed")

    restarted = kr_restart(sender, 2)
    closed = wait_for(lambda: (r := kr_record(cloud, "big.bin")) and r["status"] == "failed" and r,
                      timeout=60, what="a final status of the interrupted send's record")
    assert "sending agent stopped" in closed.get("errorMessage", ""), closed
    assert re.search(rf"\[TransferMonitor\] Transfer {transfer_id} to \S+ failed: ",
                     log_text(restarted)), log_text(restarted)
    # Nothing is left to close on the next start: the mark goes with the report.
    wait_for(lambda: not [m for d in sender[0].config_dir.rglob("open-pipe-transfers")
                          for m in d.iterdir()],
             what="the open-transfer mark to go")

    # The receiver, killed too, starts without the send's leftovers: its partly received file
    # goes once the cloud's list shows that no active transfer continues it.
    assert kr_resumable(receiver[2]), "the receiver held no partly received file"
    kr_kill(receiver[1])
    proc = kr_restart(receiver, 2)
    wait_for(lambda: "[Cleanup] Removed interrupted receive" in log_text(proc), timeout=60,
             what="the receiver releasing the interrupted receive")
    assert kr_resumable(receiver[2]) == []
    assert kr_leftovers(receiver[2]) == []
    assert kr_leftovers(sender[2]) == []
    assert not (receiver[2] / "big.bin").exists()


def test_a_copy_sent_again_after_its_sender_was_killed_leaves_no_partial(kr_pair):
    """The sender killed in the middle of a copy, started again and given the copy anew sends it
    under a new transfer: once that one is delivered, the receive the first left behind goes with
    its partial file and progress file, as soon as it is quiet long enough that no sender goes
    on with it."""
    _, pair = kr_pair
    sender, receiver = pair["box-a"], pair["box-b"]
    source, client = kr_start_slow_copy(sender, "again.bin")
    try:
        assert client.read()["type"] == "progress"
        wait_for(lambda: kr_recorded_partials(receiver[2]), timeout=60,
                 what="the receiver holding a partly received file")
        kr_kill(sender[1])
    finally:
        client.close()

    restarted = kr_restart(sender, 2)
    with PipeClient(pipe_socket_path(sender[0].runtime_dir), timeout=300) as again:
        again.send({"type": "transfer", "source_path": str(source),
                    "dest_uri": "box-b:Inbox/"})
        _, last = again.until_end()
    assert last["type"] == "completed", (last, log_text(restarted))
    assert b3sum(receiver[2] / "again.bin") == b3sum(source)
    wait_for(lambda: kr_resumable(receiver[2]) == [], timeout=180,
             what="the first receive's partial file to go")
    # The line may reach the log a moment after the files are gone.
    wait_for(lambda: "replaced by a delivered transfer of the same file" in log_text(receiver[1]),
             timeout=60, what="the receiver's line for the replaced receive")
    assert kr_leftovers(receiver[2]) == []


def kr_staging(inbox):
    """The receiver's staging folders of a folder transfer: an unpack's, or a direct pack's."""
    return [p for pattern in (".unpack.*", ".tarnbeck-direct-pack-*") for p in inbox.glob(pattern)]


def test_folder_send_killed_during_unpack_leaves_no_unpack_folder(kr_pair):
    cloud, pair = kr_pair
    sender, receiver = pair["box-a"], pair["box-b"]
    inbox = receiver[2]
    caught = None
    # The unpack is short: a few rounds may be needed to kill the receiver inside it.
    for attempt in range(4):
        folder = sender[2] / f"album{attempt}"
        folder.mkdir()
        for i in range(3000):
            (folder / f"p{i:04}.txt").write_bytes(os.urandom(2048))
        client = PipeClient(pipe_socket_path(sender[0].runtime_dir))
        client.send({"type": "folder_transfer", "source_path": str(folder),
                     "dest_uri": "box-b:Inbox/"})
        try:
            seen = wait_for(lambda: kr_staging(inbox) or (inbox / f"album{attempt}").exists(),
                            timeout=120, what="the unpack to begin or end")
            if isinstance(seen, list):
                kr_kill(receiver[1])
                # Killed inside the unpack when its staging folder outlived the kill.
                caught = kr_staging(inbox) or None
        finally:
            client.close()
        if caught:
            break
        if receiver[1].poll() is not None:
            kr_restart(receiver, 10 + attempt)
        else:
            wait_for(lambda: (inbox / f"album{attempt}").exists(), timeout=120,
                     what="the folder to arrive")
    assert caught, "the receiver was never caught inside an unpack"

    kr_restart(receiver, 20)
    assert kr_leftovers(inbox) == [], kr_leftovers(inbox)
    assert not list(inbox.rglob(".unpack.*"))


# ---- A receiver killed and restarted during the send ----------------------------------------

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
                                  [("box-a", "Outbox", outbox), ("box-b", "Inbox", inbox)],
                                  config_extra="[transfer]\nchunk_size = 8388608\n")
    try:
        sender_programs, sender = started["box-a"]
        receiver_programs, receiver = started["box-b"]
        source = outbox / "large.bin"
        restart_write_source(source, 300 * 1024 * 1024)

        client = PipeClient(pipe_socket_path(sender_programs.runtime_dir), timeout=300)
        # Limited to 20 MiB/s so that the kill lands while most of the file is still to go.
        client.send({"type": "transfer", "source_path": str(source), "dest_uri": "box-b:Inbox/",
                     "bwlimit": 20 * 1024 * 1024})
        wait_for(lambda: restart_receiver_held_chunks(inbox) >= 1, timeout=120,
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


# ---- The stop and restart commands against a supervised agent -------------------------------

def stop_alive(pid):
    """True while process |pid| runs (a zombie no longer does)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.fixture
def supervised(programs, cloud, free_port):
    """A paired machine whose supervisor, started with `tarnbeck service start`, runs the real
    agent from its update slot at ten times the supervisor's pace; yields the environment of
    its commands and a function giving the running supervisor's pid (from its lock)."""
    from test_supervisor import KEY, activate, put_slot
    from agent_helpers import write_paired_config
    programs.api_url = cloud.url
    port = free_port()
    write_paired_config(programs, cloud, extra=f"web_port = {port}\n")
    (programs.config_dir / "config.toml").write_text(f"web_port = {port}\n")
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    env = {"TARNBECK_SUPERVISOR_TIME_SCALE": "10", "TARNBECK_AGENT_PLATFORM_KEY": KEY}
    lock = programs.config_dir / "supervisor.lock"

    def supervisor():
        # A lock left by a killed supervisor may name a pid taken since by another process.
        try:
            pid = int(lock.read_text().strip())
            if os.readlink(f"/proc/{pid}/exe") != str(programs.require("tarnbeck")):
                return None
        except (OSError, ValueError):
            return None
        return pid if stop_alive(pid) else None

    started = programs.run("tarnbeck", "service", "start", env=env)
    assert started.returncode == 0, started.stderr
    assert "  Stop: tarnbeck agent stop" in started.stdout
    try:
        wait_for(supervisor, what="the supervisor's lock")
        yield env, supervisor
    finally:
        from test_supervisor import agent_pids
        for pid in [supervisor(), *agent_pids(programs)]:
            if pid:
                os.kill(pid, signal.SIGKILL)


def stop_supervised_agent(programs):
    """The one running agent of the supervisor, once it serves its pipe and its pid file names
    it (a short-lived run of the agent program, such as a build probe, is not the agent)."""
    from test_supervisor import agent_pids
    wait_for(lambda: pipe_socket_path(programs.runtime_dir).exists(), timeout=60,
             what="the agent's pipe")
    pid_file = programs.config_dir / ".config" / "tarnbeck" / "tarnbeck.pid"

    def named_in_pid_file(pid):
        try:
            return int(pid_file.read_text().split()[0]) == pid
        except (OSError, ValueError, IndexError):
            return False

    return wait_for(lambda: (pids := agent_pids(programs)) and len(pids) == 1
                    and named_in_pid_file(pids[0]) and pids[0],
                    what="the supervised agent")


@pytest.mark.parametrize("command", [("agent", "stop"), ("service", "stop")])
def test_stop_commands_leave_the_agent_stopped(programs, supervised, command):
    env, supervisor = supervised
    sup = supervisor()
    agent = stop_supervised_agent(programs)
    result = programs.run("tarnbeck", *command, env=env, timeout=400)
    assert result.returncode == 0, result.stderr
    assert result.stderr.endswith("Supervisor stopped.\nAgent stopped.\n"), result.stderr
    # Said only once true: nothing is left that would start the agent again.
    assert not stop_alive(sup) and not stop_alive(agent)
    assert supervisor() is None
    assert not (programs.config_dir / "supervisor.lock").exists()
    log = (programs.config_dir / "supervisor.log").read_text()
    assert log.count(RUNNING) == 1, log
    again = programs.run("tarnbeck", *command, env=env)
    assert (again.returncode, again.stderr) == (0, "Agent daemon is not running.\n")


def test_restart_ends_a_hung_agent_before_starting_the_next(programs, supervised):
    env, supervisor = supervised
    old_sup = supervisor()
    old_agent = stop_supervised_agent(programs)
    # An agent that no longer answers keeps its supervisor from stopping in time.
    os.kill(old_agent, signal.SIGSTOP)
    log = programs.config_dir / "supervisor.log"
    # The agent serves its pipe before it says it runs: on a loaded machine the freeze may land
    # in between, so only what the log gets from here on tells of the next agent.
    before = len(log.read_bytes())
    result = programs.run("tarnbeck", "restart", env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert f"Agent (pid={old_agent}) outlived its supervisor, sending SIGKILL." in result.stderr, (
        result.stderr + log.read_text(errors="replace")[before:])
    assert not stop_alive(old_sup) and not stop_alive(old_agent)
    new_sup = wait_for(lambda: (pid := supervisor()) and pid != old_sup and pid,
                       what="the new supervisor")
    # The new supervisor checks its slot (a smoke run of the agent) before it starts one: slow on
    # a loaded machine under the sanitizers.
    try:
        wait_for(lambda: RUNNING.encode() in log.read_bytes()[before:], timeout=180,
                 what="the next agent")
    except pytest.fail.Exception:
        pytest.fail("the next agent did not start; the supervisor's log ends:\n"
                    + log.read_text(errors="replace")[-8000:])
    new_agent = stop_supervised_agent(programs)
    assert new_agent != old_agent
    assert "Another tarnbeck daemon is already running" not in log.read_text()
    assert stop_alive(new_sup)


# ---- Copies that cannot succeed ----------------------------------------------------------------

@pytest.fixture
def kr_signed_in(kr_pair):
    """kr_pair with the command line of box-a signed in, both shares and peer ids in the cloud."""
    cloud, pair = kr_pair
    config = pair["box-a"][0].config_dir / ".config" / "tarnbeck" / "config.toml"
    config.write_text('user_token = "user-test"\n' + config.read_text())

    def both_shares():
        status, _, body = cloud.request("GET", "/api/shares")
        names = [(s.get("endpoint") or {}).get("name") for s in json.loads(body)["data"]
                 if not s.get("isDefault")]
        return status == 200 and "box-a" in names and "box-b" in names
    wait_for(both_shares, what="both shares in the cloud")
    wait_for(lambda: all(e.get("peerId") for e in json.loads(
        cloud.request("GET", "/api/endpoints/peers")[2])["data"]), what="peer ids")
    return cloud, pair


@pytest.mark.parametrize("args, name, reason, big", [
    (["box-a:Outbox/missing.bin", "box-b:Inbox/"], "missing.bin", "Source not found: /missing.bin",
     False),
    (["box-a:Outbox/album", "box-b:Inbox/"], "album", "/album is a directory", False),
    (["-r", "box-a:Outbox/one.bin", "box-b:Inbox/"], "one.bin", "Failed to walk directory: ",
     False),
    (["box-a:Outbox/one.bin", "box-b:Inbox/../escape/"], "one.bin", "Invalid destination path",
     False),
    # The destination names a file of the receiver as a folder (as a copy that means to replace
    # it would): the receiver cannot make the folder, whatever the sender tries. Once for a file
    # sent in one request and once for one sent in chunks.
    (["box-a:Outbox/one.bin", "box-b:Inbox/taken.txt/"], "one.bin",
     "Failed to create directory: Not a directory", False),
    (["box-a:Outbox/big.bin", "box-b:Inbox/taken.txt/inner"], "big.bin",
     "Failed to create directory: Not a directory", True),
], ids=["missing-source", "folder-without-flag", "file-as-folder", "destination-leaves-share",
        "destination-through-a-file", "chunked-destination-through-a-file"])
def test_a_copy_that_cannot_succeed_fails_at_once_with_its_reason(kr_signed_in, args, name,
                                                                  reason, big):
    cloud, pair = kr_signed_in
    sender, receiver = pair["box-a"], pair["box-b"]
    (sender[2] / "one.bin").write_bytes(os.urandom(4096))
    if big:
        (sender[2] / "big.bin").write_bytes(os.urandom(6 * 1024 * 1024))
    (sender[2] / "album").mkdir()
    (sender[2] / "album" / "p.txt").write_bytes(b"picture")
    (receiver[2] / "taken.txt").write_bytes(b"kept")

    copied = sender[0].run("tarnbeck", "cp", *args, timeout=120)
    assert copied.returncode != 0, copied.stderr
    assert f"Error: Transfer failed: {reason}" in copied.stderr, copied.stderr
    record = kr_record(cloud, name)
    assert record["status"] == "failed" and reason in record.get("errorMessage", ""), record
    assert "Retrying in" not in log_text(sender[1])
    journal = sender[0].config_dir / ".config" / "tarnbeck" / "pending-p2p-transfers"
    assert not (journal.exists() and list(journal.iterdir()))

    # Killed and started again, the agent takes up nothing of it: the failure stays final.
    kr_kill(sender[1])
    restarted = kr_restart(sender, 2)
    assert record["id"] not in log_text(restarted)
    assert kr_record(cloud, name)["status"] == "failed"
    assert not (receiver[2].parent / "escape").exists()
    assert sorted(p.name for p in receiver[2].iterdir()) == ["taken.txt"]
    assert (receiver[2] / "taken.txt").read_bytes() == b"kept"

    # Nothing is left for a stop to wait for.
    stopped = sender[0].run("tarnbeck", "agent", "stop", timeout=120)
    assert stopped.returncode == 0, stopped.stderr
    assert stopped.stderr.startswith("Shutdown signal sent to agent daemon.\n"), stopped.stderr
    assert restarted.wait(timeout=60) == 0, log_text(restarted)[-3000:]
    assert "Draining" not in log_text(restarted)


def test_a_stop_says_what_it_waits_for_and_not_for_a_send_waiting_to_try_again(kr_signed_in):
    """A copy whose receiver went away waits between attempts: stopping its sender says that the
    agent lets active transfers finish for up to 300 s first, and then does not wait for this
    one, which goes on from its journal once both agents run again."""
    cloud, pair = kr_signed_in
    sender, receiver = pair["box-a"], pair["box-b"]
    source = sender[2] / "waiting.bin"
    source.write_bytes(os.urandom(16 * 1024 * 1024))
    started = sender[0].run("tarnbeck", "cp", "--detach", "--chunk-size", "1", "--bwlimit", "1M",
                            "box-a:Outbox/waiting.bin", "box-b:Inbox/")
    assert started.returncode == 0, started.stderr
    record = wait_for(lambda: kr_record(cloud, "waiting.bin"), what="the copy's record")
    tid = record["id"]
    wait_for(lambda: f"Ready to receive transfer {tid}" in log_text(receiver[1]), timeout=120,
             what="the receiver taking the copy")
    kr_kill(receiver[1])
    wait_for(lambda: f"Transfer {tid} attempt 1 failed" in log_text(sender[1]), timeout=240,
             what="the send's first attempt failing")

    stopped = sender[0].run("tarnbeck", "agent", "stop", timeout=120)
    assert stopped.returncode == 0, stopped.stderr
    assert ("The agent has 1 active transfer(s): it lets them finish first, for up to 300s (a "
            "transfer that waits to try again does not hold it up)...\n") in stopped.stderr, \
        stopped.stderr
    # It ends without its 300 s drain, the send neither finished nor given up.
    try:
        sender[1].wait(timeout=240)
    except Exception:
        pytest.fail("the agent still drains a send that waits to try again:\n"
                    + log_text(sender[1])[-4000:])
    text = log_text(sender[1])
    assert "Shutting down..." in text, text[-4000:]
    assert f"Transfer {tid} permanently failed" not in text
    assert f"Transfer {tid} completed successfully" not in text

    # Both back: the journaled send goes on and the file arrives whole.
    kr_restart(receiver, 2)
    kr_restart(sender, 2)
    wait_for(lambda: kr_record(cloud, "waiting.bin")["status"] == "completed", timeout=300,
             what="the copy to complete after the restart")
    assert b3sum(receiver[2] / "waiting.bin") == b3sum(source)


# ---- A sender killed in the middle of a cloud-dispatched copy --------------------------------

def test_killed_sender_replays_its_copy_to_the_receiver_that_still_holds_it(kr_signed_in):
    cloud, pair = kr_signed_in
    sender, receiver = pair["box-a"], pair["box-b"]
    source = sender[2] / "replayed.bin"
    source.write_bytes(os.urandom(16 * 1024 * 1024))
    # 1 MiB/s: the kill lands with most of the file still to go.
    started = sender[0].run("tarnbeck", "cp", "--detach", "--chunk-size", "1", "--bwlimit", "1M",
                            "box-a:Outbox/replayed.bin", "box-b:Inbox/")
    assert started.returncode == 0, started.stderr
    first = wait_for(lambda: kr_record(cloud, "replayed.bin"), what="the copy's record")
    # The receiver holds the transfer (its temporary file and state) when the sender goes.
    wait_for(lambda: f"Ready to receive transfer {first['id']}" in log_text(receiver[1]),
             timeout=60, what="the receiver taking the transfer")
    kr_kill(sender[1])

    # The journal brings the copy back; the receiver, still running, takes it up where it was.
    restarted = kr_restart(sender, 2)
    record = wait_for(lambda: (r := kr_record(cloud, "replayed.bin")) and
                      r["status"] in ("completed", "failed") and r, timeout=60,
                      what="a final status of the replayed copy")
    assert record["status"] == "completed", (record, log_text(restarted))
    assert b3sum(receiver[2] / "replayed.bin") == b3sum(source)
    received = log_text(receiver[1])
    assert f"Transfer {record['id']} re-initiated by its sender with a new key" in received
    # One dispatch, one push: the copy was not sent to the agent again.
    dispatched = [e for e in cloud.journal()
                  if e.get("method") == "POST" and e.get("path") == "/api/transfers"]
    assert len(dispatched) == 1


# ---- A receiving agent killed in the middle of a folder-sync run -----------------------------

def kr_api(cloud, method, path, body=None):
    status, _, raw = cloud.request(
        method, path, None if body is None else json.dumps(body),
        {"Content-Type": "application/json"} if body is not None else None)
    assert status == 200, (method, path, status, raw[:300])
    return json.loads(raw)["data"]


def kr_tree(folder):
    """{relative path: BLAKE3} of the regular files below |folder|, hidden entries left out."""
    return {p.relative_to(folder).as_posix(): b3sum(p) for p in sorted(Path(folder).rglob("*"))
            if p.is_file() and not any(part.startswith(".") for part in
                                       p.relative_to(folder).parts)}


def test_agents_killed_during_a_sync_run_are_brought_in_step_by_the_next_run(kr_pair):
    cloud, pair = kr_pair
    sender, receiver = pair["box-a"], pair["box-b"]
    files = 800
    for i in range(files):
        folder = sender[2] / f"d{i % 30}"
        folder.mkdir(exist_ok=True)
        (folder / f"f{i}.bin").write_bytes(os.urandom(2048))

    def shares():
        found = {}
        for share in kr_api(cloud, "GET", "/api/shares"):
            owner = (share.get("endpoint") or {}).get("name")
            if (owner, share["name"]) in (("box-a", "Outbox"), ("box-b", "Inbox")):
                found[owner] = share["id"]
        return found if "box-a" in found and "box-b" in found else None
    ids = wait_for(shares, timeout=60, what="both shares in the cloud")
    pair_id = kr_api(cloud, "POST", "/api/sync/pairs", {
        "orgId": "kr-org", "name": "kr", "direction": "push", "sourceShareId": ids["box-a"],
        "targetShareId": ids["box-b"], "syncDelete": True})["id"]

    def received():
        return sum(1 for p in receiver[2].rglob("f*.bin") if p.is_file())
    # The kill lands once part of the folder arrived (its proofs partly written or not at all),
    # on both agents, as a power cut would: the sending agent's run ends with them.
    arrived = wait_for(lambda: (n := received()) >= 100 and n, timeout=120,
                       what="the first files of the run on box-b")
    kr_kill(receiver[1])
    kr_kill(sender[1])
    assert arrived < files, "the run ended before the kill"

    kr_restart(receiver, 2)
    kr_restart(sender, 2)
    generation = kr_api(cloud, "POST", f"/api/sync/pairs/{pair_id}/trigger")[
        "syncRequestGeneration"]

    def finished():
        for run in kr_api(cloud, "GET", f"/api/sync/pairs/{pair_id}/runs?limit=1000"):
            if run.get("requestGeneration") == generation and \
                    run.get("status") in ("completed", "failed"):
                return run
        return None
    run = wait_for(finished, timeout=180, what="the run after the restart")
    assert run["status"] == "completed", run
    assert kr_tree(receiver[2]) == kr_tree(sender[2])
    assert kr_leftovers(receiver[2]) == []


# ---- A receiver killed in the middle of a cloud-dispatched copy ------------------------------

def test_killed_receiver_of_a_cloud_copy_is_reached_again_on_its_new_ports(kr_signed_in):
    cloud, pair = kr_signed_in
    sender, receiver = pair["box-a"], pair["box-b"]
    source = sender[2] / "big.bin"
    source.write_bytes(os.urandom(6 * 1024 * 1024))
    # 1 MiB/s: the kill lands with most of the file still to go.
    started = sender[0].run("tarnbeck", "cp", "--detach", "--chunk-size", "1", "--bwlimit", "1M",
                            "box-a:Outbox/big.bin", "box-b:Inbox/")
    assert started.returncode == 0, started.stderr
    first = wait_for(lambda: kr_record(cloud, "big.bin"), what="the copy's record")
    wait_for(lambda: f"Ready to receive transfer {first['id']}" in log_text(receiver[1]),
             timeout=60, what="the receiver taking the transfer")
    kr_kill(receiver[1])
    kr_restart(receiver, 2)
    # The sender's connection to the killed agent is dead while it still looks alive: it is
    # found dead within seconds, and the next attempt dials the receiver's new ports.
    record = wait_for(lambda: (r := kr_record(cloud, "big.bin")) and
                      r["status"] in ("completed", "failed") and r, timeout=60,
                      what="a final status of the copy")
    assert record["status"] == "completed", (record, log_text(sender[1]))
    assert b3sum(receiver[2] / "big.bin") == b3sum(source)
    dispatched = [e for e in cloud.journal()
                  if e.get("method") == "POST" and e.get("path") == "/api/transfers"]
    assert len(dispatched) == 1


# ---- Both agents killed after the receiver saved the file whole --------------------------------

def test_a_delivered_copy_is_not_sent_again_after_both_agents_restart(kr_signed_in):
    cloud, pair = kr_signed_in
    sender, receiver = pair["box-a"], pair["box-b"]
    source = sender[2] / "delivered.bin"
    source.write_bytes(os.urandom(8 * 1024 * 1024))
    started = sender[0].run("tarnbeck", "cp", "--detach", "--chunk-size", "1", "--bwlimit", "4M",
                            "box-a:Outbox/delivered.bin", "box-b:Inbox/")
    assert started.returncode == 0, started.stderr
    first = wait_for(lambda: kr_record(cloud, "delivered.bin"), what="the copy's record")
    wait_for(lambda: f"Ready to receive transfer {first['id']}" in log_text(receiver[1]),
             timeout=60, what="the receiver taking the transfer")
    # The sender's report of the end waits at the cloud: the receiver has saved the file, the
    # sender knows it, but its journal still holds the copy when both go. What the killed sender
    # reported is dropped, so only the replay after the restart can close the record.
    status_path = f"/api/transfers/{first['id']}/status"
    cloud.script("PATCH", status_path, [{"hold": "delivered", "drop": True}] * 20)
    wait_for(lambda: f"Transfer {first['id']} completed successfully" in log_text(sender[1]),
             timeout=60, what="the sender seeing the copy delivered")
    saved = receiver[2] / "delivered.bin"
    assert b3sum(saved) == b3sum(source)
    inode = saved.stat().st_ino
    kr_kill(sender[1])
    kr_kill(receiver[1])
    cloud.script("PATCH", status_path, [])
    cloud.release("delivered")
    journal = sender[0].config_dir / ".config" / "tarnbeck" / "pending-p2p-transfers"
    assert journal.exists() and list(journal.iterdir()), "the copy left the journal before the kill"

    kr_restart(receiver, 2)
    restarted = kr_restart(sender, 2)
    record = wait_for(lambda: (r := kr_record(cloud, "delivered.bin")) and
                      r["status"] in ("completed", "failed") and r, timeout=60,
                      what="a final status of the replayed copy")
    assert record["status"] == "completed", (record, log_text(restarted))
    # Nothing was received again: the saved file is the one from before the kill.
    assert saved.stat().st_ino == inode
    assert b3sum(saved) == b3sum(source)
    assert f"Ready to receive transfer {first['id']}" not in log_text(receiver[1])
    assert kr_resumable(receiver[2]) == [] and kr_leftovers(receiver[2]) == []
    dispatched = [e for e in cloud.journal()
                  if e.get("method") == "POST" and e.get("path") == "/api/transfers"]
    assert len(dispatched) == 1


# ---- The target of a direct sync pair killed and started again --------------------------------

def test_direct_pair_converges_after_its_target_is_killed_and_restarted(binary_dir, tmp_path,
                                                                         cloud):
    from test_sync_direct import DIRECT_SCALE, DirectPair, run_reports, same_trees
    direct = DirectPair(binary_dir, tmp_path, cloud)
    try:
        a, b = direct.folders["sd-a"], direct.folders["sd-b"]
        (a / "early.txt").write_text("before sd-b is killed\n")
        assert direct.run()["status"] == "completed"
        programs_b, proc_b = direct.started["sd-b"]
        kr_kill(proc_b)
        proc_b = programs_b.start("tarnbeck-agent", "dev", env={**LOOPBACK_PEERS, **DIRECT_SCALE},
                                  log_name="tarnbeck-agent-2.log")
        direct.started["sd-b"] = (programs_b, proc_b)
        wait_for(lambda: "[SyncEngine] Started" in log_text(proc_b), timeout=60,
                 what="the restarted sd-b's sync engine")
        (a / "late.txt").write_text("arrives after the restart\n")
        generation = direct.set_pair()
        # sd-a keeps running: its connection to the killed agent is found dead and the next run
        # (the requested one, or the retry after it) dials sd-b's new ports.
        try:
            wait_for(lambda: same_trees(a, b), timeout=60, what="sd-b in step with sd-a")
        except pytest.fail.Exception:
            runs = [(r.get("trigger"), r.get("status"), r.get("errorMessage"))
                    for r in run_reports(cloud, "pd")]
            pytest.fail(f"no run after generation {generation} converged; runs: {runs}")
        assert (b / "late.txt").read_text() == "arrives after the restart\n"
    finally:
        direct.stop()


# ---- A sync leg cut off by killing both agents ----------------------------------------------

def test_an_interrupted_sync_leg_leaves_no_partial_after_the_next_start(binary_dir, tmp_path,
                                                                        cloud):
    from test_sync_direct import DIRECT_SCALE, DirectPair, same_trees
    pair = DirectPair(binary_dir, tmp_path, cloud)
    try:
        a, b = pair.folders["sd-a"], pair.folders["sd-b"]
        # Above the size sent whole: each goes as a chunked leg, which leaves a partial in sd-b.
        restart_write_source(a / "kept.bin", 80 * 1024 * 1024)
        restart_write_source(a / "dropped.bin", 80 * 1024 * 1024)
        pair.set_pair(max_mbps=40)
        # A leg is on record once its temporary file has its progress file beside it; a kill
        # in the instant between the two would leave a temporary file nothing claims as ours.
        wait_for(lambda: kr_recorded_partials(b), timeout=120, what="a partly received sync file")
        # Both go: no run is left that could continue the legs, and the source then drops one
        # of the files.
        for name in ("sd-a", "sd-b"):
            kr_kill(pair.started[name][1])
        held = kr_resumable(b)
        (a / "dropped.bin").unlink()

        for generation, name in enumerate(("sd-b", "sd-a"), start=2):
            programs = pair.started[name][0]
            proc = programs.start("tarnbeck-agent", "dev", env={**LOOPBACK_PEERS, **DIRECT_SCALE},
                                  log_name=f"tarnbeck-agent-{generation}.log")
            pair.started[name] = (programs, proc)
        wait_for(lambda: kr_resumable(b) == [], timeout=60,
                 what=f"the interrupted legs' partials {held} to go")
        assert "[Cleanup] Removed interrupted receive" in pair.log("sd-b")

        report = pair.run()
        assert report["status"] == "completed", report
        assert same_trees(a, b)
        assert kr_resumable(b) == [] and kr_leftovers(b) == []
    finally:
        pair.stop()
