"""A user's session with the file commands of `tarnbeck`: two real agents, box-a and box-b,
paired on the stand-in, each with a share named "Inbox"; the command line runs as the user of
box-a (its configuration and runtime folders) with a signed-in user token. Covers `status`,
`cp` and `mv` (dispatched through the cloud and followed to the end), `ls`, `checksum`, `rm`,
`watch`, a copy from an endpoint whose agent is stopped until it is back, the completion
scripts in bash, zsh and fish, and the messages without an agent.

The copy is 32 MiB in chunks of 4 MiB: large enough for several progress updates, small enough
for CI."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from agent_helpers import b3sum, start_paired_agents, stop_agents, wait_for
from conftest import Programs, StandIn
from epk_tokens import automation_token
from pipe_client import pipe_request, pipe_socket_path

BIG = 32 * 1024 * 1024


@pytest.fixture(scope="module")
def boxes(binary_dir, tmp_path_factory):
    root = tmp_path_factory.mktemp("cli-files")
    folders = {"boxa": root / "a-inbox", "boxb": root / "b-inbox"}
    for folder in folders.values():
        folder.mkdir()
    with StandIn.start(root / "cloud") as cloud:
        # Chunks of 4 MiB: a copy goes over several, so it is seen running between them.
        started = start_paired_agents(binary_dir, root, cloud,
                                      [("boxa", "Inbox", folders["boxa"]),
                                       ("boxb", "Inbox", folders["boxb"])],
                                      config_extra="[transfer]\nchunk_size = 4194304\n")
        try:
            programs_a = started["boxa"][0]
            config = programs_a.config_dir / ".config" / "tarnbeck" / "config.toml"
            config.write_text('user_token = "user-test"\n' + config.read_text())

            def both_shares():
                status, _, body = cloud.request("GET", "/api/shares")
                names = [(s.get("endpoint") or {}).get("name") for s in json.loads(body)["data"]
                         if not s.get("isDefault")]
                return status == 200 and "boxa" in names and "boxb" in names
            wait_for(both_shares, what="both shares in the cloud")
            wait_for(lambda: all(e.get("peerId") for e in json.loads(
                cloud.request("GET", "/api/endpoints/peers")[2])["data"]), what="peer ids")
            yield cloud, started, folders
        finally:
            stop_agents(started)


def cli(boxes, *args, **kw):
    _, started, _ = boxes
    return started["boxa"][0].run("tarnbeck", *args, **kw)


def cli_bytes(boxes, *args, timeout=60):
    """Runs `tarnbeck` as cli() does, but keeps standard error as the bytes written."""
    _, started, _ = boxes
    programs = started["boxa"][0]
    try:
        return subprocess.run([str(programs.require("tarnbeck")), *map(str, args)],
                              env=programs.env(), cwd=programs.root, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"tarnbeck {' '.join(map(str, args))} ran longer than {timeout} s\n"
                    f"stderr:\n{e.stderr!r}")


def dispatches(cloud):
    return [e for e in cloud.journal()
            if e.get("method") == "POST" and e.get("path") == "/api/transfers"]


def test_status_report_and_json(boxes):
    table = cli(boxes, "-o", "table", "status")
    assert table.returncode == 0, table.stderr
    assert table.stdout == ""
    lines = table.stderr.splitlines()
    assert re.fullmatch(r"tarnbeck v.+", lines[0])
    assert lines[1].startswith("API: ") and lines[2].startswith("Daemon build: ")
    assert any(re.fullmatch(r"Cloud heartbeat: connected \(next attempt in \d+s, last success "
                            r"(\d+s ago|never)\)", line) for line in lines), table.stderr
    assert "Signaling:    connected" in lines

    piped = cli(boxes, "status")
    assert piped.returncode == 0
    snapshot = json.loads(piped.stdout)
    assert piped.stdout == json.dumps(snapshot, indent=2, sort_keys=True,
                                      ensure_ascii=False) + "\n"
    assert piped.stderr.startswith("tarnbeck v")


def test_copy_a_share_file_to_the_other_box(boxes):
    cloud, started, folders = boxes
    big = folders["boxa"] / "big.bin"
    with open(big, "wb") as f:
        f.write(os.urandom(BIG))

    before = len(dispatches(cloud))
    dry = cli(boxes, "--dry-run", "cp", big, "boxb:Inbox/")
    assert dry.returncode == 0, dry.stderr
    assert dry.stderr.startswith("DRY RUN: POST /api/transfers\n"), dry.stderr
    assert "  source:      boxa:Inbox/big.bin\n" in dry.stderr
    assert len(dispatches(cloud)) == before

    bad = cli(boxes, "cp", big, "boxb:Inbox/", "--bwlimit", "5MB")
    assert bad.returncode == 1
    assert bad.stderr == ("Error: Invalid --bwlimit '5MB'. Use a byte rate like 5M (5 MB/s), "
                          "500K, 2G, or a plain bytes-per-second number.\n")

    copied = cli_bytes(boxes, "cp", big, "boxb:Inbox/", timeout=300)
    shown = copied.stderr.decode()
    assert copied.returncode == 0, shown
    # Standard error is a pipe here: each progress line is a line of its own, and the summary
    # starts a fresh one instead of running on after the last progress line.
    assert "\r" not in shown, shown
    lines = shown.splitlines(keepends=True)
    assert all(line.endswith("\n") for line in lines), shown
    assert re.fullmatch(r"Transfer complete: 32\.0M in \d+\.\ds \(\S+/s\)\n", lines[-1]), shown
    assert all(re.fullmatch(r"(Dispatching|Transferring via|  \S).*\n", line)
               for line in lines[:-1]), shown
    assert b3sum(folders["boxb"] / "big.bin") == b3sum(big)
    body = json.loads(dispatches(cloud)[-1]["body"])
    assert body["source"] == {"uri": "boxa:Inbox/big.bin"} and body["dest"] == {"uri": "boxb:Inbox/"}

    # The local agent is asked only for this machine's endpoint: the checksum is box-b's.
    theirs = cli(boxes, "checksum", "boxb:Inbox/big.bin", timeout=120)
    assert theirs.returncode == 0, theirs.stderr
    programs_b = started["boxb"][0]
    _, answer = pipe_request(pipe_socket_path(programs_b.runtime_dir),
                             {"type": "checksum", "share_name": "Inbox", "path": "big.bin"})
    assert theirs.stdout == answer["checksum"] + "\n"

    listed = cli(boxes, "-o", "table", "ls", "boxb:Inbox")
    assert listed.returncode == 0, listed.stderr
    assert "-    32.0M  big.bin\n" in listed.stdout
    as_json = cli(boxes, "--json", "ls", "boxb:Inbox")
    assert any(f["name"] == "big.bin" for f in json.loads(as_json.stdout))
    shares = cli(boxes, "-o", "table", "ls", "boxb:")
    assert "d       --  Inbox\n" in shares.stdout

    # Same share name on both boxes: rm deletes on box-b only.
    removed = cli(boxes, "rm", "boxb:Inbox/big.bin", timeout=120)
    assert removed.returncode == 0, removed.stderr
    assert removed.stderr == "Deleted.\n"
    assert not (folders["boxb"] / "big.bin").exists()
    assert big.exists()


def test_watch_shows_a_running_copy(boxes):
    _, started, folders = boxes
    programs = started["boxa"][0]
    source = folders["boxa"] / "slow.bin"
    with open(source, "wb") as f:
        f.write(os.urandom(BIG))
    detached = cli(boxes, "cp", "--detach", "--bwlimit", "4M", source, "boxb:Inbox/")
    assert detached.returncode == 0, detached.stderr
    assert "Track with: tarnbeck transfer get " in detached.stderr
    transfer_id = re.search(r"^Transfer ID: (\S+)$", detached.stderr, re.M).group(1)
    log = programs.root / "watch-running.log"
    row = re.compile(r"^\S{1,8} +(\S+) +(\d+)/(\d+) \(\d+%\) +\S+/s +slow\.bin$", re.M)

    def agent_progress():
        """What `cp` shows while it follows the copy: the sending agent's own figures."""
        _, answer = pipe_request(pipe_socket_path(programs.runtime_dir),
                                 {"type": "get_transfer_progress", "transfer_id": transfer_id})
        return ((answer.get("body") or {}).get("data")) or {}

    def rows_agree():
        rows = row.findall(log.read_text())
        agent = agent_progress()
        # The last pass of watch shows the copy running, with the agent's chunk plan.
        return rows and agent.get("status") == "transferring" and \
            rows[-1][0] == "transferring" and int(rows[-1][2]) == agent.get("totalChunks")

    with open(log, "wb") as out:
        proc = subprocess.Popen([str(programs.require("tarnbeck")), "watch"], env=programs.env(),
                                stdout=subprocess.DEVNULL, stderr=out, start_new_session=True)
    try:
        wait_for(rows_agree, timeout=60, what="watch showing the copy as the agent runs it")
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    assert "ID          STATUS          PROGRESS              SPEED       FILE\n" in log.read_text()
    target = folders["boxb"] / "slow.bin"
    wait_for(lambda: target.exists() and target.stat().st_size == BIG and
             b3sum(target) == b3sum(source), timeout=120, what="the detached copy")


