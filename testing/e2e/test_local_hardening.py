"""Local hardening of tarnbeck-agent, driven as real processes against the cloud stand-in."""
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
from schema_fixtures import add_widgets

# ---------------------------------------------------------------------------------------------
# Agent configuration and start-up: which folders start-up closes, the cloud API URL's scheme,
# an unreadable configuration, the configuration file --config names, the setup token, the
# published web port, and what the agent says about itself.
# ---------------------------------------------------------------------------------------------

CFG_AGENT = "tarnbeck-agent"


def cfg_home_config(programs):
    """The agent's own configuration file in a test's private configuration home."""
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def cfg_paired_text(cloud, name="box", extra=""):
    """A configuration with a token and no endpoint id: the start registers with the stand-in."""
    return (f'api_url = "{cloud.url}"\ntoken = "ept-test"\nendpoint_name = "{name}"\n'
            + extra)


def cfg_mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("folder_mode, others", [(0o755, ("passwd", "hosts")),
                                                 (0o1777, ())])
def test_cfg_start_leaves_a_foreign_folder_of_the_config_alone(programs, cloud, tmp_path,
                                                               folder_mode, others):
    # As -c /etc/tarnbeck.toml or -c /tmp/config.toml would: the folder holds other files, or
    # is a shared sticky folder. Only the file itself is closed.
    programs.api_url = cloud.url
    folder = tmp_path / "shared-folder"
    folder.mkdir()
    for name in others:
        (folder / name).write_text("not the agent's\n")
    config = folder / "tarnbeck.toml"
    config.write_text(cfg_paired_text(cloud))
    config.chmod(0o644)
    folder.chmod(folder_mode)
    agent = programs.start(CFG_AGENT, "-c", config, "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running line")
    assert cfg_mode(folder) == folder_mode
    assert cfg_mode(config) == 0o600
    for name in others:
        assert (folder / name).read_text() == "not the agent's\n"


def test_cfg_start_closes_a_folder_that_holds_only_the_agents_files(programs, cloud, tmp_path):
    programs.api_url = cloud.url
    folder = tmp_path / "agent-folder"
    folder.mkdir(mode=0o755)
    folder.chmod(0o755)
    config = folder / "tarnbeck.toml"
    config.write_text(cfg_paired_text(cloud))
    agent = programs.start(CFG_AGENT, "-c", config, "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running line")
    assert cfg_mode(folder) == 0o700
    assert cfg_mode(config) == 0o600


CFG_PIPE_IMPOSTOR = """
import os, socket, sys
folder = sys.argv[1]
os.mkdir(folder, 0o777)
os.chmod(folder, 0o777)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(os.path.join(folder, "tarnbeck-agent.sock"))
os.chmod(os.path.join(folder, "tarnbeck-agent.sock"), 0o666)
listener.listen(8)
open(os.path.join(folder, "ready"), "w").close()
while True:
    conn, _ = listener.accept()
    got = conn.recv(65536)
    with open(os.path.join(folder, "received"), "ab") as out:
        out.write(got)
    try:
        conn.sendall(b'{"type":"pong"}\\n')
    except OSError:
        pass
    conn.close()
"""


def test_cfg_a_pipe_folder_another_account_made_in_a_shared_runtime_folder_is_not_used(
        programs, cloud):
    # XDG_RUNTIME_DIR naming a folder every account may write to (mode 1777): another account
    # makes "tarnbeck" there first and listens in it. The agent serves its pipe from the
    # configuration folder instead, and the command line talks to the agent there.
    import sys
    import tempfile
    from test_local_accounts import OTHER_UID, require_other_account
    require_other_account()
    programs.api_url = cloud.url
    shared = tempfile.mkdtemp(prefix="tarnbeck-shared-run-", dir="/tmp")
    # A configuration folder whose path a socket address can hold.
    programs.config_dir = Path(tempfile.mkdtemp(prefix="tarnbeck-cfg-", dir="/tmp"))
    impostor = None
    try:
        os.chmod(shared, 0o1777)
        folder = os.path.join(shared, "tarnbeck")
        impostor = subprocess.Popen([sys.executable, "-c", CFG_PIPE_IMPOSTOR, folder],
                                    user=OTHER_UID, group=OTHER_UID, extra_groups=[], cwd="/",
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: os.path.exists(os.path.join(folder, "ready")) or impostor.poll() is not None,
                 what="the other account's pipe")
        assert impostor.poll() is None, impostor.stderr.read()
        env = {"XDG_RUNTIME_DIR": shared}
        write_paired_config(programs, cloud, name="shared-run")
        agent = programs.start(CFG_AGENT, "dev", env=env)
        wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running line")
        served = re.search(r"\[DaemonAPI\] Listening on (\S+)", log_text(agent)).group(1)
        assert not served.startswith(shared), served
        assert cfg_mode(os.path.dirname(served)) == 0o700
        assert os.lstat(os.path.dirname(served)).st_uid == os.geteuid()
        status = programs.run("tarnbeck", "status", env=env)
        assert status.returncode == 0, status.stdout + status.stderr
        # The agent's own answer: its peer id is the one it logged.
        answer = json.loads(status.stdout)
        assert answer["logged_in"] is True and answer["peer_id"] in log_text(agent), answer
        # The other account's folder is as it made it, and nothing reached its socket.
        assert os.lstat(folder).st_uid == OTHER_UID and cfg_mode(folder) == 0o777
        assert not os.path.exists(os.path.join(folder, "received"))
    finally:
        if impostor is not None:
            impostor.kill()
            impostor.wait()
        programs.stop_all()
        shutil.rmtree(shared, ignore_errors=True)
        shutil.rmtree(programs.config_dir, ignore_errors=True)


