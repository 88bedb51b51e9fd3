"""The object store behind presigned URLs.

Objects live in memory under "/objects/<key>". Every request must carry a signature that the
stand-in minted (presign): an HMAC-SHA256, under a key drawn afresh for every run, over the
method, the path as sent, the signing time and the lifetime. The query string looks like an S3
presigned URL, but the scheme is our own:

  /objects/<key>?X-Amz-Algorithm=TARNBECK-HMAC-SHA256&X-Amz-Date=20250101T120000Z
                &X-Amz-Expires=900&X-Amz-Signature=<64 hex digits>

An altered signature, path, date or lifetime, a method other than the signed one (HEAD is
accepted on a URL signed for GET) and a URL whose lifetime has passed are refused with 403.
Answers follow S3: PUT needs Content-Length and answers with the ETag (the quoted hex MD5 of
the body); GET honours a single byte range (206 with Content-Range, 416 when it cannot be
satisfied); errors are small XML documents with a Code and a Message.
"""
import calendar
import hashlib
import hmac
import secrets
import time
import urllib.parse
from email.utils import formatdate
from xml.sax.saxutils import escape

from aiohttp import web

PREFIX = "/objects/"
ALGORITHM = "TARNBECK-HMAC-SHA256"
DATE_FORMAT = "%Y%m%dT%H%M%SZ"


def s3_error(status, code, message, headers=None):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f"<Error><Code>{escape(code)}</Code><Message>{escape(message)}</Message></Error>")
    return web.Response(status=status, text=body, content_type="application/xml",
                        headers=headers)


class Signer:
    def __init__(self, key=None):
        self._key = key if key is not None else secrets.token_bytes(32)

    def signature(self, method, path, date, expires):
        text = f"{ALGORITHM}\n{method}\n{path}\n{date}\n{expires}"
        return hmac.new(self._key, text.encode(), hashlib.sha256).hexdigest()

    def presign(self, base_url, method, key, expires, now=None):
        """A URL for |method| on object |key|, valid for |expires| seconds from |now|.

        Returns (url, expires_at) with expires_at in whole seconds since the epoch."""
        signed_at = int(time.time() if now is None else now)
        date = time.strftime(DATE_FORMAT, time.gmtime(signed_at))
        path = PREFIX + urllib.parse.quote(key, safe="/-_.~")
        method = method.upper()
        query = urllib.parse.urlencode([
            ("X-Amz-Algorithm", ALGORITHM),
            ("X-Amz-Date", date),
            ("X-Amz-Expires", str(expires)),
            ("X-Amz-Signature", self.signature(method, path, date, expires)),
        ])
        return f"{base_url}{path}?{query}", signed_at + expires

    def check(self, request):
        """None when |request| carries a valid signature for its method, else a 403 answer."""
        query = request.query
        names = ("X-Amz-Algorithm", "X-Amz-Date", "X-Amz-Expires", "X-Amz-Signature")
        if any(len(query.getall(n, [])) != 1 for n in names):
            return s3_error(403, "AccessDenied",
                            "Query-string authentication needs each of " + ", ".join(names))
        if query["X-Amz-Algorithm"] != ALGORITHM:
            return s3_error(403, "AccessDenied", "Unsupported signing algorithm")
        date, expires_text = query["X-Amz-Date"], query["X-Amz-Expires"]
        try:
            signed_at = calendar.timegm(time.strptime(date, DATE_FORMAT))
            expires = int(expires_text)
            if str(expires) != expires_text or expires < 0:
                raise ValueError(expires_text)
        except ValueError:
            return s3_error(403, "AccessDenied", "Malformed X-Amz-Date or X-Amz-Expires")
        path = request.raw_path.split("?", 1)[0]
        given = query["X-Amz-Signature"]
        methods = [request.method] + (["GET"] if request.method == "HEAD" else [])
        if not any(hmac.compare_digest(given, self.signature(m, path, date, expires))
                   for m in methods):
            return s3_error(403, "SignatureDoesNotMatch",
                            "The request signature we calculated does not match the signature "
                            "you provided")
        if time.time() >= signed_at + expires:
            return s3_error(403, "AccessDenied", "Request has expired")
        return None


