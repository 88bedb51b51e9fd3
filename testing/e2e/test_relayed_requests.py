"""Relayed endpoint requests and cloud share management, driven through real agents and the
cloud stand-in: the stand-in pushes "endpoint-request" frames on the agent's signaling
connection and journals its "endpoint-response"; a NAS is simulated by rooting the machine
facts (TARNBECK_MACHINE_ROOT) in a test folder that holds its marker file and volumes; request
envelopes are signed with an organisation key of the test (org_key.py).

The daemon's time scale setting speeds the heartbeat and the 120 s wait for the shares worker."""
import json
import os
import subprocess
import tomllib
from pathlib import Path

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config
from conftest import Programs
from org_key import OrgKey

AGENT = "tarnbeck-agent"
BROWSE = "/tarnbeck/browse/1.0.0"
COMMAND = "/tarnbeck/command/1.0.0"
# 120 s of waiting for the shares worker take 1.2 s.
SCALE = "100"


def config_file(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def ordered(frame_text):
    """The "response" of an endpoint-response frame's text with its keys in written order."""
    return json.loads(frame_text, object_pairs_hook=lambda pairs: pairs)


def response_keys(cloud, endpoint, request_id):
    """The keys of the journaled response to |request_id|, in the order the agent wrote them."""
    for frame in cloud.signaling_frames(endpoint):
        if frame["direction"] != "in" or f'"requestId":"{request_id}"' not in frame["data"]:
            continue
        message = dict(ordered(frame["data"]))
        return [k for k, _ in message["response"]]
    raise AssertionError(f"no response to {request_id}")


def make_machine(root, nas, volumes=("photos", "music")):
    """A machine root; a NAS gets its marker file and folders on /volume1."""
    root.mkdir(parents=True, exist_ok=True)
    if nas:
        (root / "proc").mkdir(exist_ok=True)
        (root / "proc" / "syno_platform").write_text("")
        for name in volumes:
            folder = root / "volume1" / name
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"{name}.txt").write_text(name)
    return root


def require_handler(proc):
    """Waits until the agent runs its cloud task handler, which answers the relayed requests:
    a paired agent always starts it, so one that does not has failed."""
    wait_for(lambda: "[Agent] Handler started" in log_text(proc), timeout=60,
             what="the agent's cloud task handler")


class Agent:
    def __init__(self, programs, proc):
        self.programs = programs
        self.proc = proc

    @property
    def config(self):
        return tomllib.loads(config_file(self.programs).read_text())

    @property
    def endpoint(self):
        return self.config["endpoint_id"]

    def share_id(self, name):
        return next(s["id"] for s in self.config.get("authorized_shares", []) if s["name"] == name)


def start_agent(programs, cloud, machine, shares=(), extra_config="", name="box"):
    programs.api_url = cloud.url
    path = write_paired_config(programs, cloud, name=name, shares=shares)
    if extra_config:
        path.write_text(path.read_text() + extra_config)
    env = {"TARNBECK_DAEMON_TIME_SCALE": SCALE, "TARNBECK_MACHINE_ROOT": str(machine)}
    proc = programs.start(AGENT, "dev", env=env)
    wait_for(lambda: RUNNING in log_text(proc), timeout=60, what=f"agent {name}")
    require_handler(proc)
    agent = Agent(programs, proc)
    wait_for(lambda: cloud.signaling_connected(agent.endpoint), what="the signaling connection")
    return agent


def relay(cloud, agent, request_id, protocol, request, epk_auth=None):
    return cloud.relay(agent.endpoint, request_id, protocol, request, epk_auth)


def share_requests(cloud, after=0):
    """(method, path) of the requests to the share routes, after journal position |after|."""
    return [(e["method"], e["path"]) for e in cloud.journal()[after:]
            if e["path"].startswith("/api/shares")]


# ---------------------------------------------------------------------------------------------
# Relayed requests with no organisation key pinned
# ---------------------------------------------------------------------------------------------

