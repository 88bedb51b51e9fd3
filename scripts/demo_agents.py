"""The demo's main job, run by scripts/demo against a running cloud stand-in: pair two new
agents through their setup servers (the stand-in approves the sign-ins), give each a share,
start both under the supervisor (`tarnbeck service run`, the agent program in its update slot),
show `tarnbeck status`, copy a sample folder from the first agent's share to the
other's with `tarnbeck cp -r` (the cloud dispatches it to the first agent), check the copy,
list it with `tarnbeck ls`, have the cloud dispatch one file transfer to the first agent (a
"transfer-task" push), check that copy too, publish one file of the second agent's share as a
share link with `tarnbeck link publish` (printing the link record), keep a "Projects" share
on both agents in step with a sync pair made by `tarnbeck sync create` (runs asked for with
`tarnbeck sync trigger`, before and after edits on both sides) and stop both.

Environment: TARNBECK_DEMO_AGENT (the tarnbeck-agent program), TARNBECK_DEMO_CLI (the tarnbeck
program), TARNBECK_DEMO_API_URL (the stand-in) and TARNBECK_DEMO_WORK (an empty working folder).
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import tomllib
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "testing" / "e2e"))
from pipe_client import pipe_request, pipe_socket_path  # noqa: E402
from ports import lease_ports  # noqa: E402

AGENT = os.environ["TARNBECK_DEMO_AGENT"]
CLI = os.environ["TARNBECK_DEMO_CLI"]
API_URL = os.environ["TARNBECK_DEMO_API_URL"]
WORK = Path(os.environ["TARNBECK_DEMO_WORK"])
RUNNING = "Endpoint daemon running. Press Ctrl+C to stop."
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(url, method="GET", body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    try:
        with OPENER.open(req, timeout=15) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        with e:
            return e.code, json.loads(e.read() or b"null")


def tarnbeck(box, *args):
    """Runs the command line as the user of |box| (its configuration and runtime folders);
    prints what it wrote, progress lines one under the other."""
    print(f"   $ tarnbeck {' '.join(map(str, args))}")
    result = subprocess.run([CLI, *map(str, args)], env=box.env, capture_output=True, text=True,
                            timeout=300)
    for line in (result.stdout + result.stderr).replace("\r", "\n").splitlines():
        if line.strip():
            print(f"   | {line}")
    if result.returncode != 0:
        sys.exit(f"tarnbeck {' '.join(map(str, args))} failed with exit code {result.returncode}")
    return result


class Agent:
    """One tarnbeck-agent with its own home, configuration, runtime folder and log."""

    def __init__(self, name):
        self.name = name
        self.home = WORK / name
        # Leased for as long as the job runs: the supervisor and the command line find the agent
        # by this port, so it is chosen before the agent starts, where nothing else takes it.
        self.port_lease = lease_ports(1)
        self.port = self.port_lease.port
        run = self.home / "run"
        run.mkdir(parents=True)
        run.chmod(0o700)
        self.env = dict(os.environ, HOME=str(self.home),
                        XDG_CONFIG_HOME=str(self.home / ".config"),
                        XDG_DATA_HOME=str(self.home / ".local/share"), XDG_RUNTIME_DIR=str(run),
                        TARNBECK_CONFIG_DIR=str(self.home / "tarnbeck"), TARNBECK_API_URL=API_URL,
                        TARNBECK_PUBLIC_IP_ECHO_URLS=API_URL + "/echo/ip",
                        TARNBECK_WEB_PORT=str(self.port), TARNBECK_CLI_PATH="/bin/false",
                        BROWSER="/bin/true",
                        # Both agents run on this machine: they reach each other over loopback.
                        TARNBECK_ALLOW_LOOPBACK_PEERS="1", NO_COLOR="1")
        self.log_path = self.home / "agent.log"
        self.socket_path = pipe_socket_path(run)
        self.shown = 0
        self.proc = None
        self.supervised = False

    def start(self, *args):
        """The agent alone (its first pairing)."""
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([AGENT, "dev", *args], env=self.env, stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True)

    def start_supervised(self):
        """`tarnbeck service run`, which starts the agent from the active update slot (slot-a,
        holding this build's agent) and keeps it running."""
        build = subprocess.run([AGENT, "--build-id"], capture_output=True, text=True,
                               check=True).stdout.strip()
        slot = self.home / "tarnbeck" / "bin" / "slot-a"
        slot.mkdir(parents=True, exist_ok=True)
        program = slot / "tarnbeck-agent"
        if not program.exists():
            program.symlink_to(AGENT)
        (slot / ".build").write_text(build)
        (slot.parent / "active").write_text("slot-a")
        self.supervised = True
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([CLI, "service", "run"], env=self.env, stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True)

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def wait_log(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        sys.exit(f"agent {self.name} did not log {text!r}; its log:\n{self.log()}")

    def show_log(self, only=None):
        lines = self.log().splitlines()
        for line in lines[self.shown:]:
            if only is None or any(word in line for word in only):
                print(f"   {self.name} |", line)
        self.shown = len(lines)

    def config(self):
        return next((self.home / "tarnbeck").rglob("config.toml"))

    def pipe(self, record):
        """One request on the agent's pipe; prints the progress lines, returns the last line."""
        def show(line):
            print(f"   pipe | {json.dumps(line)}")
        _, last = pipe_request(self.socket_path, record, timeout=300, on_progress=show)
        return last

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # The supervisor stops its agent over the agent's pipe before it ends.
            if self.supervised:
                os.kill(self.proc.pid, signal.SIGINT)
            else:
                os.killpg(self.proc.pid, signal.SIGINT)
            code = self.proc.wait(timeout=60)
            self.show_log(only=("Shutting down", "PID file removed", "[supervisor] Daemon exited"))
            print(f"Agent {self.name} stopped with exit code {code}.")
            if code != 0:
                sys.exit(f"agent {self.name} did not stop cleanly")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)


def pair(box):
    box.start()
    box.wait_log("(waiting for login)")
    box.show_log()
    print(f"\nThe setup server of {box.name} answers on http://127.0.0.1:{box.port}; "
          "a person would sign in there.")
    status, body = call(f"http://127.0.0.1:{box.port}/api/auth/device-code", "POST")
    device_code = body["data"]["device_code"]
    print(f"POST /api/auth/device-code -> {status}: user code {body['data']['user_code']}")
    # The user approves the code in the cloud's web application; the stand-in's control call
    # plays that part. The next poll registers this machine as a new endpoint of the account.
    call(API_URL + "/_control/device-code/approve", "POST",
         {"deviceCode": device_code, "userId": "demo-user", "email": "demo@example.test"})
    print(f"The user approves {body['data']['user_code']} in the web application "
          "(the stand-in's control call).")
    status, body = call(f"http://127.0.0.1:{box.port}/api/auth/device-code/poll", "POST",
                        {"device_code": device_code})
    print(f"POST /api/auth/device-code/poll -> {status}: {body['data']['status']}")
    code = box.proc.wait(timeout=30)
    box.show_log()
    print(f"Agent {box.name} exited with {code} (45: first pairing done, start again).")
    if code != 45:
        sys.exit("first pairing did not complete")
    config = box.config()
    print(f"{config} (mode {oct(config.stat().st_mode & 0o777)}) now holds the endpoint and "
          "its device keys.")
    # The user names the new endpoint in the web application (the stand-in's endpoint route);
    # the agent takes the cloud's name when it starts.
    endpoint_id = tomllib.loads(config.read_text())["endpoint_id"]
    call(f"{API_URL}/api/endpoints/{endpoint_id}", "PATCH", {"name": box.name})
    print(f"The user names endpoint {endpoint_id} \"{box.name}\" in the web application.")


def add_share(box, name):
    """Authorises a local folder as a share; the daemon registers it with the cloud at start."""
    folder = box.home / name
    folder.mkdir()
    with open(box.config(), "a") as f:
        f.write(f'\n[[authorized_shares]]\nid = ""\nname = "{name}"\n'
                f'local_path = "{folder}"\nauthorized_at = "2024-01-01T00:00:00Z"\n')
    return folder


def make_sample(folder):
    for i in range(40):
        sub = folder / f"part-{i % 4}"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"notes-{i:02}.txt").write_text(f"note {i}\n" * (50 * (i + 1)))
    (folder / "photo.bin").write_bytes(os.urandom(6 * 1024 * 1024))


