"""Who the agent's web server takes a connection from this machine for: whatever device the
client's socket is bound to, and however soon the client resets it. Driven as real processes
against the cloud stand-in, each test in a network namespace of its own."""
import json
import os
import subprocess
import sys

import pytest

from agent_helpers import log_text, wait_for
from test_local_accounts import ACCT_EXPIRED, OTHER_UID, mfr_env, require_other_account

# A device of the test's namespace with an address of its own, as a NAS's eth0 with its LAN
# address: a veth pair, whose other end only keeps it up.
PEER_DEVICE = "tpeer0"
PEER_DEVICE_ADDRESS = "10.43.0.1"


def peer_run(*cmd):
    return subprocess.run(list(cmd), capture_output=True, text=True, check=True, timeout=60)


def peer_add_device():
    peer_run("ip", "link", "set", "lo", "up")
    peer_run("ip", "link", "add", PEER_DEVICE, "type", "veth", "peer", "name", PEER_DEVICE + "p")
    peer_run("ip", "addr", "add", f"{PEER_DEVICE_ADDRESS}/24", "dev", PEER_DEVICE)
    for device in (PEER_DEVICE, PEER_DEVICE + "p"):
        peer_run("ip", "link", "set", device, "up")


# One request on a socket bound to the device argv[2] (SO_BINDTODEVICE, which any account may
# set since Linux 5.7) to the address argv[3]: prints [status, body], or "no device binding"
# when this kernel lets only root bind to a device.
BOUND_REQUEST = r"""
import http.client, json, socket, sys
port, method, path, headers, body = json.loads(sys.argv[1])
device, target = sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
try:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
except PermissionError:
    print("no device binding")
    sys.exit(0)
s.settimeout(30)
s.connect((target, port))
c = http.client.HTTPConnection(target, port, timeout=30)
c.sock = s
c.request(method, path, body=body, headers=headers)
r = c.getresponse()
print(json.dumps([r.status, r.read().decode("utf-8", "replace")]))
"""


def bound_call(device, target, port, method, path, headers=None, body=None, as_other=True):
    """One request to the agent at |target| from a socket bound to |device|, as "nobody" or as
    this process's account: (status, JSON or text body)."""
    hdrs = {"Host": f"{target}:{port}"}
    hdrs.update(headers or {})
    if body is not None:
        hdrs["Content-Type"] = "application/json"
        body = json.dumps(body)
    args = [sys.executable, "-c", BOUND_REQUEST, json.dumps([port, method, path, hdrs, body]),
            device, target]
    account = {"user": OTHER_UID, "group": OTHER_UID, "extra_groups": []} if as_other else {}
    done = subprocess.run(args, capture_output=True, text=True, timeout=60, cwd="/", **account)
    assert done.returncode == 0, done.stderr
    if done.stdout.strip() == "no device binding":
        pytest.skip("this kernel lets only root bind a socket to a device")
    status, raw = json.loads(done.stdout)
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, raw


IN_DEVICE_NETNS = "TARNBECK_PEER_DEVICE_NETNS"


@pytest.mark.parametrize("mode", ["user", "machine"])
@pytest.mark.parametrize("bind", ["0.0.0.0", "127.0.0.1"], ids=["network-bind", "loopback-bind"])
def test_a_client_bound_to_a_device_is_still_its_account(programs, cloud, free_port, tmp_path,
                                                         mode, bind):
    # On a bind to every address another account's socket bound to the device of the machine's
    # own address is that account, never another machine; on the loopback bind the owner's
    # socket bound to lo is the owner.
    require_other_account()
    if os.environ.get(IN_DEVICE_NETNS) != "1":
        from agent_helpers import rerun_in_new_netns
        rerun_in_new_netns(__file__, "test_a_client_bound_to_a_device_is_still_its_account"
                           f"[{'network-bind' if bind == '0.0.0.0' else 'loopback-bind'}-{mode}]",
                           IN_DEVICE_NETNS)
        return
    from test_web_server import BAD_HOST, plant_session, start_agent
    peer_add_device()
    device, target = ((PEER_DEVICE, PEER_DEVICE_ADDRESS) if bind == "0.0.0.0"
                      else ("lo", "127.0.0.1"))
    port = free_port()
    env = {"TARNBECK_WEB_BIND": bind}
    if mode == "machine":
        env.update(mfr_env(tmp_path, f"tarnbeck-peer-{os.getpid()}-{port}"))
    agent, config = start_agent(programs, cloud, port, env=env)
    wait_for(lambda: "[WebServer] Listening on" in log_text(agent), what="the web server")
    sid, token = plant_session(config)

    # Another account: no sign-in starts, a session it took (with its secret, as a page on
    # another machine would show it) opens nothing, and a name some site points here is refused.
    for method, path in (("POST", "/api/auth/device-code"), ("GET", "/api/auth/oauth/start")):
        status, got = bound_call(device, target, port, method, path,
                                 body={} if method == "POST" else None)
        assert (status, got) == (401, ACCT_EXPIRED), path
    stolen = {"x-session-id": sid, "x-session-secret": sid.secret}
    for method, path in (("GET", "/api/auth/me"), ("GET", "/api/shares"),
                         ("GET", "/api/filesystem/browse?path=/root")):
        status, got = bound_call(device, target, port, method, path, stolen)
        assert (status, got) == (401, ACCT_EXPIRED), path
    status, got = bound_call(device, target, port, "GET", "/api/status", {"Host": "evil.example"})
    assert (status, got) == (403, BAD_HOST), got
    assert not [e for e in cloud.journal() if e["path"] == "/api/auth/device-code"]

    # The agent's own account on the same kind of socket is the owner: its cookie alone serves.
    status, got = bound_call(device, target, port, "GET", "/api/auth/me",
                             {"Cookie": f"tarnbeck_sid={sid}"}, as_other=False)
    assert status == 200 and got["success"] is True, got
    assert token in config.read_text()


