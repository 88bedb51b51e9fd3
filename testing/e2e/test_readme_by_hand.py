"""README's "By hand" section, run word for word: its indented command blocks, in order, as
one bash script (stopping at the first failing command), with the three variables it
documents set to this build folder (B), a fresh scratch folder (W) and a free port (PORT).
The script starts the cloud stand-in, pairs two agents with `tarnbeck pair` (the code each
printed approved on the stand-in's /device page), names them, shares a folder on each, starts both with `tarnbeck run`,
signs in (after a sign-in pressed on agent A's web page has taken a code of the stand-in, as a
user who follows the section's pointer to that page may), lists endpoints and shares (the default share among them), copies a folder from A to B
and lists the copy, keeps both default shares in step with a sync pair (a file made on A reaches
B, B's edit comes back) and publishes a share link."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import tomllib
from pathlib import Path

from ports import lease_ports

SOURCE = Path(os.environ.get("TARNBECK_SOURCE_DIR", Path(__file__).resolve().parents[2]))


def by_hand_commands():
    """The indented blocks of the "By hand" section, in order."""
    text = (SOURCE / "README.md").read_text()
    match = re.search(r"^## By hand.*?$(.*?)(?=^## )", text, re.M | re.S)
    assert match, "README.md has no \"By hand\" section"
    lines = []
    for line in match.group(1).splitlines():
        if line.startswith("    "):
            lines.append(line[4:])
    return lines


# What the stand-in or an agent logs when its port was taken before it could bind it (by a
# program outside the suite: the suite's own copies never lease the same ports).
PORT_LOST = ("Address already in use", "WITHOUT the web UI", "Refusing to start to avoid")


class ByHandRun:
    """One run of the section's script with three leased ports (the stand-in's and the two
    agents') and a fresh scratch folder."""

    def __init__(self, binary_dir, script):
        # A short folder: the agents' pipe sockets live below it.
        self.work = Path(tempfile.mkdtemp(prefix="tb-hand-"))
        self.lease = lease_ports(3)
        self.port = self.lease.port
        self.binary_dir = binary_dir
        self.env = dict(os.environ, B=str(binary_dir), W=str(self.work), PORT=str(self.port),
                        NO_COLOR="1")
        # The section sets these itself; nothing of this test's own environment may stand in.
        for name in ("TARNBECK_API_URL", "TARNBECK_CONFIG_DIR", "TARNBECK_WEB_PORT"):
            self.env.pop(name, None)
        output = self.work / "script.log"
        self.proc = None
        self.code = None
        with open(output, "wb") as log:
            self.proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=SOURCE, env=self.env,
                                         stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
            try:
                self.code = self.proc.wait(timeout=240)
            except subprocess.TimeoutExpired:
                pass
        self.text = output.read_text(errors="replace")
        self.logs = "".join(f"\n--- {p}\n{p.read_text(errors='replace')[-4000:]}"
                            for p in sorted(self.work.glob("*/supervisor.log")))

    def lost_a_port(self):
        every_log = [self.text, *(p.read_text(errors="replace")
                                  for p in self.work.rglob("*.log") if p.is_file())]
        return any(sign in log for sign in PORT_LOST for log in every_log)

    def clean_up(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        # Whatever the script left running: the two supervisors (each stops its agent) and
        # the stand-in, which the script started in its own process group.
        cli = self.binary_dir / "apps/endpoint/cli/tarnbeck"
        for box in ("a", "b"):
            if (self.work / box).is_dir():
                subprocess.run([str(cli), "agent", "stop"], capture_output=True, timeout=60,
                               env=dict(self.env, HOME=str(self.work / box),
                                        TARNBECK_CONFIG_DIR=str(self.work / box),
                                        XDG_RUNTIME_DIR=str(self.work / box),
                                        TARNBECK_API_URL=f"http://127.0.0.1:{self.port}"))
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.lease.release()
        shutil.rmtree(self.work, ignore_errors=True)


# What a press of Sign in on agent A's web page does: the agent asks the stand-in for a device
# code, so the code the next command gets is not the one a fresh stand-in would give it.
WEB_SIGN_IN = "curl -sf -o /dev/null -X POST http://127.0.0.1:$((PORT + 1))/api/auth/device-code"


def test_readme_by_hand_section(binary_dir):
    commands = by_hand_commands()
    login = next(i for i, line in enumerate(commands) if line.startswith("a login"))
    script = "\n".join(commands[:login] + [WEB_SIGN_IN] + commands[login:]) + "\n"
    # The road the section promises: if an edit drops a step, this test says so.
    for step in ("-m testing.cloud", "approve()", "pair | tee", "config set endpoint_name",
                 "authorized_shares", "run", "login | tee", "endpoint list", "share list",
                 "ls box-a:", "cp -r", " ls ", "sync create", "sync runs", "sync trigger",
                 "link publish", "link list"):
        assert step in script, f"the by-hand section lost its step {step!r}"

    # A run whose port something outside the suite took before the stand-in or an agent bound
    # it is run again on other ports.
    for _ in range(3):
        run = ByHandRun(binary_dir, script)
        if run.code == 0 or not run.lost_a_port():
            break
        run.clean_up()
    work, port, text, logs = run.work, run.port, run.text, run.logs
    try:
        assert run.code == 0, f"the by-hand script ended with {run.code}:\n{text}{logs}"

        # Both renames reached the cloud, and each agent kept its name over its start.
        assert text.count("Renamed endpoint ") == 2, text
        for box, name in (("a", "box-a"), ("b", "box-b")):
            config = work / box / ".config" / "tarnbeck" / "config.toml"
            assert tomllib.loads(config.read_text())["endpoint_name"] == name
            # The agent runs from the build folder, linked from the slot, not copied into it.
            slot_program = work / box / "bin" / "slot-a" / "tarnbeck-agent"
            assert slot_program.is_symlink(), logs
            assert slot_program.resolve() == (binary_dir / "apps/endpoint/agent/"
                                              "tarnbeck-agent").resolve()
        assert "First-run agent install attempt" not in logs
        # The copy arrived whole, and `ls` on B listed it.
        assert (work / "Inbox" / "sample" / "hello.txt").read_text() == "made on A\n"
        assert '"name": "hello.txt"' in text, text

        # Each agent made its default share in its user's ~/Public, and `ls box-a:` listed it
        # beside Outbox.
        for box in ("a", "b"):
            assert (work / box / "Public" / "TarnBeck").is_dir(), logs
        listed = re.findall(r"^d\s+--\s+(\S+)$", text, re.M)
        assert sorted(listed) == ["Outbox", "TarnBeck"], text

        # The sync pair joined the two default shares both ways; its first run carried A's file
        # to B (the first `cat`), the triggered run carried B's edit back.
        pair = json.loads((work / "pair.json").read_text())
        assert (pair["sourceShareName"], pair["targetShareName"], pair["direction"]) == \
            ("TarnBeck", "TarnBeck", "bidirectional"), pair
        assert "plan: first draft\n" in text, text
        assert text.index("plan: edited on B\n") > text.index("plan: first draft\n"), text
        for box in ("a", "b"):
            plan = work / box / "Public" / "TarnBeck" / "plan.txt"
            assert plan.read_text() == "plan: edited on B\n", logs
        assert re.search(r"^run-\S+\s+manual\s+completed\s+1\s", text, re.M), text

        # The share link is ready, holds the whole file, and the table printed its address.
        link = json.loads((work / "link.json").read_text())
        assert (link["status"], link["fileName"], link["bytesDone"], link["bytesTotal"]) == \
            ("ready", "hello.txt", 10, 10), link
        assert link["downloadPath"] == f"/s/{link['slug']}", link
        assert f"Link: http://127.0.0.1:{port}/s/{link['slug']}\n" in text, text
    finally:
        run.clean_up()
