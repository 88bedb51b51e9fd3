"""The machine-wide service as a systemd unit: `service install` and `service uninstall` against
a unit directory, a machine directory and a shared folder that belong to the test, the unit's
command run as the service would run it, and `uninstall` removing a running installation.

systemd is not PID 1 here: a recording `systemctl` placed first on PATH stands in for the
manager, a private /run holding /run/systemd/system stands for a machine that systemd runs, and
the written unit is checked with `systemd-analyze verify`. The shared folder's fixed place
(/srv/tarnbeck) lies on a private tmpfs in a mount namespace of the install's own. Without
systemd, or when a step fails, an installation leaves the machine as it found it.

Also the desktop program from the download host's signed "downloads.json"
(`gui install|update|launch|uninstall`, `run`) and `doctor`."""
import os
import platform
import re
import shutil
import signal
import subprocess
import uuid
from pathlib import Path

import pytest

from agent_helpers import wait_for
from testing.cloud.client import kill_group

UNIT = "TarnBeckAgent.service"
SOCKET = "TarnBeckAgent.socket"
AGENT_RUNNING = "Endpoint daemon running"

FAKE_SYSTEMCTL = """#!/bin/sh
# Records each call; "is-active" answers from a state file that start and stop keep; a command
# named in the file "fail" fails. With the file "hold-unit", "enable" leaves a folder holding a
# file in the service unit's place, which no plain removal takes away.
dir="$(dirname "$0")"
echo "$*" >> "$dir/systemctl.log"
if [ -e "$dir/hold-unit" ] && [ "$1" = "enable" ]; then
  unit="$TARNBECK_SYSTEMD_UNIT_DIR/TarnBeckAgent.service"
  rm -f "$unit" && mkdir "$unit" && touch "$unit/held"
fi
if [ -e "$dir/fail" ] && [ "$1" = "$(cat "$dir/fail")" ]; then exit 1; fi
case "$1" in
  is-active) [ -e "$dir/active" ] && exit 0; exit 3;;
  start) touch "$dir/active";;
  stop) rm -f "$dir/active";;
esac
exit 0
"""


