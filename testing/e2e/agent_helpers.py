"""Helpers shared by the end-to-end tests that drive tarnbeck-agent."""
import time
from pathlib import Path

import pytest


def wait_for(predicate, timeout=30.0, what="condition"):
    """Polls |predicate| until it returns a true value, which is returned; fails the test after
    |timeout| seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


def log_text(proc):
    """Everything a program started with programs.start() has written so far."""
    return Path(proc.log_path).read_text(errors="replace")
