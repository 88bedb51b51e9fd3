"""Times the agent's `share-link upload-multipart` of a folder to the cloud stand-in's object
store against `zip -0 -r -` piped into one `curl -T -` PUT of the same folder, in the same run,
and reports the agent's peak memory. A script, not a test: nothing in the build or CTest runs it.

    /usr/bin/python3 bench/sharelink/upload_multipart.py [--build build/asan] [--gib 1]
        [--files 64] [--part-mib 8] [--runs 3]
"""
import argparse
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from testing.cloud.client import StandIn  # noqa: E402


def make_folder(folder, total, files):
    size = total // files
    for n in range(files):
        sub = folder / f"d{n % 8}"
        sub.mkdir(parents=True, exist_ok=True)
        with open(sub / f"f{n:04}.bin", "wb") as out:
            left = size
            while left:
                piece = min(left, 8 << 20)
                out.write(os.urandom(piece))
                left -= piece


def run_measured(args, **kwargs):
    """(seconds, peak RSS in MiB of the child, CompletedProcess)."""
    start = time.monotonic()
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    elapsed = time.monotonic() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return elapsed, max(peak, before) / 1024, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build" / "asan"))
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--part-mib", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    agent = Path(options.build) / "apps" / "endpoint" / "agent" / "tarnbeck-agent"
    part_size = options.part_mib << 20

    with tempfile.TemporaryDirectory(prefix="sharelink-bench-") as tmp:
        tmp = Path(tmp)
        folder = tmp / "folder"
        make_folder(folder, int(options.gib * (1 << 30)), options.files)
        env = dict(os.environ, HOME=str(tmp / "home"), XDG_CONFIG_HOME=str(tmp / "config"))
        with StandIn.start(tmp / "stand-in") as cloud:
            plan = json.loads(subprocess.run(
                [agent, "share-link", "calculate-zip-size", "--source", folder],
                capture_output=True, text=True, check=True, env=env).stdout)
            count = -(-plan["zip_size"] // part_size)
            zip_length = int(subprocess.run(["/bin/sh", "-c", "zip -q -0 -r - . | wc -c"],
                                            cwd=folder, capture_output=True, text=True,
                                            check=True).stdout)
            agent_times, zip_times, peaks = [], [], []
            for run in range(options.runs):
                cloud.reset()
                urls = [cloud.presign("PUT", f"bench/{run}/part-{n}")
                        for n in range(1, count + 1)]
                urls_file = tmp / "urls.json"
                urls_file.write_text(json.dumps(urls))
                seconds, _, result = run_measured(
                    ["/usr/bin/time", "-f", "\npeak_kib=%M", agent, "share-link", "upload-multipart",
                     "--source", folder, "--part-size", str(part_size),
                     "--part-urls-file", urls_file], env=env)
                if result.returncode != 0:
                    sys.exit(f"agent failed: {result.stderr[-2000:]}")
                peaks.append(int(re.findall(r"peak_kib=(\d+)", result.stderr)[-1]) / 1024)
                agent_times.append(seconds)

                cloud.reset()
                url = cloud.presign("PUT", f"bench/{run}/archive.zip")
                # The store wants a length (no chunked PUT), as S3 does: the length of the
                # same deterministic zip output, measured before the timed run.
                seconds, _, result = run_measured(
                    ["/bin/sh", "-c", 'zip -q -0 -r - . | curl -sS -f -T - -H "Content-Length: $2" '
                     '-H "Transfer-Encoding:" "$1" -o /dev/null', "sh", url, str(zip_length)],
                    cwd=folder)
                if result.returncode != 0:
                    sys.exit(f"zip | curl failed: {result.stderr[-2000:]}")
                zip_times.append(seconds)

    mib = plan["zip_size"] / (1 << 20)
    agent_median, zip_median = statistics.median(agent_times), statistics.median(zip_times)
    print(f"folder: {plan['total_files']} files, {plan['total_bytes']} bytes; "
          f"archive {plan['zip_size']} bytes in {count} parts of {options.part_mib} MiB")
    print(f"agent upload-multipart: median {agent_median:.2f} s ({mib / agent_median:.0f} MiB/s), "
          f"peak RSS {max(peaks):.0f} MiB")
    print(f"zip -0 | curl -T -:     median {zip_median:.2f} s ({mib / zip_median:.0f} MiB/s)")
    print(f"ratio agent / baseline: {agent_median / zip_median:.2f}")


if __name__ == "__main__":
    main()
