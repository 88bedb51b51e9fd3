"""A staged agent update held back by a running transfer: the supervisor records the staged
build in "pending-update.json", waits while the agent reports active transfers, and applies the
build once the agent is idle or at once when the user asks for it ("apply-requested").

The agent in the active slot is a small stand-in program that answers the supervisor's status
requests (over its pipe, and over HTTP) with a transfer count the test sets and records the
drain request it receives; the staged build runs the real agent. Kept apart from test_supervisor.py so both run side by side."""
import calendar
import json
import time

import pytest

from agent_helpers import log_text, wait_for
from test_supervisor import (KEY, RUNNING, activate, box, put_slot, slot_root,  # noqa: F401
                             stop, supervise, wait_log)

BUSY_AGENT = """#!/usr/bin/python3
import http.server, json, os, socket, sys, threading
BUILD = "A1"
if sys.argv[1:2] == ["--build-id"]:
    print(BUILD)
    sys.exit(0)
if sys.argv[1:2] == ["--version"]:
    print("tarnbeck-agent " + BUILD)
    sys.exit(0)
STATE = %(state)r


def state_file(name):
    return os.path.join(STATE, name)


def busy():
    try:
        return int(open(state_file("busy")).read())
    except (OSError, ValueError):
        return 0


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, record):
        data = json.dumps(record).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/api/status":
            return self.answer(404, {"success": False})
        data = {"active_transfers": busy(), "active_sync_runs": 0}
        if os.path.exists(state_file("hint")):
            data["update_hint"] = open(state_file("hint")).read().strip()
        open(state_file("status-requests"), "a").write("1\\n")
        self.answer(200, {"success": True, "data": data})

    def do_POST(self):
        # A drain asked over HTTP is recorded too: the supervisor must use the pipe.
        open(state_file("drain-requests"), "a").write("http " + self.path + "\\n")
        self.answer(404, {"success": False})


# The agent's pipe: one JSON request line per connection, one answer line.
def serve_pipe():
    folder = os.path.join(os.environ["XDG_RUNTIME_DIR"], "tarnbeck")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "tarnbeck-agent.sock")
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o600)
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        with conn:
            line = b""
            while not line.endswith(b"\\n"):
                piece = conn.recv(4096)
                if not piece:
                    break
                line += piece
            try:
                kind = json.loads(line)["type"]
            except (ValueError, KeyError, TypeError):
                continue
            stop = False
            if kind == "get_status":
                data = {"active_transfers": busy(), "active_sync_runs": 0}
                if os.path.exists(state_file("hint")):
                    data["update_hint"] = open(state_file("hint")).read().strip()
                open(state_file("status-requests"), "a").write("1\\n")
                answer = {"type": "status", "snapshot": data}
            elif kind == "prepare_shutdown":
                open(state_file("drain-requests"), "a").write("pipe\\n")
                answer = {"type": "draining", "active_transfers": busy(),
                          "active_sync_runs": 0}
            elif kind == "shutdown":
                answer, stop = {"type": "shutdown_ack"}, True
            elif kind == "ping":
                answer = {"type": "pong"}
            else:
                answer = {"type": "error", "message": "unknown"}
            conn.sendall(json.dumps(answer).encode() + b"\\n")
            if stop:
                os.unlink(path)
                os._exit(0)


class V6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


servers = [http.server.ThreadingHTTPServer(("127.0.0.1", %(port)d), Handler)]
try:
    servers.append(V6Server(("::1", %(port)d), Handler))
except OSError:
    pass
for server in servers[1:]:
    threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Thread(target=serve_pipe, daemon=True).start()
print("busy agent serving", flush=True)
servers[0].serve_forever()
"""


def utc_seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


@pytest.mark.parametrize("release", ["transfers end", "apply requested"])
def test_update_waits_for_the_running_transfer(programs, cloud, box, tmp_path, release):
    state = tmp_path / "busy-agent"
    state.mkdir()
    (state / "busy").write_text("1")
    put_slot(programs, "slot-a", BUSY_AGENT % {"state": str(state), "port": box["port"]}, "A1")
    activate(programs, "slot-a")
    sup = supervise(programs, scale=10)
    wait_for(lambda: (state / "status-requests").exists(), timeout=60,
             what="the supervisor's first status request")

    # B2 answers --build-id itself and runs this build's agent.
    agent = programs.require("tarnbeck-agent")
    wrapper = tmp_path / "b2-agent"
    wrapper.write_text(
        "#!/bin/sh\ncase \"$1\" in\n  --build-id) echo B2; exit 0;;\n"
        "  --version) echo \"tarnbeck-agent B2\"; exit 0;;\nesac\n"
        f"exec {agent} \"$@\"\n")
    wrapper.chmod(0o755)
    cloud.set_agent_builds(build="B2", program=str(wrapper), platform_key=KEY)
    # The agent's hint starts the check at once instead of at the next half-hourly one.
    (state / "hint").write_text("B2")
    wait_log(sup, "[supervisor] Update hint: B2")
    wait_log(sup, "[supervisor] Agent B2 downloaded to slot-b. Waiting for idle...", timeout=120)
    pending = programs.config_dir / "pending-update.json"
    wait_for(pending.exists, what="pending-update.json")
    record = json.loads(pending.read_text())
    assert record["build"] == "B2"
    waited = utc_seconds(record["maxWaitUntil"]) - utc_seconds(record["downloadedAt"])
    assert 86400 <= waited <= 86401, record
    wait_log(sup, "[supervisor] Update B2 ready, waiting for 1 active transfer(s) to finish (")
    # Held back: the agent was not asked to drain and slot-a stays active.
    assert not (state / "drain-requests").exists()
    assert (slot_root(programs) / "active").read_text() == "slot-a"
    assert "Stopping daemon for update" not in log_text(sup)

    if release == "transfers end":
        (state / "busy").write_text("0")
    else:
        marker = programs.config_dir / "apply-requested"
        marker.write_text("1")
        wait_log(sup, "[supervisor] User requested apply-now; restarting onto staged build B2 "
                 "(draining 1 active transfer(s)).")
        assert not marker.exists()
    wait_log(sup, "[supervisor] Stopping daemon for update B2...")
    wait_log(sup, "[supervisor] Update applied: A1 → B2 (slot slot-b)")
    # The drain request reached the agent over its pipe before it was stopped.
    assert (state / "drain-requests").read_text().splitlines() == ["pipe"]
    assert (slot_root(programs) / "active").read_text() == "slot-b"
    assert not pending.exists()
    wait_log(sup, RUNNING, timeout=120)
    assert stop(sup) == 0