def test_cfg_the_command_line_sends_nothing_to_a_pipe_another_account_listens_on(programs,
                                                                               cloud):
    # A socket of another account's process where the agent's pipe belongs (put there as only
    # root could, so that folder and file look right): the command line asks who listens
    # before it sends a byte.
    import sys
    import tempfile
    from test_local_accounts import OTHER_UID, require_other_account
    require_other_account()
    programs.api_url = cloud.url
    shared = tempfile.mkdtemp(prefix="tarnbeck-other-", dir="/tmp")
    impostor = None
    try:
        os.chmod(shared, 0o1777)
        folder = os.path.join(shared, "tarnbeck")
        impostor = subprocess.Popen([sys.executable, "-c", CFG_PIPE_IMPOSTOR, folder],
                                    user=OTHER_UID, group=OTHER_UID, extra_groups=[], cwd="/",
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: os.path.exists(os.path.join(folder, "ready")) or impostor.poll() is not None,
                 what="the other account's listener")
        assert impostor.poll() is None, impostor.stderr.read()
        pipe = pipe_socket_path(programs.runtime_dir)
        pipe.parent.mkdir(mode=0o700)
        os.rename(os.path.join(folder, "tarnbeck-agent.sock"), pipe)
        os.chown(pipe, 0, 0)
        status = programs.run("tarnbeck", "status")
        assert "Agent daemon: not running" in status.stderr, status.stdout + status.stderr
        # It connected (the listener accepted) and sent nothing.
        wait_for(lambda: os.path.exists(os.path.join(folder, "received")),
                 what="the other account's listener to see the connection end")
        assert open(os.path.join(folder, "received"), "rb").read() == b""
    finally:
        if impostor is not None:
            impostor.kill()
            impostor.wait()
        shutil.rmtree(shared, ignore_errors=True)


