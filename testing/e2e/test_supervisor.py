"""The supervisor (`tarnbeck service run|start`) against real agents started from the update
slots and the cloud stand-in: the lock, start and stop, crash back-off and rollback, the agent's
exit codes, the pre-flight's port check and orphan reaping, and staged updates applied once the
agent is idle. The supervisor's periods run ten to a hundred times faster here
(TARNBECK_SUPERVISOR_TIME_SCALE), except where real seconds are asserted."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from agent_helpers import log_text, wait_for, write_paired_config
from testing.cloud.client import kill_group

KEY = "e2e-platform"
RUNNING = "Endpoint daemon running"


def agent_build(programs):
    return subprocess.run([str(programs.require("tarnbeck-agent")), "--build-id"],
                          capture_output=True, text=True, check=True).stdout.strip()


def slot_root(programs):
    return programs.config_dir / "bin"


def put_slot(programs, slot, program_text=None, build=None):
    """Fills |slot| with the real agent (a link to the built program) or with a script."""
    directory = slot_root(programs) / slot
    directory.mkdir(parents=True, exist_ok=True)
    program = directory / "tarnbeck-agent"
    if program.exists() or program.is_symlink():
        program.unlink()
    if program_text is None:
        program.symlink_to(programs.require("tarnbeck-agent"))
        build = build or agent_build(programs)
    else:
        program.write_text(program_text)
        program.chmod(0o755)
    (directory / ".build").write_text(build)
    return build


def activate(programs, slot):
    (slot_root(programs) / "active").write_text(slot)


def script(build, dev_body):
    """A slot program that reports |build| and runs |dev_body| when started as the agent."""
    return (f"#!/bin/sh\ncase \"$1\" in\n  --build-id) echo {build}; exit 0;;\n"
            f"  --version) echo \"tarnbeck-agent {build}\"; exit 0;;\nesac\n{dev_body}\n")


@pytest.fixture
def box(programs, cloud, free_port):
    """A paired machine whose agent listens on its own web port, the stand-in as cloud and
    download host."""
    programs.api_url = cloud.url
    port = free_port()
    write_paired_config(programs, cloud, extra=f"web_port = {port}\n")
    (programs.config_dir / "config.toml").write_text(f"web_port = {port}\n")
    slot_root(programs).mkdir(parents=True, exist_ok=True)
    return {"port": port}


def supervise(programs, *args, scale=10, env=None):
    extra = {"TARNBECK_SUPERVISOR_TIME_SCALE": str(scale), "TARNBECK_AGENT_PLATFORM_KEY": KEY}
    extra.update(env or {})
    return programs.start("tarnbeck", "service", "run", *args, env=extra)


def wait_log(proc, text, timeout=60):
    return wait_for(lambda: text in log_text(proc), timeout=timeout, what=repr(text))


def stop(proc, sig=signal.SIGTERM, timeout=60):
    proc.send_signal(sig)
    return proc.wait(timeout=timeout)


def agent_pids(programs):
    """Live agent processes started from this test's slots."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            env = open(f"/proc/{entry}/environ", "rb").read()
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if (b"TARNBECK_CONFIG_DIR=" + str(programs.config_dir).encode() in env
                and os.path.basename(exe).startswith("tarnbeck-agent")):
            found.append(int(entry))
    return found


def status_answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/status", timeout=5) as answer:
            return answer.status == 200
    except (OSError, urllib.error.URLError):
        return False


