"""What a root agent offers to share on a machine with other accounts, and who may sign in on a
paired device, driven as real processes against the cloud stand-in."""
import json
import os
import shutil
import subprocess
import tomllib
from pathlib import Path

import pytest

from agent_helpers import RUNNING, log_text, stop_agents, wait_for, write_paired_config
from pipe_client import pipe_request, pipe_socket_path
from test_local_hardening import CFG_AGENT, cfg_home_config, psc_signed_in
from test_local_web_hardening import WebHostilePage, web_created_folders

# ---------------------------------------------------------------------------------------------
# What a root agent offers to share
# ---------------------------------------------------------------------------------------------
# In machine mode the agent browses and shares with root's rights for a signed-in user: other
# accounts' homes, hidden folders in a home and the system's private state stay closed. The
# machine is a folder of its own (TARNBECK_MACHINE_ROOT) with its own password file.

@pytest.fixture
def mfr_open_dir():
    """A folder every account may search (pytest's own folders are root's alone): the
    operator's access checks walk every folder from "/" down."""
    import tempfile
    base = Path(tempfile.mkdtemp(prefix="tarnbeck-mfr-", dir="/tmp"))
    base.chmod(0o755)
    yield base.resolve()
    shutil.rmtree(base, ignore_errors=True)


def mfr_machine(base):
    """A machine root: Ann (uid 1000, the operator) and Bob (1001) with their homes, each his
    own, a service account, and private state under var/; var/lib/admin-share is the
    administrator's share."""
    root = base / "machine"
    for folder in ("etc", "home/ann/.ssh", "home/ann/Documents", "home/bob/Documents",
                   "srv/daemon", "var/lib/postgresql", "var/lib/admin-share", "var/backups",
                   "var/spool/cron", "var/www"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    (root / "home/bob/Documents/secret.txt").write_text("Bob's")
    (root / "home/ann/.ssh/id_ed25519").write_text("Ann's key")
    (root / "var/backups/shadow.bak").write_text("root's")
    for home, uid in (("home/ann", 1000), ("home/bob", 1001)):
        for folder, _, files in os.walk(root / home):
            for name in [folder, *(os.path.join(folder, f) for f in files)]:
                os.chown(name, uid, uid)
    (root / "etc/passwd").write_text(
        "root:x:0:0:root:/root:/bin/bash\n"
        f"daemon:x:998:998::{root}/srv/daemon:/usr/sbin/nologin\n"
        f"ann:x:1000:1000:Ann:{root}/home/ann:/bin/bash\n"
        f"bob:x:1001:1001:Bob:{root}/home/bob:/bin/bash\n")
    return root.resolve()


def mfr_share_text(shares):
    return "".join(f'\n[[authorized_shares]]\nid = ""\nname = "{name}"\nlocal_path = "{path}"\n'
                   'authorized_at = "2024-01-01T00:00:00Z"\n' for name, path in shares)


def test_mfr_root_agent_keeps_other_homes_hidden_folders_and_private_state_closed(
        programs, cloud, free_port, tmp_path, mfr_open_dir):
    if os.geteuid() != 0:
        pytest.skip("a machine-mode agent serves its pipe in /run/tarnbeck, which needs root")
    from devtools import require_chromium
    require_chromium()
    from test_web_handlers import install_interface, run_in_browser
    from test_web_server import plant_session, start_agent
    root = mfr_machine(mfr_open_dir)
    ann, bob = root / "home/ann", root / "home/bob"
    pipe_name = f"tarnbeck-mfr-{os.getpid()}-{free_port()}"
    env = {"TARNBECK_MACHINE_MODE": "1", "TARNBECK_MACHINE_ROOT": str(root),
           "ProgramData": str(tmp_path / "programdata"), "TARNBECK_DAEMON_PIPE_NAME": pipe_name,
           "TARNBECK_CLI_PATH": "/bin/false"}
    # The administrator's configuration: one share of private state, and two a session user
    # might have added before (another user's home, a hidden folder of the operator's).
    extra = 'local_operator_sid = "1000"\n' + mfr_share_text([
        ("Admin", root / "var/lib/admin-share"), ("Bob", bob), ("Keys", ann / ".ssh")])
    port = free_port()
    install_interface(programs)
    agent, config = start_agent(programs, cloud, port, extra=extra, env=env)
    sid, _ = plant_session(config)
    wait_for(lambda: "[Shares] Sync complete" in log_text(agent), what="the share sync")
    text = log_text(agent)
    assert f"Not creating 'Bob': Share path {bob} is another user's home folder" in text
    assert f"Not creating 'Keys': Share path {ann}/.ssh is a hidden folder in a home folder" in text
    assert "Registered: Bob" not in text and "Registered: Keys" not in text
    assert str(root / "var/lib/admin-share") in web_created_folders(cloud)

    # The pipe's copy check knows only the shares that are served.
    socket_path = Path("/run/tarnbeck") / f"{pipe_name}.sock"
    secret = bob / "Documents/secret.txt"
    _, last = pipe_request(socket_path, {"type": "transfer", "source_path": str(secret),
                                         "dest_uri": "web-box:TarnBeck/x"})
    assert last == {"type": "error",
                    "message": f"Source must be inside an authorized share: {secret}"}, last

    refused = [
        (bob, f"Share path {bob} is another user's home folder"),
        (bob / "Documents", f"Share path {bob}/Documents is another user's home folder"),
        (ann / ".ssh", f"Share path {ann}/.ssh is a hidden folder in a home folder"),
        (ann / "Documents/../.ssh", f"Share path {ann}/.ssh is a hidden folder in a home folder"),
        (root / "var/lib/postgresql",
         f"Share path {root}/var/lib/postgresql is the system's private state"),
        (root / "var/backups", f"Share path {root}/var/backups is the system's private state"),
        (root / "var/spool/cron", f"Share path {root}/var/spool/cron is the system's private state"),
        (root / "home", f"Share path {root}/home contains another user's home folder"),
        (root / "var", f"Share path {root}/var contains the system's private state"),
    ]

    async def scenario(page):
        for path, error in refused:
            got = await page.api("POST", "/api/shares", {"name": "Mine", "path": str(path)})
            assert got["json"] == {"success": False, "error": error}, (path, got)
        denied = {"success": False, "error": "Access denied"}
        for path in (bob, bob / "Documents", ann / ".ssh", root / "var/lib",
                     root / "var/lib/postgresql", root / "var/backups"):
            got = await page.api("GET", f"/api/filesystem/browse?path={path}")
            assert got["json"] == denied, (path, got)
        listed = {}
        for path in (root / "home", ann, root / "var", root / "var/lib/admin-share"):
            got = await page.api("GET", f"/api/filesystem/browse?path={path}")
            assert got["json"]["success"] is True, (path, got)
            listed[path] = [e["name"] for e in got["json"]["data"]]
        assert listed[root / "home"] == ["ann"], listed
        assert listed[ann] == ["Documents"], listed
        assert listed[root / "var"] == ["www"], listed
        # The operator's own folders are still offered and shared.
        got = await page.api("POST", "/api/shares", {"name": "Docs", "path": str(ann / "Documents")})
        assert got["json"]["success"] is True, got

    run_in_browser(tmp_path, port, sid, scenario)
    created = web_created_folders(cloud)
    assert str(ann / "Documents") in created, created
    assert not any(path.startswith((str(bob), str(ann / ".ssh"), str(root / "var/lib/p")))
                   for path in created), created


def mfr_env(tmp_path, pipe_name, root=None):
    env = {"TARNBECK_MACHINE_MODE": "1", "ProgramData": str(tmp_path / "programdata"),
           "TARNBECK_DAEMON_PIPE_NAME": pipe_name, "TARNBECK_CLI_PATH": "/bin/false"}
    if root is not None:
        env["TARNBECK_MACHINE_ROOT"] = str(root)
    return env


def mfr_require_root_and_browser():
    if os.geteuid() != 0:
        pytest.skip("a machine-mode agent serves its pipe in /run/tarnbeck, which needs root")
    from devtools import require_chromium
    require_chromium()


DENIED = {"success": False, "error": "Access denied"}


def test_mfr_a_session_share_swapped_for_a_link_opens_no_private_state(
        programs, cloud, free_port, tmp_path, mfr_open_dir):
    # Ann shares a folder of her own home through the web, then replaces it by a link to the
    # system's private state: neither the link nor where it leads is browsed, shared or served.
    mfr_require_root_and_browser()
    from test_web_handlers import install_interface, run_in_browser
    from test_web_server import AGENT, plant_session, start_agent
    root = mfr_machine(mfr_open_dir)
    ann, backups = root / "home/ann", root / "var/backups"
    swap = ann / "Swap"
    swap.mkdir()
    os.chown(swap, 1000, 1000)
    pipe_name = f"tarnbeck-mfr-{os.getpid()}-{free_port()}"
    env = mfr_env(tmp_path, pipe_name, root)
    extra = 'local_operator_sid = "1000"\n' + mfr_share_text(
        [("Admin", root / "var/lib/admin-share")])
    install_interface(programs)
    port = free_port()
    agent, config = start_agent(programs, cloud, port, extra=extra, env=env)
    sid, _ = plant_session(config)
    wait_for(lambda: "[Shares] Sync complete" in log_text(agent), what="the share sync")
    refused = {"success": False, "error": f"Share path {backups} is the system's private state"}

    async def scenario(page):
        got = await page.api("POST", "/api/shares", {"name": "Swap", "path": str(swap)})
        assert got["json"]["success"] is True, got
        shutil.rmtree(swap)
        swap.symlink_to(backups)
        for path in (swap, backups):
            got = await page.api("GET", f"/api/filesystem/browse?path={path}")
            assert got["json"] == DENIED, (path, got)
        for name, path in (("Backups", backups), ("Again", swap)):
            got = await page.api("POST", "/api/shares", {"name": name, "path": str(path)})
            assert got["json"] == refused, (path, got)
        # The administrator's share of private state is still browsed.
        got = await page.api("GET", f"/api/filesystem/browse?path={root}/var/lib/admin-share")
        assert got["json"]["success"] is True, got

    run_in_browser(tmp_path, port, sid, scenario)
    assert str(backups) not in web_created_folders(cloud)
    saved = {s["name"]: s for s in tomllib.loads(config.read_text())["authorized_shares"]}
    assert saved["Swap"]["local_path"] == str(swap) and saved["Swap"].get("made_in_session"), saved
    assert "made_in_session" not in saved["Admin"], saved
    # The running agent no longer takes the share for the folder it was made for.
    socket_path = Path("/run/tarnbeck") / f"{pipe_name}.sock"
    secret = backups / "shadow.bak"
    transfer = {"type": "transfer", "source_path": str(secret), "dest_uri": "web-box:TarnBeck/x"}
    outside = {"type": "error", "message": f"Source must be inside an authorized share: {secret}"}
    _, last = pipe_request(socket_path, transfer)
    assert last == outside, last
    _, last = pipe_request(socket_path, {**transfer, "source_path": ":Swap/shadow.bak"})
    assert last["type"] == "error" and "now resolves to" in last["message"], last

    # Started again, the agent does not serve the share that now leads elsewhere.
    agent.send_signal(15)
    assert agent.wait(timeout=120) == 0
    again = programs.start(AGENT, "dev", env={"TARNBECK_WEB_PORT": str(free_port()), **env},
                           log_name="agent-again.log")
    # The shares are loaded and registered after the cloud's sync is logged: wait for both.
    not_served = (f"Not serving share 'Swap': Share path {swap} now resolves to {backups}: it "
                  "became a link or was moved")
    wait_for(lambda: not_served in log_text(again) and "Registered: Admin" in log_text(again),
             timeout=60, what="the shares' loading after the restart")
    assert "Registered: Swap" not in log_text(again)
    wait_for(lambda: RUNNING in log_text(again) and socket_path.exists(), timeout=60,
             what="the pipe after the restart")
    _, last = pipe_request(socket_path, transfer)
    assert last == outside, last


def test_mfr_other_accounts_folders_outside_homes_stay_theirs(programs, cloud, free_port,
                                                              tmp_path, mfr_open_dir):
    # A folder of mode 0700 that uid 65534 made in a folder open to all, with a credential
    # cache in it: the operator (an account the password database does not list) could not
    # read it, so a session neither browses nor shares it; the administrator's share of such a
    # folder keeps its rights. A session's share of an open folder reaches, beneath it, only
    # what the operator could read: another account's 0700 folder in it is neither listed to a
    # paired peer nor sent through the pipe.
    mfr_require_root_and_browser()
    from test_web_handlers import install_interface, start_box
    private, opened, admin = (mfr_open_dir / n for n in ("krb5cc_65534.d", "open", "admin"))
    os.chmod(mfr_open_dir, 0o1777)
    made = subprocess.run(
        ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "sh", "-c",
         ('umask 077 && mkdir "$1" "$2" "$3" && echo ticket > "$1/krb5cc" && chmod 755 "$2" && '
          'mkdir "$2/inner" && echo hidden > "$2/inner/secret" && echo seen > "$2/note" && '
          'echo theirs > "$2/their.key" && chmod 644 "$2/note"'),
         "sh", str(private), str(opened), str(admin)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot act as uid 65534: {made.stderr.strip()}")
    pipe_name = f"tarnbeck-mfr-{os.getpid()}-{free_port()}"
    # The administrator's share of uid 65534's folder, and one a session made of the private
    # folder before (as the agent used to allow).
    extra = ('local_operator_sid = "4242"\n' + mfr_share_text([("Admin", admin)]) +
             mfr_share_text([("Planted", private)]).replace(
                 'authorized_at = "2024-01-01T00:00:00Z"\n',
                 'authorized_at = "2024-01-01T00:00:00Z"\nmade_in_session = true\n'))
    install_interface(programs)
    # A paired peer, paired before the agent starts so that the agent admits it.
    viewer = start_box(programs.binary_dir, tmp_path, cloud, "viewer", "Inbox")
    started = {"viewer": viewer[:2]}
    try:
        mfr_outside_homes_scenario(programs, cloud, free_port, tmp_path, mfr_open_dir, extra,
                                   pipe_name, viewer, private, opened, admin)
    finally:
        stop_agents(started)


def mfr_outside_homes_scenario(programs, cloud, free_port, tmp_path, mfr_open_dir, extra,
                               pipe_name, viewer, private, opened, admin):
    from agent_helpers import LOOPBACK_PEERS
    from test_web_handlers import browse_as_peer, peer_target, run_in_browser
    from test_web_server import plant_session, start_agent
    port = free_port()
    agent, config = start_agent(programs, cloud, port, extra=extra,
                                env={**mfr_env(tmp_path, pipe_name), **LOOPBACK_PEERS})
    sid, _ = plant_session(config)
    wait_for(lambda: "[Shares] Sync complete" in log_text(agent), what="the share sync")
    unreadable = f"Share path {private} is not readable by the operator's account"
    text = log_text(agent)
    assert f"Not creating 'Planted': {unreadable}" in text, text
    assert "Registered: Planted" not in text and "Registered: Admin" in text
    socket_path = Path("/run/tarnbeck") / f"{pipe_name}.sock"
    wait_for(socket_path.exists, timeout=60, what="the pipe")
    secret = private / "krb5cc"
    _, last = pipe_request(socket_path, {"type": "transfer", "source_path": str(secret),
                                         "dest_uri": "web-box:TarnBeck/x"})
    assert last == {"type": "error",
                    "message": f"Source must be inside an authorized share: {secret}"}, last

    async def scenario(page):
        for path in (private, private / ".." / private.name):
            got = await page.api("GET", f"/api/filesystem/browse?path={path}")
            assert got["json"] == DENIED, (path, got)
            got = await page.api("POST", "/api/shares", {"name": "Mine", "path": str(path)})
            assert got["json"] == {"success": False, "error": unreadable}, (path, got)
        got = await page.api("GET", f"/api/filesystem/browse?path={mfr_open_dir}")
        assert sorted(e["name"] for e in got["json"]["data"]) == ["admin", "open"], got
        for path in (opened, admin):
            got = await page.api("GET", f"/api/filesystem/browse?path={path}")
            assert got["json"]["success"] is True, (path, got)
        got = await page.api("POST", "/api/shares", {"name": "Open", "path": str(opened)})
        assert got["json"]["success"] is True, got
        share_id = got["json"]["data"]["id"]
        made["id"] = share_id

        # The paired peer's listing of the share leaves out what the operator could not read.
        seen = browse_as_peer(viewer[0], viewer[2], target, share_id)
        assert seen["success"] is True and sorted(seen["files"]) == ["note"], seen
        # Nor does the pipe send another account's file from beneath the share.
        for source in (opened / "inner" / "secret", opened / "their.key"):
            _, last = pipe_request(socket_path, {"type": "transfer", "source_path": str(source),
                                                 "dest_uri": "viewer:Inbox/x"})
            assert last == {"type": "error", "message": f"Source {os.path.realpath(source)} is "
                            "not readable by the operator's account"}, (source, last)
        # Nor the folder that holds them, with them left out: its walk fails, naming one.
        from pipe_client import PipeClient
        with PipeClient(socket_path) as client:
            client.send({"type": "folder_transfer", "source_path": str(opened),
                         "dest_uri": "viewer:Inbox/x"})
            try:
                ended = client.until_end()[1]
            except EOFError:
                ended = None
        assert ended is None, ended
        failed = [line for line in log_text(agent).splitlines()
                  if "Client handler error: Walk failed: Failed to walk directory: " in line]
        assert len(failed) == 1 and failed[0].endswith(
            ": Not readable by the operator's account"), failed
        assert any(failed[0].endswith(f"{os.path.realpath(opened / name)}: Not readable by the "
                                      "operator's account") for name in ("inner", "their.key"))

    wait_for(lambda: "[PeerGate] Authorized" in log_text(agent), what="the agent admitting the peer")
    target = peer_target(cloud, agent)
    made = {}
    run_in_browser(tmp_path, port, sid, scenario)
    mfr_share_link_refusals(cloud, config, made["id"])
    created = web_created_folders(cloud)
    assert str(opened) in created and str(admin) in created, created
    assert str(private) not in created, created


def mfr_share_link_refusals(cloud, config, share_id):
    """Share-link tasks of the session's share naming another account's files beneath it, a
    single file and a folder's manifest: each is refused, and nothing reaches the store."""
    endpoint = tomllib.loads(Path(config).read_text())["endpoint_id"]
    refused = "Path is not readable by the operator's account"
    single = {"type": "share-link-task", "isFolder": False, "chunkSize": 65536, "fileSize": 7}
    cases = [("mfr-key", dict(single, path="their.key"), refused),
             ("mfr-inner", dict(single, path="inner/secret"), refused),
             ("mfr-folder", {"type": "share-link-task", "path": "", "isFolder": True,
                             "chunkSize": 0, "fileSize": 0,
                             "manifest": {"files": [{"path": "note", "size": 5},
                                                    {"path": "their.key", "size": 7}],
                                          "totalBytes": 12}}, f"{refused}: their.key")]
    for staging, task, _ in cases:
        key = "archive.zip" if task["isFolder"] else "_chunks/0"
        task = dict(task, stagingId=staging, shareId=share_id,
                    urls=[{"key": key, "url": cloud.presign("PUT", f"share-links/{staging}/{key}")}])
        cloud.signaling_push(endpoint, text=json.dumps(task))

    def error_of(staging):
        for frame in cloud.signaling_frames(endpoint):
            if frame["direction"] != "in" or frame["type"] != "text":
                continue
            message = json.loads(frame["data"])
            if message.get("type") == "share-link-error" and message.get("stagingId") == staging:
                return message["error"]
        return None

    for staging, _, text in cases:
        assert wait_for(lambda: error_of(staging), what=f"the refusal of {staging}") == text
    stored = [o["key"] for o in cloud.objects() if o["key"].startswith("share-links/mfr-")]
    assert stored == [], stored


# ---------------------------------------------------------------------------------------------
# Who may sign in on a paired device: only its owner, whichever road paired it (the command
# line, an older command line that wrote only "user_id", or a road that recorded no owner, whose
# owner the cloud's record of the endpoint names); an approval naming no user pairs nothing;
# the browser sign-in's GET steps refuse pages of other sites; the setup files go once paired.
# ---------------------------------------------------------------------------------------------

OWN_BOUND = {"success": False,
             "error": "This device is registered to a different TarnBeck account.",
             "code": "ENDPOINT_BOUND_TO_OTHER_ACCOUNT"}


def own_json_call(port, method, path, body=None, headers=None):
    from test_web_server import request
    data = None if body is None else json.dumps(body)
    hdrs = {"Content-Type": "application/json"} if body is not None else {}
    hdrs.update(headers or {})
    status, got, raw = request(port, method, path, hdrs, data)
    return status, got, (json.loads(raw) if raw.startswith(b"{") else raw)


def own_device_code_poll(port, cloud, user_id):
    """One device-code re-authentication approved in the cloud by |user_id|: (status, body)."""
    status, _, started = own_json_call(port, "POST", "/api/auth/device-code")
    assert status == 200 and started["success"], started
    code = started["data"]["device_code"]
    cloud.control("POST", "device-approval",
                  {"deviceCode": code, "email": f"{user_id}@example.test", "userId": user_id})
    status, _, body = own_json_call(port, "POST", "/api/auth/device-code/poll",
                                    {"device_code": code})
    return status, body


def own_oauth_sign_in(port, cloud, user_id):
    """The browser sign-in through the cloud application signed in as |user_id|: the Location
    the callback answers with."""
    from test_web_server import request
    cloud.control("POST", "oauth-user", {"userId": user_id})
    status, got, _ = request(port, "GET", "/api/auth/oauth/start")
    assert status == 302, status
    state = got["Location"].split("state=", 1)[1].split("&")[0]
    status, got, _ = request(port, "GET", f"/api/auth/oauth/callback?code=oc-x&state={state}")
    assert status == 302, status
    return got["Location"]


def own_start_agent(programs, port):
    agent = programs.start(CFG_AGENT, "dev", env={"TARNBECK_WEB_PORT": str(port)})
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running daemon")
    return agent


@pytest.mark.parametrize("paired_by", ["command line", "older command line", "no owner"])
def test_own_only_the_owner_gets_a_session_on_a_paired_device(programs, cloud, free_port,
                                                              paired_by):
    from agent_helpers import approve_registration
    programs.api_url = cloud.url
    port = free_port()
    path = cfg_home_config(programs)
    if paired_by == "command line":
        approve_registration(cloud, "own-box")  # approved by user-9
        paired = programs.run("tarnbeck", "pair", timeout=60)
        assert paired.returncode == 0, paired.stderr
        assert tomllib.loads(path.read_text())["owner_user_id"] == "user-9"
        owner = "user-9"
    elif paired_by == "older command line":
        write_paired_config(programs, cloud, name="own-box", extra='user_id = "user-9"\n')
        owner = "user-9"
    else:
        # Paired with a token alone: the stand-in's record of the endpoint names user-1.
        write_paired_config(programs, cloud, name="own-box")
        owner = "user-1"
    own_start_agent(programs, port)

    # Another account approving the device-code sign-in, or signed in to the cloud application
    # for the browser sign-in, gets no session.
    status, body = own_device_code_poll(port, cloud, "user-2")
    assert (status, body) == (403, OWN_BOUND), body
    assert own_oauth_sign_in(port, cloud, "user-2") == \
        "/?oauth_error=ENDPOINT_BOUND_TO_OTHER_ACCOUNT"

    # The owner does, and the owner is now on record.
    status, body = own_device_code_poll(port, cloud, owner)
    assert status == 200 and body["data"]["status"] == "approved", body
    # On this machine the owner is sent back to the interface with the cookie alone.
    assert own_oauth_sign_in(port, cloud, owner) == "/"
    assert tomllib.loads(path.read_text())["owner_user_id"] == owner


def test_own_a_device_whose_owner_nobody_names_admits_nobody(programs, cloud, free_port):
    programs.api_url = cloud.url
    port = free_port()
    write_paired_config(programs, cloud, name="own-box")
    # The cloud's record of the endpoint names no user.
    cloud.script("GET", "/api/endpoints/status/*",
                 [{"status": 404, "json": {"success": False, "error": "Endpoint not found"}}] * 8)
    own_start_agent(programs, port)
    for user in ("user-1", "user-2"):
        status, body = own_device_code_poll(port, cloud, user)
        assert (status, body) == (403, OWN_BOUND), (user, body)
    assert "owner_user_id" not in tomllib.loads(cfg_home_config(programs).read_text())


def unpaired_config(programs, cloud, extra=""):
    """Points |programs| at |cloud| and writes the owner-only configuration of an agent that is
    not paired yet (|extra| appended); its path."""
    from test_agent_first_pair import config_path
    programs.api_url = cloud.url
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'api_url = "{cloud.url}"\n' + extra)
    path.chmod(0o600)
    return path


def test_own_setup_server_pairs_nothing_for_an_approval_without_a_user(programs, cloud,
                                                                      free_port):
    from test_agent_first_pair import agent_env, approved, call, setup_token_header
    path = unpaired_config(programs, cloud)
    port = free_port()
    agent = programs.start(CFG_AGENT, "dev", env=agent_env(port))
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    gate = setup_token_header(programs)
    # The page that forwards a browser to the setup address with the token, as a user's agent
    # leaves it beside the token.
    page = path.parent / "setup-page.html"
    page.write_text("<!DOCTYPE html>")
    cloud.script("POST", "/api/endpoints/register-device-code",
                 [approved(userId=""), approved(userId=None), approved()])
    for _ in range(2):
        status, headers, body = call(port, "POST", "/api/auth/device-code/poll",
                                     {"device_code": "dc-1"}, gate)
        assert status == 200 and body["success"] is False, body
        assert "named no user" in body["error"], body
        assert headers.get("Set-Cookie") is None
        assert agent.poll() is None
        assert "endpoint_token" not in path.read_text()
    status, _, body = call(port, "POST", "/api/auth/device-code/poll", {"device_code": "dc-1"},
                           gate)
    assert status == 200 and body["data"]["status"] == "approved", body
    assert agent.wait(timeout=15) == 45, log_text(agent)
    assert tomllib.loads(path.read_text())["owner_user_id"] == "user-9"
    # Paired: the setup token and the page that carries it are gone.
    assert not (path.parent / "setup-token").exists()
    assert not page.exists()


def test_own_setup_server_pairs_under_the_owner_of_the_endpoint_record(programs, cloud,
                                                                       free_port):
    # The approval names no user; the cloud's record of the new endpoint does, as the command
    # line's pairing reads it.
    from test_agent_first_pair import agent_env, approved, call, setup_token_header
    from test_nat_traversal import register_endpoint
    path = unpaired_config(programs, cloud)
    endpoint_id, token = register_endpoint(cloud, "setup-box")
    status, _, raw = cloud.request("GET", f"/api/endpoints/status/{endpoint_id}", None,
                                   {"X-Endpoint-Token": token})
    assert status == 200, raw
    record_owner = json.loads(raw)["data"]["endpoint"]["userId"]
    assert record_owner
    port = free_port()
    agent = programs.start(CFG_AGENT, "dev", env=agent_env(port))
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    gate = setup_token_header(programs)
    answer = approved(token=token, endpoint={"id": endpoint_id, "name": "setup-box",
                                             "type": "agent", "status": "online"})
    del answer["json"]["data"]["userId"]
    cloud.script("POST", "/api/endpoints/register-device-code", [answer])
    status, headers, body = call(port, "POST", "/api/auth/device-code/poll",
                                 {"device_code": "dc-1"}, gate)
    assert status == 200 and body["data"]["status"] == "approved", body
    assert "tarnbeck_sid=" in headers.get("Set-Cookie", "")
    assert agent.wait(timeout=15) == 45, log_text(agent)
    asked = [e for e in cloud.journal() if e["path"] == f"/api/endpoints/status/{endpoint_id}"]
    assert len(asked) == 2, asked  # the test's own read, then the setup server's
    assert tomllib.loads(path.read_text())["owner_user_id"] == record_owner
    sessions = json.loads((path.parent / "sessions.json").read_text())["sessions"]
    assert [s["user_id"] for s in sessions.values()] == [record_owner], sessions


@pytest.mark.parametrize("route", ["/api/auth/oauth/start",
                                   "/api/auth/oauth/callback?code=oc-x&state=s"])
def test_own_sign_in_gets_refuse_pages_of_other_sites(programs, cloud, free_port, route):
    from test_web_server import request, start_agent
    port = free_port()
    start_agent(programs, cloud, port)
    hostile = "http://127.0.0.1:9"
    cases = [
        # (what, headers, refused)
        ("a page on another local port", {"Sec-Fetch-Site": "same-site",
                                          "Referer": f"{hostile}/page"}, True),
        ("another site without a referrer", {"Sec-Fetch-Site": "cross-site"}, True),
        ("an old browser naming the page", {"Referer": f"{hostile}/"}, True),
        ("a page naming its origin", {"Sec-Fetch-Site": "cross-site", "Origin": hostile}, True),
        ("the agent's own page", {"Sec-Fetch-Site": "same-origin",
                                  "Referer": f"http://127.0.0.1:{port}/"}, False),
        ("a typed address", {"Sec-Fetch-Site": "none"}, False),
        ("a program", {}, False),
        ("the cloud application's page", {"Sec-Fetch-Site": "cross-site",
                                          "Referer": cloud.url.rstrip("/") + "/"}, False),
    ]
    before = len([e for e in cloud.journal() if e["path"].startswith("/api/endpoints/oauth")])
    for what, headers, refused in cases:
        status, got, raw = request(port, "GET", route, headers)
        if refused:
            assert status == 403, (what, status)
            assert json.loads(raw) == {"error": "Cross-origin request refused",
                                       "success": False}, what
            assert got.get("Location") is None, what
        else:
            assert status == 302, (what, status)
    # No refused callback reached the cloud's code exchange.
    exchanges = [e for e in cloud.journal() if e["path"].startswith("/api/endpoints/oauth")]
    assert len(exchanges) == before


def test_own_sign_in_callback_naming_no_page_is_admitted_by_the_state_it_carries(
        programs, cloud, free_port):
    # A cloud application whose pages send no Referer brings the browser back marked as from
    # another site and naming no page: the state this agent issued admits it, once; a foreign
    # page carrying that state, or a state the agent never issued, is refused.
    from test_web_server import request, start_agent
    port = free_port()
    start_agent(programs, cloud, port)
    cloud.control("POST", "oauth-user", {"userId": "user-1"})

    def issued_state():
        status, got, _ = request(port, "GET", "/api/auth/oauth/start",
                                 {"Sec-Fetch-Site": "same-origin",
                                  "Referer": f"http://127.0.0.1:{port}/"})
        assert status == 302, status
        return got["Location"].split("state=", 1)[1].split("&")[0]

    no_page = {"Sec-Fetch-Site": "cross-site"}
    state = issued_state()
    cases = [
        # (what, state, headers, refused)
        ("a state never issued", "f" * 48, no_page, True),
        ("a foreign page carrying the issued state", state,
         {"Sec-Fetch-Site": "cross-site", "Referer": "http://127.0.0.1:9/page"}, True),
        ("a foreign origin carrying the issued state", state,
         {"Sec-Fetch-Site": "cross-site", "Origin": "http://127.0.0.1:9"}, True),
        ("the browser back from the cloud, naming no page", state, no_page, False),
        ("the same state again", state, no_page, True),
    ]
    for what, carried, headers, refused in cases:
        before = len([e for e in cloud.journal() if e["path"] == "/api/endpoints/oauth/token"])
        status, got, raw = request(port, "GET",
                                   f"/api/auth/oauth/callback?code=oc-x&state={carried}", headers)
        exchanged = len([e for e in cloud.journal()
                         if e["path"] == "/api/endpoints/oauth/token"]) - before
        if refused:
            assert status == 403, (what, status, got.get("Location"))
            assert json.loads(raw) == {"error": "Cross-origin request refused",
                                       "success": False}, what
            assert exchanged == 0, what
        else:
            assert status == 302, (what, status, raw)
            # Signed in from this machine: the session is the cookie alone, no secret handed out.
            assert got["Location"] == "/", what
            assert "tarnbeck_sid=" in got.get("Set-Cookie", ""), what
            assert exchanged == 1, what


def test_own_another_account_cannot_switch_the_agents_transfers_off(programs, cloud, free_port):
    # Drain mode refuses every new transfer until the agent ends. Another local account asks
    # for it over the loopback web port, where 127.0.0.1 is everyone's; only the agent's own
    # account gets it, over the pipe or (a supervisor of an earlier build) over that port.
    require_other_account()
    from test_web_server import request, start_agent
    port = free_port()
    agent, _ = start_agent(programs, cloud, port)
    other_status, other_body = other_account_call(port, "POST", "/api/internal/prepare-shutdown")
    assert (other_status, other_body) == (403, {"error": "loopback-only endpoint",
                                                "success": False})
    status, _, raw = request(port, "GET", "/api/status")
    assert status == 200 and b'"draining"' not in raw, raw
    assert "Drain mode ON" not in log_text(agent)
    # The pipe is the owner's alone: the other account cannot even connect to it.
    pipe = pipe_socket_path(programs.runtime_dir)
    connect = ("import socket,sys\n"
               "s=socket.socket(socket.AF_UNIX)\n"
               f"s.connect({str(pipe)!r})\n"
               "s.sendall(b'{\"type\":\"prepare_shutdown\"}\\n')\n"
               "sys.stdout.write(s.makefile().readline())\n")
    refused = run_as_other_account(connect)
    assert '"draining"' not in refused.stdout, refused.stdout
    status, _, raw = request(port, "GET", "/api/status")
    assert b'"draining"' not in raw, raw
    # The owner's supervisor does drain it: an earlier build's over the web port, today's over
    # the pipe.
    status, _, raw = request(port, "POST", "/api/internal/prepare-shutdown")
    assert (status, json.loads(raw)) == (200, {"success": True, "data": {
        "activeSyncRuns": 0, "activeTransfers": 0, "draining": True}}), raw
    status, _, raw = request(port, "GET", "/api/status")
    assert b'"draining":true' in raw, raw
    _, answer = pipe_request(pipe, {"type": "prepare_shutdown"})
    assert answer["type"] == "draining", answer


def test_own_a_task_challenge_with_swapped_sides_is_not_signed(programs, cloud):
    # The cloud's challenge names the request's own endpoints with source and target swapped:
    # signed, it would authorise the transfer the other way round.
    from epk_tokens import automation_token
    psc_signed_in(programs, cloud)
    challenge = {"version": 1, "orgId": "org-1", "kind": "transfer", "taskId": "t-9",
                 "revision": 3, "scope": {"sourceEndpointId": "ep-b",
                                          "targetEndpointId": "ep-a", "sourceShareId": "sh-1"}}
    cloud.script("POST", "/api/transfers/dispatch", [
        {"status": 403, "json": {"success": False, "error": "sign it",
                                 "code": "EPK_TASK_AUTH_REQUIRED", "epkTask": challenge}}])
    result = programs.run("tarnbeck", "transfers", "create", "--sourceEndpointId", "ep-a",
                          "--targetEndpointId", "ep-b", "--sourceShareId", "sh-1",
                          env={"TARNBECK_EPK_GRANT_TOKEN": automation_token()})
    assert result.returncode == 1, result.stdout
    assert "Refusing to sign" in result.stderr and "'ep-b' as sourceEndpointId" in \
        result.stderr, result.stderr
    assert len([e for e in cloud.journal() if e["path"] == "/api/transfers/dispatch"]) == 1


def test_own_a_page_on_another_local_port_cannot_start_the_browser_sign_in(programs, cloud,
                                                                          free_port, tmp_path):
    from devtools import Browser, require_chromium
    require_chromium()
    import asyncio
    from test_web_server import start_agent
    port = free_port()
    agent, _ = start_agent(programs, cloud, port)
    base = f"http://localhost:{port}"
    # The page sends the browser to the sign-in's start: the cloud application, where the user
    # is signed in, would send it straight back with a session for this browser.
    hostile = WebHostilePage(f"""
        setTimeout(() => {{ location.href = {json.dumps(base + "/api/auth/oauth/start")}; }}, 0);
        return 'sent';""")
    try:
        async def drive():
            async with Browser(tmp_path / "profile") as browser:
                await browser.navigate(f"http://localhost:{hostile.port}/")
                await browser.wait_until(
                    f"location.href.startsWith({json.dumps(base)}) && !!document.body && "
                    "document.body.innerText.includes('Cross-origin request refused')",
                    what="the refused sign-in start")
        asyncio.run(drive())
    finally:
        hostile.close()
    assert not [e for e in cloud.journal() if e["path"].startswith("/endpoint-authorize")]
    assert "Browser session adopted" not in log_text(agent)


# ---------------------------------------------------------------------------------------------
# Another account on loopback
# ---------------------------------------------------------------------------------------------
# 127.0.0.1 is every account's: the agent tells its own account's connections from another
# account's by the uid of the socket at the other end. The other account here is "nobody".

OTHER_UID = 65534

# What another account sends in a request (a script run as that account): (status, body).
OTHER_REQUEST = r"""
import http.client, json, sys
port, method, path, headers, body = json.loads(sys.argv[1])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
c.request(method, path, body=body, headers=headers)
r = c.getresponse()
print(json.dumps([r.status, r.read().decode("utf-8", "replace")]))
"""


def require_other_account():
    if os.geteuid() != 0:
        pytest.skip("connecting as another account needs root")


def run_as_other_account(script, *args):
    """Runs the Python |script| with |args| as the account "nobody"; the finished process."""
    import sys
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=60, user=OTHER_UID, group=OTHER_UID, extra_groups=[], cwd="/")


