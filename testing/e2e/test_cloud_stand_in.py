"""The cloud stand-in as a plain HTTP client sees it: the ground the other end-to-end tests
stand on."""
import base64
import datetime
import hashlib
import http.client
import json
import socket
import ssl
import threading
import time
import urllib.parse

import pytest

from testing.cloud.client import StandIn

VERSION_HEADER = "X-Tarnbeck-API-Version"


def get_json(cloud, method, path, **kw):
    status, headers, body = cloud.request(method, path, **kw)
    return status, headers, json.loads(body)


def raw_exchange(cloud, request_bytes, timeout=10):
    """Sends raw bytes and reads until the server closes; returns what came back."""
    with socket.create_connection(("127.0.0.1", cloud.port), timeout=timeout) as s:
        s.sendall(request_bytes)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def test_health_answers_in_the_envelope_with_the_version_header(cloud):
    status, headers, body = get_json(cloud, "GET", "/api/health")
    assert status == 200
    assert body == {"success": True, "data": {"status": "ok"}}
    assert headers[VERSION_HEADER] == "1.0.0"


def test_unknown_api_route_is_an_envelope_error_with_the_version_header(cloud):
    status, headers, body = get_json(cloud, "GET", "/api/no/such/route")
    assert status == 404
    assert body["success"] is False and body["error"] and body["code"] == "NOT_FOUND"
    assert headers[VERSION_HEADER] == "1.0.0"
    status, headers, body = get_json(cloud, "DELETE", "/api/health")
    assert status == 405 and body["success"] is False
    assert headers[VERSION_HEADER] == "1.0.0"


def test_version_header_only_under_api_and_changeable(tmp_path):
    with StandIn.start(tmp_path / "c", api_version="2.0.0") as cloud:
        assert cloud.request("GET", "/api/health")[1][VERSION_HEADER] == "2.0.0"
        url = cloud.presign("GET", "missing")
        status, headers, _ = cloud.request("GET", url)
        assert status == 404 and VERSION_HEADER not in headers
        cloud.set_api_version("1.7.3")
        assert cloud.request("GET", "/api/health")[1][VERSION_HEADER] == "1.7.3"
        cloud.set_api_version(None)
        assert VERSION_HEADER not in cloud.request("GET", "/api/health")[1]
        cloud.reset()
        assert cloud.request("GET", "/api/health")[1][VERSION_HEADER] == "2.0.0"


def test_journal_records_every_request(cloud):
    cloud.request("POST", "/api/endpoints/heartbeat?x=1&y=%20", body='{"a":1}',
                  headers={"X-Endpoint-Token": "tok-123", "Content-Type": "application/json"})
    cloud.request("PUT", "/api/anything", body=b"\xff\x00\x01")
    entries = cloud.journal()
    assert [(e["method"], e["path"]) for e in entries] == [
        ("POST", "/api/endpoints/heartbeat?x=1&y=%20"), ("PUT", "/api/anything")]
    first, second = entries
    assert first["headers"]["x-endpoint-token"] == "tok-123"
    assert first["headers"]["content-type"] == "application/json"
    assert (first["body"], first["body_encoding"]) == ('{"a":1}', "text")
    assert (second["body"], second["body_encoding"]) == (
        base64.b64encode(b"\xff\x00\x01").decode(), "base64")
    assert first["time"] <= second["time"] and first["seq"] < second["seq"]

    # The file holds every request, control calls included, one JSON object a line.
    lines = [json.loads(line) for line in cloud.journal_path.read_text().splitlines()]
    assert [e["path"] for e in lines if not e.get("control")] == [e["path"] for e in entries]
    assert any(e.get("control") for e in lines)
    assert cloud.journal_path.stat().st_mode & 0o777 == 0o600

    cloud.reset()
    assert cloud.journal() == []


