"""The three programs of the build start, name their version and print their help."""
import re

import pytest

from conftest import cmake_option

PROGRAMS = ["tarnbeck-agent", "tarnbeck", "tarnbeck-desktop"]


def skip_unbuilt_desktop(binary_dir, name):
    if name == "tarnbeck-desktop" and cmake_option(binary_dir, "TARNBECK_DESKTOP") in (
            "OFF", "NO", "FALSE", "0"):
        pytest.skip("the desktop program is not built (TARNBECK_DESKTOP=OFF)")


@pytest.mark.parametrize("name", PROGRAMS)
def test_version(programs, binary_dir, name):
    skip_unbuilt_desktop(binary_dir, name)
    result = programs.run(name, "--version", timeout=60)
    assert result.returncode == 0, result.stderr
    # The agent's version text is its build id (what the update slots record for the build).
    version = r"[0-9a-f]{12}$" if name == "tarnbeck-agent" else r"\d+\.\d+\.\d+"
    assert re.match(rf"{re.escape(name)} {version}", result.stdout), result.stdout


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_is_printed_instead_of_starting(programs, binary_dir, name, flag):
    skip_unbuilt_desktop(binary_dir, name)
    # No display: a program that went on to start instead of answering would fail here.
    result = programs.run(name, flag, timeout=60,
                          env={"DISPLAY": "", "WAYLAND_DISPLAY": "", "GDK_BACKEND": "x11"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"Usage: {name} " in result.stdout, result.stdout
    assert "--version" in result.stdout, result.stdout
    assert result.stderr == "", result.stderr
