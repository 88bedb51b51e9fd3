"""A child process that prints JSON event lines, as the peers of these tests do."""
import json
import queue
import subprocess
import threading


class Proc:
    """A child process whose JSON lines are collected by a reader thread."""

    def __init__(self, argv, close_timeout=10):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.close_timeout = close_timeout
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line.startswith("{"):
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_for(self, event, timeout=60, **match):
        """The next line whose "event" is |event| and whose other members equal |match|."""
        while True:
            try:
                item = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"no {event} event; seen {self.seen}; stderr: {self.stderr()}")
            if item is None:
                raise AssertionError(
                    f"process ended before {event}; seen {self.seen}; stderr: {self.stderr()}")
            self.seen.append(item)
            if item.get("event") == event and all(item.get(k) == v for k, v in match.items()):
                return item

    def stderr(self):
        if self.proc.poll() is None:
            return "(running)"
        return self.proc.stderr.read()[-2000:]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=self.close_timeout)
            except Exception:
                self.proc.kill()
                self.proc.wait()
