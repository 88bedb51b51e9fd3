"""Helpers shared by the end-to-end tests that drive tarnbeck-agent."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

# pytest as the suite runs it, with a temporary folder of its own (testing/run_pytest.py).
PYTEST = [sys.executable, str(Path(__file__).resolve().parent.parent / "run_pytest.py")]


def wait_for(predicate, timeout=30.0, what="condition"):
    """Polls |predicate| until it returns a true value, which is returned; fails the test after
    |timeout| seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


def log_text(proc):
    """Everything a program started with programs.start() has written so far."""
    return Path(proc.log_path).read_text(errors="replace")


RUNNING = "Endpoint daemon running. Press Ctrl+C to stop."

# The line an agent's setup server or web server logs once it listens, with the address it got.
LISTENING_ON = re.compile(r"\[(?:SetupServer|WebServer)\] Listening on "
                          r"http://(?:\[[0-9a-fA-F:.]+\]|[0-9.]+):(\d+)")


def web_port_of(proc, timeout=60):
    """The port the agent |proc| reports its setup or web server listening on: an agent given
    web port 0 binds one of the system's choosing, which no other program can hold."""
    found = wait_for(lambda: LISTENING_ON.search(log_text(proc)), timeout=timeout,
                     what="the agent's web server listening")
    return int(found.group(1))


def write_paired_config(programs, cloud, name="e2e-box", shares=(), extra=""):
    """A configuration holding an endpoint token but no endpoint id: the start registers the
    endpoint with the stand-in (keeping the token it hands out), then runs the daemon. Each
    share (name, local path) has no cloud id yet, so the daemon's share reconciliation creates
    it in the cloud and keeps it. |extra| is appended (TOML tables such as "[transfer]")."""
    text = f'api_url = "{cloud.url}"\ntoken = "ept-test"\nendpoint_name = "{name}"\n'
    for share_name, local_path in shares:
        text += (f'\n[[authorized_shares]]\nid = ""\nname = "{share_name}"\n'
                 f'local_path = "{local_path}"\nauthorized_at = "2024-01-01T00:00:00Z"\n')
    if extra:
        text += "\n" + extra
    path = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o600)
    return path


# Agents of one machine reach each other over loopback: they offer and accept loopback addresses.
LOOPBACK_PEERS = {"TARNBECK_ALLOW_LOOPBACK_PEERS": "1"}


def start_paired_agents(binary_dir, root, cloud, agents, env=None, config_extra=""):
    """Starts one agent per (name, share name, share folder) of |agents|, each with its own
    Programs under |root| and a paired configuration holding its share, one after the other:
    each agent's first peer list then holds the peer ids of those started before it. Returns
    {name: (programs, process)} once every agent runs and serves its pipe and the last one has
    loaded every agent as a paired peer; on failure, the started agents are stopped. |env| adds
    to LOOPBACK_PEERS in each agent's environment, and an entry's optional fourth item (a dict)
    to that agent's alone; |config_extra| to each configuration."""
    from conftest import Programs
    started = {}
    try:
        for name, share, folder, *own in agents:
            programs = Programs(binary_dir, Path(root) / name)
            programs.api_url = cloud.url
            write_paired_config(programs, cloud, name=name, shares=[(share, folder)],
                                extra=config_extra)
            proc = programs.start("tarnbeck-agent", "dev",
                                  env={**LOOPBACK_PEERS, **(env or {}), **(own[0] if own else {})})
            started[name] = (programs, proc)
            wait_agent_serving(name, programs, proc)
        wait_peers_admitted(started[agents[-1][0]][1], len(agents))
    except BaseException:
        stop_agents(started)
        raise
    return started


