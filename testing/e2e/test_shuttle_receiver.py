"""The shuttle receiver against the cloud stand-in: endpoint e1 publishes with the real sender
(tarnbeck-shuttle-send); endpoint e2 runs the daemon's pending-manifest applier
(tarnbeck-shuttle-receive), which fetches the pair record, applies the manifest into its
target share, reports the run and commits its applied cursor.

The pair key is agreed from real X25519 keys of both endpoints. Interruptions are SIGKILL;
faults are objects rewritten in the store.

The first test runs the whole path between two real agents: A's sync engine publishes its share
as the source of the pair, B's daemon applies what A published into its own share.
"""
import base64
import json
import os
import re
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat, PrivateFormat, \
    NoEncryption

from agent_helpers import api_get, b3sum, wait_for
from test_shuttle_sender import Sender, fanned, fetch, use_s3rver
from test_sync_direct import CAPABILITIES, Agent

RECEIVE_TOOL = "apps/endpoint/agent/tarnbeck-shuttle-receive"
MiB = 1024 * 1024


def keypair():
    key = X25519PrivateKey.generate()
    secret = key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.b64encode(secret).decode(), base64.b64encode(public).decode()


class Receiver:
    """Endpoint e2: its target share folder, its chunk index and its applier process."""

    def __init__(self, binary_dir, root, cloud):
        self.tool = Path(binary_dir) / RECEIVE_TOOL
        if not self.tool.exists():
            pytest.fail(f"{RECEIVE_TOOL} is not built in {binary_dir}")
        self.root = Path(root)
        self.dest = self.root / "dest"
        self.dest.mkdir(parents=True)
        self.index = self.root / "idx.sqlite"
        self.cloud = cloud
        self.secret, self.public = keypair()
        self.runs = 0
        self.proc = None

    def derive(self, peer_public):
        request = {"derive": True, "x25519_secret_b64": self.secret,
                   "peer_public_b64": peer_public, "pair": "p7"}
        done = subprocess.run([str(self.tool), json.dumps(request)], capture_output=True,
                              text=True, timeout=30)
        return json.loads(done.stdout)["key_hex"]

    def start(self, env=None, **extra):
        self.runs += 1
        request = {"api_url": self.cloud.url, "token": "ept_e2", "index": str(self.index),
                   "endpoint": "e2", "x25519_secret_b64": self.secret,
                   "x25519_public_b64": self.public,
                   "shares": [{"id": "share-dst", "name": "Dest", "path": str(self.dest)}],
                   "wake_every_ms": 300}
        request.update(extra)
        path = self.root / f"request-{self.runs}.json"
        path.write_text(json.dumps(request))
        path.chmod(0o600)
        self.log_path = self.root / f"receive-{self.runs}.log"
        full_env = dict(os.environ)
        full_env.update({"TARNBECK_LOG": "tarnbeck=info", "NO_COLOR": "1"})
        full_env.update(env or {})
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([str(self.tool), "@" + str(path)], env=full_env,
                                         stdout=subprocess.DEVNULL, stderr=log,
                                         start_new_session=True)
        return self.proc

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        exited = self.proc.poll() if self.proc else None
        tail = "\n".join(self.log().splitlines()[-40:])
        pytest.fail(f"timed out waiting for {text!r} (applier exit status {exited}); "
                    f"its log ends:\n{tail}")

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=30)
        self.proc = None

    def cursor(self):
        with sqlite3.connect(self.index) as db:
            row = db.execute("SELECT version FROM applied_manifests WHERE sync_pair_id = 'p7' "
                             "AND peer_endpoint_id = 'e1'").fetchone()
        return row[0] if row else None

    def checkpoints(self):
        with sqlite3.connect(self.index) as db:
            return db.execute("SELECT path, next_chunk_index, bytes_written "
                              "FROM receive_checkpoints").fetchall()