def digests(root):
    return {p.relative_to(root).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(root.rglob("*")) if p.is_file()}


def cloud_dispatched_transfer(a, outbox, inbox):
    """The stand-in pushes a "transfer-task" to demo-a: send outbox/cloud-note.txt to demo-b's
    Inbox. The agent journals the task, sends it to the connected peer and reports "completed"."""
    note = outbox / "cloud-note.txt"
    note.write_text("sent because the cloud asked for it\n")
    _, peers = call(f"{API_URL}/api/endpoints/peers")
    by_name = {e["name"]: e for e in peers["data"]}
    src, dst = by_name["demo-a"], by_name["demo-b"]
    addrs = dst.get("multiaddrs") or []
    if isinstance(addrs, str):
        addrs = json.loads(addrs)
    _, shares = call(f"{API_URL}/api/shares")
    # The Outbox and Inbox shares, not the default share every agent also has.
    share = {s["endpointId"]: s["id"] for s in shares["data"]
             if s["name"] in ("Outbox", "Inbox") and not s.get("isDefault")}
    tid = "demo-cloud-1"
    size = note.stat().st_size
    call(f"{API_URL}/api/transfers/p2p/record", "POST",
         {"transferId": tid, "sourceEndpointId": src["id"], "targetEndpointId": dst["id"],
          "fileName": note.name, "fileSize": size, "totalChunks": 1, "checksum": ""})
    task = {"type": "transfer-task", "transferId": tid, "role": "sender", "fileName": note.name,
            "fileSize": size, "totalChunks": 1, "sourceShareId": share[src["id"]],
            "sourcePath": "/" + note.name, "destShareId": share[dst["id"]], "destPath": "/",
            "sourcePeer": {"endpointId": src["id"], "endpointName": "demo-a"},
            "targetPeer": {"endpointId": dst["id"], "endpointName": "demo-b",
                           "peerId": dst.get("peerId"), "multiaddrs": addrs,
                           "x25519PublicKey": dst.get("x25519PublicKey")}}
    print(f"\n==> The cloud pushes a transfer task to demo-a: send {note.name} to demo-b:Inbox/")
    call(f"{API_URL}/_control/signaling/push", "POST",
         {"endpoint": src["id"], "text": json.dumps(task)})
    deadline = time.monotonic() + 120
    status = None
    while time.monotonic() < deadline:
        _, record = call(f"{API_URL}/api/transfers/{tid}")
        status = record["data"]["status"]
        if status in ("completed", "failed"):
            break
        time.sleep(0.2)
    a.show_log(only=(tid,))
    copied = inbox / note.name
    same = copied.exists() and copied.read_bytes() == note.read_bytes()
    print(f"   status {status}; {copied} equals the source: {same}")
    if status != "completed" or not same:
        sys.exit("the cloud-dispatched transfer did not complete")


