"""Folder share-link tasks in a real agent against the cloud stand-in: the indexed package (the
archive streamed in parts with a package checkpoint, assembled by "complete-archive", its package
index sealed under a key derived from the link's key, then the package finalization), its resume
after a SIGKILL, and the plain folder paths (manifest checks, the single "archive.zip" PUT).
The stored archive is read back with python's zipfile and Debian's unzip, the sealed index and
parts are opened with python3-cryptography."""
import io
import json
import os
import signal
import subprocess
import zipfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from agent_helpers import wait_for
from test_share_link_tasks import pending_dir, start_agent

AGENT = "tarnbeck-agent"
KEY_HEX = "5a" * 32
KEY = bytes.fromhex(KEY_HEX)
PART = 65536
FRAME = 8388608


def make_tree(root, files=1000):
    """|files| small files in nested folders and one empty folder; their bytes by path."""
    contents = {}
    for n in range(files):
        rel = f"d{n % 7}/s{n % 5}/f{n:04d}.bin"
        data = os.urandom(50 + (n * 37) % 400)
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)
        contents[rel] = data
    (root / "empty" / "inner").mkdir(parents=True)
    return contents


def package_summary(programs, folder):
    result = programs.run(AGENT, "share-link", "calculate-zip-size", "--source", folder)
    assert result.returncode == 0, result.stderr
    # The package lists every file and every empty folder (the others show in the file paths).
    entries = sum(len(files) + (not dirs and not files) for _, dirs, files in os.walk(folder))
    return {"indexVersion": 1, "totalEntries": entries,
            "archiveSize": json.loads(result.stdout)["zip_size"]}


def package_task(agent, staging, path, summary, key=KEY_HEX):
    task = {"type": "share-link-task", "stagingId": staging, "shareId": agent.share,
            "path": path, "isFolder": True, "chunkSize": 0, "fileSize": 0, "urls": [],
            "package": summary, "multipart": {"partUrls": [], "partSize": PART}}
    if key:
        task["encryptionKey"] = key
    return task


def seed_staging(cloud, staging, **members):
    cloud.control("POST", "staging", {"stagingId": staging,
                                      "members": dict({"key": "archive.zip"}, **members)})


def fetch(cloud, key):
    status, _, body = cloud.request("GET", cloud.presign("GET", key))
    assert status == 200, (key, status)
    return body


def staging_calls(cloud, staging):
    """(method, route) of the agent's staging calls and store PUTs for |staging|, in order."""
    out = []
    for e in cloud.journal():
        path = e["path"].split("?")[0]
        if path.startswith(f"/api/cloud-staging/{staging}/agent/"):
            out.append((e["method"], path.rsplit("/", 1)[1]))
        elif e["method"] == "PUT" and path.startswith(f"/objects/share-links/{staging}/"):
            out.append(("PUT", path.rsplit("/", 1)[1]))
    return out


def part_puts(cloud, staging):
    return [name for method, name in staging_calls(cloud, staging)
            if method == "PUT" and name.startswith("archive.zip.part")]


def open_sealed(data, plain_chunk):
    """Opens records of nonce (12) + ciphertext + tag (16) over plaintext chunks of
    |plain_chunk| bytes, each nonce checked to be its chunk number and 8 zero bytes."""
    out, n = b"", 0
    while data:
        n += 1
        record, data = data[:plain_chunk + 28], data[plain_chunk + 28:]
        assert record[:12] == n.to_bytes(4, "big") + bytes(8)
        out += AESGCM(KEY).decrypt(record[:12], record[12:], None)
    return out


def index_key():
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                info=b"tarnbeck-package-index-v1").derive(KEY)


def open_index(data):
    out, n = b"", 0
    while data:
        n += 1
        record, data = data[:FRAME + 28], data[FRAME + 28:]
        assert record[:12] == n.to_bytes(4, "big") + bytes(8)
        out += AESGCM(index_key()).decrypt(record[:12], record[12:], None)
    return json.loads(out)


