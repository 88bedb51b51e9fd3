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
    assert re.match(rf"{re.escape(name)} \d+\.\d+\.\d+", result.stdout), result.stdout
