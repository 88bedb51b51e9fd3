"""The shuttle sender against the cloud stand-in: tarnbeck-shuttle-send runs one sender run
(chunking, micro-packs, uploads through presigned URLs, publish, garbage collection) and
records its outcome in the chunk index as the folder-sync engine does.

The first tests put their objects into s3rver through SigV4 URLs the stand-in presigns; the
fault tests use the stand-in's own store, whose scripts inject the faults.
"""
import json
import os
import signal
import sqlite3
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from agent_helpers import b3sum, wait_for
from testing.cloud.client import kill_group

PAIR_KEY = bytes(range(32))
TOOL = "core/sync/shuttle/tarnbeck-shuttle-send"


class Sender:
    """Runs tarnbeck-shuttle-send for pair p7, endpoint e1, on one source folder and index."""

    def __init__(self, binary_dir, root, cloud):
        self.tool = Path(binary_dir) / TOOL
        if not self.tool.exists():
            pytest.fail(f"{TOOL} is not built in {binary_dir}")
        self.root = Path(root)
        self.source = self.root / "src"
        self.source.mkdir(parents=True)
        self.index = self.root / "idx.sqlite"
        self.cloud = cloud
        self.runs = 0

    def request(self, **extra):
        request = {"api_url": self.cloud.url, "token": "ept_e2e", "index": str(self.index),
                   "root": str(self.source), "pair": "p7", "endpoint": "e1",
                   "key_hex": PAIR_KEY.hex(), "config_dir": str(self.root / "config"),
                   "micro_packs": True}
        request.update(extra)
        # The pair key goes in a file, never on the command line.
        self.runs += 1
        path = self.root / f"request-{self.runs}.json"
        path.write_text(json.dumps(request))
        path.chmod(0o600)
        return path

    def env(self, extra=None):
        env = dict(os.environ)
        env.update({"TARNBECK_LOG": "tarnbeck=info", "NO_COLOR": "1"})
        env.update(extra or {})
        return env

    def run(self, env=None, timeout=300, **extra):
        """(answer JSON, log text) of one complete run."""
        done = subprocess.run([str(self.tool), "@" + str(self.request(**extra))],
                              env=self.env(env), capture_output=True, text=True, timeout=timeout)
        answer = json.loads(done.stdout.strip().splitlines()[-1])
        assert done.returncode == (0 if answer["ok"] else 1), done.stderr
        return answer, done.stderr

    def start(self, env=None, **extra):
        log_path = self.root / f"run-{self.runs + 1}.log"
        request = self.request(**extra)
        with open(log_path, "wb") as log:
            proc = subprocess.Popen([str(self.tool), "@" + str(request)], env=self.env(env),
                                    stdout=subprocess.DEVNULL, stderr=log,
                                    start_new_session=True)
        proc.log_path = log_path
        return proc

    def recorded_chunks(self):
        with sqlite3.connect(self.index) as db:
            return {row[0] for row in db.execute("SELECT hash FROM pair_chunks")}


@pytest.fixture
def sender(binary_dir, tmp_path, cloud):
    return Sender(binary_dir, tmp_path / "sender", cloud)


def use_s3rver(cloud):
    status, _, body = cloud.request("POST", "/_control/s3rver", body='{"enabled": true}',
                                    headers={"Content-Type": "application/json"})
    if status == 503:
        pytest.skip(f"s3rver cannot run here: {body.decode()}")
    assert status == 200, body


def fanned(kind, object_id):
    return f"sync/pairs/p7/{kind}/{object_id[0:2]}/{object_id[2:4]}/{object_id}"


def fetch(cloud, key):
    """(status, body) of a GET of |key| in the store in use."""
    status, _, body = cloud.request("GET", cloud.presign("GET", key))
    return status, body


def open_manifest(cloud, version):
    status, sealed = fetch(cloud, f"sync/pairs/p7/manifests/endpoint-e1/v{version}.json")
    assert status == 200
    return json.loads(AESGCM(PAIR_KEY).decrypt(sealed[:12], sealed[12:], None))


