#!/usr/bin/env python3
"""Times a folder re-sync done by a sync pair between two agents against `rsync -a --delete`.

The folder: many small files plus one large file. Both tools first bring an empty destination
in step (the initial sync), then a number of the small files are rewritten and a stretch in the
middle of the large file is changed, and both tools bring the destination in step again (the
re-sync). For each step the wall time and the bytes sent are printed, side by side, from one run
of the script.

  agent  two tarnbeck-agent processes paired to one account on the cloud stand-in
         (testing/cloud); the sending agent shares the source folder, the receiving agent the
         agent's destination folder, and a push pair with deletions joins the two shares,
         made and triggered through the stand-in's sync-pair routes. A step is timed from the
         trigger to the triggered run's report; bytes sent are the growth of bytes_sent over
         both agents' TCP connections (from `ss`), or the loopback counter where that cannot be
         read, and the payload the runs report ("bytesTransferred").
  rsync  `rsync -a --delete --stats` to an rsync daemon on loopback (its own destination
         folder); bytes sent are its "Total bytes sent".

The initial sync of the agents is timed from making the pair (a pair never synced runs as soon
as the sending agent sees it) to its first completed run. The sending agent's folder watcher
may start a run of its own as the files change; its bytes count to the step (the triggered run
waits for it: runs of one pair never overlap).

Run after a release build of tarnbeck-agent:
  bench/agents/resync.py --build build/release
  bench/agents/resync.py --build build/release --quick   # 1,000 files, an 8 MiB file
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
for extra in (ROOT, ROOT / "testing" / "e2e", HERE):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

from agent_helpers import start_paired_agents, stop_agents  # noqa: E402
from agent_pair import loopback_bytes, tcp_bytes_sent  # noqa: E402
from testing.cloud.client import StandIn  # noqa: E402
from throughput import MiB, Rsync, human, make_folder, same_tree, write_random  # noqa: E402

SENDER, RECEIVER = "resync-a", "resync-b"
# TCP bytes of a step below this (and below its payload): the step ran over the QUIC connection.
QUIC_GUESS_BYTES = 64 * 1024


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build" / "release"),
                        help="build folder holding apps/endpoint/agent/tarnbeck-agent")
    parser.add_argument("--files", type=int, default=10000, help="small files in the folder")
    parser.add_argument("--file-kib", type=int, default=4, help="size of each small file")
    parser.add_argument("--big-mib", type=int, default=40, help="size of the large file")
    parser.add_argument("--rewrite", type=int, default=100,
                        help="small files rewritten before the re-sync")
    parser.add_argument("--change-mib", type=int, default=1,
                        help="MiB changed in the middle of the large file before the re-sync")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes (1,000 files, 10 rewritten, an 8 MiB file)")
    parser.add_argument("--timeout", type=int, default=900, help="seconds one step may take")
    parser.add_argument("--work", help="scratch folder, kept afterwards (default: a new "
                        "temporary folder, removed at the end)")
    args = parser.parse_args()
    if args.quick:
        args.files, args.rewrite, args.big_mib = 1000, 10, 8
    return args


def make_source(src, args):
    make_folder(src / "small", args.files, args.file_kib * 1024)
    write_random(src / "big.bin", args.big_mib * MiB)


def change_source(src, args):
    """Rewrites |args.rewrite| small files (spread over the folder) and |args.change_mib| MiB in
    the middle of the large file."""
    files = sorted((src / "small").rglob("*.bin"))
    step = max(1, len(files) // max(1, args.rewrite))
    for path in files[::step][:args.rewrite]:
        path.write_bytes(os.urandom(args.file_kib * 1024))
    big = src / "big.bin"
    size = big.stat().st_size
    change = min(args.change_mib * MiB, size)
    with open(big, "r+b") as f:
        f.seek(max(0, size // 2 - change // 2))
        f.write(os.urandom(change))


class RsyncMirror(Rsync):
    """rsync -a --delete of the source folder's content into the daemon's module."""

    def sync(self, src):
        started = time.monotonic()
        out = subprocess.run(
            ["rsync", "-a", "--delete", "--stats", f"{src}/",
             f"rsync://{self.address}:{self.port}/dest/"],
            check=True, capture_output=True, text=True).stdout
        elapsed = time.monotonic() - started
        sent = None
        for line in out.splitlines():
            if line.startswith("Total bytes sent:"):
                sent = int(line.split(":")[1].strip().replace(",", ""))
        return elapsed, sent, None


class AgentPairSync:
    """Two paired agents and one push pair (with deletions) from the sender's share to the
    receiver's, made through the stand-in's sync-pair routes."""

    def __init__(self, build_dir, work, src, dest, timeout):
        self.timeout = timeout
        self.cloud = StandIn.start(work / "cloud")
        self.agents = {}
        try:
            self.agents = start_paired_agents(build_dir, work, self.cloud,
                                              [(SENDER, "Projects", src),
                                               (RECEIVER, "Projects", dest)])
            self.shares = self.wait(self.both_shares, 60, "both agents' shares in the cloud")
            self.pair_id = None
            self.carrier = None
        except BaseException:
            self.close()
            raise

    def api(self, method, path, body=None):
        status, _, raw = self.cloud.request(
            method, path, None if body is None else json.dumps(body),
            {"Content-Type": "application/json"} if body is not None else None)
        if status != 200:
            raise RuntimeError(f"{method} {path}: {status} {raw[:200]!r}")
        return json.loads(raw)["data"]

    def both_shares(self):
        found = {}
        for share in self.api("GET", "/api/shares"):
            name = (share.get("endpoint") or {}).get("name")
            if share["name"] == "Projects" and name in (SENDER, RECEIVER):
                found[name] = share["id"]
        return found if len(found) == 2 else None

    def wait(self, probe, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = probe()
            if value:
                return value
            time.sleep(0.05)
        raise RuntimeError(f"timed out waiting for {what}")

    def runs(self):
        return self.api("GET", f"/api/sync/pairs/{self.pair_id}/runs?limit=1000")

    def sync(self, src):
        """The first call makes the pair (which runs as soon as the sending agent sees it: it
        was never synced) and times until a run of it completed; later calls trigger it and
        time until the triggered run's report."""
        del src  # the pair knows its folders
        pids = [proc.pid for _, proc in self.agents.values()]
        known = {r.get("runId") for r in self.runs()} if self.pair_id else set()
        tcp_before, lo_before = tcp_bytes_sent(pids), loopback_bytes()
        started = time.monotonic()
        if self.pair_id is None:
            self.pair_id = self.api("POST", "/api/sync/pairs", {
                "orgId": "bench-org", "name": "resync", "direction": "push",
                "sourceShareId": self.shares[SENDER], "targetShareId": self.shares[RECEIVER],
                "syncDelete": True})["id"]
            generation = None
        else:
            generation = self.api("POST", f"/api/sync/pairs/{self.pair_id}/trigger")[
                "syncRequestGeneration"]

        def ended():
            for run in self.runs():
                if generation is None and run.get("status") == "completed":
                    return run  # a failed first sight is retried
                if generation is not None and run.get("requestGeneration") == generation and \
                        run.get("status") in ("completed", "failed"):
                    return run
            return None
        run = self.wait(ended, self.timeout, f"run {generation or 'first'} of the pair")
        elapsed = time.monotonic() - started
        if run["status"] != "completed":
            raise RuntimeError(f"the triggered run failed: {run.get('errorMessage')}")
        tcp_after, lo_after = tcp_bytes_sent(pids), loopback_bytes()
        payload = sum(r.get("bytesTransferred", 0) for r in self.runs()
                      if r.get("runId") not in known)
        if tcp_before is not None and tcp_after is not None and tcp_after > tcp_before:
            wire = tcp_after - tcp_before
            # The agents' requests go over whichever of their connections came up first, TCP or
            # QUIC; ss counts no UDP bytes, so a step whose TCP bytes stay below its payload
            # and a manifest's worth ran over QUIC: its bytes sent are not known.
            if wire < max(payload, QUIC_GUESS_BYTES):
                self.carrier = "quic"
                wire = None
            else:
                self.carrier = "tcp"
        else:
            wire = lo_after - lo_before
        return elapsed, wire, payload

    def close(self):
        stop_agents(self.agents)
        self.agents = {}
        self.cloud.stop()


