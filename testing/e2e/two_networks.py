"""Two networks on one machine, for agents that must not share a LAN.

Two network namespaces joined by a veth pair, each end with a 100.64.0.0/10 address of its own
(/32, reached by a host route: no shared subnet, so no LAN in common). The caller's namespace
(a fresh one, made with unshare --net) holds the cloud stand-in and the sending agent; the
receiving agent runs in the second namespace and reaches the stand-in through a relay that
listens on that namespace's loopback. The receiver's data-channel offer lists only its 100.64
address, which is not on the sender's LAN, so the sender opens its pool of QUIC connections.

Used by the end-to-end tests (test_data_channel.py) and by the benchmark (bench/agents).
"""
import contextlib
import os
import socket
import subprocess
from pathlib import Path

NET_A = ("dcqa", "100.64.1.1")
NET_B = ("dcqb", "100.64.2.1")
CLONE_NEWNET = 0x40000000


class NetworkUnavailable(RuntimeError):
    """The second network cannot be made here (the message says why)."""


class NetnsSwitch:
    """Moves the calling thread between network namespaces (setns); sockets and child processes
    made meanwhile belong to the namespace the thread is in."""

    def __init__(self):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)

    def enter(self, fd):
        if self.libc.setns(fd, CLONE_NEWNET) != 0:
            import ctypes
            raise OSError(ctypes.get_errno(), "setns")

    def leave(self):
        self.enter(self.home)

    @contextlib.contextmanager
    def inside(self, fd):
        self.enter(fd)
        try:
            yield
        finally:
            self.leave()


@contextlib.contextmanager
def second_network():
    """The second namespace and the veth pair between the two; yields the namespace's fd.
    Raises NetworkUnavailable when either cannot be made."""
    name = f"tbdc{os.getpid()}"

    def run(*cmd):
        return subprocess.run(list(cmd), capture_output=True, text=True)

    made = run("ip", "netns", "add", name)
    if made.returncode != 0:
        raise NetworkUnavailable(f"cannot make a network namespace: {made.stderr.strip()}")
    try:
        (link_a, addr_a), (link_b, addr_b) = NET_A, NET_B
        steps = [
            run("ip", "link", "set", "lo", "up"),
            run("ip", "link", "add", link_a, "type", "veth", "peer", "name", link_b),
            run("ip", "link", "set", link_b, "netns", name),
            run("ip", "addr", "add", f"{addr_a}/32", "dev", link_a),
            run("ip", "link", "set", link_a, "up"),
            run("ip", "route", "add", f"{addr_b}/32", "dev", link_a),
            run("ip", "-n", name, "link", "set", "lo", "up"),
            run("ip", "-n", name, "addr", "add", f"{addr_b}/32", "dev", link_b),
            run("ip", "-n", name, "link", "set", link_b, "up"),
            run("ip", "-n", name, "route", "add", f"{addr_a}/32", "dev", link_b),
        ]
        for done in steps:
            if done.returncode != 0:
                raise NetworkUnavailable(f"cannot join the two networks ({' '.join(done.args)}): "
                                         f"{done.stderr.strip()}")
        fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            yield fd
        finally:
            os.close(fd)
    finally:
        run("ip", "netns", "del", name)


@contextlib.contextmanager
def cloud_relay(switch, netns_fd, port):
    """Listens on 127.0.0.1:|port| inside |netns_fd| and relays each connection to the same
    port on this namespace's loopback, where the stand-in listens."""
    import select
    import threading
    with switch.inside(netns_fd):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    stop = threading.Event()

    def pump(a, b):
        with a, b:
            while not stop.is_set():
                ready, _, _ = select.select([a, b], [], [], 0.5)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)

    def serve():
        while not stop.is_set():
            ready, _, _ = select.select([listener], [], [], 0.5)
            if not ready:
                continue
            inner, _ = listener.accept()
            outer = socket.create_connection(("127.0.0.1", port))
            threading.Thread(target=pump, args=(inner, outer), daemon=True).start()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
        listener.close()


def start_agents_in(binary_dir, root, cloud, agents, config_extra=""):
    """start_paired_agents, with each agent started in the namespace its entry names (None:
    this one): (name, share name, folder, namespace fd); |config_extra| is added to each
    configuration."""
    from conftest import Programs
    from agent_helpers import (stop_agents, wait_agent_serving, wait_peers_admitted,
                               write_paired_config)
    switch = NetnsSwitch()
    started = {}
    try:
        for name, share, folder, netns_fd in agents:
            programs = Programs(binary_dir, Path(root) / name)
            programs.api_url = cloud.url
            write_paired_config(programs, cloud, name=name, shares=[(share, folder)],
                                extra=config_extra)
            if netns_fd is None:
                proc = programs.start("tarnbeck-agent", "dev")
            else:
                with switch.inside(netns_fd):
                    proc = programs.start("tarnbeck-agent", "dev")
            started[name] = (programs, proc)
            wait_agent_serving(name, programs, proc)
        wait_peers_admitted(started[agents[-1][0]][1], len(agents))
    except BaseException:
        stop_agents(started)
        raise
    return started