def agent_ui_dir(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "ui"


def ui_requests(cloud):
    return [e["path"] for e in cloud.journal() if e["path"].startswith("/_agent/")]


def test_run_installs_the_signed_ui_bundle_before_the_agent_starts(programs, cloud, box):
    manifest = cloud.set_ui_bundle(build="e2e-sup-ui")
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    sup = supervise(programs)
    wait_log(sup, RUNNING)
    text = log_text(sup)
    assert "[supervisor] No UI bundle. Downloading..." in text
    assert f"[supervisor] Downloading UI e2e-sup-ui ({manifest['size']} bytes)" in text
    installed = text.index("[supervisor] UI installed: e2e-sup-ui")
    assert installed < text.index("[supervisor] Spawning daemon: "), text
    assert (agent_ui_dir(programs) / ".build").read_text() == "e2e-sup-ui"
    assert (agent_ui_dir(programs) / "index.html").is_file()
    assert "[UI] Using cached UI: e2e-sup-ui" in log_text(sup), "the agent serves it as it is"
    assert ui_requests(cloud).count("/_agent/bundle.tar.gz") == 1
    assert stop(sup) == 0, log_text(sup)

    again = programs.start("tarnbeck", "service", "run", log_name="second.log",
                           env={"TARNBECK_SUPERVISOR_TIME_SCALE": "10",
                                "TARNBECK_AGENT_PLATFORM_KEY": KEY})
    wait_log(again, "[supervisor] Spawning daemon: ")
    assert "[supervisor] UI cached: e2e-sup-ui" in log_text(again)
    assert "[supervisor] No UI bundle" not in log_text(again)
    assert stop(again) == 0, log_text(again)


def test_run_installs_nothing_from_a_manifest_with_a_bad_signature(programs, cloud, box):
    cloud.set_ui_bundle(tamper=True)
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    sup = supervise(programs)
    wait_log(sup, "[supervisor] Spawning daemon: ")
    text = log_text(sup)
    assert ("[supervisor] UI download failed (fallback page will be used): Refusing UI "
            "manifest: signature does not match UI manifest: ") in text, text
    assert "/_agent/bundle.tar.gz" not in ui_requests(cloud)
    assert not (agent_ui_dir(programs) / "index.html").exists()
    assert stop(sup) == 0, log_text(sup)


def test_run_starts_the_slot_agent_and_sigterm_stops_both(programs, cloud, box):
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    sup = supervise(programs)
    wait_log(sup, "[supervisor] Lock acquired")
    wait_log(sup, "[supervisor] Spawning daemon: ")
    assert str(slot_root(programs) / "slot-a" / "tarnbeck-agent") in log_text(sup)
    wait_log(sup, RUNNING)
    assert agent_pids(programs)
    lock = programs.config_dir / "supervisor.lock"
    assert lock.read_text() == str(sup.pid)

    assert stop(sup) == 0, log_text(sup)
    text = log_text(sup)
    assert "[supervisor] SIGTERM received" in text
    assert "[supervisor] Sending SIGTERM to daemon" in text
    assert "[supervisor] Daemon exited: exit status: 0" in text
    # A normal stop is no failure of the agent's loops (whether they end by their closed
    # queues or are cancelled first depends on timing; neither is an error).
    assert "Handler task exited unexpectedly" not in text, text
    assert "Engine task exited" not in text, text
    assert " ERROR " not in text, text
    assert not lock.exists()
    wait_for(lambda: not agent_pids(programs), timeout=60, what="no agent left")


def test_start_lock_and_stale_takeover(programs, cloud, box):
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    lock = programs.config_dir / "supervisor.lock"
    # A lock naming a process that is gone is taken over.
    dead = subprocess.Popen(["true"])
    dead.wait()
    lock.write_text(str(dead.pid))
    env = {"TARNBECK_SUPERVISOR_TIME_SCALE": "10", "TARNBECK_AGENT_PLATFORM_KEY": KEY}
    started = programs.run("tarnbeck", "service", "start", env=env)
    assert started.returncode == 0, started.stderr
    match = re.search(r"✓ TarnBeck supervisor started \(pid (\d+)\)\.", started.stdout)
    assert match, started.stdout
    pid = int(match.group(1))
    log = programs.config_dir / "supervisor.log"
    try:
        wait_for(lambda: lock.exists() and lock.read_text() == str(pid), what="the lock")
        wait_for(lambda: f"Stale lock file (pid={dead.pid} is dead), taking over"
                 in log.read_text(), what="the stale take-over")
        assert f"  Logs: {log}" in started.stdout
        again = programs.run("tarnbeck", "service", "start", env=env)
        assert again.returncode == 0, again.stderr
        assert f"TarnBeck supervisor is already running (pid={pid})." in again.stderr
        wait_for(lambda: RUNNING in log.read_text(), what="the agent")
        # The detached supervisor has a session of its own.
        assert os.getsid(pid) == pid
    finally:
        os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=60, what="the supervisor's end")
    assert not lock.exists()
    assert not agent_pids(programs)