def test_move_removes_its_source(boxes):
    _, _, folders = boxes
    source = folders["boxa"] / "f.txt"
    source.write_text("moving along\n")
    moved = cli(boxes, "mv", source, "boxb:Inbox/", timeout=300)
    assert moved.returncode == 0, moved.stderr
    assert f"Removed source: {source}\n" in moved.stderr
    assert not source.exists()
    assert (folders["boxb"] / "f.txt").read_text() == "moving along\n"


def test_refusals_before_any_transfer(boxes):
    _, _, folders = boxes
    (folders["boxa"] / "folder").mkdir(exist_ok=True)
    cases = [
        (["cp", "endpoint://a", "b"],
         "Error: The endpoint:// prefix has been removed.\nUse the scp-style short syntax "
         "instead:\n  tarnbeck cp de:TarnBeck/file.bin us:TarnBeck/dest/\n"),
        (["cp", folders["boxa"] / "folder", "boxb:Inbox/"],
         f"Error: Source '{folders['boxa'] / 'folder'}' is a directory. Use -r/--recursive to "
         "copy folders.\n"),
        (["checksum", "report.txt"], "Error: Expected name:share/path\n"),
    ]
    for args, text in cases:
        result = cli(boxes, *args)
        assert (result.returncode, result.stderr) == (1, text), args


