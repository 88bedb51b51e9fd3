"""The download host's agent builds:

  GET /binaries.json           {"schema_version", "build", "commit", "commit_date", "platforms":
                               {key: {"url", "sha256", "size"}}}
  GET /binaries.json.minisig   Minisign signature of exactly those bytes (`minisign -S`, the
                               test key pair of testing/keys)
  GET /binaries/<name>         the build archive (ZIP or gzip tar holding "tarnbeck-agent"),
                               sent without Content-Length so only the byte count can judge it

The archive "kind" is "tar.gz" (the default) or "zip"; two more kinds are forms an installer
must refuse although the manifest vouches for their digest: "tar" (not compressed) and
"zip-without-directory" (a ZIP cut off where its central directory begins).

Nothing is served until the control call "agent-builds" names a build. Faults: "tamper" (the
manifest changed after signing), "no_signature" (the signature answers 404), "body_delta"
(bytes added to or cut from the served body), "wrong_digest" (another announced digest).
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


def build_archive(program: bytes, kind: str, ui_files=None) -> bytes:
    out = io.BytesIO()
    files = {"tarnbeck-agent": program}
    for name, text in (ui_files or {}).items():
        files["ui/" + name] = text.encode()
    if kind in ("zip", "zip-without-directory"):
        with zipfile.ZipFile(out, "w") as z:
            for name, data in files.items():
                info = zipfile.ZipInfo(name)
                info.external_attr = (0o755 << 16)
                z.writestr(info, data)
        if kind == "zip-without-directory":
            whole = out.getvalue()
            return whole[:whole.index(b"PK\x01\x02")]
    elif kind in ("tar.gz", "tar"):
        with tarfile.open(fileobj=out, mode="w:gz" if kind == "tar.gz" else "w") as tar:
            for name, data in files.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o755
                tar.addfile(info, io.BytesIO(data))
    else:
        raise BundleError("kind must be zip, tar.gz, tar or zip-without-directory")
    return out.getvalue()


class AgentBuilds:
    def __init__(self):
        self.manifest = None
        self.signature = None
        self.archive = None
        self.name = None
        self.body_delta = 0
        self.no_signature = False

    def set(self, build, program, platform_key, kind="tar.gz", tamper=False, no_signature=False,
            body_delta=0, wrong_digest=False, ui_files=None):
        data = Path(program).read_bytes()
        self.archive = build_archive(data, kind, ui_files)
        self.name = f"{build}/tarnbeck-agent.{kind}"
        digest = hashlib.sha256(self.archive).hexdigest()
        if wrong_digest:
            digest = hashlib.sha256(self.archive + b"x").hexdigest()
        manifest = {"schema_version": 1, "build": build, "commit": "", "commit_date": "",
                    "platforms": {platform_key: {"url": self.name, "sha256": digest,
                                                 "size": len(self.archive)}}}
        self.manifest = json.dumps(manifest).encode()
        self.signature = minisign_sign(self.manifest, "tarnbeck test agent manifest")
        if tamper:
            self.manifest = self.manifest.replace(b'"schema_version": 1', b'"schema_version": 2')
        self.no_signature = no_signature
        self.body_delta = int(body_delta)
        return {"build": build, "url": self.name, "sha256": digest, "size": len(self.archive)}


def _builds(request):
    return request.app["state"].agent_builds


@routes.get("/binaries.json")
async def manifest(request):
    b = _builds(request)
    if b.manifest is None:
        return web.Response(status=404, text="no agent builds")
    return web.Response(body=b.manifest, content_type="application/json")


@routes.get("/binaries.json.minisig")
async def signature(request):
    b = _builds(request)
    if b.signature is None or b.no_signature:
        return web.Response(status=404, text="not found")
    return web.Response(body=b.signature, content_type="text/plain")


@routes.get("/binaries/{name:.+}")
async def binary(request):
    b = _builds(request)
    if b.archive is None or request.match_info["name"] != b.name:
        return web.Response(status=404, text="not found")
    body = b.archive
    if b.body_delta > 0:
        body = body + b"\0" * b.body_delta
    elif b.body_delta < 0:
        body = body[:b.body_delta]
    response = web.StreamResponse(status=200)
    response.content_type = "application/octet-stream"
    response.enable_chunked_encoding()
    await response.prepare(request)
    await response.write(body)
    await response.write_eof()
    return response
