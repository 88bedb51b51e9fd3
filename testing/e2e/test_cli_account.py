"""A user's account session with `tarnbeck` against the stand-in: signing in, the identity
record, pairing this machine and the agent coming up with the new credentials, unpairing and
signing out, key-pinning status, sync pairs, and publishing a share link whose parts a real agent
uploads.

Pairing is shown twice: with a real supervisor (`tarnbeck service run` with the agent in an
update slot), which `pair` restarts so that the agent comes up with the new credentials, and with
a stand-in supervisor (a long-running `tarnbeck` named in "supervisor.lock") for the re-pairing
and unpairing that follow, where the agent is started directly."""
import base64
import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import tomllib

import pytest

from agent_helpers import (RUNNING, approve_registration, log_text, start_paired_agents,
                           stop_agents, wait_for, write_paired_config)
from conftest import StandIn

MIB = 1024 * 1024
PUBLISH_WAIT = ("--timeout-ms", "120000")
NOT_LOGGED_IN = "Error: Not logged in. Run `tarnbeck login` first.\n"


def config_path(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def config_of(programs):
    path = config_path(programs)
    return tomllib.loads(path.read_text()) if path.exists() else {}


def requests(cloud, path, method=None):
    return [e for e in cloud.journal() if e["path"] == path
            and (method is None or e["method"] == method)]


def test_sign_in_identity_and_sign_out(programs, cloud):
    programs.api_url = cloud.url
    fresh = programs.run("tarnbeck", "whoami", "--json")
    assert fresh.returncode == 0, fresh.stderr
    assert json.loads(fresh.stdout) == {"endpoint": "not paired", "org_context": "-",
                                        "user": "not logged in"}
    assert cloud.journal() == [] or all(not e["path"].startswith("/api/endpoints/me")
                                        for e in cloud.journal())

    cloud.control("POST", "device-approval", {"deviceCode": "dc-1", "email": "a@b.c",
                                              "pending": 3})
    login = programs.run("tarnbeck", "login", timeout=60)
    assert login.returncode == 0, login.stderr
    assert login.stdout.startswith(
        "Open this page in your browser and approve the sign-in:\n"
        f"  {cloud.url}/device?code=ABCD-1234\n\nCode: ABCD-1234\nWaiting for approval...\n")
    assert "Logged in as a@b.c.\n" in login.stdout
    polls = requests(cloud, "/api/auth/device-code/poll")
    assert len(polls) == 4
    # A poll waits 2 s after the previous answer; how long an answer takes on a loaded machine
    # is no part of the behaviour, so only the pause before each poll is checked.
    gaps = [b["time"] - a["time"] for a, b in zip(polls, polls[1:])]
    assert all(gap >= 1.8 for gap in gaps), gaps
    assert all("authorization" not in p["headers"] for p in polls)
    path = config_path(programs)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    config = config_of(programs)
    assert config["user_token"].startswith("eyJ") and config["user_email"] == "a@b.c"
    assert config["user_token"] not in login.stdout + login.stderr

    # Signed in but not paired: no live lookup; the user shows.
    shown = programs.run("tarnbeck", "whoami", "--json")
    assert json.loads(shown.stdout) == {"endpoint": "not paired", "org_context": "-",
                                        "user": "a@b.c"}

    first = programs.run("tarnbeck", "logout")
    assert (first.returncode, first.stdout) == (0, "Signed out.\n"), first.stderr
    second = programs.run("tarnbeck", "logout")
    assert (second.returncode, second.stdout) == (0, "Not logged in.\n")
    assert len(requests(cloud, "/api/auth/logout")) == 1
    assert "user_token" not in config_of(programs)


def test_start_screen_and_refusals_without_a_session(programs, cloud):
    programs.api_url = cloud.url
    screen = programs.run("tarnbeck")
    assert screen.returncode == 0, screen.stderr
    assert screen.stdout.startswith("TarnBeck v")
    assert "  Get started:\n" in screen.stdout
    assert "    tarnbeck pair             Pair this machine via device code\n" in screen.stdout
    # The screen sends new users to `tarnbeck help`, which shows that same screen.
    help_screen = programs.run("tarnbeck", "help")
    assert (help_screen.returncode, help_screen.stdout, help_screen.stderr) == (
        0, screen.stdout, screen.stderr)
    assert "  Use `tarnbeck help` for all available commands.\n" in help_screen.stdout

    old_form = programs.run("tarnbeck", "sync", "a", "b")
    assert (old_form.returncode, old_form.stderr) == (1, (
        "Error: `tarnbeck sync <source> <destination>` is not a one-shot folder copy.\n"
        "Use `tarnbeck cp -r <source> <destination>` for an immediate folder transfer.\n"
        "Use `tarnbeck sync create ...` to configure a durable sync pair.\n"))
    for args in (["sync", "list"], ["link", "list"]):
        refused = programs.run("tarnbeck", *args)
        assert (refused.returncode, refused.stderr) == (2, NOT_LOGGED_IN), args
    assert not [e for e in cloud.journal() if e["path"].startswith(("/api/sync", "/api/cloud"))]


def stop_restarted_supervisor(programs, stand_in_pid):
    """Ends a supervisor that the restart started and that took the lock, if any."""
    lock = programs.config_dir / "supervisor.lock"
    text = lock.read_text().strip() if lock.exists() else ""
    if not text.isdigit() or int(text) == stand_in_pid:
        return
    try:
        if os.readlink(f"/proc/{text}/exe") == str(programs.require("tarnbeck")):
            os.kill(int(text), 15)
    except OSError:
        pass


def give_own_web_port(programs, port):
    """Both configurations a supervisor and its agent read name |port| as the web port."""
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"web_port = {port}\n")
    (programs.config_dir / "config.toml").write_text(f"web_port = {port}\n")


