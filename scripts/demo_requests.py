#!/usr/bin/env python3
"""Summarises the cloud stand-in's journal for the demo: one line per method and path, in the
order each was first asked for, with how many times it was asked; the stand-in's own control
requests are left out. A poll asked forty times is one line, not forty.

Usage: demo_requests.py <journal.jsonl>
"""
import json
import signal
import sys


def summarise(lines):
    """[(method, path, count)] in first-seen order, without "/_control/" requests."""
    counts = {}
    for line in lines:
        if not line.strip():
            continue
        entry = json.loads(line)
        if entry["path"].startswith("/_control/"):
            continue
        key = (entry["method"], entry["path"])
        counts[key] = counts.get(key, 0) + 1
    return [(method, path, n) for (method, path), n in counts.items()]


def main():
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # Ctrl+C ends it without a traceback
    with open(sys.argv[1]) as journal:
        rows = summarise(journal)
    total = sum(n for _, _, n in rows)
    for method, path, n in rows:
        print(f"  {n:>4} x {method} {path}")
    print(f"  {total} requests, {len(rows)} different ones.")


if __name__ == "__main__":
    main()
