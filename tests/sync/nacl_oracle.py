"""Independent reader of our envelopes and signatures, on Debian's
python3-nacl and the standard library (run with /usr/bin/python3).

Reads a JSON list of cases on stdin and prints one line per case: "ok" or
"fail: <reason>".
"""
import base64
import binascii
import hashlib
import hmac
import json
import sys

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt
from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey


def hkdf_sha256(ikm, info, length=32):
    prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def open_envelope(content_key, sealed):
    op_id, body = sealed[:16], sealed[16:]
    key = hkdf_sha256(content_key, b"quorvel-op-v1" + op_id)
    return op_id, crypto_aead_xchacha20poly1305_ietf_decrypt(body, op_id, b"\0" * 24, key)


def b64(text):
    return base64.b64decode(text, validate=True)


def check_envelope(case):
    _, plain = open_envelope(bytes.fromhex(case["content_key"]), bytes.fromhex(case["sealed"]))
    if plain != bytes.fromhex(case["plaintext"]):
        return "plaintext differs"
    return None


def check_authored(case):
    op_id, plain = open_envelope(bytes.fromhex(case["content_key"]), bytes.fromhex(case["sealed"]))
    text = plain.decode("utf-8")
    pairs = json.loads(text, object_pairs_hook=list)
    if [k for k, _ in pairs] != ["av", "p", "aid", "apk", "osig", "asig"]:
        return "keys out of order: %r" % [k for k, _ in pairs]
    env = dict(pairs)
    if json.dumps(env, separators=(",", ":")) != text:
        return "not compact JSON"
    if env["av"] != 1:
        return "av is not 1"
    payload, apk = b64(env["p"]), b64(env["apk"])
    if payload != bytes.fromhex(case["payload"]):
        return "payload differs"
    if env["aid"] != case["device_id"]:
        return "aid differs"
    if apk != bytes.fromhex(case["device_pk"]):
        return "apk differs"
    VerifyKey(apk).verify(op_id + payload, b64(env["osig"]))
    VerifyKey(bytes.fromhex(case["user_pk"])).verify(apk, b64(env["asig"]))
    return None


def check_request(case):
    h = case["headers"]
    body = bytes.fromhex(case["body"])
    canonical = "\n".join([case["method"], h["device_id"], case["path"], h["timestamp"], h["nonce"],
                           hashlib.sha256(body).hexdigest()]).encode()
    VerifyKey(bytes.fromhex(case["device_pk"])).verify(canonical, b64(h["signature"]))
    return None


CHECKS = {"envelope": check_envelope, "authored": check_authored, "request": check_request}

for case in json.load(sys.stdin):
    try:
        reason = CHECKS[case["kind"]](case)
    except (BadSignatureError, binascii.Error, ValueError, KeyError) as e:
        reason = "%s: %s" % (type(e).__name__, e)
    except Exception as e:  # any failure of the peer is a failed case
        reason = "%s: %s" % (type(e).__name__, e)
    print("ok" if reason is None else "fail: " + reason)