def agent_sockets_open(cloud, since, endpoint_id):
    """Whether an agent started when the journal held |since| entries has opened its signaling
    socket and its user channel and both are connected."""
    paths = [e["path"] for e in cloud.journal()[since:]]
    return (any(p.startswith("/api/signaling/") for p in paths)
            and any(p.startswith("/api/user-channel") for p in paths)
            and cloud.signaling_connected(endpoint_id)
            and cloud.control("GET", f"user-channel/status?endpoint={endpoint_id}")["connections"])


def assert_restart_lines(programs, paired):
    """The restart after pairing says what `tarnbeck restart` says: the started supervisor,
    where it logs and how to stop it, then that the endpoint reconnects. Returns the pid."""
    log = programs.config_dir / "supervisor.log"
    match = re.search(
        r"Restarting TarnBeck daemon to apply new credentials\.\.\.\n"
        r"✓ TarnBeck supervisor started \(pid (\d+)\)\.\n"
        r"  Logs: (.*)\n  Stop: tarnbeck agent stop\nDone\. Endpoint is reconnecting\.\n",
        paired.stdout)
    assert match, paired.stdout
    assert match.group(2) == str(log), paired.stdout
    return int(match.group(1))


def test_pair_restart_repair_and_unpair(programs, cloud, free_port, request):
    programs.api_url = cloud.url
    # The supervisor the restart starts reaps any agent listening on its web port: not the
    # default one, where another test's agent may run.
    give_own_web_port(programs, free_port())
    # A running `tarnbeck` named in the supervisor's lock stands for the supervisor; its request
    # is held, so it runs until it is stopped.
    cloud.script("POST", "/api/auth/device-code", [{"hold": "never"}])
    stand_in = programs.start("tarnbeck", "login", log_name="stand-in-supervisor.log")
    wait_for(lambda: requests(cloud, "/api/auth/device-code"), what="the held request")
    (programs.config_dir / "supervisor.lock").write_text(f"{stand_in.pid}\n")
    request.addfinalizer(lambda: stop_restarted_supervisor(programs, stand_in.pid))

    registered = approve_registration(cloud, "boxa")
    paired = programs.run("tarnbeck", "pair", timeout=60)
    assert paired.returncode == 0, paired.stderr
    assert ("Paired successfully!\n\nTo keep TarnBeck running after reboot, run:\n"
            "  sudo tarnbeck service install\n"
            "Restarting TarnBeck daemon to apply new credentials...\n") in paired.stdout
    assert_restart_lines(programs, paired)
    assert f"Stopping supervisor (pid={stand_in.pid})...\n" in paired.stderr
    assert stand_in.wait(15) is not None
    # The restart started a real supervisor in its place; it is stopped (with the agent it
    # starts) so that the agent below runs alone.
    log = programs.config_dir / "supervisor.log"
    acquired = wait_for(lambda: log.exists() and re.search(
        r"\[supervisor\] Lock acquired \(pid=(\d+)\)", log.read_text()), timeout=60,
        what="the restarted supervisor")
    restarted = int(acquired.group(1))
    os.kill(restarted, 15)
    wait_for(lambda: not os.path.exists(f"/proc/{restarted}"), timeout=60,
             what="the restarted supervisor's end")
    config = config_of(programs)
    assert config["endpoint_token"] == registered["endpointToken"]
    assert config["endpoint_id"] == registered["endpoint"]["id"]
    machine_id = config["machine_id"]
    body = json.loads(requests(cloud, "/api/endpoints/register-device-code")[-1]["body"])
    assert body["machineId"] == machine_id and body["endpointType"] == "desktop"

    # The agent started with the saved credentials comes up paired.
    started_at = len(cloud.journal())
    agent = programs.start("tarnbeck-agent", "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
    wait_for(lambda: [e for e in requests(cloud, "/api/endpoints/heartbeat")
                      if e["headers"].get("x-endpoint-token") == registered["endpointToken"]],
             what="a heartbeat with the new token")
    # Its two WebSockets carry the token in the address, not in a header: they may open after
    # the running line, so the check below waits until both are up.
    wait_for(lambda: agent_sockets_open(cloud, started_at, registered["endpoint"]["id"]),
             timeout=60, what="the agent's signaling and user channel")

    # A second pair changes nothing and sends nothing.
    before = len(cloud.journal())
    again = programs.run("tarnbeck", "pair")
    assert again.returncode == 0
    assert again.stderr.startswith("This machine is already paired as 'boxa'.\n\n")
    assert "To proceed anyway, re-run with --force.\n" in again.stderr
    assert [e for e in cloud.journal()[before:] if e["path"].startswith("/api/")
            and e["headers"].get("x-endpoint-token") is None] == []

    # Re-pairing by force replaces the token and keeps the machine id.
    replacement = approve_registration(cloud, "boxa")
    forced = programs.run("tarnbeck", "pair", "--force", timeout=60)
    assert forced.returncode == 0, forced.stderr
    assert "Run `tarnbeck run` to start the daemon.\n" in forced.stdout
    config = config_of(programs)
    assert config["endpoint_token"] == replacement["endpointToken"]
    assert config["machine_id"] == machine_id

    # Unpairing locally stops the running agent and keeps the machine id.
    unpaired = programs.run("tarnbeck", "unpair", "--local-only", timeout=60)
    assert unpaired.returncode == 0, unpaired.stderr
    assert ("[UNPAIR-TRACE] CLI unpair: clearing local binding keys "
            "(endpoint_token,user_id,endpoint_id,endpoint_name)\n") in unpaired.stderr
    assert unpaired.stdout == "Local pairing data cleared. Re-pair with `tarnbeck pair`.\n"
    assert agent.wait(30) is not None
    config = config_of(programs)
    assert config["machine_id"] == machine_id
    assert not {"endpoint_token", "user_id", "endpoint_id", "endpoint_name"} & set(config)
    assert requests(cloud, "/api/endpoints/unpair") == []


def supervisor_pid(programs):
    """The pid in "supervisor.lock" when it names a live `tarnbeck`; none otherwise."""
    lock = programs.config_dir / "supervisor.lock"
    text = lock.read_text().strip() if lock.exists() else ""
    try:
        running = text.isdigit() and os.readlink(f"/proc/{text}/exe") == str(
            programs.require("tarnbeck"))
    except OSError:
        running = False
    return int(text) if running else None


def test_pair_restarts_a_running_supervisor(programs, cloud, free_port, request):
    from test_supervisor import KEY, activate, agent_pids, put_slot
    programs.api_url = cloud.url
    give_own_web_port(programs, free_port())
    put_slot(programs, "slot-a")
    activate(programs, "slot-a")
    # The supervisor of this unpaired machine waits for pairing (its agent ends with 44 when
    # the web interface is off); real time, so the next look is a minute away.
    env = {"TARNBECK_WITH_WEB": "0", "TARNBECK_AGENT_PLATFORM_KEY": KEY}
    old = programs.start("tarnbeck", "service", "run", log_name="old-supervisor.log", env=env)
    wait_for(lambda: "awaiting pairing" in log_text(old), timeout=120, what="awaiting pairing")

    def stop_new_supervisor():
        pid = supervisor_pid(programs)
        if pid is not None and pid != old.pid:
            os.kill(pid, 15)
            wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=60,
                     what="the restarted supervisor's end")
        wait_for(lambda: not agent_pids(programs), timeout=30, what="no agent left")
    request.addfinalizer(stop_new_supervisor)

    registered = approve_registration(cloud, "boxa")
    paired = programs.run("tarnbeck", "pair", timeout=90, env=env)
    assert paired.returncode == 0, paired.stderr
    assert ("Paired successfully!\n\nTo keep TarnBeck running after reboot, run:\n"
            "  sudo tarnbeck service install\n"
            "Restarting TarnBeck daemon to apply new credentials...\n") in paired.stdout
    started = assert_restart_lines(programs, paired)
    assert f"Stopping supervisor (pid={old.pid})...\nSupervisor stopped.\n" in paired.stderr
    # The old supervisor ended on the polite request; until the test reaps it, it stays a zombie
    # that must not count as a running supervisor.
    assert old.wait(15) == 0, log_text(old)

    # A new supervisor takes the lock and starts the agent with the new credentials.
    new_pid = wait_for(lambda: supervisor_pid(programs) not in (None, old.pid) and
                       supervisor_pid(programs), timeout=60, what="a new supervisor")
    assert os.getsid(new_pid) == new_pid
    assert new_pid == started
    wait_for(lambda: [e for e in requests(cloud, "/api/endpoints/heartbeat")
                      if e["headers"].get("x-endpoint-token") == registered["endpointToken"]],
             timeout=90, what="a heartbeat with the new token")
    log = (programs.config_dir / "supervisor.log").read_text()
    assert f"[supervisor] Lock acquired (pid={new_pid})" in log, log
    assert config_of(programs)["endpoint_token"] == registered["endpointToken"]