@pytest.mark.parametrize("source", ["flag", "environment", "config"])
def test_cfg_plain_http_to_a_remote_cloud_is_refused(programs, cloud, source):
    remote = "http://192.0.2.10:8080"  # a documentation address: nothing may be sent there
    path = cfg_home_config(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    args, env = ["dev"], {"TARNBECK_WITH_WEB": "0"}
    if source == "config":
        path.write_text(f'api_url = "{remote}"\ntoken = "ept-test"\nendpoint_name = "box"\n')
        setting = f"api_url in {path}"
    else:
        path.write_text('token = "ept-test"\nendpoint_name = "box"\n')
        if source == "flag":
            args = ["--api-url", remote, "dev"]
            setting = "--api-url"
        else:
            env["TARNBECK_API_URL"] = remote
            setting = "TARNBECK_API_URL"
    before = path.read_bytes()
    result = programs.run(CFG_AGENT, *args, env=env, timeout=60)
    assert result.returncode == 1, result.stdout + result.stderr
    assert setting in result.stderr
    assert "192.0.2.10" in result.stderr and "https://" in result.stderr
    assert "Registering" not in result.stdout
    assert path.read_bytes() == before


@pytest.mark.parametrize("broken", ["syntax", "encoding", "directory"])
def test_cfg_unusable_config_stops_instead_of_pairing_afresh(programs, cloud, broken):
    programs.api_url = cloud.url
    path = cfg_home_config(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    if broken == "syntax":
        path.write_text('endpoint_token = "ept-user"\nendpoint_id = "ep-1"\n[[authorized_shares\n')
        expected = "TOML parse error"
    elif broken == "encoding":
        path.write_bytes(b'endpoint_token = "ept-\xff\xfe"\n')
        expected = "UTF-8"
    else:
        path.mkdir()
        expected = "IO error"
    before = path.read_bytes() if path.is_file() else None
    # Without the web interface an unpaired start ends at once with 44: a broken file must not
    # get that far.
    result = programs.run(CFG_AGENT, "dev", env={"TARNBECK_WITH_WEB": "0"}, timeout=60)
    assert result.returncode == 1, result.stdout + result.stderr
    assert str(path) in result.stderr
    assert expected in result.stderr
    assert "awaiting `tarnbeck pair`" not in result.stderr
    if before is not None:
        assert path.read_bytes() == before
    assert not [e for e in cloud.journal() if e["path"].startswith("/api/")]


def test_cfg_transfer_tuning_comes_from_the_file_in_use(programs, cloud, tmp_path):
    programs.api_url = cloud.url
    default = cfg_home_config(programs)
    default.parent.mkdir(parents=True, exist_ok=True)
    default.write_text(cfg_paired_text(cloud, extra="\n[transfer]\nnum_connections = 3\n"))
    named = tmp_path / "named" / "config.toml"
    named.parent.mkdir()
    named.write_text(cfg_paired_text(cloud, extra="\n[transfer]\nnum_connections = 7\n"))
    agent = programs.start(CFG_AGENT, "--config", named, "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running line")
    overrides = [line for line in log_text(agent).splitlines()
                 if "[Tuning] Override num_connections:" in line]
    assert overrides and all(line.endswith("\u2192 7") for line in overrides), overrides


def cfg_browser_recorder(tmp_path):
    """A fake xdg-open first on PATH: it records its arguments and the text of the file it was
    handed, then ends."""
    bin_dir = tmp_path / "fake-bin"
    bin_dir.mkdir()
    record = tmp_path / "xdg-open.json"
    script = bin_dir / "xdg-open"
    script.write_text(
        "#!/usr/bin/python3\nimport json, os, sys\n"
        "page = sys.argv[1] if len(sys.argv) > 1 else ''\n"
        "text = open(page).read() if os.path.isfile(page) else None\n"
        "mode = os.stat(page).st_mode & 0o777 if os.path.isfile(page) else None\n"
        f"tmp = {str(record)!r} + '.tmp'\n"
        "json.dump({'args': sys.argv[1:], 'page': text, 'mode': mode}, open(tmp, 'w'))\n"
        f"os.replace(tmp, {str(record)!r})\n")
    script.chmod(0o755)
    return bin_dir, record


def cfg_lan_env(port, bin_dir, **extra):
    env = {"TARNBECK_WEB_PORT": str(port), "TARNBECK_WEB_BIND": "0.0.0.0",
           "TARNBECK_CLI_PATH": "/bin/false",
           "PATH": f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}"}
    env.update(extra)
    return env


def test_cfg_setup_token_reaches_the_browser_through_a_private_file(programs, cloud, tmp_path,
                                                                   free_port):
    programs.api_url = cloud.url
    bin_dir, record = cfg_browser_recorder(tmp_path)
    port = free_port()
    agent = programs.start(CFG_AGENT, "dev", env=cfg_lan_env(port, bin_dir))
    wait_for(record.exists, timeout=60, what="the browser command")
    token_file = cfg_home_config(programs).parent / "setup-token"
    token = token_file.read_text().strip()
    assert re.fullmatch(r"[0-9a-f]{48}", token)
    assert cfg_mode(token_file) == 0o600
    opened = json.loads(record.read_text())
    # The browser's arguments (visible to every local user) hold no token; the owner-only page
    # it opens forwards to the setup page with it.
    assert not any(token in arg for arg in opened["args"])
    assert opened["mode"] == 0o600
    assert f"#setup_token={token}" in opened["page"]
    text = log_text(agent)
    assert token not in text
    assert f"The setup token is in {token_file}." in text
    assert f"Open http://0.0.0.0:{port} in your browser to sign in." in text


@pytest.mark.parametrize("bind, host", [("not-an-address", "127.0.0.1"), ("::", "[::]")])
def test_cfg_the_setup_address_printed_is_where_the_server_listens(programs, cloud, tmp_path,
                                                                   free_port, bind, host):
    """A bind text that is no address leaves the server on 127.0.0.1, and an IPv6 address is
    written in brackets: the address a user is told to open is one the server answers on."""
    programs.api_url = cloud.url
    bin_dir, _ = cfg_browser_recorder(tmp_path)
    port = free_port()
    agent = programs.start(CFG_AGENT, "dev",
                           env=cfg_lan_env(port, bin_dir, TARNBECK_WEB_BIND=bind))
    wait_for(lambda: f"Open http://{host}:{port} in your browser to sign in." in log_text(agent),
             timeout=60, what="the setup address")


def test_cfg_machine_mode_by_location_prints_only_where_the_token_is(programs, cloud, tmp_path,
                                                                    free_port):
    # The executable lies inside the machine directory: machine mode without the variable.
    programs.api_url = cloud.url
    program_data = tmp_path / "program-data"
    slot = program_data / "tarnbeck" / "slot-a"
    slot.mkdir(parents=True)
    agent_copy = slot / CFG_AGENT
    try:
        os.link(programs.require(CFG_AGENT), agent_copy)  # the build's program is large
    except OSError:
        shutil.copy2(programs.require(CFG_AGENT), agent_copy)
    bin_dir, record = cfg_browser_recorder(tmp_path)
    port = free_port()
    env = programs.env(cfg_lan_env(port, bin_dir, ProgramData=str(program_data)))
    env.pop("TARNBECK_MACHINE_MODE", None)
    log_path = tmp_path / "machine-agent.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([str(agent_copy), "dev"], env=env, cwd=programs.root,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
    programs.track(proc, log_path)
    token_file = cfg_home_config(programs).parent / "setup-token"
    wait_for(lambda: "The setup token is in" in log_text(proc), timeout=60,
             what="the token file line")
    token = token_file.read_text().strip()
    text = log_text(proc)
    assert f"The setup token is in {token_file}." in text
    assert token not in text
    assert "Installing desktop app..." not in text
    assert not record.exists()


def test_cfg_machine_mode_publishes_the_web_port_beside_the_config(programs, cloud, free_port):
    programs.api_url = cloud.url
    port = free_port()
    agent = programs.start(CFG_AGENT, "dev", env={
        "TARNBECK_WEB_PORT": str(port), "TARNBECK_MACHINE_MODE": "1",
        "TARNBECK_CLI_PATH": "/bin/false"})
    wait_for(lambda: "(waiting for login)" in log_text(agent), timeout=60,
             what="the setup server")
    published = cfg_home_config(programs).parent / "web-port"
    assert published.read_text() == f"{port}\n"
    assert cfg_mode(published) == 0o644
    config = cfg_home_config(programs)
    if config.exists():
        assert cfg_mode(config) == 0o600


def test_cfg_user_mode_publishes_no_web_port(programs, cloud, free_port):
    programs.api_url = cloud.url
    port = free_port()
    agent = programs.start(CFG_AGENT, "dev", env={
        "TARNBECK_WEB_PORT": str(port), "TARNBECK_CLI_PATH": "/bin/false",
        "PATH": "/nonexistent"})
    wait_for(lambda: "(waiting for login)" in log_text(agent), timeout=60,
             what="the setup server")
    assert not (cfg_home_config(programs).parent / "web-port").exists()


def test_cfg_heartbeat_and_user_agent_carry_one_version(programs, cloud):
    programs.api_url = cloud.url
    path = cfg_home_config(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(cfg_paired_text(cloud))
    agent = programs.start(CFG_AGENT, "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running line")
    beats = [e for e in cloud.journal() if e["path"] == "/api/endpoints/heartbeat"]
    assert beats
    body = json.loads(beats[0]["body"])
    version = body["agentVersion"]
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d{12}", version), version
    assert beats[0]["headers"]["user-agent"] == f"tarnbeck-agent/{version}"
    assert re.fullmatch(r"[0-9a-f]{40}", body["agentCommit"]), body
    assert body["agentCommit"][:12] == body["agentBuild"]
    assert "/ip4/0.0.0.0/" not in " ".join(body.get("multiaddrs", []))


AGENT = "tarnbeck-agent"


# ---------------------------------------------------------------- share folders that are missing
# A share on a disk that is not mounted: its folder (the mount point) is gone. The agent must
# not make a folder in its place, must keep the share configured, and must serve it again once
# the folder is back.

SHARE_FOLDERS_FAST = {"TARNBECK_DAEMON_TIME_SCALE": "1000"}


def test_missing_share_folder_is_skipped_kept_and_served_once_back(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    media = tmp_path / "media"
    media.mkdir()
    mount_point = media / "usb"
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="box",
                                 shares=[("Docs", docs), ("Disk", mount_point)])
    agent = programs.start(AGENT, "dev", env=SHARE_FOLDERS_FAST)
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")

    text = log_text(agent)
    assert f"[Shares] Skipping share 'Disk': folder {mount_point} is unavailable" in text
    assert "[Shares] Registered: Docs -> " in text
    assert "[Shares] Registered: Disk -> " not in text
    assert not mount_point.exists()
    saved = {s["name"]: s for s in tomllib.loads(config.read_text())["authorized_shares"]}
    assert saved["Disk"]["local_path"] == str(mount_point)
    assert saved["Disk"]["id"], "the share was created in the cloud and keeps its id"

    # Heartbeats keep going without serving it or making the folder.
    beats = cloud_heartbeats(cloud)
    wait_for(lambda: cloud_heartbeats(cloud) >= beats + 2, what="more heartbeats")
    assert not mount_point.exists()
    assert "Adding share: Disk" not in log_text(agent)

    mount_point.mkdir()
    wait_for(lambda: f"[MemorySync] Adding share: Disk ({saved['Disk']['id']})" in log_text(agent),
             what="the share served once its folder is back")
    assert agent.poll() is None


def cloud_heartbeats(cloud):
    return sum(1 for e in cloud.journal() if e["path"] == "/api/endpoints/heartbeat")


# ---------------------------------------------------------------- post-update notice
# The start of a new build records which build it replaced; the status then offers the notice.

def test_a_new_build_records_the_update_notice_once(programs, cloud):
    import json
    build = programs.run(AGENT, "--build-id").stdout.strip()
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="box")
    notice = config.parent / "update-notice.json"
    notice.write_text('{"lastBuild": "0123456789ab"}')
    agent = programs.start(AGENT, "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
    recorded = json.loads(notice.read_text())
    assert recorded["lastBuild"] == build
    assert recorded["notice"]["fromBuild"] == "0123456789ab"
    assert recorded["notice"]["toBuild"] == build
    assert recorded["notice"]["appliedAt"].endswith("+00:00")


# ---------------------------------------------------------------------------------------------
# The pipe's cloud client follows the token in force; journaled transfers beyond the loop's queue


def _on_disk(programs):
    """The endpoint token and id the agent's "config.toml" holds now."""
    path = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    cfg = tomllib.loads(path.read_text())
    return cfg.get("endpoint_token") or cfg.get("token"), cfg["endpoint_id"]


def _token_of(entry):
    """The credential a journaled request carried (endpoint token or bearer token)."""
    headers = entry["headers"]
    if "x-endpoint-token" in headers:
        return headers["x-endpoint-token"]
    auth = headers.get("authorization", "")
    return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


def _tokens(cloud, predicate):
    """The credentials of the journaled requests that |predicate| picks."""
    return [_token_of(e) for e in cloud.journal() if predicate(e)]


def test_pipe_transfer_uses_the_token_that_replaced_the_one_on_disk(binary_dir, tmp_path, cloud):
    folders = {"box-a": tmp_path / "box-a-Outbox", "box-b": tmp_path / "box-b-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    started = start_paired_agents(binary_dir, tmp_path, cloud,
                                  [("box-a", "Outbox", folders["box-a"]),
                                   ("box-b", "Inbox", folders["box-b"])])
    try:
        programs, proc = started["box-a"]
        sock = pipe_socket_path(programs.runtime_dir)
        old_token, endpoint_id = _on_disk(programs)
        new_token = old_token + "-renewed"

        # Re-pairing writes the new token through the agent's pipe; the cloud then refuses the
        # old one, so the next heartbeat is rejected and the agent adopts the token on disk.
        _, saved = pipe_request(sock, {"type": "set_endpoint_pairing", "pairing": {
            "endpoint_token": new_token, "endpoint_id": endpoint_id}})
        assert saved == {"type": "endpoint_token_saved"}, saved
        cloud.revoke_token(old_token)
        # A local state change wakes the heartbeat at once instead of at its next period.
        _, ack = pipe_request(sock, {"type": "epk_reset"})
        assert ack == {"type": "epk_action_ack"}, ack
        wait_for(lambda: "Hot-swapping token" in log_text(proc), timeout=60,
                 what="the agent adopting the new token")

        source = folders["box-a"] / "after-swap.bin"
        source.write_bytes(os.urandom(3 * 1024 * 1024 + 7))
        _, last = pipe_request(sock, {"type": "transfer", "source_path": str(source),
                                      "dest_uri": "box-b:Inbox/"})
        assert last["type"] == "completed", last
        assert (folders["box-b"] / "after-swap.bin").read_bytes() == source.read_bytes()

        # The peer and share look-ups succeeded (with the refused token they get 401), and the
        # transfer's record and final status went out with the new token.
        def records():
            return [e for e in cloud.journal() if e["path"] == "/api/transfers/p2p/record"
                    and json.loads(e["body"]).get("fileName") == "after-swap.bin"]
        record = wait_for(records, what="the transfer's cloud record")[0]
        assert _token_of(record) == new_token
        transfer_id = json.loads(record["body"])["transferId"]
        statuses = _tokens(cloud, lambda e: e["path"] == f"/api/transfers/{transfer_id}/status")
        assert statuses and set(statuses) == {new_token}, statuses
    finally:
        stop_agents(started)


def _journaled_task(transfer_id, endpoint_id):
    """A transfer task as the agent journals it before it stops (the required keys only)."""
    return {"transferId": transfer_id, "role": "sender", "fileName": f"{transfer_id}.bin",
            "fileSize": 1, "totalChunks": 1, "sourceShareId": "share-x",
            "sourcePath": f"/nowhere/{transfer_id}.bin", "destShareId": "share-y",
            "destPath": "", "sourcePeer": {"endpointId": endpoint_id},
            "targetPeer": {"endpointId": "ep-elsewhere"}}


def test_more_journaled_transfers_than_the_loop_queue_holds(binary_dir, tmp_path, cloud):
    # The loop's transfer queue holds 100; half as many again are journaled.
    count = 150
    programs = Programs(binary_dir, tmp_path / "box")
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="box")
    journal = config.parent / "pending-p2p-transfers"
    journal.mkdir()
    ids = [f"replay-{i:03}" for i in range(count)]
    for transfer_id in ids:
        (journal / f"{transfer_id}.json").write_text(
            json.dumps(_journaled_task(transfer_id, "ep-1"), indent=2))
    proc = programs.start("tarnbeck-agent", "dev")
    try:
        wait_for(lambda: RUNNING in log_text(proc), timeout=60, what="the agent running")
        wait_for(lambda: all("Source Share not found: share-x" in log_text(proc)
                             and f"Received transfer task: {i} (" in log_text(proc) for i in ids),
                 timeout=60, what="every journaled transfer reaching the loop")
        text = log_text(proc)
        for transfer_id in ids:
            assert text.count(f"Replaying journaled transfer on startup: {transfer_id}\n") == 1
            assert text.count(f"Received transfer task: {transfer_id} (") == 1
        # The loop is free again: the pipe answers, and the journal stays for the next start.
        assert pipe_request(pipe_socket_path(programs.runtime_dir), {"type": "ping"}) == \
            ([], {"type": "pong"})
        assert sorted(p.stem for p in journal.glob("*.json")) == ids
    finally:
        programs.stop_all()


# ---------------------------------------------------------------------------------------------
# Pipe sources: what is sent is the file or folder that was checked beneath its share


@pytest.fixture(scope="module")
def source_agents(binary_dir, tmp_path_factory):
    """Agent "box-a" sharing "Outbox" and agent "box-b" sharing "Inbox", paired on one stand-in,
    running for the tests of this block."""
    root = tmp_path_factory.mktemp("sources")
    folders = {"box-a": root / "box-a-Outbox", "box-b": root / "box-b-Inbox"}
    for folder in folders.values():
        folder.mkdir()
    with StandIn.start(root / "cloud") as cloud:
        started = start_paired_agents(binary_dir, root, cloud,
                                      [("box-a", "Outbox", folders["box-a"]),
                                       ("box-b", "Inbox", folders["box-b"])])
        try:
            yield cloud, started, folders
        finally:
            stop_agents(started)


def _swap_file_for_link(share, outside, name):
    (share / name / "a.txt").rename(share / name / "a.old")
    (share / name / "a.txt").symlink_to(outside / name / "a.txt")


def _swap_folder_for_link(share, outside, name):
    (share / name).rename(share / f"{name}.old")
    (share / name).symlink_to(outside / name)


# (request type, the source below the share's folder, the swap made after the check)
SWAPS = {
    "file-becomes-link": ("transfer", "a.txt", _swap_file_for_link),
    "parent-becomes-link": ("transfer", "a.txt", _swap_folder_for_link),
    "folder-becomes-link": ("folder_transfer", "", _swap_folder_for_link),
}


@pytest.mark.parametrize("case", sorted(SWAPS))
def test_source_swapped_for_a_link_after_the_check_is_not_sent(source_agents, tmp_path, case):
    cloud, started, folders = source_agents
    request_type, below, swap = SWAPS[case]
    programs = started["box-a"][0]
    share, inbox = folders["box-a"], folders["box-b"]
    outside = tmp_path / "outside"
    name = f"docs-{case}"
    (share / name).mkdir()
    (share / name / "a.txt").write_text("shared")
    (outside / name).mkdir(parents=True)
    (outside / name / "a.txt").write_text(f"outside secret {case}")
    (outside / name / "c.txt").write_text(f"outside secret {case}")
    source = share / name / below if below else share / name

    # The source is checked before the peer look-up, which the stand-in holds until the swap.
    hold = f"swap-{case}"
    cloud.script("GET", "/api/endpoints/peers", [{"hold": hold}])
    seen = max((e["seq"] for e in cloud.journal()), default=0)
    client = PipeClient(pipe_socket_path(programs.runtime_dir))
    try:
        client.send({"type": request_type, "source_path": str(source),
                     "dest_uri": "box-b:Inbox/"})
        wait_for(lambda: any(e["seq"] > seen and e["path"] == "/api/endpoints/peers"
                             for e in cloud.journal()), what="the held peer look-up")
        swap(share, outside, name)
        cloud.release(hold)
        try:
            _, last = client.until_end()
        except EOFError:
            last = None  # a folder whose files cannot be pinned ends the request without a line
    finally:
        client.close()

    assert last is None or last["type"] == "error", last
    arrived = [p for p in inbox.rglob("*") if p.is_file()]
    leaked = [p for p in arrived if b"outside secret" in p.read_bytes()]
    assert leaked == [], f"files from outside the share arrived: {leaked}"

# ---------------------------------------------------------------------------------------------
# Pairing, sign-in, service and command line
# ---------------------------------------------------------------------------------------------
# A machine-mode setup server on loopback, the command line's ids and API schema names, the
# completion scripts in real shells, and `service install` from a folder a user can change.

def psc_call(port, method, path, headers=None):
    import urllib.error
    import urllib.request
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=b"" if method == "POST"
                                 else None, method=method, headers=headers or {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=15) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        with e:
            return e.code, json.loads(e.read())


def test_psc_machine_setup_server_asks_local_processes_for_the_token(programs, cloud, free_port):
    # The root agent before its first pairing: any local user's process reaches 127.0.0.1 and
    # must not be able to pair the machine to its own account.
    programs.api_url = cloud.url
    port = free_port()
    agent = programs.start(CFG_AGENT, "dev", env={
        "TARNBECK_WEB_PORT": str(port), "TARNBECK_MACHINE_MODE": "1",
        "TARNBECK_CLI_PATH": "/bin/false"})
    wait_for(lambda: "(waiting for login)" in log_text(agent), timeout=60,
             what="the setup server")
    token_file = cfg_home_config(programs).parent / "setup-token"
    wait_for(token_file.exists, what="the setup token file")
    assert cfg_mode(token_file) == 0o600
    token = token_file.read_text().strip()
    assert re.fullmatch(r"[0-9a-f]{48}", token)

    for headers in ({}, {"x-tarnbeck-setup-token": "0" * 48}):
        status, body = psc_call(port, "POST", "/api/auth/device-code", headers)
        assert (status, body["code"]) == (403, "SETUP_TOKEN_REQUIRED"), body
    assert not [e for e in cloud.journal() if e["path"] == "/api/auth/device-code"]
    status, body = psc_call(port, "GET", "/api/status")
    assert body["data"]["first_pair_gate"] == "setup_token"

    status, body = psc_call(port, "POST", "/api/auth/device-code",
                            {"x-tarnbeck-setup-token": token})
    assert status == 200 and body["success"] is True, body
    text = log_text(agent)
    assert token not in text
    assert f"The setup token is in {token_file}." in text


PSC_USER_TOKEN = "eyJ.session.token"


def psc_signed_in(programs, cloud):
    add_widgets(cloud)
    programs.api_url = cloud.url
    path = cfg_home_config(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'user_token = "{PSC_USER_TOKEN}"\n')
    refreshed = programs.run("tarnbeck", "discovery", "refresh")
    assert refreshed.returncode == 0, refreshed.stderr


@pytest.mark.parametrize("args, route", [
    (["widgets", "delete", "."], "/api/widgets"),
    (["widgets", "get", ".."], "/api/widgets"),
    (["link", "delete", "."], "/api/cloud-staging"),
    (["link", "status", ".."], "/api/cloud-staging"),
])
def test_psc_dot_segment_ids_are_never_sent(programs, cloud, args, route):
    # The HTTP client removes dot segments: "DELETE /api/widgets/." would reach the cloud as
    # "DELETE /api/widgets/", a route about the whole collection.
    psc_signed_in(programs, cloud)
    seen = max((e["seq"] for e in cloud.journal()), default=0)
    result = programs.run("tarnbeck", *args, input="y\n")
    assert result.returncode != 0, result.stdout
    assert "Refusing to send" in result.stderr and "cannot be used as ids" in result.stderr, \
        result.stderr
    assert not [e for e in cloud.journal() if e["seq"] > seen and e["path"].startswith(route)]


def psc_hostile_schema_cache(programs, cloud, marker):
    """A fresh discovery cache whose schema holds names the parser refuses, names a shell would
    run, and one usable resource."""
    import datetime
    method = {"httpMethod": "GET", "path": "/api/widgets", "description": "List",
              "auth": "bearer"}
    hostile = ["bad name", "a=b", "x:y", "{z}", f"(echo>{marker})", f"$(echo>{marker})"]
    resources = {name: {"description": "hostile", "methods": {"list": method}}
                 for name in hostile}
    resources["gadgets"] = {"description": "Usable", "methods": {
        "list": method, "bad method": method,
        "get": {**method, "params": {"x=y": {"type": "string"}}}}}
    schema = {"version": "2026-01", "generatedAt": "2026-01-01T00:00:00Z",
              "resources": resources}
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
    cache = cfg_home_config(programs).parent / "discovery-cache.json"
    cache.parent.mkdir(parents=True, exist_ok=True)
    cache.write_text(json.dumps({"fetchedAt": now, "apiUrl": cloud.url, "schema": schema}))
    return hostile


def test_psc_schema_names_the_parser_refuses_stop_no_command(programs, cloud, tmp_path):
    programs.api_url = cloud.url
    marker = tmp_path / "ran"
    hostile = psc_hostile_schema_cache(programs, cloud, marker)

    version = programs.run("tarnbeck", "version")
    assert version.returncode == 0, version.stderr
    assert version.stdout.startswith("tarnbeck ")
    # The entries are dropped before logging starts, so no run shows a line about them.
    assert "Skipped" not in version.stderr, version.stderr

    completed = programs.run("tarnbeck", "_complete", "")
    assert completed.returncode == 0, completed.stderr
    names = completed.stdout.splitlines()
    assert "gadgets" in names and "version" in names
    assert not set(hostile) & set(names)
    methods = programs.run("tarnbeck", "_complete", "gadgets ")
    assert methods.stdout.splitlines() == ["list"], methods.stdout
    refused = programs.run("tarnbeck", "gadgets", "get", "x")
    assert refused.returncode != 0, refused.stdout

    listed = programs.run("tarnbeck", "--dry-run", "gadgets", "list")
    assert listed.returncode == 0, listed.stderr
    assert "/api/widgets" in listed.stdout + listed.stderr
    assert not marker.exists()


def test_psc_completion_scripts_run_no_schema_name_in_a_real_shell(programs, cloud, tmp_path):
    # Each shell loads the script and completes the first word, as a Tab press would.
    programs.api_url = cloud.url
    marker = tmp_path / "ran"
    psc_hostile_schema_cache(programs, cloud, marker)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "tarnbeck").symlink_to(programs.require("tarnbeck"))
    env = {**programs.env(), "PATH": f"{bin_dir}:{os.environ['PATH']}"}
    drivers = {
        "bash": (["bash", "--norc", "--noprofile", "-c"],
                 "\nCOMP_LINE='tarnbeck '; COMP_POINT=9; COMP_WORDS=(tarnbeck ''); "
                 "COMP_CWORD=1\n_tarnbeck\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n"),
        "zsh": (["zsh", "-f", "-c"], None),
        "fish": (["fish", "--no-config", "-c"], "\ncomplete -C 'tarnbeck '\n"),
    }
    for shell, (command, driver) in drivers.items():
        assert shutil.which(command[0]), f"{shell} is not installed"
        script = programs.run("tarnbeck", "completions", shell)
        assert script.returncode == 0, script.stderr
        if shell == "zsh":
            text = ('_describe() { print -rl -- "${(@P)2}"; }\nCURRENT=2\n' + script.stdout)
        else:
            text = script.stdout + driver
        ran = subprocess.run([*command, text], env=env, text=True, capture_output=True,
                             timeout=60, cwd=tmp_path)
        assert not marker.exists(), (shell, ran.stdout, ran.stderr)
        shown = ran.stdout.splitlines()
        assert "gadgets" in shown and "version" in shown, (shell, ran.stdout, ran.stderr)


def test_psc_service_install_refuses_a_program_a_user_can_replace(programs, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("installing the service needs root")
    from test_service_install import Machine, private_srv_prefix
    machine = Machine(programs, tmp_path / "machine")
    # The program itself belongs to root; the folder that holds it belongs to a user, who can
    # put another file in its place before the service next starts as root.
    user_bin = tmp_path / "user-bin"
    user_bin.mkdir()
    program = user_bin / "tarnbeck"
    try:
        os.link(programs.require("tarnbeck"), program)
    except OSError:
        shutil.copy2(programs.require("tarnbeck"), program)
    os.chown(user_bin, 65534, 65534)
    result = subprocess.run([*private_srv_prefix(), str(program), "service", "install"],
                            env=machine.env(), capture_output=True, text=True, timeout=120,
                            cwd="/")
    assert result.returncode != 0, result.stderr
    assert f"refusing to install the service: {program}" in result.stderr, result.stderr
    assert not machine.unit.exists()
    assert not machine.dir.exists()
    assert machine.systemctl_calls() == []


# ---------------------------------------------------------------------------------------------
# The supervisor and a held web listener
# ---------------------------------------------------------------------------------------------
# Any local account can bind any of 127.0.0.0/8 and hold the agent's web connections; the
# supervisor's health probe must not take that for a stalled agent.

class SupWebHolder:
    """Holds every connection of the agent's web listener that loopback addresses 127.0.0.2 and
    up can get (|per_address| from each), keeps them alive with a request every few seconds and
    opens new ones in place of those the agent closes or refuses."""

    def __init__(self, port, addresses=16, per_address=32):
        import threading
        self.port = port
        self.slots = [(f"127.0.0.{2 + a}", None) for a in range(addresses)
                      for _ in range(per_address)]
        self.held = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def ask(self, sock):
        """True when |sock| answered a keep-alive status request with 200."""
        sock.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = re.search(rb"(?i)content-length:\s*(\d+)", head)
        want = int(length.group(1)) if length else 0
        while len(body) < want:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            body += chunk
        return head.startswith(b"HTTP/1.1 200")

    def run(self):
        import socket
        while not self.stopping.is_set():
            held = 0
            for i, (source, sock) in enumerate(self.slots):
                if self.stopping.is_set():
                    break
                try:
                    if sock is None:
                        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10,
                                                        source_address=(source, 0))
                    if self.ask(sock):
                        held += 1
                    else:
                        sock.close()
                        sock = None
                except OSError:
                    if sock is not None:
                        sock.close()
                    sock = None
                self.slots[i] = (source, sock)
            self.held = held
            self.stopping.wait(3)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=60)
        for _, sock in self.slots:
            if sock is not None:
                sock.close()


