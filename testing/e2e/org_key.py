"""An organisation signing key for end-to-end tests: an Ed25519 key (python3-cryptography) that
signs relayed requests the way the cloud does, over the request payload of the agent's key
pinning (label, endpoint id, protocol, the request as canonical JSON, time, nonce)."""
import base64
import decimal
import json
import secrets
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

REQUEST_LABEL = "tarnbeck-epk-request-v2"


def _float_text(value):
    """The shortest digits of a float, plain with a fraction digit from 1e-5 up to 1e16."""
    if value == 0:
        return "0.0"
    sign = "-" if value < 0 else ""
    parts = decimal.Decimal(repr(abs(value))).normalize().as_tuple()
    digits = "".join(map(str, parts.digits))
    exponent = len(digits) - 1 + parts.exponent
    if -5 <= exponent <= 15:
        if exponent < 0:
            return sign + "0." + "0" * (-exponent - 1) + digits
        whole = exponent + 1
        if len(digits) <= whole:
            return sign + digits + "0" * (whole - len(digits)) + ".0"
        return sign + digits[:whole] + "." + digits[whole:]
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + mantissa + "e" + ("-" if exponent < 0 else "+") + str(abs(exponent))


def canonical_json(value):
    """Object members sorted, no white space, non-ASCII text as it is, floats as the command
    line writes them."""
    if isinstance(value, float):
        return _float_text(value)
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical_json(value[k])
                              for k in sorted(value)) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical_json(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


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