def test_identity_with_the_cloud_down(programs, cloud):
    programs.api_url = cloud.url
    status, _, raw = cloud.request("POST", "/api/endpoints/register-device-code",
                                   json.dumps({"endpointName": "live-box"}),
                                   {"Content-Type": "application/json"})
    endpoint = json.loads(raw)["data"]["endpoint"]
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'endpoint_token = "ept"\nendpoint_id = "{endpoint["id"]}"\n'
                    'endpoint_name = "local-name"\nuser_token = "eyJu"\nuser_email = "a@b.c"\n')
    live = programs.run("tarnbeck", "whoami", "--json")
    record = json.loads(live.stdout)
    # The cloud's own word: no agent of this endpoint is connected.
    assert record["endpoint"] == "live-box" and record["endpoint_status"] == "offline"
    assert requests(cloud, f"/api/endpoints/me?endpointId={endpoint['id']}")

    down = programs.run("tarnbeck", "whoami", "--json",
                        env={"TARNBECK_API_URL": "http://127.0.0.1:9"})
    assert down.returncode == 0
    assert "note: could not fetch live endpoint status (Failed to reach " in down.stderr
    assert json.loads(down.stdout)["endpoint"] == "local-name"


def test_key_pinning_status_and_refused_accept(programs, cloud):
    programs.api_url = cloud.url
    unlocked = programs.run("tarnbeck", "epk", "status")
    assert unlocked.returncode == 0
    assert unlocked.stdout.startswith("TarnSignet: unlocked\n")
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('epk_pinned_key = "K1"\nepk_pinned_fingerprint = "AA:BB"\n'
                    'epk_pending_key = "K2"\nepk_pending_fingerprint = "CC:DD"\n')
    pending = programs.run("tarnbeck", "epk")
    assert pending.stdout.startswith("TarnSignet: pending_new_key\n")
    assert "  pending key: CC:DD\n" in pending.stdout
    assert pending.stdout.endswith(
        "      tarnbeck epk accept   (trust the new key) \u2014 or `tarnbeck epk reset` to "
        "clear it\n")
    # Input from a pipe: refused before anything reaches the agent (none runs here, so a sent
    # request would fail with the pipe's own error instead).
    refused = programs.run("tarnbeck", "epk", "accept", input="yes\n")
    assert (refused.returncode, refused.stderr) == (1, (
        "Error: Non-interactive accept requires the exact fingerprint you reviewed.\n"
        "  Run `tarnbeck epk` to view the pending fingerprint, then:\n"
        "      tarnbeck epk accept --fingerprint CC:DD\n"))
    sent = programs.run("tarnbeck", "epk", "accept", "--fingerprint", " CC:DD ")
    assert sent.returncode == 1
    assert sent.stderr.startswith("Error: Cannot connect to daemon"), sent.stderr


