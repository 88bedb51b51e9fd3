"""The agent's share-link commands against the cloud stand-in's object store: the folder scan's
archive size, the streaming package archive sent in parts to presigned URLs (joined and read
back with python's zipfile and Debian's unzip), the large (ZIP64) form, and the refusals that
end a command before anything is sent."""
import io
import json
import os
import signal
import subprocess
import zipfile

from agent_helpers import wait_for

AGENT = "tarnbeck-agent"


def calculate(programs, folder):
    result = programs.run(AGENT, "share-link", "calculate-zip-size", "--source", folder)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return json.loads(result.stdout)


def part_urls(cloud, name, count):
    return [cloud.presign("PUT", f"share-links/{name}/part-{n}") for n in range(1, count + 1)]


def stored_archive(cloud, name, count):
    data = b""
    for n in range(1, count + 1):
        status, _, body = cloud.request("GET", cloud.presign("GET", f"share-links/{name}/part-{n}"))
        assert status == 200, (n, status)
        data += body
    return data


def upload_multipart(programs, cloud, folder, name, part_size, count, tmp_path, timeout=300):
    urls_file = tmp_path / f"{name}-urls.json"
    urls = part_urls(cloud, name, count)
    urls_file.write_text(json.dumps(urls))
    result = programs.run(AGENT, "share-link", "upload-multipart", "--source", folder,
                          "--part-size", str(part_size), "--part-urls-file", urls_file,
                          timeout=timeout)
    for url in urls:  # a presigned URL never reaches the output
        assert url.split("?")[1] not in result.stdout + result.stderr
    return result


def check_with_both_readers(data, path):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert archive.testzip() is None
        names = archive.namelist()
    path.write_bytes(data)
    tested = subprocess.run(["unzip", "-tq", str(path)], capture_output=True, text=True)
    assert tested.returncode == 0, tested.stdout + tested.stderr
    return names


def test_calculate_and_upload_multipart_of_one_small_file(programs, cloud, tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "a.txt").write_text("hello")
    assert calculate(programs, folder) == {"zip_size": 129, "total_bytes": 5, "total_files": 1}
    assert (calculate(programs, folder) ==
            {"zip_size": 129, "total_bytes": 5, "total_files": 1})

    result = upload_multipart(programs, cloud, folder, "small", 10, 13, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("\n") and result.stdout.endswith("\n")
    answer = json.loads(result.stdout)
    assert answer["success"] is True
    assert (answer["zip_size"], answer["total_bytes"], answer["total_files"]) == (129, 5, 1)
    assert answer["part_count"] == 13
    assert [p["partNumber"] for p in answer["parts"]] == list(range(1, 14))
    assert all(p["etag"] and '"' not in p["etag"] for p in answer["parts"])
    # The etags are the store's own.
    stored = {o["key"]: o for o in cloud.objects()}
    for part in answer["parts"]:
        assert stored[f"share-links/small/part-{part['partNumber']}"]["etag"].strip('"') == \
            part["etag"]
    assert "Scanning: 1 files, 5 bytes\n" in result.stderr
    assert "ZIP: 129 bytes, 13 parts (10B each), 13 URLs\n" in result.stderr
    # (text mode reads each carriage return as a line end)
    assert "\n  1/1 files, 5/5 bytes" in result.stderr

    data = stored_archive(cloud, "small", 13)
    assert len(data) == 129 and stored["share-links/small/part-13"]["size"] == 9
    assert check_with_both_readers(data, tmp_path / "small.zip") == ["a.txt"]
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert archive.read("a.txt") == b"hello"


def test_upload_multipart_refusals_send_nothing(programs, cloud, tmp_path):
    folder = tmp_path / "d"
    (folder / "sub").mkdir(parents=True)
    (folder / "sub" / "f.bin").write_bytes(b"x" * 100)
    plan = calculate(programs, folder)
    assert plan["zip_size"] == 92 + 2 * len("sub/f.bin") + 100 + 22

    def run(*args):
        return programs.run(AGENT, "share-link", "upload-multipart", "--source", folder, *args)

    urls_file = tmp_path / "urls.json"
    urls_file.write_text("[]")
    cases = [
        (["--part-size", "0", "--part-urls-file", tmp_path / "missing.json"],
         "Error: Invalid multipart part size: must be greater than zero\n"),
        (["--part-size", "100", "--part-urls-file", urls_file],
         "Error: Part URL count changed with the authoritative folder plan: expected 3, got 0\n"),
    ]
    for args, stderr in cases:
        result = run(*args)
        assert (result.returncode, result.stdout, result.stderr) == (1, "", stderr)

    for text in ['{"a": 1}', '["u", 2]', "not json"]:
        urls_file.write_text(text)
        result = run("--part-size", "100", "--part-urls-file", urls_file)
        assert result.returncode == 1 and result.stdout == ""
        assert result.stderr.startswith("Error: Failed to parse part URLs JSON: ")
    result = run("--part-size", "100", "--part-urls-file", tmp_path / "missing.json")
    assert result.returncode == 1
    assert result.stderr.startswith("Error: Failed to read part URLs file: ")
    assert not [e for e in cloud.journal() if e["method"] == "PUT"]

    empty = tmp_path / "only-dirs"
    (empty / "e").mkdir(parents=True)
    assert calculate(programs, empty) == {"zip_size": 118, "total_bytes": 0, "total_files": 0}
    result = programs.run(AGENT, "share-link", "upload", "--source", empty,
                          "--presigned-url", cloud.presign("PUT", "share-links/x/archive.zip"))
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "Error: Folder is empty\n")