def other_account_call(port, method, path, headers=None, body=None):
    """One request to the agent from the account "nobody": (status, JSON or text body)."""
    hdrs = {"Host": f"127.0.0.1:{port}"}
    hdrs.update(headers or {})
    if body is not None:
        hdrs["Content-Type"] = "application/json"
        body = json.dumps(body)
    done = run_as_other_account(OTHER_REQUEST, json.dumps([port, method, path, hdrs, body]))
    assert done.returncode == 0, done.stderr
    status, raw = json.loads(done.stdout)
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, raw


# The session routes; a stolen session opens none of them to another account.
ACCT_GUARDED = [("GET", "/api/auth/me"), ("GET", "/api/auth/token"), ("GET", "/api/shares"),
                ("GET", "/api/filesystem/browse?path=/root"), ("GET", "/api/transfers"),
                ("GET", "/api/connection/status"), ("GET", "/api/security/epk"),
                ("POST", "/api/security/epk-pin/approve"), ("POST", "/api/onboarding/skip"),
                ("POST", "/api/auth/unpair")]
ACCT_EXPIRED = {"code": "LOCAL_SESSION_EXPIRED",
                "error": "Local session expired. Please sign in again.", "success": False}


def test_acct_another_account_replays_a_stolen_session_in_vain(programs, cloud, free_port):
    require_other_account()
    from test_web_server import get_json, plant_session, start_agent
    port = free_port()
    agent, config = start_agent(programs, cloud, port)
    sid, token = plant_session(config)
    # The owner's page: the session cookie alone, as a page that knows nothing more sends it.
    status, _, body = get_json(port, "/api/auth/me", {"Cookie": f"tarnbeck_sid={sid}"})
    assert status == 200 and body["success"] is True, body
    # Another account that took the cookie (under any name), the id and even the secret.
    stolen = [{"Cookie": f"tarnbeck_sid={sid}"}, {"x-session-id": sid},
              {"Cookie": f"tarnbeck_sid={sid}; tarnbeck_sid_{port}={sid}", "x-session-id": sid,
               "x-session-secret": sid.secret}]
    for headers in stolen:
        for method, path in ACCT_GUARDED:
            body = {} if method == "POST" else None
            status, got = other_account_call(port, method, path, headers, body)
            assert (status, got) == (401, ACCT_EXPIRED), (method, path, headers)
        status, got = other_account_call(port, "GET", "/api/status", headers)
        assert status == 200 and got["data"]["authenticated"] is False, got
        # Nor may it end the owner's session or sign in beside it.
        status, got = other_account_call(port, "POST", "/api/auth/logout", headers, {})
        assert (status, got) == (401, ACCT_EXPIRED), headers
    for path in ("/api/auth/device-code", "/api/auth/oauth/start"):
        method = "POST" if path.endswith("device-code") else "GET"
        status, got = other_account_call(port, method, path, body={} if method == "POST" else None)
        assert (status, got) == (401, ACCT_EXPIRED), path
    status, _, body = get_json(port, "/api/auth/me", {"x-session-id": sid})
    assert status == 200, body
    assert token in config.read_text()
    assert "[UNPAIR-TRACE]" not in log_text(agent)


