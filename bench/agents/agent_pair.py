"""Two real agents, paired to one account on the cloud stand-in, as a tool of the benchmark.

The sending agent "bench-a" shares the folder that holds the benchmark's sources ("Outbox"); the
receiving agent "bench-b" shares the destination folder ("Inbox"). A copy is one pipe request to
the sender ("transfer" for a file, "folder_transfer" for a folder) whose destination is the root
of the receiver's share; it is timed from the request to the final "completed" line. Once both
agents run, one small untimed copy lets them find each other, so the first timed copy does not
include that (see AgentPair._first_contact).

The start-up, configuration and pipe helpers are the end-to-end tests' own (testing/e2e), so the
benchmark drives the agents exactly as those tests do.
"""
import contextlib
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
for extra in (ROOT, ROOT / "testing" / "e2e"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

from agent_helpers import start_paired_agents, stop_agents  # noqa: E402
from pipe_client import PipeClient, pipe_socket_path  # noqa: E402
from testing.cloud.client import StandIn  # noqa: E402
from two_networks import NET_A, NetnsSwitch, cloud_relay, start_agents_in  # noqa: E402

SENDER, RECEIVER = "bench-a", "bench-b"


class TransferFailed(RuntimeError):
    pass


def chunk_mib_of(sender_log):
    """The chunk size (MiB, as the sender logs it) of the latest transfer, or None."""
    found = re.findall(r"Negotiated: connections=\d+, chunk=(\d+)MB", sender_log)
    return int(found[-1]) if found else None


def connections_of(sender_log):
    """The data channel's connection count of the latest transfer, or None."""
    found = re.findall(r"\[TcpDataChannel\] connected to \S+(?: for \S+)? \((\d+) connections\)|"
                       r"\[DataChannel\] Pool connected: (\d+) connections", sender_log)
    return int(next(v for v in found[-1] if v)) if found else None


def channel_of(sender_log):
    """What carried a copy, from the lines the sender logged during it."""
    found = []
    for match in re.finditer(
            r"\[TcpDataChannel\] connected to (\S+)(?: for \S+)? \((\d+) connections\)", sender_log):
        found.append(f"TCP data channel to {match.group(1)}, {match.group(2)} connections")
    for match in re.finditer(r"\[DataChannel\] Pool connected: (\d+) connections", sender_log):
        found.append(f"QUIC data channel, {match.group(1)} connections")
    for match in re.finditer(r"Data channel failed, using single connection: ([^\n]*)",
                             sender_log):
        found.append(f"node connection (data channel failed: {match.group(1)})")
    if not found:
        return "node connection (no data channel offered)"
    # A folder copy runs several transfers: name each kind once, in order.
    return "; ".join(dict.fromkeys(found))


def loopback_bytes(links=("lo",)):
    """Bytes sent so far over |links| (the loopback interface unless given) of this network
    namespace, by every process in it."""
    total = 0
    for line in Path("/proc/net/dev").read_text().splitlines():
        name, _, counters = line.partition(":")
        if name.strip() in links:
            total += int(counters.split()[8])  # transmit bytes
    return total


def cpu_seconds(pid, thread=None):
    """User and system CPU time the process |pid| used so far, all its threads (or only its
    thread |thread|), in seconds."""
    stat = f"/proc/{pid}/task/{thread}/stat" if thread else f"/proc/{pid}/stat"
    try:
        fields = Path(stat).read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # utime and stime are the 14th and 15th fields; the split starts at the 3rd.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tcp_bytes_sent(pids):
    """Bytes sent so far on the open TCP connections of the processes |pids| (the kernel's
    bytes_sent per socket, from `ss`), or None when ss cannot tell."""
    try:
        out = subprocess.run(["ss", "-tinpH"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    total, owned = 0, False
    for line in out.splitlines():
        if not line[:1].isspace():  # a socket line; its details follow on indented lines
            owned = any(f"pid={pid}," in line for pid in pids)
            continue
        if owned:
            match = re.search(r"\bbytes_sent:(\d+)", line)
            if match:
                total += int(match.group(1))
    return total


class AgentPair:
    """The agents as a tool: copy(src, dest_dir) -> (seconds, bytes sent), close().

    With |receiver_netns| (the fd of a second network namespace, two_networks.py) the receiving
    agent runs there, with no LAN in common with the sender: the QUIC data channel.

    last_channel names what carried the latest copy (the data channel and its connections, or
    the node connection), from the sender's log.

    Bytes sent: with |own_namespace| (the agents run in a network namespace of the benchmark's
    own) the growth of its loopback's transmit counter; else the growth of bytes_sent over both
    agents' TCP connections during the copy (wire_source "tcp"); when that cannot be read, the
    loopback interface's transmit counter (wire_source "loopback", which counts every process of
    the machine)."""
    name = "agent"

    def __init__(self, build_dir, work, source_dir, dest_dir, timeout=600, own_namespace=False,
                 receiver_netns=None):
        self.timeout = timeout
        self.own_namespace = own_namespace
        self.source_dir = Path(source_dir)
        self.cloud = StandIn.start(work / "cloud")
        self.agents = {}
        self.last_completed = None
        self.last_channel = None
        # CPU seconds in the last copy: the sender, its runtime thread, the receiver, its
        # runtime thread.
        self.last_cpu = (0.0, 0.0, 0.0, 0.0)
        self.last_chunk_mib = None
        self.last_connections = None
        self.wire_source = None
        # Across two networks the data goes out over the sender's end of the link between them.
        self.links = ("lo",) if receiver_netns is None else ("lo", NET_A[0])
        self.relay = contextlib.ExitStack()
        try:
            if receiver_netns is None:
                self.agents = start_paired_agents(build_dir, work, self.cloud,
                                                  [(SENDER, "Outbox", source_dir),
                                                   (RECEIVER, "Inbox", dest_dir)])
            else:
                # The receiver in the other network reaches the stand-in through a relay on
                # its own loopback.
                self.relay.enter_context(cloud_relay(NetnsSwitch(), receiver_netns,
                                                     self.cloud.port))
                self.agents = start_agents_in(build_dir, work, self.cloud,
                                              [(SENDER, "Outbox", source_dir, None),
                                               (RECEIVER, "Inbox", dest_dir, receiver_netns)])
            self._first_contact(Path(dest_dir))
        except BaseException:
            stop_agents(self.agents)
            self.relay.close()
            self.cloud.stop()
            raise

    def _first_contact(self, dest_dir):
        """One small copy, untimed, so the agents know each other before the first timed one.
        An agent fetches its paired peers at start-up, and the one that started first does not
        list the other yet: its first connection waits for a refresh of that list (at most one
        every 15 s), which is the pairing's cost, not the copy's."""
        probe = self.source_dir / "first-contact.bin"
        probe.write_bytes(b"\0" * 4096)
        try:
            self.copy(probe, dest_dir)
        finally:
            probe.unlink(missing_ok=True)
            (dest_dir / probe.name).unlink(missing_ok=True)

    def copy(self, src, dest_dir):
        src = Path(src)
        kind = "folder_transfer" if src.is_dir() else "transfer"
        client = PipeClient(pipe_socket_path(self.agents[SENDER][0].runtime_dir),
                            timeout=self.timeout)
        pids = (self.pid("sender"), self.pid("receiver"))
        log_before = self.log_path("sender").stat().st_size
        tcp_before, lo_before = tcp_bytes_sent(pids), loopback_bytes(self.links)
        # The whole process, and its first thread, which runs the agent's runtime.
        cpu_before = [cpu_seconds(pid, thread) for pid in pids for thread in (None, pid)]
        started = time.monotonic()
        try:
            client.send({"type": kind, "source_path": str(src), "dest_uri": f"{RECEIVER}:Inbox/"})
            _, last = client.until_end()
        finally:
            client.close()
        elapsed = time.monotonic() - started
        cpu_after = [cpu_seconds(pid, thread) for pid in pids for thread in (None, pid)]
        self.last_cpu = tuple(after - before for after, before in zip(cpu_after, cpu_before))
        # In the benchmark's own network namespace its loopback carries only the agents', the
        # stand-in's and the other tools' traffic, and the data channel's connections, which
        # close at the end of each transfer, are counted too. Elsewhere: the agents' own TCP
        # connections when they carried the copy; else the loopback interface, which also
        # counts every other process's traffic.
        tcp_after, lo_after = tcp_bytes_sent(pids), loopback_bytes(self.links)
        if self.own_namespace:
            wire = lo_after - lo_before
            self.wire_source = f"the namespace's {' and '.join(self.links)}"
        elif tcp_before is not None and tcp_after is not None and tcp_after > tcp_before:
            wire, self.wire_source = tcp_after - tcp_before, "tcp"
        else:
            wire, self.wire_source = lo_after - lo_before, "loopback"
        with open(self.log_path("sender"), "rb") as log:
            log.seek(log_before)
            text = log.read().decode(errors="replace")
        self.last_channel = channel_of(text)
        self.last_chunk_mib = chunk_mib_of(text)
        self.last_connections = connections_of(text)
        if last.get("type") != "completed":
            raise TransferFailed(f"{kind} of {src}: {last}")
        self.last_completed = last
        return elapsed, wire

    def pid(self, role):
        return self.agents[SENDER if role == "sender" else RECEIVER][1].pid

    def reset_peak_rss(self):
        """Starts a new peak-memory measurement in both agents (the kernel's clear_refs)."""
        for role in ("sender", "receiver"):
            try:
                Path(f"/proc/{self.pid(role)}/clear_refs").write_text("5")
            except OSError:
                pass  # older kernels: the peak then covers the agent's whole life

    def peak_rss_mib(self, role):
        """VmHWM of the agent process in MiB (0 when it cannot be read)."""
        return self._status_mib(role, "VmHWM")

    def rss_mib(self, role):
        """VmRSS of the agent process in MiB (0 when it cannot be read)."""
        return self._status_mib(role, "VmRSS")

    def _status_mib(self, role, field):
        try:
            for line in Path(f"/proc/{self.pid(role)}/status").read_text().splitlines():
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        except OSError:
            pass
        return 0

    def log_path(self, role):
        return self.agents[SENDER if role == "sender" else RECEIVER][1].log_path

    def close(self):
        stop_agents(self.agents)
        self.agents = {}
        self.relay.close()
        self.cloud.stop()
