"""The command line of `tarnbeck`: entry, help, usage errors, global options, start-up
configuration and the newer-version notice, driven through the real program."""
import http.server
import os
import pty
import re
import select
import socket
import subprocess
import threading
import time

import pytest


def config_file(programs):
    """The "config.toml" the program reads (TARNBECK_CONFIG_DIR is a substitute home)."""
    path = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    path.parent.mkdir(parents=True, exist_ok=True)
    return path


def closed_port_url(free_port):
    return f"http://127.0.0.1:{free_port()}"


# ---- A user's first session ---------------------------------------------------------------------

def test_first_session(programs, cloud):
    for args in (["--build-id"], ["--build-id", "status", "--json"]):
        result = programs.run("tarnbeck", *args)
        assert result.returncode == 0, result.stderr
        assert re.fullmatch(r"[0-9a-f]{12}\n", result.stdout), result.stdout
    build_id = result.stdout.strip()

    version = programs.run("tarnbeck", "-V")
    assert version.returncode == 0
    assert re.fullmatch(r"tarnbeck \d+\.\d+\.\d+\.\d{12}\n", version.stdout), version.stdout

    config_file(programs).write_text(f'api_url = "{cloud.url}"\n')
    long_version = programs.run("tarnbeck", "version")
    assert long_version.returncode == 0, long_version.stderr
    lines = long_version.stdout.split("\n")
    assert re.fullmatch(r"tarnbeck v\d+\.\d+\.\d+ \(\d{4}-\d\d-\d\d \d\d:\d\d UTC\)", lines[0])
    assert lines[1] == f"  build:   {build_id}"
    assert re.fullmatch(r"  commit:  [0-9a-f]{12}", lines[2])
    assert lines[3:] == ["  service: Local development", ""]

    short_help = programs.run("tarnbeck", "-h")
    assert short_help.returncode == 0
    listed = re.findall(r"^  ([a-z_-]+)\s{2,}(.*)$", short_help.stdout.split(
        "\nCommands:\n")[1].split("\n\nAutomation quick start:")[0], re.M)
    names = [name for name, _ in listed]
    assert names == ["login", "pair", "unpair", "logout", "whoami", "config", "discovery",
                     "version", "doctor", "epk", "update", "agent", "gui", "uninstall",
                     "restart", "service", "run", "checksum", "rm", "watch", "cp", "mv", "ls",
                     "link", "sync", "status", "completions", "endpoint", "share", "transfer",
                     "transfers", "help"]
    assert dict(listed)["login"] == "Sign in to TarnBeck (authorizes this terminal to act as you)"
    # The desktop program builds and runs on Linux too.
    assert dict(listed)["gui"] == "Manage the TarnBeck Desktop app (Linux / macOS / Windows)"
    for hidden in ("_complete", "--build-id", "--api-url"):
        assert hidden not in short_help.stdout
    assert short_help.stdout.rstrip().endswith("populated the cache.")

    login_help = programs.run("tarnbeck", "login", "--help")
    assert login_help.returncode == 0
    assert login_help.stdout.startswith("Sign in this terminal with the device-code flow.")


# ---- Usage errors ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["-o", "yaml", "whoami"], "yaml not in {auto,json,table}"),
    (["sync", "update", "7", "--sync-delete", "--no-sync-delete"],
     "--sync-delete excludes --no-sync-delete"),
    (["cp", "a", "b", "--via", "Tunnel"], "Tunnel not in {auto,tunnel,shuttle}"),
    (["unpair", "-l"], "-l"),
    (["completions", "Bash"], "Bash not in {bash,zsh,fish}"),
])
def test_usage_errors_exit_2_with_the_parsers_message(programs, args, message):
    result = programs.run("tarnbeck", *args)
    assert result.returncode == 2, result
    assert result.stdout == ""
    assert result.stderr.startswith("error: ") and message in result.stderr, result.stderr


def test_service_dispatcher_outside_the_service_manager(programs):
    result = programs.run("tarnbeck", "service", "run", "--machine", "--windows-service")
    assert result.returncode == 1
    assert result.stderr.startswith("Error: connect to the Windows service dispatcher")
    assert "--windows-service` is only valid when launched by the Service Control Manager" in \
        result.stderr