def main():
    args = parse_args()
    work = Path(args.work or tempfile.mkdtemp(prefix="tarnbeck-resync-")).resolve()
    src, agent_dest, rsync_dest = work / "src", work / "agent-dest", work / "rsync-dest"
    for d in (src, agent_dest, rsync_dest):
        if d.exists():
            shutil.rmtree(d)
        d.mkdir(parents=True)
    print(f"preparing {args.files} files of {args.file_kib} KiB and a {args.big_mib} MiB file "
          f"in {work} ...", flush=True)
    make_source(src, args)

    rsync = agents = None
    results = {}
    try:
        rsync = RsyncMirror(work, rsync_dest)
        agents = AgentPairSync(Path(args.build).resolve(), work, src, agent_dest, args.timeout)
        results[("initial", "agent")] = agents.sync(src)
        results[("initial", "rsync")] = rsync.sync(src)
        for name, dest in (("agent", agent_dest), ("rsync", rsync_dest)):
            if not same_tree(src, dest):
                print(f"{name}: DESTINATION DIFFERS after the initial sync", flush=True)
        # Nothing changed: what each tool spends finding that out.
        results[("idle", "agent")] = agents.sync(src)
        results[("idle", "rsync")] = rsync.sync(src)
        print(f"re-sync: {args.rewrite} files rewritten, {args.change_mib} MiB of big.bin "
              "changed", flush=True)
        change_source(src, args)
        results[("resync", "agent")] = agents.sync(src)
        results[("resync", "rsync")] = rsync.sync(src)
        for name, dest in (("agent", agent_dest), ("rsync", rsync_dest)):
            if not same_tree(src, dest):
                print(f"{name}: DESTINATION DIFFERS after the re-sync", flush=True)
    finally:
        if agents:
            agents.close()
        if rsync:
            rsync.close()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    carrier = agents.carrier if agents else None
    print(f"\nthe agents' requests went over {carrier or 'an unknown connection'}"
          + (" (bytes sent not counted: ss sees no UDP bytes)" if carrier == "quic" else ""))
    print(f"\n{'step':10s}{'tool':>7s}{'seconds':>10s}{'sent':>12s}{'payload':>12s}")
    for (step, tool), (secs, sent, payload) in results.items():
        print(f"{step:10s}{tool:>7s}{secs:10.2f}{human(sent) if sent is not None else '-':>12s}"
              f"{human(payload) if payload is not None else '-':>12s}")
    ours, theirs = results[("resync", "agent")], results[("resync", "rsync")]
    if theirs[0] > 0:
        counted = theirs[1] and ours[1] is not None
        print(f"\nre-sync agent/rsync: {ours[0] / theirs[0]:.2f}x the time, "
              + (f"{ours[1] / theirs[1]:.2f}x the bytes sent" if counted else "bytes -"))


if __name__ == "__main__":
    main()