def key_fingerprint(key_b64):
    return base64.b64encode(hashlib.sha256(base64.b64decode(key_b64)).digest()).decode()[:16]


def test_the_agent_acknowledges_an_accepted_key(programs, cloud):
    programs.api_url = cloud.url
    pinned = base64.b64encode(os.urandom(32)).decode()
    pending = base64.b64encode(os.urandom(32)).decode()
    path = write_paired_config(programs, cloud, name="box")
    path.write_text(f'epk_pinned_key = "{pinned}"\nepk_pinned_fingerprint = '
                    f'"{key_fingerprint(pinned)}"\nepk_pending_key = "{pending}"\n'
                    f'epk_pending_fingerprint = "{key_fingerprint(pending)}"\n' + path.read_text())
    agent = programs.start("tarnbeck-agent", "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")

    wrong = programs.run("tarnbeck", "epk", "accept", "--fingerprint", "AAAAAAAAAAAAAAAA")
    assert wrong.returncode == 1 and wrong.stderr.startswith("Error: daemon: "), wrong.stderr
    accepted = programs.run("tarnbeck", "epk", "accept", "--fingerprint",
                            key_fingerprint(pending))
    assert accepted.returncode == 0, accepted.stderr
    assert accepted.stdout == ("\u2713 TarnSignet: accepted the new key. This endpoint is active "
                               "again.\n")
    assert config_of(programs)["epk_pinned_key"] == pending
    # No key waits any more (the stand-in's heartbeat names no organisation key, so the agent
    # may report the pin as kept after a removal).
    after = programs.run("tarnbeck", "epk").stdout
    assert "pending_new_key" not in after and "pending key:" not in after, after


