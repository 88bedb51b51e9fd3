"""Folder-sync pair runs through a real agent and the cloud stand-in: the heartbeat names the
agent's outbound pairs and asks for runs; the agent's sync engine runs them and reports each
run to the stand-in.

A shuttle pair publishes its folder to s3rver (through SigV4 URLs the stand-in presigns); a
second run finds nothing to publish; the retired method "r2" fails visibly; and a source folder
that was a mounted volume at the last run and is a plain folder now is refused, in a private
mount namespace of its own ("unshare -rm"), skipped with the reason where none can be made.

Direct (peer-to-peer) runs go between two agents paired on the stand-in.
"""
import base64
import ctypes
import json
import os
import re
import subprocess
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from agent_helpers import (IN_PRIVATE_MOUNTS, LOOPBACK_PEERS, RUNNING, api_get, log_text,
                           rerun_in_private_mounts, start_paired_agents, stop_agents, wait_for,
                           write_paired_config)
from conftest import Programs

CAPABILITIES = ["shuttle-micro-pack-v1", "shuttle-generation-payload-v1", "shuttle-zstd-chunks-v1"]
MIB = 1024 * 1024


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
    # A file whose mtime falls on a whole second is hashed again on every run, so the second
    # run would not find the folder unchanged: keep both off whole seconds.
    half_past = (time.time_ns() // 1_000_000_000) * 1_000_000_000 + 500_000_000
    for path in (source / "a.txt", source / "sub" / "b.bin"):
        os.utime(path, ns=(half_past, half_past))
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

def test_an_unmounted_source_volume_is_refused(binary_dir, tmp_path, cloud):
    if not os.environ.get(IN_PRIVATE_MOUNTS):
        rerun_in_private_mounts(__file__, "test_an_unmounted_source_volume_is_refused")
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

# Heartbeats (which carry the pairs) every 6 s, retries 20 times sooner; the NAT exchange's
# deadline (1 s at this scale) still leaves room for the answer on loopback.
DIRECT_SCALE = {"TARNBECK_DAEMON_TIME_SCALE": "20"}


class DirectPair:
    """Agents "sd-a" and "sd-b", each sharing a folder "docs", paired on the stand-in; sd-b's
    heartbeat lists the inbound pair of sd-a, and set_pair() gives sd-a its outbound pair."""

    def __init__(self, binary_dir, root, cloud, a_env=None):
        self.cloud = cloud
        self.folders = {"sd-a": root / "sd-a-docs", "sd-b": root / "sd-b-docs"}
        for folder in self.folders.values():
            folder.mkdir()
        own = {"sd-a": a_env or {}, "sd-b": {}}
        self.started = start_paired_agents(
            binary_dir, root, cloud, [(n, "docs", f, own[n]) for n, f in self.folders.items()],
            env=DIRECT_SCALE)
        try:
            def endpoints():
                rows = {r["name"]: r for r in api_get(cloud, "/api/endpoints/peers")}
                ready = all(rows.get(n, {}).get("peerId") and rows.get(n, {}).get("multiaddrs")
                            for n in self.folders)
                return rows if ready else None
            rows = wait_for(endpoints, timeout=60, what="both agents in the peer list")
            self.a, self.b = rows["sd-a"], rows["sd-b"]

            def share(endpoint_id):
                return next((s["id"] for s in api_get(cloud, "/api/shares")
                             if s["endpointId"] == endpoint_id and s["name"] == "docs"), None)
            self.share_a = wait_for(lambda: share(self.a["id"]), what="sd-a's share")
            self.share_b = wait_for(lambda: share(self.b["id"]), what="sd-b's share")
            for name in self.folders:
                wait_for(lambda n=name: "[SyncEngine] Started" in log_text(self.started[n][1]),
                         what=f"the sync engine of {name}")
        except BaseException:
            stop_agents(self.started)
            raise
        self.generation = 0

    def log(self, name):
        return log_text(self.started[name][1])

    def heartbeats_of(self, endpoint_id):
        return sum(1 for e in self.cloud.journal()
                   if e["path"] == "/api/endpoints/heartbeat" and
                   json.loads(e["body"] or "{}").get("endpointId") == endpoint_id)

    def set_pair(self, pair_id="pd", direction="push", sync_delete=True, b_running=True,
                 max_mbps=None):
        """Gives sd-b the inbound pair (waiting, while sd-b runs, for two of its heartbeats, so
        that the first answer is applied), then sd-a the outbound pair with a new run request."""
        self.generation += 1
        before = self.heartbeats_of(self.b["id"])
        self.cloud.set_heartbeat_answer(self.b["id"], inboundSyncPairs=[
            {"id": pair_id, "localShareId": self.share_b, "remoteEndpointId": self.a["id"],
             "remotePeerId": self.a["peerId"]}])
        if b_running:
            wait_for(lambda: self.heartbeats_of(self.b["id"]) >= before + 2, timeout=60,
                     what="sd-b's heartbeats with the inbound pair")
        self.cloud.set_heartbeat_answer(self.a["id"], syncPairs=[
            {"id": pair_id, "direction": direction, "syncMethod": "p2p",
             "sourceShareId": self.share_a, "targetShareId": self.share_b,
             "targetEndpointId": self.b["id"], "targetPeerId": self.b["peerId"],
             "targetX25519PublicKey": self.b.get("x25519PublicKey"),
             "syncDelete": sync_delete, "scheduleSecs": None, "maxBandwidthMbps": max_mbps,
             "syncRequestedAt": "2026-01-01T00:00:00Z",
             "syncRequestGeneration": self.generation}])
        return self.generation

    def run(self, pair_id="pd", **pair):
        """Asks for a run and returns its report once it ended."""
        generation = self.set_pair(pair_id, **pair)

        def ended():
            for report in run_reports(self.cloud, pair_id):
                if report.get("requestGeneration") == generation and \
                        report.get("status") in ("completed", "failed"):
                    return report
            return None
        return wait_for(ended, timeout=180, what=f"run {generation} of {pair_id}")

    def stop(self):
        stop_agents(self.started)


@pytest.fixture
def direct(binary_dir, tmp_path, cloud):
    pair = DirectPair(binary_dir, tmp_path, cloud)
    yield pair
    pair.stop()


def same_trees(left, right):
    done = subprocess.run(["diff", "-r", str(left), str(right)], capture_output=True, text=True)
    return done.returncode == 0


def test_push_with_sync_delete_mirrors_and_deletes(direct):
    a, b = direct.folders["sd-a"], direct.folders["sd-b"]
    (a / "sub" / "deeper").mkdir(parents=True)
    (a / "top.txt").write_text("top\n")
    (a / "sub" / "one.bin").write_bytes(os.urandom(200_000))
    (a / "sub" / "deeper" / "two.txt").write_text("two\n")
    (a / "gone.txt").write_text("deleted on A after the first run\n")
    delta_base = os.urandom(10 * MIB)
    (a / "ten.bin").write_bytes(delta_base)

    first = direct.run()
    assert first["status"] == "completed", first
    assert first["trigger"] == "manual"
    assert first["startedAt"].endswith("+00:00") and first["completedAt"].endswith("+00:00")
    assert first["filesTransferred"] >= 5, first
    assert same_trees(a, b)

    # A deletion on A reaches B; 1 MiB changed in the 10 MiB file travels as a delta; an 80 MiB
    # file takes the chunked path.
    (a / "gone.txt").unlink()
    changed = bytearray(delta_base)
    changed[4 * MIB:5 * MIB] = os.urandom(MIB)
    # Each file is written beside the folder and moved in whole: a run the folder watcher starts
    # meanwhile sees one version or the other, never half a file (which it would send and then
    # update by delta instead of the paths checked below).
    staged = a.parent / "sd-a-staging"
    staged.mkdir(exist_ok=True)
    (staged / "ten.bin").write_bytes(bytes(changed))
    with open(staged / "eighty.bin", "wb") as big:
        for _ in range(80):
            big.write(os.urandom(MIB))
    os.replace(staged / "ten.bin", a / "ten.bin")
    os.replace(staged / "eighty.bin", a / "eighty.bin")
    # The folder watcher may start runs of its own while the files change; the state after the
    # requested run is what counts.
    second = direct.run()
    assert second["status"] == "completed", second
    assert any(r.get("filesDeleted", 0) >= 1 for r in run_reports(direct.cloud, "pd"))
    assert not (b / "gone.txt").exists()
    wait_for(lambda: same_trees(a, b), timeout=120, what="sd-b in step with sd-a")
    log = direct.log("sd-a")
    assert "[SyncEngine] Using delta for ten.bin" in log
    assert "eighty.bin is 80MB — using chunked transfer path" in log


def test_bidirectional_conflicts_keep_both_sides(direct):
    a, b = direct.folders["sd-a"], direct.folders["sd-b"]
    (a / "f.txt").write_text("first\n")
    (a / "g.txt").write_text("synced, then deleted on A and edited on B\n")
    assert direct.run(direction="bidirectional")["status"] == "completed"
    assert (b / "f.txt").read_text() == "first\n" and (b / "g.txt").exists()

    # Both edit f (B's edit is newer); A deletes g while B edits it. B changes first: only A's
    # changes start runs of the pair (from A's folder watcher).
    (b / "f.txt").write_text("edited on B, later\n")
    (b / "g.txt").write_text("edited on B\n")
    (a / "f.txt").write_text("edited on A\n")
    os.utime(a / "f.txt", (time.time() - 600, time.time() - 600))
    (a / "g.txt").unlink()
    second = direct.run(direction="bidirectional")
    assert (a / "f.txt").read_text() == "edited on B, later\n", second
    assert (b / "f.txt").read_text() == "edited on B, later\n"
    losers = [p for folder in (a, b) for p in folder.iterdir()
              if re.fullmatch(r"f\.txt\.sync-conflict-\d+-\d+|f\.sync-conflict-\d+-\d+\.txt",
                              p.name)]
    # The loser's copy is an ordinary file of the pair: it may reach the other side too.
    assert losers and {p.read_text() for p in losers} == {"edited on A\n"}, losers
    assert len({p.name for p in losers}) == 1, losers
    # The edit survives the delete: kept on B, and on A only ever as B's edit.
    assert (b / "g.txt").read_text() == "edited on B\n"
    assert not (a / "g.txt").exists() or (a / "g.txt").read_text() == "edited on B\n"
    # ... and the run that met both changes says so.
    assert any("[code:ambiguous_edit_delete] g.txt: " in r.get("errorMessage", "")
               for r in run_reports(direct.cloud, "pd")), run_reports(direct.cloud, "pd")

    # "Docs" on A against "docs" on B: neither is renamed over the other.
    (a / "Docs").mkdir()
    (a / "Docs" / "x.txt").write_text("x\n")
    (b / "docs").mkdir()
    (b / "docs" / "y.txt").write_text("y\n")
    direct.run(direction="bidirectional")
    assert "[code:name_collision]" in json.dumps(run_reports(direct.cloud, "pd")) + \
        direct.log("sd-a")
    assert (a / "Docs" / "x.txt").read_text() == "x\n"
    assert (b / "docs" / "y.txt").read_text() == "y\n"


def sign_in(programs):
    """Gives the command line run by |programs| a user session (the stand-in takes any token)."""
    path = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    path.write_text('user_token = "eyJuser"\n' + path.read_text())


def test_a_pair_made_in_the_cloud_reaches_both_agents_and_runs_when_triggered(direct):
    a, b = direct.folders["sd-a"], direct.folders["sd-b"]
    (a / "sub").mkdir()
    (a / "one.txt").write_text("one\n")
    (a / "sub" / "two.bin").write_bytes(os.urandom(150_000))
    programs = direct.started["sd-a"][0]
    sign_in(programs)
    before_b = direct.heartbeats_of(direct.b["id"])
    created = programs.run("tarnbeck", "--json", "sync", "create", "sd-a:docs", "sd-b:docs",
                           "--name", "docs", "--direction", "push", "--sync-delete",
                           "--org-id", "org-1")
    assert created.returncode == 0, created.stderr
    pair_id = json.loads(created.stdout)["id"]

    # sd-a lists the pair as its own, sd-b accepts the inbound leg; a pair never synced runs at
    # once, whatever became of that first run the trigger asks for one more.
    wait_for(lambda: "[Daemon] Heartbeat sync: 1 sync pairs (was 0)" in direct.log("sd-a"),
             timeout=60, what="the pair in sd-a's heartbeat")
    wait_for(lambda: direct.heartbeats_of(direct.b["id"]) >= before_b + 2, timeout=60,
             what="sd-b's heartbeats with the inbound pair")
    triggered = programs.run("tarnbeck", "--json", "sync", "trigger", pair_id)
    assert triggered.returncode == 0, triggered.stderr
    report = report_where(direct.cloud, pair_id, requestGeneration=1, status="completed")
    assert report["trigger"] == "manual", report
    assert same_trees(a, b)
    # The files went over in the first-sight run or in the triggered one.
    assert sum(r.get("filesTransferred", 0) for r in run_reports(direct.cloud, pair_id)) >= 2

    listed = programs.run("tarnbeck", "--json", "sync", "runs", pair_id)
    assert listed.returncode == 0, listed.stderr
    runs = json.loads(listed.stdout)
    assert any(r.get("runId") == report["runId"] for r in runs), runs
    # Newest first (the folder watcher may have added runs of its own).
    reported = [r["runId"] for r in run_reports(direct.cloud, pair_id)]
    order = [reported.index(r["runId"]) for r in runs]
    assert order == sorted(order, reverse=True), (runs, reported)

    # A second trigger (generation 2) carries a deletion on sd-a across.
    (a / "one.txt").unlink()
    again = programs.run("tarnbeck", "sync", "trigger", pair_id)
    assert again.returncode == 0, again.stderr
    report_where(direct.cloud, pair_id, requestGeneration=2, status="completed")
    wait_for(lambda: same_trees(a, b), timeout=60, what="sd-b in step with sd-a")
    assert not (b / "one.txt").exists()


def test_a_stopped_peer_is_retried_as_connectivity_retry(direct):
    a, b = direct.folders["sd-a"], direct.folders["sd-b"]
    (a / "early.txt").write_text("before sd-b stops\n")
    assert direct.run()["status"] == "completed"
    (a / "late.txt").write_text("arrives once sd-b is back\n")
    programs_b, _ = direct.started["sd-b"]
    programs_b.stop_all()
    failed = direct.run(b_running=False)
    assert failed["status"] == "failed", failed
    wait_for(lambda: any(r.get("trigger") == "connectivity_retry"
                         for r in run_reports(direct.cloud, "pd")),
             timeout=120, what="a connectivity retry")

    proc_b = programs_b.start("tarnbeck-agent", "dev",
                              env={**LOOPBACK_PEERS, **DIRECT_SCALE})
    direct.started["sd-b"] = (programs_b, proc_b)
    try:
        wait_for(lambda: any(r.get("trigger") == "connectivity_retry" and
                             r.get("status") == "completed"
                             for r in run_reports(direct.cloud, "pd")),
                 timeout=180, what="the retry that succeeds once sd-b is back")
    except pytest.fail.Exception:
        # What ran meanwhile and what sd-a's engine said of it, for the next reader.
        runs = [(r.get("trigger"), r.get("status"), r.get("errorMessage"))
                for r in run_reports(direct.cloud, "pd")]
        engine = [line for line in direct.log("sd-a").splitlines()
                  if "[SyncEngine]" in line or "[P2P] Peer" in line]
        pytest.fail(f"no retry succeeded once sd-b was back; runs: {runs}; sd-a:\n" +
                    "\n".join(engine[-40:]))
    assert (b / "late.txt").read_text() == "arrives once sd-b is back\n"


def swap_folders(x, y):
    """Exchanges the folders |x| and |y| in one step, so that nothing looking at either ever
    sees one half done."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    if libc.renameat2(at_fdcwd, os.fsencode(x), at_fdcwd, os.fsencode(y), rename_exchange) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), str(x))


def test_an_emptied_direct_source_changes_nothing(direct):
    a, b = direct.folders["sd-a"], direct.folders["sd-b"]
    for i in range(3):
        (a / f"f{i}.txt").write_text(f"file {i}\n")
    assert direct.run()["status"] == "completed"
    # Emptied in one step: a run the folder watcher starts meanwhile sees all three files or
    # none, never the one or two left that it would rightly mirror as deletions.
    empty = a.parent / "sd-a-emptied"
    empty.mkdir()
    swap_folders(a, empty)
    refused = direct.run()
    assert refused["status"] == "failed", refused
    assert refused["errorMessage"].startswith("[code:source_empty] "), refused
    assert sorted(p.name for p in b.iterdir()) == ["f0.txt", "f1.txt", "f2.txt"]


def test_an_unmounted_direct_source_changes_nothing(binary_dir, tmp_path, cloud):
    if not os.environ.get(IN_PRIVATE_MOUNTS):
        rerun_in_private_mounts(__file__, "test_an_unmounted_direct_source_changes_nothing")
        return
    direct = DirectPair(binary_dir, tmp_path, cloud)
    a, b = direct.folders["sd-a"], direct.folders["sd-b"]
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(a)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
        (a / "kept.txt").write_text("on the volume\n")
        assert direct.run()["status"] == "completed"
        assert (b / "kept.txt").exists()

        subprocess.run(["umount", str(a)], check=True)
        (a / "stray.txt").write_text("written while the volume is away\n")
        refused = direct.run()
        assert refused["status"] == "failed", refused
        assert refused["errorMessage"].startswith(
            f"[code:source_unavailable] Source path {a} was a mounted volume at the last sync"), \
            refused
        assert sorted(p.name for p in b.iterdir()) == ["kept.txt"]
    finally:
        direct.stop()
        subprocess.run(["umount", str(a)], capture_output=True)
