"""Folder-sync pair runs through a real agent and the cloud stand-in: the heartbeat names the
agent's outbound pairs and asks for runs; the agent's sync engine runs them and reports each
run to the stand-in.

A shuttle pair publishes its folder to s3rver (through SigV4 URLs the stand-in presigns); a
second run finds nothing to publish; the retired method "r2" fails visibly; and a source folder
that was a mounted volume at the last run and is a plain folder now is refused, in a private
mount namespace of its own ("unshare -rm"), skipped with the reason where none can be made.

The direct (peer-to-peer) runs between two agents are listed at the end, skipped until the
direct run is part of the agent.
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from agent_helpers import RUNNING, api_get, log_text, wait_for, write_paired_config
from conftest import Programs

CAPABILITIES = ["shuttle-micro-pack-v1", "shuttle-generation-payload-v1", "shuttle-zstd-chunks-v1"]
IN_PRIVATE_MOUNTS = "TARNBECK_E2E_PRIVATE_MOUNTS"


def use_s3rver(cloud):
    status, _, body = cloud.request("POST", "/_control/s3rver", body='{"enabled": true}',
                                    headers={"Content-Type": "application/json"})
    if status == 503:
        pytest.skip(f"s3rver cannot run here: {body.decode()}")
    assert status == 200, body


def target_key():
    """The base64 X25519 public key of a target endpoint that never runs here: a shuttle source
    needs only its key to seal what it publishes."""
    public = X25519PrivateKey.generate().public_key()
    return base64.b64encode(public.public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()


class Agent:
    """One agent with one share ("docs", folder |source|), started paired with the stand-in."""

    def __init__(self, binary_dir, root, cloud, source, name="sync-a"):
        self.cloud = cloud
        self.name = name
        self.programs = Programs(binary_dir, root)
        self.programs.api_url = cloud.url
        write_paired_config(self.programs, cloud, name=name, shares=[("docs", source)])
        self.proc = self.programs.start("tarnbeck-agent", "dev",
                                        env={"TARNBECK_DAEMON_TIME_SCALE": "1000"})
        wait_for(lambda: RUNNING in log_text(self.proc), timeout=60, what=f"agent {name}")
        wait_for(lambda: "[SyncEngine] Started" in log_text(self.proc), what="the sync engine")

        def own_share():
            for share in api_get(cloud, "/api/shares"):
                endpoint = share.get("endpoint") or {}
                if endpoint.get("name") == name and share["name"] == "docs":
                    return share
            return None
        share = wait_for(own_share, timeout=60, what="the agent's share in the cloud")
        self.endpoint_id = share["endpointId"]
        self.share_id = share["id"]

    def log(self):
        return log_text(self.proc)

    def stop(self):
        self.programs.stop_all()


def shuttle_pair(agent, pair_id, generation, method="shuttle", key=None):
    return {"id": pair_id, "direction": "push", "syncMethod": method,
            "sourceShareId": agent.share_id, "targetShareId": "share-b",
            "targetEndpointId": "ep-b", "targetPeerId": None,
            "targetX25519PublicKey": key, "targetSyncCapabilities": CAPABILITIES,
            "syncDelete": False, "scheduleSecs": None, "maxBandwidthMbps": None,
            "syncRequestedAt": "2026-01-01T00:00:00Z", "syncRequestGeneration": generation}


def run_reports(cloud, pair_id):
    return [json.loads(e["body"]) for e in cloud.journal()
            if e["method"] == "POST" and e["path"].split("?")[0] == "/api/sync/runs"
            and json.loads(e["body"]).get("syncPairId") == pair_id]


def report_where(cloud, pair_id, **fields):
    def found():
        for report in run_reports(cloud, pair_id):
            if all(report.get(k) == v for k, v in fields.items()):
                return report
        return None
    return wait_for(found, timeout=60, what=f"a run report of {pair_id} with {fields}")


# ---------------------------------------------------------------------------------------------
# Shuttle pairs: publish, nothing to publish, the retired relay method.
# ---------------------------------------------------------------------------------------------

def test_shuttle_pair_publishes_then_has_nothing_to_publish(binary_dir, tmp_path, cloud):
    use_s3rver(cloud)
    source = tmp_path / "source"
    (source / "sub").mkdir(parents=True)
    (source / "a.txt").write_text("alpha\n")
    (source / "sub" / "b.bin").write_bytes(os.urandom(300_000))
    agent = Agent(binary_dir, tmp_path / "a", cloud, source)
    try:
        key = target_key()
        cloud.set_heartbeat_answer(agent.endpoint_id, syncPairs=[
            shuttle_pair(agent, "p7", 1, key=key), shuttle_pair(agent, "p8", 1, method="r2")])
        wait_for(lambda: re.search(r"\[SyncEngine\] Shuttle send complete for pair p7 — v(\d+), ",
                                   agent.log()), timeout=120, what="the first publish of p7")
        version = int(re.search(r"Shuttle send complete for pair p7 — v(\d+)",
                                agent.log()).group(1))
        wait_for(lambda: "[SyncEngine] Sync failed for pair p8: [sync_method_retired] this sync "
                         "pair uses the retired 'r2' relay mode" in agent.log(),
                 what="the refusal of the r2 pair")

        # Both runs reached the stand-in with their trigger, status and "+00:00" times.
        done = report_where(cloud, "p7", trigger="manual", status="completed")
        assert done["filesTransferred"] > 0 and done["bytesTransferred"] > 0, done
        assert done["startedAt"].endswith("+00:00") and done["completedAt"].endswith("+00:00")
        assert done["requestGeneration"] == 1 and done["runId"]
        assert "errorMessage" not in done
        refused = report_where(cloud, "p8", trigger="manual", status="failed")
        assert refused["errorMessage"].startswith("[sync_method_retired] ")
        assert refused["filesTransferred"] == 0

        # The sealed manifest of that version is in the store, under this endpoint.
        status, _, _ = cloud.request("GET", cloud.presign(
            "GET", f"sync/pairs/p7/manifests/endpoint-{agent.endpoint_id}/v{version}.json"))
        assert status == 200

        # A run asked for again finds the folder unchanged.
        cloud.set_heartbeat_answer(agent.endpoint_id, syncPairs=[
            shuttle_pair(agent, "p7", 2, key=key), shuttle_pair(agent, "p8", 1, method="r2")])
        wait_for(lambda: "[SyncEngine] Shuttle manifest unchanged for pair p7; no publish needed"
                 in agent.log(), timeout=60, what="the second run of p7")
        again = report_where(cloud, "p7", requestGeneration=2)
        assert again["status"] == "completed" and again["filesTransferred"] == 0
        assert agent.proc.poll() is None
    finally:
        agent.stop()


# ---------------------------------------------------------------------------------------------
# The mount guard: a source volume unmounted since the last run is refused.
# ---------------------------------------------------------------------------------------------

def rerun_in_private_mounts(test_name):
    """Runs |test_name| of this file again under "unshare -rm" with IN_PRIVATE_MOUNTS set; skips
    with the reason when no such namespace can be made, or when the inner run skipped."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.strip()}")
    env = dict(os.environ, **{IN_PRIVATE_MOUNTS: "1"})
    done = subprocess.run(["unshare", "-rm", sys.executable, "-m", "pytest", "-q", "-rs",
                           "-p", "no:cacheprovider", f"{__file__}::{test_name}"],
                          env=env, capture_output=True, text=True, timeout=540,
                          cwd=os.path.dirname(__file__))
    output = done.stdout + done.stderr
    skipped = re.search(r"SKIPPED \[\d+\] [^:]+:\d+: (.*)", output)
    if done.returncode == 0 and skipped:
        pytest.skip(skipped.group(1))
    assert done.returncode == 0, output


