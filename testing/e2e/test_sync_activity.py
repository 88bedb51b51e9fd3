"""Sync pairs through real agents and the cloud stand-in: the outbound pairs and manual triggers
a heartbeat answer sets up, and the inbound pair table that decides which peers' folder-sync
requests pass the pair check, with and without the organisation's signed task authorisations."""
import json
import subprocess

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config
from conftest import Programs
from org_key import OrgKey, peer_binding, task_auth

# A request that passes the pair check reaches the agent's folder-sync serving, which knows no
# share "share-b" (the pair's share exists only in these heartbeat answers).
SERVED = "Target share not found"
NOT_REGISTERED = "Sync pair is not registered on this endpoint"


def _start(programs, cloud, name):
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name=name)
    agent = programs.start("tarnbeck-agent", "dev", env={"TARNBECK_DAEMON_TIME_SCALE": "1000"})
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what=f"agent {name}")
    return agent, config


def _endpoints(cloud, names):
    """{name: endpoint record} once every named agent told its peer id and addresses."""
    def listed():
        _, _, body = cloud.request("GET", "/api/endpoints/peers")
        rows = {r["name"]: r for r in json.loads(body)["data"]}
        ready = all(n in rows and rows[n].get("peerId") and rows[n].get("multiaddrs")
                    for n in names)
        return rows if ready else None
    return wait_for(listed, what="the agents in the peer list")


def _target(record):
    tcp = [m for m in json.loads(record["multiaddrs"]) if "/tcp/" in m][0]
    return tcp.replace("/ip4/0.0.0.0/", "/ip4/127.0.0.1/") + "/p2p/" + record["peerId"]


def _folder_sync(programs, config, target, share_id, pair_id):
    """A folder-sync request of |pair_id| into |share_id|, sent with the identity of |config|."""
    tool = programs.binary_dir / "apps/endpoint/agent/tarnbeck-peer-probe"
    done = subprocess.run([str(tool), str(config), target, share_id, pair_id],
                          capture_output=True, text=True, timeout=60, env=programs.env())
    assert done.stdout, done.stderr
    return json.loads(done.stdout)


def _answer_error(programs, config, target, share_id, pair_id, expected):
    """The refusal text once it contains |expected| (the pair tables follow heartbeats)."""
    def answered():
        answer = _folder_sync(programs, config, target, share_id, pair_id)
        if answer["ok"] and expected in (answer["error"] or ""):
            return answer
        return None
    return wait_for(answered, timeout=60, what=f"the answer '{expected}' for pair {pair_id}")


def _outbound_pair(pair_id, target):
    return {"id": pair_id, "direction": "push", "sourceShareId": "share-a",
            "targetShareId": "share-b", "targetEndpointId": target["id"],
            "targetPeerId": target["peerId"], "syncDelete": False, "scheduleSecs": None,
            "maxBandwidthMbps": None}


# ---------------------------------------------------------------------------------------------
# Sync pairs and triggers: heartbeat answers configure outbound pairs and inbound pair checks.
# ---------------------------------------------------------------------------------------------

def test_heartbeat_pairs_configure_triggers_and_the_inbound_pair_check(binary_dir, tmp_path,
                                                                        cloud):
    first = Programs(binary_dir, tmp_path / "a")
    second = Programs(binary_dir, tmp_path / "b")
    try:
        a, config_a = _start(first, cloud, "sync-a")
        b, config_b = _start(second, cloud, "sync-b")
        eps = _endpoints(cloud, ["sync-a", "sync-b"])
        ep_a, ep_b = eps["sync-a"], eps["sync-b"]

        # Outbound: two pairs, never synced, each triggered by hand once.
        cloud.set_heartbeat_answer(ep_a["id"], syncPairs=[_outbound_pair("p1", ep_b),
                                                          _outbound_pair("p2", ep_b)])
        # The daemon's own line, under the daemon's module path.
        wait_for(lambda: "tarnbeck_agent::daemon: [Daemon] Heartbeat sync: 2 sync pairs (was 0)"
                 in log_text(a), timeout=60, what="the two pairs configured")
        wait_for(lambda: "[Daemon] Sync pair p1 needs sync (trigger request or never synced) "
                         "→ Manual trigger" in log_text(a), what="the manual trigger of p1")
        assert log_text(a).count("[Daemon] Heartbeat sync: 2 sync pairs") == 1

        # Inbound: without a pair, A's request is refused by B's pair check.
        target_b = _target(ep_b)
        answer = _answer_error(first, config_a, target_b, "share-b", "p1", NOT_REGISTERED)
        assert answer["success"] is False
        # With the pair allowed for A's peer, the request passes the check.
        cloud.set_heartbeat_answer(ep_b["id"], inboundSyncPairs=[
            {"id": "p1", "localShareId": "share-b", "remoteEndpointId": ep_a["id"],
             "remotePeerId": ep_a["peerId"]}])
        _answer_error(first, config_a, target_b, "share-b", "p1", SERVED)
        # Another share, or another pair, is still refused.
        answer = _folder_sync(first, config_a, target_b, "share-x", "p1")
        assert "Sync pair share does not match the registered local share" in answer["error"]
        answer = _folder_sync(first, config_a, target_b, "share-b", "p9")
        assert NOT_REGISTERED in answer["error"]
        assert a.poll() is None and b.poll() is None
    finally:
        first.stop_all()
        second.stop_all()


