"""Folder-sync serving in a real agent: a peer whose inbound pair the heartbeat lists (signed by
the organisation key the agent pins) asks the agent for plans and deletes in its share, made of
real files, through tarnbeck-peer-probe; the peer's run shows in the agent's live sync activity
(the pipe's status and the "sync-progress" messages the stand-in records)."""
import json
import os
import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from agent_helpers import log_text, start_paired_agents, stop_agents, wait_for
from conftest import StandIn
from org_key import OrgKey, peer_binding, task_auth
from pipe_client import pipe_request, pipe_socket_path

PAIR = "pair-serve"
NOT_REGISTERED = "Sync pair is not registered on this endpoint"
# Heartbeats every 6 s (the pair list follows them); the signaling keep-alive stays slow enough
# that the connection carrying "sync-progress" holds under load.
SCALE = {"TARNBECK_DAEMON_TIME_SCALE": "20"}


@dataclass
class Served:
    cloud: object
    requester: object      # Programs of the requesting agent (its identity speaks)
    target: object         # Programs of the serving agent
    target_proc: object
    target_id: str         # the serving endpoint's id
    address: str           # the serving node's multiaddr with its peer id
    share: Path            # the serving agent's share folder
    source_share_id: str
    target_share_id: str
    scratch: Path


def _api(cloud, path):
    status, _, body = cloud.request("GET", path)
    assert status == 200, (path, status, body)
    return json.loads(body)["data"]


def _endpoints(cloud, names):
    def listed():
        rows = {r["name"]: r for r in _api(cloud, "/api/endpoints/peers")}
        ready = all(n in rows and rows[n].get("peerId") and rows[n].get("multiaddrs")
                    for n in names)
        return rows if ready else None
    return wait_for(listed, what="the agents in the peer list")


def _address(record):
    tcp = [m for m in json.loads(record["multiaddrs"]) if "/tcp/" in m][0]
    return tcp.replace("/ip4/0.0.0.0/", "/ip4/127.0.0.1/") + "/p2p/" + record["peerId"]


def _share_id(cloud, endpoint_id):
    def found():
        return next((s["id"] for s in _api(cloud, "/api/shares")
                     if s["endpointId"] == endpoint_id), None)
    return wait_for(found, what=f"the share of {endpoint_id}")