def test_copies_within_one_endpoint_are_refused_before_dispatch(boxes):
    cloud, _, folders = boxes
    (folders["boxa"] / "folder").mkdir(exist_ok=True)
    before = len(dispatches(cloud))
    cases = [
        (["cp", "-r", "boxa:Inbox/folder", "boxa:Inbox/folder/sub/"],
         "Error: Destination 'boxa:Inbox/folder/sub/' lies inside the source 'boxa:Inbox/folder': "
         "a folder cannot be copied into itself.\n"),
        (["cp", "-r", "boxa:Inbox/folder", "boxa:Inbox//folder/"],
         "Error: Destination 'boxa:Inbox//folder/' lies inside the source 'boxa:Inbox/folder': "
         "a folder cannot be copied into itself.\n"),
        (["mv", "boxa:Inbox/report.txt", "boxa:Inbox/old/"],
         "Error: Source 'boxa:Inbox/report.txt' and destination 'boxa:Inbox/old/' are on the same "
         "endpoint: copies run between two endpoints. Copy the files on that machine instead.\n"),
        # This machine's shorthand names the same endpoint.
        (["cp", ":Inbox/report.txt", "boxa:Inbox/old/"],
         "Error: Source 'boxa:Inbox/report.txt' and destination 'boxa:Inbox/old/' are on the same "
         "endpoint: copies run between two endpoints. Copy the files on that machine instead.\n"),
    ]
    for args, text in cases:
        result = cli(boxes, *args, timeout=60)
        assert (result.returncode, result.stderr) == (1, text), args
    assert len(dispatches(cloud)) == before