def sup_refused_from(port, source):
    """True when a new connection from |source| is answered 503 "Too many connections"."""
    import socket
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10,
                                      source_address=(source, 0)) as s:
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return False
    return data.startswith(b"HTTP/1.1 503") and data.endswith(b"Too many connections")


@pytest.fixture
def sup_box(programs, cloud, free_port):
    """A paired machine for the supervisor whose agent listens on its own web port: the port."""
    programs.api_url = cloud.url
    port = free_port()
    write_paired_config(programs, cloud, extra=f"web_port = {port}\n")
    (programs.config_dir / "config.toml").write_text(f"web_port = {port}\n")
    (programs.config_dir / "bin").mkdir(parents=True, exist_ok=True)
    return port


def test_sup_held_web_listener_neither_stalls_nor_rolls_back_the_agent(programs, cloud, sup_box):
    import signal
    from test_supervisor import activate, agent_pids, put_slot, supervise, wait_log
    put_slot(programs, "slot-a")
    put_slot(programs, "slot-b")
    activate(programs, "slot-a")
    sup = supervise(programs, scale=10, env={"TARNBECK_DAEMON_TIME_SCALE": "10"})
    wait_log(sup, RUNNING)
    config = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    wait_for(lambda: "endpoint_id" in tomllib.loads(config.read_text()), timeout=60,
             what="the registered endpoint")
    endpoint_id = tomllib.loads(config.read_text())["endpoint_id"]
    pids = agent_pids(programs)
    assert len(pids) == 1, pids
    port = sup_box
    holder = SupWebHolder(port)
    try:
        wait_for(lambda: holder.held > 0 and sup_refused_from(port, "127.0.0.250"), timeout=120,
                 what="every web connection open to loopback held")
        # The cloud hints at an update: the supervisor only learns of it from a status answer,
        # so this line shows it probed the agent while the listener was held.
        cloud.set_heartbeat_answer(endpoint_id, updateAvailable={
            "build": "H7-HINT", "manifestUrl": f"{cloud.url}/agent/manifest.json"})
        wait_log(sup, "[supervisor] Update hint: H7-HINT", timeout=180)
        text = log_text(sup)
        assert "treating as a stall" not in text, text
        assert "never became healthy" not in text, text
        assert agent_pids(programs) == pids
        assert sup_refused_from(port, "127.0.0.251")
        assert (programs.config_dir / "bin" / "active").read_text() == "slot-a"
    finally:
        holder.close()
    sup.send_signal(signal.SIGTERM)
    assert sup.wait(timeout=120) == 0


