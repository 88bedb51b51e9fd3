"""Times a second launch of `tarnbeck-desktop` while a first copy runs in the background: the
launch hands over to the running copy (which shows its window) and ends. The baseline, in the
same run, is `gdbus call` asking the running copy to show its window through the same session
bus, which is the hand-over's own round trip without the program's start. The goal is a
hand-over within 2 s. A script, not a test: nothing in the build or CTest runs it.

    /usr/bin/python3 bench/desktop/second_launch.py [--build build/asan] [--runs 10]

Needs Xvfb and dbus-daemon; no agent is needed (the first copy waits for one in the
background)."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
APP_ID = "com.tarnbeck.Desktop"
APP_PATH = "/com/tarnbeck/Desktop"
GOAL_S = 2.0


def start_session():
    """(processes, environment) of a private X display and session bus."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write)
    with os.fdopen(read) as f:
        display = f.readline().strip()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--print-address=1"], stdout=subprocess.PIPE, text=True,
                           start_new_session=True)
    address = bus.stdout.readline().strip()
    if not display or not address:
        sys.exit("Xvfb or dbus-daemon could not start")
    return [xvfb, bus], {"DISPLAY": f":{display}", "DBUS_SESSION_BUS_ADDRESS": address}


def gdbus(env, method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                           APP_PATH, "--method", method, *args], env=env, capture_output=True,
                          text=True, timeout=30)


def timed(args, env):
    start = time.monotonic()
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        sys.exit(f"{args[0]} failed ({result.returncode}): {result.stderr}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build" / "asan"))
    parser.add_argument("--runs", type=int, default=10)
    options = parser.parse_args()
    desktop = Path(options.build) / "apps" / "endpoint" / "desktop" / "tarnbeck-desktop"
    if not desktop.exists():
        sys.exit(f"not built: {desktop}")
    procs, session = start_session()
    with tempfile.TemporaryDirectory(prefix="desktop-bench-") as root:
        home = Path(root) / "home"
        home.mkdir()
        env = {**os.environ, **session, "HOME": str(home),
               "XDG_CONFIG_HOME": str(home / ".config"),
               "TARNBECK_CONFIG_DIR": str(Path(root) / "config"),
               "TARNBECK_SYSTEMD_UNIT_DIR": str(Path(root) / "units"),
               "TARNBECK_WEB_PORT": "9",  # nothing answers: the copy waits in the background
               "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
               "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"}
        first = subprocess.Popen([str(desktop), "--background"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        procs.append(first)
        try:
            deadline = time.monotonic() + 60
            while gdbus(env, "org.gtk.Actions.List").returncode != 0:
                if first.poll() is not None or time.monotonic() > deadline:
                    sys.exit("the first copy did not come up on the session bus")
                time.sleep(0.1)
            launches, baseline = [], []
            for _ in range(options.runs):
                gdbus(env, "org.gtk.Actions.Activate", "hide", "[]", "{}")
                launches.append(timed([str(desktop)], env))
                gdbus(env, "org.gtk.Actions.Activate", "hide", "[]", "{}")
                baseline.append(timed(["gdbus", "call", "--session", "--dest", APP_ID,
                                       "--object-path", APP_PATH, "--method",
                                       "org.gtk.Actions.Activate", "show", "[]", "{}"], env))
            gdbus(env, "org.gtk.Actions.Activate", "quit", "[]", "{}")
            first.wait(timeout=30)
        finally:
            for p in reversed(procs):
                p.kill()
                p.wait()
    launch, base = statistics.median(launches), statistics.median(baseline)
    print(f"second launch (median of {options.runs}): {launch:.3f} s")
    print(f"gdbus show (median of {options.runs}):    {base:.3f} s")
    print(f"ratio: {launch / base:.1f}x; goal {GOAL_S:.0f} s: "
          f"{'met' if launch <= GOAL_S else 'missed'}")


if __name__ == "__main__":
    main()
