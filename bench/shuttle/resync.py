#!/usr/bin/env python3
"""Re-sync of a folder through the shuttle: how many bytes a run uploads after 1 % of the files
changed, against the first full upload of the same folder in the same run.

The folder (defaults: 1 GiB in 10,000 files of random bytes, 100 per sub-folder) goes up once
with tarnbeck-shuttle-send against the cloud stand-in, whose presigned URLs point at s3rver (the
stand-in's own store when s3rver cannot run here; the output says which). Then 1 % of the files
get 4 KiB of new bytes in their middle, and a second run uploads what changed. The goal: the
second run uploads under 2 % of the folder's bytes. Bytes are the chunk bytes the sender reports
as uploaded (before sealing); times are wall times of each run; a run's objects are the keys it
had presigned for upload (small files travel inside packs of up to 16 MiB).

Beside the sender, in the same run and against the same store, plain curl uploads the same
bytes twice through SigV4-presigned PUT URLs: the folder's files read in order into one object
(cat | curl --upload-file -), and the files as one object each, by a few curl processes with
several transfers in flight each (curl --parallel). The table gives each row's ratio to the
one-object curl time. URLs are presigned before the timed part.

  cmake --build build/release --target tarnbeck-shuttle-send
  bench/shuttle/resync.py --build build/release
  bench/shuttle/resync.py --build build/release --files 1000 --total-mib 100   # quick
"""
import argparse
import concurrent.futures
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

from testing.cloud.client import StandIn, kill_group  # noqa: E402

TOOL = "core/sync/shuttle/tarnbeck-shuttle-send"
GOAL = 0.02
# The files-as-objects row: 4 curl processes with 4 transfers in flight each, as many requests
# at once as the sender's lowest upload concurrency.
CURL_PROCESSES = 4
CURL_IN_FLIGHT = 4
CURL_PREFIX = "bench-curl"
URL_EXPIRY_S = 3600
# The stand-in deletes s3rver's data (3 GiB in some 30,000 files here) when it stops; that can
# take longer than the usual grace before SIGKILL, which would leave it behind.
STOP_GRACE_S = 120
# The stand-in routes that presign the sender's object PUTs (chunks, packs, the manifest).
PUT_PRESIGN_PATHS = ("/api/storage/r2/presign-upload", "/api/storage/presign/upload")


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


def sender_objects(cloud, after_seq):
    """(objects the sender had presigned for upload since journal entry |after_seq|, last seq)."""
    entries = cloud.journal()
    count = 0
    for entry in entries:
        if entry["seq"] > after_seq and entry["path"] in PUT_PRESIGN_PATHS:
            body = json.loads(entry["body"])
            count += len(body["keys"]) if "keys" in body else 1
    return count, max((e["seq"] for e in entries), default=after_seq)