@pytest.fixture
def pair(binary_dir, tmp_path, cloud):
    sender = Sender(binary_dir, tmp_path / "a", cloud)
    receiver = Receiver(binary_dir, tmp_path / "b", cloud)
    a_secret, a_public = keypair()
    key_hex = receiver.derive(a_public)
    set_pair(cloud, a_public, syncDelete=True)
    yield sender, receiver, key_hex, a_public
    receiver.stop()


def set_pair(cloud, source_public, **extra):
    record = {"id": "p7", "direction": "push", "syncMethod": "shuttle", "status": "active",
              "sourceShareId": "share-src", "targetShareId": "share-dst",
              "sourceEndpointId": "e1", "targetEndpointId": "e2",
              "sourceX25519PublicKey": source_public}
    record.update(extra)
    status, _, body = cloud.request("POST", "/_control/sync-pair", body=json.dumps({"pair": record}),
                                    headers={"Content-Type": "application/json"})
    assert status == 200, body


def run_reports(cloud):
    return [json.loads(e["body"]) for e in cloud.journal()
            if e["method"] == "POST" and e["path"].startswith("/api/sync/runs")]


def send(sender, key_hex):
    answer, _ = sender.run(key_hex=key_hex)
    assert answer["ok"] and answer["published"], answer
    return answer["version"]


def mtimes(root):
    """Modification times as the manifest carries them: whole milliseconds, read from the integer
    nanoseconds (a float st_mtime rounds a time a few nanoseconds short of a second up to it)."""
    out = {}
    for p in sorted(Path(root).rglob("*")):
        out[str(p.relative_to(root))] = p.stat().st_mtime_ns // 1_000_000
    return out


def x25519_public_of(cloud, endpoint_id):
    """The X25519 public key the endpoint's heartbeats told the stand-in."""
    def told():
        for row in api_get(cloud, "/api/endpoints/peers"):
            if row["id"] == endpoint_id and row.get("x25519PublicKey"):
                return row["x25519PublicKey"]
        return None
    return wait_for(told, timeout=60, what=f"the X25519 key of {endpoint_id}")