def test_acct_another_account_cannot_pair_a_users_unpaired_agent(programs, cloud, free_port):
    require_other_account()
    from test_agent_first_pair import approved, call
    path = unpaired_config(programs, cloud)
    port = free_port()
    # A user's own agent on loopback: no setup token, no pairing window.
    agent = programs.start(CFG_AGENT, "dev", env={"TARNBECK_WEB_PORT": str(port),
                                                  "TARNBECK_CLI_PATH": "/bin/false"})
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    assert not (path.parent / "setup-token").exists()
    cloud.script("POST", "/api/endpoints/register-device-code", [approved()])
    refused = {"code": "SETUP_TOKEN_REQUIRED",
               "error": "Open TarnBeck from DSM Package Center to pair this NAS.",
               "success": False}
    status, got = other_account_call(port, "POST", "/api/auth/device-code", body={})
    assert (status, got) == (403, refused), got
    status, got = other_account_call(port, "POST", "/api/auth/device-code/poll",
                                     body={"device_code": "dc-1"})
    assert (status, got) == (403, refused), got
    assert agent.poll() is None
    assert "endpoint_token" not in path.read_text()
    assert not [e for e in cloud.journal() if e["path"] == "/api/endpoints/register-device-code"]
    # The owner's own page pairs it with the approval the other account could not take.
    status, headers, body = call(port, "POST", "/api/auth/device-code/poll",
                                 {"device_code": "dc-1"})
    assert status == 200 and body["data"]["status"] == "approved", body
    assert headers["Set-Cookie"].startswith("tarnbeck_sid=")
    assert agent.wait(timeout=30) == 45, log_text(agent)
    assert tomllib.loads(path.read_text())["owner_user_id"] == "user-9"