def presign_puts(cloud, keys):
    """Presigned PUT URLs for |keys|, in order (a few control calls at a time)."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        return list(pool.map(lambda key: cloud.presign("PUT", key, URL_EXPIRY_S), keys))


def curl_statuses(output, expected):
    """The upload byte total of curl's "-w '%{http_code} %{size_upload}'" lines; exits unless
    there are |expected| lines, all 200."""
    lines = output.decode().split()
    codes, sizes = lines[0::2], lines[1::2]
    bad = [c for c in codes if c != "200"]
    if len(codes) != expected or bad:
        sys.exit(f"curl: {len(codes)} answer(s) of {expected}, not 200: {bad[:5]}")
    return sum(int(float(n)) for n in sizes)


def curl_one_object(cloud, work, names, folder_bytes):
    """The folder's files read in order into one object. Returns (seconds, bytes)."""
    url = presign_puts(cloud, [f"{CURL_PREFIX}/folder.bin"])[0]
    listing = work / "curl-files.txt"
    listing.write_text("".join(f"{p}\n" for p in names))
    # A presigned PUT wants a length (no chunked body), as S3 does.
    script = ('xargs -d "\\n" cat < "$1" | curl -sS -f -T - -H "Content-Length: $2" '
              '-H "Transfer-Encoding:" -o /dev/null -w "%{http_code} %{size_upload}\\n" "$3"')
    started = time.monotonic()
    done = subprocess.run(["/bin/sh", "-c", script, "sh", str(listing), str(folder_bytes), url],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        sys.exit(f"cat | curl failed ({done.returncode}): {done.stderr.decode()[-2000:]}")
    return seconds, curl_statuses(done.stdout, 1)


def curl_many_objects(cloud, work, source, names):
    """One object per file, CURL_PROCESSES curl processes with CURL_IN_FLIGHT transfers each.
    Returns (seconds, bytes)."""
    keys = [f"{CURL_PREFIX}/files/{p.relative_to(source).as_posix()}" for p in names]
    urls = presign_puts(cloud, keys)
    configs = []
    for n in range(CURL_PROCESSES):
        config = work / f"curl-{n}.conf"
        # curl pairs every url with the upload-file given after it, in order.
        config.write_text("".join(f'url = "{url}"\nupload-file = "{path}"\n'
                                  for url, path in zip(urls[n::CURL_PROCESSES],
                                                       names[n::CURL_PROCESSES])))
        configs.append(config)
    outputs = [open(work / f"curl-{n}.out", "w+b") for n in range(CURL_PROCESSES)]
    started = time.monotonic()
    procs = [subprocess.Popen(["curl", "-sS", "--no-progress-meter", "-f", "--parallel",
                               "--parallel-max", str(CURL_IN_FLIGHT),
                               "-w", "%{http_code} %{size_upload}\n", "-K", str(config)],
                              stdout=out, stderr=subprocess.PIPE)
             for config, out in zip(configs, outputs)]
    errors = [proc.communicate()[1] for proc in procs]
    seconds = time.monotonic() - started
    total = 0
    for n, (proc, err, out) in enumerate(zip(procs, errors, outputs)):
        with out:
            if proc.returncode != 0:
                sys.exit(f"curl {n} failed ({proc.returncode}): {err.decode()[-2000:]}")
            out.seek(0)
            total += curl_statuses(out.read(), len(names[n::CURL_PROCESSES]))
    return seconds, total


def print_table(rows, baseline_s):
    """A Markdown table, ready for the README."""
    header = ("tool", "wall time", "bytes uploaded", "ratio to curl, one object")
    cells = [(tool, f"{seconds:.1f} s", f"{count / 2**20:.2f} MiB", f"{seconds / baseline_s:.2f}")
             for tool, seconds, count in rows]
    widths = [max(len(row[i]) for row in [header] + cells) for i in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 1) + (":" if i else "-") for i, w in enumerate(widths)) + "|")
    for row in cells:
        print("| " + " | ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                                for i, (cell, w) in enumerate(zip(row, widths))) + " |")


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
        cloud = StandIn.start(work / "cloud")
        try:
            status, _, body = cloud.request("POST", "/_control/s3rver", body='{"enabled": true}',
                                            headers={"Content-Type": "application/json"})
            store = "s3rver" if status == 200 else f"the stand-in's own store ({body.decode()})"
            print(f"object store: {store}")
            names, folder_bytes = make_folder(work / "src", args.files,
                                              args.total_mib * 1024 * 1024, seed=11)
            print(f"folder: {args.files} files, {folder_bytes / 2**20:.1f} MiB")

            _, seq = sender_objects(cloud, 0)
            first, first_s = run_sender(tool, work, cloud, 1)
            first_objects, seq = sender_objects(cloud, seq)
            print(f"first upload: {first['bytes'] / 2**20:.1f} MiB in {first['uploaded']} "
                  f"chunk(s), {first_objects} object(s), {first_s:.1f} s")
            one_s, one_bytes = curl_one_object(cloud, work, names, folder_bytes)
            print(f"curl, one object: {one_bytes / 2**20:.1f} MiB, {one_s:.1f} s")
            many_s, many_bytes = curl_many_objects(cloud, work, work / "src", names)
            print(f"curl, {len(names)} objects: {many_bytes / 2**20:.1f} MiB, {many_s:.1f} s")
            changed = change_files(names, args.changed_percent, seed=11)
            _, seq = sender_objects(cloud, seq)
            second, second_s = run_sender(tool, work, cloud, 2)
            second_objects, _ = sender_objects(cloud, seq)
            share = second["bytes"] / folder_bytes
            print(f"re-sync after {changed} changed file(s): {second['bytes'] / 2**20:.2f} MiB in "
                  f"{second['uploaded']} chunk(s), {second_objects} object(s), {second_s:.1f} s")
            print()
            print_table([
                ("curl, the folder as one object (1 PUT)", one_s, one_bytes),
                (f"curl, one object per file ({len(names)} PUTs, "
                 f"{CURL_PROCESSES} x {CURL_IN_FLIGHT} in flight)", many_s, many_bytes),
                (f"tarnbeck-shuttle-send, first upload ({first_objects} PUTs)",
                 first_s, first["bytes"]),
                (f"tarnbeck-shuttle-send, re-sync after {changed} changed "
                 f"({second_objects} PUTs)", second_s, second["bytes"]),
            ], one_s)
            print()
            print(f"re-sync uploaded {share:.2%} of the folder's bytes "
                  f"({second['bytes'] / max(1, first['bytes']):.2%} of the first upload); "
                  f"goal under {GOAL:.0%}: {'met' if share < GOAL else 'NOT MET'}")
        finally:
            kill_group(cloud.proc, grace=STOP_GRACE_S)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
