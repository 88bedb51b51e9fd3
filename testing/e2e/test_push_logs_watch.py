"""The agent's background services with a real agent process and the stand-in: the user push
channel (connection, redaction of its address, back-off after refused upgrades, a pending
support-log poll and a transfer-monitor pass per connection), support-log requests pushed to
the agent (claim, upload, complete; a bundle that tar and zgrep read; failures reported with
their codes), relayed transfer progress in the pipe's answers (pushed by the test, or a
transfer sender's passed on by the stand-in), and folder watching (signature updates over
signaling, coalescing of continuous changes, the uncached-change marker).

The daemon's time scale setting speeds the channel's back-off and the watcher's waits; log lines
show the unscaled values."""
import asyncio
import gzip
import hashlib
import json
import re
import subprocess
import time
import tomllib

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config
from pipe_client import pipe_request, pipe_socket_path
from test_nat_traversal import register_endpoint, send_over_signaling

AGENT = "tarnbeck-agent"
CONNECTED = "[UserChannel] connected"


def config_file(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def start_agent(programs, cloud, scale, shares=()):
    """A paired agent; returns (process, endpoint id, token) once it runs."""
    programs.api_url = cloud.url
    write_paired_config(programs, cloud, name="box", shares=shares)
    agent = programs.start(AGENT, "dev", env={"TARNBECK_DAEMON_TIME_SCALE": str(scale)})
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
    cfg = tomllib.loads(config_file(programs).read_text())
    return agent, cfg["endpoint_id"], cfg.get("endpoint_token") or cfg.get("token")


def journal_paths(cloud, method, prefix):
    return [e for e in cloud.journal() if e["method"] == method and e["path"].startswith(prefix)]


def user_channel_status(cloud, endpoint):
    return cloud.control("GET", f"user-channel/status?endpoint={endpoint}")


def push(cloud, endpoint, value):
    cloud.control("POST", "user-channel/push",
                  {"endpoint": endpoint, "text": json.dumps(value)})


def support_requests(cloud):
    return {r["requestId"]: r
            for r in cloud.control("GET", "support-logs/requests")["requests"]}


def collect_push(endpoint, request_id):
    return {"type": "push",
            "data": {"type": "support:collect-logs", "endpointId": endpoint,
                     "requestId": request_id}}


def signature_updates(cloud, endpoint, after=0):
    frames = cloud.signaling_frames(endpoint)
    out = []
    for f in frames:
        if f["direction"] != "in" or f["type"] != "text" or f["seq"] <= after:
            continue
        value = json.loads(f["data"])
        if value.get("type") == "signature-update":
            out.append((f["time"], value))
    return out


def last_seq(cloud, endpoint):
    frames = cloud.signaling_frames(endpoint)
    return frames[-1]["seq"] if frames else 0


# ---------------------------------------------------------------- the user push channel

def test_channel_backs_off_after_refused_upgrades_and_polls_once_per_connection(programs,
                                                                                   cloud):
    scale = 4
    cloud.control("POST", "user-channel/upgrades", {"statuses": [503, 503, 503]})
    agent, endpoint, token = start_agent(programs, cloud, scale)
    wait_for(lambda: CONNECTED in log_text(agent), what="the user channel")
    text = log_text(agent)
    connecting = [line for line in text.splitlines() if "[UserChannel] connecting to " in line]
    assert connecting and all("token=<redacted>" in line for line in connecting), connecting
    assert "/api/user-channel?token=<redacted>" in connecting[0]
    assert token not in text
    assert "connect failed: " in text and "reconnect in 1000ms" in text
    assert "reconnect in 2000ms" in text and "reconnect in 4000ms" in text

    attempts = [a for a in user_channel_status(cloud, endpoint)["attempts"]
                if a["endpoint"] == endpoint]
    assert [a["status"] for a in attempts[:4]] == [503, 503, 503, 101]
    # The lines above name the doubling delays; each attempt waits at least its delay (how much
    # longer a loaded machine takes to make the next attempt is no part of the behaviour).
    gaps = [b["time"] - a["time"] for a, b in zip(attempts, attempts[1:4])]
    for gap, want in zip(gaps, (1.0, 2.0, 4.0)):
        assert gap >= want / scale * 0.8, gaps

    # One pending poll and one active-transfer pass per connection, also after a reconnect.
    wait_for(lambda: journal_paths(cloud, "GET", "/api/support/log-requests/pending"),
             what="the pending poll")
    wait_for(lambda: journal_paths(cloud, "GET", "/api/transfers?active=true"),
             what="the transfer monitor pass")
    cloud.control("POST", "user-channel/close", {"endpoint": endpoint, "code": 1000,
                                                           "reason": "bye"})
    wait_for(lambda: log_text(agent).count(CONNECTED) == 2, what="the reconnection")
    wait_for(lambda: len(journal_paths(cloud, "GET", "/api/support/log-requests/pending")) == 2,
             what="the second pending poll")
    wait_for(lambda: len(journal_paths(cloud, "GET", "/api/transfers?active=true")) == 2,
             what="the second transfer monitor pass")
    assert "[UserChannel] closed by server: " in log_text(agent)
    # Text that is not JSON is dropped with a warning; the connection stays.
    cloud.control("POST", "user-channel/push", {"endpoint": endpoint, "text": "not json{"})
    wait_for(lambda: "[UserChannel] non-JSON msg: " in log_text(agent), what="the warning")
    assert "(9 bytes)" in log_text(agent)
    assert user_channel_status(cloud, endpoint)["connections"] == 1
    assert log_text(agent).count(CONNECTED) == 2


def test_pending_request_found_by_the_poll_is_processed(programs, cloud):
    programs.api_url = cloud.url
    # The request exists before the agent connects: the connection's poll finds it.
    agent, endpoint, _ = start_agent(programs, cloud, 4)
    wait_for(lambda: CONNECTED in log_text(agent), what="the user channel")
    cloud.control("POST", "support-logs/request",
                  {"endpoint": endpoint, "requestId": "polled-1"})
    cloud.control("POST", "user-channel/close", {"endpoint": endpoint})
    wait_for(lambda: support_requests(cloud)["polled-1"]["status"] == "complete",
             what="the polled request")


# ---------------------------------------------------------------- support logs

PLANTED = {
    "endpoint token": "ept_Pl4ntedT0kenValue",
    "bearer": "Bearer eyPlantedBearer.abc-def",
    "presigned signature": "X-Amz-Signature=deadbeefcafef00d",
    "private key": "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
}


def test_pushed_request_uploads_a_redacted_bundle(programs, cloud, tmp_path):
    agent, endpoint, _ = start_agent(programs, cloud, 4)
    log_dir = config_file(programs).parent
    (log_dir / "supervisor.log").write_text(
        "started\n"
        f"token {PLANTED['endpoint token']} in use\n"
        f"Authorization: {PLANTED['bearer']}\n"
        f"GET https://store/obj?X-Amz-Date=1&{PLANTED['presigned signature']}&x=1\n"
        f"-----BEGIN PRIVATE KEY----- {PLANTED['private key']}\n"
        "done\n")
    wait_for(lambda: CONNECTED in log_text(agent), what="the user channel")
    # The connection's own poll has answered before the requests exist, so only the pushes
    # below start work.
    wait_for(lambda: journal_paths(cloud, "GET", "/api/support/log-requests/pending"),
             what="the connection's pending poll")
    for rid in ("r1", "other-1"):
        cloud.control("POST", "support-logs/request",
                      {"endpoint": endpoint, "requestId": rid})
    push(cloud, endpoint, collect_push("ep-somebody-else", "other-1"))
    # An id that would change the request's path is refused before anything is sent.
    push(cloud, endpoint, collect_push(endpoint, "../../endpoints"))
    push(cloud, endpoint, collect_push(endpoint, "r1"))
    wait_for(lambda: support_requests(cloud)["r1"]["status"] == "complete", what="completion")

    calls = [(e["method"], e["path"].rsplit("/", 1)[-1]) for e in cloud.journal()
             if e["path"].startswith("/api/support/log-requests/r1/")]
    assert calls == [("POST", "claim"), ("PUT", "bundle"), ("POST", "complete")]
    put = next(e for e in cloud.journal() if e["path"] == "/api/support/log-requests/r1/bundle")
    assert put["headers"]["content-type"] == "application/gzip"
    assert put["headers"]["x-endpoint-token"]
    # The push for another endpoint started nothing.
    assert support_requests(cloud)["other-1"]["claims"] == 0
    support_calls = [e["path"] for e in cloud.journal()
                     if e["path"].startswith("/api/support/") or "endpoints/claim" in e["path"]]
    assert all(p.startswith(("/api/support/log-requests/r1/",
                             "/api/support/log-requests/pending")) for p in support_calls), \
        support_calls
    assert "[SupportLogs] claim declined for ../../endpoints: " in log_text(agent)

    status, _, bundle = cloud.request("GET", "/_control/support-logs/bundle?requestId=r1")
    assert status == 200
    path = tmp_path / "agent-logs.tar.gz"
    path.write_bytes(bundle if isinstance(bundle, bytes) else bundle.encode("latin-1"))
    data = path.read_bytes()
    done = support_requests(cloud)["r1"]["complete"]
    assert done == {"fileName": "agent-logs.tar.gz", "fileSize": len(data),
                    "sha256": hashlib.sha256(data).hexdigest()}

    listing = subprocess.run(["tar", "tzf", str(path)], capture_output=True, text=True,
                             check=True).stdout.split()
    assert listing[0] == "meta.json"
    assert "logs/supervisor.log" in listing
    for what, secret in PLANTED.items():
        found = subprocess.run(["zgrep", "-c", "-F", secret, str(path)], capture_output=True,
                               text=True)
        assert found.returncode == 1, f"{what} left in the bundle"
    assert subprocess.run(["zgrep", "-q", "-F", "started", str(path)]).returncode == 0
    assert b"PRIVATE KEY" not in gzip.decompress(data)


def test_upload_answered_500_or_302_fails_the_request(programs, cloud):
    agent, endpoint, _ = start_agent(programs, cloud, 4)
    wait_for(lambda: CONNECTED in log_text(agent), what="the user channel")
    for rid, status in (("r500", 500), ("r302", 302)):
        cloud.control("POST", "support-logs/request",
                      {"endpoint": endpoint, "requestId": rid})
        steps = [{"status": status, "headers": {"Location": "/elsewhere"}}] if status == 302 \
            else [{"status": status}]
        cloud.script("PUT", f"/api/support/log-requests/{rid}/bundle", steps)
        push(cloud, endpoint, collect_push(endpoint, rid))
        wait_for(lambda: support_requests(cloud)[rid]["status"] == "failed", what=f"{rid} fail")
        fails = journal_paths(cloud, "POST", f"/api/support/log-requests/{rid}/fail")
        assert len(fails) == 1
        assert json.loads(fails[0]["body"]) == {"errorCode": "LOG_UPLOAD_FAILED"}
        assert not journal_paths(cloud, "POST", f"/api/support/log-requests/{rid}/complete")
    assert log_text(agent).count("[SupportLogs] upload failed: ") == 2


# ---------------------------------------------------------------- relayed progress

def progress_of(programs, transfer_id):
    _, last = pipe_request(pipe_socket_path(programs.runtime_dir),
                           {"type": "get_transfer_progress", "transfer_id": transfer_id})
    body = last["body"]
    return body.get("data") if body.get("success") else None


def test_pushed_progress_of_another_endpoint_reaches_the_pipe(programs, cloud):
    agent, endpoint, _ = start_agent(programs, cloud, 4)
    wait_for(lambda: CONNECTED in log_text(agent), what="the user channel")
    own = {"type": "signaling", "data": {"type": "transfer-progress", "endpointId": endpoint,
                                         "transferId": "t-own", "completedChunks": 1}}
    other = {"type": "signaling", "data": {"type": "transfer-progress", "endpointId": "ep-x",
                                           "transferId": "t-other", "completedChunks": 2,
                                           "totalChunks": 5, "bytesTransferred": 100}}
    push(cloud, endpoint, own)
    push(cloud, endpoint, other)
    data = wait_for(lambda: progress_of(programs, "t-other"), what="the relayed progress")
    assert data["status"] == "transferring"
    assert (data["completedChunks"], data["totalChunks"], data["bytesTransferred"]) == (2, 5, 100)
    assert progress_of(programs, "t-own") is None


def test_a_senders_progress_reaches_the_receiving_agent(programs, cloud):
    """The stand-in pushes what a transfer's source reports on to the transfer's target, so the
    receiving agent holds the sender's figures; a report from an endpoint that is not the
    transfer's source goes nowhere."""
    agent, endpoint, _ = start_agent(programs, cloud, 4)
    wait_for(lambda: CONNECTED in log_text(agent), what="the user channel")
    sender, token = register_endpoint(cloud, "sender")
    stranger, stranger_token = register_endpoint(cloud, "stranger")
    for transfer_id in ("t-sent", "t-stranger"):
        status, _, body = cloud.request(
            "POST", "/api/transfers/p2p/record",
            json.dumps({"transferId": transfer_id, "sourceEndpointId": sender,
                        "targetEndpointId": endpoint, "fileName": "f.bin",
                        "fileSize": 48 * 1024 * 1024, "totalChunks": 12}),
            {"Content-Type": "application/json"})
        assert status == 200, body

    def progress(transfer_id, done, status="transferring"):
        return json.dumps({"type": "transfer-progress", "transferId": transfer_id,
                           "completedChunks": done, "totalChunks": 12, "status": status,
                           "bytesTransferred": done * 4 * 1024 * 1024, "speed": 2097152.0,
                           "eta": 20, "source": "sender"})

    async def report():
        await send_over_signaling(cloud, stranger, stranger_token, [progress("t-stranger", 5)])
        await send_over_signaling(cloud, sender, token, [progress("t-sent", 3)])

    asyncio.run(report())
    data = wait_for(lambda: progress_of(programs, "t-sent"), what="the sender's progress")
    assert data["status"] == "transferring", data
    assert (data["completedChunks"], data["totalChunks"], data["bytesTransferred"]) == \
        (3, 12, 3 * 4 * 1024 * 1024), data
    assert progress_of(programs, "t-stranger") is None


# ---------------------------------------------------------------- folder watching

def watched(agent):
    """True once both shares (the test's and the default one) are watched."""
    return "[FolderWatch] Now watching: " in log_text(agent) and "(total: 2)" in log_text(agent)


def test_new_file_sends_one_signature_update(programs, cloud, tmp_path):
    share = tmp_path / "share"
    share.mkdir()
    agent, endpoint, _ = start_agent(programs, cloud, 1, shares=[("docs", share)])
    wait_for(lambda: watched(agent), what="the watch")
    wait_for(lambda: cloud.signaling_connected(endpoint), what="signaling")
    before = last_seq(cloud, endpoint)
    touched = time.time()
    (share / "new").write_text("x")
    updates = wait_for(lambda: signature_updates(cloud, endpoint, before), what="the update")
    sent_at, value = updates[0]
    assert re.fullmatch(r"[0-9a-f]{64}", value["signature"]["signature"]), value
    assert 0.4 <= sent_at - touched <= 2.5, sent_at - touched
    # A second change is the second update: the first touch sent exactly one.
    (share / "second").write_text("y")
    wait_for(lambda: len(signature_updates(cloud, endpoint, before)) >= 2, what="the next one")
    assert len(signature_updates(cloud, endpoint, before)) == 2


def coalesced_reports(changes, quiet, longest):
    """When a folder changed at |changes| (sorted times) is reported: a burst ends |quiet| after
    its last change or |longest| after its first, whichever comes first."""
    reports = []
    first = last = None
    for t in changes:
        if first is not None and min(last + quiet, first + longest) <= t:
            reports.append(min(last + quiet, first + longest))
            first = None
        if first is None:
            first = t
        last = t
    reports.append(min(last + quiet, first + longest))
    return reports


def test_continuous_changes_are_reported_at_the_longest_wait_and_after_the_last(
        programs, cloud, tmp_path):
    # Changes every 100 ms for 65 s: reports near 30 s and 60 s after the first change and one
    # 500 ms after the last. A loaded machine may pause this loop past the quiet period now and
    # then, so the reports are compared with those the changes as made call for.
    quiet, longest = 0.5, 30.0
    share = tmp_path / "share"
    share.mkdir()
    agent, endpoint, _ = start_agent(programs, cloud, 1, shares=[("docs", share)])
    wait_for(lambda: watched(agent), what="the watch")
    wait_for(lambda: cloud.signaling_connected(endpoint), what="signaling")
    before = last_seq(cloud, endpoint)
    writes = []
    first = time.time()
    while time.time() - first < 65:
        (share / "f").write_text("x" * (len(writes) % 50 + 1))
        writes.append(time.time())
        time.sleep(0.1)
    wait_for(lambda: any(t >= writes[-1] for t, _ in signature_updates(cloud, endpoint, before)),
             what="the report after the last change")
    got = [t for t, _ in signature_updates(cloud, endpoint, before)]
    want = coalesced_reports(writes, quiet, longest)
    # A pause close to the quiet period may or may not end a burst.
    unsure = sum(1 for a, b in zip(writes, writes[1:]) if abs((b - a) - quiet) < 0.15)
    assert abs(len(got) - len(want)) <= unsure, (got, want)
    if unsure == 0:
        for g, w in zip(got, want):
            assert abs(g - w) < 1.5, (got, want)
    assert len(want) >= 3 and len(got) <= len(writes) // 20, (got, want)


def test_share_over_the_entry_cap_sends_the_uncached_marker(programs, cloud, tmp_path):
    share = tmp_path / "big"
    share.mkdir()
    for n in range(100_001):
        (share / f"{n}").touch()
    agent, endpoint, _ = start_agent(programs, cloud, 10, shares=[("big", share)])
    wait_for(lambda: watched(agent), timeout=120, what="the watch")
    wait_for(lambda: cloud.signaling_connected(endpoint), what="signaling")
    before = last_seq(cloud, endpoint)
    (share / "0").write_text("changed")
    updates = wait_for(lambda: signature_updates(cloud, endpoint, before), timeout=60,
                       what="the marker")
    assert updates[0][1]["signature"]["signature"] == "tarnbeck-uncached-folder-change-1"
    assert "[FolderWatch] Signature cap reached for " in log_text(agent)
    assert "file count exceeds cap (100000)" in log_text(agent)


def log_time(line):
    """The timestamp at the start of a log line, in seconds."""
    stamp = line.split()[0].rstrip("Z")
    whole, _, fraction = stamp.partition(".")
    return time.mktime(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + float("0." + (fraction or "0"))


def test_share_served_after_a_heartbeat_is_watched_after_the_start_delay(programs, cloud,
                                                                         tmp_path):
    scale = 10  # the 2 s start delay takes 0.2 s
    share = tmp_path / "later"
    agent, endpoint, _ = start_agent(programs, cloud, scale, shares=[("later", share)])
    wait_for(lambda: "(total: 1)" in log_text(agent), what="the default share's watch")
    assert "Now watching" not in log_text(agent).split("(total: 1)", 1)[1]
    share.mkdir()
    wait_for(lambda: "(total: 2)" in log_text(agent), timeout=60, what="the new share's watch")
    lines = log_text(agent).splitlines()
    now_watching = next(x for x in lines if "(total: 2)" in x)
    key = now_watching.split("Now watching: ", 1)[1].split(" ", 1)[0]
    # The first schedule of the new share (a later heartbeat may schedule it again while it
    # waits; that start is dropped).
    scheduled = log_time(next(x for x in lines if f"Scheduling watch for {key} " in x))
    synced = [log_time(x) for x in lines if "[Daemon] Heartbeat sync: " in x]
    assert synced and synced[0] <= scheduled
    assert 2.0 / scale * 0.9 <= log_time(now_watching) - scheduled <= 2.0 / scale + 1.0
    before = last_seq(cloud, endpoint)
    (share / "f").write_text("x")
    wait_for(lambda: signature_updates(cloud, endpoint, before), what="an update of the share")
