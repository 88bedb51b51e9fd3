"""The cloud web application's web-interface bundle for agents, under "/_agent":

  GET /_agent/manifest.json          {"build", "sha256", "size", "commitDate"}
  GET /_agent/manifest.json.minisig  Minisign signature of exactly those bytes, made with
                                     `minisign -S` and the test key pair of testing/keys
  GET /_agent/bundle.tar.gz          the gzip-compressed tar archive

The default bundle is the small web interface in "ui_app/" (sign-in, status, shares with a
folder picker, transfers and sync activity over the agent's local API). The stand-in signs its
default bundle when it starts; the control call "ui-bundle" replaces it
(and signs again). Faults a test can ask for there: a manifest changed after signing
("tamper"), an upper-case digest ("sha256_upper"), another announced size ("size"), symbolic
links and arbitrary member names (such as "../x") in the archive. Status faults and slow or
dropped answers come from scripts, as for every route.
"""
import hashlib
import io
import json
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

from aiohttp import web

KEY_DIR = Path(__file__).resolve().parent.parent / "keys"
SECRET_KEY = KEY_DIR / "ui-release.key"
PUBLIC_KEY = KEY_DIR / "ui-release.pub"
DEFAULT_BUILD = "e2e-ui-0001"
APP_DIR = Path(__file__).resolve().parent / "ui_app"


def app_files():
    """{name: text} of the web interface in APP_DIR, names relative to it with "/"."""
    return {p.relative_to(APP_DIR).as_posix(): p.read_text()
            for p in sorted(APP_DIR.rglob("*")) if p.is_file()}


DEFAULT_FILES = app_files()

routes = web.RouteTableDef()


class BundleError(ValueError):
    pass


def tar_gz(files, links=None):
    """A gzip-compressed tar archive of {name: text} and {name: link target}."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
        for name, target in (links or {}).items():
            info = tarfile.TarInfo(name)
            info.type = tarfile.SYMTYPE
            info.linkname = target
            tar.addfile(info)
    return out.getvalue()


def minisign_sign(data, trusted_comment="tarnbeck test ui manifest"):
    """The Minisign signature file of |data| with the test secret key."""
    if shutil.which("minisign") is None:
        raise BundleError("minisign is not installed (scripts/setup)")
    with tempfile.TemporaryDirectory() as tmp:
        key = Path(tmp) / "key"
        key.write_bytes(SECRET_KEY.read_bytes())  # minisign wants its key file private
        key.chmod(0o600)
        message = Path(tmp) / "manifest.json"
        message.write_bytes(data)
        sig = Path(tmp) / "manifest.json.minisig"
        subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(message), "-x", str(sig),
                        "-t", trusted_comment], check=True, capture_output=True, timeout=30)
        return sig.read_bytes()


class UiBundle:
    """The files the stand-in serves under "/_agent"."""

    def __init__(self):
        self.signature = None  # None: no signing tool; the signature answers 503
        try:
            self.set()
        except BundleError:
            self.set(sign=False)

    def set(self, build=DEFAULT_BUILD, files=None, links=None, sha256_upper=False, size=None,
            commit_date="2026-01-01T00:00:00Z", tamper=False, sign=True):
        files = DEFAULT_FILES if files is None else files
        if not isinstance(files, dict) or not all(isinstance(v, str) for v in files.values()):
            raise BundleError("files must map names to texts")
        if links is not None and not isinstance(links, dict):
            raise BundleError("links must map names to targets")
        self.archive = tar_gz(files, links)
        digest = hashlib.sha256(self.archive).hexdigest()
        manifest = {"build": build, "sha256": digest.upper() if sha256_upper else digest,
                    "size": len(self.archive) if size is None else size}
        if commit_date is not None:
            manifest["commitDate"] = commit_date
        self.manifest = json.dumps(manifest).encode()
        self.signature = minisign_sign(self.manifest) if sign else None
        if tamper:  # after signing: the signature no longer matches
            self.manifest = self.manifest.replace(build.encode(), (build + "x").encode(), 1)
        self.info = manifest


def _bundle(request):
    return request.app["state"].ui_bundle


@routes.get("/_agent/manifest.json")
async def manifest(request):
    return web.Response(body=_bundle(request).manifest, content_type="application/json")


@routes.get("/_agent/manifest.json.minisig")
async def signature(request):
    body = _bundle(request).signature
    if body is None:
        return web.Response(status=503, text="minisign is not installed (scripts/setup)")
    return web.Response(body=body, content_type="text/plain")


@routes.get("/_agent/bundle.tar.gz")
async def bundle(request):
    return web.Response(body=_bundle(request).archive, content_type="application/gzip")
