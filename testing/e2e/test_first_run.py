"""A newcomer's first minutes with tarnbeck-agent: help for the program and each subcommand,
settings that cannot work refused at start with a text naming them, Ctrl+C and SIGTERM ending an
unpaired agent, and the demo's main job running clean from pairing to its summary."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from agent_helpers import log_text, wait_for

AGENT = "tarnbeck-agent"
SOURCE_DIR = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("args, stream, code, texts", [
    (["help"], "out", 0, ["Usage: tarnbeck-agent [OPTIONS]", "dev", "share-link"]),
    (["help", "dev"], "out", 0, ["Usage: tarnbeck-agent dev [OPTIONS]", "--name"]),
    (["dev", "--help"], "out", 0, ["Usage: tarnbeck-agent dev [OPTIONS]", "--name"]),
    (["help", "share-link", "upload"], "out", 0,
     ["Usage: tarnbeck-agent share-link upload [OPTIONS]", "--presigned-url"]),
    (["share-link"], "err", 2, ["Usage: tarnbeck-agent share-link [OPTIONS]", "calculate-zip-size"]),
])
def test_help_of_the_program_and_its_subcommands(programs, args, stream, code, texts):
    result = programs.run(AGENT, *args)
    assert result.returncode == code, result.stderr
    shown = result.stdout if stream == "out" else result.stderr
    for text in texts:
        assert text in shown, shown
    # `help dev` is the dev subcommand's help, not the help of `help`.
    assert "The subcommand whose help to print" not in shown or args == ["help"]


def unpaired_env(port, **extra):
    env = {"TARNBECK_WEB_PORT": str(port), "TARNBECK_MACHINE_MODE": "1",
           "TARNBECK_CLI_PATH": "/bin/false"}
    env.update(extra)
    return env


def written_configs(programs):
    return list(programs.root.rglob("config.toml"))


@pytest.mark.parametrize("extra, expected", [
    ({"TARNBECK_API_URL": "api.example.test"},
     "TARNBECK_API_URL does not give an absolute http:// or https:// URL"),
    ({"TARNBECK_API_URL": "ftp://api.example.test"},
     "TARNBECK_API_URL does not give an absolute http:// or https:// URL"),
    ({"TARNBECK_API_URL": "http://api.example.test"},
     "TARNBECK_API_URL gives a cloud API URL with http://"),
    ({"TARNBECK_CONFIG": "/proc/tarnbeck-first-run/config.toml"},
     "The configuration directory /proc/tarnbeck-first-run cannot be created or written"),
])
def test_settings_that_cannot_work_stop_the_start(programs, free_port, extra, expected):
    result = programs.run(AGENT, "dev", env=unpaired_env(free_port(), **extra))
    assert result.returncode == 1, result.stdout + result.stderr
    assert expected in result.stderr, result.stderr
    # Refused before the setup server, and nothing of the refused value is kept.
    assert "Starting setup server" not in result.stdout
    assert written_configs(programs) == []


def test_a_refused_url_in_the_file_names_the_file(programs, free_port):
    config = programs.root / "box" / "config.toml"
    config.parent.mkdir()
    config.write_text('api_url = "localhost:8080"\n')
    result = programs.run(AGENT, "dev", env=unpaired_env(free_port(), TARNBECK_CONFIG=str(config)))
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"api_url in {config} does not give an absolute http:// or https:// URL" \
        in result.stderr, result.stderr


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


@pytest.mark.parametrize("number, name", [(signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM")])
def test_stop_signals_end_an_unpaired_agent(programs, free_port, number, name):
    port = free_port()
    log_path = programs.root / "agent.log"
    with open(log_path, "ab") as log:
        # Started as a script's background job is: with SIGINT ignored.
        agent = subprocess.Popen(
            [str(programs.require(AGENT)), "dev"], env=programs.env(unpaired_env(port)),
            cwd=programs.root, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    programs.track(agent, log_path)
    try:
        wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
        agent.send_signal(number)
        assert agent.wait(timeout=30) == 0, log_text(agent)
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
    assert f"Received {name}, shutting down..." in log_text(agent)
    assert port_is_free(port)


@pytest.fixture
def demo_work():
    # The agents' pipe sockets lie a few folders below: a folder of pytest's own, whose name grows
    # with every run on the machine, can take them past the length a socket path may have.
    work = Path(tempfile.mkdtemp(prefix="tbdemo-", dir="/tmp"))
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_demo_job_runs_clean_and_ends_with_its_summary(programs, cloud, demo_work):
    work = demo_work
    env = dict(os.environ, TARNBECK_DEMO_AGENT=str(programs.require(AGENT)),
               TARNBECK_DEMO_CLI=str(programs.require("tarnbeck")), TARNBECK_DEMO_API_URL=cloud.url,
               TARNBECK_DEMO_WORK=str(work))
    result = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "demo_agents.py")],
                            env=env, capture_output=True, text=True, timeout=500)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    noisy = [line for line in output.splitlines()
             if " WARN " in line or " ERROR " in line or "Traceback" in line]
    assert noisy == [], "\n".join(noisy)
    assert "re-registering" not in output
    summary = (work / "summary.txt").read_text()
    assert "every copy equals its source" in summary, summary


@pytest.mark.skipif(os.geteuid() != 0, reason="scripts/setup installs packages as root; this "
                    "account would need sudo for it")
def test_a_second_setup_installs_nothing(tmp_path):
    # The suite runs after a set-up, so a second one finds everything in place. Stand-ins for
    # apt-get and npm come first on PATH: they record a call and fail, so a set-up that would
    # install again is caught without touching the machine's packages or node_modules.
    interop = SOURCE_DIR / "testing" / "interop"
    if not (interop / "node_modules").is_dir():
        pytest.skip("testing/interop/node_modules is missing: no set-up has run in this tree")
    stubs = tmp_path / "bin"
    stubs.mkdir()
    calls = tmp_path / "calls"
    for name in ("apt-get", "npm"):
        stub = stubs / name
        stub.write_text(f'#!/bin/sh\necho "{name} $*" >>"{calls}"\nexit 1\n')
        stub.chmod(0o755)
    lock = interop / "package-lock.json"
    lock_before = lock.read_bytes()
    env = dict(os.environ, PATH=f"{stubs}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    result = subprocess.run([str(SOURCE_DIR / "scripts" / "setup"), "--tests"], env=env,
                            capture_output=True, text=True, timeout=300)
    output = result.stdout + result.stderr
    assert not calls.exists(), calls.read_text() + output
    assert result.returncode == 0, output
    assert "setup: all Debian packages present" in output
    assert "interoperability packages up to date" in output
    noisy = [line for line in output.splitlines()
             if "npm warn" in line.lower() or "EBADENGINE" in line]
    assert noisy == [], "\n".join(noisy)
    assert lock.read_bytes() == lock_before