def test_detached_log_is_plain_text(programs, cloud, box):
    """supervisor.log is a file, not a terminal: neither the supervisor's lines nor the agent's
    carry colour codes, even where the environment leaves colour on (NO_COLOR empty)."""
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    env = {"TARNBECK_SUPERVISOR_TIME_SCALE": "10", "TARNBECK_AGENT_PLATFORM_KEY": KEY,
           "NO_COLOR": ""}
    started = programs.run("tarnbeck", "service", "start", env=env)
    assert started.returncode == 0, started.stderr
    pid = int(re.search(r"supervisor started \(pid (\d+)\)", started.stdout).group(1))
    log = programs.config_dir / "supervisor.log"
    try:
        wait_for(lambda: RUNNING in log.read_text(), what="the agent")
    finally:
        os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=60, what="the supervisor's end")
    text = log.read_text()
    assert "[supervisor] Lock acquired" in text and " INFO " in text, text
    assert "\x1b" not in text, text


def test_crashing_build_rolls_back_to_the_previous_slot(programs, cloud, box):
    good = put_slot(programs, "slot-a")
    put_slot(programs, "slot-b", script("CRASH1", "exit 1"), "CRASH1")
    activate(programs, "slot-b")
    # Real time, so a program that ends at once is a fast crash however loaded the machine. The
    # start-up grace holds for its 10 s all the same: the exit is seen once it is over.
    sup = supervise(programs, scale=1)
    crashed = r"\[supervisor\] Daemon crashed after (\d+)s \(code=1, fast_crashes={}/3\)"
    for count, backoff in ((1, 5), (2, 10)):
        wait_for(lambda: re.search(crashed.format(count), log_text(sup)),
                 what=f"fast crash {count}", timeout=120)
        uptime = int(re.search(crashed.format(count), log_text(sup)).group(1))
        assert 10 <= uptime < 60, log_text(sup)
        wait_log(sup, f"[supervisor] Restarting in {backoff}s...")
    wait_log(sup, f"[supervisor] Rolling back: slot-b (CRASH1) → slot-a ({good})")
    wait_log(sup, RUNNING)
    assert (slot_root(programs) / "active").read_text() == "slot-a"
    rejected = json.loads((slot_root(programs) / "rejected.json").read_text())["entries"]
    assert [(e["labeled_sha"], e["reason"]) for e in rejected] == [("CRASH1", "fast_crash")]
    assert stop(sup) == 0


def test_exit_codes_awaiting_pairing_and_paired_restart(programs, cloud, box, tmp_path):
    # Not paired and the web interface off: the agent ends with 44.
    (programs.config_dir / ".config" / "tarnbeck" / "config.toml").write_text(
        f"web_port = {box['port']}\n")
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    # Slow enough that the agent decides before its probes could count as a stall.
    sup = programs.start("tarnbeck", "service", "run", log_name="pairing.log",
                         env={"TARNBECK_SUPERVISOR_TIME_SCALE": "5", "TARNBECK_WITH_WEB": "0"})
    wait_log(sup, "┌─ TarnBeck supervisor: awaiting pairing", timeout=120)
    text = log_text(sup)
    assert text.count("[supervisor] Spawning daemon") == 1
    assert "Daemon crashed" not in text
    # 60 s later (12 s here) the agent is started again; the notice is not repeated.
    wait_log(sup, "[supervisor] Still awaiting pairing — re-checking in 60s.", timeout=120)
    assert log_text(sup).count("[supervisor] Spawning daemon") >= 2
    assert log_text(sup).count("awaiting pairing ─") == 1
    assert stop(sup) == 0

    # Exit 45 starts the agent again at once.
    marker = tmp_path / "paired-once"
    put_slot(programs, "slot-b", script("P45", f"[ -e {marker} ] && exec sleep 600\n"
                                        f"touch {marker}; exit 45"), "P45")
    activate(programs, "slot-b")
    sup = programs.start("tarnbeck", "service", "run", log_name="paired.log",
                         env={"TARNBECK_SUPERVISOR_TIME_SCALE": "100"})
    wait_log(sup, "[supervisor] Daemon paired (exit 45) — respawning into main daemon.")
    wait_for(lambda: log_text(sup).count("[supervisor] Spawning daemon") == 2, timeout=60,
             what="a second start")
    text = log_text(sup)
    paired = text.index("Daemon paired (exit 45)")
    assert "Restarting in" not in text[paired:text.index("Spawning daemon", paired)]
    assert stop(sup) == 0