def test_relayed_requests_run_through_the_share_handlers(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    (docs / "sub").mkdir(parents=True)
    (docs / "b.txt").write_text("bb")
    (docs / "a.txt").write_text("a")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret.txt").write_text("secret")
    os.symlink(tmp_path / "outside", docs / "link")
    agent = start_agent(programs, cloud, make_machine(tmp_path / "machine", nas=False),
                        shares=[("docs", str(docs))])
    share = agent.share_id("docs")
    wait_for(lambda: f"[Agent] Registering Share: id={share}" in log_text(agent.proc),
             what="the share registered with the handler")

    assert relay(cloud, agent, "r", "/x", {}) == {"error": "Unknown protocol: /x",
                                                  "success": False}
    assert response_keys(cloud, agent.endpoint, "r") == ["error", "success"]

    listed = relay(cloud, agent, "list", BROWSE,
                   {"action": "list", "shareId": share, "path": ""})
    assert listed["success"] is True, listed
    assert sorted(f["name"] for f in listed["files"]) == ["a.txt", "b.txt", "link", "sub"]
    keys = response_keys(cloud, agent.endpoint, "list")
    assert keys == sorted(keys)

    for request_id, path in [("up", "../outside"), ("via-link", "link/secret.txt")]:
        refused = relay(cloud, agent, request_id, BROWSE,
                        {"action": "stat", "shareId": share, "path": path})
        assert refused["success"] is False, refused
    assert relay(cloud, agent, "up2", BROWSE,
                 {"action": "list", "shareId": share, "path": "../outside"})["error"] == \
        "Path traversal not allowed"
    deleted = relay(cloud, agent, "del", "/tarnbeck/fileops/1.0.0",
                    {"operation": "delete", "shareId": share, "path": "link/secret.txt"})
    assert deleted["success"] is False
    assert (tmp_path / "outside" / "secret.txt").exists()

    assert relay(cloud, agent, "status", COMMAND, {"action": "get-share-management-status"}) == \
        {"data": {"enabled": False, "supported": False}, "success": True}
    assert "[Agent] Endpoint request r (/x) handled" in log_text(agent.proc)

    # The package scan of a share folder: the figures of the agent's own share-link command.
    scanned = relay(cloud, agent, "scan", COMMAND, {
        "action": "scan-folder",
        "payload": {"shareId": share, "path": "", "packageIndexVersion": 1}})
    plan = json.loads(programs.run(AGENT, "share-link", "calculate-zip-size",
                                   "--source", docs).stdout)
    assert scanned["success"] is True, scanned
    assert scanned["data"]["archiveSize"] == plan["zip_size"]
    assert scanned["data"]["totalFiles"] == plan["total_files"]
    assert scanned["data"]["totalSize"] == plan["total_bytes"]
    assert scanned["data"]["totalEntries"] >= plan["total_files"]


# ---------------------------------------------------------------------------------------------
# Relayed requests with an organisation key pinned
# ---------------------------------------------------------------------------------------------

def start_pinned_agent(programs, cloud, machine, key, org_id=None):
    """An agent of an endpoint the stand-in knows, whose "config.toml" and heartbeat answers
    both pin |key|."""
    status, _, body = cloud.request("POST", "/api/endpoints/register-authenticated",
                                    json.dumps({"endpointName": "box", "endpointType": "desktop"}),
                                    {"Content-Type": "application/json"})
    assert status == 200, body
    data = json.loads(body)["data"]
    endpoint, token = data["endpoint"]["id"], data["endpointToken"]
    cloud.set_heartbeat_answer(endpoint, epkRequired=True, epkPublicKey=key.public_b64(),
                               orgId=org_id)
    programs.api_url = cloud.url
    path = config_file(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'api_url = "{cloud.url}"\nendpoint_token = "{token}"\n'
                    f'endpoint_id = "{endpoint}"\nendpoint_name = "box"\n'
                    f'epk_pinned_key = "{key.public_b64()}"\n')
    path.chmod(0o600)
    env = {"TARNBECK_DAEMON_TIME_SCALE": SCALE, "TARNBECK_MACHINE_ROOT": str(machine)}
    proc = programs.start(AGENT, "dev", env=env)
    wait_for(lambda: RUNNING in log_text(proc), timeout=60, what="the agent")
    require_handler(proc)
    agent = Agent(programs, proc)
    wait_for(lambda: cloud.signaling_connected(endpoint), what="the signaling connection")
    return agent


def test_with_a_key_pinned_requests_must_be_signed_once(programs, cloud, tmp_path):
    key = OrgKey()
    agent = start_pinned_agent(programs, cloud, make_machine(tmp_path / "machine", nas=False), key)
    request = {"action": "get-share-management-status"}
    # The daemon gives the handler the pinned key before it serves any request.
    assert relay(cloud, agent, "u1", COMMAND, request) == \
        {"error": "TarnSignet signature required", "success": False}

    signed = key.envelope(agent.endpoint, COMMAND, request)
    assert relay(cloud, agent, "s1", COMMAND, request, signed) == \
        {"data": {"enabled": False, "supported": False}, "success": True}
    assert relay(cloud, agent, "s2", COMMAND, request, signed) == \
        {"error": "EPK_REPLAY_DETECTED: Duplicate nonce detected", "success": False}

    delegated = key.envelope(agent.endpoint, COMMAND, request)
    delegated["grant"] = {"version": 1, "orgId": "org-1", "grantId": "g", "agentPublicKey":
                          key.public_b64(), "scope": {"kinds": ["command"]}, "notBefore": 0,
                          "expiresAt": 1, "label": "", "signature": "AA=="}
    assert relay(cloud, agent, "d1", COMMAND, request, delegated) == \
        {"error": "EPK_GRANT_INVALID: organization identity is unavailable", "success": False}


# ---------------------------------------------------------------------------------------------
# Cloud share management on a NAS
# ---------------------------------------------------------------------------------------------

def sync_shares(cloud, agent, request_id, shares):
    return relay(cloud, agent, request_id, COMMAND,
                 {"action": "sync-shares", "payload": {"shares": shares}})


def test_a_nas_without_a_shares_table_refuses_share_management(programs, cloud, tmp_path):
    agent = start_agent(programs, cloud, make_machine(tmp_path / "machine", nas=True))
    assert relay(cloud, agent, "st", COMMAND, {"action": "get-share-management-status"}) == \
        {"data": {"enabled": False, "supported": True}, "success": True}
    answer = sync_shares(cloud, agent, "sync", [])
    assert answer["code"] == "CLOUD_SHARE_MANAGEMENT_DISABLED", answer
    assert answer["success"] is False


def _peer_probe(programs, config, target, share_id):
    tool = programs.binary_dir / "apps/endpoint/agent/tarnbeck-peer-probe"
    done = subprocess.run([str(tool), str(config), target, share_id], capture_output=True,
                          text=True, timeout=60, env=programs.env())
    assert done.stdout, done.stderr
    return json.loads(done.stdout)


def _tcp_target(cloud, peer_id):
    def listed():
        _, _, body = cloud.request("GET", "/api/endpoints/peers")
        return next((r for r in json.loads(body)["data"] if r.get("peerId") == peer_id), None)
    row = wait_for(listed, what="the NAS in the peer list")
    tcp = [m for m in json.loads(row["multiaddrs"]) if "/tcp/" in m][0]
    return tcp.replace("/ip4/0.0.0.0/", "/ip4/127.0.0.1/") + f"/p2p/{peer_id}"


def _signature_update_sent(cloud, endpoint, share_id):
    for frame in cloud.signaling_frames(endpoint):
        text = frame.get("data") or ""
        if frame["direction"] == "in" and '"signature-update"' in text and share_id in text:
            return True
    return False


def test_sync_shares_on_a_nas(binary_dir, cloud, tmp_path):
    machine = make_machine(tmp_path / "machine", nas=True, volumes=("photos", "music", "video",
                                                                    "extra"))
    volume = machine / "volume1"
    os.symlink(volume / "photos", volume / "alias")
    (tmp_path / "elsewhere").mkdir()
    viewer_programs = Programs(binary_dir, tmp_path / "viewer")
    nas_programs = Programs(binary_dir, tmp_path / "nas")
    try:
        viewer = start_agent(viewer_programs, cloud, make_machine(tmp_path / "plain", nas=False),
                             name="viewer")
        nas = start_agent(nas_programs, cloud, machine, name="nas",
                          extra_config="\n[shares]\nauto_authorize = true\n")
        wait_for(lambda: "[PeerGate] Authorized 2 paired peer(s)" in log_text(nas.proc),
                 what="the NAS admitting the viewer")
        # The heartbeats carry no share list from here on, so only the reconciliations change
        # which folders are watched.
        cloud.set_heartbeat_answer(nas.endpoint, shares=None)

        # Two folders: two shares created, saved, registered and served.
        mark = len(cloud.journal())
        answer = sync_shares(cloud, nas, "two", [
            {"name": "Photos", "localPath": str(volume / "photos")},
            {"id": None, "name": "Music", "localPath": str(volume / "music")}])
        assert answer["success"] is True, answer
        # The default share that the first start made on the first volume stays beside them.
        assert [s["name"] for s in answer["shares"]] == ["Photos", "Music", "TarnBeck"]
        assert answer["shares"][2]["localPath"] == str(volume / "tarnbeck")
        assert [m for m, _ in share_requests(cloud, mark)].count("POST") == 2
        stored = {s["id"]: s["local_path"] for s in nas.config["authorized_shares"]}
        for share in answer["shares"]:
            assert stored[share["id"]] == share["localPath"]
        peer_line = "P2P node started with peer ID: "
        text = log_text(nas.proc)
        peer_id = text[text.index(peer_line) + len(peer_line):].split("\n", 1)[0].strip()
        target = _tcp_target(cloud, peer_id)
        for share, file_name in zip(answer["shares"], ["photos.txt", "music.txt"]):
            seen = _peer_probe(viewer_programs, config_file(viewer_programs), target, share["id"])
            assert seen["success"] is True, seen
            assert seen["files"] == [file_name]
        # Both new folders are watched: a change in one reaches the cloud as its signature.
        photos_id, music_id = answer["shares"][0]["id"], answer["shares"][1]["id"]
        for share_id in (photos_id, music_id):
            wait_for(lambda: f"[FolderWatch] Now watching: {share_id}:/" in log_text(nas.proc),
                     what=f"the watch of {share_id}")
        (volume / "photos" / "new.txt").write_text("new")
        wait_for(lambda: _signature_update_sent(cloud, nas.endpoint, photos_id),
                 what="the signature update of the new photo folder")

        # One folder named twice, once through a link.
        dup = sync_shares(cloud, nas, "dup", [
            {"name": "Photos", "localPath": str(volume / "photos")},
            {"name": "Alias", "localPath": str(volume / "alias")}])
        assert dup["error"] == "Duplicate share path: " + str((volume / "photos").resolve())

        # The third of three new shares cannot be created: the run's two are deleted again.
        before = config_file(nas_programs).read_bytes()
        kept = [{"id": s["id"], "name": s["name"], "localPath": s["localPath"]}
                for s in answer["shares"]]
        cloud.script("POST", "/api/shares",
                     [{}, {}, {"status": 507, "json": {"success": False,
                                                       "error": "Quota exceeded"}}])
        mark = len(cloud.journal())
        failed = sync_shares(cloud, nas, "three", kept + [
            {"name": n, "localPath": str(volume / n)} for n in ("video", "extra")] + [
            {"name": "More", "localPath": str(volume / "photos" / ".." / "music" / "..")}])
        # (the last entry is the volume root itself: refused once the cloud's shares are listed,
        # before anything is created or deleted)
        assert failed == {"error": f"Share path {volume.resolve()} is not inside a NAS volume",
                          "success": False}
        assert [m for m, _ in share_requests(cloud, mark)] == ["GET"]
        mark = len(cloud.journal())
        failed = sync_shares(cloud, nas, "three", kept + [
            {"name": n, "localPath": str(volume / n)} for n in ("video", "extra")] + [
            {"name": "Alias2", "localPath": str(tmp_path / "elsewhere")}])
        assert failed["error"].endswith("is not inside a NAS volume")
        assert [m for m, _ in share_requests(cloud, mark) if m != "GET"] == []
        mark = len(cloud.journal())
        (volume / "third").mkdir()
        failed = sync_shares(cloud, nas, "three-b", kept + [
            {"name": n, "localPath": str(volume / n)} for n in ("video", "extra", "third")])
        assert failed == {"error": "Quota exceeded", "success": False}
        calls = share_requests(cloud, mark)
        # The cloud's shares listed first (the agent's own share sync may list them too).
        assert calls[0][0] == "GET", calls
        assert [m for m, _ in calls if m != "GET"] == ["POST", "POST", "POST", "DELETE", "DELETE"]
        created = {p.rsplit("/", 1)[1] for m, p in calls if m == "DELETE"}
        assert not created & {s["id"] for s in answer["shares"]}
        assert config_file(nas_programs).read_bytes() == before

        # A worker held up by the cloud: the handler stops waiting after 120 s (sped up).
        cloud.script("GET", "/api/shares/endpoint/*", [{"hold": "list"}])
        slow = sync_shares(cloud, nas, "slow", kept)
        cloud.release("list")
        assert slow == {"code": "SHARE_RECONCILIATION_TIMEOUT",
                        "error": "Share reconciliation timed out", "success": False}

        # Music left out: its cloud share goes and so does its watch.
        one = sync_shares(cloud, nas, "one", [kept[0]])
        assert [s["id"] for s in one["shares"]] == [photos_id, answer["shares"][2]["id"]], one
        wait_for(lambda: f"[FolderWatch] Removing watcher for deleted share: {music_id}:/"
                 in log_text(nas.proc), what="the watch of the removed share to stop")
    finally:
        viewer_programs.stop_all()
        nas_programs.stop_all()
