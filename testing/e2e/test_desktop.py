"""The desktop program under Xvfb with its own session bus: the start-up line, the window with
the agent's page, the health monitor's overlay and recovery, the single instance, the tray's
actions (exported on the session bus as application actions), the service installation and
the uninstall through recording zenity and pkexec stand-ins, the shared folder's bookmark, the
stand-in's web interface signed into in the window, the spinner that stops at a final state, and
the page bridge in the real web view against a stand-in agent page.

Every test skips with its reason when a tool it needs (Xvfb, dbus-daemon, xdotool, ImageMagick's
import, gdbus) is not installed; a desktop program that ends before it shows what a test waits
for has crashed (the display, the bus and WebKitGTK, which the program is built with, are all
here), and the test fails with its log."""
import ctypes
import http.server
import json
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config
from testing.cloud.client import kill_group
from pipe_client import pipe_socket_path
from program_logs import describe_end

DESKTOP = "tarnbeck-desktop"
APP_ID = "com.tarnbeck.Desktop"
APP_PATH = "/com/tarnbeck/Desktop"
BUILTIN_API_URL = "https://api.tarnbeck.com"
TOOLS = ("Xvfb", "dbus-daemon", "xdotool", "import", "convert", "gdbus")


@pytest.fixture
def session(programs, tmp_path):
    """A private X display and session bus: {"DISPLAY": ..., "DBUS_SESSION_BUS_ADDRESS": ...}.
    Both log beside the test's programs, whose report shows them when the test fails."""
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)} (scripts/setup installs them)")
    procs = []
    try:
        read, write = os.pipe()
        xvfb_log = tmp_path / "xvfb.log"
        # -noreset: by default the server resets each time its last client leaves, and drops a
        # client that connects meanwhile. A test's own short-lived clients (xdotool, import)
        # come and go while the desktop program starts, which then "cannot open the display".
        with open(xvfb_log, "ab") as log:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                     "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                                    pass_fds=(write,),
                                    stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        os.close(write)
        procs.append(programs.track(xvfb, xvfb_log))
        with os.fdopen(read) as f:
            number = f.readline().strip()
        assert number, f"Xvfb did not start a display:\n{log_text(xvfb)}"
        bus_log = tmp_path / "dbus-daemon.log"
        with open(bus_log, "ab") as log:
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=1"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=log, text=True,
                                   start_new_session=True)
        procs.append(programs.track(bus, bus_log))
        address = bus.stdout.readline().strip()
        assert address, f"dbus-daemon did not start a session bus:\n{log_text(bus)}"
        yield {"DISPLAY": f":{number}", "DBUS_SESSION_BUS_ADDRESS": address}
    finally:
        # Ended as any program of the test is (SIGTERM first), so Xvfb takes its sockets away.
        for p in procs:
            kill_group(p)


class Recorder:
    """Stand-ins for zenity, pkexec and xdg-open in one folder put first on PATH. Each records
    its arguments as one JSON line and ends with the status set for it, or, told to run the
    program it was given (pkexec), with that program's status."""

    def __init__(self, root):
        self.dir = Path(root) / "recorders"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.dir.chmod(0o755)
        for name in ("zenity", "pkexec", "xdg-open"):
            self.set(name, 0)

    def set(self, name, status, run=False):
        log = self.dir / f"{name}.jsonl"
        script = (f"#!/usr/bin/python3\nimport json, sys\n"
                  f"open({str(log)!r}, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n")
        if run:
            script += "import subprocess\nsys.exit(subprocess.run(sys.argv[1:]).returncode)\n"
        else:
            script += f"sys.exit({status})\n"
        path = self.dir / name
        path.write_text(script)
        path.chmod(0o755)

    def calls(self, name):
        log = self.dir / f"{name}.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]


def desktop_env(programs, session, recorder, port, extra=None):
    env = {
        **session,
        "PATH": f"{recorder.dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        "TARNBECK_WEB_PORT": str(port),
        "ProgramData": str(programs.root / "programdata"),
        "TARNBECK_SYSTEMD_UNIT_DIR": str(programs.root / "units"),
        # WebKit's own sandbox needs user namespaces that a test container may not grant.
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
    }
    # GTK and WebKit keep caches for the life of the process, which the leak checker would report
    # at exit; the program turns it off for itself, but a suite-wide ASAN_OPTIONS overrides that.
    asan = os.environ.get("ASAN_OPTIONS")
    if asan:
        env["ASAN_OPTIONS"] = asan + ":detect_leaks=0"
    env.update(extra or {})
    return env


def start_desktop(programs, env, *args, log_name=None, program=None):
    if program is None:
        return programs.start(DESKTOP, *args, env=env, log_name=log_name)
    log_path = programs.root / (log_name or "desktop-copy.log")
    with open(log_path, "ab") as log:
        proc = subprocess.Popen([str(program), *args], env=programs.env(env), cwd=programs.root,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
    return programs.track(proc, log_path)


def wait_log(proc, text, timeout=60):
    def seen():
        if text in log_text(proc):
            return True
        if proc.poll() is not None:
            ended_early(proc, repr(text))
        return False
    wait_for(seen, timeout=timeout, what=repr(text))


def windows(env, visible=True):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^TarnBeck$"]
    out = subprocess.run(args, env={**os.environ, **env}, capture_output=True, text=True)
    return out.stdout.split()


def geometry(env, window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                         env={**os.environ, **env}, capture_output=True, text=True, check=True)
    values = dict(line.split("=", 1) for line in out.stdout.split())
    return int(values["WIDTH"]), int(values["HEIGHT"])


def activate(env, action):
    subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", APP_PATH,
                    "--timeout", "55", "--method", "org.gtk.Actions.Activate", action, "[]",
                    "{}"],
                   env={**os.environ, **env}, capture_output=True, text=True, check=True,
                   timeout=60)