def test_two_agents_a_publishes_and_b_applies(binary_dir, tmp_path, cloud):
    use_s3rver(cloud)
    src = tmp_path / "a-docs"
    (src / "media" / "deep").mkdir(parents=True)
    (src / "media" / "deep" / "big.bin").write_bytes(os.urandom(12 * MiB))
    (src / "notes").mkdir()
    for i in range(300):
        (src / "notes" / f"n{i:03}.txt").write_bytes(os.urandom(50 + i))
    (src / "drop.txt").write_text("drop")
    dest = tmp_path / "b-docs"
    dest.mkdir()
    (dest / "b_only.txt").write_text("mine")  # never delivered, never deleted
    a = Agent(binary_dir, tmp_path / "a", cloud, src, name="src-box")
    b = None
    try:
        b = Agent(binary_dir, tmp_path / "b", cloud, dest, name="dst-box")
        a_public = x25519_public_of(cloud, a.endpoint_id)
        b_public = x25519_public_of(cloud, b.endpoint_id)
        set_pair(cloud, a_public, id="p9", sourceShareId=a.share_id, targetShareId=b.share_id,
                 sourceEndpointId=a.endpoint_id, targetEndpointId=b.endpoint_id, syncDelete=True)

        def publish(generation):
            mark = len(a.log())
            outbound = {"id": "p9", "direction": "push", "syncMethod": "shuttle",
                        "sourceShareId": a.share_id, "targetShareId": b.share_id,
                        "targetEndpointId": b.endpoint_id, "targetPeerId": None,
                        "targetX25519PublicKey": b_public, "targetSyncCapabilities": CAPABILITIES,
                        "syncDelete": True, "scheduleSecs": None, "maxBandwidthMbps": None,
                        "syncRequestedAt": "2026-01-01T00:00:00Z",
                        "syncRequestGeneration": generation}
            cloud.set_heartbeat_answer(a.endpoint_id, syncPairs=[outbound])
            sent = r"\[SyncEngine\] Shuttle send complete for pair p9 — v(\d+), "
            found = wait_for(lambda: re.search(sent, a.log()[mark:]), timeout=180,
                             what=f"publish {generation} of p9")
            version = int(found.group(1))
            # The cloud tells the target at once, as it does after every publish.
            cloud.signaling_push(b.endpoint_id, text=json.dumps({
                "type": "sync-manifest-updated", "syncPairId": "p9",
                "peerEndpointId": a.endpoint_id, "version": version,
                "r2Key": f"sync/pairs/p9/manifests/endpoint-{a.endpoint_id}/v{version}.json"}))
            wait_for(lambda: f"[Shuttle] Applied manifest v{version} for pair p9" in b.log(),
                     timeout=180, what=f"B applying v{version}")
            return version

        def cursor():
            index = next(b.programs.root.rglob(f"shuttle-index/{b.endpoint_id}.sqlite"))
            with sqlite3.connect(index) as db:
                row = db.execute("SELECT version FROM applied_manifests WHERE sync_pair_id = "
                                 "'p9' AND peer_endpoint_id = ?", (a.endpoint_id,)).fetchone()
            return row[0] if row else None

        def receive_reports():
            return [r for r in run_reports(cloud)
                    if r.get("syncPairId") == "p9" and r.get("trigger") == "shuttle_receive"]

        first = publish(1)
        diff = subprocess.run(["diff", "-r", "-x", "b_only.txt", str(src), str(dest)],
                              capture_output=True, text=True)
        assert diff.returncode == 0, diff.stdout
        assert {k: v for k, v in mtimes(dest).items() if k != "b_only.txt"} == mtimes(src)
        assert b3sum(dest / "media" / "deep" / "big.bin") == b3sum(src / "media" / "deep" /
                                                                   "big.bin")
        assert receive_reports()[-1]["status"] == "completed", receive_reports()
        assert cursor() == first
        assert (dest / "b_only.txt").read_text() == "mine"

        # A deletes a file: B follows and keeps its own file.
        (src / "drop.txt").unlink()
        second = publish(2)
        assert second > first
        assert not (dest / "drop.txt").exists()
        assert (dest / "b_only.txt").read_text() == "mine"
        assert receive_reports()[-1]["status"] == "completed"
        assert receive_reports()[-1]["filesDeleted"] == 1, receive_reports()[-1]
        assert cursor() == second
    finally:
        a.stop()
        if b is not None:
            b.stop()


def test_a_folder_reaches_the_target_and_deletions_follow(pair, cloud):
    """Nested folders, 1,000 small files in micro-packs and a 24 MiB file arrive whole with their
    times; the cursor follows the published version. Deletions apply only to what the source
    delivered, and a source-deleted folder that still holds a target-only file is kept."""
    sender, receiver, key_hex, _ = pair
    use_s3rver(cloud)
    src = sender.source
    (src / "media" / "deep").mkdir(parents=True)
    (src / "media" / "deep" / "big.bin").write_bytes(os.urandom(24 * MiB))
    (src / "notes").mkdir()
    for i in range(1000):
        (src / "notes" / f"n{i:04}.txt").write_bytes(os.urandom(100 + i))
    (src / "gone").mkdir()
    (src / "gone" / "a.txt").write_text("a")
    (src / "drop.txt").write_text("drop")
    (receiver.dest / "b_only.txt").write_text("mine")  # never delivered, never deleted
    version = send(sender, key_hex)

    receiver.start()
    receiver.wait_log(f"[Shuttle] Applied manifest v{version} for pair p7")
    (receiver.dest / "b_only.txt").unlink()  # compare the delivered tree alone
    diff = subprocess.run(["diff", "-r", str(src), str(receiver.dest)], capture_output=True,
                          text=True)
    assert diff.returncode == 0, diff.stdout
    assert mtimes(src) == mtimes(receiver.dest)
    assert receiver.cursor() == version
    reports = run_reports(cloud)
    assert reports[-1]["trigger"] == "shuttle_receive" and reports[-1]["status"] == "completed"
    assert "deleted=0" in receiver.log()

    # Second version: a file and a folder go on A; B added a file of its own to that folder.
    (receiver.dest / "b_only.txt").write_text("mine")
    (receiver.dest / "gone" / "b_only.txt").write_text("mine too")
    (src / "drop.txt").unlink()
    (src / "gone" / "a.txt").unlink()
    (src / "gone").rmdir()
    second = send(sender, key_hex)
    receiver.wait_log(f"[Shuttle] Applied manifest v{second} for pair p7")
    assert not (receiver.dest / "drop.txt").exists()
    assert not (receiver.dest / "gone" / "a.txt").exists()
    assert (receiver.dest / "gone" / "b_only.txt").read_text() == "mine too"
    assert (receiver.dest / "b_only.txt").read_text() == "mine"
    assert ("[Shuttle] retaining 1 preserved director(ies) in the applied manifest so their "
            "deletion is retried") in receiver.log()
    assert receiver.cursor() == second