def test_acct_the_operator_signs_in_once_the_held_setup_port_is_free(programs, cloud, free_port):
    # The machine's agent admits its operator to the setup page; the page it serves once another
    # program let go of the port must admit the same accounts as the first.
    require_other_account()
    from test_agent_first_pair import agent_env, setup_token_header
    from test_local_hardening import held_port
    unpaired_config(programs, cloud, f'local_operator_sid = "{OTHER_UID}"\n')
    port = free_port()
    holder = held_port(port)
    try:
        agent = programs.start(CFG_AGENT, "dev", env=agent_env(port))
        wait_for(lambda: "Continuing WITHOUT the setup page" in log_text(agent), timeout=60,
                 what="the setup server's failure")
    finally:
        holder.close()
    wait_for(lambda: f"[SetupServer] Listening on http://127.0.0.1:{port}" in log_text(agent),
             timeout=150, what="the setup server on its freed port")
    status, got = other_account_call(port, "POST", "/api/auth/device-code",
                                     setup_token_header(programs), {})
    assert status == 200 and got["data"]["device_code"] == "dc-1", (status, got)


# Run as another account: opens |count| connections to the agent and asks each for the status
# on a kept-alive connection; prints how many were served, then holds them until stdin closes.
OTHER_HOLDER = r"""
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
held, served = [], 0
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    head = b""
    try:
        s.sendall(f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        while b"\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
    except OSError:  # refused: the agent closed it
        pass
    if head.startswith(b"HTTP/1.1 200"):
        served += 1
    held.append(s)
print(served, flush=True)
sys.stdin.read()
"""


