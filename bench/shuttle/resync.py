#!/usr/bin/env python3
"""Re-sync of a folder through the shuttle: how many bytes a run uploads after 1 % of the files
changed, against the first full upload of the same folder in the same run.

The folder (defaults: 1 GiB in 10,000 files of random bytes, 100 per sub-folder) goes up once
with tarnbeck-shuttle-send against the cloud stand-in, whose presigned URLs point at s3rver (the
stand-in's own store when s3rver cannot run here; the output says which). Then 1 % of the files
get 4 KiB of new bytes in their middle, and a second run uploads what changed. The goal: the
second run uploads under 2 % of the folder's bytes. Bytes are the chunk bytes the sender reports
as uploaded (before sealing); times are wall times of each run.

  cmake --build build/release --target tarnbeck-shuttle-send
  bench/shuttle/resync.py --build build/release
  bench/shuttle/resync.py --build build/release --files 1000 --total-mib 100   # quick
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from testing.cloud.client import StandIn  # noqa: E402

TOOL = "core/sync/shuttle/tarnbeck-shuttle-send"
GOAL = 0.02


def make_folder(source, files, total_bytes, seed):
    rng = random.Random(seed)
    size = max(1, total_bytes // files)
    names = []
    for i in range(files):
        path = source / f"d{i // 100:03}" / f"f{i:05}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(size))
        names.append(path)
    return names, size * files


def change_files(names, percent, seed):
    rng = random.Random(seed + 1)
    picked = rng.sample(names, max(1, len(names) * percent // 100))
    for path in picked:
        size = path.stat().st_size
        patch = min(4096, size)
        with open(path, "r+b") as f:
            f.seek((size - patch) // 2)
            f.write(rng.randbytes(patch))
    return len(picked)


def run_sender(tool, work, cloud, run):
    request = {"api_url": cloud.url, "token": "ept_bench", "index": str(work / "idx.sqlite"),
               "root": str(work / "src"), "pair": "bench", "endpoint": "e1",
               "key_hex": os.urandom(32).hex() if run == 1 else run_sender.key,
               "config_dir": str(work / "config"), "micro_packs": True}
    run_sender.key = request["key_hex"]
    path = work / f"request-{run}.json"
    path.write_text(json.dumps(request))
    path.chmod(0o600)
    started = time.monotonic()
    with open(work / f"run-{run}.log", "wb") as log:
        done = subprocess.run([str(tool), "@" + str(path)], stdout=subprocess.PIPE, stderr=log,
                              env=dict(os.environ, TARNBECK_LOG="tarnbeck=warn"))
    seconds = time.monotonic() - started
    answer = json.loads(done.stdout.decode().strip().splitlines()[-1])
    if not answer.get("ok"):
        sys.exit(f"run {run} failed: {answer.get('error')} (log: {work}/run-{run}.log)")
    return answer, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="build folder holding " + TOOL)
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--total-mib", type=int, default=1024)
    parser.add_argument("--changed-percent", type=int, default=1)
    parser.add_argument("--work", help="scratch folder to keep (default: a temporary one)")
    args = parser.parse_args()

    tool = Path(args.build).resolve() / TOOL
    if not tool.exists():
        sys.exit(f"{tool} is not built")
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="tarnbeck-resync-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        with StandIn.start(work / "cloud") as cloud:
            status, _, body = cloud.request("POST", "/_control/s3rver", body='{"enabled": true}',
                                            headers={"Content-Type": "application/json"})
            store = "s3rver" if status == 200 else f"the stand-in's own store ({body.decode()})"
            print(f"object store: {store}")
            names, folder_bytes = make_folder(work / "src", args.files,
                                              args.total_mib * 1024 * 1024, seed=11)
            print(f"folder: {args.files} files, {folder_bytes / 2**20:.1f} MiB")

            first, first_s = run_sender(tool, work, cloud, 1)
            print(f"first upload: {first['bytes'] / 2**20:.1f} MiB in {first['uploaded']} "
                  f"object(s), {first_s:.1f} s")
            changed = change_files(names, args.changed_percent, seed=11)
            second, second_s = run_sender(tool, work, cloud, 2)
            share = second["bytes"] / folder_bytes
            print(f"re-sync after {changed} changed file(s): {second['bytes'] / 2**20:.2f} MiB in "
                  f"{second['uploaded']} object(s), {second_s:.1f} s")
            print(f"uploaded {share:.2%} of the folder's bytes "
                  f"({second['bytes'] / max(1, first['bytes']):.2%} of the first upload); "
                  f"goal under {GOAL:.0%}: {'met' if share < GOAL else 'NOT MET'}")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
