#!/usr/bin/env python3
"""Times the same copies done by two agents, by rsync and by cp, on one machine.

Cases (all into the same destination folder):
  file    one file of random bytes into an empty destination, once per size (1 GiB and 4 GiB)
  folder  a folder of many 4 KiB files into an empty destination
  delta   the first large file again, with 1 MiB changed in the middle, onto the previous copy

Every tool runs in a network namespace of the script's own with a private address on a dummy
link, the setting in which agents on one LAN offer each other the direct data channel (this
host's own address may lie in a range the channel never advertises). Where no namespace can be
made (not root, no unshare or ip), everything runs over the host's loopback and a note says so.

For each case and tool the median wall time of several runs is printed, with the ratios
agent/rsync and agent/cp, the bytes each tool put on the wire, what carried each agent copy
(the data channel and its connections, or the node connection) and the agents' peak resident
memory, checked against the in-flight budget the agents run with
(TARNBECK_R2_INFLIGHT_BUDGET_MB, 256 unless set) plus 64 MiB. cp is the floor: a copy with no network and no protocol at all. rsync runs as a daemon
on loopback, so its wire protocol and its delta algorithm are used as between two machines.
With --tools ...,cp+sync,rsync-fsync both are also timed with every file they wrote flushed to
the device, which the receiving agent does with a received file before it answers, and a second
table gives the agents' ratios to those.
The agents are two real tarnbeck-agent processes paired to one account on the cloud stand-in,
driven through the sender's pipe ("transfer" / "folder_transfer").

With --channel quic the receiving agent and the rsync daemon run in a second network joined by a
veth link with no LAN in common (testing/e2e/two_networks.py), so the agents take the QUIC data
channel.

Run from anywhere after a release build of tarnbeck-agent:
  bench/agents/throughput.py --build build/release
  bench/agents/throughput.py --build build/release --quick     # small sizes, for iterating
"""
import argparse
import contextlib
import filecmp
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MiB = 1024 * 1024

# Set in the copy of the script that runs inside the private network namespace.
IN_NETNS = "TARNBECK_BENCH_IN_PRIVATE_LAN"
PRIVATE_LAN = ("bench0", "10.77.0.1", 24)
DEFAULT_BUDGET_MIB = 256
RSS_SLACK_MIB = 64


