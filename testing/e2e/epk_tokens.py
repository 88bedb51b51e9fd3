"""Delegated automation tokens for the end-to-end tests of local TarnSignet signing."""
import base64
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import (Encoding, NoEncryption,
                                                          PrivateFormat, PublicFormat)


def automation_token(endpoint_ids=None):
    """A delegated automation token: Base64url (no padding) of {grant, agentSecretKey}."""
    key = Ed25519PrivateKey.generate()
    seed = key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    grant = {"version": 1, "orgId": "org-1", "grantId": "g-1",
             "agentPublicKey": base64.b64encode(public).decode(),
             "scope": {"kinds": ["transfer"], "endpointIds": endpoint_ids, "shareIds": None},
             "notBefore": 0, "expiresAt": 1, "signature": "org-signature"}
    document = json.dumps({"grant": grant, "agentSecretKey": base64.b64encode(seed).decode()})
    return base64.urlsafe_b64encode(document.encode()).decode().rstrip("=")