def test_acct_another_account_holding_connections_locks_the_owner_out_of_nothing(
        programs, cloud, free_port):
    require_other_account()
    import sys
    from test_web_server import get_json, plant_session, start_agent
    port = free_port()
    _, config = start_agent(programs, cloud, port)
    sid, _ = plant_session(config)
    holder = subprocess.Popen([sys.executable, "-c", OTHER_HOLDER, str(port), "160"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              user=OTHER_UID, group=OTHER_UID, extra_groups=[], cwd="/")
    try:
        served = int(holder.stdout.readline())
        # The other account got some places, but not those kept for the owner and root.
        assert 0 < served < 128, served
        for _ in range(3):
            status, _, body = get_json(port, "/api/auth/me", {"Cookie": f"tarnbeck_sid={sid}"})
            assert status == 200, body
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


# ---------------------------------------------------------------------------------------------
# Another account on another address of this machine
# ---------------------------------------------------------------------------------------------
# A socket bound to any address of the machine reaches 127.0.0.1: the connection is still a
# local account's, whatever address it comes from. The test runs in a network namespace of its
# own, which gets a second address on its loopback interface.

IN_SECOND_ADDRESS_NETNS = "TARNBECK_ACCT_SECOND_ADDRESS_NETNS"
ACCT_SECOND_ADDRESS = "198.51.100.7"

# As OTHER_REQUEST, from the address in argv[2].
OTHER_REQUEST_FROM = OTHER_REQUEST.replace(
    'c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)',
    'c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, '
    'source_address=(sys.argv[2], 0))')


def acct_call_from(address, port, method, path, headers=None, body=None, as_other=True):
    """One request to the agent on 127.0.0.1 from |address|, as "nobody" or else as this
    process's account: (status, JSON or text body)."""
    import sys
    hdrs = {"Host": f"127.0.0.1:{port}"}
    hdrs.update(headers or {})
    if body is not None:
        hdrs["Content-Type"] = "application/json"
        body = json.dumps(body)
    args = [json.dumps([port, method, path, hdrs, body]), address]
    if as_other:
        done = run_as_other_account(OTHER_REQUEST_FROM, *args)
    else:
        done = subprocess.run([sys.executable, "-c", OTHER_REQUEST_FROM, *args],
                              capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    status, raw = json.loads(done.stdout)
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, raw


def acct_add_second_address():
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "addr", "add", f"{ACCT_SECOND_ADDRESS}/32", "dev", "lo"]):
        subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("paired", [True, False], ids=["paired", "unpaired"])