def approve_registration(cloud, name, email=None):
    """The stand-in's user approves the pairing code: the registration poll answers "approved"
    with a real endpoint of the stand-in named |name| (so the paired agent is accepted
    afterwards), and with |email| when given. Returns the registration's data."""
    status, _, raw = cloud.request("POST", "/api/endpoints/register-device-code",
                                   json.dumps({"endpointName": name,
                                               "endpointType": "desktop"}),
                                   {"Content-Type": "application/json"})
    assert status == 200, raw
    registered = json.loads(raw)["data"]
    approved = {"status": "approved", "userId": "user-9", "endpoint": registered["endpoint"],
                "endpointToken": registered["endpointToken"]}
    if email is not None:
        approved["email"] = email
    cloud.script("POST", "/api/endpoints/register-device-code",
                 [{"status": 200, "json": {"success": True, "data": approved}}])
    return registered


def wait_agent_serving(name, programs, proc):
    """Waits until the agent |proc| of |programs| runs and serves its pipe."""
    from pipe_client import pipe_socket_path
    wait_for(lambda: RUNNING in log_text(proc), timeout=60, what=f"agent {name}")
    wait_for(lambda: pipe_socket_path(programs.runtime_dir).exists(), what=f"the pipe of {name}")


def wait_peers_admitted(proc, count):
    """Waits until the agent |proc| has loaded |count| paired peers."""
    wait_for(lambda: f"[PeerGate] Authorized {count} paired peer(s)" in log_text(proc),
             what="the last agent admitting the others")


def stop_agents(started):
    for programs, _ in started.values():
        programs.stop_all()


def end_as_inner_run_did(done):
    """Ends a test as the pytest run |done| it made of itself in another namespace did: skipped
    with its reason when it skipped there (the exit status is then 77, see conftest.py, or 0),
    failed with its output when it failed."""
    output = done.stdout + done.stderr
    skipped = re.search(r"SKIPPED \[\d+\] [^:]+:\d+: (.*)", output)
    if done.returncode in (0, 77) and skipped:
        pytest.skip(skipped.group(1))
    assert done.returncode == 0, output


def rerun_in_new_netns(test_file, test_name, flag, tools=("unshare", "ip"), timeout=540):
    """Runs |test_name| of |test_file| again in a fresh network namespace (unshare --net) with
    the environment variable |flag| set to "1", so the inner run knows it is there; skips with
    the inner run's reason when it skipped there, and when not root or a tool is missing."""
    import os
    import shutil
    import subprocess
    import sys
    import pytest
    if os.geteuid() != 0:
        pytest.skip("making a network namespace needs root")
    for tool in tools:
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    env = dict(os.environ, **{flag: "1"})
    done = subprocess.run(["unshare", "--net", *PYTEST, "-q", "-rs",
                           "-p", "no:cacheprovider", f"{test_file}::{test_name}"],
                          env=env, capture_output=True, text=True, timeout=timeout)
    end_as_inner_run_did(done)


def b3sum(path):
    """The BLAKE3 digest of the file at |path|, as b3sum prints it."""
    out = subprocess.run(["b3sum", "--no-names", str(path)], capture_output=True, text=True,
                         check=True)
    return out.stdout.strip()


def api_get(cloud, path):
    """The "data" of a GET on the stand-in's API, which must answer 200."""
    status, _, body = cloud.request("GET", path)
    assert status == 200, (path, status, body)
    return json.loads(body)["data"]


# Set in the inner run of a test that needs a mount namespace of its own.
IN_PRIVATE_MOUNTS = "TARNBECK_E2E_PRIVATE_MOUNTS"


def rerun_in_private_mounts(test_file, test_name):
    """Runs |test_name| of |test_file| again under "unshare -rm" with IN_PRIVATE_MOUNTS set; skips
    with the reason when no such namespace can be made, or when the inner run skipped."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.strip()}")
    env = dict(os.environ, **{IN_PRIVATE_MOUNTS: "1"})
    done = subprocess.run(["unshare", "-rm", *PYTEST, "-q", "-rs",
                           "-p", "no:cacheprovider", f"{test_file}::{test_name}"],
                          env=env, capture_output=True, text=True, timeout=540,
                          cwd=os.path.dirname(test_file))
    end_as_inner_run_did(done)
