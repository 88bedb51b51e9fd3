"""Who the agent's web server takes a connection from this machine for: whatever device the
client's socket is bound to, and however soon the client resets it; the owner answered beside
floods on a machine with many interfaces, and without the kernel's socket diagnostics. Driven as
real processes against the cloud stand-in, most tests in a network namespace of their own."""
import json
import os
import subprocess
import sys

import pytest

from agent_helpers import log_text, wait_for
from test_local_accounts import (ACCT_EXPIRED, OTHER_UID, mfr_env, other_account_call,
                                 require_other_account)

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


# ---------------------------------------------------------------------------------------------
# A machine with many interfaces, and a kernel without TCP socket diagnostics
# ---------------------------------------------------------------------------------------------

# Interfaces a machine running containers has, besides its own.
MANY_INTERFACES = 200
# The last of them, which carries an address of this machine: a device-bound socket to that
# address is bound to the device listed last.
LAST_DEVICE_ADDRESS = "10.45.0.1"
# The LAN-like host: a namespace of its own behind a veth pair.
LAN_ADDRESS, LAN_HOST_ADDRESS = "10.44.0.1", "10.44.0.2"


def add_many_interfaces(count):
    """|count| more interfaces, up; the last one carries LAST_DEVICE_ADDRESS. Dummy links where
    this kernel has them, else ifb links (another kind without a carrier of its own)."""
    kind = "dummy"
    if subprocess.run(["ip", "link", "add", "tmany0", "type", "dummy"],
                      capture_output=True).returncode != 0:
        kind = "ifb"
        peer_run("ip", "link", "add", "tmany0", "type", kind)
    lines = [f"link add tmany{i} type {kind}" for i in range(1, count)]
    lines += [f"link set tmany{i} up" for i in range(count)]
    lines.append(f"addr add {LAST_DEVICE_ADDRESS}/24 dev tmany{count - 1}")
    done = subprocess.run(["ip", "-batch", "-"], input="\n".join(lines) + "\n",
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return f"tmany{count - 1}"


# |threads| threads that each connect to argv[1]:argv[2] from a socket bound to the device
# argv[4] ("" for none) and close the connection at once, with a reset (SO_LINGER {1, 0}) when
# argv[5] is "reset", until stdin closes. Prints "flooding" once |warm| connections were made,
# then on stdin's end how many were made.
CONNECT_FLOOD = r"""
import socket, struct, sys, threading, time
target, port, threads, device, how, warm = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    sys.argv[4], sys.argv[5], int(sys.argv[6])
if device:
    try:
        socket.socket().setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
    except PermissionError:
        print("no device binding", flush=True)
        sys.exit(0)
stop = threading.Event()
warmed = threading.Event()
made = [0] * threads
ABORT = struct.pack("ii", 1, 0)
# A reset that arrives before the agent accepted the connection leaves it nothing to look up:
# waits of a millisecond or so let it accept the connection, and often begin its lookup first.
PAUSES = (0.0005, 0.001, 0.002)
def flood(i):
    # Bounded: at most 200000 connections a thread.
    while not stop.is_set() and made[i] < 200000:
        s = socket.socket()
        try:
            if device:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
            s.connect((target, port))
            if how == "reset":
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


def owner_statuses(port, count=10):
    """|count| requests of the owner on 127.0.0.1, one after the other: True for each answered
    with the status, else what closed it."""
    from test_web_server import get_json
    answered = []
    for _ in range(count):
        try:
            status, _, body = get_json(port, "/api/status")
            answered.append(status == 200 and body["success"] is True)
        except (OSError, ValueError) as e:  # closed unanswered
            answered.append(repr(e))
    return answered


IN_MANY_NETNS = "TARNBECK_PEER_MANY_INTERFACES_NETNS"


@pytest.mark.parametrize("flood", ["lan-host", "device-bound", "reset"])
def test_the_owner_is_answered_beside_a_flood_on_a_machine_with_many_interfaces(
        programs, cloud, free_port, flood):
    # With 200 more interfaces a lookup costs what it costs with none, and the owner's requests
    # on 127.0.0.1 never wait behind connections from elsewhere: beside a LAN host opening and
    # closing connections to a network bind, another account's sockets bound to the device
    # listed last, or another account resetting every connection, each is answered.
    require_other_account()
    if os.environ.get(IN_MANY_NETNS) != "1":
        from agent_helpers import rerun_in_new_netns
        rerun_in_new_netns(__file__, "test_the_owner_is_answered_beside_a_flood_on_a_machine_"
                           f"with_many_interfaces[{flood}]", IN_MANY_NETNS)
        return
    from test_web_server import start_agent
    peer_run("ip", "link", "set", "lo", "up")
    device = add_many_interfaces(MANY_INTERFACES)
    ns = f"peerlan{os.getpid()}"
    if flood == "lan-host":
        peer_run("ip", "netns", "add", ns)
    try:
        port = free_port()
        agent, _ = start_agent(programs, cloud, port, env={"TARNBECK_WEB_BIND": "0.0.0.0"})
        wait_for(lambda: "[WebServer] Listening on" in log_text(agent), what="the web server")
        prefix, account = [], {"user": OTHER_UID, "group": OTHER_UID, "extra_groups": []}
        if flood == "lan-host":
            peer_run("ip", "link", "add", "tlan0", "type", "veth", "peer", "name", "tlan1")
            peer_run("ip", "link", "set", "tlan1", "netns", ns)
            peer_run("ip", "addr", "add", f"{LAN_ADDRESS}/24", "dev", "tlan0")
            peer_run("ip", "link", "set", "tlan0", "up")
            for cmd in (("ip", "addr", "add", f"{LAN_HOST_ADDRESS}/24", "dev", "tlan1"),
                        ("ip", "link", "set", "tlan1", "up"), ("ip", "link", "set", "lo", "up")):
                peer_run("ip", "netns", "exec", ns, *cmd)
            prefix, account = ["ip", "netns", "exec", ns], {}
            args = [LAN_ADDRESS, port, 16, "", "close", 3000]
        elif flood == "device-bound":
            args = [LAST_DEVICE_ADDRESS, port, 16, device, "close", 3000]
        else:
            args = ["127.0.0.1", port, 16, "", "reset", 3000]
        flooder = subprocess.Popen([*prefix, sys.executable, "-c", CONNECT_FLOOD,
                                    *map(str, args)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                   cwd="/", **account)
        answered = []
        try:
            started = flooder.stdout.readline().strip()
            if started == "no device binding":
                pytest.skip("this kernel lets only root bind a socket to a device")
            assert started == "flooding"
            answered = owner_statuses(port)
            # The flood went on through every request.
            assert flooder.poll() is None
        finally:
            flooder.stdin.close()
            made = flooder.stdout.read().strip()
            flooder.wait(timeout=60)
        assert answered == [True] * 10, (answered, made)
        assert agent.poll() is None
    finally:
        programs.stop_all()
        if flood == "lan-host":
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


# Runs argv[1:] with the kernel's socket diagnostics out of its reach: socket(AF_NETLINK, ...,
# NETLINK_SOCK_DIAG) fails as on a kernel built without them (a seccomp filter, x86-64 only).
WITHOUT_SOCK_DIAG = r"""
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
LD, JEQ, RET = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
ALLOW, REFUSE = 0x7FFF0000, 0x00050000 | 93  # SECCOMP_RET_ERRNO | EPROTONOSUPPORT
def op(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)
program = b"".join([
    op(LD, 4), op(JEQ, 0xC000003E, 1, 0), op(RET, ALLOW),  # x86-64 calls only
    op(LD, 0), op(JEQ, 41, 1, 0), op(RET, ALLOW),           # socket()
    op(LD, 16), op(JEQ, 16, 1, 0), op(RET, ALLOW),          # AF_NETLINK
    op(LD, 32), op(JEQ, 4, 0, 1), op(RET, REFUSE),          # NETLINK_SOCK_DIAG
    op(RET, ALLOW)])
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]
filters = Program(len(program) // 8, program)
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(filters), 0, 0) != 0:
    sys.exit(f"seccomp: {os.strerror(ctypes.get_errno())}")