# Run as another account: |threads| threads that each connect to the agent and reset the
# connection (SO_LINGER {1, 0}, close) as soon as the agent may have accepted it, until stdin
# closes, beside |listeners| listening sockets that fill the machine's socket tables. Prints
# "flooding" once |warm| connections were made (the lookups the agent began for them pile up),
# then on stdin's end how many were made.
RESET_FLOOD = r"""
import resource, socket, struct, sys, threading, time
port, threads, listeners, warm = (int(a) for a in sys.argv[1:5])
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(min(listeners, hard - 200)):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("127.0.0.2", 45999))
    s.listen(1)
    held.append(s)
stop = threading.Event()
warmed = threading.Event()
made = [0] * threads
ABORT = struct.pack("ii", 1, 0)
# A reset that arrives before the agent accepted the connection leaves it nothing to look up:
# waits of a few milliseconds let it accept the connection and begin its lookup first.
PAUSES = (0.002, 0.005, 0.01)
def flood(i):
    # Bounded: at most 200000 connections a thread.
    while not stop.is_set() and made[i] < 200000:
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, ABORT)
            time.sleep(PAUSES[made[i] % len(PAUSES)])
            made[i] += 1
        except OSError:
            pass
        finally:
            s.close()
        if sum(made) >= warm:
            warmed.set()
workers = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(threads)]
for w in workers:
    w.start()
while not warmed.wait(1) and any(w.is_alive() for w in workers):
    pass
print("flooding" if warmed.is_set() else "no connections", flush=True)
sys.stdin.read()
stop.set()
for w in workers:
    w.join()
print(sum(made), flush=True)
"""

IN_FLOOD_NETNS = "TARNBECK_PEER_FLOOD_NETNS"


def test_another_account_resetting_every_connection_locks_the_owner_out_of_nothing(
        programs, cloud, free_port):
    # Reset connections leave nothing to look up: each is closed at once, without a read of the
    # socket tables, and the owner's requests are answered beside them.
    require_other_account()
    if os.environ.get(IN_FLOOD_NETNS) != "1":
        from agent_helpers import rerun_in_new_netns
        rerun_in_new_netns(__file__, "test_another_account_resetting_every_connection_locks_the_"
                           "owner_out_of_nothing", IN_FLOOD_NETNS)
        return
    from test_web_server import get_json, start_agent
    peer_run("ip", "link", "set", "lo", "up")
    port = free_port()
    agent, _ = start_agent(programs, cloud, port)
    wait_for(lambda: "[WebServer] Listening on" in log_text(agent), what="the web server")
    flood = subprocess.Popen([sys.executable, "-c", RESET_FLOOD, str(port), "16", "8000",
                              "5000"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             user=OTHER_UID, group=OTHER_UID, extra_groups=[], cwd="/")
    answered = []
    try:
        assert flood.stdout.readline().strip() == "flooding"
        for _ in range(10):
            try:
                status, _, body = get_json(port, "/api/status")
                answered.append(status == 200 and body["success"] is True)
            except (OSError, ValueError) as e:  # closed unanswered
                answered.append(repr(e))
        # The flood went on through every request.
        assert flood.poll() is None
    finally:
        flood.stdin.close()
        made = flood.stdout.read().strip()
        flood.wait(timeout=60)
    assert answered == [True] * 10, (answered, made)
    assert agent.poll() is None
