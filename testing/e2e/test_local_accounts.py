"""What a root agent offers to share on a machine with other accounts, and who may sign in on a
paired device, driven as real processes against the cloud stand-in."""
import json
import os
import re
import shutil
import stat
import subprocess
import tomllib
from pathlib import Path

import pytest

from agent_helpers import (RUNNING, log_text, start_paired_agents, stop_agents, wait_for,
                           write_paired_config)
from conftest import Programs, StandIn
from pipe_client import PipeClient, pipe_request, pipe_socket_path
from test_local_hardening import CFG_AGENT, cfg_home_config, psc_signed_in
from test_local_web_hardening import WebHostilePage, web_created_folders

# ---------------------------------------------------------------------------------------------
# What a root agent offers to share
# ---------------------------------------------------------------------------------------------
# In machine mode the agent browses and shares with root's rights for a signed-in user: other
# accounts' homes, hidden folders in a home and the system's private state stay closed. The
# machine is a folder of its own (TARNBECK_MACHINE_ROOT) with its own password file.

def mfr_machine(tmp_path):
    """A machine root: Ann (uid 1000, the operator) and Bob (1001) with their homes, a service
    account, and private state under var/; var/lib/admin-share is the administrator's share."""
    root = tmp_path / "machine"
    for folder in ("etc", "home/ann/.ssh", "home/ann/Documents", "home/bob/Documents",
                   "srv/daemon", "var/lib/postgresql", "var/lib/admin-share", "var/backups",
                   "var/spool/cron", "var/www"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    (root / "home/bob/Documents/secret.txt").write_text("Bob's")
    (root / "home/ann/.ssh/id_ed25519").write_text("Ann's key")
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
        programs, cloud, free_port, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("a machine-mode agent serves its pipe in /run/tarnbeck, which needs root")
    from devtools import require_chromium
    require_chromium()
    from test_web_handlers import install_interface, run_in_browser
    from test_web_server import plant_session, start_agent
    root = mfr_machine(tmp_path)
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
    # The page the owner is sent back to holds the new session's secret in its fragment.
    assert re.fullmatch(r"/#session_secret=[0-9a-f]{64}", own_oauth_sign_in(port, cloud, owner))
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


def test_own_setup_server_pairs_nothing_for_an_approval_without_a_user(programs, cloud,
                                                                      free_port):
    from test_agent_first_pair import agent_env, approved, call, config_path, setup_token_header
    programs.api_url = cloud.url
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'api_url = "{cloud.url}"\n')
    path.chmod(0o600)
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
            assert re.fullmatch(r"/#session_secret=[0-9a-f]{64}", got["Location"]), what
            assert exchanged == 1, what


def test_own_another_account_cannot_switch_the_agents_transfers_off(programs, cloud, free_port):
    # Drain mode refuses every new transfer until the agent ends. Another local account asks
    # for it over the loopback web port, where 127.0.0.1 is everyone's; only the agent's own
    # account, through its pipe, gets it.
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("acting as another account needs root and setpriv")
    from test_web_server import request, start_agent
    port = free_port()
    agent, _ = start_agent(programs, cloud, port)
    probe = ("import http.client,sys\n"
             f"c=http.client.HTTPConnection('127.0.0.1',{port},timeout=15)\n"
             "c.request('POST','/api/internal/prepare-shutdown')\n"
             "r=c.getresponse();sys.stdout.write(str(r.status)+' '+r.read().decode())\n")
    other = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "/usr/bin/python3", "-c", probe],
                           capture_output=True, text=True, cwd="/", timeout=60)
    assert other.returncode == 0, other.stderr
    assert not other.stdout.startswith("200 "), other.stdout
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
    refused = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "/usr/bin/python3", "-c", connect],
                             capture_output=True, text=True, cwd="/", timeout=60)
    assert '"draining"' not in refused.stdout, refused.stdout
    status, _, raw = request(port, "GET", "/api/status")
    assert b'"draining"' not in raw, raw
    # The owner's supervisor does drain it, over the pipe.
    _, answer = pipe_request(pipe, {"type": "prepare_shutdown"})
    assert answer["type"] == "draining", answer
    status, _, raw = request(port, "GET", "/api/status")
    assert b'"draining":true' in raw, raw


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