def test_a_part_the_store_refuses_fails_the_command(programs, cloud, tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "a.bin").write_bytes(b"y" * 300)
    cloud.script("PUT", "/objects/share-links/refused/part-2", [{"status": 403}])
    result = upload_multipart(programs, cloud, folder, "refused", 100, 5, tmp_path)
    assert result.returncode == 1 and result.stdout == ""
    assert "Error: Failed to upload part 2: Part 2 HTTP 403 Forbidden\n" in result.stderr
    attempts = [e for e in cloud.journal() if e["method"] == "PUT"
                and e["path"].split("?")[0] == "/objects/share-links/refused/part-2"]
    assert len(attempts) == 1


def test_single_put_upload_removes_its_temporary_archive(programs, cloud, tmp_path):
    folder = tmp_path / "d"
    (folder / "x").mkdir(parents=True)
    (folder / "x" / "b.txt").write_bytes(b"bee" * 1000)
    (folder / "a.txt").write_text("hello")
    temp = tmp_path / "tmp"
    temp.mkdir()
    url = cloud.presign("PUT", "share-links/single/archive.zip")
    result = programs.run(AGENT, "share-link", "upload", "--source", folder,
                          "--presigned-url", url, env={"TMPDIR": str(temp)})
    assert result.returncode == 0, result.stderr
    answer = json.loads(result.stdout)
    assert answer["success"] is True
    assert (answer["total_bytes"], answer["total_files"]) == (3005, 2)
    assert url.split("?")[1] not in result.stdout + result.stderr
    assert "Scanning: 2 files, 3005 bytes\n" in result.stderr
    # Progress counts the bytes copied.
    assert "\n  2/2 files, 3005/3005 bytes" in result.stderr
    assert "\n  1/2 files, 5/3005 bytes" in result.stderr
    assert list(temp.iterdir()) == []

    status, _, data = cloud.request("GET", cloud.presign("GET", "share-links/single/archive.zip"))
    assert status == 200 and len(data) == answer["zip_size"]
    assert check_with_both_readers(data, tmp_path / "single.zip") == ["a.txt", "x/b.txt"]

    # A refused PUT leaves nothing behind either.
    cloud.script("PUT", "/objects/share-links/single/refused.zip", [{"status": 403}])
    result = programs.run(AGENT, "share-link", "upload", "--source", folder, "--presigned-url",
                          cloud.presign("PUT", "share-links/single/refused.zip"),
                          env={"TMPDIR": str(temp)})
    assert result.returncode == 1
    assert result.stderr.endswith("Error: Failed to upload archive.zip: HTTP 403 Forbidden\n")
    assert list(temp.iterdir()) == []