def test_acct_another_account_on_another_address_of_this_machine_is_another_account(
        programs, cloud, free_port, paired):
    require_other_account()
    if os.environ.get(IN_SECOND_ADDRESS_NETNS) != "1":
        from agent_helpers import rerun_in_new_netns
        rerun_in_new_netns(
            __file__,
            "test_acct_another_account_on_another_address_of_this_machine_is_another_account"
            f"[{'paired' if paired else 'unpaired'}]", IN_SECOND_ADDRESS_NETNS)
        return
    acct_add_second_address()
    port = free_port()
    if not paired:
        from test_agent_first_pair import approved
        path = unpaired_config(programs, cloud)
        agent = programs.start(CFG_AGENT, "dev", env={"TARNBECK_WEB_PORT": str(port),
                                                      "TARNBECK_CLI_PATH": "/bin/false"})
        wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
        cloud.script("POST", "/api/endpoints/register-device-code", [approved(userId="user-2")])
        refused = {"code": "SETUP_TOKEN_REQUIRED",
                   "error": "Open TarnBeck from DSM Package Center to pair this NAS.",
                   "success": False}
        status, got = acct_call_from(ACCT_SECOND_ADDRESS, port, "POST", "/api/auth/device-code",
                                     body={})
        assert (status, got) == (403, refused), got
        status, got = acct_call_from(ACCT_SECOND_ADDRESS, port, "POST",
                                     "/api/auth/device-code/poll", body={"device_code": "dc-1"})
        assert (status, got) == (403, refused), got
        assert agent.poll() is None
        assert "endpoint_token" not in path.read_text()
        assert not [e for e in cloud.journal()
                    if e["path"] == "/api/endpoints/register-device-code"]
        return

    from test_web_server import plant_session, start_agent
    agent, config = start_agent(programs, cloud, port)
    sid, token = plant_session(config)
    # No sign-in starts for the other account, and a session it took (with its secret, as a
    # page on another machine would show it) opens nothing.
    for method, path in (("POST", "/api/auth/device-code"), ("GET", "/api/auth/oauth/start")):
        status, got = acct_call_from(ACCT_SECOND_ADDRESS, port, method, path,
                                     body={} if method == "POST" else None)
        assert (status, got) == (401, ACCT_EXPIRED), path
    stolen = {"x-session-id": sid, "x-session-secret": sid.secret}
    for method, path in ACCT_GUARDED:
        status, got = acct_call_from(ACCT_SECOND_ADDRESS, port, method, path, stolen,
                                     {} if method == "POST" else None)
        assert (status, got) == (401, ACCT_EXPIRED), (method, path)
    assert not [e for e in cloud.journal() if e["path"] == "/api/auth/device-code"]
    # The agent's own account from that address is the owner: its cookie alone serves it.
    status, got = acct_call_from(ACCT_SECOND_ADDRESS, port, "GET", "/api/auth/me",
                                 {"Cookie": f"tarnbeck_sid={sid}"}, as_other=False)
    assert status == 200 and got["success"] is True, got
    assert token in config.read_text()
    assert "[UNPAIR-TRACE]" not in log_text(agent)


