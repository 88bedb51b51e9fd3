#!/usr/bin/python3
"""Writes interop.json: keys, derivations, a wrapped file key and signed key-pinning records made
with independent tools (python3-cryptography for X25519, HKDF and AES-GCM; the openssl program,
`openssl pkeyutl -sign -rawin`, for every Ed25519 signature). The tests check that this library
derives, opens and verifies the same bytes.

Run from anywhere: /usr/bin/python3 core/crypto/testdata/make_interop_fixtures.py
"""
import base64
import json
import os
import subprocess
import tempfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = os.path.dirname(os.path.abspath(__file__))


def b64(data):
    return base64.b64encode(data).decode()


def seeded(tag, n=32):
    # Deterministic bytes so the fixture file only changes when this script does.
    out = b""
    counter = 0
    while len(out) < n:
        h = hashes.Hash(hashes.SHA256())
        h.update(f"{tag}:{counter}".encode())
        out += h.finalize()
        counter += 1
    return out[:n]


def xch(sk, pub):
    return sk.exchange(X25519PublicKey.from_public_bytes(pub))


def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def x25519_pair(tag):
    sk = X25519PrivateKey.from_private_bytes(seeded(tag))
    pub = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return sk, pub


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def openssl_sign(seed, message):
    """Signs with the openssl program, from a PKCS#8 PEM of the seed."""
    key = Ed25519PrivateKey.from_private_bytes(seed)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    with tempfile.TemporaryDirectory() as d:
        key_path = os.path.join(d, "key.pem")
        msg_path = os.path.join(d, "msg.bin")
        with open(key_path, "wb") as f:
            f.write(pem)
        with open(msg_path, "wb") as f:
            f.write(message)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_path,
                              "-in", msg_path], check=True, capture_output=True).stdout
    assert len(sig) == 64
    return sig


def ed_public(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main():
    fx = {}

    # Key agreement and derivations.
    endpoint_sk, endpoint_pub = x25519_pair("endpoint")
    eph_sk, eph_pub = x25519_pair("ephemeral")
    peer_sk, peer_pub = x25519_pair("peer")
    transfer_id = "tr-7f3a"
    pair_id = "pair-19"
    fx["endpoint_x25519_secret"] = b64(seeded("endpoint"))
    fx["endpoint_x25519_public"] = b64(endpoint_pub)
    fx["peer_x25519_secret"] = b64(seeded("peer"))
    fx["peer_x25519_public"] = b64(peer_pub)
    fx["transfer"] = {
        "transfer_id": transfer_id,
        "ephemeral_public": b64(eph_pub),
        "key": b64(hkdf(transfer_id.encode(), xch(eph_sk, endpoint_pub), b"tarnbeck-transfer-v1")),
    }
    fx["shuttle"] = {
        "pair_id": pair_id,
        "key": b64(hkdf(pair_id.encode(), xch(endpoint_sk, peer_pub), b"tarnbeck-shuttle-pair-v1")),
    }
    archive_key = seeded("archive")
    fx["package_index"] = {
        "archive_key": b64(archive_key),
        "key": b64(hkdf(None, archive_key, b"tarnbeck-package-index-v1")),
    }

    # A file key wrapped for the endpoint, as a file-request uploader does it.
    file_key = seeded("file-key")
    wrap_sk, wrap_pub = x25519_pair("wrap-ephemeral")
    label = "tarnbeck-file-request-wrap-v1"
    wrap_key = hkdf(transfer_id.encode(), xch(wrap_sk, endpoint_pub), label.encode())
    key_id = b64(endpoint_pub)
    aad = f"{label}|{transfer_id}|endpoint|{key_id}".encode()
    nonce = seeded("wrap-nonce", 12)
    wrapped = nonce + AESGCM(wrap_key).encrypt(nonce, file_key, aad)
    fx["wrapped"] = {
        "transfer_id": transfer_id,
        "file_key": b64(file_key),
        "recipient": {"kind": "endpoint", "key_id": key_id, "ephemeral_pub": b64(wrap_pub),
                      "wrapped_key": b64(wrapped)},
    }

    # Key pinning: an organisation key, a delegated agent key, and records they signed.
    org_seed = seeded("org")
    agent_seed = seeded("agent")
    org_pub = b64(ed_public(org_seed))
    agent_pub = b64(ed_public(agent_seed))
    fx["org_public_key"] = org_pub
    fx["org_seed"] = b64(org_seed)
    fx["agent_public_key"] = agent_pub
    fx["agent_seed"] = b64(agent_seed)
    now = 1_765_000_000_000
    fx["now_ms"] = now

    endpoint_id = "ep-1"
    protocol = "/tarnbeck/browse/1.0.0"
    body = {"shareId": "sh-1", "path": "/docs/é", "depth": 2, "note": "line\nbreak"}
    ts = now - 1000
    nonce_text = "0123456789AbCdEf"
    payload = "\n".join(["tarnbeck-epk-request-v2", endpoint_id, protocol, canonical(body),
                         str(ts), nonce_text]).encode()
    fx["request"] = {"endpoint_id": endpoint_id, "protocol": protocol, "body": body, "ts": ts,
                     "nonce": nonce_text, "payload": payload.decode(),
                     "signature": b64(openssl_sign(org_seed, payload))}

    scope = {"kinds": ["browse", "sync"], "endpointIds": ["ep-1"], "shareIds": None}
    grant_view = {"version": 1, "orgId": "org-1", "grantId": "g-1", "agentPublicKey": agent_pub,
                  "scope": scope, "notBefore": now - 3_600_000, "expiresAt": now + 86_400_000,
                  "label": "ci robot"}
    grant_payload = ("tarnbeck-epk-grant-v1\n" + canonical(grant_view)).encode()
    grant = dict(grant_view)
    grant["signature"] = b64(openssl_sign(org_seed, grant_payload))
    fx["grant"] = grant
    fx["grant_payload"] = grant_payload.decode()

    delegated_payload = "\n".join(["tarnbeck-epk-request-v2", endpoint_id, protocol,
                                   canonical(body), str(ts), "fedcba9876543210"]).encode()
    fx["delegated_request"] = {"nonce": "fedcba9876543210",
                               "signature": b64(openssl_sign(agent_seed, delegated_payload))}

    task_view = {"version": 1, "orgId": "org-1", "kind": "sync", "taskId": "pair-19",
                 "revision": 3,
                 "scope": {"sourceEndpointId": "ep-1", "targetEndpointId": "ep-1",
                           "sourceShareId": "sh-1", "ratio": 0.5}}
    task_payload = ("tarnbeck-epk-task-v1\n" + canonical(task_view)).encode()
    h = hashes.Hash(hashes.SHA256())
    h.update(task_payload)
    fx["task"] = {"view": task_view, "payload": task_payload.decode(),
                  "payload_hash": h.finalize().hex(),
                  "org_signature": b64(openssl_sign(org_seed, task_payload)),
                  "agent_signature": b64(openssl_sign(agent_seed, task_payload))}

    new_key = b64(ed_public(seeded("org-next")))
    rotation_payload = f"epk-rotate\n{new_key}\n{now}".encode()
    fx["rotation"] = {"new_public_key": new_key, "timestamp": now,
                      "signature": b64(openssl_sign(org_seed, rotation_payload))}

    with open(os.path.join(HERE, "interop.json"), "w", encoding="utf-8") as f:
        json.dump(fx, f, indent=2, ensure_ascii=False, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
