"""Tests of scripts/build_jobs (how many compilers scripts/test and scripts/demo run at once), of
scripts/setup's choice of what to fetch (the interoperability peers' npm packages only for the
tests), of the step after linking that moves a program's debug sections beside it
(cmake/tarnbeck.cmake), of what scripts/demo says before and after its run (with fakes of
the build, the stand-in and the job), and of scripts/test's usage."""

import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent
GIB_KIB = 1024 * 1024


def build_jobs(**env):
    base = {k: v for k, v in os.environ.items() if k not in ("TARNBECK_JOBS", "OMP_NUM_THREADS")}
    return subprocess.run([str(SCRIPTS / "build_jobs")], env={**base, **env},
                          capture_output=True, text=True)


def available_kib():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1])
    raise AssertionError("no MemAvailable in /proc/meminfo")


@pytest.mark.parametrize("value", ["1", "3", "64"])
def test_a_set_number_of_jobs_is_used_as_it_is(value):
    done = build_jobs(TARNBECK_JOBS=value, OMP_NUM_THREADS="1")
    assert (done.returncode, done.stdout) == (0, value + "\n"), done.stderr


@pytest.mark.parametrize("value", ["0", "-2", "two", "2.5", "3 "])
def test_a_number_of_jobs_that_is_not_a_whole_positive_number_is_refused(value):
    done = build_jobs(TARNBECK_JOBS=value)
    assert done.returncode == 2 and done.stdout == ""
    assert f"TARNBECK_JOBS must be a whole number of at least 1, not '{value}'" in done.stderr