def test_foreign_port_holder_leaves_the_agent_running_without_its_web_ui(programs, cloud, box):
    # Any local account may listen on the web port first: the service runs all the same, its
    # agent without the web interface until the port is free.
    from pipe_client import pipe_request, pipe_socket_path
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    port = box["port"]
    holder = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port),
                               "--bind", "127.0.0.1"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    sup = None
    try:
        wait_for(lambda: subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True,
                                        text=True).stdout.strip(), what="the port holder")
        sup = supervise(programs)
        wait_log(sup, f"Port {port} is held by 'python3' (pid={holder.pid}), not a "
                 "tarnbeck-agent.")
        wait_log(sup, RUNNING)
        wait_log(sup, "Continuing WITHOUT the web UI")
        _, answer = pipe_request(pipe_socket_path(programs.runtime_dir), {"type": "get_status"})
        assert f"127.0.0.1:{port}" in answer["snapshot"]["web_ui_error"], answer
        assert holder.poll() is None  # never signalled
    finally:
        holder.kill()
        holder.wait()
    wait_log(sup, "The web UI is served again on 127.0.0.1:", timeout=150)
    assert status_answers(port)
    assert sup.poll() is None
    assert stop(sup) == 0


def test_orphan_agent_on_the_port_is_reaped(programs, cloud, box):
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    orphan = programs.start("tarnbeck-agent", "dev", log_name="orphan.log")
    wait_log(orphan, RUNNING)
    wait_for(lambda: subprocess.run(["ss", "-ltnH", f"sport = :{box['port']}"],
                                    capture_output=True, text=True).stdout.strip(),
             what="the orphan's web port")
    sup = supervise(programs)
    wait_log(sup, f"[supervisor] Found orphan tarnbeck-agent (pid={orphan.pid}) on port "
             f"{box['port']}")
    wait_log(sup, f"[supervisor] Port {box['port']} released after reap")
    assert orphan.wait(timeout=30) is not None
    wait_log(sup, RUNNING)
    assert stop(sup) == 0


def test_agent_of_another_configuration_on_the_port_is_left_running(programs, cloud, box,
                                                                    binary_dir, tmp_path):
    # Two configurations given the same web port, each under its own supervisor: the second
    # supervisor's pre-flight finds the first one's agent on the port. That agent is no orphan
    # of the second configuration; it holds the port like any other program.
    from conftest import Programs
    from pipe_client import pipe_request, pipe_socket_path
    port = box["port"]
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    first = supervise(programs)
    wait_log(first, RUNNING)
    wait_for(lambda: status_answers(port), timeout=60, what="the first agent's web UI")
    [first_agent] = agent_pids(programs)

    other = Programs(binary_dir, tmp_path / "other")
    try:
        other.api_url = cloud.url
        write_paired_config(other, cloud, name="e2e-other", extra=f"web_port = {port}\n")
        (other.config_dir / "config.toml").write_text(f"web_port = {port}\n")
        put_slot(other, "slot-a")
        activate(other, "slot-a")
        second = supervise(other)
        wait_log(second, RUNNING)
        # The first agent was never signalled: the same process still serves its web UI.
        assert os.path.exists(f"/proc/{first_agent}"), log_text(second)
        wait_log(second, "Continuing WITHOUT the web UI")
        assert (f"[supervisor] Port {port} is held by the tarnbeck-agent of another "
                f"configuration (pid={first_agent}") in log_text(second)
        _, answer = pipe_request(pipe_socket_path(other.runtime_dir), {"type": "get_status"})
        assert f"127.0.0.1:{port}" in answer["snapshot"]["web_ui_error"], answer
        text = log_text(second)
        assert "Found orphan" not in text and "Reaping" not in text, text
        assert os.path.exists(f"/proc/{first_agent}"), log_text(first)
        assert agent_pids(programs) == [first_agent]
        assert status_answers(port)
        assert log_text(first).count("[supervisor] Spawning daemon") == 1, log_text(first)
        assert stop(second) == 0, log_text(second)
    finally:
        other.stop_all()
    assert agent_pids(programs) == [first_agent]
    assert stop(first) == 0, log_text(first)