def test_an_unmounted_source_volume_is_refused(binary_dir, tmp_path, cloud):
    if not os.environ.get(IN_PRIVATE_MOUNTS):
        rerun_in_private_mounts("test_an_unmounted_source_volume_is_refused")
        return
    use_s3rver(cloud)
    source = tmp_path / "volume"
    source.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(source)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    (source / "kept.txt").write_text("on the volume\n")
    agent = Agent(binary_dir, tmp_path / "a", cloud, source)
    try:
        key = target_key()
        cloud.set_heartbeat_answer(agent.endpoint_id,
                                   syncPairs=[shuttle_pair(agent, "p7", 1, key=key)])
        wait_for(lambda: "[SyncEngine] Shuttle send complete for pair p7" in agent.log(),
                 timeout=120, what="the publish from the mounted volume")
        published = len(run_reports(cloud, "p7"))

        # Unmounted, the folder is empty: publishing it would delete everything on the target.
        subprocess.run(["umount", str(source)], check=True)
        assert not any(source.iterdir())
        cloud.set_heartbeat_answer(agent.endpoint_id,
                                   syncPairs=[shuttle_pair(agent, "p7", 2, key=key)])
        wait_for(lambda: f"[SyncEngine] Sync failed for pair p7: [code:source_unavailable] Source "
                         f"path {source} was a mounted volume at the last sync but is a plain "
                         f"directory now" in agent.log(), timeout=60, what="the refusal")
        refused = report_where(cloud, "p7", requestGeneration=2, status="failed")
        assert refused["errorMessage"].startswith("[code:source_unavailable] Source path ")
        assert len(run_reports(cloud, "p7")) > published
        assert agent.log().count("Shuttle send complete for pair p7") == 1
    finally:
        agent.stop()
        subprocess.run(["umount", str(source)], capture_output=True)


# ---------------------------------------------------------------------------------------------
# Direct runs between agents A and B.
# ---------------------------------------------------------------------------------------------

NEEDS_DIRECT = pytest.mark.skip(reason="needs the direct run")


@NEEDS_DIRECT
def test_push_with_sync_delete_mirrors_and_deletes():
    """A's folder arrives on B (diff -r clean), the report holds trigger "manual" and status
    "completed" with "+00:00" times; a file deleted on A goes on B at the next run; a 10 MiB file
    changed by 1 MiB logs "[SyncEngine] Using delta for …"; an 80 MiB file logs "… is 80MB —
    using chunked transfer path"."""


@NEEDS_DIRECT
def test_bidirectional_conflicts_keep_both_sides():
    """Both sides edit f: the newer wins, the loser stays as "f.sync-conflict-<secs>-<n>"; an
    edit on B against a delete on A keeps the edit with "[code:ambiguous_edit_delete] …";
    "Docs" against "docs" reports "[code:name_collision] …", retried after 300 s."""


@NEEDS_DIRECT
def test_a_stopped_peer_is_retried_as_connectivity_retry():
    """B stopped: the run fails in the connectivity class and runs again about 15 s (sped up)
    later with trigger "connectivity_retry", succeeding once B is back."""


@NEEDS_DIRECT
def test_unmounted_or_emptied_direct_sources_change_nothing():
    """A tmpfs source recorded as mounted, then unmounted: "[code:source_unavailable] Source path
    … was a mounted volume …", B unchanged; an emptied source: "[code:source_empty] …", B
    unchanged."""
