"""An organisation signing key for end-to-end tests: an Ed25519 key (python3-cryptography) that
signs relayed requests the way the cloud does, over the request payload of the agent's key
pinning (label, endpoint id, protocol, the request as canonical JSON, time, nonce)."""
import base64
import secrets
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# The stand-in's canonical form: what a test signs is what the stand-in verifies.
from testing.cloud.api_commands import canonical_json

REQUEST_LABEL = "tarnbeck-epk-request-v2"


class OrgKey:
    def __init__(self):
        self._key = Ed25519PrivateKey.generate()

    def public_b64(self):
        raw = self._key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        return base64.b64encode(raw).decode("ascii")

    def sign(self, text):
        return base64.b64encode(self._key.sign(text.encode("utf-8"))).decode("ascii")

    def envelope(self, endpoint_id, protocol, request, nonce=None, ts=None):
        """The "epkAuth" of a relayed request signed by this key."""
        ts = int(time.time() * 1000) if ts is None else ts
        nonce = secrets.token_hex(8) if nonce is None else nonce
        payload = "\n".join([REQUEST_LABEL, endpoint_id, protocol, canonical_json(request),
                             str(ts), nonce])
        return {"ts": ts, "nonce": nonce, "signature": self.sign(payload)}


# Signed task authorisations ("epkTaskAuth"), as the cloud attaches them to tasks and sync pairs.
TASK_LABEL = "tarnbeck-epk-task-v1"


def task_auth(key, org_id, kind, task_id, revision, scope):
    """The task authorisation of |scope| signed by |key| (an OrgKey), over the canonical task
    payload: the label, a line break, then the canonical JSON of the task view."""
    view = {"version": 1, "orgId": org_id, "kind": kind, "taskId": task_id,
            "revision": revision, "scope": scope}
    return dict(view, signature=key.sign(TASK_LABEL + "\n" + canonical_json(view)))


PEER_BINDING_LABEL = "tarnbeck-epk-peer-binding-v1"


def peer_binding(key, challenge, org_id, endpoint_id, peer_id):
    """The signature of an endpoint's peer binding, which admits its peer id where |key| is the
    pinned organisation key."""
    return key.sign("\n".join([PEER_BINDING_LABEL, challenge, org_id, endpoint_id, peer_id]))