@pytest.mark.parametrize("version_answer", ["B2", "B9"])
def test_staged_update_applies_when_idle(programs, cloud, box, tmp_path, version_answer):
    b1 = put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    agent = programs.require("tarnbeck-agent")
    sup = supervise(programs, scale=10)
    wait_log(sup, RUNNING)
    # Published once the agent runs, so the watch's check (every 1800 s, 180 s here) finds it.
    # B2 answers --build-id itself and runs this build's agent; with "B9" its --version fails
    # the smoke test.
    wrapper = tmp_path / "b2-agent"
    wrapper.write_text(
        "#!/bin/sh\ncase \"$1\" in\n  --build-id) echo B2; exit 0;;\n"
        f"  --version) echo \"tarnbeck-agent {version_answer}\"; exit 0;;\nesac\n"
        f"exec {agent} \"$@\"\n")
    wrapper.chmod(0o755)
    cloud.set_agent_builds(build="B2", program=str(wrapper), platform_key=KEY)
    wait_log(sup, "[supervisor] Agent B2 downloaded to slot-b. Waiting for idle...", timeout=300)
    wait_log(sup, "[supervisor] Stopping daemon for update B2...", timeout=60)
    # The agent was asked to drain before it was stopped.
    assert "[WebServer] Drain mode ON (supervisor handshake)." in log_text(sup)
    if version_answer == "B2":
        wait_log(sup, f"[supervisor] Update applied: {b1} → B2 (slot slot-b)", timeout=60)
        assert (slot_root(programs) / "active").read_text() == "slot-b"
        assert not (programs.config_dir / "pending-update.json").exists()
    else:
        wait_log(sup, "[supervisor] Smoke test failed for slot slot-b build B2", timeout=60)
        assert (slot_root(programs) / "active").read_text() == "slot-a"
        # The list is written right after the line that announces it.
        listed = slot_root(programs) / "rejected.json"
        wait_for(lambda: listed.exists(), what="the rejected-builds list")
        rejected = json.loads(listed.read_text())["entries"]
        assert [e["labeled_sha"] for e in rejected] == ["B2"]
    wait_for(lambda: log_text(sup).count(RUNNING) >= 2, timeout=60, what="the next agent")
    assert stop(sup) == 0


# Another account's program that tries to listen on the agent's address without pause: it prints
# "tried N" now and then, and "BOUND" once it holds the port (it then keeps it).
PORT_TAKER = r"""
import socket, sys, time
port = int(sys.argv[1])
tries = 0
while True:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Every other try asks to share the port, as the supervisor's own sockets do.
    if tries % 2:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind(("127.0.0.1", port))
        s.listen(16)
    except OSError:
        s.close()
        tries += 1
        if tries % 200 == 0:
            print("tried", tries, flush=True)
        time.sleep(0.001)
        continue
    print("BOUND", flush=True)
    time.sleep(3600)
"""


def start_port_taker(tmp_path, port):
    """PORT_TAKER run as uid 65534, its output in a file; skips when that account cannot run
    it."""
    command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"]
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    if os.geteuid() != 0:
        pytest.skip("acting as uid 65534 needs root")
    check = subprocess.run([*command, "-c", "pass"], capture_output=True, text=True)
    if check.returncode != 0:
        pytest.skip(f"cannot act as uid 65534: {check.stderr.strip()}")
    out = tmp_path / "port-taker.out"
    with open(out, "w") as sink:
        proc = subprocess.Popen([*command, "-c", PORT_TAKER, str(port)], stdout=sink,
                                stderr=subprocess.STDOUT, start_new_session=True)
    return proc, out


