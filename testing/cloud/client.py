"""Starting the stand-in from Python and talking to its control API (standard library only).

Used by the end-to-end fixtures (testing/e2e/conftest.py) and by scripts/demo:

    with StandIn.start(work_dir) as cloud:
        cloud.script("GET", "/api/health", [{"status": 503}])
        status, headers, body = cloud.request("GET", "/api/health")
        entries = cloud.journal()

The process runs in a session of its own and is stopped (SIGTERM, then SIGKILL of its whole
process group) by stop() or at the end of the with-block.
"""
import json
import os
import signal
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# Loopback only: never route through a proxy named in the environment.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class StandInError(RuntimeError):
    pass


class StandIn:
    def __init__(self, proc, info, work_dir, ssl_context=None):
        self.proc = proc
        self.ssl_context = ssl_context
        self.info = info
        self.work_dir = Path(work_dir)
        self.url = info["url"]
        self.port = info["port"]
        self.journal_path = self.work_dir / "journal.jsonl"
        self.log_path = self.work_dir / "stand-in.log"

    @classmethod
    def start(cls, work_dir, api_version=None, tls_cert=None, tls_key=None, timeout=30.0,
              extra_args=(), host="127.0.0.1"):
        """Starts the stand-in on a free port of |host| (loopback by default); files go into
        |work_dir|."""
        work_dir = Path(work_dir)
        work_dir.mkdir(parents=True, exist_ok=True)
        ready = work_dir / "ready.json"
        ready.unlink(missing_ok=True)
        args = [PYTHON, "-m", "testing.cloud", "--host", host, "--port", "0",
                "--ready-file", str(ready), "--journal", str(work_dir / "journal.jsonl"),
                "--parent-pid", str(os.getpid())]
        if api_version is not None:
            args += ["--api-version", api_version]
        if tls_cert:
            args += ["--tls-cert", str(tls_cert), "--tls-key", str(tls_key)]
        args += list(extra_args)
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        log = open(work_dir / "stand-in.log", "ab")
        try:
            proc = subprocess.Popen(args, cwd=SOURCE_DIR, env=env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        finally:
            log.close()
        deadline = time.monotonic() + timeout
        while not ready.exists():
            if proc.poll() is not None:
                raise StandInError(f"stand-in exited with {proc.returncode}: "
                                   + (work_dir / "stand-in.log").read_text(errors="replace"))
            if time.monotonic() > deadline:
                kill_group(proc)
                raise StandInError(f"stand-in not ready after {timeout} s")
            time.sleep(0.02)
        context = ssl.create_default_context(cafile=str(tls_cert)) if tls_cert else None
        return cls(proc, json.loads(ready.read_text()), work_dir, context)

    def stop(self):
        kill_group(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # Plain HTTP against the stand-in (tests use it to act as a client would).
    def request(self, method, path_or_url, body=None, headers=None, timeout=10.0):
        """Returns (status, headers, body bytes); HTTP errors are answers, not exceptions."""
        url = path_or_url if "://" in path_or_url else self.url + path_or_url
        data = body.encode() if isinstance(body, str) else body
        req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
        try:
            opener = _OPENER
            if self.ssl_context is not None:
                opener = urllib.request.build_opener(
                    urllib.request.ProxyHandler({}),
                    urllib.request.HTTPSHandler(context=self.ssl_context))
            with opener.open(req, timeout=timeout) as resp:
                return resp.status, resp.headers, resp.read()
        except urllib.error.HTTPError as e:
            with e:
                return e.code, e.headers, e.read()

    # The control API (testing/cloud/control.py).
    def control(self, method, path, payload=None):
        body = None if payload is None else json.dumps(payload)
        status, _, data = self.request(method, "/_control/" + path, body,
                                       {"Content-Type": "application/json"})
        answer = json.loads(data)
        if status != 200:
            raise StandInError(f"control {path}: {status} {answer}")
        return answer

    def script(self, method, path, steps):
        self.control("POST", "script", {"method": method, "path": path, "steps": steps})

    def add_schema_resources(self, resources):
        """Adds the resources {name: resource} to the discovery schema (see api_commands.py)."""
        self.control("POST", "schema-resources", {"resources": resources})

    def set_agent_builds(self, **members):
        """Publishes one agent build under "/binaries" (see agent_builds.py)."""
        return self.control("POST", "agent-builds", members)["build"]

    def set_desktop_builds(self, **members):
        """Publishes one desktop build in "downloads.json" (see desktop_builds.py)."""
        return self.control("POST", "desktop-builds", members)["build"]

    def set_ui_bundle(self, **members):
        """Replaces the "/_agent" bundle (see ui_bundle.py); returns the manifest's members."""
        return self.control("POST", "ui-bundle", members)["manifest"]

    def journal(self, include_control=False):
        return self.control("GET", "journal" + ("?all=1" if include_control else ""))["entries"]

    def presign(self, method, key, expires=900):
        return self.control("POST", "presign",
                            {"method": method, "key": key, "expires": expires})["url"]

    def set_api_version(self, version):
        self.control("POST", "api-version", {"version": version})

    def release(self, name):
        """Lets the requests held by script steps {"hold": name} go on."""
        self.control("POST", "release", {"name": name})

    def revoke_token(self, token):
        """From now on "/api" requests that carry |token| (X-Endpoint-Token or bearer) are
        answered with 401."""
        self.control("POST", "revoke-token", {"token": token})

    # The signaling WebSocket (testing/cloud/signaling.py).
    def set_heartbeat_answer(self, endpoint, **members):
        """Members put into the endpoint's later heartbeat answers (None leaves one out)."""
        self.control("POST", "heartbeat-answer", {"endpoint": endpoint, "members": members})

    def set_peer_binding(self, endpoint, challenge, signature):
        """The organisation-signed peer binding listed in the endpoint's records."""
        self.control("POST", "peer-binding",
                     {"endpoint": endpoint, "challenge": challenge, "signature": signature})

    def signaling_push(self, endpoint, connect_timeout=60, **frame):
        """One frame to the endpoint's newest connection: text=..., binary_base64=...,
        ping=payload or pad_text=n. Waits up to |connect_timeout| seconds (0: not at all) for the
        endpoint to be connected first: an agent on a loaded machine may still be connecting."""
        if connect_timeout:
            self.wait_signaling(endpoint=endpoint, connected=True, timeout=connect_timeout)
        self.control("POST", "signaling/push", dict(frame, endpoint=endpoint))

    def set_signaling_pongs(self, enabled):
        self.control("POST", "signaling/pongs", {"enabled": enabled})

    def set_signaling_relay(self, dropped=(), held=()):
        """Connect message kinds ("connect-request", "connect-response") the signaling relay drops
        instead of passing them to their "targetEndpointId", and kinds it holds back until
        release_held_relay()."""
        self.control("POST", "signaling/relay", {"dropped": list(dropped), "held": list(held)})

    def release_held_relay(self):
        """Relays the held connect messages in the order received; returns their count."""
        return self.control("POST", "signaling/relay/release")["count"]

    def script_signaling_upgrades(self, statuses):
        """The next upgrades get these HTTP statuses, one each (401, 403, 404, 503, ...)."""
        self.control("POST", "signaling/upgrades", {"statuses": list(statuses)})

    def set_signaling_token(self, endpoint, token):
        self.control("POST", "signaling/token", {"endpoint": endpoint, "token": token})

    def drop_signaling(self, endpoint):
        self.control("POST", "signaling/drop", {"endpoint": endpoint})

    def close_signaling(self, endpoint, code=1000, reason=""):
        self.control("POST", "signaling/close",
                     {"endpoint": endpoint, "code": code, "reason": reason})

    def signaling_connected(self, endpoint):
        return self.control("GET", "signaling/status?endpoint=" + endpoint)["connected"]

    def signaling_frames(self, endpoint=None):
        path = "signaling/frames" + ("?endpoint=" + endpoint if endpoint else "")
        return self.control("GET", path)["frames"]

    def wait_signaling(self, timeout=60, **filters):
        """Waits until a journaled frame matches (endpoint=, direction="in"/"out", type=,
        contains=, after=seq) and returns the matching frames; with endpoint= and connected=bool
        waits for that connection state. Raises StandInError when nothing matched in time."""
        body = dict(filters, timeout=timeout)
        status, _, data = self.request("POST", "/_control/signaling/wait", json.dumps(body),
                                       {"Content-Type": "application/json"},
                                       timeout=timeout + 10)
        if status != 200:
            raise StandInError(f"signaling wait {filters}: {status} {data!r}")
        return json.loads(data)["frames"]

    def endpoint_request(self, endpoint, request_id, protocol, request, epk_auth=None):
        """Pushes an "endpoint-request" frame, as the cloud relays a request of its web
        application; "epkAuth" is left out when |epk_auth| is None."""
        frame = {"type": "endpoint-request", "requestId": request_id, "protocol": protocol,
                 "request": request}
        if epk_auth is not None:
            frame["epkAuth"] = epk_auth
        self.signaling_push(endpoint, text=json.dumps(frame))

    def endpoint_response(self, endpoint, request_id, timeout=60):
        """The "response" of the journaled "endpoint-response" the agent sent for
        |request_id| (the first one); raises StandInError when none came in time."""
        needle = json.dumps(request_id)
        for frame in self.wait_signaling(timeout=timeout, endpoint=endpoint, direction="in",
                                         contains='"requestId":' + needle):
            message = json.loads(frame["data"])
            if message.get("type") == "endpoint-response" and \
                    message.get("requestId") == request_id:
                return message["response"]
        raise StandInError(f"no endpoint-response for {request_id}")

    def relay(self, endpoint, request_id, protocol, request, epk_auth=None, timeout=60):
        """endpoint_request, then the answer's "response"."""
        self.endpoint_request(endpoint, request_id, protocol, request, epk_auth)
        return self.endpoint_response(endpoint, request_id, timeout)

    def objects(self):
        return self.control("GET", "objects")["objects"]

    def peak_object_requests(self):
        """The most object-store requests answered at once since the last reset."""
        return self.control("GET", "objects")["peakInFlight"]

    def reset(self):
        self.control("POST", "reset", {})


def kill_group(proc, grace=5.0):
    """SIGTERM to the process group of |proc| (started with start_new_session), SIGKILL after
    |grace| seconds; reaps |proc|."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    # Anything the process left in its group. Once the process is reaped its number can go to a
    # new process (another test's program, in a session of its own), whose group then bears the
    # same number: a live process with that number means nothing of ours is left in it.
    if proc.poll() is None or not os.path.exists(f"/proc/{proc.pid}"):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    if proc.poll() is None:
        proc.wait()
