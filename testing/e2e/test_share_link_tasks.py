"""Share-link tasks in a real agent, driven by the cloud stand-in: the stand-in pushes
"share-link-task" on the agent's signaling connection and records what the agent sends back;
the chunks go to the stand-in's object store through presigned URLs, with scripted delays,
holds and error statuses; the cloud-staging routes take the durable progress.

The daemon's time scale setting speeds the share-link waits (heartbeat period, stall window,
replay period, retry delays) where a test says so; the pacing of progress reports is a rate limit
and runs in real time."""
import hashlib
import json
import os
import re
import signal
import stat
import time
import tomllib

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config

AGENT = "tarnbeck-agent"
CHUNK = 65536
SHARE_LINK_DEBUG = "info,tarnbeck_core::webrtc::handler=debug"


def config_path(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def pending_dir(programs):
    return config_path(programs).parent / "pending-share-link-uploads"


class Agent:
    def __init__(self, programs, cloud, proc):
        self.programs, self.cloud, self.proc = programs, cloud, proc
        config = tomllib.loads(config_path(programs).read_text())
        self.endpoint = config["endpoint_id"]
        self.share = next(s["id"] for s in config["authorized_shares"] if s["name"] == "docs")

    def log(self):
        return log_text(self.proc)

    def push(self, task):
        self.cloud.signaling_push(self.endpoint, text=json.dumps(task))

    def sent(self, kind, staging=None):
        """The agent's messages of type |kind| (for |staging|), parsed, with the stand-in's
        arrival time as "_time"."""
        out = []
        for frame in self.cloud.signaling_frames(self.endpoint):
            if frame["direction"] != "in" or frame["type"] != "text":
                continue
            message = json.loads(frame["data"])
            if message.get("type") == kind and staging in (None, message.get("stagingId")):
                out.append(dict(message, _time=frame["time"]))
        return out

    def wait_sent(self, kind, staging, timeout=60):
        return wait_for(lambda: self.sent(kind, staging), timeout=timeout,
                        what=f"{kind} for {staging}")


def start_agent(programs, cloud, docs, scale="1", log=None, restart=False):
    programs.api_url = cloud.url
    if not restart:
        write_paired_config(programs, cloud, name="box", shares=[("docs", str(docs))])
    env = {"TARNBECK_DAEMON_TIME_SCALE": scale, "TARNBECK_LOG": log or "info"}
    proc = programs.start(AGENT, "dev", env=env)
    wait_for(lambda: RUNNING in log_text(proc), timeout=60, what="the agent")
    wait_for(lambda: "[Agent] Handler started" in log_text(proc), what="the task handler")
    agent = Agent(programs, cloud, proc)
    wait_for(lambda: f"[Agent] Registering Share: id={agent.share}" in agent.log(),
             what="the share registered with the handler")
    wait_for(lambda: cloud.signaling_connected(agent.endpoint), what="the signaling connection")
    return agent


def chunk_path(staging, n):
    return f"/objects/share-links/{staging}/_chunks/{n}"


def legacy_task(cloud, share, staging, path, size, **extra):
    count = max(1, -(-size // CHUNK))
    urls = [{"key": f"_chunks/{n}",
             "url": cloud.presign("PUT", f"share-links/{staging}/_chunks/{n}")}
            for n in range(count)]
    return dict({"type": "share-link-task", "stagingId": staging, "shareId": share,
                 "path": path, "isFolder": False, "chunkSize": CHUNK, "fileSize": size,
                 "urls": urls}, **extra)


def puts(cloud, staging, n=None):
    prefix = chunk_path(staging, n) if n is not None else f"/objects/share-links/{staging}/"
    return [e for e in cloud.journal() if e["method"] == "PUT"
            and (e["path"].split("?")[0] == prefix if n is not None
                 else e["path"].startswith(prefix))]


def stored_equals(cloud, staging, data):
    objects = {o["key"]: o for o in cloud.objects()}
    for n in range(max(1, -(-len(data) // CHUNK))):
        piece = data[n * CHUNK:(n + 1) * CHUNK]
        obj = objects.get(f"share-links/{staging}/_chunks/{n}")
        if obj is None or obj["size"] != len(piece) or \
                obj["etag"].strip('"') != hashlib.md5(piece).hexdigest():
            return False
    return True


def no_presigned_secret_in(text):
    return re.search(r"X-Amz-Signature=[0-9a-f]{16}", text) is None


# ---------------------------------------------------------------------------------------------

def test_a_pushed_task_uploads_every_chunk_once_paced_and_cleans_up(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    data = os.urandom(40 * CHUNK + 1234)
    (docs / "big.bin").write_bytes(data)
    agent = start_agent(programs, cloud, docs)

    # Every chunk takes 2.5 s at the store, so 41 chunks run in three waves of at most 16; the
    # first PUT waits until the task file was looked at.
    cloud.script("PUT", "/objects/share-links/st-main/_chunks/*",
                 [{"hold": "first"}] + [{"delay": 2.5}] * 40)
    task = legacy_task(cloud, agent.share, "st-main", "big.bin", len(data))
    agent.push(task)
    wait_for(lambda: puts(cloud, "st-main"), what="the first chunk")
    agent.push(task)  # the cloud sends it again while it runs
    wait_for(lambda: "Upload already active, skipping duplicate dispatch: stagingId=st-main"
             in agent.log(), what="the duplicate refused")

    stored = pending_dir(programs) / "st-main.json"
    assert stat.S_IMODE(pending_dir(programs).stat().st_mode) == 0o700
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600
    assert json.loads(stored.read_text())["stagingId"] == "st-main"
    cloud.release("first")

    agent.wait_sent("share-link-complete", "st-main", timeout=120)
    wait_for(lambda: not stored.exists(), what="the task file removed")
    assert agent.log().count("Upload already active, skipping duplicate dispatch") == 1
    for n in range(41):
        assert len(puts(cloud, "st-main", n)) == 1, n
    assert cloud.peak_object_requests() == 16
    assert stored_equals(cloud, "st-main", data)

    # Live progress at most once per 900 ms (besides the final full-size message).
    progress = agent.sent("share-link-progress", "st-main")
    assert progress[-1]["bytesUploaded"] == progress[-1]["totalBytes"] == len(data)
    assert all("filesUploaded" not in p for p in progress)
    gaps = [b["_time"] - a["_time"] for a, b in zip(progress, progress[1:-1])]
    assert len(progress) >= 3 and all(g >= 0.85 for g in gaps), gaps
    # Durable progress at most once per 5 s, then the full size.
    durable = [e for e in cloud.journal() if e["method"] == "POST"
               and e["path"] == "/api/cloud-staging/st-main/agent/progress"]
    sizes = [json.loads(e["body"])["uploadedBytes"] for e in durable]
    assert sizes[-1] == len(data) and len(sizes) >= 2, sizes
    times = [e["time"] for e in durable[:-1]]
    assert all(b - a >= 4.8 for a, b in zip(times, times[1:])), times
    assert len(agent.sent("share-link-error", "st-main")) == 0
    assert no_presigned_secret_in(agent.log())


def test_refusals_and_chunk_failures(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    data = os.urandom(3 * CHUNK)
    (docs / "f.bin").write_bytes(data)
    (tmp_path / "x").write_text("outside")
    agent = start_agent(programs, cloud, docs)

    # A path out of the share: refused before anything is read; nothing stored.
    agent.push(legacy_task(cloud, agent.share, "st-out", "../x", 7))
    error = agent.wait_sent("share-link-error", "st-out")
    assert error[0]["error"] == "Path traversal not allowed"
    # A keyed link on the legacy path: no plaintext leaves.
    agent.push(legacy_task(cloud, agent.share, "st-key", "f.bin", len(data),
                           encryptionKey="ab" * 32))
    error = agent.wait_sent("share-link-error", "st-key")
    assert "encryption key" in error[0]["error"]
    for staging in ("st-out", "st-key"):
        wait_for(lambda: not (pending_dir(programs) / f"{staging}.json").exists(),
                 what=f"{staging} removed for good")
        assert puts(cloud, staging) == []

    # 403: one attempt; 503 four times: four attempts. Both stay pending for the replay.
    cloud.script("PUT", chunk_path("st-403", 2), [{"status": 403}])
    agent.push(legacy_task(cloud, agent.share, "st-403", "f.bin", len(data)))
    cloud.script("PUT", chunk_path("st-503", 1), [{"status": 503}] * 4)
    agent.push(legacy_task(cloud, agent.share, "st-503", "f.bin", len(data)))
    assert agent.wait_sent("share-link-error", "st-403")[0]["error"] == \
        "Failed to upload chunk 2: HTTP 403 Forbidden"
    assert agent.wait_sent("share-link-error", "st-503")[0]["error"] == \
        "Failed to upload chunk 1: HTTP 503 Service Unavailable"
    assert len(puts(cloud, "st-403", 2)) == 1
    assert len(puts(cloud, "st-503", 1)) == 4
    for staging in ("st-403", "st-503"):
        assert (pending_dir(programs) / f"{staging}.json").exists()
        assert agent.sent("share-link-complete", staging) == []
    assert "no upload progress for 0ns" not in agent.log()

    # 429 then 200: two attempts, the chunk counted once.
    cloud.script("PUT", chunk_path("st-429", 0), [{"status": 429}])
    agent.push(legacy_task(cloud, agent.share, "st-429", "f.bin", len(data)))
    agent.wait_sent("share-link-complete", "st-429")
    assert len(puts(cloud, "st-429", 0)) == 2
    assert all(p["bytesUploaded"] <= len(data) for p in agent.sent("share-link-progress", "st-429"))
    assert agent.sent("share-link-progress", "st-429")[-1]["bytesUploaded"] == len(data)
    assert stored_equals(cloud, "st-429", data)
    assert no_presigned_secret_in(agent.log())


def test_a_long_upload_sends_heartbeats(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "a.txt").write_text("hello")
    # Ten times faster: the 30 s heartbeat comes every 3 s from the task's start; the chunk's
    # answer comes 10.5 s after it arrives, well between the third heartbeat and the fourth
    # however late a loaded machine sends the chunk or fires a timer.
    agent = start_agent(programs, cloud, docs, scale="10")
    cloud.script("PUT", chunk_path("st-beat", 0), [{"delay": 10.5}])
    agent.push(legacy_task(cloud, agent.share, "st-beat", "a.txt", 5))
    agent.wait_sent("share-link-complete", "st-beat", timeout=60)
    time.sleep(4)  # a heartbeat after the end would show by now
    assert len(agent.sent("share-link-heartbeat", "st-beat")) == 3


def test_stalls_restarts_and_waiting_shares_are_replayed(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    data = os.urandom(2 * CHUNK)
    (docs / "f.bin").write_bytes(data)
    # A hundred times faster: stall window 3.6 s, replay every 3 s.
    agent = start_agent(programs, cloud, docs, scale="100", log=SHARE_LINK_DEBUG)

    # A store that stops answering: the stall watch ends the attempt, the task stays pending,
    # and a later replay finishes it.
    cloud.script("PUT", chunk_path("st-stall", 1), [{"hold": "never"}])
    agent.push(legacy_task(cloud, agent.share, "st-stall", "f.bin", len(data)))
    error = agent.wait_sent("share-link-error", "st-stall", timeout=60)
    assert error[0]["error"] == "upload stalled (no progress within inactivity window)"
    wait_for(lambda: "Replaying pending upload: stagingId=st-stall" in agent.log(),
             what="the stalled task replayed")
    agent.wait_sent("share-link-complete", "st-stall")
    wait_for(lambda: not (pending_dir(programs) / "st-stall.json").exists(),
             what="st-stall removed")
    cloud.release("never")

    # SIGKILL in the middle of an upload; the restarted agent replays it once.
    cloud.script("PUT", chunk_path("st-kill", 0), [{"hold": "kill"}])
    agent.push(legacy_task(cloud, agent.share, "st-kill", "f.bin", len(data)))
    wait_for(lambda: puts(cloud, "st-kill", 0), what="the first chunk of st-kill")
    os.killpg(agent.proc.pid, signal.SIGKILL)
    agent.proc.wait(timeout=30)
    assert (pending_dir(programs) / "st-kill.json").exists()
    agent = start_agent(programs, cloud, docs, scale="100", log=SHARE_LINK_DEBUG, restart=True)
    wait_for(lambda: "[ShareLink] Replaying pending upload: stagingId=st-kill" in agent.log(),
             what="the replay after the restart")
    agent.wait_sent("share-link-complete", "st-kill")
    wait_for(lambda: not (pending_dir(programs) / "st-kill.json").exists(), what="st-kill gone")
    cloud.release("kill")
    assert len(agent.sent("share-link-complete", "st-kill")) == 1
    assert stored_equals(cloud, "st-kill", data)

    # A task whose share is not registered waits, and starts once the share is back.
    os.killpg(agent.proc.pid, signal.SIGTERM)
    agent.proc.wait(timeout=30)
    docs.rename(tmp_path / "docs.away")
    waiting = legacy_task(cloud, agent.share, "st-wait", "f.bin", len(data))
    del waiting["type"]
    (pending_dir(programs) / "st-wait.json").write_text(json.dumps(waiting))
    programs.api_url = cloud.url
    proc = programs.start(AGENT, "dev", env={"TARNBECK_DAEMON_TIME_SCALE": "100",
                                             "TARNBECK_LOG": SHARE_LINK_DEBUG})
    wait_for(lambda: "Pending upload waiting for share sync: stagingId=st-wait"
             in log_text(proc), what="the task waiting for its share")
    assert puts(cloud, "st-wait") == []
    (tmp_path / "docs.away").rename(docs)
    wait_for(lambda: "Replaying pending upload: stagingId=st-wait" in log_text(proc),
             timeout=60, what="the replay once the share is back")
    agent.proc = proc
    agent.wait_sent("share-link-complete", "st-wait")
    assert stored_equals(cloud, "st-wait", data)
    assert no_presigned_secret_in(log_text(proc))