def test_scripted_statuses_are_served_in_order_then_the_real_route(cloud):
    cloud.script("GET", "/api/health", [
        {"status": 503},
        {"status": 503, "json": {"success": False, "error": "busy", "code": "BUSY"}},
        {"status": 200, "json": {"success": True, "data": "scripted"}},
    ])
    seen = [get_json(cloud, "GET", "/api/health") for _ in range(4)]
    assert [s for s, _, _ in seen] == [503, 503, 200, 200]
    assert seen[0][2] == {"success": False, "error": "Service Unavailable"}
    assert seen[1][2] == {"success": False, "error": "busy", "code": "BUSY"}
    assert seen[2][2] == {"success": True, "data": "scripted"}
    assert seen[3][2] == {"success": True, "data": {"status": "ok"}}
    assert all(h[VERSION_HEADER] == "1.0.0" for _, h, _ in seen)
    assert len(cloud.journal()) == 4


def test_script_patterns_methods_headers_and_bodies(cloud):
    cloud.script("PATCH", "/api/transfers/*/status", [
        {"status": 409, "body": "<html>nope</html>",
         "headers": {"Content-Type": "text/html", VERSION_HEADER: None, "X-Extra": "1"}},
        {"status": 401, "headers": {VERSION_HEADER: "3"}},
    ])
    assert cloud.request("GET", "/api/transfers/t1/status")[0] == 405  # other method: the real routes
    status, headers, body = cloud.request("PATCH", "/api/transfers/t1/status", body="{}")
    assert (status, body) == (409, b"<html>nope</html>")
    assert headers["Content-Type"] == "text/html" and headers["X-Extra"] == "1"
    assert VERSION_HEADER not in headers
    status, headers, _ = cloud.request("PATCH", "/api/transfers/a/b/status", body="{}")
    assert (status, headers[VERSION_HEADER]) == (401, "3")
    assert cloud.control("GET", "scripts")["scripts"] == []


def test_bad_scripts_are_refused(cloud):
    for bad in ([{"status": 99}], [{"bogus": 1}], [{"json": 1, "body": "x"}],
                [{"stall_after": 1}], "not-a-list", [{"delay": -1}]):
        status, _, body = cloud.request("POST", "/_control/script", body=json.dumps(
            {"method": "GET", "path": "/api/x", "steps": bad}))
        assert status == 400 and json.loads(body)["error"], bad