def test_sixty_five_thousand_five_hundred_thirty_six_files_take_the_large_form(
        programs, cloud, tmp_path):
    folder = tmp_path / "many"
    for d in range(64):
        sub = folder / f"d{d:02}"
        sub.mkdir(parents=True)
        for f in range(1024):
            (sub / f"{f:04}").write_bytes(b"")
    plan = calculate(programs, folder)
    names = 65536 * len("d00/0000")
    assert plan == {"zip_size": 65536 * 128 + 2 * names + 98, "total_bytes": 0,
                    "total_files": 65536}
    part_size = 8 * 1024 * 1024
    count = -(-plan["zip_size"] // part_size)
    result = upload_multipart(programs, cloud, folder, "many", part_size, count, tmp_path,
                              timeout=900)
    assert result.returncode == 0, result.stderr
    data = stored_archive(cloud, "many", count)
    assert len(data) == plan["zip_size"]
    assert data[-22 - 20 - 56:-22 - 20][:4] == b"PK\x06\x06"
    names = check_with_both_readers(data, tmp_path / "many.zip")
    assert len(names) == 65536 and names[0] == "d00/0000"


# ------------------------------------------------------------------ share-link tasks in parts

MIB = 1024 * 1024
PART = 8 * MIB


def multipart_task(share, staging, path, size, **extra):
    return dict({"type": "share-link-task", "stagingId": staging, "shareId": share,
                 "path": path, "isFolder": False, "fileSize": size, "chunkSize": PART,
                 "urls": [], "multipart": {"partUrls": [], "partSize": PART}}, **extra)


def part_object(staging, n):
    return f"share-links/{staging}/_file.part{n}"


def part_puts(cloud, staging, n=None):
    prefix = f"/objects/share-links/{staging}/_file.part"
    return [e for e in cloud.journal() if e["method"] == "PUT"
            and e["path"].split("?")[0].startswith(prefix)
            and (n is None or e["path"].split("?")[0] == f"{prefix}{n}")]


def staging_posts(cloud, staging, action):
    return [json.loads(e["body"]) for e in cloud.journal() if e["method"] == "POST"
            and e["path"] == f"/api/cloud-staging/{staging}/agent/{action}"]


def stored(cloud, key):
    status, _, body = cloud.request("GET", cloud.presign("GET", key))
    return body if status == 200 else None


def put_part_directly(cloud, staging, n, data):
    status, _, _ = cloud.request("PUT", cloud.presign("PUT", part_object(staging, n)), data,
                                 {"Content-Length": str(len(data))})
    assert status == 200


def open_sealed_part(key, body, part_number, part_size=PART):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    frame_size = 8 * MIB
    frame = (part_number - 1) * (-(-part_size // frame_size)) + 1
    out, at = b"", 0
    while at < len(body):
        nonce = body[at:at + 12]
        assert nonce == frame.to_bytes(4, "big") + bytes(8)
        length = min(frame_size + 16, len(body) - at - 12)
        out += AESGCM(key).decrypt(nonce, body[at + 12:at + 12 + length], None)
        at += 12 + length
        frame += 1
    return out


def test_a_file_task_sends_only_the_missing_parts_and_finalizes(programs, cloud, tmp_path):
    from test_share_link_tasks import start_agent, pending_dir
    docs = tmp_path / "docs"
    docs.mkdir()
    data = os.urandom(20 * MIB)
    (docs / "big.bin").write_bytes(data)
    agent = start_agent(programs, cloud, docs)

    put_part_directly(cloud, "st-mp", 1, data[:PART])
    agent.push(multipart_task(agent.share, "st-mp", "big.bin", len(data)))
    complete = agent.wait_sent("share-link-complete", "st-mp", timeout=120)[0]
    assert staging_posts(cloud, "st-mp", "presign-parts") == [
        {"key": "_file", "uploadId": "upload-st-mp", "partNumbers": [2, 3]}]
    assert len(part_puts(cloud, "st-mp")) == 3  # the one made here and the agent's two
    assert stored(cloud, part_object("st-mp", 2)) == data[PART:2 * PART]
    assert stored(cloud, part_object("st-mp", 3)) == data[2 * PART:]
    assert len(stored(cloud, part_object("st-mp", 3))) == 4 * MIB
    assert staging_posts(cloud, "st-mp", "complete") == [{"expectedPartCount": 3}]
    assert stored(cloud, "share-links/st-mp/_file") == data
    objects = {o["key"]: o["etag"].strip('"') for o in cloud.objects()}
    assert complete["uploadedParts"] == [
        {"partNumber": 2, "etag": objects[part_object("st-mp", 2)]},
        {"partNumber": 3, "etag": objects[part_object("st-mp", 3)]}]
    assert "[ShareLink] Single file multipart upload: 8388608B parts" in agent.log()
    assert "X-Amz-Signature" not in agent.log()
    wait_for(lambda: not (pending_dir(programs) / "st-mp.json").exists(), what="task removed")

    # With the link's key every part opens with it: plaintext plus 28 bytes per frame.
    key = os.urandom(32)
    agent.push(multipart_task(agent.share, "st-key", "big.bin", len(data),
                              encryptionKey=key.hex()))
    agent.wait_sent("share-link-complete", "st-key", timeout=120)
    for n, plain in ((1, data[:PART]), (2, data[PART:2 * PART]), (3, data[2 * PART:])):
        body = stored(cloud, part_object("st-key", n))
        assert len(body) == len(plain) + 28
        assert open_sealed_part(key, body, n) == plain


def test_part_retries_by_status_and_a_restart_sends_only_what_is_missing(
        programs, cloud, tmp_path):
    from test_share_link_tasks import start_agent, pending_dir
    docs = tmp_path / "docs"
    docs.mkdir()
    data = os.urandom(20 * MIB)
    (docs / "big.bin").write_bytes(data)
    agent = start_agent(programs, cloud, docs)

    # 503 four times: four PUTs in one attempt, waits jittered into [d/2, d] of 1, 3 and 10 s;
    # the task's next attempt then sends the part once more.
    cloud.script("PUT", f"/objects/{part_object('st-503', 2)}", [{"status": 503}] * 4)
    agent.push(multipart_task(agent.share, "st-503", "big.bin", len(data)))
    agent.wait_sent("share-link-complete", "st-503", timeout=180)
    times = [e["time"] for e in part_puts(cloud, "st-503", 2)]
    assert len(times) == 5
    # Each PUT is journaled once its body is in, so a gap also holds the time a loaded machine
    # takes to send the next part's body: only the lower end of each wait shows here.
    gaps = [b - a for a, b in zip(times, times[1:4])]
    for gap, low in zip(gaps, (0.5, 1.5, 5)):
        assert gap >= low - 0.05, gaps
    assert stored(cloud, "share-links/st-503/_file") == data

    # 404: one PUT ends the attempt; the next attempt asks the cloud again first.
    cloud.script("PUT", f"/objects/{part_object('st-404', 1)}", [{"status": 404}])
    agent.push(multipart_task(agent.share, "st-404", "big.bin", len(data)))
    agent.wait_sent("share-link-complete", "st-404", timeout=180)
    puts_404 = part_puts(cloud, "st-404", 1)
    assert len(puts_404) == 2
    resumes = [e["time"] for e in cloud.journal() if e["method"] == "GET"
               and e["path"] == "/api/cloud-staging/st-404/agent/resume-info"]
    assert [t for t in resumes if puts_404[0]["time"] < t < puts_404[1]["time"]]

    # SIGKILL while part 3 is held: after the restart only part 3 goes out again.
    cloud.script("PUT", f"/objects/{part_object('st-kill', 3)}", [{"hold": "kill3"}])
    agent.push(multipart_task(agent.share, "st-kill", "big.bin", len(data)))
    wait_for(lambda: part_puts(cloud, "st-kill", 3) and stored(cloud, part_object("st-kill", 1))
             and stored(cloud, part_object("st-kill", 2)), what="parts 1 and 2 stored")
    os.killpg(agent.proc.pid, signal.SIGKILL)
    agent.proc.wait(timeout=30)
    before = len(part_puts(cloud, "st-kill"))
    agent = start_agent(programs, cloud, docs, restart=True)
    agent.wait_sent("share-link-complete", "st-kill", timeout=120)
    cloud.release("kill3")
    after = part_puts(cloud, "st-kill")[before:]
    assert [e["path"].split("?")[0] for e in after] == [f"/objects/{part_object('st-kill', 3)}"]
    assert staging_posts(cloud, "st-kill", "presign-parts")[-1]["partNumbers"] == [3]
    assert stored(cloud, "share-links/st-kill/_file") == data
    wait_for(lambda: not (pending_dir(programs) / "st-kill.json").exists(), what="task removed")


def test_parts_read_before_the_file_shrank_are_still_stored(programs, cloud, tmp_path):
    from test_share_link_tasks import start_agent, pending_dir
    docs = tmp_path / "docs"
    docs.mkdir()
    data = os.urandom(20 * MIB)
    (docs / "big.bin").write_bytes(data)
    agent = start_agent(programs, cloud, docs)

    # The file loses its last byte after the checks, while the missing parts are presigned; part
    # 1's PUT waits until the read has failed at part 3.
    cloud.script("POST", "/api/cloud-staging/st-shrink/agent/presign-parts", [{"hold": "presign"}])
    cloud.script("PUT", f"/objects/{part_object('st-shrink', 1)}", [{"hold": "part1"}])
    agent.push(multipart_task(agent.share, "st-shrink", "big.bin", len(data)))
    wait_for(lambda: staging_posts(cloud, "st-shrink", "presign-parts"), what="the presign")
    with open(docs / "big.bin", "r+b") as f:
        f.truncate(len(data) - 1)
    cloud.release("presign")
    wait_for(lambda: stored(cloud, part_object("st-shrink", 2)), what="part 2 stored")
    cloud.release("part1")

    error = agent.wait_sent("share-link-error", "st-shrink", timeout=120)[0]["error"]
    assert error == f"File size changed before upload (expected {len(data)}, got {len(data) - 1})"
    assert stored(cloud, part_object("st-shrink", 1)) == data[:PART]
    assert stored(cloud, part_object("st-shrink", 2)) == data[PART:2 * PART]
    assert part_puts(cloud, "st-shrink", 3) == []
    wait_for(lambda: not (pending_dir(programs) / "st-shrink.json").exists(), what="task removed")