def _config(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def _probe(served, request, pair=PAIR):
    """Sends |request| (a folder-sync request object) as the requesting agent's peer and
    returns the probe's line: {"ok", "success", "error", "response"}."""
    request = dict(request)
    if "syncPairId" in request:
        request["syncPairId"] = pair
    path = served.scratch / "request.json"
    path.write_text(json.dumps(request))
    tool = served.requester.binary_dir / "apps/endpoint/agent/tarnbeck-peer-probe"
    done = subprocess.run([str(tool), str(_config(served.requester)), served.address,
                           "--folder-sync", "@" + str(path)],
                          capture_output=True, text=True, timeout=120,
                          env=served.requester.env())
    assert done.stdout, done.stderr
    line = json.loads(done.stdout)
    assert line["ok"] is True, line
    return line


def _ask(served, request):
    """The serving agent's answer to |request|, which must succeed."""
    line = _probe(served, request)
    assert line["success"] is True, line
    return line["response"]


def _manifest(served, files=(), direction="push", snapshot=(), sync_delete=False,
              run_id=None):
    m = {"action": "sync_manifest", "syncPairId": PAIR, "direction": direction,
         "sourceShareId": served.source_share_id, "sourceShareName": "Outbox",
         "targetShareId": served.target_share_id, "files": list(files),
         "snapshotFiles": list(snapshot), "syncDelete": sync_delete}
    if run_id:
        m["syncRunId"] = run_id
    return m


def _entry(path, size=0, mtime=1_700_000_000, is_dir=False, content_hash=None):
    e = {"path": path, "size": size, "mtime": mtime, "mtime_ns": mtime * 1_000_000_000,
         "is_dir": is_dir}
    if content_hash:
        e["content_hash"] = content_hash
    return e


def _write(root, rel, data):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


def _status(served):
    _, answer = pipe_request(pipe_socket_path(served.target.runtime_dir),
                             {"type": "get_status"})
    return answer


def _find_key(value, key):
    if isinstance(value, dict):
        if key in value:
            return value[key]
        value = list(value.values())
    if isinstance(value, list):
        for v in value:
            found = _find_key(v, key)
            if found is not None:
                return found
    return None


@pytest.fixture(scope="module")
def served(binary_dir, tmp_path_factory):
    root = tmp_path_factory.mktemp("serving")
    folders = {"serve-a": root / "a-Outbox", "serve-b": root / "b-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    (root / "scratch").mkdir()
    with StandIn.start(root / "cloud") as cloud:
        started = start_paired_agents(binary_dir, root, cloud,
                                      [("serve-a", "Outbox", folders["serve-a"]),
                                       ("serve-b", "Inbox", folders["serve-b"])],
                                      env=SCALE)
        try:
            eps = _endpoints(cloud, ["serve-a", "serve-b"])
            ep_a, ep_b = eps["serve-a"], eps["serve-b"]
            source_share = _share_id(cloud, ep_a["id"])
            target_share = _share_id(cloud, ep_b["id"])
            org = OrgKey()
            scope = {"sourceEndpointId": ep_a["id"], "sourcePeerId": ep_a["peerId"],
                     "sourceX25519PublicKey": None, "sourceShareId": source_share,
                     "targetEndpointId": ep_b["id"], "targetPeerId": ep_b["peerId"],
                     "targetX25519PublicKey": ep_b["x25519PublicKey"],
                     "targetShareId": target_share, "direction": "bidirectional",
                     "syncDelete": True, "scheduleSecs": None, "maxBandwidthMbps": None,
                     "syncMethod": "p2p"}
            for ep in (ep_a, ep_b):
                cloud.set_peer_binding(ep["id"], "challenge-" + ep["id"],
                                       peer_binding(org, "challenge-" + ep["id"], "org-1",
                                                    ep["id"], ep["peerId"]))
            cloud.set_heartbeat_answer(
                ep_b["id"], epkPublicKey=org.public_b64(), orgId="org-1",
                inboundSyncPairs=[{"id": PAIR, "localShareId": target_share,
                                   "remoteEndpointId": ep_a["id"],
                                   "remotePeerId": ep_a["peerId"],
                                   "epkTaskAuth": task_auth(org, "org-1", "sync", PAIR, 1, scope),
                                   "epkTaskRevision": 1}])
            programs_a, _ = started["serve-a"]
            programs_b, proc_b = started["serve-b"]
            yield Served(cloud=cloud, requester=programs_a, target=programs_b,
                         target_proc=proc_b, target_id=ep_b["id"], address=_address(ep_b),
                         share=folders["serve-b"], source_share_id=source_share,
                         target_share_id=target_share, scratch=root / "scratch")
        finally:
            stop_agents(started)


@pytest.fixture
def share(served):
    """The serving agent's share folder, emptied, once its inbound pair admits the requester."""
    for entry in served.share.iterdir():
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()

    def admitted():
        line = _probe(served, _manifest(served))
        return line if line["success"] else None
    wait_for(admitted, timeout=90, what="the inbound pair admitting the requester")
    return served.share


def test_empty_manifest_against_empty_share_plans_nothing(served, share):
    answer = _ask(served, _manifest(served))
    assert answer.pop("error", None) is None, answer
    assert answer == {"success": True, "filesNeeded": [], "filesToSend": [], "filesToDelete": [],
                      "dirsNeeded": [], "deletesOnTarget": []}
    # A pair this agent does not list is still refused by the node's pair check.
    line = _probe(served, _manifest(served), pair="pair-unknown")
    assert line["success"] is False and NOT_REGISTERED in line["error"], line


def test_collisions_and_type_conflicts_are_quarantined(served, share):
    _write(share, "docs/b.txt", "b")
    _write(share, "thing/inside.txt", "x")
    plan = _ask(served, _manifest(served, files=[
        _entry("Docs", is_dir=True), _entry("Docs/a.txt", size=1), _entry("thing", size=3)]))
    assert [(q["path"], q["code"]) for q in plan["quarantined"]] == [
        ("thing", "path_type_conflict"), ("Docs", "name_collision"),
        ("docs", "name_collision")]
    assert plan["filesNeeded"] == [] and plan["dirsNeeded"] == []
    assert not (share / "Docs").exists()
    assert (share / "thing" / "inside.txt").read_text() == "x"


def test_bidirectional_conflict_backs_up_the_share_copy(served, share):
    here = _write(share, "f", "share copy")
    mtime = int(os.stat(here).st_mtime)
    plan = _ask(served, _manifest(served, direction="bidirectional", files=[
        _entry("f", size=12, mtime=mtime + 100, content_hash="9" * 64)]))
    assert plan["filesNeeded"] == ["f"]
    backups = [p.name for p in share.iterdir() if p.name != "f"]
    assert len(backups) == 1 and re.fullmatch(r"f\.sync-conflict-\d+-\d+", backups[0]), backups
    assert (share / backups[0]).read_text() == "share copy"
    assert here.read_text() == "share copy"


def test_large_survivor_is_deleted_only_with_a_matching_proof(served, share):
    big = _write(share, "big.bin", os.urandom(100_000))
    proof = subprocess.run(["b3sum", "--no-names", str(big)], capture_output=True, text=True,
                           check=True).stdout.strip()
    record = {"path": "big.bin", "size": 100_000, "mtime": int(os.stat(big).st_mtime),
              "syncedAt": 1_700_000_000}
    for strong, deleted in ((proof, True), ("0" * 64, False)):
        plan = _ask(served, _manifest(served, direction="bidirectional", sync_delete=True,
                                      snapshot=[dict(record, strongHash=strong)]))
        if deleted:
            assert plan["deletesOnTarget"] == ["big.bin"], plan
            assert "quarantined" not in plan
        else:
            assert plan["deletesOnTarget"] == [], plan
            assert plan["filesToSend"] == ["big.bin"]
            assert plan["filesToSendSizes"] == {"big.bin": 100_000}
            assert [(q["path"], q["code"]) for q in plan["quarantined"]] == [
                ("big.bin", "ambiguous_edit_delete")]
    assert big.stat().st_size == 100_000  # planning never deletes


def test_deletes_run_deepest_first_and_stay_inside_the_share(served, share, tmp_path):
    _write(share, "a/b/c.txt", "c")
    _write(share, "a/keep.txt", "k")
    answer = _ask(served, {"action": "delete_files", "syncPairId": PAIR,
                           "targetShareId": served.target_share_id,
                           "files": ["a", "a/b", "a/b/c.txt"]})
    assert answer["deletedCount"] == 3 and answer["preservedPaths"] == ["a"], answer
    assert not (share / "a" / "b").exists()
    assert (share / "a" / "keep.txt").read_text() == "k"

    outside = tmp_path / "outside"
    secret = _write(outside, "secret.txt", "keep me")
    os.symlink(outside, share / "out")
    answer = _ask(served, {"action": "delete_files", "syncPairId": PAIR,
                           "targetShareId": served.target_share_id,
                           "files": ["out/secret.txt"]})
    assert answer["deletedCount"] == 0, answer
    assert secret.read_text() == "keep me"
    wait_for(lambda: "Delete path resolves outside Share boundary"
             in log_text(served.target_proc), what="the refusal in the agent's log")


def test_inbound_run_shows_in_the_live_sync_activity(served, share):
    _write(share, "outgoing.txt", "from the share")
    mark = max((f["seq"] for f in served.cloud.signaling_frames()), default=0)
    plan = _ask(served, _manifest(served, direction="bidirectional", run_id="run-live-1",
                                  files=[_entry("incoming.txt", size=5)]))
    assert plan["filesNeeded"] == ["incoming.txt"]
    assert plan["filesToSend"] == ["outgoing.txt"]
    # The run is live on the serving agent (it waits for the requester's files)...
    wait_for(lambda: _find_key(_status(served), "active_sync_runs") == 1,
             what="the inbound run among the active sync runs")
    frames = served.cloud.wait_signaling(endpoint=served.target_id, direction="in", type="text",
                                         contains='"activityId":"run-live-1"', after=mark)
    progress = json.loads(frames[0]["data"])
    assert progress["type"] == "sync-progress", progress
    assert progress["syncPairId"] == PAIR and progress["localRole"] == "target", progress

    # ... until the requester completes it.
    done = _ask(served, {"action": "sync_complete", "transferId": "t-live",
                         "syncRunId": "run-live-1", "totalFiles": 1, "totalBytes": 5})
    assert done["completed"] is True
    frames = served.cloud.wait_signaling(endpoint=served.target_id, direction="in", type="text",
                                         contains='"phase":"completed"', after=mark)
    final = json.loads(frames[0]["data"])
    assert final["activityId"] == "run-live-1" and final["plannedReceiveFiles"] == 1, final
    assert final["plannedFiles"] == 2, final
    wait_for(lambda: _find_key(_status(served), "active_sync_runs") == 0,
             what="no active sync run left")