def run_quiet(*cmd):
    try:
        return subprocess.run(list(cmd), capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        return subprocess.CompletedProcess(list(cmd), 1, "", str(e))


def why_no_namespace():
    """None when this process may make a network namespace, else the reason."""
    if os.geteuid() != 0:
        return "making a network namespace needs root"
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = run_quiet("unshare", "--net", "true")
    if probe.returncode != 0:
        return f"unshare --net failed: {probe.stderr.strip()}"
    return None


def make_private_lan(loopback_only):
    """Inside the new namespace: loopback up and a link with the private address (a dummy link,
    else one end of a veth pair). Returns the address to serve rsync on and a note, or the
    loopback address and the reason when the link cannot be made (or |loopback_only| asks for
    none)."""
    name, address, prefix = PRIVATE_LAN
    if run_quiet("ip", "link", "set", "lo", "up").returncode != 0:
        raise RuntimeError("cannot bring up loopback in the network namespace")
    if loopback_only:
        return "127.0.0.1", ("network: a namespace of its own with loopback only "
                             "(--loopback-only); agents are offered no data channel")
    steps = [run_quiet("ip", "link", "add", name, "type", "dummy")]
    if steps[0].returncode != 0:
        steps = [run_quiet("ip", "link", "add", name, "type", "veth", "peer", "name", name + "p")]
        if steps[0].returncode == 0:
            steps.append(run_quiet("ip", "link", "set", name + "p", "up"))
    if steps[-1].returncode == 0:
        steps += [run_quiet("ip", "addr", "add", f"{address}/{prefix}", "dev", name),
                  run_quiet("ip", "link", "set", name, "up")]
    failed = [done for done in steps if done.returncode != 0]
    if failed:
        return "127.0.0.1", (f"network: loopback inside a namespace (cannot make the private "
                             f"link: {' '.join(failed[0].args)}: {failed[0].stderr.strip()})")
    return address, (f"network: a namespace of its own, private address {address}/{prefix} on "
                     f"the link {name}; every tool ran in it")


@contextlib.contextmanager
def second_network_for_quic():
    """The second network of two_networks.py, made from inside the script's own namespace;
    yields its fd and the receiving side's address. Exits with the reason where it cannot be
    made: agents on one LAN would take the TCP channel, which is not what was asked for."""
    from two_networks import NET_B, NetworkUnavailable, second_network
    if os.environ.get(IN_NETNS) != "1":
        sys.exit("--channel quic needs the script's own network namespace: "
                 f"{why_no_namespace() or 'the private link could not be made'}")
    # No STUN server: the agents ask nothing of public servers, and their offers list their
    # interface addresses only.
    os.environ["TARNBECK_STUN_SERVERS"] = ""
    try:
        with second_network() as fd:
            yield fd, NET_B[1]
    except NetworkUnavailable as e:
        sys.exit(f"--channel quic: {e}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n


def make_folder(path, count, size):
    path.mkdir(parents=True)
    per_dir = 1000
    for i in range(count):
        sub = path / f"d{i // per_dir:03d}"
        sub.mkdir(exist_ok=True)
        (sub / f"f{i:05d}.bin").write_bytes(os.urandom(size))


def change_middle(src, dst, change):
    shutil.copyfile(src, dst)
    size = dst.stat().st_size
    with open(dst, "r+b") as f:
        f.seek(max(0, size // 2 - change // 2))
        f.write(os.urandom(min(change, size)))


def clear(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif path.exists() or path.is_symlink():
        path.unlink()


def same_tree(a, b):
    """True when b holds the same regular files with the same contents as a."""
    if a.is_file():
        return b.is_file() and filecmp.cmp(a, b, shallow=False)
    left = sorted(p.relative_to(a) for p in a.rglob("*") if p.is_file())
    right = sorted(p.relative_to(b) for p in b.rglob("*") if p.is_file())
    return left == right and all(filecmp.cmp(a / p, b / p, shallow=False) for p in left)


class Cp:
    name = "cp"

    def copy(self, src, dest_dir):
        started = time.monotonic()
        subprocess.run(["cp", "-r", str(src), str(dest_dir) + "/"], check=True)
        return time.monotonic() - started, None


class CpSync(Cp):
    """cp, then every file it wrote flushed to the device (`sync FILE...`): the floor of a copy
    that, like the receiving agent, has the data on the device when it ends."""
    name = "cp+sync"

    def copy(self, src, dest_dir):
        started = time.monotonic()
        super().copy(src, dest_dir)
        copied = dest_dir / src.name
        files = [copied] if copied.is_file() else [p for p in copied.rglob("*") if p.is_file()]
        for at in range(0, len(files), 1000):
            subprocess.run(["sync", "--", *map(str, files[at:at + 1000])], check=True)
        return time.monotonic() - started, None


class Rsync:
    """rsync in daemon mode on loopback: the wire protocol and its delta algorithm are used,
    as they would be between two machines. With |fsync| the receiving daemon flushes every
    file it writes to the device before it ends (`--fsync`)."""
    name = "rsync"

    def __init__(self, work, dest_dir, address="127.0.0.1", netns=None, fsync=False):
        self.fsync = fsync
        if fsync:
            self.name = "rsync-fsync"
        self.address = address
        self.port = free_port()
        conf = work / f"{self.name}d.conf"
        conf.write_text(
            f"use chroot = no\nlog file = {work / (self.name + 'd.log')}\n"
            f"pid file = {work / (self.name + 'd.pid')}\n"
            f"[dest]\n path = {dest_dir}\n read only = no\n uid = {os.getuid()}\n"
            f" gid = {os.getgid()}\n")
        from two_networks import NetnsSwitch
        with (NetnsSwitch().inside(netns) if netns is not None else contextlib.nullcontext()):
            # With |netns| the daemon serves from that namespace, across the link to it.
            self.proc = subprocess.Popen(
                ["rsync", "--daemon", "--no-detach", f"--config={conf}", f"--port={self.port}",
                 f"--address={address}"])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((address, self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise RuntimeError("rsync daemon did not start")

    def copy(self, src, dest_dir):
        started = time.monotonic()
        out = subprocess.run(
            ["rsync", "-a", "--stats", *(["--fsync"] if self.fsync else []), str(src),
             f"rsync://{self.address}:{self.port}/dest/"],
            check=True, capture_output=True, text=True).stdout
        elapsed = time.monotonic() - started
        sent = None
        for line in out.splitlines():
            if line.startswith("Total bytes sent:"):
                sent = int(line.split(":")[1].strip().replace(",", ""))
        return elapsed, sent

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def start_perf(agents, folder, case):
    """perf record of both agents, one recorder per process, until stop_perf()."""
    folder.mkdir(parents=True, exist_ok=True)
    recorders = []
    for role in ("sender", "receiver"):
        out = folder / f"{case}-{role}.data"
        # BENCH_PERF_ARGS replaces the sampling options, e.g. "-F 300 --call-graph dwarf".
        sampling = os.environ.get("BENCH_PERF_ARGS", "-g").split()
        recorders.append(subprocess.Popen(
            ["perf", "record", *sampling, "-q", "-o", str(out), "-p", str(agents.pid(role))],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(0.5)  # let perf attach before the first run
    return recorders


def stop_perf(recorders):
    for proc in recorders:
        proc.send_signal(signal.SIGINT)
    for proc in recorders:
        proc.wait()


def ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "-"


def human(n):
    if n is None:
        return "-"
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return f"{n} B"


def size_label(mib):
    return f"{mib // 1024}GiB" if mib % 1024 == 0 else f"{mib}MiB"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build" / "release"),
                        help="build folder holding apps/endpoint/agent/tarnbeck-agent")
    parser.add_argument("--sizes-mib", default="1024,4096",
                        help="comma-separated sizes of the large files (one file case each)")
    parser.add_argument("--files", type=int, default=10000, help="files in the folder case")
    parser.add_argument("--file-kib", type=int, default=4, help="size of each small file")
    parser.add_argument("--change-mib", type=int, default=1,
                        help="bytes changed in the middle of the first large file for the delta "
                        "case")
    parser.add_argument("--runs", type=int, default=3, help="runs per tool and case")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes (64 MiB, 1000 files, 2 runs) for iterating")
    parser.add_argument("--cases", default="file,folder,delta",
                        help="comma-separated subset of file,folder,delta")
    parser.add_argument("--tools", default="cp,rsync,agent",
                        help="comma-separated subset of cp,rsync,agent,cp+sync,rsync-fsync (the "
                        "last two: cp and rsync with every written file flushed to the device, "
                        "as the receiving agent does before it answers)")
    parser.add_argument("--channel", choices=("tcp", "quic"), default="tcp",
                        help="tcp: both agents on the private LAN (the TCP data channel); quic: "
                        "the receiving agent and the rsync daemon in a second network with no LAN "
                        "in common (the QUIC data channel); needs the namespace")
    parser.add_argument("--perf", metavar="DIR",
                        help="record each agent case with `perf record -g` into "
                        "DIR/<case>-<sender|receiver>.data")
    parser.add_argument("--no-namespace", action="store_true",
                        help="run over the host's loopback instead of a network namespace of "
                        "the script's own (the agents then use the node connection)")
    parser.add_argument("--loopback-only", action="store_true",
                        help="run in a network namespace of the script's own that holds only "
                        "loopback (the agents use the node connection; nothing waits on the "
                        "host's name servers)")
    parser.add_argument("--repeat", type=int, default=0, metavar="N",
                        help="also send the first large file N times in a row from one pair "
                        "(agent only) and check the sender's peak memory after each send "
                        "against the in-flight budget + 64 MiB")
    parser.add_argument("--work", help="scratch folder, kept afterwards (default: a new "
                        "temporary folder, removed at the end)")
    args = parser.parse_args()
    args.sizes_mib = [int(v) for v in args.sizes_mib.split(",") if v.strip()]
    if args.quick:
        args.sizes_mib, args.files, args.runs = [64], 1000, 2
    return args


def choose_network(no_namespace, loopback_only):
    """Runs the whole script again inside a network namespace of its own and exits with its
    status; inside it (or where no namespace can be made, or |no_namespace| asks for none)
    returns the address rsync serves on and the note that says where the tools ran."""
    if os.environ.get(IN_NETNS) == "1":
        return make_private_lan(loopback_only)
    reason = "--no-namespace" if no_namespace else why_no_namespace()
    if reason is None:
        env = dict(os.environ, **{IN_NETNS: "1"})
        done = subprocess.run(["unshare", "--net", sys.executable, str(Path(__file__).resolve()),
                               *sys.argv[1:]], env=env)
        sys.exit(done.returncode)
    return "127.0.0.1", (f"network: the host's loopback ({reason}); agents on a documentation-"
                         f"range host address are offered no data channel")


def main():
    args = parse_args()
    address, network_note = choose_network(args.no_namespace, args.loopback_only)
    print(network_note, flush=True)
    wanted_cases = args.cases.split(",")
    wanted_tools = args.tools.split(",")
    # The in-flight budget the agents run with, which bounds their memory.
    os.environ.setdefault("TARNBECK_R2_INFLIGHT_BUDGET_MB", str(DEFAULT_BUDGET_MIB))
    budget_mib = int(os.environ["TARNBECK_R2_INFLIGHT_BUDGET_MB"])

    work = Path(args.work or tempfile.mkdtemp(prefix="tarnbeck-bench-")).resolve()
    # The sources all lie in the sending agent's share; the destination is the receiving
    # agent's share and the rsync daemon's module.
    src_root, dest_dir = work / "src", work / "dest"
    for d in (src_root, dest_dir):
        clear(d)
        d.mkdir(parents=True)
    bigs = [(mib, src_root / f"big-{size_label(mib)}.bin") for mib in args.sizes_mib]
    first_big = bigs[0][1]
    changed = src_root / "changed" / first_big.name
    folder = src_root / "small"
    print(f"preparing data in {work} ...", flush=True)
    if "file" in wanted_cases or "delta" in wanted_cases or args.repeat:
        for mib, path in bigs:
            if "file" in wanted_cases or path == first_big:
                write_random(path, mib * MiB)
    if "folder" in wanted_cases:
        make_folder(folder, args.files, args.file_kib * 1024)
    if "delta" in wanted_cases:
        changed.parent.mkdir()
        change_middle(first_big, changed, args.change_mib * MiB)

    def empty_dest():
        for p in dest_dir.iterdir():
            clear(p)

    def previous_copy():
        empty_dest()
        shutil.copyfile(first_big, dest_dir / first_big.name)
        # An older copy, as it would be after the first transfer: tools that skip files whose
        # size and time match must still look at this one.
        day_ago = time.time() - 86400
        os.utime(dest_dir / first_big.name, (day_ago, day_ago))

    cases = []
    if "file" in wanted_cases:
        cases += [(f"file-{size_label(mib)}", path, empty_dest) for mib, path in bigs]
    if "folder" in wanted_cases:
        cases.append(("folder", folder, empty_dest))
    if "delta" in wanted_cases:
        cases.append(("delta", changed, previous_copy))
    tools, agents, repeats = [], None, None
    results, memory, channels, shapes, cpu, notes = {}, {}, {}, {}, {}, []
    networks = contextlib.ExitStack()
    try:
        receiver_netns = None
        if args.channel == "quic":
            receiver_netns, address = networks.enter_context(second_network_for_quic())
            network_note += (f"; the receiving agent and the rsync daemon in a second network "
                             f"({address}/32 over a veth link, no LAN in common)")
        if "cp" in wanted_tools:
            tools.append(Cp())
        if "rsync" in wanted_tools:
            tools.append(Rsync(work, dest_dir, address, netns=receiver_netns))
        if "cp+sync" in wanted_tools:
            tools.append(CpSync())
        if "rsync-fsync" in wanted_tools:
            tools.append(Rsync(work, dest_dir, address, netns=receiver_netns, fsync=True))
        if "agent" in wanted_tools:
            from bench.agents.agent_pair import AgentPair  # needs the built agent
            print("starting the cloud stand-in and two agents ...", flush=True)
            agents = AgentPair(Path(args.build).resolve(), work, src_root, dest_dir,
                               own_namespace=os.environ.get(IN_NETNS) == "1",
                               receiver_netns=receiver_netns)
            tools.append(agents)
        for case, src, prepare in cases:
            for tool in tools:
                print(f"{case:10s} {tool.name:11s}", end="", flush=True)
                recorders = []
                if tool is agents:
                    agents.reset_peak_rss()
                    if args.perf:
                        recorders = start_perf(agents, Path(args.perf), case)
                times, sent, carried, cpus = [], None, [], []
                for _ in range(args.runs):
                    prepare()
                    elapsed, sent = tool.copy(src, dest_dir)
                    times.append(elapsed)
                    if tool is agents:
                        carried.append(agents.last_channel)
                        cpus.append(agents.last_cpu)
                    print(f" {elapsed:.2f}", end="", flush=True)
                stop_perf(recorders)
                results[(case, tool.name)] = (statistics.median(times), sent)
                ok = same_tree(src, dest_dir / src.name)
                if not ok:
                    notes.append(f"{case}/{tool.name}: the destination differs from the source")
                if tool is agents:
                    memory[case] = (agents.peak_rss_mib("sender"), agents.peak_rss_mib("receiver"))
                    channels[case] = list(dict.fromkeys(carried))
                    cpu[case] = tuple(statistics.median(c[i] for c in cpus) for i in range(4))
                    shapes[case] = (agents.last_connections, agents.last_chunk_mib)
                    reported = agents.last_completed.get("bytes_transferred")
                    notes.append(f"{case}/agent: the sender reported {human(reported)} "
                                 f"transferred; bytes sent measured on {agents.wire_source}")
                print(f"  -> median {results[(case, tool.name)][0]:.2f} s"
                      + (f", {human(sent)} sent" if sent is not None else "")
                      + ("" if ok else "  DESTINATION DIFFERS"), flush=True)
                if tool is agents:
                    print(f"{'':17s}channel: {' | '.join(channels[case])}", flush=True)
        if args.repeat and agents:
            repeats = repeated_sends(agents, first_big, dest_dir, empty_dest, args.repeat)
    finally:
        for tool in tools:
            if hasattr(tool, "close"):
                tool.close()
        networks.close()

    print()
    print(network_note)
    print(f"sizes: large files {', '.join(size_label(m) for m in args.sizes_mib)}, {args.files} "
          f"files of {args.file_kib} KiB, {args.change_mib} MiB changed; median of {args.runs} "
          f"runs")
    print(f"{'case':10s}{'cp s':>9s}{'rsync s':>9s}{'agent s':>9s}{'agent/rsync':>13s}"
          f"{'agent/cp':>10s}{'rsync sent':>13s}{'agent sent':>13s}{'agent RSS (s/r)':>18s}"
          f"  {'agent CPU s (s/r)':>29s}")
    fmt = lambda v: f"{v:9.2f}" if v else f"{'-':>9s}"  # noqa: E731
    for case, _, _ in cases:
        cp = results.get((case, "cp"), (None, None))[0]
        rs, rs_sent = results.get((case, "rsync"), (None, None))
        ag, ag_sent = results.get((case, "agent"), (None, None))
        rss = memory.get(case)
        rss_text = f"{rss[0]:.0f}/{rss[1]:.0f} MiB" if rss else "-"
        cpu_text = (f"{cpu[case][0]:.2f} ({cpu[case][1]:.2f})/{cpu[case][2]:.2f} ({cpu[case][3]:.2f})"
                    if case in cpu else "-")
        print(f"{case:10s}{fmt(cp)}{fmt(rs)}{fmt(ag)}{ratio(ag, rs):>13s}{ratio(ag, cp):>10s}"
              f"{human(rs_sent):>13s}{human(ag_sent):>13s}{rss_text:>18s}  {cpu_text:>29s}")
    durable = [t for t in ("cp+sync", "rsync-fsync") if any(k[1] == t for k in results)]
    if durable:
        print("\nwith every written file flushed to the device, as the receiving agent does with "
              "a received large file before it answers (the file cases end in the same state):")
        print(f"{'case':10s}" + "".join(f"{t + ' s':>15s}" for t in durable) + f"{'agent s':>9s}"
              + "".join(f"{'agent/' + t:>19s}" for t in durable))
        for case, _, _ in cases:
            ag = results.get((case, "agent"), (None, None))[0]
            base = [results.get((case, t), (None, None))[0] for t in durable]
            print(f"{case:10s}" + "".join(f"{fmt(b):>15s}" for b in base) + fmt(ag)
                  + "".join(f"{ratio(ag, b):>19s}" for b in base))
    print("\nrsync sent: its own --stats total. agent sent: in the namespace, its loopback's "
          "counter during the copy (the agents and the stand-in; with --channel quic also the "
          "link to the second network); else bytes_sent of both agents' "
          "TCP connections (`ss`), or where the notes say \"loopback\" the loopback interface's "
          "counter (every process of the machine).")
    print("agent RSS: peak resident memory (VmHWM) of the sending / receiving agent in the case.")
    print("agent CPU s: user and system CPU seconds of the sending / receiving agent (all its "
          "threads; in brackets its runtime thread, the first) during one copy, median of the "
          "runs.")
    for case, _, _ in cases:
        if case in channels:
            print(f"channel: {case}: {' | '.join(channels[case])}")
    for line in memory_verdicts(cases, memory, shapes, budget_mib):
        print(line)
    if repeats:
        for line in repeat_verdicts(first_big, repeats, budget_mib):
            print(line)
    for note in notes:
        print("note:", note)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


def repeated_sends(agents, src, dest_dir, prepare, count):
    """Sends |src| |count| times in a row from the same pair of agents, each into an empty
    destination, and returns per send (seconds, the sender's peak resident memory so far in MiB,
    its resident memory once the send has ended in MiB). The peak is reset once, before the
    first send: what one send leaves held adds to the next one's peak."""
    name = f"repeat-{src.stem.removeprefix('big-')}"
    print(f"{name:10s} agent      ", end="", flush=True)
    agents.reset_peak_rss()
    sends = []
    for _ in range(count):
        prepare()
        elapsed, _ = agents.copy(src, dest_dir)
        sends.append((elapsed, agents.peak_rss_mib("sender"), agents.rss_mib("sender")))
        print(f" {elapsed:.2f} ({sends[-1][1]:.0f} MiB)", end="", flush=True)
    ok = same_tree(src, dest_dir / src.name)
    print("" if ok else "  DESTINATION DIFFERS", flush=True)
    print(f"{'':17s}channel: {agents.last_channel}, chunk {agents.last_chunk_mib or '-'} MiB",
          flush=True)
    return sends


def repeat_verdicts(src, sends, budget_mib):
    """The sending agent's peak after each of the repeated sends against the in-flight budget
    plus the slack: memory one send leaves held must not add up over the next ones."""
    bound = budget_mib + RSS_SLACK_MIB
    lines = []
    for i, (elapsed, peak, resident) in enumerate(sends, 1):
        verdict = "within" if peak <= bound else "OVER"
        lines.append(f"rss: repeat {src.name} send {i}/{len(sends)} ({elapsed:.2f} s): sender "
                     f"peak {peak:.0f} MiB, {resident:.0f} MiB resident after it: {verdict} the "
                     f"bound of {bound:.0f} MiB (in-flight budget {budget_mib} MiB + "
                     f"{RSS_SLACK_MIB} MiB)")
    return lines


def memory_verdicts(cases, memory, shapes, budget_mib):
    """Each agent's peak against the in-flight budget plus the slack (a chunk frame moves in
    pieces, so no stream needs a whole frame in memory whatever the connection count), and the
    peaks of the smallest and the largest file case against each other (memory must not grow
    with size)."""
    lines = []
    for case, _, _ in cases:
        if case not in memory:
            continue
        connections, chunk_mib = shapes.get(case, (None, None))
        bound = budget_mib + RSS_SLACK_MIB
        for role, peak in zip(("sender", "receiver"), memory[case]):
            verdict = "within" if peak <= bound else "OVER"
            lines.append(f"rss: {case} {role} {peak:.0f} MiB: {verdict} the bound of "
                         f"{bound:.0f} MiB (in-flight budget {budget_mib} MiB, "
                         f"{connections or '-'} connections, chunk {chunk_mib or '-'} MiB; "
                         f"+ {RSS_SLACK_MIB} MiB)")
    files = [case for case, _, _ in cases if case.startswith("file-") and case in memory]
    if len(files) >= 2:
        small, large = memory[files[0]], memory[files[-1]]
        for i, role in enumerate(("sender", "receiver")):
            apart = abs(large[i] - small[i])
            verdict = "equal within" if apart <= RSS_SLACK_MIB else "NOT within"
            lines.append(f"rss: {role} {files[0]} vs {files[-1]}: {apart:.0f} MiB apart, "
                         f"{verdict} {RSS_SLACK_MIB} MiB")
    return lines


if __name__ == "__main__":
    sys.path.insert(0, str(ROOT))
    sys.path.insert(0, str(ROOT / "testing" / "e2e"))
    main()