def test_without_a_setting_the_available_memory_bounds_the_cores():
    # nproc reports OMP_NUM_THREADS when set: a machine with many cores and with one.
    before = available_kib()
    many = build_jobs(OMP_NUM_THREADS="4096")
    after = available_kib()
    assert many.returncode == 0, many.stderr
    bounds = sorted(max(1, kib // (2560 * 1024)) for kib in (before, after))
    assert bounds[0] <= int(many.stdout) <= bounds[1]
    one = build_jobs(OMP_NUM_THREADS="1")
    assert (one.returncode, one.stdout) == (0, "1\n"), one.stderr


@pytest.fixture
def tree(tmp_path):
    """A copy of scripts/setup in a tree whose testing/interop declares packages, with
    dpkg-query reporting every Debian package installed and an npm that only records its calls."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(SCRIPTS / "setup", tmp_path / "scripts" / "setup")
    interop = tmp_path / "testing" / "interop"
    interop.mkdir(parents=True)
    (interop / "package.json").write_text('{"name": "peers"}\n')
    (interop / "package-lock.json").write_text('{"lockfileVersion": 3}\n')
    tools = tmp_path / "bin"
    tools.mkdir()
    calls = tmp_path / "calls.txt"
    fakes = {
        "dpkg-query": 'for p in "$@"; do case $p in -*) ;; *) echo "$p install ok installed";; '
                      'esac; done',
        "npm": f'echo "npm $* in $PWD" >>{calls}; mkdir -p node_modules',
        "apt-get": f'echo "apt-get $*" >>{calls}',
        "sudo": '"$@"',
    }
    for name, body in fakes.items():
        (tools / name).write_text("#!/bin/sh\n" + body + "\n")
        (tools / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{tools}:/usr/bin:/bin")
    return tmp_path, env, calls


def run_setup(tree, *args):
    root, env, calls = tree
    done = subprocess.run([str(root / "scripts" / "setup"), *args], env=env, capture_output=True,
                          text=True)
    return done, calls.read_text() if calls.exists() else ""


def test_setup_fetches_the_test_peers_packages_only_when_asked_for_the_tests(tree):
    root = tree[0]
    interop = root / "testing" / "interop"
    done, calls = run_setup(tree)
    assert done.returncode == 0, done.stderr
    assert calls == "" and not (interop / "node_modules").exists()

    done, calls = run_setup(tree, "--tests")
    assert done.returncode == 0, done.stderr
    assert calls == f"npm ci --no-audit --no-fund --loglevel=error in {interop}\n"
    assert (interop / "node_modules" / ".tarnbeck-installed").exists()

    # Installed once: a second run for the tests finds them in place.
    done, calls_again = run_setup(tree, "--tests")
    assert done.returncode == 0, done.stderr
    assert calls_again == calls
    assert "interoperability packages up to date" in done.stdout


def test_setup_refuses_an_unknown_argument(tree):
    done, calls = run_setup(tree, "--test")
    assert done.returncode == 2 and calls == ""
    assert "usage: scripts/setup [--tests]" in done.stderr



def tool_missing(*names):
    return next((name for name in names if shutil.which(name) is None), None)


# Runs the link it is given, then starts the program just linked (as an agent of the build folder
# may start at any moment) and returns once it runs, so the steps after linking meet a running
# program. The pid of each program it started goes to the file named by STARTED_PIDS.
LINK_THEN_START = """#!/usr/bin/python3
import os, subprocess, sys, time
link = subprocess.run(sys.argv[1:])
if link.returncode:
    sys.exit(link.returncode)
program = os.path.abspath(sys.argv[sys.argv.index("-o") + 1])
out = program + ".out"
with open(out, "w") as log:
    # No output of the build stays open in it: the build waits for those to close.
    running = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, start_new_session=True)
with open(os.environ["STARTED_PIDS"], "a") as pids:
    pids.write(f"{running.pid}\\n")
while not open(out).read() and running.poll() is None:
    time.sleep(0.01)
"""


def test_a_program_is_rebuilt_while_a_copy_of_it_runs(tmp_path):
    """An optimised build splits each program's debug sections off after linking. A program
    started between the link and that step, or running while the build relinks it, must not
    make the build fail on the running file; the program left is stripped, linked to its
    ".debug" file, and runs."""
    missing = tool_missing("cmake", "ninja", "c++", "objcopy", "readelf")
    if missing:
        pytest.skip(f"{missing} is not installed")
    source, build = tmp_path / "src", tmp_path / "build"
    source.mkdir()
    launcher = tmp_path / "link_then_start"
    launcher.write_text(LINK_THEN_START)
    launcher.chmod(0o755)
    (source / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(relink CXX)\n"
        f"include({SCRIPTS.parent / 'cmake' / 'tarnbeck.cmake'})\n"
        "add_executable(prog main.cc)\ntarnbeck_split_program_debug(prog)\n")
    main = source / "main.cc"

    def write_program(word):
        # Prints its word, then waits for a signal to end it.
        main.write_text("#include <cstdio>\n#include <unistd.h>\nint main() {\n"
                        f'  std::puts("{word}");\n  std::fflush(stdout);\n'
                        "  for (;;) pause();\n}\n")

    pids_file = tmp_path / "pids"
    env = dict(os.environ, STARTED_PIDS=str(pids_file))

    def started_pids():
        return [int(line) for line in pids_file.read_text().split()] if pids_file.exists() else []

    try:
        write_program("first")
        configured = subprocess.run(
            ["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DCMAKE_CXX_LINKER_LAUNCHER={launcher}"],
            capture_output=True, text=True, env=env)
        assert configured.returncode == 0, configured.stdout + configured.stderr
        program = build / "prog"
        for word in ("first", "second"):
            write_program(word)
            done = subprocess.run(["cmake", "--build", str(build)], capture_output=True,
                                  text=True, env=env)
            assert done.returncode == 0, done.stdout + done.stderr
            sections = subprocess.run(["readelf", "-S", "-W", str(program)],
                                      capture_output=True, text=True, check=True).stdout
            assert ".gnu_debuglink" in sections and ".debug_info" not in sections
            assert (build / "prog.debug").is_file()
            assert not list(build.glob("prog*.new"))
            assert (build / "prog.out").read_text() == word + "\n"
        pids = started_pids()
        assert len(pids) == 2
        # Both copies still run: the second build replaced the file beside the first.
        for pid in pids:
            os.kill(pid, 0)
    finally:
        for pid in started_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# A stand-in for the cloud stand-in: answers every GET with an empty JSON record and writes the
# ready file the demo waits for.
FAKE_STAND_IN = """import http.server, json, sys
args = sys.argv[1:]
ready = args[args.index("--ready-file") + 1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(ready, "w") as f:
    json.dump({"url": f"http://127.0.0.1:{server.server_port}"}, f)
server.serve_forever()
"""

# The main job: leaves what the real one does in the working folder (an agent's log and home,
# a copied file in a share, the summary).
FAKE_JOB = """import os, pathlib
work = pathlib.Path(os.environ["TARNBECK_DEMO_WORK"])
(work / "demo-b" / "Inbox").mkdir(parents=True)
(work / "demo-b" / "Inbox" / "copied.txt").write_text("copy")
(work / "demo-b" / "agent.log").write_text("agent log")
(work / "summary.txt").write_text("Paired demo-a and demo-b.")
print("   demo-b's web interface, while the demo runs: http://127.0.0.1:1/")
"""


@pytest.fixture
def demo_tree(tmp_path):
    """A copy of scripts/demo whose setup, build, stand-in and job are fakes that record that
    they ran."""
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    shutil.copy(SCRIPTS / "demo", scripts / "demo")
    calls = tmp_path / "calls.txt"
    tools = tmp_path / "bin"
    tools.mkdir()
    fakes = {
        scripts / "setup": f'echo "setup $*" >>{calls}',
        scripts / "build_jobs": "echo 1",
        tools / "cmake": f'echo "cmake $*" >>{calls}\n'
                         'while [ $# -gt 0 ]; do [ "$1" = -B ] && touch "$2/CMakeCache.txt"; '
                         'shift; done',
    }
    for path, body in fakes.items():
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
    (scripts / "demo_agents.py").write_text(FAKE_JOB)
    (scripts / "demo_requests.py").write_text("print('   GET /api/health: 1')\n")
    (tmp_path / "testing" / "cloud").mkdir(parents=True)
    (tmp_path / "testing" / "cloud" / "__main__.py").write_text(FAKE_STAND_IN)
    (tmp_path / "testing" / "keys").mkdir()
    (tmp_path / "testing" / "keys" / "ui-release.pub").write_text("comment\nRWfake\n")
    env = dict(os.environ, PATH=f"{tools}:/usr/bin:/bin", TMPDIR=str(tmp_path))
    env.pop("TARNBECK_DEMO_BUILD_DIR", None)
    return tmp_path, env, calls


def run_demo(demo_tree, *args):
    root, env, _ = demo_tree
    return subprocess.run([str(root / "scripts" / "demo"), *args], env=env, capture_output=True,
                          text=True, timeout=120)


def test_demo_help_prints_its_usage_and_runs_nothing(demo_tree):
    root, _, calls = demo_tree
    for flag in ("--help", "-h"):
        done = run_demo(demo_tree, flag)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("usage: scripts/demo [--help]\n")
        assert "build/demo/demo-logs" in done.stdout
    done = run_demo(demo_tree, "--build")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("scripts/demo: unknown argument '--build'\nusage: scripts/demo")
    assert not calls.exists() and not (root / "build").exists()


def test_demo_ending_says_what_stopped_what_was_removed_and_where_the_logs_stay(demo_tree):
    root, _, calls = demo_tree
    done = run_demo(demo_tree)
    assert done.returncode == 0, done.stdout + done.stderr
    assert calls.read_text().startswith("setup \ncmake ")
    logs = root / "build" / "demo" / "demo-logs"
    work = [line.split()[4].rstrip(":") for line in done.stdout.splitlines()
            if line.startswith("Removed the working folder ")]
    assert len(work) == 1 and work[0].startswith(str(root / "tarnbeck-demo."))
    assert not Path(work[0]).exists()
    ending = done.stdout[done.stdout.index("==> Ending the demo"):]
    url = ending.split("Stopped the cloud stand-in (")[1].split(" ")[0]
    assert url.startswith("http://127.0.0.1:") and f"({url} no longer answers)" in ending
    assert "the web interface addresses printed above no\nlonger answer" in ending
    assert "shares, with\nthe files the demo copied into them" in ending
    assert f"Kept in {logs}: the agents' logs, the stand-in's log and its journal" in ending
    assert (logs / "demo-b.log").read_text() == "agent log"
    assert (logs / "stand-in.log").exists()


@pytest.fixture
def test_tree(tmp_path):
    """A copy of scripts/test whose setup, checks, build and ctest are fakes that record that
    they ran."""
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    shutil.copy(SCRIPTS / "test", scripts / "test")
    calls = tmp_path / "calls.txt"
    tools = tmp_path / "bin"
    tools.mkdir()
    record = f'echo "$(basename "$0") $*" >>{calls}'
    for path in (scripts / "setup", scripts / "check_format", tools / "cmake", tools / "ctest"):
        path.write_text(f"#!/bin/sh\n{record}\n")
        path.chmod(0o755)
    # The build folder is the one cmake is told to make.
    (tools / "cmake").write_text(f"#!/bin/sh\n{record}\n"
                                 'while [ $# -gt 0 ]; do [ "$1" = -B ] && mkdir -p "$2"; '
                                 "shift; done\n")
    # Run with /usr/bin/python3.
    (scripts / "check_layers").write_text(
        f"import sys\nopen({str(calls)!r}, 'a').write("
        "'check_layers ' + ' '.join(sys.argv[1:]) + '\\n')\n")
    (scripts / "build_jobs").write_text("#!/bin/sh\necho 1\n")
    (scripts / "build_jobs").chmod(0o755)
    (tmp_path / "testing" / "keys").mkdir(parents=True)
    (tmp_path / "testing" / "keys" / "ui-release.pub").write_text("comment\nRWfake\n")
    env = dict(os.environ, PATH=f"{tools}:/usr/bin:/bin")
    for name in ("TARNBECK_BUILD_DIR", "TARNBECK_JOBS", "TARNBECK_TEST_JOBS"):
        env.pop(name, None)
    return tmp_path, env, calls


def test_test_help_prints_its_usage_and_runs_nothing(test_tree):
    root, env, calls = test_tree
    for args in (["--help"], ["-h"], ["--optimised", "--help"]):
        done = subprocess.run([str(root / "scripts" / "test"), *args], env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("usage: scripts/test [--optimised] [CTEST ARGUMENTS...]\n")
        for word in ("--optimised", "TARNBECK_JOBS", "TARNBECK_TEST_JOBS", "TARNBECK_BUILD_DIR",
                     "go to ctest"):
            assert word in done.stdout, word
        assert not calls.exists(), calls.read_text()
        assert not (root / "build").exists()
    # Without it, the whole run happens and further arguments still go to ctest.
    done = subprocess.run([str(root / "scripts" / "test"), "--optimised", "-R", "e2e_x"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    ran = calls.read_text().splitlines()
    assert ran[0] == "setup --tests" and ran[-1].startswith("ctest --output-on-failure -j ")
    assert ran[-1].endswith(" -R e2e_x")