@pytest.fixture(scope="module")
def boxes(binary_dir, tmp_path_factory):
    """Two paired agents, boxa with a share "Photos" and boxb with a share "Inbox"; the command
    line runs as the signed-in user of boxa."""
    root = tmp_path_factory.mktemp("cli-account")
    folders = {"boxa": root / "a-photos", "boxb": root / "b-inbox"}
    for folder in folders.values():
        folder.mkdir()
    with StandIn.start(root / "cloud") as cloud:
        started = start_paired_agents(binary_dir, root, cloud,
                                      [("boxa", "Photos", folders["boxa"]),
                                       ("boxb", "Inbox", folders["boxb"])])
        try:
            programs = started["boxa"][0]
            path = config_path(programs)
            path.write_text('user_token = "eyJuser"\n' + path.read_text())

            def both_shares():
                _, _, body = cloud.request("GET", "/api/shares")
                names = {(s.get("endpoint") or {}).get("name") for s in json.loads(body)["data"]
                         if not s.get("isDefault")}
                return {"boxa", "boxb"} <= names
            wait_for(both_shares, what="both shares in the cloud")
            yield cloud, started, folders
        finally:
            stop_agents(started)


def cli(boxes, *args, **kw):
    return boxes[1]["boxa"][0].run("tarnbeck", *args, **kw)