class Machine:
    """A machine directory, a unit directory and the recording systemctl, all under the test's
    folder; the programs run with TARNBECK_CONFIG_DIR unset, so the machine and user rules
    decide every directory."""

    def __init__(self, programs, root):
        self.programs = programs
        self.root = Path(root)
        self.program_data = self.root / "pd"
        self.dir = self.program_data / "tarnbeck"
        self.units = self.root / "units"
        self.bin = self.root / "fakebin"
        self.bin.mkdir(parents=True)
        (self.bin / "systemctl").write_text(FAKE_SYSTEMCTL)
        (self.bin / "systemctl").chmod(0o755)
        self.units.mkdir()
        self.pipe = f"tarnbeck-e2e-{uuid.uuid4().hex[:12]}"

    @property
    def unit(self):
        return self.units / UNIT

    @property
    def socket_unit(self):
        return self.units / SOCKET

    def systemctl_calls(self):
        log = self.bin / "systemctl.log"
        return log.read_text().splitlines() if log.exists() else []

    def env(self, extra=None):
        env = self.programs.env({
            "ProgramData": str(self.program_data),
            "TARNBECK_SYSTEMD_UNIT_DIR": str(self.units),
            "TARNBECK_DAEMON_PIPE_NAME": self.pipe,
            "PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        })
        env.pop("TARNBECK_CONFIG_DIR", None)
        env.pop("SUDO_UID", None)
        env.pop("PKEXEC_UID", None)
        env.update(extra or {})
        return env

    def run(self, *args, env=None, input=None, prefix=(), timeout=120):
        return subprocess.run([*prefix, str(self.programs.require("tarnbeck")), *map(str, args)],
                              env=self.env(env), input=input, capture_output=True, text=True,
                              timeout=timeout, cwd="/")

    def install(self, *args, env=None, systemd=True):
        """`service install` with /srv and /run private to it (see private_srv_prefix)."""
        return self.run("service", "install", *args, env=env,
                        prefix=private_srv_prefix(systemd=systemd))

    def start(self, *args, env=None, log_name="started.log"):
        log_path = self.root / log_name
        with open(log_path, "ab") as log:
            proc = subprocess.Popen(list(map(str, args)), env=self.env(env), cwd="/",
                                    stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        return self.programs.track(proc, log_path)


@pytest.fixture
def machine(programs, tmp_path):
    return Machine(programs, tmp_path / "machine")


def private_srv_prefix(systemd=True):
    """Runs the command with private tmpfs mounts on /srv and /run (holding /run/systemd/system,
    the mark of a machine that systemd runs, unless |systemd| is false) and then reports the
    shared folder's owner, group and mode ("SHARE uid gid mode") on standard output."""
    probe = subprocess.run(["unshare", "-m", "sh", "-c",
                            "mount -t tmpfs tmpfs /srv && mount -t tmpfs tmpfs /run"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace for /srv: " + probe.stderr.decode().strip())
    booted = " && mkdir -p /run/systemd/system" if systemd else ""
    script = (f'mount -t tmpfs tmpfs /srv && mount -t tmpfs tmpfs /run{booted} && "$@"; rc=$?; '
              'stat -c "SHARE %u %g %a" /srv/tarnbeck 2>/dev/null; exit $rc')
    return ("unshare", "-m", "sh", "-c", script, "sh")


def private_places_prefix():
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /srv"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace: " + probe.stderr.decode().strip())
    return ("unshare", "-m", "sh", "-c",
            'mount -t tmpfs tmpfs /srv && mount -t tmpfs tmpfs /run && exec "$@"', "sh")


def unit_command(unit_text):
    line = next(l for l in unit_text.splitlines() if l.startswith("ExecStart="))
    program, rest = re.match(r'ExecStart=("[^"]*"|\S+) (.*)$', line).groups()
    return [program.strip('"'), *rest.split()]


def verify_unit(unit):
    result = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True,
                            text=True)
    if result.returncode != 0 and "not been booted with systemd" in result.stderr:
        pytest.skip("systemd-analyze verify cannot run here: " + result.stderr.strip())
    assert result.returncode == 0, result.stderr


def agent_pids_of(exe_dir):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            environ = open(f"/proc/{entry}/environ", "rb").read()
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if os.path.basename(exe).startswith("tarnbeck-agent") and exe_dir.encode() in environ:
            found.append(int(entry))
    return found


def fill_slot(programs, root):
    slot = Path(root) / "bin" / "slot-a"
    slot.mkdir(parents=True, exist_ok=True)
    (slot / "tarnbeck-agent").symlink_to(programs.require("tarnbeck-agent"))
    build = subprocess.run([str(programs.require("tarnbeck-agent")), "--build-id"],
                           capture_output=True, text=True, check=True).stdout.strip()
    (slot / ".build").write_text(build)
    (Path(root) / "bin" / "active").write_text("slot-a")


def paired_config(cloud, port, token="ept-test"):
    return (f'api_url = "{cloud.url}"\ntoken = "{token}"\nendpoint_name = "e2e-service"\n'
            f"web_port = {port}\n")


# ---- service install / uninstall ----------------------------------------------------------------

def test_install_twice_writes_a_verified_unit_and_a_root_only_machine_config(machine, free_port):
    if os.geteuid() != 0:
        pytest.skip("installing the service needs root")
    port = free_port()
    machine.dir.mkdir(parents=True)
    (machine.dir / "config.toml").write_text(f"# kept\nweb_port = {port}\n")
    nobody = 65534
    first = machine.install(env={"SUDO_UID": str(nobody)})
    assert first.returncode == 0, first.stderr
    assert "\u2713 Service TarnBeckAgent registered (" in first.stderr
    assert "  Service started.\n" in first.stderr
    assert f"  Agent:  http://127.0.0.1:{port}\n" in first.stderr
    assert f"  Config: {machine.dir}\n" in first.stderr
    assert f"SHARE 0 {nobody} 2770" in first.stdout, first.stdout + first.stderr

    text = machine.unit.read_text()
    assert unit_command(text) == [str(machine.programs.require("tarnbeck")), "service", "run",
                                  "--machine"]
    for setting in ("KillMode=mixed", "TimeoutStopSec=360", "Restart=on-failure",
                    "RestartSec=10", "WantedBy=multi-user.target",
                    f"WorkingDirectory={machine.dir}"):
        assert setting in text.splitlines()
    verify_unit(machine.unit)
    assert f"Wants=network-online.target {SOCKET}" in text.splitlines()
    # The web port's socket, which the service manager holds across the service's restarts.
    socket_text = machine.socket_unit.read_text()
    for setting in (f"ListenStream=127.0.0.1:{port}", f"Service={UNIT}",
                    "WantedBy=sockets.target"):
        assert setting in socket_text.splitlines(), socket_text
    verify_unit(machine.socket_unit)
    assert f"  Web port: 127.0.0.1:{port} held by {SOCKET} across restarts.\n" in first.stderr

    config = machine.dir / "config.toml"
    st = config.stat()
    assert (st.st_uid, st.st_mode & 0o777) == (0, 0o600)
    assert machine.dir.stat().st_mode & 0o7777 == 0o700
    assert f'local_operator_sid = "{nobody}"' in config.read_text()
    assert "# kept" in config.read_text()
    assert machine.systemctl_calls() == ["daemon-reload", f"enable {UNIT}",
                                         f"is-active --quiet {UNIT}", f"enable {SOCKET}",
                                         f"start {SOCKET}", f"start {UNIT}"]

    second = machine.install("--operator-sid", "1234")
    assert second.returncode == 0, second.stderr
    assert "\u2713 Service TarnBeckAgent already registered \u2014 config refreshed." in \
        second.stderr
    assert "  Service already running.\n" in second.stderr
    assert 'local_operator_sid = "1234"' in config.read_text()
    assert (config.stat().st_mode & 0o777) == 0o600


def signed_in_user(programs):
    """The installing user's own configuration, signed in with an endpoint token."""
    config = programs.home / ".config" / "tarnbeck"
    config.mkdir(parents=True, exist_ok=True)
    (config / "config.toml").write_text('endpoint_token = "ept-user-secret"\nuser_id = "u-1"\n'
                                        'endpoint_id = "ep-9"\n')
    return config / "config.toml"


def test_install_without_systemd_says_so_before_anything_is_written(machine):
    if os.geteuid() != 0:
        pytest.skip("installing the service needs root")
    user = signed_in_user(machine.programs)
    result = machine.install(systemd=False)
    assert result.returncode == 1, result
    assert ("installing the TarnBeck service needs systemd as the machine's service manager, "
            "and it is not running here (no /run/systemd/system); nothing was changed. Run the "
            "agent with `tarnbeck run` instead") in result.stderr, result.stderr
    assert "Seeded" not in result.stderr
    assert not machine.unit.exists()
    assert not machine.dir.exists()
    assert "SHARE" not in result.stdout
    assert machine.systemctl_calls() == []
    assert "ept-user-secret" in user.read_text()


@pytest.mark.parametrize("earlier", [None, "# mine\nweb_port = 1234\n"],
                         ids=["new-machine-config", "earlier-machine-config"])
def test_a_failed_install_takes_back_what_it_wrote(machine, earlier):
    """The unit cannot be enabled: the new unit goes, and so does the sign-in seeded into the
    machine configuration (an earlier configuration gets its text back, byte for byte), with the
    machine directory and shared folder the installation made."""
    if os.geteuid() != 0:
        pytest.skip("installing the service needs root")
    signed_in_user(machine.programs)
    if earlier is not None:
        machine.dir.mkdir(parents=True)
        (machine.dir / "config.toml").write_text(earlier)
    (machine.bin / "fail").write_text("enable")
    result = machine.install()
    assert result.returncode == 1, result
    assert "  Seeded current login into machine config: " in result.stderr, result.stderr
    assert "enable TarnBeckAgent service" in result.stderr, result.stderr
    assert "  Rolled back newly-created TarnBeckAgent service after failed install.\n" in \
        result.stderr
    assert not machine.unit.exists()
    assert "SHARE" not in result.stdout, result.stdout
    if earlier is None:
        assert f"  Removed {machine.dir / 'config.toml'} written by the failed install.\n" in \
            result.stderr
        assert not machine.dir.exists(), list(machine.dir.iterdir())
    else:
        assert (machine.dir / "config.toml").read_text() == earlier
        assert sorted(p.name for p in machine.dir.iterdir()) == ["config.toml"]

    # An honest install afterwards goes through and seeds the sign-in as before.
    (machine.bin / "fail").unlink()
    again = machine.install()
    assert again.returncode == 0, again.stderr
    assert "ept-user-secret" in (machine.dir / "config.toml").read_text()


def test_a_rollback_that_cannot_delete_the_new_unit_says_so(machine):
    """The unit cannot be enabled and its file cannot be deleted afterwards: the installation
    fails and says that the new service was not rolled back, naming the unit and the reason,
    while the socket unit written beside it still goes."""
    if os.geteuid() != 0:
        pytest.skip("installing the service needs root")
    (machine.bin / "fail").write_text("enable")
    (machine.bin / "hold-unit").write_text("")
    result = machine.install()
    assert result.returncode == 1, result
    assert "enable TarnBeckAgent service" in result.stderr, result.stderr
    assert "Rolled back newly-created" not in result.stderr, result.stderr
    assert ("Warning: failed to roll back newly-created TarnBeckAgent service: delete "
            "newly-created TarnBeckAgent service after failed install: "
            f"{machine.unit}: Directory not empty\n") in result.stderr, result.stderr
    assert not machine.socket_unit.exists()
    shutil.rmtree(machine.unit)


def test_install_as_a_normal_user_stops_with_the_elevation_text(machine, tmp_path):
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("dropping to a normal user needs root and setpriv")
    # The program must be reachable by the unprivileged account.
    check = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            str(machine.programs.require("tarnbeck")), "--build-id"],
                           capture_output=True, text=True, cwd="/")
    if check.returncode != 0:
        pytest.skip("the built program cannot be run by uid 65534: " + check.stderr.strip())
    result = machine.run("service", "install",
                         prefix=("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"))
    assert result.returncode == 1, result
    assert "installing the TarnBeck service needs root" in result.stderr
    assert "sudo tarnbeck service install" in result.stderr
    assert not machine.unit.exists()
    assert not machine.dir.exists()
    assert machine.systemctl_calls() == []


def test_service_uninstall_twice(machine):
    if os.geteuid() != 0:
        pytest.skip("removing the service needs root")
    assert machine.install().returncode == 0
    first = machine.run("service", "uninstall")
    assert first.returncode == 0, first.stderr
    assert first.stderr.endswith(
        "\u2713 Service TarnBeckAgent removed (machine config left in place).\n")
    assert not machine.unit.exists()
    assert (machine.dir / "config.toml").exists()
    assert not machine.socket_unit.exists()
    calls = machine.systemctl_calls()
    # The socket stops first: a connection to it would start the service again.
    assert calls[calls.index(f"stop {SOCKET}"):] == [
        f"stop {SOCKET}", f"stop {UNIT}", f"is-active --quiet {UNIT}", f"disable {UNIT}",
        f"disable {SOCKET}", "daemon-reload"]

    second = machine.run("service", "uninstall")
    assert second.returncode == 0
    assert second.stderr == "No TarnBeckAgent service installed.\n"


def test_unit_command_runs_supervisor_and_agent_until_sigterm(machine, cloud, free_port):
    if os.geteuid() != 0:
        pytest.skip("the service runs as root")
    machine.programs.api_url = cloud.url
    assert machine.install().returncode == 0
    machine.dir.joinpath("config.toml").write_text(paired_config(cloud, free_port()))
    fill_slot(machine.programs, machine.dir)
    command = unit_command(machine.unit.read_text())
    # The machine's shared places (/srv, /run) are private to the service here; the execs keep
    # the service's process id for the signal.
    service = machine.start(*private_places_prefix(), *command,
                            env={"TARNBECK_SUPERVISOR_TIME_SCALE": "10",
                                 "TARNBECK_AGENT_PLATFORM_KEY": "e2e-platform"})

    agent_log = machine.dir / "agent.log"
    supervisor_log = machine.dir / "supervisor.log"
    wait_for(lambda: agent_log.exists() and AGENT_RUNNING in agent_log.read_text(), timeout=120,
             what="the agent running (agent.log)")
    assert "[supervisor] Lock acquired" in supervisor_log.read_text()
    assert agent_pids_of(str(machine.program_data))

    # A second copy of the service finds the lock held: it fails with one fatal line.
    second = subprocess.run(command, env=machine.env(), capture_output=True, text=True,
                            timeout=60, cwd="/")
    assert second.returncode == 1
    fatal = [l for l in supervisor_log.read_text().splitlines()
             if l.startswith("[service] fatal: ")]
    assert len(fatal) == 1 and "Another supervisor is already running" in fatal[0], fatal

    service.send_signal(signal.SIGTERM)
    assert service.wait(timeout=120) == 0, supervisor_log.read_text()
    text = supervisor_log.read_text()
    assert "[supervisor] SIGTERM received" in text
    assert text.count("[service] fatal") == 1
    wait_for(lambda: not agent_pids_of(str(machine.program_data)), timeout=30,
             what="the agent to end")


# What the service manager does for a service whose socket unit is active: the socket is fd 3,
# LISTEN_PID names the process it starts and LISTEN_FDS the number of sockets.
SERVICE_MANAGER = """
import os, sys
os.dup2(int(sys.argv[1]), 3)
os.environ["LISTEN_PID"] = str(os.getpid())
os.environ["LISTEN_FDS"] = "1"
os.environ["LISTEN_FDNAMES"] = "TarnBeckAgent.socket"
os.execv(sys.argv[2], sys.argv[2:])
"""


def listening_inodes(port):
    """The inodes of the sockets listening on TCP |port| (IPv4 and IPv6)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    found.append(int(fields[9]))
    return found


def test_the_units_socket_holds_the_web_port_across_restarts_of_the_service(machine, cloud,
                                                                           free_port, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the service runs as root")
    import socket
    import sys
    from test_supervisor import start_port_taker, status_answers, taker_tries
    machine.programs.api_url = cloud.url
    port = free_port()
    machine.dir.mkdir(parents=True)
    machine.dir.joinpath("config.toml").write_text(paired_config(cloud, port))
    assert machine.install().returncode == 0
    assert f"ListenStream=127.0.0.1:{port}" in machine.socket_unit.read_text().splitlines()
    fill_slot(machine.programs, machine.dir)
    command = unit_command(machine.unit.read_text())
    # The socket unit's socket, as the service manager opens it: no port sharing.
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held.bind(("127.0.0.1", port))
    held.listen(128)
    inode = os.fstat(held.fileno()).st_ino
    supervisor_log = machine.dir / "supervisor.log"
    taker = None
    try:
        # Another account tries to listen on the port all the while.
        taker, out = start_port_taker(tmp_path, port)
        wait_for(lambda: taker_tries(out) > 0 or "BOUND" in out.read_text(), timeout=60,
                 what="the other account's first tries")
        for round in range(2):
            with open(machine.root / "service.log", "ab") as log:
                service = subprocess.Popen(
                    [*private_places_prefix(), sys.executable, "-c", SERVICE_MANAGER,
                     str(held.fileno()), *command],
                    env=machine.env({"TARNBECK_SUPERVISOR_TIME_SCALE": "10",
                                     "TARNBECK_AGENT_PLATFORM_KEY": "e2e-platform"}),
                    cwd="/", stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                    pass_fds=(held.fileno(),), start_new_session=True)
            machine.programs.track(service, machine.root / "service.log")
            wait_for(lambda: status_answers(port) or service.poll() is not None, timeout=120,
                     what="the service's agent on the socket")
            assert service.poll() is None, supervisor_log.read_text()
            # Served on the service manager's socket, and no socket of its own.
            assert listening_inodes(port) == [inode]
            text = supervisor_log.read_text()
            assert text.count(f"[supervisor] Holding the web port 127.0.0.1:{port} for the "
                              "agent (the service's socket)") == round + 1, text
            assert "Could not hold the web port" not in text, text
            assert "LISTEN_PID" not in open(f"/proc/{agent_pids_of(str(machine.program_data))[0]}"
                                            "/environ", "rb").read().decode(errors="replace")
            # Stopped as the service manager stops it; the socket stays its.
            service.send_signal(signal.SIGTERM)
            assert service.wait(timeout=120) == 0, supervisor_log.read_text()
            wait_for(lambda: not agent_pids_of(str(machine.program_data)), timeout=30,
                     what="the agent to end")
            assert listening_inodes(port) == [inode]
            assert "BOUND" not in out.read_text(), "another account took the port"
        tries = taker_tries(out)
        wait_for(lambda: taker_tries(out) > tries, timeout=60, what="the other account's tries")
        assert "BOUND" not in out.read_text()
    finally:
        if taker is not None:
            kill_group(taker)
        held.close()


def test_restarting_the_running_machine_service_goes_through_the_service_manager(machine, cloud):
    if os.geteuid() != 0:
        pytest.skip("installing the service needs root")
    machine.programs.api_url = cloud.url
    assert machine.install().returncode == 0
    restarted = machine.run("restart", env={"TARNBECK_MACHINE_MODE": "1"})
    # A supervisor started beside the service's instead would hold the port without the socket.
    started = re.search(r"supervisor started \(pid (\d+)\)", restarted.stdout)
    if started:
        os.kill(int(started.group(1)), signal.SIGTERM)
        wait_for(lambda: not os.path.exists(f"/proc/{started.group(1)}"), timeout=60,
                 what="the supervisor started beside the service to end")
    assert started is None, restarted.stdout
    assert restarted.returncode == 0, restarted.stdout + restarted.stderr
    assert "Restarting the TarnBeckAgent service..." in restarted.stderr, restarted.stderr
    assert machine.systemctl_calls()[-2:] == [f"is-active --quiet {UNIT}", f"restart {UNIT}"]
    assert "Stopping supervisor" not in restarted.stderr


# ---- uninstall -----------------------------------------------------------------------------------

def user_config_dir(programs):
    return programs.home / ".config" / "tarnbeck"


def test_uninstall_cancelled_by_anything_but_a_plain_yes(machine, programs):
    config = user_config_dir(programs)
    config.mkdir(parents=True)
    (config / "config.toml").write_text('endpoint_token = "t"\n')
    result = machine.run("uninstall", input="Yes\n")
    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith("This will remove TarnBeck from this machine:\n")
    assert f"  \u2022 Remove config / agent slots / logs at {config}\n" in result.stderr
    assert "Remove the machine-wide background service" not in result.stderr
    assert result.stderr.endswith("\nProceed? [y/N] Cancelled.\n")
    assert result.stdout == ""
    assert (config / "config.toml").exists()


def test_uninstall_does_not_call_an_unpair_the_cloud_refuses_done(machine, programs, cloud):
    """A 2xx answer that refuses the unpair is no unpairing: the line names the status and
    sends the user to the dashboard, and the uninstall goes on."""
    programs.api_url = cloud.url
    config = user_config_dir(programs)
    config.mkdir(parents=True)
    (config / "config.toml").write_text(f'api_url = "{cloud.url}"\nendpoint_token = "ept-x"\n')
    cloud.script("POST", "/api/endpoints/unpair",
                 [{"status": 200, "json": {"success": False, "error": "token still in use"}}])
    result = machine.run("uninstall", "--yes", timeout=180)
    assert result.returncode == 0, result.stderr
    assert "Unpaired this endpoint" not in result.stdout, result.stdout
    assert ("\u26a0 Cloud unpair returned HTTP 200 \u2014 if this endpoint lingers, remove it "
            "from the dashboard.\n") in result.stdout, result.stdout
    assert f"\u2713 Removed {config}\n" in result.stdout
    assert not config.exists()


def test_uninstall_yes_unpairs_stops_the_installation_and_wipes_its_config(machine, programs,
                                                                           cloud, free_port):
    programs.api_url = cloud.url
    config = user_config_dir(programs)
    config.mkdir(parents=True)
    (config / "config.toml").write_text(paired_config(cloud, free_port()))
    fill_slot(programs, config)
    supervisor = machine.start(programs.require("tarnbeck"), "service", "run",
                               env={"TARNBECK_SUPERVISOR_TIME_SCALE": "10"},
                               log_name="supervisor.log")
    wait_for(lambda: (config / "supervisor.lock").exists() and agent_pids_of(str(programs.home)),
             timeout=120, what="the supervisor and its agent")
    agents = agent_pids_of(str(programs.home))
    # The agent keeps the token the stand-in hands out when it registers.
    token = wait_for(lambda: re.search(r'^endpoint_token = "([^"]+)"',
                                       (config / "config.toml").read_text(), re.M),
                     timeout=60, what="the registered endpoint token").group(1)
    # Some other process's id planted in the lock must survive the uninstall.
    bystander = subprocess.Popen(["sleep", "300"], start_new_session=True)
    programs._started.append(bystander)
    (config / "supervisor.lock").write_text(str(bystander.pid))

    result = machine.run("uninstall", "--yes", timeout=180)
    assert result.returncode == 0, result.stderr
    assert "Proceed?" not in result.stderr
    assert "[UNPAIR-TRACE] CLI uninstall: revoking endpoint token" in result.stderr
    assert "\u2713 Unpaired this endpoint from your organization\n" in result.stdout
    assert f"\u2713 Removed {config}\n" in result.stdout
    assert result.stdout.endswith("\n\u2713 TarnBeck uninstall complete.\n")
    unpairs = [e for e in cloud.journal() if e["path"] == "/api/endpoints/unpair"]
    assert [e["headers"].get("authorization") for e in unpairs] == [f"Bearer {token}"]

    assert supervisor.wait(timeout=30) is not None
    wait_for(lambda: not any(os.path.exists(f"/proc/{p}") and
                             open(f"/proc/{p}/stat").read().split()[2] != "Z" for p in agents),
             timeout=30, what="the agent to end")
    assert not config.exists()
    assert bystander.poll() is None


# ---- The desktop program and doctor ----------------------------------------------------------

GUI_MARKER_ENV = "TARNBECK_TEST_GUI_MARKER"


def gui_platform_key():
    machine = platform.machine()
    return {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(machine, "linux-unknown")


@pytest.fixture
def gui_host(programs, cloud, tmp_path, free_port):
    """Publishes small desktop builds: a program that records each launch in a marker file.
    Its runs use a web port of their own: a supervisor they start reaps any agent listening on
    its port, and the default one may be another test's agent."""
    programs.api_url = cloud.url
    marker = tmp_path / "gui-launches"
    web_port = free_port()

    def publish(build, **faults):
        program = tmp_path / f"gui-{build}"
        program.write_text(f"#!/bin/sh\necho \"{build} $$\" >> \"${GUI_MARKER_ENV}\"\n")
        return cloud.set_desktop_builds(build=build, program=str(program),
                                        platform_key=gui_platform_key(), **faults)

    def run(*args, display=":99"):
        env = {GUI_MARKER_ENV: str(marker), "DISPLAY": display or "", "WAYLAND_DISPLAY": "",
               "TARNBECK_WEB_PORT": str(web_port)}
        return programs.run("tarnbeck", *args, env=env, timeout=120)

    install_dir = programs.home / ".local" / "share" / "TarnBeck"
    return {"publish": publish, "run": run, "marker": marker, "dir": install_dir,
            "program": install_dir / "tarnbeck-desktop"}


def gui_launches(host):
    marker = host["marker"]
    return marker.read_text().splitlines() if marker.exists() else []


def gui_leftovers(host):
    """Staging or set-aside copies left beside the install directory."""
    parent = host["dir"].parent
    return sorted(p.name for p in parent.iterdir() if p.name.startswith(".TarnBeck")) \
        if parent.exists() else []


def gui_archive_requests(cloud):
    return [e for e in cloud.journal() if e["path"].startswith("/desktop/")]


def test_gui_install_launch_and_again(programs, cloud, gui_host):
    gui_host["publish"]("B1")
    installed = gui_host["run"]("gui", "install")
    assert installed.returncode == 0, installed.stderr
    assert "SHA-256 verified." in installed.stderr
    assert f"\u2713 TarnBeck Desktop B1 installed to {gui_host['dir']}" in installed.stderr
    assert os.access(gui_host["program"], os.X_OK)
    assert gui_host["program"].read_text().count("B1") == 1
    assert gui_leftovers(gui_host) == []

    launched = gui_host["run"]("gui")
    assert launched.returncode == 0, launched.stderr
    wait_for(lambda: any(line.startswith("B1 ") for line in gui_launches(gui_host)),
             what="the desktop program's launch")

    again = gui_host["run"]("gui", "install")
    assert again.returncode == 1
    assert (f"Error: Desktop GUI already installed at {gui_host['dir']}. "
            "Use `tarnbeck gui update` instead.") in again.stderr
    assert len(gui_archive_requests(cloud)) == 1


def test_gui_run_installs_first_then_launches(programs, cloud, gui_host):
    gui_host["publish"]("B1")
    nothing = gui_host["run"]("gui", "launch")
    assert nothing.returncode == 1
    assert "Desktop GUI not installed. Run `tarnbeck gui install` first." in nothing.stderr
    assert not gui_host["dir"].exists()

    started = gui_host["run"]("run", "--with-web")
    assert started.returncode == 0, started.stderr
    assert "ignoring --with-web" in started.stderr
    assert "TarnBeck Desktop is not installed. Installing it first..." in started.stderr
    wait_for(lambda: gui_launches(gui_host), what="the desktop program's launch")


def gui_process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1].startswith("Z")
    except OSError:
        return True