def make_projects(folder):
    (folder / "src").mkdir()
    (folder / "notes").mkdir()
    (folder / "plan.txt").write_text("1. pair the agents\n2. keep Projects in step\n")
    (folder / "src" / "main.c").write_text("int main(void) { return 0; }\n")
    (folder / "notes" / "meeting.txt").write_text("Agreed: sync both ways.\n")
    (folder / "notes" / "old-draft.txt").write_text("superseded\n")
    (folder / "assets.bin").write_bytes(os.urandom(3 * 1024 * 1024))


def pair_runs(pair_id):
    _, body = call(f"{API_URL}/api/sync/pairs/{pair_id}/runs?limit=100")
    return list(reversed(body["data"]))  # oldest first


def sync_run(a, pair_id, generation, shown):
    """`tarnbeck sync trigger`, then waits for the run of that request and prints every run of
    the pair reported since |shown| (the folder watcher may have started some of its own)."""
    tarnbeck(a, "sync", "trigger", pair_id)
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        runs = pair_runs(pair_id)
        done = [r for r in runs if r.get("requestGeneration") == generation
                and r.get("status") in ("completed", "failed")]
        if done:
            break
        time.sleep(0.2)
    else:
        sys.exit(f"run {generation} of sync pair {pair_id} did not end in 180 s")
    for run in runs[shown:]:
        print(f"   run: trigger {run['trigger']}, {run['status']}, "
              f"{run.get('filesTransferred', 0)} file(s), {run.get('bytesTransferred', 0)} "
              f"bytes, {run.get('filesDeleted', 0)} deleted"
              + (f" — {run['errorMessage']}" if run.get("errorMessage") else ""))
    if done[0]["status"] != "completed":
        sys.exit(f"run {generation} of sync pair {pair_id} failed")
    return len(runs)