def taker_tries(out):
    found = re.findall(r"^tried (\d+)$", out.read_text(), re.M)
    return int(found[-1]) if found else 0


def test_another_account_never_gets_the_port_between_two_agents(programs, cloud, box, tmp_path):
    # The supervisor listens on the agent's web port itself and hands the socket to each agent
    # it starts: while one agent ends and the next starts (a crash, an update), another account
    # that tries to listen there all the time never gets the address the owner's browser uses.
    port = box["port"]
    b1 = put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    agent = programs.require("tarnbeck-agent")
    sup = supervise(programs, scale=10)
    wait_log(sup, RUNNING)
    wait_for(lambda: status_answers(port), timeout=60, what="the agent's web UI")
    taker, out = start_port_taker(tmp_path, port)
    try:
        wait_for(lambda: taker_tries(out) > 0 or "BOUND" in out.read_text(), timeout=60,
                 what="the other account's first tries")

        # The agent is killed: the supervisor starts another after its back-off.
        [first] = agent_pids(programs)
        os.kill(first, signal.SIGKILL)
        wait_log(sup, "[supervisor] Daemon crashed after")
        wait_for(lambda: log_text(sup).count(RUNNING) >= 2, timeout=120, what="the next agent")
        wait_for(lambda: "BOUND" in out.read_text() or status_answers(port), timeout=60,
                 what="the next agent's web UI")
        assert "BOUND" not in out.read_text(), "another account took the port between two agents"

        # An update: the agent drains, stops, and the new build starts.
        wrapper = tmp_path / "b2-agent"
        # A wrapper that execs the agent passes the web port's listener on, and the agent
        # answers the supervisor's question through it.
        wrapper.write_text("#!/bin/sh\n"
                           "case \"$*\" in\n  --build-id) echo B2; exit 0;;\n"
                           "  --version) echo \"tarnbeck-agent B2\"; exit 0;;\nesac\n"
                           f"exec {agent} \"$@\"\n")
        wrapper.chmod(0o755)
        cloud.set_agent_builds(build="B2", program=str(wrapper), platform_key=KEY)
        wait_log(sup, f"[supervisor] Update applied: {b1} → B2 (slot slot-b)", timeout=300)
        wait_for(lambda: log_text(sup).count(RUNNING) >= 3, timeout=120, what="the updated agent")
        wait_for(lambda: "BOUND" in out.read_text() or status_answers(port), timeout=60,
                 what="the updated agent's web UI")
        tries = taker_tries(out)
        assert "BOUND" not in out.read_text(), "another account took the port during the update"
        # It kept trying the whole time.
        wait_for(lambda: taker_tries(out) > tries, timeout=60, what="the other account's tries")
        assert taker.poll() is None
        # Each agent served the listener its supervisor holds.
        assert f"[supervisor] Holding the web port 127.0.0.1:{port} for the agent" in log_text(sup)
        assert log_text(sup).count("[WebServer] Serving the listener the supervisor holds") >= 3
    finally:
        kill_group(taker)
    assert "BOUND" not in out.read_text()
    assert stop(sup) == 0, log_text(sup)