def test_gui_run_without_a_display_starts_the_supervisor(programs, cloud, gui_host):
    started = gui_host["run"]("run", display=None)
    text = started.stdout + started.stderr
    pid = int(text.split("supervisor started (pid ", 1)[1].split(")", 1)[0]) \
        if "supervisor started (pid " in text else None
    try:
        assert started.returncode == 0, text
        assert pid is not None, text
    finally:
        if pid is not None:
            try:
                os.killpg(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            wait_for(lambda: gui_process_gone(pid), timeout=60, what="the supervisor's end")
    assert not gui_host["dir"].exists()
    assert gui_archive_requests(cloud) == []


@pytest.mark.parametrize("fault", [{"tamper": True}, {"no_signature": True}])
def test_gui_unsigned_manifest_installs_nothing(programs, cloud, gui_host, fault):
    gui_host["publish"]("B1", **fault)
    result = gui_host["run"]("gui", "install")
    assert result.returncode == 1
    assert "Error: Refusing downloads manifest: " in result.stderr, result.stderr
    assert not gui_host["dir"].exists()
    assert gui_leftovers(gui_host) == []
    assert gui_archive_requests(cloud) == []


@pytest.mark.parametrize("fault,message", [
    ({"wrong_digest": True}, "Error: SHA-256 mismatch: expected "),
    ({"no_program": True}, "Error: No tarnbeck-desktop program found in archive"),
    ({"archive_status": 500}, "Error: Download failed: HTTP 500 Internal Server Error"),
    ({"tamper": True}, "Error: Refusing downloads manifest: "),
])
def test_gui_failed_update_keeps_the_working_copy(programs, cloud, gui_host, fault, message):
    gui_host["publish"]("B1")
    assert gui_host["run"]("gui", "install").returncode == 0
    working = gui_host["program"].read_bytes()

    gui_host["publish"]("B2", **fault)
    failed = gui_host["run"]("gui", "update")
    assert failed.returncode == 1
    assert message in failed.stderr, failed.stderr
    assert gui_host["program"].read_bytes() == working
    assert gui_leftovers(gui_host) == []
    launched = gui_host["run"]("gui", "launch")
    assert launched.returncode == 0, launched.stderr
    wait_for(lambda: any(line.startswith("B1 ") for line in gui_launches(gui_host)),
             what="the working copy's launch")

    gui_host["publish"]("B2")
    updated = gui_host["run"]("gui", "update")
    assert updated.returncode == 0, updated.stderr
    assert "Checking for updates (current install \u2192 manifest B2)..." in updated.stderr
    assert "\u2713 TarnBeck Desktop updated to B2" in updated.stderr
    assert "B2" in gui_host["program"].read_text()
    assert os.access(gui_host["program"], os.X_OK)
    assert gui_leftovers(gui_host) == []


def test_gui_uninstall(programs, cloud, gui_host):
    none = gui_host["run"]("gui", "uninstall")
    assert none.returncode == 0, none.stderr
    assert "Desktop GUI not installed \u2014 nothing to remove." in none.stderr

    gui_host["publish"]("B1")
    assert gui_host["run"]("gui", "install").returncode == 0
    removed = gui_host["run"]("gui", "uninstall")
    assert removed.returncode == 0, removed.stderr
    assert f"\u2713 TarnBeck Desktop uninstalled from {gui_host['dir']}" in removed.stderr
    assert not gui_host["dir"].exists()


def doctor_closed_port_url(free_port):
    return f"http://127.0.0.1:{free_port()}"


def test_doctor_report_with_hosts_down(programs, free_port):
    api = doctor_closed_port_url(free_port)
    result = programs.run("tarnbeck", "doctor", env={"TARNBECK_API_URL": api}, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "\u2550\u2550\u2550 TarnBeck Endpoint Diagnostic \u2550\u2550\u2550"
    assert lines[1] == ""
    assert f"    (overridden this run: {api})" in lines
    assert "Endpoint:     (not registered)" in lines
    assert "agent active  (not installed)  run `tarnbeck agent install`" in lines
    assert "daemon        not running" in lines
    assert any(line.startswith("latest agent   (fetch failed: ") for line in lines)
    assert any(line.startswith("latest ui      (fetch failed: ") for line in lines)
    assert "Repair (--fix)" not in result.stdout
    bundle = programs.config_dir / ".config" / "tarnbeck" / "ui"
    assert f"ui bundle     (not cached)   {bundle}" in lines


def test_doctor_fix_removes_a_dead_pids_lock(programs, free_port):
    gone = subprocess.Popen(["true"])
    gone.wait()
    lock = programs.config_dir / "supervisor.lock"
    lock.write_text(f"{gone.pid}\n")
    result = programs.run("tarnbeck", "doctor", "--fix",
                          env={"TARNBECK_API_URL": doctor_closed_port_url(free_port)},
                          timeout=120)
    assert result.returncode == 0, result.stderr
    assert "\u2500\u2500 Repair (--fix) \u2500\u2500" in result.stdout
    assert f"  \u2713 removed stale supervisor lock (dead pid {gone.pid})" in result.stdout
    assert "  \u2713 cleared rejected-build markers (" in result.stdout
    assert not lock.exists()
