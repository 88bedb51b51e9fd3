"""Installation on the machine: the desktop program from the download host's signed
"downloads.json" (`gui install|update|launch|uninstall`, `run`), and `doctor`."""
import os
import platform
import signal
import subprocess

import pytest

from agent_helpers import wait_for

GUI_MARKER_ENV = "TARNBECK_TEST_GUI_MARKER"


def gui_platform_key():
    machine = platform.machine()
    return {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(machine, "linux-unknown")


@pytest.fixture
def gui_host(programs, cloud, tmp_path):
    """Publishes small desktop builds: a program that records each launch in a marker file."""
    programs.api_url = cloud.url
    marker = tmp_path / "gui-launches"

    def publish(build, **faults):
        program = tmp_path / f"gui-{build}"
        program.write_text(f"#!/bin/sh\necho \"{build} $$\" >> \"${GUI_MARKER_ENV}\"\n")
        return cloud.set_desktop_builds(build=build, program=str(program),
                                        platform_key=gui_platform_key(), **faults)

    def run(*args, display=":99"):
        env = {GUI_MARKER_ENV: str(marker), "DISPLAY": display or "", "WAYLAND_DISPLAY": ""}
        return programs.run("tarnbeck", *args, env=env, timeout=120)

    install_dir = programs.home / ".local" / "share" / "TarnBeck"
    return {"publish": publish, "run": run, "marker": marker, "dir": install_dir,
            "program": install_dir / "tarnbeck-desktop"}


def gui_launches(host):
    marker = host["marker"]
    return marker.read_text().splitlines() if marker.exists() else []


def gui_leftovers(host):
    """Staging or set-aside copies left beside the install directory."""
    parent = host["dir"].parent
    return sorted(p.name for p in parent.iterdir() if p.name.startswith(".TarnBeck")) \
        if parent.exists() else []


def gui_archive_requests(cloud):
    return [e for e in cloud.journal() if e["path"].startswith("/desktop/")]


def test_gui_install_launch_and_again(programs, cloud, gui_host):
    gui_host["publish"]("B1")
    installed = gui_host["run"]("gui", "install")
    assert installed.returncode == 0, installed.stderr
    assert "SHA-256 verified." in installed.stderr
    assert f"\u2713 TarnBeck Desktop B1 installed to {gui_host['dir']}" in installed.stderr
    assert os.access(gui_host["program"], os.X_OK)
    assert gui_host["program"].read_text().count("B1") == 1
    assert gui_leftovers(gui_host) == []

    launched = gui_host["run"]("gui")
    assert launched.returncode == 0, launched.stderr
    wait_for(lambda: any(line.startswith("B1 ") for line in gui_launches(gui_host)),
             what="the desktop program's launch")

    again = gui_host["run"]("gui", "install")
    assert again.returncode == 1
    assert (f"Error: Desktop GUI already installed at {gui_host['dir']}. "
            "Use `tarnbeck gui update` instead.") in again.stderr
    assert len(gui_archive_requests(cloud)) == 1


def test_gui_run_installs_first_then_launches(programs, cloud, gui_host):
    gui_host["publish"]("B1")
    nothing = gui_host["run"]("gui", "launch")
    assert nothing.returncode == 1
    assert "Desktop GUI not installed. Run `tarnbeck gui install` first." in nothing.stderr
    assert not gui_host["dir"].exists()

    started = gui_host["run"]("run", "--with-web")
    assert started.returncode == 0, started.stderr
    assert "ignoring --with-web" in started.stderr
    assert "TarnBeck Desktop is not installed. Installing it first..." in started.stderr
    wait_for(lambda: gui_launches(gui_host), what="the desktop program's launch")


def gui_process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1].startswith("Z")
    except OSError:
        return True