# A command that fails at once without asking anyone: launching a desktop program that is not
# installed.
GUI_MISSING = "Desktop GUI not installed. Run `tarnbeck gui install` first."


# ---- Global options, output format and log filter -------------------------------------------------

def debug_lines(result):
    return [line.split("tarnbeck::cli: ", 1)[1] for line in result.stderr.splitlines()
            if "tarnbeck::cli: " in line]


def test_global_options_anywhere_and_the_chosen_format(programs):
    for args in (["cp", "-o", "table", "a", "b"], ["-o", "table", "cp", "a", "b"],
                 ["cp", "a", "b", "-o", "table"]):
        result = programs.run("tarnbeck", "-vv", *args)
        assert debug_lines(result)[0] == \
            "command `cp`: output table, wide false, dry run false", result.stdout

    # Piped output is JSON; --json wins over --output table.
    piped = programs.run("tarnbeck", "cp", "a", "b", "-vv")
    assert debug_lines(piped)[0].startswith("command `cp`: output json")
    both = programs.run("tarnbeck", "--json", "cp", "--output", "table", "-W", "-vv", "a", "b")
    assert debug_lines(both)[0] == "command `cp`: output json, wide true, dry run false"

    # --quiet wins over any -v: only errors are logged.
    quiet = programs.run("tarnbeck", "-q", "-vvv", "gui")
    assert quiet.stdout == ""
    assert quiet.stderr == f"Error: {GUI_MISSING}\n"
    assert debug_lines(programs.run("tarnbeck", "cp", "a", "b")) == []


# ---- Start-up configuration ------------------------------------------------------------------------

def api_url_logged(programs, env, *args):
    result = programs.run("tarnbeck", "-vv", "cp", "a", "b", *args, env=env)
    urls = [line[len("API base URL: "):] for line in debug_lines(result)
            if line.startswith("API base URL: ")]
    assert len(urls) == 1, result.stderr
    return urls[0]


def test_api_url_from_environment_configuration_and_build(programs, free_port):
    env_url = closed_port_url(free_port)
    configured = closed_port_url(free_port)
    config = config_file(programs)
    config.write_text(f'api_url = "{configured}"\n')

    assert api_url_logged(programs, {"TARNBECK_API_URL": f"  {env_url}\t"}) == env_url
    assert api_url_logged(programs, {"TARNBECK_API_URL": "   "}) == configured
    assert api_url_logged(programs, {"TARNBECK_API_URL": "   "},
                          "--api-url", "http://127.0.0.1:1") == "http://127.0.0.1:1"

    config.write_text('api_url = "https://__TARNBECK_API_HOST__"\n')
    assert api_url_logged(programs, {}) == "https://api.tarnbeck.com"
    assert "service: Production" in programs.run("tarnbeck", "version").stdout

    # A file that cannot be read as text stops nothing: the built-in URL is used.
    config.unlink()
    config.mkdir()
    assert api_url_logged(programs, {}) == "https://api.tarnbeck.com"
    version = programs.run("tarnbeck", "version")
    assert version.returncode == 0 and "service: Production" in version.stdout


def test_unknown_command_without_schema_or_cloud(programs, free_port):
    programs.api_url = closed_port_url(free_port)
    result = programs.run("tarnbeck", "endpoint", "list", "--json")
    assert result.returncode == 1
    assert result.stderr == (
        "Error: Discovery schema unavailable. Cannot run API commands offline without a cached "
        "schema.\nRun `tarnbeck discovery refresh` when online.\n")


def test_unknown_top_level_name_with_a_schema(programs, cloud):
    programs.api_url = cloud.url
    result = programs.run("tarnbeck", "frobnicate", "--json")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Error: Unknown resource: frobnicate\n"

# ---- The newer-version notice ------------------------------------------------------------------------

NOTICE = "A newer version of TarnBeck is available. Run `tarnbeck update` to upgrade."