def test_scripted_delay_and_dropped_connection(cloud):
    cloud.script("GET", "/api/health", [{"delay": 0.3}, {"drop": True}])
    start = time.monotonic()
    assert cloud.request("GET", "/api/health")[0] == 200
    assert time.monotonic() - start >= 0.3
    assert raw_exchange(cloud, b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n") == b""
    assert [e["path"] for e in cloud.journal()] == ["/api/health", "/api/health"]


def test_held_request_waits_for_its_release_and_revoked_tokens_get_401(cloud):
    cloud.script("GET", "/api/health", [{"hold": "gate"}])
    answers = []
    waiter = threading.Thread(target=lambda: answers.append(cloud.request("GET", "/api/health")))
    waiter.start()
    # Journaled on arrival, but unanswered until released.
    deadline = time.monotonic() + 10
    while not cloud.journal() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [e["path"] for e in cloud.journal()] == ["/api/health"]
    assert answers == []
    cloud.release("gate")
    waiter.join(10)
    assert answers and answers[0][0] == 200
    # A release that comes first lets the request through at once.
    cloud.release("early")
    cloud.script("GET", "/api/health", [{"hold": "early"}])
    assert cloud.request("GET", "/api/health")[0] == 200

    cloud.revoke_token("old")
    status, _, body = get_json(cloud, "GET", "/api/endpoints/peers",
                               headers={"Authorization": "Bearer old"})
    assert (status, body["code"]) == (401, "UNAUTHORIZED")
    assert get_json(cloud, "GET", "/api/endpoints/peers",
                    headers={"Authorization": "Bearer new"})[0] == 200
    assert cloud.request("GET", "/api/health", headers={"Authorization": "Bearer old"})[0] == 401
    assert cloud.request("GET", "/api/health", headers={"X-Endpoint-Token": "old"})[0] == 401
    assert cloud.request("GET", "/api/health", headers={"X-Endpoint-Token": "new"})[0] == 200
    for bad in ({"name": ""}, {}):
        assert cloud.request("POST", "/_control/release", body=json.dumps(bad))[0] == 400
    assert cloud.request("POST", "/_control/revoke-token", body=json.dumps({}))[0] == 400


def test_sign_in_page_approves_a_code_for_both_polls(cloud):
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    codes = [get_json(cloud, "POST", "/api/auth/device-code", body=b"{}")[2]["data"]
             for _ in range(2)]
    assert [(c["deviceCode"], c["userCode"]) for c in codes] == [("dc-1", "ABCD-1234"),
                                                                ("dc-2", "ABCD-1235")]
    assert codes[0]["verificationUrl"] == cloud.url + "/device"

    def register(code):
        body = json.dumps({"deviceCode": code, "endpointName": "box",
                           "endpointType": "desktop"}).encode()
        return get_json(cloud, "POST", "/api/endpoints/register-device-code", body=body)[2]["data"]

    # Polls before the approval: one endpoint for the code, however often it is asked.
    pending = [register("dc-1") for _ in range(3)]
    assert {p["status"] for p in pending} == {"registered"}
    assert len({p["endpoint"]["id"] for p in pending}) == 1
    assert [p["reused"] for p in pending] == [False, True, True]
    assert len(get_json(cloud, "GET", "/api/endpoints")[2]["data"]) == 1

    status, _, page = cloud.request("GET", "/device?code=ABCD-1234")
    assert status == 200 and b'value="ABCD-1234"' in page
    status, _, page = cloud.request("POST", "/device", body=b"code=WXYZ-0000", headers=form)
    assert status == 404 and b"WXYZ-0000" in page
    status, _, page = cloud.request("POST", "/device", body=b"code=abcd-1234", headers=form)
    assert status == 200 and b"approved" in page

    approved = register("dc-1")
    assert approved["status"] == "approved" and approved["userId"] == "user-1"
    assert approved["endpoint"]["id"] == pending[0]["endpoint"]["id"]
    # The other code is still waiting: its sign-in poll is pending.
    assert register("dc-2")["status"] == "registered"
    poll = json.dumps({"deviceCode": "dc-1"}).encode()
    signed_in = get_json(cloud, "POST", "/api/auth/device-code/poll", body=poll)[2]["data"]
    assert signed_in["status"] == "approved" and signed_in["token"].startswith("eyJ")
    poll = json.dumps({"deviceCode": "dc-2"}).encode()
    assert get_json(cloud, "POST", "/api/auth/device-code/poll", body=poll)[2]["data"] == \
        {"status": "pending"}


def test_presigned_put_get_range_head_delete(cloud):
    data = bytes(range(256)) * 40
    put = cloud.presign("PUT", "transfers/t 1/chunk-0", expires=60)
    assert "X-Amz-Signature=" in put and "X-Amz-Expires=60" in put
    status, headers, _ = cloud.request("PUT", put, body=data)
    assert status == 200
    assert headers["ETag"] == '"' + hashlib.md5(data).hexdigest() + '"'
    assert cloud.objects() == [{"key": "transfers/t 1/chunk-0", "size": len(data),
                                "etag": headers["ETag"]}]

    get = cloud.presign("GET", "transfers/t 1/chunk-0")
    status, headers, body = cloud.request("GET", get)
    assert (status, body, headers["Accept-Ranges"]) == (200, data, "bytes")
    cases = [("bytes=10-19", 206, data[10:20], f"bytes 10-19/{len(data)}"),
             ("bytes=10239-", 206, data[-1:], f"bytes 10239-10239/{len(data)}"),
             ("bytes=-5", 206, data[-5:], f"bytes {len(data) - 5}-{len(data) - 1}/{len(data)}"),
             ("bytes=10000-99999", 206, data[10000:],
              f"bytes 10000-{len(data) - 1}/{len(data)}"),
             ("bytes=20-10", 200, data, None),
             ("bytes=1-2,4-5", 200, data, None),
             ("bytes=10240-", 416, None, f"bytes */{len(data)}"),
             ("bytes=-0", 416, None, f"bytes */{len(data)}")]
    for header, want_status, want_body, want_range in cases:
        status, headers, body = cloud.request("GET", get, headers={"Range": header})
        assert status == want_status, header
        if want_body is not None:
            assert body == want_body, header
        assert headers.get("Content-Range") == want_range, header

    conn = http.client.HTTPConnection("127.0.0.1", cloud.port, timeout=10)
    head_url = cloud.presign("HEAD", "transfers/t 1/chunk-0")
    for url in (get, head_url):
        conn.request("HEAD", url.split(str(cloud.port), 1)[1])
        resp = conn.getresponse()
        assert resp.status == 200 and resp.read() == b""
        assert resp.headers["Content-Length"] == str(len(data))
    conn.close()

    delete = cloud.presign("DELETE", "transfers/t 1/chunk-0")
    assert cloud.request("DELETE", delete)[0] == 204
    assert cloud.request("GET", get)[0] == 404
    assert cloud.objects() == []


def test_put_needs_content_length(cloud):
    url = urllib.parse.urlsplit(cloud.presign("PUT", "k"))
    reply = raw_exchange(cloud, (
        f"PUT {url.path}?{url.query} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n").encode())
    assert reply.startswith(b"HTTP/1.1 411 ")
    assert b"MissingContentLength" in reply
    assert cloud.objects() == []


def altered(url, name, change):
    parts = urllib.parse.urlsplit(url)
    query = urllib.parse.parse_qsl(parts.query)
    query = [(k, change(v) if k == name else v) for k, v in query]
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


def test_signed_urls_are_refused_when_altered_misused_or_expired(cloud):
    put = cloud.presign("PUT", "obj", expires=300)
    assert cloud.request("PUT", put, body=b"x")[0] == 200
    get = cloud.presign("GET", "obj", expires=300)

    def flip(sig):
        return ("0" if sig[0] != "0" else "1") + sig[1:]

    refused = {
        "altered signature": ("GET", altered(get, "X-Amz-Signature", flip)),
        "longer lifetime": ("GET", altered(get, "X-Amz-Expires", lambda v: "3000")),
        "other key": ("GET", get.replace("/objects/obj?", "/objects/obj2?")),
        "wrong method": ("DELETE", get),
        "get on a put url": ("GET", put),
        "expired": ("GET", cloud.presign("GET", "obj", expires=0)),
        "unsigned": ("GET", get.split("?")[0]),
    }
    for name, (method, url) in refused.items():
        status, _, body = cloud.request(method, url)
        assert status == 403, name
        assert b"<Error><Code>" in body, name
    assert b"expired" in cloud.request("GET", refused["expired"][1])[2]
    assert cloud.request("GET", get)[2] == b"x"  # nothing above touched the object


def test_object_store_faults(cloud):
    data = b"0123456789" * 100
    assert cloud.request("PUT", cloud.presign("PUT", "f"), body=data)[0] == 200
    get = cloud.presign("GET", "f")
    path = urllib.parse.urlsplit(get)
    target = f"{path.path}?{path.query}"
    cloud.script("GET", "/objects/f", [
        {"status": 503, "body": "slow down"},
        {"drop_after": 100},
        {"stall_after": 10, "stall": 0.4},
        {"drop": True},
    ])
    assert cloud.request("GET", get)[0] == 503

    reply = raw_exchange(cloud, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and b"Content-Length: 1000" in head
    assert body == data[:100]

    start = time.monotonic()
    status, _, body = cloud.request("GET", get)
    assert (status, body) == (200, data) and time.monotonic() - start >= 0.4

    assert raw_exchange(cloud, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode()) == b""
    assert cloud.request("GET", get)[2] == data


def make_certificate(directory):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = directory / "cert.pem", directory / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


def test_tls(tmp_path):
    pytest.importorskip("cryptography")
    cert, key = make_certificate(tmp_path)
    with StandIn.start(tmp_path / "c", tls_cert=cert, tls_key=key) as cloud:
        assert cloud.url.startswith("https://127.0.0.1:")
        status, _, body = cloud.request("GET", "/api/health")  # verified against |cert|
        assert status == 200 and json.loads(body)["success"] is True
        url = cloud.presign("PUT", "k")
        assert url.startswith(cloud.url + "/objects/k?")
        assert cloud.request("PUT", url, body=b"abc")[0] == 200
        with pytest.raises(ssl.SSLError):
            ctx = ssl.create_default_context()  # the system roots do not know |cert|
            with socket.create_connection(("127.0.0.1", cloud.port), timeout=10) as s:
                ctx.wrap_socket(s, server_hostname="127.0.0.1")


# ---------------------------------------------------------------- s3rver behind SigV4 URLs

def use_s3rver(cloud):
    status, _, body = cloud.request("POST", "/_control/s3rver", body='{"enabled": true}',
                                    headers={"Content-Type": "application/json"})
    if status == 503:
        pytest.skip(f"s3rver cannot run here: {body.decode()}")
    assert status == 200, body
    return json.loads(body)


def test_s3rver_store_takes_sigv4_urls_from_the_api_routes_until_reset(cloud):
    first = use_s3rver(cloud)
    assert first["endpoint"].startswith("http://127.0.0.1:")
    transfer = {"transferId": "t1", "chunks": [{"index": 0}], "includeManifest": True}
    status, _, put = get_json(cloud, "POST", "/api/storage/r2/presign-upload",
                              body=json.dumps(transfer))
    assert status == 200
    url = put["data"]["urls"][0]["url"]
    assert url.startswith(f"{first['endpoint']}/{first['bucket']}/transfers/t1/chunk-0?")
    assert "X-Amz-Algorithm=AWS4-HMAC-SHA256" in url and "X-Amz-Credential=" in url
    data = bytes(range(256)) * 64
    status, headers, _ = cloud.request("PUT", url, body=data)
    assert status == 200 and headers["ETag"] == '"' + hashlib.md5(data).hexdigest() + '"'

    status, _, got = get_json(cloud, "POST", "/api/storage/r2/presign-download",
                              body=json.dumps({"transferId": "t1", "indices": [0]}))
    get = got["data"]["urls"][0]["url"]
    assert cloud.request("GET", get)[2] == data
    status, headers, body = cloud.request("GET", get, headers={"Range": "bytes=100-"})
    assert (status, body) == (206, data[100:])
    assert headers["Content-Range"] == f"bytes 100-{len(data) - 1}/{len(data)}"
    # Expiry is checked (the signature itself is not: altered URLs stay tested on the own store).
    status, _, body = cloud.request("GET", cloud.presign("GET", "transfers/t1/chunk-0", expires=0))
    assert status == 403 and b"expired" in body
    assert not [e for e in cloud.journal() if e["path"].startswith("/objects/")]

    # A reset goes back to the own store; switching on again gives a new, empty bucket.
    cloud.control("POST", "reset")
    assert "/objects/transfers/t1/chunk-0?" in cloud.presign("GET", "transfers/t1/chunk-0")
    second = use_s3rver(cloud)
    assert second["bucket"] != first["bucket"]
    assert cloud.request("GET", cloud.presign("GET", "transfers/t1/chunk-0"))[0] == 404
    status, _, body = cloud.request("POST", "/_control/s3rver", body='{"enabled": "yes"}')
    assert status == 400