def api_paths(cloud, method, part):
    return [e["path"].split("?")[0] for e in cloud.journal()
            if e["method"] == method and part in e["path"]]


def off_whole_seconds(root):
    """A file dated on a whole second is hashed again on every run (such a date may come from a
    file system that keeps seconds only), so a rerun would publish again; a folder written
    quickly gets such dates by chance, more often on a loaded machine."""
    for path in root.rglob("*"):
        st = path.stat()
        if path.is_file() and (st.st_mtime_ns // 1_000_000) % 1000 == 0:
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000))


def test_first_send_rerun_and_garbage_collection_against_s3rver(sender, cloud):
    """A mixed folder (one large file, 1,000 small ones that form micro-packs) goes up once;
    a rerun changes nothing; a deleted file's chunks are collected from the store. The large
    file is 40 MiB, not 200 MiB, to keep the run short: it still cuts into several chunks."""
    use_s3rver(cloud)
    big = sender.source / "media" / "big.bin"
    big.parent.mkdir()
    big.write_bytes(os.urandom(40 * 1024 * 1024))
    small = sender.source / "notes"
    small.mkdir()
    for i in range(1000):
        (small / f"n{i:04}.txt").write_bytes(os.urandom(200 + i))
    off_whole_seconds(sender.source)

    first, log = sender.run()
    assert first["ok"] and first["published"], first
    assert first["uploaded"] >= 1001 and first["skipped"] == 0
    manifest = open_manifest(cloud, first["version"])
    assert manifest["version"] == first["version"]
    assert manifest["files"]["media/big.bin"]["size"] == 40 * 1024 * 1024
    big_chunks = manifest["files"]["media/big.bin"]["chunks"]
    assert len(big_chunks) >= 2
    # Every chunk is an object of its own, but the file's tail, which is packed when the cut
    # points leave it short.
    packed = {c for p in manifest["packs"].values() for c in p["chunks"]}
    for chunk in big_chunks[:-1]:
        assert fetch(cloud, fanned("chunks", chunk))[0] == 200
    assert big_chunks[-1] in packed or fetch(cloud, fanned("chunks", big_chunks[-1]))[0] == 200
    assert manifest["packs"], "the small files travel in micro-packs"
    for pack in manifest["packs"]:
        assert fetch(cloud, fanned("packs", pack))[0] == 200
    assert manifest["files"]["notes/n0000.txt"]["chunks"][0] in packed
    assert b3sum(small / "n0007.txt") == manifest["files"]["notes/n0007.txt"]["chunks"][0]
    assert "[ShuttleMetrics] role=sender pair=p7" in log
    assert "X-Amz-" not in log and PAIR_KEY.hex() not in log

    presigns = len(api_paths(cloud, "POST", "/api/storage/presign"))
    second, log = sender.run()
    assert second["ok"] and not second["published"], second
    assert second["uploaded"] == 0
    assert "manifest unchanged pair=p7 ep=e1" in log
    assert len(api_paths(cloud, "POST", "/api/storage/presign")) == presigns
    assert not api_paths(cloud, "POST", "/api/sync/manifests/publish")[1:]

    big.unlink()
    third, log = sender.run()
    assert third["ok"] and third["published"] and third["uploaded"] == 0, third
    assert api_paths(cloud, "POST", "/api/sync/manifests/gc-chunks")
    for chunk in big_chunks:
        assert fetch(cloud, fanned("chunks", chunk))[0] == 404
    assert "media/big.bin" not in open_manifest(cloud, third["version"])["files"]
    pending = json.loads(cloud.request("GET", "/api/sync/manifests/pending?endpointId=e2")[2])
    assert [m["version"] for m in pending["data"]] == [third["version"]]


