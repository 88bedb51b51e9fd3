"""The request journal: one JSON line per request the stand-in receives.

Every request is recorded when it arrives, before any handler or scripted step runs, so a
request whose connection is then dropped or stalled is recorded all the same. The journal
file keeps everything for the whole run (for reading after a failed test); the in-memory
view that the control API serves starts afresh at every reset.
"""
import base64
import json
import os
import time

# Bodies larger than this are recorded by size and their first bytes only (object uploads).
MAX_RECORDED_BODY = 1 << 20


def encode_body(body: bytes):
    """Returns (text, encoding): UTF-8 text as it is, anything else as standard Base64."""
    try:
        return body.decode("utf-8"), "text"
    except UnicodeDecodeError:
        return base64.b64encode(body).decode("ascii"), "base64"


def lower_headers(headers):
    """Header names in lower case; repeated headers are joined with ", " as HTTP allows."""
    out = {}
    for name, value in headers.items():
        key = name.lower()
        out[key] = out[key] + ", " + value if key in out else value
    return out


class Journal:
    def __init__(self, path=None):
        self._file = None
        if path:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            self._file = os.fdopen(fd, "a", encoding="utf-8")
        self._entries = []
        self._seq = 0

    def record(self, method, raw_path, headers, body: bytes, control=False):
        self._seq += 1
        recorded = body[:MAX_RECORDED_BODY]
        text, encoding = encode_body(recorded)
        entry = {
            "seq": self._seq,
            "time": time.time(),
            "method": method,
            "path": raw_path,
            "headers": lower_headers(headers),
            "body": text,
            "body_encoding": encoding,
            "body_size": len(body),
        }
        if len(recorded) < len(body):
            entry["body_truncated"] = True
        if control:
            entry["control"] = True
        self._entries.append(entry)
        if self._file:
            self._file.write(json.dumps(entry, separators=(",", ":")) + "\n")
            self._file.flush()
        return entry

    def entries(self, include_control=False):
        if include_control:
            return list(self._entries)
        return [e for e in self._entries if not e.get("control")]

    def clear(self):
        self._entries = []

    def close(self):
        if self._file:
            self._file.close()
            self._file = None