def close_window(env, window):
    """Asks |window| to close the way a window manager's close button does: a WM_DELETE_WINDOW
    message from the display (no window manager runs under the test's Xvfb)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    assert display, "cannot open the test display"
    try:
        # An XClientMessageEvent laid out in the longs of an XEvent: type, serial, send_event,
        # display, window, message_type, format, then data.l[0..4].
        message = (ctypes.c_long * 24)()
        message[0] = 33  # ClientMessage
        message[3] = display
        message[4] = int(window)
        message[5] = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        message[6] = 32
        message[7] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        assert x11.XSendEvent(display, int(window), 0, 0, message)
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def registered(env):
    """True once the running program's actions answer on the session bus (a program still busy
    starting on a loaded machine may take its time to answer: not yet)."""
    try:
        out = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                              APP_PATH, "--method", "org.gtk.Actions.List"],
                             env={**os.environ, **env}, capture_output=True, text=True,
                             timeout=10)
    except subprocess.TimeoutExpired:
        return False
    return out.returncode == 0 and "quit" in out.stdout


def ended_early(proc, before):
    """Fails the test for the desktop program |proc| that ended before |before|: with the
    display, the session bus and the program (built against WebKitGTK) all here, it crashed."""
    pytest.fail(f"the desktop program {describe_end(proc.returncode)} before {before}:\n"
                f"{log_text(proc)}")


def wait_registered(proc, env):
    def ready():
        if proc.poll() is not None:
            ended_early(proc, "it registered on the session bus")
        return registered(env)
    wait_for(ready, timeout=60, what="the desktop program on the session bus")


def require_window(proc, env, timeout=60):
    """The visible main window's id."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = windows(env)
        if found:
            return found[0]
        if proc.poll() is not None:
            ended_early(proc, "its window appeared")
        time.sleep(0.1)
    pytest.fail(f"no window appeared:\n{log_text(proc)}")


def start_agent(programs, cloud, port):
    programs.api_url = cloud.url
    write_paired_config(programs, cloud, name="desk-box")
    agent = programs.start("tarnbeck-agent", "dev", env={"TARNBECK_WEB_PORT": str(port)},
                           log_name="agent.log")
    wait_for(lambda: RUNNING in log_text(agent), timeout=90, what="the running agent")
    return agent


START_PAGE_BACKGROUND = "0A0A12"


def corner_colour(env, window, png):
    """The colour of a pixel near the window's top left corner, as hex "RRGGBB"."""
    subprocess.run(["import", "-window", window, str(png)], env={**os.environ, **env},
                   capture_output=True)
    if not png.exists():
        return None
    out = subprocess.run(["convert", str(png), "-format", "%[hex:p{5,5}]", "info:"],
                         capture_output=True, text=True)
    return out.stdout.strip()[:6].upper() or None


def test_window_shows_the_agents_page_and_quits_from_the_tray(programs, cloud, session,
                                                              free_port, tmp_path):
    port = free_port()
    agent = start_agent(programs, cloud, port)
    recorder = Recorder(tmp_path)
    env = desktop_env(programs, session, recorder, port)
    desktop = start_desktop(programs, env)
    wait_log(desktop, f"Starting TarnBeck Desktop (agent port: {port}, cli: ")
    window = require_window(desktop, env)
    assert geometry(env, window) == (1000, 700)
    hints = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"], env={**os.environ, **env},
                           capture_output=True, text=True).stdout
    if hints:
        assert "minimum size: 720 by 480" in hints
    wait_log(desktop, f"Navigating to agent web UI at port {port}")
    # The agent's page replaces the start page's near-black background.
    shot = tmp_path / "agent-page.png"
    wait_for(lambda: corner_colour(env, window, shot) not in (None, START_PAGE_BACKGROUND),
             timeout=60, what="the agent's page painted in the window")
    assert "Agent health check failed" not in log_text(desktop)
    activate(env, "quit")
    assert desktop.wait(timeout=60) == 0
    assert agent.poll() is None  # quitting the desktop leaves the agent alone


def test_agent_outage_shows_the_overlay_once_and_recovery_reloads(programs, cloud, session,
                                                                  free_port, tmp_path):
    port = free_port()
    agent = start_agent(programs, cloud, port)
    env = desktop_env(programs, session, Recorder(tmp_path), port)
    desktop = start_desktop(programs, env)
    require_window(desktop, env)
    wait_log(desktop, f"Navigating to agent web UI at port {port}")
    agent.terminate()
    agent.wait(timeout=30)
    wait_log(desktop, "Agent health check failed, showing reconnect UI", timeout=90)
    agent = programs.start("tarnbeck-agent", "dev", env={"TARNBECK_WEB_PORT": str(port)},
                           log_name="agent-again.log")
    wait_log(desktop, "Agent recovered, reloading webview", timeout=120)
    text = log_text(desktop)
    assert text.count("Agent health check failed, showing reconnect UI") == 1
    assert text.count(f"Navigating to agent web UI at port {port}") == 2


@pytest.mark.parametrize("agent_kind", ["paired", "unpaired", "none"])
def test_a_program_holding_the_port_is_not_shown_as_the_agent(programs, cloud, session,
                                                              free_port, tmp_path, agent_kind):
    # Another local program listens on the agent's web port first and answers every request
    # with 200: the window must not load its pages as the agent's, whether the agent waiting
    # beside it is paired, waits for its first pairing (the program would get the sign-in), or
    # has not started yet.
    port = free_port()

    class Answer(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"success":true,"data":{"build":"not-the-agent"}}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    holder = http.server.ThreadingHTTPServer(("127.0.0.1", port), Answer)
    threading.Thread(target=holder.serve_forever, daemon=True).start()
    recorder = Recorder(tmp_path)
    extra = {}
    try:
        if agent_kind == "paired":
            agent = start_agent(programs, cloud, port)
            wait_for(lambda: "Continuing WITHOUT the web UI" in log_text(agent), timeout=60,
                     what="the agent without its web interface")
        elif agent_kind == "unpaired":
            agent = start_unpaired_agent(programs, cloud, port, recorder)
            wait_for(lambda: "Continuing WITHOUT the setup page" in log_text(agent), timeout=60,
                     what="the unpaired agent without its setup page")
        else:
            # Nothing to start the agent with either: the window stays on its start page.
            extra = {"PATH": f"{recorder.dir}:/usr/bin:/bin"}
            if shutil.which("tarnbeck", path="/usr/local/bin:/usr/bin:/bin"):
                pytest.skip("a command-line program is installed on this machine")
        env = desktop_env(programs, session, recorder, port, extra)
        desktop = start_desktop(programs, env)
        require_window(desktop, env)
        wait_log(desktop, f"Port {port} is held by another program, not this TarnBeck agent",
                 timeout=90)
        assert (f"Start-up status: Port {port} is held by another program, not TarnBeck."
                in log_text(desktop))
        assert "Navigating to agent web UI" not in log_text(desktop)
    finally:
        holder.shutdown()
        holder.server_close()