os.execv(sys.argv[1], sys.argv[1:])
"""

# Run as another account: connects to the agent argv[2] times a second (one request each, whose
# answer it reads), until stdin closes; prints "connecting" after the first ten.
PACED_CONNECTIONS = r"""
import http.client, sys, threading, time
port, rate = int(sys.argv[1]), int(sys.argv[2])
stop = threading.Event()
def run():
    made = 0
    while not stop.is_set():
        started = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/api/status")
            c.getresponse().read()
            c.close()
        except OSError:
            pass
        made += 1
        if made == 10:
            print("connecting", flush=True)
        stop.wait(max(0.0, 1.0 / rate - (time.monotonic() - started)))
t = threading.Thread(target=run, daemon=True)
t.start()
sys.stdin.read()
stop.set()
t.join()
"""

DIAG_MISSING = "[WebServer] The kernel's TCP socket diagnostics do not answer"


def test_without_socket_diagnostics_the_owners_requests_at_once_are_all_answered(
        programs, cloud, free_port):
    # The socket tables are read a few times a second at most; a lookup that comes between two
    # reads waits for the next one rather than being told "cannot tell", and the agent says once
    # that it reads the tables.
    import platform
    from concurrent.futures import ThreadPoolExecutor
    require_other_account()
    if platform.machine() != "x86_64":
        pytest.skip("the filter that takes the socket diagnostics away is written for x86-64")
    from agent_helpers import RUNNING, write_paired_config
    from test_web_server import AGENT, plant_session, request
    port = free_port()
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="web-box")
    agent = programs.start(AGENT, "dev", env={"TARNBECK_WEB_PORT": str(port)},
                           prefix=(sys.executable, "-c", WITHOUT_SOCK_DIAG))
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running daemon")
    wait_for(lambda: "[WebServer] Listening on" in log_text(agent), what="the web server")
    sid, _ = plant_session(config)
    other = subprocess.Popen([sys.executable, "-c", PACED_CONNECTIONS, str(port), "40"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             user=OTHER_UID, group=OTHER_UID, extra_groups=[], cwd="/")

    def me(_):
        status, _, raw = request(port, "GET", "/api/auth/me", {"Cookie": f"tarnbeck_sid={sid}"})
        return status, json.loads(raw).get("success")
    try:
        assert other.stdout.readline().strip() == "connecting"
        for _ in range(2):
            with ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(me, range(8)))
            assert answers == [(200, True)] * 8, answers
        # Another account with the owner's cookie is still told apart.
        for headers in ({"Cookie": f"tarnbeck_sid={sid}"},
                        {"x-session-id": sid, "x-session-secret": sid.secret}):
            assert other_account_call(port, "GET", "/api/auth/me", headers) == (401, ACCT_EXPIRED)
        assert other.poll() is None
    finally:
        other.stdin.close()
        other.wait(timeout=60)
    assert log_text(agent).count(DIAG_MISSING) == 1, log_text(agent)[-4000:]
    assert agent.poll() is None