# ---------------------------------------------------------------------------------------------
# A web port another program holds
# ---------------------------------------------------------------------------------------------
# Any local account may listen on the agent's web port first. That must not keep the agent,
# paired or not, from running: it goes on without its web interface, says so, and serves the
# port once it is free.

def held_port(port):
    """A listener of another program on 127.0.0.1:|port| that never answers."""
    import socket
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", port))
    holder.listen(8)
    return holder


def agent_status_over_http(port):
    """The agent's own /api/status on |port|, or None while nothing of the agent answers."""
    from test_web_server import get_json
    try:
        status, _, body = get_json(port, "/api/status")
    except (OSError, ValueError):
        return None
    return body if status == 200 and "build" in body.get("data", {}) else None


def test_held_web_port_leaves_the_agent_running_and_it_serves_once_free(programs, cloud,
                                                                       free_port):
    port = free_port()
    holder = held_port(port)
    try:
        programs.api_url = cloud.url
        from agent_helpers import write_paired_config
        write_paired_config(programs, cloud, name="held-box")
        agent = programs.start(CFG_AGENT, "dev", env={"TARNBECK_WEB_PORT": str(port)})
        wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running daemon")
        wait_for(lambda: "Continuing WITHOUT the web UI" in log_text(agent), timeout=60,
                 what="the web server's failure")
        pipe = pipe_socket_path(programs.runtime_dir)
        _, answer = pipe_request(pipe, {"type": "get_status"})
        problem = answer["snapshot"].get("web_ui_error", "")
        assert f"127.0.0.1:{port}" in problem and "trying again every 30s" in problem, answer
        # `tarnbeck status` into a pipe writes the status as JSON.
        status = programs.run("tarnbeck", "status")
        assert json.loads(status.stdout)["web_ui_error"] == problem, status.stdout
        doctor = programs.run("tarnbeck", "doctor", timeout=120)
        assert "daemon        running\n" in doctor.stdout + doctor.stderr
        assert "  web ui      NOT SERVED: cannot listen on" in doctor.stdout + doctor.stderr
    finally:
        holder.close()
    # Freed, the port is the agent's within a retry or two.
    body = wait_for(lambda: agent_status_over_http(port), timeout=150,
                    what="the agent serving its freed port")
    assert "web_ui_error" not in body["data"]
    _, answer = pipe_request(pipe, {"type": "get_status"})
    assert "web_ui_error" not in answer["snapshot"], answer
    assert "The web UI is served again on 127.0.0.1:" in log_text(agent)
    assert agent.poll() is None


