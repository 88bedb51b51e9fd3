"""Fixtures of the end-to-end tests: the cloud stand-in and the real programs of the build.

CTest passes TARNBECK_SOURCE_DIR and TARNBECK_BINARY_DIR. Every process a test starts runs in
a session of its own, with its own temporary configuration and home folders, and its whole
process group is killed at the end of the test, whether the test passed or not.

  cloud      a running stand-in (testing/cloud/client.py: StandIn) on a free loopback port
  programs   runs tarnbeck-agent, tarnbeck and tarnbeck-desktop from the build folder; unless
             told otherwise, with a web port of its own (TARNBECK_WEB_PORT), never the default
  free_port  a port leased for the test (ports.py): nothing holds it, no other copy of the
             suite and no port-0 bind on this machine gets it while the test runs
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("TARNBECK_SOURCE_DIR") or Path(__file__).resolve().parents[2])
if str(SOURCE_DIR) not in sys.path:
    sys.path.insert(0, str(SOURCE_DIR))

from testing.cloud.client import StandIn, kill_group  # noqa: E402

import program_logs  # noqa: E402
from ports import lease_ports  # noqa: E402

# Where each program lands in the build folder.
PROGRAM_PATHS = {
    "tarnbeck-agent": "apps/endpoint/agent/tarnbeck-agent",
    "tarnbeck": "apps/endpoint/cli/tarnbeck",
    "tarnbeck-desktop": "apps/endpoint/desktop/tarnbeck-desktop",
}


# Programs started with Programs.start (or handed to Programs.track) and not stopped yet, and
# those stopped during the current test: a failing test quotes the sanitizer reports in their
# logs and shows how the logs end (a program that crashed or stalled is usually why), and keeps
# the logs in the build folder (program_logs.py).
_LOGGED = set()
_STOPPED = []


def pytest_runtest_setup(item):
    _STOPPED.clear()


def kept_logs_dir(item):
    binary = os.environ.get("TARNBECK_BINARY_DIR")
    return program_logs.kept_logs_dir(binary, item.nodeid) if binary else None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        # A test that passes now keeps no logs of an earlier failure.
        kept = kept_logs_dir(item)
        if report.when == "call" and kept is not None:
            shutil.rmtree(kept, ignore_errors=True)
        return
    procs = sorted({*_LOGGED, *_STOPPED}, key=lambda p: str(p.log_path))
    program_logs.report_programs(procs, report, kept_logs_dir(item))


def pytest_collection_modifyitems(config, items):
    """TARNBECK_E2E_PART="K/N" (CTest sets it for a long file it runs as N entries at once): keep
    every N-th test of the file from the K-th on (K counts from 1), so each test of the file
    runs in exactly one of the N entries. A run that names its tests (file::test, as the runs
    that repeat one test in a namespace of its own do) runs them all."""
    part = os.environ.get("TARNBECK_E2E_PART")
    if not part or any("::" in str(arg) for arg in config.args):
        return
    k, n = (int(x) for x in part.split("/"))
    if not 1 <= k <= n:
        raise pytest.UsageError(f"TARNBECK_E2E_PART={part}: K must lie in 1..N")
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i % n != k - 1])
    items[:] = [item for i, item in enumerate(items) if i % n == k - 1]


def pytest_sessionfinish(session, exitstatus):
    """A file whose tests passed but where some skipped ends with 77, which CTest shows as
    skipped (SKIP_RETURN_CODE), so a skip never passes unseen."""
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if exitstatus == 0 and reporter is not None and reporter.stats.get("skipped"):
        session.exitstatus = 77


def cmake_option(binary_dir, name):
    """The value of a cache entry of the build (such as TARNBECK_DESKTOP), or None."""
    cache = Path(binary_dir) / "CMakeCache.txt"
    if not cache.exists():
        return None
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


@pytest.fixture(scope="session")
def binary_dir():
    value = os.environ.get("TARNBECK_BINARY_DIR")
    if not value:
        pytest.skip("TARNBECK_BINARY_DIR is not set (run the end-to-end tests through ctest)")
    return Path(value)


@pytest.fixture
def cloud(tmp_path):
    with StandIn.start(tmp_path / "cloud") as stand_in:
        yield stand_in


@pytest.fixture
def free_port():
    leases = []

    def pick():
        leases.append(lease_ports(1))
        return leases[-1].port
    try:
        yield pick
    finally:
        for lease in leases:
            lease.release()


class Programs:
    """Runs the real programs with a private configuration folder and home."""

    def __init__(self, binary_dir, root):
        self.binary_dir = Path(binary_dir)
        self.root = Path(root)
        self.config_dir = self.root / "config"
        self.home = self.root / "home"
        self.runtime_dir = self.root / "run"
        for d in (self.config_dir, self.home, self.runtime_dir):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.chmod(0o700)
        self.api_url = None  # set to cloud.url to point the programs at the stand-in
        self._started = []
        # The web port of this agent and of the command line that talks to it, held for as long
        # as this object lives: the default, 9090, is anyone's.
        self._web_port_lease = lease_ports(1)
        self.web_port = self._web_port_lease.port

    def path(self, name):
        """The program's path in the build folder, or None when it was not built."""
        candidate = self.binary_dir / PROGRAM_PATHS[name]
        return candidate if candidate.exists() else None

    def require(self, name):
        path = self.path(name)
        if path is None:
            pytest.fail(f"{name} is not built in {self.binary_dir}")
        return path

    def env(self, extra=None):
        env = dict(os.environ)
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "TARNBECK_CONFIG_DIR": str(self.config_dir),
            "TARNBECK_WEB_PORT": str(self.web_port),
            "NO_COLOR": "1",
        })
        if self.api_url:
            env["TARNBECK_API_URL"] = self.api_url
            # The stand-in's address echo, so the agent never asks public services.
            env["TARNBECK_PUBLIC_IP_ECHO_URLS"] = self.api_url + "/echo/ip"
        # No public STUN server either (a test that wants one names its own): where the machine
        # has no name service, each look-up waits out its timeout, seconds that the other side of
        # a connection attempt does not wait for.
        env.setdefault("TARNBECK_STUN_SERVERS", "")
        env.update(extra or {})
        # A machine-mode agent, paired or not, serves its pipe in /run/tarnbeck, which every
        # copy of the suite shares: each test's gets a name of its own.
        if env.get("TARNBECK_MACHINE_MODE") == "1" and "TARNBECK_DAEMON_PIPE_NAME" not in env:
            env["TARNBECK_DAEMON_PIPE_NAME"] = f"tarnbeck-e2e-{self.web_port}"
        return env

    def run(self, name, *args, timeout=60, env=None, input=None):
        """Runs the program to its end; returns subprocess.CompletedProcess (text output)."""
        proc = subprocess.Popen([str(self.require(name)), *map(str, args)], env=self.env(env),
                                cwd=self.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(proc, grace=2)
            out, err = proc.communicate()
            pytest.fail(f"{name} {' '.join(map(str, args))} ran longer than {timeout} s\n"
                        f"stdout:\n{out}\nstderr:\n{err}")
        finally:
            kill_group(proc, grace=0)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def start(self, name, *args, env=None, log_name=None, prefix=()):
        """Starts the program in the background (output to a log file in the test's folder);
        it is stopped at the end of the test. |prefix| runs it through another command that
        execs it (such as "ip netns exec NAME")."""
        log_path = self.root / (log_name or f"{name}.log")
        with open(log_path, "ab") as log:
            proc = subprocess.Popen([*prefix, str(self.require(name)), *map(str, args)],
                                    env=self.env(env), cwd=self.root, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        return self.track(proc, log_path)

    def track(self, proc, log_path):
        """Takes |proc|, started in a session of its own with its output going to |log_path|,
        as one of this test's programs: it is stopped at the end of the test, and a failure
        reports its log."""
        proc.log_path = Path(log_path)
        self._started.append(proc)
        _LOGGED.add(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self._started):
            kill_group(proc)
            if proc in _LOGGED:
                _LOGGED.discard(proc)
                _STOPPED.append(proc)
        self._started = []


@pytest.fixture
def programs(binary_dir, tmp_path):
    runner = Programs(binary_dir, tmp_path / "programs")
    try:
        yield runner
    finally:
        runner.stop_all()
