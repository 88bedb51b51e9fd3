"""Runs pytest with a temporary folder of its own.

Without one, every pytest run takes the next numbered folder under /tmp/pytest-of-<user> and
prunes the older ones, and a run pruning them can delete the folder another run has only just
made. The suite starts many runs at once, so each gets a folder made here instead: removed after
a run that passed, kept after one that failed. A run given --basetemp uses that one.
"""

import shutil
import sys
import tempfile

import pytest

# What a passing file ends with: 0, or 77 when some of its tests skipped (see e2e's conftest).
PASSED = (0, 77)


def main() -> int:
    args = sys.argv[1:]
    if any(arg.startswith("--basetemp") for arg in args):
        return int(pytest.main(args))
    base = tempfile.mkdtemp(prefix="tarnbeck-pytest-")
    code = int(pytest.main([*args, f"--basetemp={base}"]))
    if code in PASSED:
        shutil.rmtree(base, ignore_errors=True)
    else:
        print(f"temporary files kept in {base}", file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())