def wait_in_step(left, right, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if digests(left) == digests(right):
            return digests(left)
        time.sleep(0.2)
    sys.exit(f"{right} is not in step with {left}")


def sync_pair_demo(a, b, projects_a, projects_b):
    """A bidirectional pair with deletions between the two Projects shares."""
    print("\n==> Making a sync pair between demo-a:Projects and demo-b:Projects (both ways, "
          "deletions included); the cloud lists it in both agents' heartbeats")
    _, peers = call(f"{API_URL}/api/endpoints/peers")
    seen_b = {e["name"]: e for e in peers["data"]}["demo-b"].get("lastSeen")
    made = tarnbeck(a, "--json", "sync", "create", "demo-a:Projects", "demo-b:Projects",
                    "--name", "projects", "--sync-delete", "--org-id", "demo-org")
    pair_id = json.loads(made.stdout)["id"]
    # The cloud wakes both agents; each heartbeat after that carries the pair.
    a.wait_log("[Daemon] Heartbeat sync: 1 sync pairs (was 0)")
    b.wait_log(f"sync-trigger-requested push: pair={pair_id}")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        _, peers = call(f"{API_URL}/api/endpoints/peers")
        if {e["name"]: e for e in peers["data"]}["demo-b"].get("lastSeen") != seen_b:
            break
        time.sleep(0.2)
    else:
        sys.exit("demo-b did not fetch the pair")
    print("   demo-a runs the pair (outbound), demo-b serves it (inbound).")

    print("\n==> First run: demo-b:Projects receives demo-a's files")
    shown = sync_run(a, pair_id, 1, 0)
    first = wait_in_step(projects_a, projects_b)
    print(f"   {projects_b} holds {len(first)} files, each equal to demo-a's: True")

    print("\n==> demo-b adds a file; demo-a edits plan.txt and deletes notes/old-draft.txt")
    (projects_b / "from-b.txt").write_text("written on demo-b\n")
    with open(projects_a / "plan.txt", "a") as f:
        f.write("3. edit on demo-a\n")
    (projects_a / "notes" / "old-draft.txt").unlink()
    sync_run(a, pair_id, 2, shown)
    after = wait_in_step(projects_a, projects_b)
    print(f"   both Projects folders now hold the same {len(after)} files: from-b.txt reached "
          f"demo-a: {'from-b.txt' in after}; old-draft.txt is gone from demo-b: "
          f"{not (projects_b / 'notes' / 'old-draft.txt').exists()}; plan.txt equal: "
          f"{(projects_a / 'plan.txt').read_bytes() == (projects_b / 'plan.txt').read_bytes()}")
    if "from-b.txt" not in after or (projects_b / "notes" / "old-draft.txt").exists():
        sys.exit("the sync pair did not carry the edits")
    return len(after)


def main():
    a, b = Agent("demo-a"), Agent("demo-b")
    try:
        print("\nNo desktop program is installed or started: TARNBECK_CLI_PATH=/bin/false "
              "stands in for `tarnbeck gui install`, so each agent falls back to the browser, "
              "which this script plays (BROWSER=/bin/true).")
        for box in (a, b):
            print(f"\n==> Pairing agent {box.name}: tarnbeck-agent dev, unpaired, opens its "
                  "setup server")
            pair(box)
        outbox, inbox = add_share(a, "Outbox"), add_share(b, "Inbox")
        projects_a, projects_b = add_share(a, "Projects"), add_share(b, "Projects")
        make_projects(projects_a)

        print("\n==> Starting both paired agents under `tarnbeck service run`: each supervisor "
              "starts its slot's agent, which verifies its endpoint, heartbeats, registers its "
              "share and loads the other as a paired peer")
        # One after the other, so the receiving agent's first peer list already holds the
        # sender's peer id.
        for box in (a, b):
            box.start_supervised()
            box.wait_log(RUNNING)
        b.wait_log("[PeerGate] Authorized 2 paired peer(s)")
        for box in (a, b):
            print(f"   {box.name}'s web interface, while the demo runs: "
                  f"http://127.0.0.1:{box.port}/")
        for box in (a, b):
            box.show_log(only=("[supervisor] Spawning daemon", "Endpoint", "Syncing",
                               "P2P node started", "Registered", "PeerGate",
                               "DaemonAPI", "Heartbeat sent"))

        # The command line runs as demo-a's user, signed in (a user token for the cloud's
        # endpoint and share lists).
        config = a.config()
        config.write_text('user_token = "demo-user"\n' + config.read_text())
        print("\n==> The agent's own report")
        tarnbeck(a, "-o", "table", "status")

        sample = outbox / "sample"
        make_sample(sample)
        files = digests(sample)
        total = sum(p.stat().st_size for p in sample.rglob("*") if p.is_file())
        print(f"\n==> Copying {sample} ({len(files)} files, {total} bytes) from demo-a to "
              "demo-b:Inbox/ with the command line (dispatched through the cloud)")
        started = time.monotonic()
        tarnbeck(a, "cp", "-r", sample, "demo-b:Inbox/")
        copy_secs = time.monotonic() - started
        copied = digests(inbox / "sample")
        print(f"\n{inbox / 'sample'} now holds {len(copied)} files; every file's SHA-256 equals "
              f"the source's: {copied == files}")
        if copied != files:
            sys.exit("the copy differs from the source")
        print("\n==> Listing the copy on demo-b through the cloud")
        tarnbeck(a, "-o", "table", "ls", "demo-b:Inbox/sample")

        cloud_dispatched_transfer(a, outbox, inbox)

        report = inbox / "report.bin"
        report.write_bytes(os.urandom(10 * 1024 * 1024))
        print(f"\n==> Publishing {report} (10 MiB on demo-b) as a share link: demo-b's agent "
              "uploads its two parts, the command line finalizes and prints the link record")
        tarnbeck(a, "link", "publish", "demo-b:Inbox/report.bin", "--json")

        in_step = sync_pair_demo(a, b, projects_a, projects_b)

        print("\n==> Stopping both agents (SIGINT)")
        for box in (a, b):
            box.stop()
        summary = (f"Paired demo-a and demo-b; copied {len(files)} files ({total} bytes) from "
                   f"demo-a to demo-b in {copy_secs:.1f} s and one file by a cloud transfer task; "
                   "every copy equals its source; published a 10 MiB file as a share link; "
                   f"a sync pair keeps both Projects shares in step ({in_step} files, after an "
                   "edit and a delete on demo-a and a new file on demo-b).")
        (WORK / "summary.txt").write_text(summary + "\n")
    finally:
        for box in (a, b):
            box.kill()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        # The agents run in sessions of their own: main's clean-up has stopped them already.
        print("\nInterrupted: both agents are stopped.", file=sys.stderr)
        sys.exit(130)