def test_sync_pairs(boxes):
    cloud = boxes[0]
    created = cli(boxes, "--json", "sync", "create", "boxa:Photos", "boxb:Inbox/", "--name", "p",
                  "--org-id", "org-1")
    assert created.returncode == 0, created.stderr
    body = json.loads(requests(cloud, "/api/sync/pairs", "POST")[-1]["body"])
    shares = {s["name"]: s["id"] for s in json.loads(cloud.request("GET", "/api/shares")[2])["data"]}
    assert body == {"orgId": "org-1", "name": "p", "direction": "bidirectional",
                    "sourceShareId": shares["Photos"], "targetShareId": shares["Inbox"],
                    "syncDelete": False}
    pair_id = json.loads(created.stdout)["id"]

    runs = cli(boxes, "--json", "sync", "runs", pair_id)
    assert runs.returncode == 0, runs.stderr
    assert requests(cloud, f"/api/sync/pairs/{pair_id}/runs?limit=20")

    odd = cli(boxes, "sync", "runs", "a/b?c")
    assert odd.returncode == 1
    assert requests(cloud, "/api/sync/pairs/a%2Fb%3Fc/runs?limit=20")

    kept = cli(boxes, "sync", "delete", pair_id, input="yes\n")
    assert (kept.returncode, kept.stdout) == (0, "Cancelled.\n")
    assert kept.stderr == f"Delete sync pair {pair_id}? (y/N) "
    gone = cli(boxes, "sync", "rm", pair_id, input=" Y \n")
    assert gone.returncode == 0, gone.stderr
    assert requests(cloud, f"/api/sync/pairs/{pair_id}", "DELETE")

    # Without --org-id the org is the one the resolved shares' endpoints belong to.
    implied = cli(boxes, "--json", "sync", "create", "boxa:Photos", "boxb:Inbox", "--name", "q")
    assert implied.returncode == 0, implied.stderr
    assert json.loads(requests(cloud, "/api/sync/pairs", "POST")[-1]["body"])["orgId"] == "org-1"

    unknown = cli(boxes, "sync", "create", "boxa:Nope", "boxb:Inbox", "--name", "p")
    assert unknown.stderr == ("Error: Share 'boxa:Nope' not found. Run `tarnbeck share list` to "
                              "see accessible shares.\n")


def test_publish_a_share_link(boxes):
    cloud, started, folders = boxes
    report = folders["boxb"] / "report.bin"
    report.write_bytes(os.urandom(10 * MIB))
    # The command's own wait for the agent's upload is 15 s unless told: a loaded machine may
    # need longer, so these runs wait up to the longest wait it takes.
    published = cli(boxes, "link", "publish", "boxb:Inbox/report.bin", "--json",
                    *PUBLISH_WAIT, timeout=180)
    assert published.returncode == 0, published.stderr
    assert published.stderr == ""
    record = json.loads(published.stdout)
    assert record["partsTotal"] == 2 and record["status"] == "ready", record
    assert record["bytesTotal"] == 10 * MIB and record["downloadPath"].startswith("/s/")
    link_id = record["id"]
    dispatch = json.loads(requests(cloud, f"/api/cloud-staging/{link_id}/dispatch-upload")[-1]
                          ["body"])
    assert dispatch["multipart"] == {"partUrls": [], "partSize": 8388608}
    assert dispatch["chunkSize"] == 33554432 and dispatch["fileSize"] == 10 * MIB
    finalize = json.loads(requests(cloud, f"/api/cloud-staging/{link_id}/finalize")[-1]["body"])
    assert [p["partNumber"] for p in finalize["parts"]] == [1, 2]
    assert all(p["etag"] and '"' not in p["etag"] for p in finalize["parts"])
    staging = json.loads(requests(cloud, "/api/cloud-staging", "POST")[-1]["body"])
    assert staging["chunkSize"] == 0 and staging["fileName"] == "report.bin"

    # Without --json: progress and "Share link ready." on standard error; a password read from
    # standard input never stands in the arguments.
    shown = cli(boxes, "-o", "table", "link", "publish", "boxb:Inbox/report.bin",
                "--password", "-", *PUBLISH_WAIT, input="s3cret\n", timeout=180)
    assert shown.returncode == 0, shown.stderr
    # The progress ends with the finished counts, on a line of their own before the notice
    # (standard error is a pipe: every progress line is ended, none is rewritten in place).
    assert shown.stderr.endswith("  2/2 parts  10.0M/10.0M\nShare link ready.\n"), shown.stderr
    # The link itself, ready to copy, after the record.
    assert re.search("^Link: " + re.escape(cloud.url.rstrip("/")) + "/s/[0-9a-f]{8}$",
                     shown.stdout, re.M), shown.stdout
    staging = json.loads(requests(cloud, "/api/cloud-staging", "POST")[-1]["body"])
    assert staging["password"] == "s3cret"
    assert "s3cret" not in shown.stdout + shown.stderr

    status = cli(boxes, "--json", "link", "status", link_id)
    assert json.loads(status.stdout)["status"] == "ready"