def test_a_killed_receive_resumes_mid_file(pair, cloud):
    """A 64 MiB file (in place of a larger one: the behaviour shown is the same) is received
    slowly; the receiver is killed after a checkpoint, restarted at full speed, resumes from the
    checkpoint and fetches no chunk before it again."""
    sender, receiver, key_hex, a_public = pair
    big = sender.source / "big.bin"
    big.write_bytes(os.urandom(64 * MiB))
    version = send(sender, key_hex)
    set_pair(cloud, a_public, syncDelete=True, maxBandwidthMbps=64)  # 8 MB/s

    receiver.start(env={"TARNBECK_LOG": "tarnbeck=debug"})
    receiver.wait_log("[Shuttle] checkpoint pair=p7 path=big.bin", timeout=120)
    receiver.stop(signal.SIGKILL)
    checkpoint = receiver.checkpoints()
    assert checkpoint and checkpoint[0][0] == "big.bin", checkpoint
    before_restart = len(cloud.journal())

    set_pair(cloud, a_public, syncDelete=True)
    receiver.start()
    receiver.wait_log(f"[Shuttle] Applied manifest v{version} for pair p7")
    resumed = [line for line in receiver.log().splitlines()
               if "[Shuttle] resuming pair=p7 peer=e1" in line]
    assert resumed, receiver.log()
    chunk_at = int(resumed[0].split(" chunk=")[1].split()[0])
    assert chunk_at >= 1
    assert b3sum(big) == b3sum(receiver.dest / "big.bin")
    manifest_chunks = manifest_of(cloud, key_hex, version)["files"]["big.bin"]["chunks"]
    fetched_after = {e["path"].split("?")[0].rsplit("/", 1)[-1]
                     for e in cloud.journal()[before_restart:]
                     if e["method"] == "GET" and "/chunks/" in e["path"]}
    assert not fetched_after & set(manifest_chunks[:chunk_at]), (chunk_at, fetched_after)
    assert fetched_after, "the rest of the file was fetched"
    assert not receiver.checkpoints()


def manifest_of(cloud, key_hex, version):
    status, _, sealed = cloud.request(
        "GET", cloud.presign("GET", f"sync/pairs/p7/manifests/endpoint-e1/v{version}.json"))
    assert status == 200
    return json.loads(AESGCM(bytes.fromhex(key_hex)).decrypt(sealed[:12], sealed[12:], None))


def put_object(cloud, key, body):
    status, _, answer = cloud.request("PUT", cloud.presign("PUT", key), body=body)
    assert status in (200, 201), answer


