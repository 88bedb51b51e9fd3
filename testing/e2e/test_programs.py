"""The three programs of the build start and name their version."""
import re

import pytest

from conftest import cmake_option


@pytest.mark.parametrize("name", ["tarnbeck-agent", "tarnbeck", "tarnbeck-desktop"])
def test_version(programs, binary_dir, name):
    if name == "tarnbeck-desktop" and cmake_option(binary_dir, "TARNBECK_DESKTOP") in (
            "OFF", "NO", "FALSE", "0"):
        pytest.skip("the desktop program is not built (TARNBECK_DESKTOP=OFF)")
    result = programs.run(name, "--version", timeout=60)
    assert result.returncode == 0, result.stderr
    # The agent's version text is its build id (what the update slots record for the build).
    version = r"[0-9a-f]{12}$" if name == "tarnbeck-agent" else r"\d+\.\d+\.\d+"
    assert re.match(rf"{re.escape(name)} {version}", result.stdout), result.stdout