def test_another_account_never_gets_the_port_across_a_supervisor_restart(programs, cloud, box,
                                                                          tmp_path):
    # `tarnbeck restart` listens on the port beside the running supervisor before it stops it
    # and hands that socket to the supervisor it starts, which holds it from before its
    # pre-flight: another account that tries to listen there all the while never gets the
    # address, so it never serves a page there that could use the owner's sessions.
    port = box["port"]
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    env = {"TARNBECK_SUPERVISOR_TIME_SCALE": "10", "TARNBECK_AGENT_PLATFORM_KEY": KEY}
    sup = supervise(programs, scale=10)
    wait_log(sup, RUNNING)
    wait_for(lambda: status_answers(port), timeout=60, what="the agent's web UI")
    [first] = agent_pids(programs)
    log = programs.config_dir / "supervisor.log"
    taker, out = start_port_taker(tmp_path, port)
    pid = None
    try:
        wait_for(lambda: taker_tries(out) > 0 or "BOUND" in out.read_text(), timeout=60,
                 what="the other account's first tries")
        for round in range(2):
            restarted = programs.run("tarnbeck", "restart", env=env, timeout=180)
            assert restarted.returncode == 0, restarted.stdout + restarted.stderr
            assert "Supervisor stopped." in restarted.stderr, restarted.stderr
            pid = int(re.search(r"supervisor started \(pid (\d+)\)", restarted.stdout).group(1))
            wait_for(lambda: log.exists() and log.read_text().count(RUNNING) > round,
                     timeout=120, what="the restarted supervisor's agent")
            wait_for(lambda: "BOUND" in out.read_text() or status_answers(port), timeout=60,
                     what="the restarted agent's web UI")
            assert "BOUND" not in out.read_text(), "another account took the port in a restart"
        text = log.read_text()
        assert text.count(f"[supervisor] Holding the web port 127.0.0.1:{port} for the agent "
                          "(handed over by the supervisor before)") == 2, text
        assert text.count("[WebServer] Serving the listener the supervisor holds") == 2, text
        assert "Could not hold the web port" not in text, text
        assert first not in agent_pids(programs)
        tries = taker_tries(out)
        wait_for(lambda: taker_tries(out) > tries, timeout=60, what="the other account's tries")
        assert taker.poll() is None
    finally:
        kill_group(taker)
        if pid is not None:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=60,
                     what="the supervisor's end")
    assert "BOUND" not in out.read_text()
    assert sup.poll() is not None


def test_stopped_agent_is_a_stall_not_a_crash(programs, cloud, box):
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    sup = supervise(programs, scale=10)
    wait_log(sup, RUNNING)
    # Healthy first: the agent's status page answers, then a few of the supervisor's probes
    # (one every 3 s here) have had time to reach it. A loaded machine may take a while between
    # the agent's start line and its first answer, and a stall before any probe was answered is
    # a failed build, not this case.
    wait_for(lambda: status_answers(box["port"]), timeout=60, what="the agent's /api/status")
    time.sleep(10)
    pid = agent_pids(programs)[0]
    os.kill(pid, signal.SIGSTOP)
    wait_log(sup, "[supervisor] Daemon unresponsive on /api/status for 3 consecutive polls "
             "(~90s); treating as a stall.", timeout=120)
    wait_log(sup, "[supervisor] Daemon stalled after being healthy; restarting (not counted as "
             "a crash).", timeout=60)
    wait_log(sup, "[supervisor] Restarting in 5s after stall...")
    wait_for(lambda: log_text(sup).count(RUNNING) >= 2, timeout=60, what="the restarted agent")
    assert "Daemon crashed" not in log_text(sup)
    assert not os.path.exists(f"/proc/{pid}")
    assert stop(sup) == 0


def test_with_web_names_the_port_the_agent_listens_on(programs, cloud, free_port):
    """`run --with-web` on an unpaired machine points at the agent's configured port, not at
    TARNBECK_WEB_PORT, which only fills a port the configuration lacks."""
    programs.api_url = cloud.url
    port = free_port()
    path = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'api_url = "{cloud.url}"\nweb_port = {port}\n')
    env = {"TARNBECK_WEB_PORT": str(free_port()), "TARNBECK_SUPERVISOR_TIME_SCALE": "10",
           "TARNBECK_AGENT_PLATFORM_KEY": KEY}
    started = programs.run("tarnbeck", "run", "--with-web", env=env)
    match = re.search(r"supervisor started \(pid (\d+)\)", started.stdout)
    assert match, started.stdout + started.stderr
    pid = int(match.group(1))
    try:
        assert f"  Open: http://127.0.0.1:{port}\n" in started.stdout, started.stdout
    finally:
        os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=60, what="the supervisor's end")