# A program that serves 200 on 127.0.0.1:argv[1] until it is ended.
SERVE_200 = """
import http.server, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'<!DOCTYPE html><html><body>served</body></html>'
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Answer).serve_forever()
"""


@pytest.mark.parametrize("holder", ["the pipe's process", "another process"])
def test_an_agent_that_gives_no_window_nonce_is_told_by_who_holds_its_port(programs, session,
                                                                           free_port, tmp_path,
                                                                           holder):
    # An agent of an earlier build (after a rollback to the other slot, say) answers its pipe but
    # not the window's nonce request, as any request it does not know. The window takes the
    # server on the port for the agent when the port's listening socket is held by the process
    # serving the pipe, and for another program otherwise.
    port = free_port()
    pipe_path = pipe_socket_path(programs.runtime_dir)

    class Pipe(socketserver.StreamRequestHandler):
        def handle(self):
            self.rfile.readline()
            answer = {"type": "error", "message": "Invalid request: unknown variant `web_nonce`, "
                      "expected one of `transfer`, `ping` at line 1 column 18"}
            self.wfile.write(json.dumps(answer).encode() + b"\n")

    class Answer(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"<!DOCTYPE html><html><body>the agent</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    Path(pipe_path).parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    pipe = socketserver.ThreadingUnixStreamServer(str(pipe_path), Pipe)
    threading.Thread(target=pipe.serve_forever, daemon=True).start()
    served, other = None, None
    try:
        if holder == "the pipe's process":
            served = http.server.ThreadingHTTPServer(("127.0.0.1", port), Answer)
            threading.Thread(target=served.serve_forever, daemon=True).start()
        else:
            other = subprocess.Popen([sys.executable, "-c", SERVE_200, str(port)])

            def answering():
                assert other.poll() is None, "the other program ended"
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()
                    return True
                except OSError:
                    return False
            wait_for(answering, timeout=60, what="the other program on the port")
        env = desktop_env(programs, session, Recorder(tmp_path), port)
        desktop = start_desktop(programs, env)
        require_window(desktop, env)
        if holder == "the pipe's process":
            wait_log(desktop, f"Navigating to agent web UI at port {port}", timeout=90)
            assert "is held by another program" not in log_text(desktop)
        else:
            wait_log(desktop, f"Port {port} is held by another program, not this TarnBeck agent",
                     timeout=90)
            assert "Navigating to agent web UI" not in log_text(desktop)
    finally:
        if served is not None:
            served.shutdown()
            served.server_close()
        if other is not None:
            other.kill()
            other.wait()
        pipe.shutdown()
        pipe.server_close()


def start_unpaired_agent(programs, cloud, port, recorder):
    """An agent with no pairing, which serves its setup page on |port|; the page's address goes
    to the recorder's xdg-open (the command-line program it would install the window with is
    /bin/false)."""
    programs.api_url = cloud.url
    env = {"TARNBECK_WEB_PORT": str(port), "TARNBECK_CLI_PATH": "/bin/false",
           "PATH": f"{recorder.dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
    return programs.start("tarnbeck-agent", "dev", env=env, log_name="agent.log")


def test_window_shows_the_unpaired_agents_setup_page(programs, cloud, session, free_port,
                                                     tmp_path):
    port = free_port()
    recorder = Recorder(tmp_path)
    agent = start_unpaired_agent(programs, cloud, port, recorder)
    wait_for(lambda: "(waiting for login)" in log_text(agent), timeout=60,
             what="the setup server")
    env = desktop_env(programs, session, recorder, port)
    desktop = start_desktop(programs, env)
    window = require_window(desktop, env)
    wait_log(desktop, f"Navigating to agent web UI at port {port}", timeout=90)
    assert "is held by another program" not in log_text(desktop)
    shot = tmp_path / "setup-page.png"
    wait_for(lambda: corner_colour(env, window, shot) not in (None, START_PAGE_BACKGROUND),
             timeout=60, what="the setup page painted in the window")
    activate(env, "quit")
    assert desktop.wait(timeout=60) == 0
    assert agent.poll() is None


def stop_supervisor(programs):
    """Ends the supervisor named in the configuration's lock (it runs in a session of its own,
    outside the desktop's process group) and waits until it and its agent are gone."""
    lock = programs.config_dir / "supervisor.lock"
    text = lock.read_text().strip() if lock.exists() else ""
    if not text.isdigit():
        return
    try:
        if os.readlink(f"/proc/{text}/exe") != str(programs.require("tarnbeck")):
            return
        os.kill(int(text), 15)
    except OSError:
        return
    wait_for(lambda: not os.path.exists(f"/proc/{text}"), timeout=60,
             what="the supervisor's end")


def slot_agent_pids(program):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            command = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if command and command[0] == os.fsencode(program):
            pids.append(entry)
    return pids


def test_dev_mode_starts_the_supervisor_through_the_cli(programs, session, free_port, tmp_path,
                                                        cloud, request):
    port = free_port()
    programs.api_url = cloud.url
    write_paired_config(programs, cloud, name="dev-box", extra=f"web_port = {port}\n")
    (programs.config_dir / "config.toml").write_text(f"web_port = {port}\n")
    # The real agent in the supervisor's active update slot.
    agent = programs.require("tarnbeck-agent")
    slot = programs.config_dir / "bin" / "slot-a"
    slot.mkdir(parents=True)
    (slot / "tarnbeck-agent").symlink_to(agent)
    build = subprocess.run([str(agent), "--build-id"], capture_output=True, text=True,
                           check=True).stdout.strip()
    (slot / ".build").write_text(build)
    (programs.config_dir / "bin" / "active").write_text("slot-a")
    # The real command-line program, found in the user's configuration folder.
    cli = programs.home / ".config" / "tarnbeck" / "bin" / "tarnbeck"
    cli.parent.mkdir(parents=True)
    cli.symlink_to(programs.require("tarnbeck"))
    recorder = Recorder(tmp_path)
    env = desktop_env(programs, session, recorder, port,
                      {"TARNBECK_DESKTOP_SPAWN_SUPERVISOR": ""})
    request.addfinalizer(lambda: stop_supervisor(programs))
    desktop = start_desktop(programs, env)
    wait_log(desktop, f"cli: {cli})")
    wait_log(desktop, "Start-up status: Starting supervisor (dev mode)...")
    wait_log(desktop, f"Dev spawn: {cli} service run")
    window = require_window(desktop, env)
    wait_log(desktop, f"Navigating to agent web UI at port {port}", timeout=120)
    # The supervisor that took the lock is `tarnbeck service run`, and it runs the slot's agent.
    lock = programs.config_dir / "supervisor.lock"
    wait_for(lambda: lock.exists() and lock.read_text().strip().isdigit(), what="the lock")
    pid = lock.read_text().strip()
    command = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    assert command[1:3] == [b"service", b"run"], command
    wait_for(lambda: slot_agent_pids(slot / "tarnbeck-agent"), timeout=90,
             what="the slot's agent under the supervisor")
    shot = tmp_path / "agent-page.png"
    wait_for(lambda: corner_colour(env, window, shot) not in (None, START_PAGE_BACKGROUND),
             timeout=60, what="the agent's page painted in the window")
    assert recorder.calls("zenity") == [] and recorder.calls("pkexec") == []
    activate(env, "quit")
    assert desktop.wait(timeout=60) == 0
    # Quitting the window leaves the supervisor and its agent running.
    assert os.path.exists(f"/proc/{pid}")
    # The supervisor's and the agent's output never reached the window's log.
    text = log_text(desktop)
    assert "[supervisor]" not in text and RUNNING not in text


def test_nothing_to_start_asks_for_a_reinstall(programs, session, free_port, tmp_path):
    port = free_port()  # no agent listens, no unit is installed
    recorder = Recorder(tmp_path)
    # Only the recorders and the system's folders on PATH, none holding a tarnbeck.
    search = f"{recorder.dir}:/usr/bin:/bin"
    for candidate in ("/usr/local/bin/tarnbeck", "/usr/bin/tarnbeck", "/bin/tarnbeck",
                      "/opt/homebrew/bin/tarnbeck"):
        if os.path.exists(candidate):
            pytest.skip(f"a command-line program is installed on this machine: {candidate}")
    # A GTK module that is not there: GTK's own record of it comes out as a line of the log.
    env = desktop_env(programs, session, recorder, port,
                      {"PATH": search, "GTK_MODULES": "tb-no-such-module"})
    desktop = start_desktop(programs, env)
    wait_log(desktop, f"Starting TarnBeck Desktop (agent port: {port}, cli: not found)")
    wait_log(desktop, 'Gtk: Failed to load module "tb-no-such-module"')
    require_window(desktop, env)
    wait_log(desktop, "Start-up status: TarnBeck background service is not installed and the "
             "tarnbeck CLI was not found. Reinstall the app.", timeout=60)
    # Nothing to install with: no question, no elevation.
    assert recorder.calls("zenity") == [] and recorder.calls("pkexec") == []
    assert desktop.poll() is None
    activate(env, "quit")
    assert desktop.wait(timeout=60) == 0


def test_second_launch_shows_the_window(programs, session, free_port,
                                                              tmp_path):
    port = free_port()  # nothing listens: the start-up waits in the background
    env = desktop_env(programs, session, Recorder(tmp_path), port)
    # Arguments other than --background are ignored, the toolkit's own options among them: a
    # display that does not exist, another window class, fatal warnings.
    first = start_desktop(programs, env, "--background", "--display=:999", "--class=Other",
                          "--g-fatal-warnings", "--unknown", "stray", log_name="first.log")
    wait_log(first, "Starting TarnBeck Desktop")
    wait_registered(first, env)
    assert windows(env) == []
    # The later launch hands over and ends at once (how fast is measured in bench/, not here),
    # a toolkit option without its value ignored as well.
    second = start_desktop(programs, env, "--name=other", "--unknown", "stray", "--display",
                           log_name="second.log")
    assert second.wait(timeout=30) == 0, log_text(second)
    assert "Missing argument" not in log_text(second)
    window = require_window(first, env)
    # Closing the window only hides it: the program and its tray stay.
    close_window(env, window)
    wait_for(lambda: windows(env) == [], timeout=10, what="the window hidden")
    assert first.poll() is None
    assert registered(env)
    # A launch that asks to stay in the background changes nothing.
    third = start_desktop(programs, env, "--background", "--class", log_name="third.log")
    assert third.wait(timeout=10) == 0, log_text(third)
    assert windows(env) == []
    # The same window comes back, and the tray's items hide and show it.
    activate(env, "show")
    assert require_window(first, env) == window
    activate(env, "hide")
    wait_for(lambda: windows(env) == [], timeout=10, what="the window hidden from the tray")
    activate(env, "show")
    require_window(first, env)
    activate(env, "quit")
    assert first.wait(timeout=60) == 0


INSTALL_FAILED = "Service install failed or was cancelled. Restart the app to try again."


def install_beside(programs, tmp_path, cli_script, owner=0):
    """A copy of the desktop program in a root-owned folder with |cli_script| as bin/tarnbeck;
    returns (desktop program, cli)."""
    app = tmp_path / "opt" / "TarnBeck"
    (app / "bin").mkdir(parents=True)
    for d in (tmp_path / "opt", app, app / "bin"):
        d.chmod(0o755)
    desktop = app / DESKTOP
    shutil.copy2(programs.require(DESKTOP), desktop)
    cli = app / "bin" / "tarnbeck"
    cli.write_text(cli_script)
    cli.chmod(0o755)
    os.chown(cli, owner, owner)
    return desktop, cli


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("the elevation check wants a root-owned command-line program")


@pytest.mark.parametrize("case", ["installed", "install fails", "user-owned cli"])
def test_missing_service_is_installed_elevated(programs, session, free_port, tmp_path, case):
    needs_root()
    port = free_port()
    recorder = Recorder(tmp_path)
    # pkexec runs the program, which "installs" by writing the unit.
    units = programs.root / "units"
    units.mkdir()
    status = 3 if case == "install fails" else 0
    cli_script = (f"#!/bin/sh\n[ \"$1 $2\" = \"service install\" ] && "
                  f"touch {units}/TarnBeckAgent.service\nexit {status}\n")
    owner = 65534 if case == "user-owned cli" else 0
    desktop_path, cli = install_beside(programs, tmp_path, cli_script, owner)
    recorder.set("pkexec", 0, run=True)  # ends with the installation's own status
    env = desktop_env(programs, session, recorder, port)
    desktop = start_desktop(programs, env, program=desktop_path)
    wait_log(desktop, f"cli: {cli})")
    require_window(desktop, env)
    wait_for(lambda: recorder.calls("zenity"), timeout=60, what="the installation question")
    question = recorder.calls("zenity")[0]
    assert question[:3] == ["--question", "--title=TarnBeck", "--no-markup"]
    assert question[3].startswith("--text=TarnBeck runs a background service")
    if case == "user-owned cli":
        # Nothing a user could swap is run as root: no pkexec at all, and the page says the
        # installation failed.
        wait_log(desktop, f"Start-up status: {INSTALL_FAILED}")
        assert recorder.calls("pkexec") == []
        assert not (units / "TarnBeckAgent.service").exists()
    else:
        wait_for(lambda: recorder.calls("pkexec"), timeout=30, what="the elevated installation")
        assert recorder.calls("pkexec") == [
            [str(cli), "service", "install", "--channel-api-url", BUILTIN_API_URL]]
        wait_log(desktop, "Start-up status: Installing TarnBeck service (administrator "
                 "prompt)...")
        if case == "install fails":
            # The elevated program ran but ended with a failure: reported, not taken as done.
            wait_log(desktop, f"Start-up status: {INSTALL_FAILED}")
        else:
            wait_log(desktop, "Start-up status: Waiting for TarnBeck service...")
            assert INSTALL_FAILED not in log_text(desktop)
    assert desktop.poll() is None
    activate(env, "quit")
    assert desktop.wait(timeout=60) == 0


def test_bookmark_once_and_uninstall_from_the_tray(programs, session, free_port, tmp_path):
    needs_root()
    port = free_port()
    recorder = Recorder(tmp_path)
    desktop_path, cli = install_beside(programs, tmp_path, "#!/bin/sh\nexit 0\n")
    bookmarks = programs.home / ".config" / "gtk-3.0" / "bookmarks"
    folder = programs.home / "Public" / "TarnBeck"
    env = desktop_env(programs, session, recorder, port)
    for n in range(2):
        desktop = start_desktop(programs, env, "--background", program=desktop_path,
                                log_name=f"start{n}.log")
        wait_for(lambda: bookmarks.exists() and folder.is_dir(), timeout=60,
                 what="the shared folder's bookmark")
        wait_registered(desktop, env)
        activate(env, "quit")
        assert desktop.wait(timeout=60) == 0
    lines = [l for l in bookmarks.read_text().splitlines() if l.startswith(f"file://{folder} ")]
    assert lines == [f"file://{folder} TarnBeck"]
    assert list(folder.iterdir()) == []

    desktop = start_desktop(programs, env, "--background", program=desktop_path,
                            log_name="uninstall.log")
    wait_registered(desktop, env)
    activate(env, "uninstall")
    assert desktop.wait(timeout=30) == 0
    confirm = recorder.calls("zenity")[0]
    assert confirm[:2] == ["--question", "--title=TarnBeck"]
    assert "--icon-name=dialog-warning" in confirm
    assert recorder.calls("pkexec") == [[str(cli), "uninstall", "--yes"]]
    assert f"file://{folder} " not in bookmarks.read_text()
    assert folder.is_dir()


class StandInAgent:
    """A stand-in agent origin: "/api/status" answers |status_code| and names the nonce its
    stand-in pipe at |pipe_path| last handed out, as the agent does; "/" is a page shaped like
    the start page (a splash with a status line) that embeds a page of another port which asks
    to quit, reports what it sees of the shell script to "/report", and asks to quit itself once
    "/may-quit" says so."""

    PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>agent</title></head>
<body><main id="tb-splash"><p id="status">agent</p></main>
<iframe src="http://localhost:%(other)d/"></iframe>
<script>
// Every text the status line takes, in order (a status set later never hides the greeting).
var statusTexts = [];
new MutationObserver(function (records) {
  records.forEach(function (r) {
    r.addedNodes.forEach(function (n) { statusTexts.push(n.textContent); });
  });
}).observe(document.getElementById("status"), {childList: true});
function report(what) {
  fetch("/report", {method: "POST", body: JSON.stringify(what)});
}
function probe() {
  var shell = window.TarnBeckShell;
  if (shell) {
    // The shell script greets on a start page (one with a splash) in the user's language.
    var greeting = statusTexts.length ? statusTexts[0] : null;
    var pageLang = document.documentElement.lang;
    shell.setStatus("<b>bold</b>");
    shell.showReconnect();
    shell.showReconnect();
    var label = document.querySelector("#tb-reconnect .tb-shell-reconnect-label");
    report({overlays: document.querySelectorAll("#tb-reconnect").length,
            styles: document.querySelectorAll("#tb-reconnect-style").length,
            status_text: document.getElementById("status").textContent,
            status_children: document.getElementById("status").children.length,
            label: label ? label.textContent : null,
            greeting: greeting, page_lang: pageLang,
            lang: navigator.language});
    return;
  }
  setTimeout(probe, 200);
}
probe();
(function quitWhenAllowed() {
  fetch("/may-quit").then(function (r) { return r.text(); }).then(function (t) {
    if (t === "yes") window.webkit.messageHandlers.quit_app.postMessage(null);
    else setTimeout(quitWhenAllowed, 200);
  }, function () { setTimeout(quitWhenAllowed, 200); });
})();
</script></body></html>"""

    OTHER = """<!DOCTYPE html><html><body><script>
window.webkit && window.webkit.messageHandlers.quit_app.postMessage(null);
</script></body></html>"""

    def __init__(self, port, other_port, pipe_path):
        self.status_code = 200
        self.may_quit = False
        self.reports = []
        self.other_requests = 0
        self.nonce = None
        stand_in = self

        class Agent(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, code, body, kind="text/plain", headers=None):
                data = body.encode()
                self.send_response(code)
                self.send_header("Content-Type", kind)
                for name, value in (headers or {}).items():
                    if value is not None:
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/api/status":
                    self.answer(stand_in.status_code, "{}", "application/json",
                                {"X-TarnBeck-Window-Nonce": stand_in.nonce})
                elif self.path == "/may-quit":
                    self.answer(200, "yes" if stand_in.may_quit else "no")
                else:
                    self.answer(200, StandInAgent.PAGE % {"other": other_port}, "text/html")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                stand_in.reports.append(json.loads(self.rfile.read(length)))
                self.answer(200, "")

        class Other(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                stand_in.other_requests += 1
                data = StandInAgent.OTHER.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        socketserver.TCPServer.allow_reuse_address = True
        self.servers = [http.server.ThreadingHTTPServer(("127.0.0.1", port), Agent),
                        http.server.ThreadingHTTPServer(("127.0.0.1", other_port), Other)]
        for s in self.servers:
            threading.Thread(target=s.serve_forever, daemon=True).start()

        class Pipe(socketserver.StreamRequestHandler):
            def handle(self):
                request = json.loads(self.rfile.readline())
                if request.get("type") == "web_nonce":
                    stand_in.nonce = os.urandom(16).hex()
                    answer = {"type": "web_nonce", "nonce": stand_in.nonce}
                else:
                    answer = {"type": "error", "message": "not a stand-in request"}
                self.wfile.write(json.dumps(answer).encode() + b"\n")

        Path(pipe_path).parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.pipe = socketserver.ThreadingUnixStreamServer(str(pipe_path), Pipe)
        threading.Thread(target=self.pipe.serve_forever, daemon=True).start()

    def close(self):
        for s in (*self.servers, self.pipe):
            s.shutdown()
            s.server_close()


def test_page_bridge_in_the_real_web_view(programs, session, free_port, tmp_path):
    port, other = free_port(), free_port()
    agent = StandInAgent(port, other, pipe_socket_path(programs.runtime_dir))
    try:
        env = desktop_env(programs, session, Recorder(tmp_path), port,
                          {"LANGUAGE": "ja_JP:ja", "LANG": "ja_JP.UTF-8", "LC_ALL": ""})
        desktop = start_desktop(programs, env)
        window = require_window(desktop, env)
        assert geometry(env, window) == (1000, 700)
        wait_log(desktop, f"Navigating to agent web UI at port {port}")
        shot = tmp_path / "page.png"
        wait_for(lambda: corner_colour(env, window, shot) not in (None, START_PAGE_BACKGROUND),
                 timeout=60, what="the agent's page painted in the window")
        # The agent stops answering: the monitor evaluates the reconnect script in its page.
        agent.status_code = 503
        wait_log(desktop, "Agent health check failed, showing reconnect UI", timeout=90)
        wait_for(lambda: agent.reports, timeout=30, what="the page's report")
        report = agent.reports[0]
        assert report["overlays"] == 1 and report["styles"] == 1
        assert report["status_text"] == "<b>bold</b>" and report["status_children"] == 0
        assert report["lang"] == "ja-JP", report
        assert report["label"] == "再接続しています..."
        assert (report["greeting"], report["page_lang"]) == ("TarnBeck を起動中...", "ja")
        # The page of another port never loaded in the window, so it could not ask to quit.
        assert agent.other_requests == 0
        assert desktop.poll() is None
        # The agent answers again: its page is loaded afresh, without the overlay.
        agent.status_code = 200
        wait_log(desktop, "Agent recovered, reloading webview", timeout=60)
        text = log_text(desktop)
        assert text.count("Agent health check failed, showing reconnect UI") == 1
        assert text.count(f"Navigating to agent web UI at port {port}") == 2
        # The agent's own origin may ask the program to quit.
        agent.may_quit = True
        assert desktop.wait(timeout=30) == 0
    finally:
        agent.close()


def window_shot(env, window, png):
    """The window as painted now, written to |png|; None when it could not be taken."""
    if png.exists():
        png.unlink()
    subprocess.run(["import", "-window", window, str(png)], env={**os.environ, **env},
                   capture_output=True)
    return png if png.exists() else None


BRAND = (14, 165, 233)  # the web interface's header and primary buttons
CARD = (255, 255, 255)
SPINNER_ARC = (124, 108, 250)


def colour_cluster(png, box, rgb, tolerance=24):
    """(pixel count, centre x, centre y) of |box|'s pixels near |rgb|, in image coordinates."""
    from devtools import region_pixels
    x0, y0, w, _ = (int(v) for v in box)
    r0, g0, b0 = rgb
    near = [(x0 + i % w, y0 + i // w) for i, (r, g, b) in enumerate(region_pixels(png, box))
            if abs(r - r0) <= tolerance and abs(g - g0) <= tolerance and abs(b - b0) <= tolerance]
    if not near:
        return 0, None, None
    return (len(near), sum(x for x, _ in near) // len(near), sum(y for _, y in near) // len(near))


def colour_runs(png, x, top, height, rgb, tolerance=4):
    """The (first y, last y) of each run of |rgb| pixels the column |x| crosses from |top|."""
    from devtools import region_pixels
    runs = []
    for i, p in enumerate(region_pixels(png, (x, top, 1, height))):
        if all(abs(a - b) <= tolerance for a, b in zip(p, rgb)):
            if runs and runs[-1][1] == top + i - 1:
                runs[-1] = (runs[-1][0], top + i)
            else:
                runs.append((top + i, top + i))
    return runs


def white_bands(png, x, top, height):
    """How many separate runs of card-white pixels the column |x| crosses from |top| down."""
    return len(colour_runs(png, x, top, height, CARD))


RULE = (226, 232, 240)  # the lines under table rows and around inputs


def test_window_shows_the_interface_sign_in_then_the_shares(programs, cloud, session, free_port,
                                                            tmp_path):
    """The stand-in's interface bundle in the real web view: its sign-in, and after the
    approval the signed-in page with the share list."""
    port = free_port()
    docs = tmp_path / "Docs"
    docs.mkdir()
    programs.api_url = cloud.url
    write_paired_config(programs, cloud, name="desk-box", shares=[("Docs", str(docs))])
    agent = programs.start("tarnbeck-agent", "dev", env={"TARNBECK_WEB_PORT": str(port)},
                           log_name="agent.log")
    wait_for(lambda: RUNNING in log_text(agent), timeout=90, what="the running agent")
    assert "[UI] Installed build: " in log_text(agent)
    env = desktop_env(programs, session, Recorder(tmp_path), port)
    desktop = start_desktop(programs, env)
    window = require_window(desktop, env)
    wait_log(desktop, f"Navigating to agent web UI at port {port}")
    shot = tmp_path / "sign-in.png"
    middle = (300, 80, 400, 320)  # the centred sign-in card below the header

    def sign_in_painted():
        if window_shot(env, window, shot) is None:
            return False
        header = colour_cluster(shot, (0, 5, 1000, 20), BRAND)[0]
        return header > 0.8 * 1000 * 20 and colour_cluster(shot, middle, BRAND)[0] > 600
    wait_for(sign_in_painted, timeout=60, what="the interface's sign-in in the window")
    _, x, y = colour_cluster(shot, middle, BRAND)
    # One narrow card, the sign-in: a column inside its left padding crosses it once, one by
    # the window's edge, where the signed-in page's wide cards lie, crosses none.
    assert white_bands(shot, 320, 50, 640) == 1
    assert white_bands(shot, 80, 50, 640) == 0

    # The user presses "Sign in" and approves the code; the window shows the signed-in page.
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                   env={**os.environ, **env}, check=True)
    wait_for(lambda: any(e["path"] == "/api/auth/device-code" for e in cloud.journal()),
             timeout=30, what="the sign-in request")
    cloud.script("POST", "/api/auth/device-code/poll", [{"status": 200, "json": {
        "success": True, "data": {"status": "approved", "token": user_token()}}}])
    signed_in = tmp_path / "shares.png"

    def share_rows(png):
        # The second card is the share list: in the cells' left padding the column crosses the
        # line under the heading row and one under each share (the default one and Docs).
        shares_card = colour_runs(png, 80, 50, 640, CARD)[1]
        return colour_runs(png, 98, shares_card[0], shares_card[1] - shares_card[0], RULE, 8)

    def shares_painted():
        if window_shot(env, window, signed_in) is None:
            return False
        # The cards (status, shares, transfers) are painted before the share list has been
        # fetched: wait for the list's rows as well.
        return white_bands(signed_in, 80, 50, 640) >= 3 and len(share_rows(signed_in)) >= 3
    wait_for(shares_painted, timeout=60, what="the signed-in page with its share list")
    lines = share_rows(signed_in)
    assert len(lines) == 3, lines
    # The sign-in button is gone from its place; the shares card holds its own button.
    assert colour_cluster(signed_in, (x - 20, y - 8, 40, 16), BRAND)[0] == 0
    assert colour_cluster(signed_in, (0, 100, 1000, 600), BRAND)[0] > 300
    local = [e for e in cloud.journal() if e["path"] == "/api/auth/device-code/poll"]
    assert local, "the page polled the sign-in"
    activate(env, "quit")
    assert desktop.wait(timeout=60) == 0


def user_token(sub="user-1", email="a@b.c"):
    """A token shaped like the cloud's user tokens: its claims name the approving user (by
    default the stand-in's user, who owns the endpoints it registers and so may sign in)."""
    import base64

    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")
    return f"{part({'alg': 'none'})}.{part({'sub': sub, 'email': email})}.sig"


def test_a_final_start_up_state_stops_the_spinner(programs, session, free_port, tmp_path):
    """No agent and no service: the question is answered No, and the page's spinner stops with
    the final text (it spins while the question is open)."""
    port = free_port()
    cli = programs.home / ".config" / "tarnbeck" / "bin" / "tarnbeck"
    cli.parent.mkdir(parents=True)
    cli.symlink_to(programs.require("tarnbeck"))
    recorder = Recorder(tmp_path)
    answer = tmp_path / "answer-now"
    question = recorder.dir / "zenity"
    question.write_text(f"#!/bin/sh\nwhile [ ! -e '{answer}' ]; do sleep 0.1; done\nexit 1\n")
    question.chmod(0o755)
    env = desktop_env(programs, session, recorder, port)
    desktop = start_desktop(programs, env)
    window = require_window(desktop, env)
    wait_log(desktop, "Start-up status: TarnBeck background service is not installed.",
             timeout=60)
    shot = tmp_path / "asking.png"
    whole = (0, 0, 1000, 700)
    wait_for(lambda: window_shot(env, window, shot) is not None
             and colour_cluster(shot, whole, SPINNER_ARC, 40)[0] > 20,
             timeout=30, what="the spinner while the question is open")
    answer.write_text("no")
    wait_log(desktop, "Start-up status: Service install skipped.", timeout=30)
    final = tmp_path / "final.png"
    wait_for(lambda: window_shot(env, window, final) is not None
             and colour_cluster(final, whole, SPINNER_ARC, 40)[0] == 0,
             timeout=30, what="the spinner gone with the final text")
    assert desktop.poll() is None
    activate(env, "quit")
    assert desktop.wait(timeout=60) == 0


SHELL_UI = Path(__file__).resolve().parents[2] / "apps" / "endpoint" / "desktop" / "ui"


def test_start_page_and_shell_script_in_a_browser(tmp_path):
    """The start page and the shell script as the window serves them, in headless Chromium: the
    page's styles, the greeting and overlay per browser language, the status line's rules, and
    the overlay laid over a page of the agent's that does not load the script."""
    import asyncio
    from devtools import Browser, require_chromium
    require_chromium()
    index = (SHELL_UI / "index.html").read_bytes()
    shell = (SHELL_UI / "shell.js").read_bytes()
    # A status text set while the page's markup is still being read (the window's start-up task
    # may be that early) must survive the page's own greeting.
    early = index.replace(b'<script src="shell.js"></script>',
                          b'<script src="shell.js"></script>'
                          b'<script>window.TarnBeckShell.setStatus("Early text");</script>')
    assert early != index
    agent_page = (b'<!DOCTYPE html><html><head><style>body{position:relative;z-index:5}</style>'
                  b'</head><body><h1>agent</h1></body></html>')
    pages = {"/index.html": ("text/html", index), "/shell.js": ("text/javascript", shell),
             "/early.html": ("text/html", early), "/agent.html": ("text/html", agent_page)}

    def serve(params):
        path = "/" + params["request"]["url"].split("/", 3)[3].split("?")[0]
        kind, body = pages.get(path, ("text/plain", b""))
        return (200 if path in pages else 404), kind, body

    def style(selector, prop):
        return (f"getComputedStyle(document.querySelector({json.dumps(selector)}))"
                f".getPropertyValue({json.dumps(prop)})")

    async def open_page(browser, path, language):
        # navigator.language as the browser would give it; None: the browser gives none.
        value = json.dumps(language) if language is not None else "undefined"
        added = await browser.send(
            "Page.addScriptToEvaluateOnNewDocument",
            source=f"Object.defineProperty(Navigator.prototype, 'language', "
                   f"{{get: function () {{ return {value}; }}, configurable: true}});")
        await browser.navigate(f"http://shell.test{path}")
        await browser.wait_until("document.readyState === 'complete' && !!window.TarnBeckShell",
                                 what=f"{path} loaded")
        await browser.send("Page.removeScriptToEvaluateOnNewDocument",
                           identifier=added["identifier"])

    async def drive():
        async with Browser(tmp_path / "profile", ["--window-size=1000,700"]) as browser:
            browser.intercept = serve
            await browser.intercept_urls("http://shell.test/*")

            # The page's own rules.
            await open_page(browser, "/index.html", "en-US")
            assert await browser.evaluate(style("main", "box-sizing")) == "border-box"
            assert await browser.evaluate(style("html", "min-width")) == "100%"
            assert await browser.evaluate(style("html", "min-height")) == "100%"
            assert await browser.evaluate(style("#status", "color")) == "rgba(255, 255, 255, 0.5)"
            assert await browser.evaluate(style("#status", "font-size")) == "14px"
            assert await browser.evaluate(style("#status", "line-height")) == "21px"
            assert await browser.evaluate(style("#status", "margin-top")) == "0px"
            assert await browser.evaluate(style("#status", "overflow-wrap")) == "anywhere"
            assert await browser.evaluate(style("body", "user-select")) == "none"
            assert await browser.evaluate(style(".tb-shell-spinner", "animation-name")) == \
                "tb-shell-spin"
            await browser.send("Emulation.setEmulatedMedia", features=[
                {"name": "prefers-reduced-motion", "value": "reduce"}])
            assert await browser.evaluate(style(".tb-shell-spinner", "animation-name")) == "none"
            await browser.evaluate("window.TarnBeckShell.showReconnect()")
            assert await browser.evaluate(
                style("#tb-reconnect .tb-shell-reconnect-spinner", "animation-name")) == "none"
            await browser.send("Emulation.setEmulatedMedia", features=[])

            # The greeting, the page's language and the overlay's text per browser language.
            cases = [
                ("ja-JP", "ja", "TarnBeck を起動中...", "再接続しています..."),
                ("zh", "zh-Hans", "正在启动 TarnBeck...", "正在重新连接..."),
                ("zh-CN", "zh-Hans", "正在启动 TarnBeck...", "正在重新连接..."),
                ("zh-Hans-SG", "zh-Hans", "正在启动 TarnBeck...", "正在重新连接..."),
                ("zh-TW", "zh-Hant", "正在啟動 TarnBeck...", "正在重新連線..."),
                ("zh-Hant-HK", "zh-Hant", "正在啟動 TarnBeck...", "正在重新連線..."),
                ("zh-Latn", "zh-Hant", "正在啟動 TarnBeck...", "正在重新連線..."),
                ("fr-FR", "en", "Starting TarnBeck...", "Reconnecting..."),
                (None, "en", "Starting TarnBeck...", "Reconnecting..."),
            ]
            for language, lang, greeting, reconnecting in cases:
                await open_page(browser, "/index.html", language)
                seen = await browser.evaluate(
                    "[document.documentElement.lang, document.getElementById('status')"
                    ".textContent]")
                assert seen == [lang, greeting], language
                await browser.evaluate("window.TarnBeckShell.showReconnect()")
                seen = await browser.evaluate(
                    "[document.querySelector('#tb-reconnect').lang, document.querySelector("
                    "'#tb-reconnect .tb-shell-reconnect-label').textContent]")
                assert seen == [lang, reconnecting], language

            # The status line takes text, never markup; the overlay comes once over the splash.
            await open_page(browser, "/index.html", "en")
            assert await browser.evaluate(
                "window.TarnBeckShell.setStatus('<b>x</b>') && document.getElementById('status')"
                ".children.length === 0 && document.getElementById('status').textContent") == \
                "<b>x</b>"
            assert await browser.evaluate(
                "window.TarnBeckShell.showReconnect() === window.TarnBeckShell.showReconnect()")
            assert await browser.evaluate(
                "[document.querySelectorAll('#tb-reconnect').length, document.querySelectorAll("
                "'#tb-reconnect-style').length, document.getElementById('tb-splash')"
                ".getAttribute('aria-hidden')]") == [1, 1, "true"]
            # The script evaluated again (as before every call) keeps what is shown.
            await browser.evaluate(shell.decode() + "\nwindow.TarnBeckShell.showReconnect();")
            assert await browser.evaluate(
                "[document.querySelectorAll('#tb-reconnect').length, document.getElementById("
                "'status').textContent]") == [1, "<b>x</b>"]

            await open_page(browser, "/early.html", "ja-JP")
            assert await browser.evaluate("document.getElementById('status').textContent") == \
                "Early text"

            # The agent's page: no status line, and the overlay lies over its own stacking.
            await browser.navigate("http://shell.test/agent.html")
            await browser.wait_until("document.readyState === 'complete'", what="agent page")
            await browser.evaluate(shell.decode())
            assert await browser.evaluate("window.TarnBeckShell.setStatus('x')") is False
            assert await browser.evaluate("document.body.textContent") == "agent"
            await browser.evaluate("window.TarnBeckShell.showReconnect()")
            assert await browser.evaluate(
                "document.elementFromPoint(500, 20).closest('#tb-reconnect') !== null")
            assert await browser.evaluate(style("#tb-reconnect", "z-index")) == "2147483647"

    asyncio.run(drive())