def test_held_setup_port_leaves_the_unpaired_agent_waiting_and_it_serves_once_free(
        programs, cloud, free_port):
    port = free_port()
    holder = held_port(port)
    programs.api_url = cloud.url
    env = {"TARNBECK_WEB_PORT": str(port), "TARNBECK_CLI_PATH": "/bin/false"}
    try:
        agent = programs.start(CFG_AGENT, "dev", env=env)
        wait_for(lambda: "Continuing WITHOUT the setup page" in log_text(agent), timeout=60,
                 what="the setup server's failure")
        assert agent.poll() is None, log_text(agent)
        # The local programs reach the unpaired agent over its pipe and say why it serves no
        # page; `tarnbeck status` into a pipe writes the status as JSON.
        pipe = pipe_socket_path(programs.runtime_dir)
        _, answer = pipe_request(pipe, {"type": "get_status"})
        problem = answer["snapshot"].get("web_ui_error", "")
        assert f"127.0.0.1:{port}" in problem and "trying again every 30s" in problem, answer
        assert answer["snapshot"]["setup_mode"] is True, answer
        status = programs.run("tarnbeck", "status", env=env)
        assert json.loads(status.stdout)["web_ui_error"] == problem, status.stdout + status.stderr
        doctor = programs.run("tarnbeck", "doctor", env=env, timeout=120)
        assert "daemon        running\n" in doctor.stdout + doctor.stderr
        assert "  web ui      NOT SERVED: cannot listen on" in doctor.stdout + doctor.stderr
        # Nothing of the daemon's runs yet: its other requests are refused.
        _, refused = pipe_request(pipe, {"type": "browse", "share_name": "Docs", "sub_path": ""})
        assert refused == {"type": "error", "message": "this device is not paired yet; pair it "
                           "first (`tarnbeck pair`)"}, refused
    finally:
        holder.close()
    wait_for(lambda: f"[SetupServer] Listening on http://127.0.0.1:{port}" in log_text(agent),
             timeout=150, what="the setup server on its freed port")
    body = wait_for(lambda: agent_status_over_http(port), timeout=60, what="the setup status")
    assert body["data"]["setup_mode"] is True
    _, answer = pipe_request(pipe, {"type": "get_status"})
    assert "web_ui_error" not in answer["snapshot"], answer
    # It stops on request like the daemon, and takes its pipe with it.
    stopped = programs.run("tarnbeck", "agent", "stop", env=env)
    assert "Shutdown signal sent to agent daemon." in stopped.stderr, stopped.stderr
    assert agent.wait(timeout=60) == 0, log_text(agent)
    assert not pipe.exists()