def test_a_listing_without_part_one_never_finalizes(boxes):
    cloud, _, folders = boxes
    (folders["boxb"] / "short.bin").write_bytes(os.urandom(10 * MIB))
    only_two = {"status": 200, "json": {"success": True, "data": {"parts": [
        {"partNumber": 2, "etag": '"e2"', "size": 2 * MIB},
        {"partNumber": 3, "etag": '"e3"', "size": 8 * MIB}]}}}
    cloud.script("POST", "/api/cloud-staging/*/multipart/list-parts", [only_two] * 3)
    waited = cli(boxes, "--json", "link", "publish", "boxb:Inbox/short.bin",
                 "--timeout-ms", "3000", timeout=120)
    assert waited.returncode == 0, waited.stderr
    record = json.loads(waited.stdout)
    assert record["timedOut"] is True and record["partsDone"] == 2, record
    assert not requests(cloud, f"/api/cloud-staging/{record['id']}/finalize")


def test_share_link_list_and_delete(programs, cloud):
    programs.api_url = cloud.url
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('user_token = "eyJuser"\n')
    path.chmod(0o600)
    links = []
    for name, size in (("report.bin", 10 * MIB), ("notes.txt", 5)):
        status, _, raw = cloud.request("POST", "/api/cloud-staging", json.dumps({
            "fileName": name, "fileSize": size, "sourceEndpointId": "ep-1",
            "sourceShareId": "sh-1", "sourcePath": name, "password": "hidden"}),
            {"Content-Type": "application/json"})
        assert status == 200, raw
        links.append(json.loads(raw)["data"]["id"])

    listed = programs.run("tarnbeck", "--json", "link", "list")
    assert listed.returncode == 0, listed.stderr
    rows = json.loads(listed.stdout)
    assert sorted((r["id"], r["fileName"], r["fileSize"]) for r in rows) == sorted(
        zip(links, ("report.bin", "notes.txt"), (10 * MIB, 5)))
    assert "hidden" not in listed.stdout
    table = programs.run("tarnbeck", "-o", "table", "link", "list")
    assert table.returncode == 0, table.stderr
    assert table.stdout.splitlines()[0].split() == [
        "ID", "SLUG", "FILENAME", "FILESIZE", "STATUS", "DOWNLOADCOUNT", "EXPIRESAT"]
    assert all(link in table.stdout for link in links)
    assert requests(cloud, "/api/cloud-staging", "GET")[-1]["headers"]["authorization"] == (
        "Bearer eyJuser")

    # Deleting asks first; anything but "y" keeps the link and sends nothing.
    kept = programs.run("tarnbeck", "link", "delete", links[0], input="yes\n")
    assert (kept.returncode, kept.stdout) == (0, "Cancelled.\n"), kept.stderr
    assert kept.stderr == f"Delete share link {links[0]}? (y/N) "
    assert not requests(cloud, f"/api/cloud-staging/{links[0]}", "DELETE")
    gone = programs.run("tarnbeck", "link", "delete", links[0], input=" y\n")
    assert gone.returncode == 0, gone.stderr
    forced = programs.run("tarnbeck", "--json", "link", "rm", "--yes", links[1])
    assert forced.returncode == 0, forced.stderr
    assert json.loads(forced.stdout) == {"deleted": True, "id": links[1]}, forced.stdout
    assert [len(requests(cloud, f"/api/cloud-staging/{link}", "DELETE")) for link in links] == [
        1, 1]
    empty = programs.run("tarnbeck", "--json", "link", "list")
    assert json.loads(empty.stdout) == [], empty.stdout

    # An unknown id is the cloud's refusal, and the id goes into the path encoded.
    unknown = programs.run("tarnbeck", "link", "rm", "-y", "a/b?c")
    assert unknown.returncode != 0
    assert "Share link not found" in unknown.stderr, unknown.stderr
    assert requests(cloud, "/api/cloud-staging/a%2Fb%3Fc", "DELETE")