def test_an_endpoint_name_that_two_endpoints_have(boxes):
    """Every endpoint is named after its machine by default: a second endpoint named "boxb"
    makes the name ambiguous, and the command line refuses it with both endpoints instead of
    picking one; the endpoint id still names each."""
    cloud, _, _ = boxes
    _, _, raw = cloud.request("GET", "/api/endpoints")
    real = next(e for e in json.loads(raw)["data"] if e["name"] == "boxb")
    _, _, raw = cloud.request("POST", "/api/endpoints/register-authenticated",
                              json.dumps({"endpointName": "boxb", "endpointType": "server"}),
                              {"Content-Type": "application/json"})
    twin = json.loads(raw)["data"]["endpoint"]
    try:
        for args in (["ls", "boxb:Inbox"], ["ls", "boxb:"], ["checksum", "boxb:Inbox/x"]):
            result = cli(boxes, *args)
            assert result.returncode == 1, (args, result.stderr)
            assert result.stderr.startswith(
                "Error: Endpoint name 'boxb' is ambiguous; it names 2 endpoints:\n"
                f"  {real['id']}  (desktop, online)\n  {twin['id']}  (server, online)\n"
                "Use the endpoint id in its place"), (args, result.stderr)
        # The cloud refuses a copy that names it too, rather than choosing one.
        copied = cli(boxes, "cp", "boxa:Inbox/x", "boxb:Inbox/")
        assert copied.returncode == 1
        assert "Endpoint name 'boxb' is ambiguous" in copied.stderr, copied.stderr
        # By id: the real boxb's shares, and its folder through the relay.
        by_id = cli(boxes, "ls", f"{real['id']}:")
        assert by_id.returncode == 0, by_id.stderr
        assert "Inbox" in by_id.stdout + by_id.stderr, (by_id.stdout, by_id.stderr)
        folder = cli(boxes, "--json", "ls", f"{real['id']}:Inbox")
        assert folder.returncode == 0, folder.stderr
    finally:
        cloud.request("PATCH", f"/api/endpoints/{twin['id']}", json.dumps({"name": "twin"}),
                      {"Content-Type": "application/json"})


def test_the_lookups_the_help_text_recommends(boxes):
    """`endpoint list`, `share list` and `transfer get`, which `tarnbeck --help` and `cp --help`
    name, come from the cloud's API schema."""
    cloud, _, _ = boxes
    endpoints = cli(boxes, "--json", "endpoint", "list")
    assert endpoints.returncode == 0, endpoints.stderr
    assert {"boxa", "boxb"} <= {e["name"] for e in json.loads(endpoints.stdout)}
    shares = cli(boxes, "--json", "share", "list")
    assert shares.returncode == 0, shares.stderr
    assert {("boxa", "Inbox"), ("boxb", "Inbox")} <= {
        ((s.get("endpoint") or {}).get("name"), s["name"]) for s in json.loads(shares.stdout)}
    cloud.request("POST", "/api/transfers/p2p/record",
                  json.dumps({"transferId": "t-lookup", "fileName": "a.txt", "fileSize": 1}),
                  {"Content-Type": "application/json"})
    try:
        transfer = cli(boxes, "--json", "transfer", "get", "t-lookup")
        assert transfer.returncode == 0, transfer.stderr
        assert json.loads(transfer.stdout)["id"] == "t-lookup"
    finally:
        # Left behind, it would count as an active transfer for the `watch` cases.
        cloud.request("DELETE", "/api/transfers/t-lookup")


def test_a_locked_endpoint_gets_one_signed_relay(boxes):
    cloud, _, _ = boxes
    endpoints = json.loads(cloud.request("GET", "/api/endpoints")[2])["data"]
    path = "/api/endpoints/{}/request".format(next(e["id"] for e in endpoints
                                                   if e["name"] == "boxb"))
    locked = {"status": 403, "json": {"success": False, "error": "locked",
                                      "code": "ENDPOINT_LOCK_REQUIRED"}}

    def relays():
        return [e for e in cloud.journal() if e.get("method") == "POST" and e.get("path") == path]

    before = len(relays())
    cloud.script("POST", path, [locked])
    refused = cli(boxes, "ls", "boxb:Inbox")
    assert refused.returncode == 1
    assert refused.stderr.startswith("Error: This organization has TarnSignet enabled, so this "
                                     "command must be signed locally.\n"), refused.stderr
    assert len(relays()) == before + 1

    before = len(relays())
    cloud.script("POST", path, [locked])
    listed = cli(boxes, "-o", "table", "ls", "boxb:Inbox",
                 env={"TARNBECK_EPK_GRANT_TOKEN": automation_token()})
    assert listed.returncode == 0, listed.stderr
    sent = [json.loads(e["body"]) for e in relays()[before:]]
    assert len(sent) == 2
    assert "epkAuth" not in sent[0]
    assert sorted(sent[1]["epkAuth"]) == ["grant", "nonce", "signature", "ts"]
    assert sent[1]["request"] == sent[0]["request"]


