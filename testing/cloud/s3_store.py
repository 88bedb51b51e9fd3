"""An S3-compatible object store for the stand-in: the npm package s3rver on loopback.

When a test switches it on (control call "s3rver"), every URL the stand-in presigns for the
object store (the "/api" presign routes and the control presign) points at s3rver instead of
the stand-in's own signed store, signed with AWS Signature Version 4 by botocore under s3rver's
fixed credentials, in path style: http://127.0.0.1:<port>/<bucket>/<key>?X-Amz-... Each switch
on uses a new, empty bucket, so a reset forgets the objects as it does for the own store.

s3rver checks a URL's expiry and honours byte ranges; faults (status sequences, stalls, cut
bodies) are only injected on the stand-in's own store, whose scripts s3rver never sees.

The process starts on the first switch on, lives as long as the stand-in, and stops when the
stand-in closes its standard input (or dies).
"""
import json
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

INTEROP = Path(__file__).resolve().parents[1] / "interop"
RUNNER = Path(__file__).resolve().parent / "s3rver_run.cjs"
# s3rver's documented credentials; it refuses other access keys.
ACCESS_KEY = "S3RVER"
SECRET_KEY = "S3RVER"
REGION = "us-east-1"


class S3rverUnavailable(Exception):
    pass


def _node():
    bundled = INTEROP / "node_modules" / ".bin" / "node"
    if bundled.exists():
        return str(bundled)
    found = shutil.which("node")
    if found:
        return found
    raise S3rverUnavailable("no Node.js binary (testing/interop/node_modules/.bin/node)")


class S3rver:
    """One s3rver process and the SigV4 presigner for its current bucket."""

    def __init__(self):
        self._process = None
        self._dir = None
        self._client = None
        self.endpoint = ""
        self.bucket = ""
        self._buckets = 0

    def start(self):
        """Starts the process once. Raises S3rverUnavailable with the reason."""
        if self._process is not None and self._process.poll() is None:
            return
        if not (INTEROP / "node_modules" / "s3rver").is_dir():
            raise S3rverUnavailable("npm package s3rver not installed (run scripts/setup --tests)")
        try:
            import botocore.config
            import botocore.session
        except ImportError as e:
            raise S3rverUnavailable(f"python3-botocore missing: {e}") from None
        self._dir = tempfile.mkdtemp(prefix="tarnbeck-s3rver-")
        errors = Path(self._dir) / "stderr.txt"
        with open(errors, "w", encoding="utf-8") as err:
            self._process = subprocess.Popen(
                [_node(), str(RUNNER), str(Path(self._dir) / "data")], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=err, text=True)
        line = self._process.stdout.readline()
        try:
            info = json.loads(line)
        except ValueError:
            self._process.wait(timeout=10)
            reason = errors.read_text(encoding="utf-8", errors="replace").strip()
            self.close()
            raise S3rverUnavailable(f"s3rver did not start: {line.strip()} {reason}") from None
        self.endpoint = f"http://127.0.0.1:{info['port']}"
        session = botocore.session.get_session()
        self._client = session.create_client(
            "s3", region_name=REGION, endpoint_url=self.endpoint,
            aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY,
            config=botocore.config.Config(signature_version="s3v4",
                                          s3={"addressing_style": "path"}))

    def new_bucket(self):
        """Creates and selects a new empty bucket (blocking: call off the event loop)."""
        self._buckets += 1
        name = f"tarnbeck-{self._buckets}"
        self._client.create_bucket(Bucket=name)
        self.bucket = name
        return name

    def presign(self, method, key, expires, now=None):
        """(url, expires_at) for |method| on |key| in the current bucket, SigV4-signed."""
        operation = {"GET": "get_object", "HEAD": "head_object", "PUT": "put_object",
                     "DELETE": "delete_object"}[method.upper()]
        url = self._client.generate_presigned_url(
            operation, Params={"Bucket": self.bucket, "Key": key}, ExpiresIn=expires)
        signed_at = int(time.time() if now is None else now)
        return url, signed_at + expires

    def close(self):
        if self._process is not None:
            try:
                self._process.stdin.close()
                self._process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self._process.kill()
                self._process.wait()
            self._process = None
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None