def test_watch_writes_its_passes_on_standard_error_whatever_the_output_options(programs, cloud):
    programs.api_url = cloud.url
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('user_token = "eyJuser"\n')
    path.chmod(0o600)
    for args in (["--json", "watch"], ["-o", "json", "watch"], ["-o", "table", "watch"]):
        before = len(requests(cloud, "/api/transfers", "GET"))
        proc = subprocess.Popen([str(programs.require("tarnbeck")), *args], env=programs.env(None),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            # The second request comes after the first pass was written.
            wait_for(lambda: len(requests(cloud, "/api/transfers", "GET")) >= before + 2,
                     what="two passes")
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        assert out == b"", (args, out)
        assert err.startswith(b"Watching active transfers (Ctrl+C to exit)...\n\n"
                              b"\x1b[2J\x1b[HNo active transfers.\n\n(refreshing every 2s)\n"), \
            (args, err)


def test_a_name_set_on_the_command_line_outlasts_the_agents_start(programs, cloud):
    programs.api_url = cloud.url
    registered = approve_registration(cloud, "boxa")
    endpoint_id = registered["endpoint"]["id"]
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'api_url = "{cloud.url}"\nendpoint_id = "{endpoint_id}"\n'
                    f'endpoint_token = "{registered["endpointToken"]}"\nendpoint_name = "boxa"\n')

    renamed = programs.run("tarnbeck", "config", "set", "endpoint_name", "nc-c")
    assert renamed.returncode == 0, renamed.stderr
    assert renamed.stdout == f"Set endpoint_name = nc-c\nRenamed endpoint {endpoint_id} on the cloud.\n"
    patch = requests(cloud, f"/api/endpoints/{endpoint_id}", "PATCH")
    assert [json.loads(e["body"]) for e in patch] == [{"name": "nc-c"}]
    assert patch[0]["headers"]["x-endpoint-token"] == registered["endpointToken"]

    # The agent's start takes the cloud's name into its configuration: the new one.
    agent = programs.start("tarnbeck-agent", "dev")
    try:
        wait_for(lambda: RUNNING in log_text(agent), timeout=90, what="the agent")
        assert "Starting TarnBeck endpoint: nc-c" in log_text(agent)
        assert config_of(programs)["endpoint_name"] == "nc-c"
    finally:
        agent.send_signal(2)
        agent.wait(60)

    # A cloud that does not take the name: the local name is set, and the warning says that the
    # next start brings the cloud's name back.
    cloud.script("PATCH", f"/api/endpoints/{endpoint_id}", [{"status": 500}])
    refused = programs.run("tarnbeck", "config", "set", "endpoint_name", "nc-d")
    assert refused.returncode == 0, refused.stderr
    assert refused.stdout.startswith("Set endpoint_name = nc-d\nwarning: the cloud did not take "
                                     "the new name ("), refused.stdout
    assert refused.stdout.endswith("the agent takes the cloud's name again when it next "
                                   "starts.\n")
    assert config_of(programs)["endpoint_name"] == "nc-d"

    # Not paired yet: only the configuration changes (the pairing registers that name).
    path.write_text(f'api_url = "{cloud.url}"\n')
    before = len(cloud.journal())
    local = programs.run("tarnbeck", "config", "set", "endpoint_name", "nc-e")
    assert (local.returncode, local.stdout) == (0, "Set endpoint_name = nc-e\n")
    assert not [e for e in cloud.journal()[before:] if e["method"] == "PATCH"]