def test_gui_run_without_a_display_starts_the_supervisor(programs, cloud, gui_host):
    started = gui_host["run"]("run", display=None)
    text = started.stdout + started.stderr
    pid = int(text.split("supervisor started (pid ", 1)[1].split(")", 1)[0]) \
        if "supervisor started (pid " in text else None
    try:
        assert started.returncode == 0, text
        assert pid is not None, text
    finally:
        if pid is not None:
            try:
                os.killpg(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            wait_for(lambda: gui_process_gone(pid), timeout=60, what="the supervisor's end")
    assert not gui_host["dir"].exists()
    assert gui_archive_requests(cloud) == []


@pytest.mark.parametrize("fault", [{"tamper": True}, {"no_signature": True}])
def test_gui_unsigned_manifest_installs_nothing(programs, cloud, gui_host, fault):
    gui_host["publish"]("B1", **fault)
    result = gui_host["run"]("gui", "install")
    assert result.returncode == 1
    assert "Error: Refusing downloads manifest: " in result.stderr, result.stderr
    assert not gui_host["dir"].exists()
    assert gui_leftovers(gui_host) == []
    assert gui_archive_requests(cloud) == []


@pytest.mark.parametrize("fault,message", [
    ({"wrong_digest": True}, "Error: SHA-256 mismatch: expected "),
    ({"no_program": True}, "Error: No tarnbeck-desktop program found in archive"),
    ({"archive_status": 500}, "Error: Download failed: HTTP 500 Internal Server Error"),
    ({"tamper": True}, "Error: Refusing downloads manifest: "),
])
def test_gui_failed_update_keeps_the_working_copy(programs, cloud, gui_host, fault, message):
    gui_host["publish"]("B1")
    assert gui_host["run"]("gui", "install").returncode == 0
    working = gui_host["program"].read_bytes()

    gui_host["publish"]("B2", **fault)
    failed = gui_host["run"]("gui", "update")
    assert failed.returncode == 1
    assert message in failed.stderr, failed.stderr
    assert gui_host["program"].read_bytes() == working
    assert gui_leftovers(gui_host) == []
    launched = gui_host["run"]("gui", "launch")
    assert launched.returncode == 0, launched.stderr
    wait_for(lambda: any(line.startswith("B1 ") for line in gui_launches(gui_host)),
             what="the working copy's launch")

    gui_host["publish"]("B2")
    updated = gui_host["run"]("gui", "update")
    assert updated.returncode == 0, updated.stderr
    assert "Checking for updates (current install \u2192 manifest B2)..." in updated.stderr
    assert "\u2713 TarnBeck Desktop updated to B2" in updated.stderr
    assert "B2" in gui_host["program"].read_text()
    assert os.access(gui_host["program"], os.X_OK)
    assert gui_leftovers(gui_host) == []


def test_gui_uninstall(programs, cloud, gui_host):
    none = gui_host["run"]("gui", "uninstall")
    assert none.returncode == 0, none.stderr
    assert "Desktop GUI not installed \u2014 nothing to remove." in none.stderr

    gui_host["publish"]("B1")
    assert gui_host["run"]("gui", "install").returncode == 0
    removed = gui_host["run"]("gui", "uninstall")
    assert removed.returncode == 0, removed.stderr
    assert f"\u2713 TarnBeck Desktop uninstalled from {gui_host['dir']}" in removed.stderr
    assert not gui_host["dir"].exists()


def doctor_closed_port_url(free_port):
    return f"http://127.0.0.1:{free_port()}"


def test_doctor_report_with_hosts_down(programs, free_port):
    api = doctor_closed_port_url(free_port)
    result = programs.run("tarnbeck", "doctor", env={"TARNBECK_API_URL": api}, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "\u2550\u2550\u2550 TarnBeck Endpoint Diagnostic \u2550\u2550\u2550"
    assert lines[1] == ""
    assert f"    (overridden this run: {api})" in lines
    assert "Endpoint:     (not registered)" in lines
    assert "agent active  (not installed)  run `tarnbeck agent install`" in lines
    assert "daemon        not running" in lines
    assert any(line.startswith("latest agent   (fetch failed: ") for line in lines)
    assert any(line.startswith("latest ui      (fetch failed: ") for line in lines)
    assert "Repair (--fix)" not in result.stdout
    bundle = programs.config_dir / "ui"
    assert f"ui bundle     (not cached)   {bundle}" in lines


def test_doctor_fix_removes_a_dead_pids_lock(programs, free_port):
    gone = subprocess.Popen(["true"])
    gone.wait()
    lock = programs.config_dir / "supervisor.lock"
    lock.write_text(f"{gone.pid}\n")
    result = programs.run("tarnbeck", "doctor", "--fix",
                          env={"TARNBECK_API_URL": doctor_closed_port_url(free_port)},
                          timeout=120)
    assert result.returncode == 0, result.stderr
    assert "\u2500\u2500 Repair (--fix) \u2500\u2500" in result.stdout
    assert f"  \u2713 removed stale supervisor lock (dead pid {gone.pid})" in result.stdout
    assert "  \u2713 cleared rejected-build markers (" in result.stdout
    assert not lock.exists()