def test_a_resealed_chunk_fails_cleanly_and_is_retried(pair, cloud):
    """A chunk whose object no longer opens fails the receive; the run leaves no temporary file
    behind, nor its chunk spool (made for the small files' micro-pack before the chunk is
    fetched)."""
    sender, receiver, key_hex, _ = pair
    (sender.source / "big.bin").write_bytes(os.urandom(12 * MiB))
    (sender.source / "notes").mkdir()
    for i in range(20):
        (sender.source / "notes" / f"n{i:02}.txt").write_bytes(os.urandom(100 + i))
    version = send(sender, key_hex)
    # A chunk stored as an object of its own: a short one (the file's tail, where the cut points
    # put it) travels inside a pack, and replacing its object would change nothing.
    chunk = next(c for c in manifest_of(cloud, key_hex, version)["files"]["big.bin"]["chunks"]
                 if fetch(cloud, fanned("chunks", c))[0] == 200)
    nonce = os.urandom(12)
    other = nonce + AESGCM(bytes.fromhex(key_hex)).encrypt(nonce, os.urandom(4 * MiB), None)
    put_object(cloud, fanned("chunks", chunk), other)

    receiver.start(time_divisor=5)
    receiver.wait_log("[ShuttleSignal] Apply failed for p7/e1 (attempt 1, retrying in 5s): ")
    failed = [line for line in receiver.log().splitlines() if "Apply failed" in line][0]
    assert f"chunk hash mismatch: expected {chunk}" in failed
    receiver.wait_log("[ShuttleSignal] Apply failed for p7/e1 (attempt 2, retrying in 10s): ")
    assert not receiver.checkpoints()
    assert not [p for p in receiver.dest.rglob("*") if p.name.endswith(".tarnbeck-tmp")]
    assert not (receiver.dest / "big.bin").exists()
    reports = run_reports(cloud)
    assert reports[-1]["status"] == "failed"
    assert "chunk hash mismatch" in reports[-1]["errorMessage"]
    assert "X-Amz" not in reports[-1]["errorMessage"] and "?" not in reports[-1]["errorMessage"]
    assert receiver.cursor() is None


def publish_crafted(cloud, key_hex, version, manifest):
    key = f"sync/pairs/p7/manifests/endpoint-e1/v{version}.json"
    nonce = os.urandom(12)
    put_object(cloud, key, nonce + AESGCM(bytes.fromhex(key_hex)).encrypt(
        nonce, json.dumps(manifest).encode(), None))
    status, _, body = cloud.request(
        "POST", "/api/sync/manifests/publish",
        body=json.dumps({"syncPairId": "p7", "endpointId": "e1", "version": version,
                         "r2Key": key}),
        headers={"Content-Type": "application/json", "Authorization": "Bearer ept_e1"})
    assert status == 200, body


def test_refusals_write_nothing(pair, cloud, tmp_path):
    sender, receiver, key_hex, _ = pair
    publish_crafted(cloud, key_hex, 5, {"schema_version": 1, "endpoint_id": "intruder",
                                        "version": 5, "files": {}})
    receiver.start(time_divisor=50)
    receiver.wait_log("[code:manifest_identity_mismatch] Manifest endpoint intruder does not "
                      "match publisher e1")
    receiver.stop()

    publish_crafted(cloud, key_hex, 6, {"schema_version": 1, "endpoint_id": "e1", "version": 6,
                                        "files": {"../x": {"size": 0, "mtime_ms": 0,
                                                           "mode": 420, "chunks": []}}})
    receiver.start(time_divisor=50)
    receiver.wait_log("Apply failed for p7/e1 (attempt 1")
    receiver.stop()
    assert not (receiver.root / "x").exists()
    assert not (receiver.dest.parent / "x").exists()
    assert receiver.cursor() is None

    (receiver.dest / "photo.jpg").write_text("b")
    (sender.source / "Photo.jpg").write_text("a")
    send(sender, key_hex)
    receiver.start(time_divisor=50)
    receiver.wait_log("[code:name_collision] These paths collide on the destination's "
                      "case-insensitive filesystem: 'Photo.jpg' vs 'photo.jpg'")
    assert (receiver.dest / "photo.jpg").read_text() == "b"