def test_a_stale_publish_fast_forwards_and_the_next_run_publishes_above(sender, cloud):
    (sender.source / "a.txt").write_bytes(b"first")
    first, _ = sender.run(version=5000)
    assert first["published"]
    (sender.source / "a.txt").write_bytes(b"second")
    stale, _ = sender.run(version=4000)
    assert not stale["ok"]
    assert stale["error"] == (
        "[code:stale_publish] server already has manifest v5000 for pair p7 (we sent v4000); "
        "local version fast-forwarded, next round republishes")
    # Without a version of its own the tool takes the index's next one, above the cloud's.
    again, _ = sender.run()
    assert again["published"] and again["version"] > 5000


def test_object_store_faults_are_retried_and_a_rejected_url_refreshed(sender, cloud):
    data = {name: os.urandom(3000 + i) for i, name in enumerate(("busy.bin", "denied.bin"))}
    for name, content in data.items():
        (sender.source / name).write_bytes(content)
    busy = b3sum(sender.source / "busy.bin")
    denied = b3sum(sender.source / "denied.bin")
    cloud.script("PUT", "/objects/" + fanned("chunks", busy), [{"status": 503}, {"status": 503}])
    cloud.script("PUT", "/objects/" + fanned("chunks", denied), [{"status": 403}])
    answer, log = sender.run(micro_packs=False)
    assert answer["ok"] and answer["uploaded"] == 2, answer
    retries = [line for line in log.splitlines() if "[Shuttle] retrying" in line]
    assert len(retries) == 2, log
    assert all(busy in line and "(attempt " in line for line in retries)
    refreshed = [line for line in log.splitlines() if "presign rejected; refreshing URL" in line]
    assert len(refreshed) == 1 and denied in refreshed[0]
    assert "X-Amz-" not in log and "Signature=" not in log
    for name in data:
        key = fanned("chunks", b3sum(sender.source / name))
        status, sealed = fetch(cloud, key)
        assert status == 200
        assert AESGCM(PAIR_KEY).decrypt(sealed[:12], sealed[12:], None) == data[name]


def test_a_killed_run_resumes_with_the_chunks_it_had_not_recorded(sender, cloud):
    for i in range(12):
        (sender.source / f"f{i:02}.bin").write_bytes(os.urandom(5000 + i))
    # Three chunk PUTs go through, the fourth is held until the run is killed.
    cloud.script("PUT", "/objects/sync/pairs/p7/chunks/*", [{}, {}, {}, {"hold": "never"}])
    env = {"TARNBECK_SYNC_UPLOAD_CONCURRENCY": "1"}
    proc = sender.start(env=env, micro_packs=False)
    try:
        wait_for(lambda: len(api_paths(cloud, "PUT", "/objects/sync/pairs/p7/chunks/")) >= 4,
                 timeout=120, what="the held chunk PUT")
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    finally:
        kill_group(proc, grace=0)
    cloud.release("never")
    recorded = sender.recorded_chunks()
    assert 1 <= len(recorded) <= 3
    assert not api_paths(cloud, "POST", "/api/sync/manifests/publish")

    before = len(api_paths(cloud, "PUT", "/objects/sync/pairs/p7/chunks/"))
    answer, _ = sender.run(env=env, micro_packs=False)
    assert answer["ok"] and answer["published"], answer
    assert answer["uploaded"] == 12 - len(recorded) and answer["skipped"] == len(recorded)
    again = api_paths(cloud, "PUT", "/objects/sync/pairs/p7/chunks/")[before:]
    put_ids = {path.rsplit("/", 1)[1] for path in again}
    assert len(again) == 12 - len(recorded) and not put_ids & recorded
    publishes = api_paths(cloud, "POST", "/api/sync/manifests/publish")
    assert len(publishes) == 1
    manifest = open_manifest(cloud, answer["version"])
    assert len(manifest["files"]) == 12
    for entry in manifest["files"].values():
        assert fetch(cloud, fanned("chunks", entry["chunks"][0]))[0] == 200