def test_watch_redraws_with_nothing_active(boxes):
    _, started, _ = boxes
    programs = started["boxa"][0]
    log = programs.root / "watch.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([str(programs.require("tarnbeck")), "watch"], env=programs.env(),
                                stdout=subprocess.DEVNULL, stderr=out, start_new_session=True)
    try:
        wait_for(lambda: log.read_text().count("No active transfers.") >= 2, timeout=20,
                 what="two redraws")
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    text = log.read_text()
    # Every pass clears the screen first, into a file as on a terminal.
    clear = "\x1b[2J\x1b[H"
    assert text.startswith("Watching active transfers (Ctrl+C to exit)...\n\n" + clear +
                           "No active transfers.\n\n(refreshing every 2s)\n" + clear), text
    assert text.count(clear) >= text.count("No active transfers."), text


# ---- completions ---------------------------------------------------------------------------

def test_completion_scripts_never_run_a_name(boxes, tmp_path):
    _, started, _ = boxes
    programs = started["boxa"][0]
    for shell, check in (("bash", ["bash", "-n"]), ("zsh", ["zsh", "-n"]),
                         ("fish", ["fish", "--no-execute"])):
        script = cli(boxes, "completions", shell)
        assert script.returncode == 0, script.stderr
        if shutil.which(check[0]) is None:
            continue
        checked = subprocess.run(check, input=script.stdout, text=True, capture_output=True)
        assert checked.returncode == 0, (shell, checked.stderr)

    marker = tmp_path / "p"
    hostile = f"$(touch {marker})"
    cache = programs.config_dir / ".config" / "tarnbeck" / "completion-cache.json"
    cache.write_text(json.dumps([{"name": "boxa", "shares": ["Photos", hostile]},
                                 {"name": "boxb", "shares": ["Photos"]}]))
    once = cli(boxes, "_complete", ":Pho")
    assert (once.returncode, once.stdout) == (0, ":Photos/\n")

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "tarnbeck").symlink_to(programs.require("tarnbeck"))
    env = {**programs.env(), "PATH": f"{bin_dir}:{os.environ['PATH']}"}
    script = cli(boxes, "completions", "bash").stdout
    line = "tarnbeck cp boxa:"
    driver = (script + f'\nCOMP_LINE={line!r}; COMP_POINT=${{#COMP_LINE}}\n'
              'COMP_WORDS=(tarnbeck cp boxa :); COMP_CWORD=3\n_tarnbeck\n'
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    ran = subprocess.run(["bash", "-c", driver], env=env, text=True, capture_output=True)
    assert ran.returncode == 0, ran.stderr
    assert not marker.exists()
    assert ran.stdout.splitlines() == ["Photos/", r"\$\(touch\ " + str(marker).replace("/", "/")
                                       + r"\)/"]
    # Every command, then what comes after it: subcommands, options, endpoint names.
    for words, want in ((["ch"], ["checksum"]), (["wa"], ["watch"]),
                        (["link", "p"], ["publish"]), (["service", "st"], ["start", "stop", "status"]),
                        (["rm", "bo"], ["boxa:", "boxb:"]), (["link", "publish", "--no"], ["--no-wait"])):
        line = " ".join(["tarnbeck", *words])
        driver = (script + f'\nCOMP_LINE={line!r}; COMP_POINT=${{#COMP_LINE}}\n'
                  f'COMP_WORDS=(tarnbeck {" ".join(words)}); COMP_CWORD={len(words)}\n_tarnbeck\n'
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        ran = subprocess.run(["bash", "-c", driver], env=env, text=True, capture_output=True)
        assert ran.returncode == 0, ran.stderr
        assert ran.stdout.splitlines() == want, (words, ran.stdout)
    if shutil.which("zsh"):
        zsh = subprocess.run(["zsh", "-c", "autoload -U compinit; compinit -u;" + "source /dev/stdin"],
                             input=cli(boxes, "completions", "zsh").stdout, env=env, text=True,
                             capture_output=True)
        assert not marker.exists(), zsh.stderr
    if shutil.which("fish"):
        fish = subprocess.run(["fish", "-c", cli(boxes, "completions", "fish").stdout +
                               "\ncomplete -C 'tarnbeck cp :'"], env=env, text=True,
                              capture_output=True)
        assert not marker.exists(), fish.stderr
        assert ":Photos/" in fish.stdout, fish.stderr


def test_completion_lists_the_endpoint_typed(boxes, tmp_path):
    """bash completion as a new user meets it: another endpoint's folders come from that
    endpoint, this machine's from its own agent; endpoint and share names come from the cache
    that the help of `completions` tells to fill."""
    cloud, started, folders = boxes
    programs = started["boxa"][0]
    for box, names in (("boxa", ["a-only.txt"]), ("boxb", ["b-only.txt", "b-sub/"])):
        for name in names:
            path = folders[box] / "completion" / name.rstrip("/")
            path.parent.mkdir(exist_ok=True)
            if name.endswith("/"):
                path.mkdir()
            else:
                path.write_text(box)
    cache = programs.config_dir / ".config" / "tarnbeck" / "completion-cache.json"
    cache.unlink(missing_ok=True)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "tarnbeck").symlink_to(programs.require("tarnbeck"))
    env = {**programs.env(), "PATH": f"{bin_dir}:{os.environ['PATH']}"}
    script = cli(boxes, "completions", "bash").stdout

    def complete(*words):
        # The script reads the word from the line itself (bash parts it at ":"); past the first
        # word it needs no more from COMP_WORDS than where the cursor is.
        line = " ".join(["tarnbeck", *words])
        driver = (script + f'\nCOMP_LINE={line!r}; COMP_POINT=${{#COMP_LINE}}\n'
                  f'COMP_WORDS=(tarnbeck {" ".join(map(repr, words))}); COMP_CWORD={len(words)}\n'
                  '_tarnbeck\nprintf "%s\\n" "${COMPREPLY[@]}"\n')
        ran = subprocess.run(["bash", "-c", driver], env=env, text=True, capture_output=True,
                             timeout=60)
        assert ran.returncode == 0, ran.stderr
        return sorted(line for line in ran.stdout.splitlines() if line)

    before = len(cloud.journal())
    assert complete("cp", "boxb:Inbox/completion/") == ["Inbox/completion/b-only.txt",
                                                         "Inbox/completion/b-sub/"]
    relayed = [e for e in cloud.journal()[before:]
               if e.get("method") == "POST" and e.get("path", "").endswith("/request")]
    assert len(relayed) == 1, relayed
    assert complete("ls", "boxb:Inbox/completion/b-") == ["Inbox/completion/b-only.txt",
                                                          "Inbox/completion/b-sub/"]
    # This machine's own endpoint: its agent answers, the cloud is not asked.
    before = len(cloud.journal())
    assert complete("cp", "boxa:Inbox/completion/") == ["Inbox/completion/a-only.txt"]
    assert not [e for e in cloud.journal()[before:] if e.get("path", "").endswith("/request")]
    # An endpoint the cloud does not know: nothing, and the command still succeeds.
    unknown = cli(boxes, "_complete", "cp nobox:Inbox/")
    assert (unknown.returncode, unknown.stdout) == (0, "")

    # Names need the cache, and the help of `completions` says which command fills it.
    assert complete("cp", "bo") == []
    for flag in ("-h", "--help"):
        shown = cli(boxes, "completions", flag)
        assert shown.returncode == 0, shown.stderr
        assert "`tarnbeck discovery refresh` fills" in " ".join(shown.stdout.split()), shown.stdout
    refreshed = cli(boxes, "discovery", "refresh")
    assert refreshed.returncode == 0, refreshed.stderr
    assert complete("cp", "bo") == ["boxa:", "boxb:"]
    assert complete("cp", "boxb:") == ["Inbox/", "TarnBeck/"]  # the agent's default share too


def test_a_copy_from_a_stopped_endpoint_goes_once_it_is_back(boxes):
    """boxb's agent is stopped when the user copies from it: the copy waits, says after a while
    that boxb (and only boxb, never this machine's boxa) may be offline, and once boxb's agent
    runs again, boxb takes the transfer from its heartbeat and the file arrives."""
    from agent_helpers import LOOPBACK_PEERS, RUNNING, log_text
    from testing.cloud.client import kill_group
    import threading
    cloud, started, folders = boxes
    programs_a = started["boxa"][0]
    programs_b, proc_b = started["boxb"]
    data = os.urandom(256 * 1024 + 3)
    (folders["boxb"] / "came-back.bin").write_bytes(data)
    kill_group(proc_b)
    copy = subprocess.Popen([str(programs_a.require("tarnbeck")), "cp", "boxb:Inbox/came-back.bin",
                             "boxa:Inbox/"], env=programs_a.env(), cwd=programs_a.root,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    shown = []
    reader = threading.Thread(target=lambda: shown.extend(copy.stderr), daemon=True)
    reader.start()
    try:
        note = ("The other endpoint did not answer and may be offline: `tarnbeck ls boxb:` tell "
                "(\"Endpoint is offline\"), as does `tarnbeck status` on its machine.\n")
        wait_for(lambda: note in shown, timeout=180, what="the note that boxb may be offline")
        assert copy.poll() is None, "".join(shown)
        assert any(line.startswith("  Waiting for transfer to start") for line in shown), shown
        proc_b = programs_b.start("tarnbeck-agent", "dev", env=LOOPBACK_PEERS,
                                  log_name="tarnbeck-agent-came-back.log")
        started["boxb"] = (programs_b, proc_b)
        wait_for(lambda: RUNNING in log_text(proc_b), timeout=60, what="boxb running again")
        try:
            code = copy.wait(timeout=240)
        except subprocess.TimeoutExpired:
            pytest.fail("the copy still waits after boxb came back:\n" + "".join(shown)[-2000:] +
                        log_text(proc_b)[-3000:])
        reader.join(timeout=30)
        assert code == 0, "".join(shown) + log_text(proc_b)[-3000:]
        assert "[Heartbeat] Dispatching pending transfer: " in log_text(proc_b)
        assert (folders["boxa"] / "came-back.bin").read_bytes() == data
        assert "".join(shown).count("may be offline") == 1, shown
    finally:
        if copy.poll() is None:
            copy.kill()
            copy.wait()
        if started["boxb"][1].poll() is not None:
            proc_b = programs_b.start("tarnbeck-agent", "dev", env=LOOPBACK_PEERS,
                                      log_name="tarnbeck-agent-restarted.log")
            started["boxb"] = (programs_b, proc_b)
            wait_for(lambda: RUNNING in log_text(proc_b), timeout=60, what="boxb running again")


# ---- without an agent -----------------------------------------------------------------------

def test_without_an_agent(binary_dir, tmp_path):
    programs = Programs(binary_dir, tmp_path / "lonely")
    status = programs.run("tarnbeck", "status")
    assert status.returncode == 0
    assert status.stdout == ""
    assert status.stderr.splitlines()[1:] == ["Agent daemon: not running",
                                              "Run `tarnbeck run` to start the supervisor."]
    local = tmp_path / "plain.txt"
    local.write_text("x")

    # A local listing needs no agent: each entry's own size, a folder's and a link's included.
    listed_dir = tmp_path / "listed"
    (listed_dir / "sub").mkdir(parents=True)
    (listed_dir / "five.txt").write_text("12345")
    (listed_dir / "to-sub").symlink_to("sub")
    listed = programs.run("tarnbeck", "ls", listed_dir)
    assert listed.returncode == 0, listed.stderr
    lines = sorted(listed.stdout.splitlines(), key=lambda line: line.split()[-1])
    sub_size = os.lstat(listed_dir / "sub").st_size
    assert lines == [f"- {5:>10}  five.txt", f"d {sub_size:>10}  sub", f"- {3:>10}  to-sub"]

    copied = programs.run("tarnbeck", "cp", local, "boxb:Inbox/")
    assert copied.returncode == 1
    assert copied.stderr == ("Error: Agent is not installed.\nInstall it with: tarnbeck agent "
                             "install\nThen run it:     tarnbeck service   (or `tarnbeck run`)\n")