class StoredObject:
    def __init__(self, data, content_type):
        self.data = data
        self.content_type = content_type
        self.etag = '"' + hashlib.md5(data).hexdigest() + '"'
        self.modified = time.time()


def parse_range(header, size):
    """Returns None (serve the whole object), (start, end) inclusive, or "unsatisfiable".

    One byte range is honoured; a malformed or multi-range header is ignored, as HTTP allows."""
    value = header.strip()
    if not value.startswith("bytes=") or "," in value:
        return None
    first, sep, last = value[len("bytes="):].partition("-")
    first, last = first.strip(), last.strip()
    if not sep or (first and not first.isdigit()) or (last and not last.isdigit()):
        return None
    if not first:
        if not last:
            return None
        length = int(last)
        if length == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - length), size - 1
    start = int(first)
    if last and int(last) < start:
        return None
    if start >= size:
        return "unsatisfiable"
    end = int(last) if last else size - 1
    return start, min(end, size - 1)


class ObjectStore:
    def __init__(self, signer):
        self.signer = signer
        self.objects = {}
        self.in_flight = 0  # requests under PREFIX being answered (held and delayed ones too)
        self.peak_in_flight = 0

    def clear(self):
        self.objects = {}
        self.peak_in_flight = self.in_flight

    def started(self):
        self.in_flight += 1
        self.peak_in_flight = max(self.peak_in_flight, self.in_flight)

    def ended(self):
        self.in_flight -= 1

    def describe(self):
        return [{"key": k, "size": len(o.data), "etag": o.etag}
                for k, o in sorted(self.objects.items())]

    @staticmethod
    def _key(request):
        raw = request.raw_path.split("?", 1)[0]
        return urllib.parse.unquote(raw[len(PREFIX):])

    def _object_headers(self, obj):
        return {
            "ETag": obj.etag,
            "Accept-Ranges": "bytes",
            "Content-Type": obj.content_type,
            "Last-Modified": formatdate(obj.modified, usegmt=True),
        }

    async def put(self, request):
        refused = self.signer.check(request)
        if refused is not None:
            return refused
        if request.content_length is None:
            return s3_error(411, "MissingContentLength",
                            "You must provide the Content-Length HTTP header.")
        data = await request.read()
        content_type = request.headers.get("Content-Type", "application/octet-stream")
        obj = StoredObject(data, content_type)
        self.objects[self._key(request)] = obj
        return web.Response(status=200, headers={"ETag": obj.etag})

    async def get(self, request):
        refused = self.signer.check(request)
        if refused is not None:
            return refused
        obj = self.objects.get(self._key(request))
        if obj is None:
            return s3_error(404, "NoSuchKey", "The specified key does not exist.")
        headers = self._object_headers(obj)
        size = len(obj.data)
        wanted = parse_range(request.headers.get("Range", ""), size)
        if wanted == "unsatisfiable":
            return s3_error(416, "InvalidRange", "The requested range is not satisfiable",
                            headers={"Content-Range": f"bytes */{size}"})
        if wanted is None:
            return web.Response(status=200, body=obj.data, headers=headers)
        start, end = wanted
        headers["Content-Range"] = f"bytes {start}-{end}/{size}"
        return web.Response(status=206, body=obj.data[start:end + 1], headers=headers)

    async def delete(self, request):
        refused = self.signer.check(request)
        if refused is not None:
            return refused
        self.objects.pop(self._key(request), None)
        return web.Response(status=204)

    def add_routes(self, app):
        route = PREFIX + "{key:.+}"
        app.router.add_put(route, self.put)
        app.router.add_get(route, self.get, allow_head=False)
        app.router.add_route("HEAD", route, self.get)
        app.router.add_delete(route, self.delete)
