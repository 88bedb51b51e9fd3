"""A client of an agent's pipe (a Unix domain socket; one request per connection,
newline-delimited JSON both ways), shared by the end-to-end tests, the benchmark and the demo."""
import json
import socket
from pathlib import Path


def pipe_socket_path(runtime_dir):
    """Where an agent run with XDG_RUNTIME_DIR=|runtime_dir| serves its pipe."""
    return Path(runtime_dir) / "tarnbeck" / "tarnbeck-agent.sock"


class PipeClient:
    """One connection to an agent's pipe."""

    def __init__(self, path, timeout=120):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(str(path))
        self.buffer = b""

    def send(self, record):
        self.sock.sendall(json.dumps(record).encode() + b"\n")

    def read(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the agent closed the pipe")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def until_end(self, on_progress=None):
        """Reads lines up to the final one (anything but "progress"); returns (progress lines,
        last). |on_progress| is called with each progress line as it arrives."""
        progress = []
        while True:
            record = self.read()
            if record.get("type") != "progress":
                return progress, record
            progress.append(record)
            if on_progress:
                on_progress(record)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def pipe_request(path, record, timeout=120, on_progress=None):
    """Sends |record| on a connection of its own; returns (progress lines, last line)."""
    with PipeClient(path, timeout) as client:
        client.send(record)
        return client.until_end(on_progress)
