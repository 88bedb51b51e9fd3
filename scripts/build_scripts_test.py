"""Tests of scripts/build_jobs (how many compilers scripts/test and scripts/demo run at once) and
of scripts/setup's choice of what to fetch (the interoperability peers' npm packages only for the
tests)."""

import os
import shutil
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