def test_enforced_authorisation_admits_signed_pairs_and_refuses_tampered_ones(binary_dir,
                                                                              tmp_path, cloud):
    first = Programs(binary_dir, tmp_path / "a")
    second = Programs(binary_dir, tmp_path / "b")
    org = OrgKey()
    try:
        a, config_a = _start(first, cloud, "auth-a")
        b, config_b = _start(second, cloud, "auth-b")
        eps = _endpoints(cloud, ["auth-a", "auth-b"])
        ep_a, ep_b = eps["auth-a"], eps["auth-b"]

        def scope(share):
            # The cloud's edge list of a push pair from A's "share-a" into B's |share|.
            return {"sourceEndpointId": ep_a["id"], "sourcePeerId": ep_a["peerId"],
                    "sourceX25519PublicKey": None, "sourceShareId": "share-a",
                    "targetEndpointId": ep_b["id"], "targetPeerId": ep_b["peerId"],
                    "targetX25519PublicKey": ep_b["x25519PublicKey"], "targetShareId": share,
                    "direction": "push", "syncDelete": False, "scheduleSecs": None,
                    "maxBandwidthMbps": None, "syncMethod": "p2p"}

        def inbound(pair_id, auth, revision=1):
            return {"id": pair_id, "localShareId": "share-b", "remoteEndpointId": ep_a["id"],
                    "remotePeerId": ep_a["peerId"], "epkTaskAuth": auth,
                    "epkTaskRevision": revision}

        good = task_auth(org, "org-1", "sync", "p1", 1, scope("share-b"))
        # Signed for another share, then changed to this one: the signature no longer holds.
        tampered = task_auth(org, "org-1", "sync", "p2", 1, scope("share-other"))
        tampered["scope"] = scope("share-b")
        # With the organisation key pinned, B admits only peers whose binding the key signed.
        for ep in (ep_a, ep_b):
            cloud.set_peer_binding(ep["id"], "challenge-" + ep["id"],
                                   peer_binding(org, "challenge-" + ep["id"], "org-1", ep["id"],
                                                ep["peerId"]))
        cloud.set_heartbeat_answer(ep_b["id"], epkPublicKey=org.public_b64(), orgId="org-1",
                                   inboundSyncPairs=[inbound("p1", good),
                                                     inbound("p2", tampered),
                                                     inbound("p3", None)])
        wait_for(lambda: "[FolderSync] Ignoring pair p2 with invalid TarnSignet task "
                         "authorization" in log_text(b), timeout=60, what="the tampered pair")
        # The pairs are looked at one after another: the next line may follow a moment later.
        wait_for(lambda: "[FolderSync] Ignoring pair p3 without TarnSignet task authorization"
                 in log_text(b), timeout=60, what="the pair without an authorisation")
        target_b = _target(ep_b)
        # The signed pair passes the pair check; the tampered one is held back, the one
        # without an authorisation is not registered.
        _answer_error(first, config_a, target_b, "share-b", "p1", SERVED)
        answer = _folder_sync(first, config_a, target_b, "share-b", "p2")
        assert answer["success"] is False
        assert "[code:endpoint_lock_pending]" in answer["error"], answer
        answer = _folder_sync(first, config_a, target_b, "share-b", "p3")
        assert NOT_REGISTERED in answer["error"], answer
        assert a.poll() is None and b.poll() is None
    finally:
        first.stop_all()
        second.stop_all()
