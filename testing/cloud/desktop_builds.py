"""The download host's desktop builds:

  GET /downloads.json           {"build", "desktop": {key: {"url", "sha256", "size"}}}
  GET /downloads.json.minisig   Minisign signature of exactly those bytes (`minisign -S`, the
                                test key pair of testing/keys)
  GET /desktop/<name>           the build archive (ZIP or gzip tar holding "tarnbeck-desktop" at
                                its top level)

Nothing is served until the control call "desktop-builds" names a build; its "url" is relative
("/desktop/<build>/…", appended to the download base). Faults: "tamper" (the manifest changed
after signing), "no_signature" (the signature answers 404), "wrong_digest" (another announced
digest), "no_program" (the archive lacks "tarnbeck-desktop"), "archive_status" (the archive
answers with this HTTP status), "platform_key" (publish under another key).
"""
import hashlib
import io
import json
import tarfile
import zipfile
from pathlib import Path

from aiohttp import web

from testing.cloud.ui_bundle import BundleError, minisign_sign

routes = web.RouteTableDef()


def build_desktop_archive(files, kind):
    out = io.BytesIO()
    if kind == "zip":
        with zipfile.ZipFile(out, "w") as z:
            for name, data in files.items():
                info = zipfile.ZipInfo(name)
                info.external_attr = (0o100755 << 16)
                z.writestr(info, data)
    elif kind == "tar.gz":
        with tarfile.open(fileobj=out, mode="w:gz") as tar:
            for name, data in files.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o755
                tar.addfile(info, io.BytesIO(data))
    else:
        raise BundleError("kind must be zip or tar.gz")
    return out.getvalue()


class DesktopBuilds:
    def __init__(self):
        self.manifest = None
        self.signature = None
        self.archive = None
        self.path = None
        self.no_signature = False
        self.archive_status = 200

    def set(self, build, program, platform_key, kind="zip", tamper=False, no_signature=False,
            wrong_digest=False, no_program=False, archive_status=200, extra_files=None):
        files = {} if no_program else {"tarnbeck-desktop": Path(program).read_bytes()}
        for name, text in (extra_files or {}).items():
            files[name] = text.encode()
        self.archive = build_desktop_archive(files, kind)
        self.path = f"/desktop/{build}/tarnbeck-desktop.{kind}"
        digest = hashlib.sha256(self.archive).hexdigest()
        if wrong_digest:
            digest = hashlib.sha256(self.archive + b"x").hexdigest()
        manifest = {"build": build,
                    "desktop": {platform_key: {"url": self.path, "sha256": digest,
                                               "size": len(self.archive)}}}
        self.manifest = json.dumps(manifest).encode()
        self.signature = minisign_sign(self.manifest, "tarnbeck test downloads manifest")
        if tamper:
            self.manifest = self.manifest.replace(b'"build": "', b'"build": "x', 1)
        self.no_signature = no_signature
        self.archive_status = int(archive_status)
        return {"build": build, "url": self.path, "sha256": digest, "size": len(self.archive)}


def _builds(request):
    return request.app["state"].desktop_builds


@routes.get("/downloads.json")
async def manifest(request):
    b = _builds(request)
    if b.manifest is None:
        return web.Response(status=404, text="no desktop builds")
    return web.Response(body=b.manifest, content_type="application/json")


@routes.get("/downloads.json.minisig")
async def signature(request):
    b = _builds(request)
    if b.signature is None or b.no_signature:
        return web.Response(status=404, text="not found")
    return web.Response(body=b.signature, content_type="text/plain")


@routes.get("/desktop/{name:.+}")
async def archive(request):
    b = _builds(request)
    if b.archive is None or request.path != b.path:
        return web.Response(status=404, text="not found")
    if b.archive_status != 200:
        return web.Response(status=b.archive_status, text="scripted failure")
    return web.Response(body=b.archive, content_type="application/octet-stream")
