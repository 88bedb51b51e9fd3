"""Tests of scripts/demo_requests.py, the demo's summary of the stand-in's journal."""

import json
import os
import subprocess
import sys

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_requests.py")


def test_repeats_are_counted_once_in_first_seen_order_without_control_requests(tmp_path):
    entries = [("POST", "/api/device/code"), ("GET", "/api/device/poll"),
               ("GET", "/_control/journal"), ("GET", "/api/device/poll"),
               ("POST", "/api/heartbeat"), ("GET", "/api/device/poll"),
               ("POST", "/api/device/poll")]
    journal = tmp_path / "journal.jsonl"
    journal.write_text("".join(json.dumps({"method": m, "path": p, "status": 200}) + "\n"
                               for m, p in entries) + "\n")
    out = subprocess.run([sys.executable, SCRIPT, str(journal)], capture_output=True, text=True,
                         check=True).stdout
    assert out.splitlines() == [
        "     1 x POST /api/device/code",
        "     3 x GET /api/device/poll",
        "     1 x POST /api/heartbeat",
        "     1 x POST /api/device/poll",
        "  6 requests, 4 different ones.",
    ]
