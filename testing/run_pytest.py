"""Runs pytest with a temporary folder of its own.

Without one, every pytest run takes the next numbered folder under /tmp/pytest-of-<user> and
prunes the older ones, and a run pruning while another has just made its folder (and not yet
locked it) deletes that folder under it. The suite starts many runs at once, so each gets a
folder made here instead. It is removed after a run that passed and kept after one that failed.
"""

import shutil
import sys
import tempfile

import pytest

# What a passing file ends with: 0, or 77 when some of its tests skipped (see e2e's conftest).
PASSED = (0, 77)


def main() -> int:
    base = tempfile.mkdtemp(prefix="tarnbeck-pytest-")
    code = int(pytest.main([*sys.argv[1:], f"--basetemp={base}"]))
    if code in PASSED:
        shutil.rmtree(base, ignore_errors=True)
    else:
        print(f"temporary files kept in {base}", file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())