def test_keyed_indexed_package_of_a_nested_folder(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    contents = make_tree(docs / "tree")
    summary = package_summary(programs, docs / "tree")
    agent = start_agent(programs, cloud, docs)
    staging = "st-pkg"
    seed_staging(cloud, staging)
    parts = -(-summary["archiveSize"] // PART)
    assert parts > 3
    # The last part waits until the checkpoint has been looked at.
    cloud.script("PUT", f"/objects/share-links/{staging}/archive.zip.part{parts}",
                 [{"hold": "last-part"}])
    agent.push(package_task(agent, staging, "tree", summary))

    wait_for(lambda: len(part_puts(cloud, staging)) >= parts, what="every part sent")
    checkpoint = list(pending_dir(programs).glob("st-pkg-*.package-v1"))
    assert len(checkpoint) == 1
    cp = checkpoint[0]
    # The whole archive has been streamed: its records are on disk before the last part lands.
    wait_for(lambda: (cp / "records" / "entries.json").exists(), what="the records published")
    assert sorted(p.name for p in cp.iterdir()) == ["metadata.json", "parts.log", "records"]
    assert os.stat(cp).st_mode & 0o777 == 0o700
    for name in ("metadata.json", "parts.log"):
        assert os.stat(cp / name).st_mode & 0o777 == 0o600
    assert os.path.getsize(cp / "parts.log") % 72 == 0
    metadata = json.loads((cp / "metadata.json").read_text())
    assert metadata["geometry"]["encrypted"] is True
    assert len(metadata["geometry"]["archiveKeyFingerprint"]) == 64
    assert KEY_HEX not in (cp / "metadata.json").read_text()
    cloud.release("last-part")

    complete = agent.wait_sent("share-link-complete", staging, timeout=120)[0]
    numbers = [p["partNumber"] for p in complete["uploadedParts"]]
    assert numbers == list(range(1, parts + 1))
    assert f"[ShareLink] Cloud published indexed package: stagingId={staging}" in agent.log()
    calls = staging_calls(cloud, staging)
    # (the task's progress probe reads the resume info now and then as well)
    assert calls[0] == ("GET", "resume-info")
    names = [name for _, name in calls if not name.startswith("archive.zip.part")
             and name not in ("progress", "resume-info")]
    assert names == ["presign-parts", "complete-archive", "presign-package-index",
                     "_package-index.v1", "complete"], names
    last_part = max(i for i, (_, n) in enumerate(calls) if n.startswith("archive.zip.part"))
    assert last_part < [n for _, n in calls].index("complete-archive")
    wait_for(lambda: not checkpoint[0].exists(), what="the checkpoint removed")
    wait_for(lambda: not (pending_dir(programs) / f"{staging}.json").exists(),
             what="the task file removed")

    # The stored archive: sealed parts of 64 KiB, which open to a ZIP both readers accept.
    stored = fetch(cloud, f"share-links/{staging}/archive.zip")
    archive = open_sealed(stored, PART)
    assert len(archive) == summary["archiveSize"]
    (tmp_path / "pkg.zip").write_bytes(archive)
    tested = subprocess.run(["unzip", "-tq", str(tmp_path / "pkg.zip")], capture_output=True,
                            text=True)
    assert tested.returncode == 0, tested.stdout + tested.stderr
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        assert "empty/inner/" in z.namelist()

    # The index: sealed under the derived key, every file's offset pointing at its bytes.
    index = open_index(fetch(cloud, f"share-links/{staging}/_package-index.v1"))
    assert index["archive"]["encrypted"] is True
    assert index["archive"]["encryptionChunkSize"] == FRAME
    assert index["archive"]["plaintextSize"] == summary["archiveSize"]
    assert index["archive"]["storedSize"] == len(stored)
    files = {e["path"]: e for e in index["entries"] if e["type"] == "file"}
    assert set(files) == set(contents)
    for path, data in contents.items():
        e = files[path]
        assert archive[e["dataOffset"]:e["dataOffset"] + e["size"]] == data, path
    assert {"type": "directory", "path": "empty/inner"} in index["entries"]
    finalize = [e for e in cloud.journal()
                if e["path"] == f"/api/cloud-staging/{staging}/agent/complete"][0]
    assert json.loads(finalize["body"]) == {"archiveEtag": index["archive"]["etag"],
                                            "expectedPartCount": 0, "packageIndexVersion": 1}


def test_a_killed_package_upload_resumes_with_the_same_bytes(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    make_tree(docs / "tree", files=300)
    summary = package_summary(programs, docs / "tree")
    parts = -(-summary["archiveSize"] // PART)
    agent = start_agent(programs, cloud, docs, scale="100")

    # An uninterrupted run of the same folder gives the reference part etags.
    seed_staging(cloud, "st-ref")
    agent.push(package_task(agent, "st-ref", "tree", summary))
    reference = agent.wait_sent("share-link-complete", "st-ref", timeout=120)[0]["uploadedParts"]

    seed_staging(cloud, "st-kill")
    cloud.script("PUT", f"/objects/share-links/st-kill/archive.zip.part{parts}",
                 [{"hold": "kill", "status": 500}])
    agent.push(package_task(agent, "st-kill", "tree", summary))
    wait_for(lambda: len(part_puts(cloud, "st-kill")) >= parts, what="every part sent")
    wait_for(lambda: len([o for o in cloud.objects()
                          if o["key"].startswith("share-links/st-kill/archive.zip.part")])
             == parts - 1, what="all parts but the last stored")
    os.killpg(agent.proc.pid, signal.SIGKILL)
    agent.proc.wait(timeout=30)
    cloud.release("kill")
    assert list(pending_dir(programs).glob("st-kill-*.package-v1"))
    agent = start_agent(programs, cloud, docs, scale="100", restart=True)
    resumed = agent.wait_sent("share-link-complete", "st-kill", timeout=120)[0]
    sent = part_puts(cloud, "st-kill")
    # Only the missing last part went out again.
    assert sorted(sent) == sorted([f"archive.zip.part{n}" for n in range(1, parts + 1)] +
                                  [f"archive.zip.part{parts}"])
    assert [p["partNumber"] for p in resumed["uploadedParts"]] == [parts]
    etags = {o["key"].rsplit("part", 1)[1]: o["etag"].strip('"') for o in cloud.objects()
             if o["key"].startswith("share-links/st-kill/archive.zip.part")}
    assert {str(p["partNumber"]): p["etag"] for p in reference} == etags
    assert fetch(cloud, "share-links/st-kill/archive.zip") == \
        fetch(cloud, "share-links/st-ref/archive.zip")
    wait_for(lambda: not list(pending_dir(programs).glob("st-kill-*.package-v1")),
             what="the checkpoint removed")

    # Killed while the index is being sent: the restart sends the very same index bytes.
    seed_staging(cloud, "st-idx")
    index_path = "/objects/share-links/st-idx/_package-index.v1"
    cloud.script("PUT", index_path, [{"hold": "index", "status": 500}])
    agent.push(package_task(agent, "st-idx", "tree", summary))
    wait_for(lambda: [e for e in cloud.journal() if e["path"].split("?")[0] == index_path],
             what="the index PUT")
    checkpoint = list(pending_dir(programs).glob("st-idx-*.package-v1"))[0]
    sidecar = (checkpoint / "sidecar" / "body.bin").read_bytes()
    assert (checkpoint / "sidecar_put_started").read_bytes() == \
        b"tarnbeck-sidecar-put-started-v1\n"
    os.killpg(agent.proc.pid, signal.SIGKILL)
    agent.proc.wait(timeout=30)
    cloud.release("index")
    agent = start_agent(programs, cloud, docs, scale="100", restart=True)
    agent.wait_sent("share-link-complete", "st-idx", timeout=120)
    bodies = [(e["body"], e.get("bodyEncoding")) for e in cloud.journal()
              if e["method"] == "PUT" and e["path"].split("?")[0] == index_path]
    assert len(bodies) >= 2 and all(b == bodies[0] for b in bodies)
    assert fetch(cloud, "share-links/st-idx/_package-index.v1") == sidecar

    # A source file rewritten (same size) between the runs: its part would no longer match the
    # digest recorded for it, so nothing is sealed again; the checkpoint, never exposed, goes.
    seed_staging(cloud, "st-chg")
    cloud.script("PUT", f"/objects/share-links/st-chg/archive.zip.part{parts}",
                 [{"hold": "change", "status": 500}])
    agent.push(package_task(agent, "st-chg", "tree", summary))
    wait_for(lambda: len(part_puts(cloud, "st-chg")) >= parts, what="every part sent")
    os.killpg(agent.proc.pid, signal.SIGKILL)
    agent.proc.wait(timeout=30)
    cloud.release("change")
    first = docs / "tree" / "d0" / "s0" / "f0000.bin"
    first.write_bytes(bytes(b ^ 0xFF for b in first.read_bytes()))
    agent = start_agent(programs, cloud, docs, scale="100", restart=True)
    error = agent.wait_sent("share-link-error", "st-chg", timeout=120)[0]["error"]
    assert error == "Package checkpoint part 1 digest mismatch"
    wait_for(lambda: not (pending_dir(programs) / "st-chg.json").exists(), what="st-chg dropped")
    wait_for(lambda: not list(pending_dir(programs).glob("st-chg-*.package-v1")),
             what="the unexposed checkpoint removed")
    assert agent.sent("share-link-complete", "st-chg") == []


def test_records_are_kept_when_a_part_fails_after_the_stream(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    make_tree(docs / "tree", files=300)
    summary = package_summary(programs, docs / "tree")
    parts = -(-summary["archiveSize"] // PART)
    agent = start_agent(programs, cloud, docs)
    staging = "st-rec"
    seed_staging(cloud, staging)
    last = f"/objects/share-links/{staging}/archive.zip.part{parts}"
    # The last part is refused once the stream is whole; the next attempt's PUT of it waits.
    cloud.script("PUT", last, [{"hold": "refused", "status": 404}, {"hold": "again"}])
    agent.push(package_task(agent, staging, "tree", summary, key=None))
    wait_for(lambda: list(pending_dir(programs).glob(f"{staging}-*.package-v1")),
             what="the checkpoint")
    records = list(pending_dir(programs).glob(f"{staging}-*.package-v1"))[0] / "records"
    wait_for(lambda: (records / "entries.json").exists(), what="the records published")
    entries = (records / "entries.json").read_bytes()
    published = os.stat(records / "entries.json").st_ino
    cloud.release("refused")

    # The failed part ends the attempt; the next one finds the same records and sends only the
    # missing part.
    wait_for(lambda: part_puts(cloud, staging).count(f"archive.zip.part{parts}") >= 2,
             what="the refused part sent again")
    assert (records / "entries.json").read_bytes() == entries
    assert os.stat(records / "entries.json").st_ino == published
    cloud.release("again")
    complete = agent.wait_sent("share-link-complete", staging, timeout=120)[0]
    assert [p["partNumber"] for p in complete["uploadedParts"]] == [parts]
    index = json.loads(fetch(cloud, f"share-links/{staging}/_package-index.v1"))
    assert json.dumps(index["entries"], separators=(",", ":")).encode() == entries


def test_summary_mismatch_and_a_ready_upload(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    make_tree(docs / "tree", files=20)
    summary = package_summary(programs, docs / "tree")
    agent = start_agent(programs, cloud, docs)

    seed_staging(cloud, "st-v2")
    agent.push(package_task(agent, "st-v2", "tree", dict(summary, indexVersion=2)))
    error = agent.wait_sent("share-link-error", "st-v2")[0]["error"]
    assert error.startswith("Package dispatch summary mismatch: dispatch indexVersion=2,")
    assert "scanned indexVersion=1" in error
    wait_for(lambda: not (pending_dir(programs) / "st-v2.json").exists(), what="st-v2 dropped")
    # (the task's progress probe may read the resume info; nothing else goes out)
    assert [c for c in staging_calls(cloud, "st-v2") if c[1] != "resume-info"] == []

    seed_staging(cloud, "st-ready", status="ready")
    agent.push(package_task(agent, "st-ready", "tree", summary))
    complete = agent.wait_sent("share-link-complete", "st-ready")[0]
    assert "uploadedParts" not in complete
    names = [n for _, n in staging_calls(cloud, "st-ready") if n != "progress"]
    assert set(names) == {"resume-info"}

    # A package finalization answered "success" without its data is not taken as done: the next
    # attempt finalizes again before share-link-complete goes out.
    seed_staging(cloud, "st-nodata")
    cloud.script("POST", "/api/cloud-staging/st-nodata/agent/complete", [{"status": 200}])
    agent.push(package_task(agent, "st-nodata", "tree", summary))
    agent.wait_sent("share-link-complete", "st-nodata", timeout=120)
    assert [n for _, n in staging_calls(cloud, "st-nodata")].count("complete") == 2
    assert agent.sent("share-link-error", "st-nodata") == []


def test_plain_folder_manifest_and_single_put(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    (docs / "plain").mkdir(parents=True)
    (docs / "plain" / "a.txt").write_bytes(b"alpha")
    (docs / "plain" / "b.txt").write_bytes(b"bravo!")
    agent = start_agent(programs, cloud, docs, scale="1")

    def plain_task(staging, files, **extra):
        url = cloud.presign("PUT", f"share-links/{staging}/archive.zip")
        return dict({"type": "share-link-task", "stagingId": staging, "shareId": agent.share,
                     "path": "plain", "isFolder": True, "chunkSize": 0, "fileSize": 0,
                     "urls": [{"key": "archive.zip", "url": url}],
                     "manifest": {"files": [{"path": p, "size": s} for p, s in files],
                                  "totalBytes": sum(s for _, s in files)}}, **extra)

    cases = [("st-size", [("a.txt", 5), ("b.txt", 7)],
              "Manifest file size changed for b.txt (expected 7, got 6)"),
             ("st-gone", [("a.txt", 5), ("moved.txt", 3)], "Manifest file not found: moved.txt")]
    for staging, files, text in cases:
        agent.push(plain_task(staging, files))
        assert agent.wait_sent("share-link-error", staging)[0]["error"] == text
        wait_for(lambda: not (pending_dir(programs) / f"{staging}.json").exists(),
                 what=f"{staging} not retried")

    good = [("a.txt", 5), ("b.txt", 6)]
    cloud.script("PUT", "/objects/share-links/st-403/archive.zip", [{"status": 403}])
    agent.push(plain_task("st-403", good))
    assert agent.wait_sent("share-link-error", "st-403")[0]["error"] == \
        "Failed to upload archive.zip: HTTP 403 Forbidden"
    assert len([c for c in staging_calls(cloud, "st-403") if c[0] == "PUT"]) == 1

    cloud.script("PUT", "/objects/share-links/st-503/archive.zip", [{"status": 503}] * 2)
    agent.push(plain_task("st-503", good))
    complete = agent.wait_sent("share-link-complete", "st-503", timeout=60)[0]
    assert "uploadedParts" not in complete
    assert len([c for c in staging_calls(cloud, "st-503") if c[0] == "PUT"]) == 3
    assert "[ShareLink] ZIP uploaded: " in agent.log()
    with zipfile.ZipFile(io.BytesIO(fetch(cloud, "share-links/st-503/archive.zip"))) as z:
        assert z.read("a.txt") == b"alpha" and z.read("b.txt") == b"bravo!"

    # A keyed link never gets its folder as one plain archive.
    agent.push(plain_task("st-keyed", good, encryptionKey=KEY_HEX))
    assert "cannot seal" in agent.wait_sent("share-link-error", "st-keyed")[0]["error"]
    assert [c for c in staging_calls(cloud, "st-keyed") if c[0] == "PUT"] == []