# As OTHER_REQUEST, on an IPv6 socket to the IPv4-mapped loopback address (as dual-stack
# clients connect by default).
OTHER_REQUEST_MAPPED = OTHER_REQUEST.replace('HTTPConnection("127.0.0.1"',
                                             'HTTPConnection("::ffff:127.0.0.1"')


def test_acct_dual_stack_clients_on_the_mapped_address_are_told_apart_by_account(
        programs, cloud, free_port):
    # An IPv6 socket that dials ::ffff:127.0.0.1 reaches the agent's IPv4 listener: the owner's
    # client is still the owner, another account's still another account.
    require_other_account()
    import sys
    from test_web_server import plant_session, start_agent
    port = free_port()
    _, config = start_agent(programs, cloud, port)
    sid, _ = plant_session(config)
    args = json.dumps([port, "GET", "/api/auth/me",
                       {"Host": f"127.0.0.1:{port}", "Cookie": f"tarnbeck_sid={sid}"}, None])
    done = subprocess.run([sys.executable, "-c", OTHER_REQUEST_MAPPED, args],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    status, raw = json.loads(done.stdout)
    assert status == 200 and json.loads(raw)["success"] is True, raw
    done = run_as_other_account(OTHER_REQUEST_MAPPED, args)
    assert done.returncode == 0, done.stderr
    status, raw = json.loads(done.stdout)
    assert (status, json.loads(raw)) == (401, ACCT_EXPIRED), raw