class FakeAgent:
    """A local HTTP server that records the paths asked and answers as told."""

    def __init__(self, answer):
        self.answer = answer  # (status, headers, body) or "stall"
        self.paths = []
        self.release = threading.Event()
        agent = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                agent.paths.append(self.path)
                if agent.answer == "stall":
                    agent.release.wait(10)
                    return
                status, headers, body = agent.answer
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def agents():
    started = []

    def start(answer):
        agent = FakeAgent(answer)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.close()


def status_answer(hint):
    import json
    return 200, {"Content-Type": "application/json"}, json.dumps(
        {"success": True, "data": {"update_hint": hint}}).encode()


def run_on_terminal(programs, *args, env=None, unset=(), timeout=30):
    """Runs tarnbeck with standard output and error on a pseudo-terminal; returns the exit code
    and everything it wrote there."""
    full_env = programs.env(env)
    for name in unset:
        full_env.pop(name, None)
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(programs.require("tarnbeck")), *args], env=full_env,
                            cwd=programs.root, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=slave, start_new_session=True)
    os.close(slave)
    output = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        elif proc.poll() is not None:
            break
    os.close(master)
    code = proc.wait(timeout=max(1, deadline - time.monotonic()))
    return code, output.decode(errors="replace")


def point_probe_at(programs, port):
    """The probe asks the agent at the port of the agent's own configuration."""
    path = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"web_port = {port}\n")


def test_notice_shows_only_its_fixed_text(programs, agents):
    hostile = "\x1b]0;owned\x07EVIL-HINT \x1b[31mred"
    agent = agents(status_answer(hostile))
    point_probe_at(programs, agent.port)
    code, output = run_on_terminal(programs, "gui", unset=["NO_COLOR"])
    assert code == 1
    assert agent.paths == ["/api/status"]
    assert f"\x1b[2m\u2139  {NOTICE}\x1b[0m" in output, output
    assert "EVIL" not in output and "owned" not in output
    assert GUI_MISSING in output

    # No colour at all under NO_COLOR.
    code, output = run_on_terminal(programs, "gui", env={"NO_COLOR": "1"})
    assert f"\u2139  {NOTICE}\r\n" in output and "\x1b" not in output, output


def test_notice_absent_for_the_own_build_and_quiet_runs(programs, agents):
    build_id = programs.run("tarnbeck", "--build-id").stdout.strip()
    agent = agents(status_answer(build_id))
    point_probe_at(programs, agent.port)
    code, output = run_on_terminal(programs, "gui")
    assert agent.paths == ["/api/status"] and NOTICE not in output

    other = agents(status_answer("0123456789ab"))
    point_probe_at(programs, other.port)
    for args in (["--json", "gui"], ["-q", "gui"], ["version"],
                 ["completions", "bash"], ["help"]):
        code, output = run_on_terminal(programs, *args)
        assert NOTICE not in output, args
    # Standard error not on a terminal: the agent is not asked.
    programs.run("tarnbeck", "gui")
    assert other.paths == []


def test_notice_asks_only_the_local_agent(programs, agents, free_port):
    elsewhere = agents(status_answer("0123456789ab"))
    # A redirect is not followed.
    redirecting = agents((302, {"Location": f"http://127.0.0.1:{elsewhere.port}/api/status"},
                          b""))
    point_probe_at(programs, redirecting.port)
    code, output = run_on_terminal(programs, "gui")
    assert redirecting.paths == ["/api/status"]
    assert elsewhere.paths == [] and NOTICE not in output

    # A proxy named by the environment is not used for the loopback probe.
    no_agent = free_port()
    point_probe_at(programs, no_agent)
    proxy_env = {"http_proxy": f"http://127.0.0.1:{elsewhere.port}",
                 "HTTP_PROXY": f"http://127.0.0.1:{elsewhere.port}",
                 "all_proxy": f"http://127.0.0.1:{elsewhere.port}", "no_proxy": ""}
    code, output = run_on_terminal(programs, "gui", env=proxy_env)
    assert code == 1
    assert elsewhere.paths == [] and NOTICE not in output

    # An agent that never answers only delays the command by the probe's time-out.
    stalled = agents("stall")
    point_probe_at(programs, stalled.port)
    code, output = run_on_terminal(programs, "gui", timeout=20)
    assert code == 1 and stalled.paths == ["/api/status"]
    assert NOTICE not in output and GUI_MISSING in output
