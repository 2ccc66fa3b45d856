#!/usr/bin/python3
"""Test relay: an in-memory relay server for the sync tests.

Serves the signed relay protocol on 127.0.0.1 (a free port) plus an unsigned
control interface under /_test/ with which tests inject faults, read the
request log and the stored state, move the relay clock and reset everything.

    relay.py [--mode single_user|multi_user] [--tls] [--base-path /p] [--port N]

Prints "READY <base-url>" (and the CA file with --tls) and serves until
SIGTERM, until its stdin closes, or for 30 minutes.

Only the Python standard library, python3-nacl (Ed25519), Debian's b3sum
(BLAKE3) and the openssl command (throwaway certificate) are used.

Control interface (JSON, unsigned, at /_test/ and <base-path>/_test/):
  POST fault    {"match": {"method"?, "path"? (regex searched in the target
                after the base path)}, "times"? (default 1, 0 = until
                DELETE faults), "action": {...}} -> {"id"}
  DELETE faults
  GET requests?since=N -> {"requests": [{seq, method, target (raw), headers
                [[name, value]...] in arrival order, body (base64, first MiB),
                body_size, status, verdict ("ok", an error code, "fault",
                "held", "dropped"), signature ("valid", "invalid", "absent",
                "unknown_device"), fault (id or null), time_ms}]}
  GET state     accounts (devices, epochs with wrapped rows and attestations,
                ops, announced hashes, blobs and objects with sizes, used),
                pairing sessions, open streams, config, clock
  POST clock    {"advance_ms"}: moves the relay clock (stamps, revocation
                times, pairing TTL), never the signature window
  POST config   any of mode, ping_interval_ms (0 = off), timestamp_window_ms,
                quota_cap (bytes or null), device_limit (or null),
                email_result ("ok", "email_unavailable", "mail_failed"),
                account_delete (bool)
  POST token    {"user_id"} -> {"token"}: a one-use enrolment token
  POST live     {"user_id", "device_id"?, "event", "data"}: writes an event
                to open streams ("closed" also ends them)
  POST release  {"tag"}: lets held requests with that tag go on (for good)
  POST reannounce {"user_id", "user_seq"} -> {"user_seq"}: lists the stored
                operation at that number once more under the next number, as
                a relay that stored one operation twice
  POST substitute {"mac": "keep" | "drop" | null}: from now on the relay
                answers a pairing's ephemeral key with a key pair of its
                own, passing the joining device's MAC along ("keep") or
                leaving it out ("drop"); null turns it off. Each session
                shows the key handed out (substitute_pub) and, once a bundle
                is deposited, whether the relay could open it with its own
                secret (relay_opened, the bundle's JSON member names when it
                could)
  POST reset    back to the start: no accounts, faults, log, offset

Fault actions (combinable where it makes sense):
  {"status", "headers" ({} or [[k, v]...]), "body" | "body_b64"}
  {"body_bytes": N, "content_length": M or null, "fill"?}  N filler bytes
  {"redirect": {"hops", "status" (307), "to" (the same target)}}
  {"pace": {"head_delay_ms", "chunk_bytes", "chunk_delay_ms"}}
  {"drop": "before_head" | "mid_body"}
  {"hold": "tag"}          waits for POST release, then goes on
  {"sse": [{"write": text}, {"sleep_ms": n}, {"close": true}]}
An action with only pace, drop or hold applies to the relay's own answer.
These change the relay's own answer, as a relay with a bug would:
  {"blob_of": hash}        a blob or object fetch answers with the stored
                           bytes of another blob (or object) of the account
  {"damage": "flip" | "cut"}  the body with its last byte flipped, or cut
                           to half its length
  {"relabel": {"<user_seq>": kind}}  the op listing names those entries
                           under another op_kind
  {"hide_epochs_above": N} the epoch-key answer as if epoch N were the
                           newest: no rows above it, current_epoch N
"match" also takes "device": the X-Device-Id the request is signed by.
"""

import argparse
import base64
import binascii
import hashlib
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

import hmac

import nacl.bindings
import nacl.exceptions
import nacl.public
import nacl.signing

LIFETIME_S = 30 * 60
MAX_REQUEST_BODY = 300 * 1024 * 1024
LOGGED_BODY_MAX = 1024 * 1024
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
HEX64_RE = re.compile(r"^[0-9a-f]{64}$")
NONCE_RE = re.compile(r"^[0-9a-f]{32}$")
TIMESTAMP_RE = re.compile(r"^(0|[1-9][0-9]{0,18})$")
I32 = (-(2 ** 31), 2 ** 31 - 1)
I64 = (-(2 ** 63), 2 ** 63 - 1)
U64 = (0, 2 ** 64 - 1)
U32 = (0, 2 ** 32 - 1)


def real_ms():
    return time.time_ns() // 1_000_000


def blake3_hex(data):
    # b3sum's thread pool costs more than it saves on small inputs.
    threads = [] if len(data) > 1 << 20 else ["--num-threads", "1"]
    out = subprocess.run(["b3sum", "--no-names", *threads], input=data, stdout=subprocess.PIPE, check=True)
    return out.stdout.decode().strip()


class ApiError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def bad_body(message):
    return ApiError(400, "bad_body", message)


# ---------------------------------------------------------------------------
# Strict reading of request bodies


class DuplicateKey(ValueError):
    pass


def _pairs_hook(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise DuplicateKey("repeated key %r" % k)
        out[k] = v
    return _Ordered(out, [k for k, _ in pairs])


class _Ordered(dict):
    """A dict that remembers the key order it was written in."""

    def __init__(self, d, order):
        super().__init__(d)
        self.order = order


def _no_constant(name):
    raise ValueError("non-finite number %s" % name)


def parse_json_strict(raw):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise bad_body("body is not UTF-8")
    try:
        value = json.loads(text, object_pairs_hook=_pairs_hook, parse_constant=_no_constant)
    except DuplicateKey as e:
        raise bad_body(str(e))
    except ValueError as e:
        raise bad_body("body is not JSON: %s" % e)
    if json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8") != raw:
        raise bad_body("body is not compact JSON")
    return value


def expect_object(value, keys, where="body"):
    if not isinstance(value, dict):
        raise bad_body("%s is not an object" % where)
    order = getattr(value, "order", list(value))
    if order != list(keys):
        raise bad_body("%s keys are %s, expected %s" % (where, ",".join(order), ",".join(keys)))
    return value


def want_str(obj, key):
    v = obj[key]
    if not isinstance(v, str):
        raise bad_body("%s is not a string" % key)
    return v


def want_int(obj, key, rng):
    v = obj[key]
    if isinstance(v, bool) or not isinstance(v, int) or not rng[0] <= v <= rng[1]:
        raise bad_body("%s is not an integer in range" % key)
    return v


def want_b64(obj, key, size=None):
    text = want_str(obj, key)
    try:
        data = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        raise bad_body("%s is not base64" % key)
    if base64.b64encode(data).decode("ascii") != text:
        raise bad_body("%s is not canonical padded base64" % key)
    if size is not None and len(data) != size:
        raise bad_body("%s must hold %d bytes" % (key, size))
    return data


def want_uuid(obj, key):
    v = want_str(obj, key)
    if not UUID_RE.match(v):
        raise bad_body("%s is not a lower-case hyphenated UUID" % key)
    return v


def verify_ed25519(pub, message, sig):
    try:
        nacl.signing.VerifyKey(pub).verify(message, sig)
        return True
    except (nacl.exceptions.BadSignatureError, ValueError, TypeError):
        return False


# ---------------------------------------------------------------------------
# State


DEFAULT_CONFIG = {
    "mode": "single_user",
    "ping_interval_ms": 15000,
    "timestamp_window_ms": 300000,
    "quota_cap": None,
    "device_limit": None,
    "email_result": "ok",
    "account_delete": True,
}


class Stream:
    """One open live connection."""

    def __init__(self, user_id, device_id):
        self.user_id = user_id
        self.device_id = device_id
        self.cond = threading.Condition()
        self.queue = []  # (text, close_after)

    def push(self, text, close_after=False):
        with self.cond:
            self.queue.append((text, close_after))
            self.cond.notify_all()


def sse_block(event, data):
    lines = ["event: %s\n" % event]
    for line in str(data).split("\n"):
        lines.append("data: %s\n" % line)
    lines.append("\n")
    return "".join(lines)


class Account:
    def __init__(self, user_id, sign_pub, kex_pub):
        self.user_id = user_id
        self.user_sign_pub = sign_pub
        self.user_kex_pub = kex_pub
        self.devices = {}  # id -> dict, registration order
        self.announced = {}  # hash -> metadata
        self.blobs = {}  # hash -> bytes
        self.ops = []  # records in user_seq order
        self.seq_by_hash = {}
        self.next_seq = 1
        self.current_epoch = 0
        self.epochs = []  # {"epoch", "wrapped": [...], "attestations": [...]}
        self.recovery_kex_pub = None
        self.objects = {}  # key -> bytes
        self.email = None
        self.verified = False

    def used(self):
        return sum(len(b) for b in self.blobs.values()) + sum(len(o) for o in self.objects.values())


class Relay:
    def __init__(self, mode):
        self.lock = threading.RLock()
        self.start_mode = mode
        self.holds = {}  # tag -> Event
        self.reset_all()

    def reset_all(self):
        with self.lock:
            self.config = dict(DEFAULT_CONFIG, mode=self.start_mode)
            self.clock_offset_ms = 0
            self.accounts = {}
            self.device_index = {}  # device id -> user id
            self.nonces = {}  # nonce -> real ms seen
            self.tokens = {}  # token -> user id
            self.sessions = {}  # pair token -> dict
            self.substitute = None  # {"mac", "secret", "pub"} while substituting
            self.faults = []
            self.next_fault_id = 1
            self.log = []
            self.next_log_seq = 1
            streams = getattr(self, "streams", [])
            self.streams = []
            for tag, ev in list(self.holds.items()):
                ev.set()
            self.holds = {}
        for s in streams:
            s.push("", close_after=True)

    def now_ms(self):
        return real_ms() + self.clock_offset_ms

    # -- helpers used under the lock
    def account(self, user_id):
        acc = self.accounts.get(user_id)
        if acc is None:
            raise ApiError(404, "user_not_found", "no such account")
        return acc

    def device_of(self, device_id):
        uid = self.device_index.get(device_id)
        if uid is None:
            return None, None
        acc = self.accounts[uid]
        return acc, acc.devices[device_id]

    def close_streams(self, pred, reason):
        for s in list(self.streams):
            if pred(s):
                s.push(sse_block("closed", reason), close_after=True)
                self.streams.remove(s)

    def register_device(self, acc, device_id, sign_pub, kex_pub, label):
        existing = self.device_index.get(device_id)
        if existing is not None:
            dev = self.accounts[existing].devices[device_id]
            if existing != acc.user_id or dev["device_sign_pub"] != sign_pub:
                raise ApiError(409, "device_id_taken", "device id already registered with another key")
            return dev
        limit = self.config["device_limit"]
        active = [d for d in acc.devices.values() if d["revoked_at"] is None]
        if limit is not None and len(active) >= limit:
            raise ApiError(403, "device_limit_reached", "device limit reached")
        dev = {
            "id": device_id,
            "label": label,
            "created_at": self.now_ms(),
            "revoked_at": None,
            "device_kex_pub": kex_pub,
            "device_sign_pub": sign_pub,
        }
        acc.devices[device_id] = dev
        self.device_index[device_id] = acc.user_id
        return dev

    def remove_account(self, acc):
        for did in acc.devices:
            self.device_index.pop(did, None)
        for tok in [t for t, s in self.sessions.items() if s["user_id"] == acc.user_id]:
            del self.sessions[tok]
        for tok in [t for t, u in self.tokens.items() if u == acc.user_id]:
            del self.tokens[tok]
        del self.accounts[acc.user_id]
        self.close_streams(lambda s: s.user_id == acc.user_id, "account_deleted")

    def snapshot(self):
        def acc_view(a):
            return {
                "user_id": a.user_id,
                "user_sign_pub": a.user_sign_pub,
                "user_kex_pub": a.user_kex_pub,
                "email": a.email,
                "verified": a.verified,
                "current_epoch": a.current_epoch,
                "recovery_kex_pub": a.recovery_kex_pub,
                "devices": list(a.devices.values()),
                "epochs": a.epochs,
                "ops": a.ops,
                "announced": sorted(a.announced),
                "blobs": [{"hash": h, "size": len(b)} for h, b in a.blobs.items()],
                "objects": [{"key": k, "size": len(o)} for k, o in a.objects.items()],
                "used": a.used(),
            }

        return {
            "config": self.config,
            "clock_offset_ms": self.clock_offset_ms,
            "now_ms": self.now_ms(),
            "accounts": [acc_view(a) for a in self.accounts.values()],
            "pairing": [dict(s, pair_token=t) for t, s in self.sessions.items()],
            "substitute": None if self.substitute is None else {"mac": self.substitute["mac"],
                                                                "pub": b64(self.substitute["pub"])},
            "streams": [{"user_id": s.user_id, "device_id": s.device_id} for s in self.streams],
            "tokens": len(self.tokens),
            "faults": self.faults,
        }


RELAY = None
BASE_PATH = ""


# ---------------------------------------------------------------------------
# Responses


class Response:
    def __init__(self, status, body=b"", content_type="application/json", headers=None):
        self.status = status
        self.headers = list(headers or [])
        if content_type and not any(h[0].lower() == "content-type" for h in self.headers):
            self.headers.insert(0, ("Content-Type", content_type))
        self.body = body  # bytes, or (size, generator)
        self.content_length = "auto"
        self.verdict = "ok"


def json_response(status, value):
    return Response(status, json.dumps(value, separators=(",", ":")).encode())


def error_response(err):
    r = json_response(err.status, {"error": {"code": err.code, "message": err.message}})
    r.verdict = err.code
    return r


REASONS = http.server.BaseHTTPRequestHandler.responses


def reason(status):
    return REASONS.get(status, ("Status",))[0]


# ---------------------------------------------------------------------------
# Signed-call checks


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # after the base path
        self.headers = headers
        self.body = body
        path, _, query = target.partition("?")
        self.path = path
        self.query = query
        self.segments = [urllib.parse.unquote(s, errors="strict") for s in path.split("/")[1:]]
        self.signer = None  # (account, device)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def query_params(self):
        out = {}
        if not self.query:
            return out
        for part in self.query.split("&"):
            k, _, v = part.partition("=")
            k = urllib.parse.unquote(k)
            if k in out:
                raise ApiError(400, "bad_query", "repeated query key %s" % k)
            out[k] = urllib.parse.unquote(v)
        return out


def signature_status(device_id, signed_target, method, timestamp, nonce, sig_b64, body):
    """'valid', 'invalid' or 'absent', for the request log, whoever signed."""
    if device_id is None or sig_b64 is None:
        return "absent"
    with RELAY.lock:
        _, dev = RELAY.device_of(device_id)
    if dev is None:
        return "unknown_device"
    canonical = "\n".join([method, device_id, signed_target, timestamp or "", nonce or "",
                           hashlib.sha256(body).hexdigest()]).encode("utf-8")
    try:
        sig = base64.b64decode(sig_b64, validate=True)
    except (binascii.Error, ValueError):
        return "invalid"
    pub = base64.b64decode(dev["device_sign_pub"])
    return "valid" if verify_ed25519(pub, canonical, sig) else "invalid"


def check_signed(req, user_id, auth):
    """auth: (device_id, signed_target, timestamp, nonce, sig_b64). Raises ApiError."""
    device_id, signed_target, timestamp, nonce, sig_b64 = auth
    with RELAY.lock:
        if device_id is None or timestamp is None or nonce is None or sig_b64 is None:
            raise ApiError(401, "unknown_device", "request is not signed")
        acc, dev = RELAY.device_of(device_id)
        if dev is None or (user_id is not None and acc.user_id != user_id):
            raise ApiError(401, "unknown_device", "device is not enrolled for this account")
        revoked = dev["revoked_at"] is not None
        if revoked and not req.path.endswith("/live"):
            raise ApiError(403, "device_revoked", "device has been revoked")
        window = RELAY.config["timestamp_window_ms"]
        if not TIMESTAMP_RE.match(timestamp) or abs(int(timestamp) - real_ms()) > window:
            raise ApiError(401, "stale_timestamp", "timestamp outside the accepted window")
        now = real_ms()
        for n, seen in list(RELAY.nonces.items()):
            if now - seen > 2 * window:
                del RELAY.nonces[n]
        if not NONCE_RE.match(nonce):
            raise ApiError(401, "bad_signature", "nonce is not 32 lower-case hex characters")
        if nonce in RELAY.nonces:
            raise ApiError(401, "nonce_replayed", "nonce already used")
        canonical = "\n".join([req.method, device_id, signed_target, timestamp, nonce,
                               hashlib.sha256(req.body).hexdigest()]).encode("utf-8")
        try:
            sig = base64.b64decode(sig_b64.encode("ascii"), validate=True)
        except (binascii.Error, ValueError, UnicodeEncodeError):
            sig = b""
        pub = base64.b64decode(dev["device_sign_pub"])
        if len(sig) != 64 or not verify_ed25519(pub, canonical, sig):
            raise ApiError(401, "bad_signature", "signature does not verify")
        RELAY.nonces[nonce] = now
        req.signer = (acc, dev)
        return acc, dev


def header_auth(req):
    return (req.header("X-Device-Id"), req.target, req.header("X-Timestamp"), req.header("X-Nonce"),
            req.header("X-Sig"))


def live_auth(req):
    params = req.query_params()
    idx = req.target.find("&sig=")
    signed = req.target[:idx] if idx >= 0 else req.target
    return (params.get("device_id"), signed, params.get("timestamp"), params.get("nonce"), params.get("sig"))


# ---------------------------------------------------------------------------
# Endpoints


def ep_healthz(req):
    with RELAY.lock:
        return json_response(200, {"ok": True, "mode": RELAY.config["mode"]})


ENROLL_SELF_KEYS = ["authorized_sig", "device_id", "device_kex_pub", "device_label", "device_sign_pub",
                    "user_kex_pub", "user_sign_pub"]
ENROLL_TOKEN_KEYS = ["authorized_sig", "device_id", "device_kex_pub", "device_label", "device_sign_pub",
                     "enrollment_token", "user_kex_pub"]


def read_enrol_body(req, keys):
    body = expect_object(parse_json_strict(req.body), keys)
    out = {
        "authorized_sig": want_b64(body, "authorized_sig", 64),
        "device_id": want_uuid(body, "device_id"),
        "device_kex_pub": want_b64(body, "device_kex_pub", 32),
        "device_label": want_str(body, "device_label"),
        "device_sign_pub": want_b64(body, "device_sign_pub", 32),
        "user_kex_pub": want_b64(body, "user_kex_pub", 32),
    }
    if "user_sign_pub" in keys:
        out["user_sign_pub"] = want_b64(body, "user_sign_pub", 32)
    if "enrollment_token" in keys:
        out["enrollment_token"] = want_str(body, "enrollment_token")
    return out


def b64(data):
    return base64.b64encode(data).decode("ascii")


def check_authorized(user_sign_pub, b):
    if not verify_ed25519(user_sign_pub, b["device_sign_pub"], b["authorized_sig"]):
        raise ApiError(401, "bad_authorized_sig", "authorized_sig does not verify under the user key")


def add_enrolled_device(acc, b):
    RELAY.register_device(acc, b["device_id"], b64(b["device_sign_pub"]), b64(b["device_kex_pub"]),
                          b["device_label"])
    return json_response(200, {"user_id": acc.user_id, "device_id": b["device_id"]})


def require_mode(mode):
    if RELAY.config["mode"] != mode:
        raise ApiError(404, "endpoint_disabled", "endpoint disabled in %s mode" % RELAY.config["mode"])


def ep_self_enroll(req):
    with RELAY.lock:
        require_mode("single_user")
        b = read_enrol_body(req, ENROLL_SELF_KEYS)
        check_authorized(b["user_sign_pub"], b)
        sign_pub = b64(b["user_sign_pub"])
        if not RELAY.accounts:
            acc = Account(str(uuid.uuid4()), sign_pub, b64(b["user_kex_pub"]))
            RELAY.accounts[acc.user_id] = acc
            try:
                return add_enrolled_device(acc, b)
            except ApiError:
                del RELAY.accounts[acc.user_id]
                raise
        acc = next(iter(RELAY.accounts.values()))
        if acc.user_sign_pub != sign_pub:
            raise ApiError(409, "relay_already_claimed", "this relay already has a registered user")
        return add_enrolled_device(acc, b)


def find_by_sign_pub(sign_pub):
    for acc in RELAY.accounts.values():
        if acc.user_sign_pub == sign_pub:
            return acc
    return None


def ep_init(req):
    with RELAY.lock:
        require_mode("multi_user")
        b = read_enrol_body(req, ENROLL_SELF_KEYS)
        check_authorized(b["user_sign_pub"], b)
        sign_pub = b64(b["user_sign_pub"])
        if find_by_sign_pub(sign_pub) is not None:
            raise ApiError(409, "account_exists", "an account with this key already exists")
        acc = Account(str(uuid.uuid4()), sign_pub, b64(b["user_kex_pub"]))
        RELAY.accounts[acc.user_id] = acc
        try:
            return add_enrolled_device(acc, b)
        except ApiError:
            del RELAY.accounts[acc.user_id]
            raise


def ep_recover(req):
    with RELAY.lock:
        require_mode("multi_user")
        b = read_enrol_body(req, ENROLL_SELF_KEYS)
        check_authorized(b["user_sign_pub"], b)
        acc = find_by_sign_pub(b64(b["user_sign_pub"]))
        if acc is None:
            raise ApiError(404, "user_not_found", "no account for this key")
        if acc.user_kex_pub != b64(b["user_kex_pub"]):
            raise ApiError(409, "pubkey_mismatch", "user key-exchange key differs from the account's")
        return add_enrolled_device(acc, b)


def ep_enroll(req):
    with RELAY.lock:
        b = read_enrol_body(req, ENROLL_TOKEN_KEYS)
        uid = RELAY.tokens.get(b["enrollment_token"])
        if uid is None or uid not in RELAY.accounts:
            raise ApiError(401, "enrollment_token_invalid", "enrolment token is not valid")
        acc = RELAY.accounts[uid]
        check_authorized(base64.b64decode(acc.user_sign_pub), b)
        if acc.user_kex_pub != b64(b["user_kex_pub"]):
            raise ApiError(409, "pubkey_mismatch", "user key-exchange key differs from the account's")
        resp = add_enrolled_device(acc, b)
        del RELAY.tokens[b["enrollment_token"]]
        return resp


OP_KEYS = ["blob_hash", "blob_size", "doc_id_ct", "op_kind", "stream_id", "epoch"]


def ep_post_ops(req, acc, dev):
    body = expect_object(parse_json_strict(req.body), ["ops"])
    ops = body["ops"]
    if not isinstance(ops, list):
        raise bad_body("ops is not an array")
    metas = []
    for i, op in enumerate(ops):
        expect_object(op, OP_KEYS, "ops[%d]" % i)
        h = want_str(op, "blob_hash")
        if not HEX64_RE.match(h):
            raise bad_body("blob_hash is not 64 lower-case hex characters")
        want_int(op, "blob_size", U64)
        want_b64(op, "doc_id_ct")
        want_str(op, "op_kind")
        want_int(op, "stream_id", I32)
        want_int(op, "epoch", I64)
        metas.append(dict(op))
    need, ack = [], []
    with RELAY.lock:
        for m in metas:
            h = m["blob_hash"]
            if h in acc.seq_by_hash:
                if not any(a["blob_hash"] == h for a in ack):
                    ack.append({"blob_hash": h, "user_seq": acc.seq_by_hash[h]})
            else:
                acc.announced.setdefault(h, m)
                if h not in need:
                    need.append(h)
    return json_response(200, {"need_upload": need, "ack": ack})


def quota_check(acc, extra):
    cap = RELAY.config["quota_cap"]
    if cap is not None and acc.used() + extra > cap:
        raise ApiError(413, "quota_exceeded", "storage quota exceeded")


def ep_put_blob(req, acc, dev, blob_hash):
    with RELAY.lock:
        meta = acc.announced.get(blob_hash)
        done = acc.seq_by_hash.get(blob_hash)
    if meta is None and done is None:
        raise ApiError(404, "blob_not_announced", "blob was not announced")
    if blake3_hex(req.body) != blob_hash:
        raise ApiError(400, "hash_mismatch", "BLAKE3 of the body differs from the blob hash")
    with RELAY.lock:
        if blob_hash in acc.seq_by_hash:
            return json_response(200, {"user_seq": acc.seq_by_hash[blob_hash]})
        if len(req.body) != meta["blob_size"]:
            raise ApiError(400, "size_mismatch", "body length differs from the announced size")
        quota_check(acc, len(req.body))
        seq = acc.next_seq
        acc.next_seq += 1
        acc.blobs[blob_hash] = req.body
        acc.seq_by_hash[blob_hash] = seq
        del acc.announced[blob_hash]
        acc.ops.append({
            "user_seq": seq,
            "blob_hash": blob_hash,
            "blob_size": meta["blob_size"],
            "doc_id_ct": meta["doc_id_ct"],
            "op_kind": meta["op_kind"],
            "stream_id": meta["stream_id"],
            "device_id": dev["id"],
            "created_at": RELAY.now_ms(),
            "epoch": meta["epoch"],
        })
        event = sse_block("op", json.dumps({"user_seq": seq}, separators=(",", ":")))
        for s in RELAY.streams:
            if s.user_id == acc.user_id and s.device_id != dev["id"]:
                s.push(event)
    return json_response(200, {"user_seq": seq})


def parse_int_param(params, key, default, rng):
    if key not in params:
        return default
    v = params[key]
    if not re.match(r"^-?[0-9]{1,19}$", v) or not rng[0] <= int(v) <= rng[1]:
        raise ApiError(400, "bad_query", "%s is not an integer" % key)
    return int(v)


def ep_get_ops(req, acc, dev):
    params = req.query_params()
    for k in params:
        if k not in ("since", "limit", "stream"):
            raise ApiError(400, "bad_query", "unknown query key %s" % k)
    since = parse_int_param(params, "since", 0, I64)
    limit = parse_int_param(params, "limit", 100, I64)
    stream = parse_int_param(params, "stream", None, I32)
    if limit < 1:
        raise ApiError(400, "bad_query", "limit must be positive")
    limit = min(limit, 1000)
    with RELAY.lock:
        rows = [o for o in acc.ops if o["user_seq"] > since and (stream is None or o["stream_id"] == stream)]
    return json_response(200, {"ops": rows[:limit], "has_more": len(rows) > limit})


def ep_get_blob(req, acc, dev, blob_hash):
    with RELAY.lock:
        data = acc.blobs.get(blob_hash)
    if data is None:
        raise ApiError(404, "blob_not_found", "no such blob")
    return Response(200, data, "application/octet-stream")


def device_view(d):
    return dict(d)


def ep_list_devices(req, acc, dev):
    with RELAY.lock:
        return json_response(200, {"devices": [device_view(d) for d in acc.devices.values()]})


def ep_revoke(req, acc, dev, target):
    with RELAY.lock:
        d = acc.devices.get(target)
        if d is None:
            raise ApiError(404, "device_not_found", "no such device")
        if d["revoked_at"] is None:
            d["revoked_at"] = RELAY.now_ms()
        RELAY.close_streams(lambda s: s.user_id == acc.user_id and s.device_id == target, "device_revoked")
        return json_response(200, {"revoked": True})


def ep_put_kex(req, acc, dev, target):
    if target != dev["id"]:
        raise ApiError(403, "forbidden", "a device may publish only its own key")
    body = expect_object(parse_json_strict(req.body), ["device_kex_pub"])
    want_b64(body, "device_kex_pub", 32)
    with RELAY.lock:
        dev["device_kex_pub"] = body["device_kex_pub"]
    return json_response(200, {"ok": True})


def ep_post_epochs(req, acc, dev):
    body = expect_object(parse_json_strict(req.body), ["epoch", "wrapped_keys", "attestations"])
    epoch = want_int(body, "epoch", I64)
    wrapped, attest = body["wrapped_keys"], body["attestations"]
    if not isinstance(wrapped, list) or not isinstance(attest, list):
        raise bad_body("wrapped_keys and attestations must be arrays")
    rows = []
    for i, w in enumerate(wrapped):
        expect_object(w, ["recipient_id", "wrapped_es"], "wrapped_keys[%d]" % i)
        rid = want_str(w, "recipient_id")
        if rid != "recovery" and not UUID_RE.match(rid):
            raise bad_body("recipient_id is not a device id or \"recovery\"")
        want_b64(w, "wrapped_es")
        rows.append({"recipient_id": rid, "wrapped_es": w["wrapped_es"]})
    atts = []
    for i, a in enumerate(attest):
        expect_object(a, ["device_id", "authorized_sig"], "attestations[%d]" % i)
        want_uuid(a, "device_id")
        want_b64(a, "authorized_sig", 64)
        atts.append({"device_id": a["device_id"], "authorized_sig": a["authorized_sig"]})
    with RELAY.lock:
        if epoch != acc.current_epoch + 1:
            raise ApiError(409, "epoch_conflict", "epoch must be %d" % (acc.current_epoch + 1))
        active = {d["id"] for d in acc.devices.values() if d["revoked_at"] is None}
        recipients = [r["recipient_id"] for r in rows]
        if len(set(recipients)) != len(recipients):
            raise ApiError(400, "bad_recipients", "a recipient is named twice")
        if not active <= set(recipients) or not set(recipients) <= active | {"recovery"}:
            raise ApiError(400, "bad_recipients", "recipients must be exactly the active devices and recovery")
        acc.epochs.append({"epoch": epoch, "wrapped": rows, "attestations": atts, "by": dev["id"]})
        acc.current_epoch = epoch
        return json_response(200, {"current_epoch": acc.current_epoch})


def rows_for(acc, recipient):
    out = []
    for e in sorted(acc.epochs, key=lambda e: e["epoch"]):
        for r in e["wrapped"]:
            if r["recipient_id"] == recipient:
                out.append({"epoch": e["epoch"], "wrapped_es": r["wrapped_es"]})
    return out


def ep_epoch_keys(req, acc, dev):
    with RELAY.lock:
        return json_response(200, {"current_epoch": acc.current_epoch, "recovery_kex_pub": acc.recovery_kex_pub,
                                   "keys": rows_for(acc, dev["id"])})


def ep_recovery_keys(req, acc, dev):
    with RELAY.lock:
        return json_response(200, {"keys": rows_for(acc, "recovery")})


def ep_put_recovery_key(req, acc, dev):
    body = expect_object(parse_json_strict(req.body), ["recovery_kex_pub"])
    want_b64(body, "recovery_kex_pub", 32)
    with RELAY.lock:
        acc.recovery_kex_pub = body["recovery_kex_pub"]
    return json_response(200, {"ok": True})


def ep_quota(req, acc, dev):
    with RELAY.lock:
        return json_response(200, {"used": acc.used(), "cap": RELAY.config["quota_cap"], "tier": "test"})


def ep_email_status(req, acc, dev):
    with RELAY.lock:
        return json_response(200, {"email": acc.email, "verified": acc.verified})


def ep_set_email(req, acc, dev):
    body = expect_object(parse_json_strict(req.body), ["email", "password"])
    email, password = want_str(body, "email"), want_str(body, "password")
    if "@" not in email:
        raise ApiError(400, "bad_email", "not an e-mail address")
    if len(password) < 8:
        raise ApiError(400, "bad_password", "password must be at least 8 characters")
    with RELAY.lock:
        result = RELAY.config["email_result"]
        if result == "email_unavailable":
            raise ApiError(409, "email_unavailable", "e-mail address already in use")
        if result == "mail_failed":
            raise ApiError(502, "mail_failed", "verification mail could not be sent")
        acc.email = email
        acc.verified = False
    return json_response(200, {"ok": True})


def ep_delete_account(req, acc, dev):
    with RELAY.lock:
        if not RELAY.config["account_delete"]:
            raise ApiError(403, "endpoint_disabled", "account deletion is disabled")
        RELAY.remove_account(acc)
    return json_response(200, {"deleted": True})


def ep_put_object(req, acc, dev, key):
    if blake3_hex(req.body) != key:
        raise ApiError(400, "hash_mismatch", "BLAKE3 of the body differs from the object key")
    with RELAY.lock:
        old = len(acc.objects.get(key, b""))
        quota_check(acc, len(req.body) - old)
        acc.objects[key] = req.body
    return json_response(200, {"stored_bytes": len(req.body)})


def ep_get_object(req, acc, dev, key):
    with RELAY.lock:
        data = acc.objects.get(key)
    if data is None:
        raise ApiError(404, "object_not_found", "no such object")
    return Response(200, data, "application/octet-stream")


def ep_delete_object(req, acc, dev, key):
    with RELAY.lock:
        data = acc.objects.pop(key, None)
    return json_response(200, {"deleted": data is not None, "freed_bytes": len(data) if data is not None else 0})


# -- pairing


def pair_session(acc_uid, token):
    s = RELAY.sessions.get(token)
    if s is None or s["user_id"] != acc_uid:
        raise ApiError(404, "pair_token_unknown", "unknown pair token")
    if RELAY.now_ms() > s["expires_at"]:
        raise ApiError(410, "pair_token_expired", "pairing session expired")
    return s


def ep_pair_start(req, acc, dev):
    body = expect_object(parse_json_strict(req.body), ["ttl_seconds"])
    ttl = want_int(body, "ttl_seconds", U32)
    if not 1 <= ttl <= 3600:
        raise ApiError(400, "bad_ttl", "ttl_seconds must be 1 to 3600")
    token = str(uuid.uuid4())
    with RELAY.lock:
        expires = RELAY.now_ms() + ttl * 1000
        RELAY.sessions[token] = {"user_id": acc.user_id, "created_by": dev["id"], "expires_at": expires,
                                 "ephemeral_pub": None, "ephemeral_mac": None, "wrapped": None, "status": "pending",
                                 "device_id": None}
    return json_response(200, {"pair_token": token, "expires_at": expires})


def ep_pair_upload(req, uid):
    value = parse_json_strict(req.body)
    # The MAC with which the joining device vouches for its key is optional:
    # older joining builds send the two members alone.
    with_mac = isinstance(value, dict) and getattr(value, "order", list(value))[2:] == ["ephemeral_mac"]
    body = expect_object(value, ["pair_token", "ephemeral_pub"] + (["ephemeral_mac"] if with_mac else []))
    token = want_uuid(body, "pair_token")
    want_b64(body, "ephemeral_pub", 32)
    if with_mac:
        want_b64(body, "ephemeral_mac", 32)
    with RELAY.lock:
        s = pair_session(uid, token)
        if s["ephemeral_pub"] is not None:
            raise ApiError(409, "pair_token_consumed", "ephemeral_pub already deposited")
        s["ephemeral_pub"] = body["ephemeral_pub"]
        s["ephemeral_mac"] = body.get("ephemeral_mac")
    return json_response(200, {"ok": True})


def token_param(req):
    params = req.query_params()
    if list(params) != ["pair_token"]:
        raise ApiError(400, "bad_query", "expected the single query key pair_token")
    return params["pair_token"]


def ep_pair_ephemeral(req, acc, dev):
    token = token_param(req)
    with RELAY.lock:
        s = pair_session(acc.user_id, token)
        if s["ephemeral_pub"] is None:
            raise ApiError(404, "ephemeral_not_ready", "the joining device has not deposited its key")
        sub = RELAY.substitute
        pub, mac = s["ephemeral_pub"], s["ephemeral_mac"]
        if sub is not None:
            pub = b64(sub["pub"])
            mac = mac if sub["mac"] == "keep" else None
            s["substitute_pub"] = pub
        out = {"ephemeral_pub": pub}
        if mac is not None:
            out["ephemeral_mac"] = mac
        return json_response(200, out)


def ep_pair_wrapped_put(req, acc, dev):
    body = expect_object(parse_json_strict(req.body), ["pair_token", "wrapped"])
    token = want_uuid(body, "pair_token")
    want_b64(body, "wrapped")
    with RELAY.lock:
        s = pair_session(acc.user_id, token)
        if s["ephemeral_pub"] is None or s["wrapped"] is not None:
            raise ApiError(409, "pair_token_state_invalid", "bundle not expected in this state")
        s["wrapped"] = body["wrapped"]
        if RELAY.substitute is not None and "substitute_pub" in s:
            s["relay_opened"] = open_with_relay_key(base64.b64decode(body["wrapped"]), RELAY.substitute)
    return json_response(200, {"ok": True})


# -- what a key-substituting relay gets out of a bundle wrapped to its key


def _hkdf_sha256(salt, ikm, info, n=32):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < n:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:n]


def _unb64(text):
    return base64.b64decode(text + "=" * (-len(text) % 4))


def age_open_x25519(data, secret, pub):
    """The plaintext of a binary age v1 file with an X25519 stanza for
    (secret, pub), or None."""
    end = data.find(b"\n--- ")
    if not data.startswith(b"age-encryption.org/v1\n") or end < 0:
        return None
    nl = data.find(b"\n", end + 1)
    if nl < 0:
        return None
    lines = data[:end].split(b"\n")[1:]
    payload = data[nl + 1:]
    file_key = None
    for i, line in enumerate(lines):
        parts = line.split(b" ")
        if parts[:2] != [b"->", b"X25519"] or len(parts) != 3 or i + 1 >= len(lines):
            continue
        try:
            share = _unb64(parts[2].decode())
            wrapped_key = _unb64(lines[i + 1].decode())
            shared = nacl.bindings.crypto_scalarmult(secret, share)
            wrap = _hkdf_sha256(share + pub, shared, b"age-encryption.org/v1/X25519")
            file_key = nacl.bindings.crypto_aead_chacha20poly1305_ietf_decrypt(wrapped_key, None, bytes(12), wrap)
        except Exception:
            continue
    if file_key is None or len(payload) < 16:
        return None
    key = _hkdf_sha256(payload[:16], file_key, b"payload")
    body, out, counter, chunk = payload[16:], b"", 0, 64 * 1024 + 16
    while True:
        piece, body = body[:chunk], body[chunk:]
        last = not body
        nonce = counter.to_bytes(11, "big") + (b"\x01" if last else b"\x00")
        try:
            out += nacl.bindings.crypto_aead_chacha20poly1305_ietf_decrypt(piece, None, nonce, key)
        except Exception:
            return None
        if last:
            return out
        counter += 1


def open_with_relay_key(wrapped, sub):
    """The member names of a bundle the relay opened with its own key (the
    bare age bytes or behind a 32-byte MAC), or False."""
    for start in (0, 32):
        plain = age_open_x25519(wrapped[start:], sub["secret"], sub["pub"])
        if plain is not None:
            try:
                return sorted(json.loads(plain))
            except ValueError:
                return ["(not JSON)"]
    return False


FINALIZE_KEYS = ["pair_token", "device_sign_pub", "device_id", "device_label", "authorized_sig", "sas_confirmed"]


def ep_pair_finalize(req, acc, dev):
    body = expect_object(parse_json_strict(req.body), FINALIZE_KEYS)
    token = want_uuid(body, "pair_token")
    sign_pub = want_b64(body, "device_sign_pub", 32)
    device_id = want_uuid(body, "device_id")
    label = want_str(body, "device_label")
    sig = want_b64(body, "authorized_sig", 64)
    if body["sas_confirmed"] is not True:
        raise ApiError(400, "sas_not_confirmed", "sas_confirmed must be true")
    with RELAY.lock:
        s = pair_session(acc.user_id, token)
        if s["wrapped"] is None or s["status"] != "pending":
            raise ApiError(409, "pair_token_state_invalid", "finalize not expected in this state")
        if not verify_ed25519(base64.b64decode(acc.user_sign_pub), sign_pub, sig):
            raise ApiError(401, "bad_authorized_sig", "authorized_sig does not verify under the user key")
        RELAY.register_device(acc, device_id, b64(sign_pub), None, label)
        s["status"] = "ready"
        s["device_id"] = device_id
    return json_response(200, {"ok": True})


def ep_pair_fetch_wrapped(req, uid):
    token = token_param(req)
    with RELAY.lock:
        s = pair_session(uid, token)
        if s["wrapped"] is None:
            raise ApiError(404, "wrapped_not_ready", "the bundle has not been deposited")
        return json_response(200, {"wrapped": s["wrapped"]})


def ep_pair_status(req, uid):
    token = token_param(req)
    with RELAY.lock:
        s = pair_session(uid, token)
        if s["status"] == "ready":
            return json_response(200, {"status": "ready", "device_id": s["device_id"], "user_id": uid})
        return json_response(200, {"status": "pending"})


# Routes: (method, pattern of segments, handler, kind). "{}" captures a segment.
# kind: "open" unsigned, "signed" signed for the path's user, "account" signed for own account.
ROUTES = [
    ("GET", ["healthz"], ep_healthz, "open"),
    ("POST", ["v1", "devices", "self-enroll"], ep_self_enroll, "open"),
    ("POST", ["v1", "devices", "init"], ep_init, "open"),
    ("POST", ["v1", "devices", "recover"], ep_recover, "open"),
    ("POST", ["v1", "devices", "enroll"], ep_enroll, "open"),
    ("POST", ["v1", "users", "{}", "ops"], ep_post_ops, "signed"),
    ("GET", ["v1", "users", "{}", "ops"], ep_get_ops, "signed"),
    ("PUT", ["v1", "users", "{}", "blobs", "{}"], ep_put_blob, "signed"),
    ("GET", ["v1", "users", "{}", "blobs", "{}"], ep_get_blob, "signed"),
    ("GET", ["v1", "users", "{}", "live"], None, "live"),
    ("GET", ["v1", "users", "{}", "devices"], ep_list_devices, "signed"),
    ("POST", ["v1", "users", "{}", "devices", "pair", "start"], ep_pair_start, "signed"),
    ("POST", ["v1", "users", "{}", "devices", "pair", "upload"], ep_pair_upload, "pair_open"),
    ("GET", ["v1", "users", "{}", "devices", "pair", "ephemeral"], ep_pair_ephemeral, "signed"),
    ("POST", ["v1", "users", "{}", "devices", "pair", "wrapped"], ep_pair_wrapped_put, "signed"),
    ("GET", ["v1", "users", "{}", "devices", "pair", "wrapped"], ep_pair_fetch_wrapped, "pair_open"),
    ("POST", ["v1", "users", "{}", "devices", "pair", "finalize"], ep_pair_finalize, "signed"),
    ("GET", ["v1", "users", "{}", "devices", "pair", "status"], ep_pair_status, "pair_open"),
    ("DELETE", ["v1", "users", "{}", "devices", "{}"], ep_revoke, "signed"),
    ("PUT", ["v1", "users", "{}", "devices", "{}", "kex"], ep_put_kex, "signed"),
    ("POST", ["v1", "users", "{}", "epochs"], ep_post_epochs, "signed"),
    ("GET", ["v1", "users", "{}", "epochs", "keys"], ep_epoch_keys, "signed"),
    ("GET", ["v1", "users", "{}", "epochs", "recovery-keys"], ep_recovery_keys, "signed"),
    ("PUT", ["v1", "users", "{}", "recovery-key"], ep_put_recovery_key, "signed"),
    ("GET", ["v1", "users", "{}", "quota"], ep_quota, "signed"),
    ("DELETE", ["v1", "users", "{}"], ep_delete_account, "signed"),
    ("GET", ["v1", "account", "email-status"], ep_email_status, "account"),
    ("POST", ["v1", "account", "email"], ep_set_email, "account"),
    ("PUT", ["v1", "users", "{}", "attachments", "{}"], ep_put_object, "signed"),
    ("GET", ["v1", "users", "{}", "attachments", "{}"], ep_get_object, "signed"),
    ("DELETE", ["v1", "users", "{}", "attachments", "{}"], ep_delete_object, "signed"),
]


def match_route(req):
    path_matched = False
    for method, pattern, fn, kind in ROUTES:
        if len(pattern) != len(req.segments):
            continue
        caps = []
        ok = True
        for p, s in zip(pattern, req.segments):
            if p == "{}":
                caps.append(s)
            elif p != s:
                ok = False
                break
        if not ok:
            continue
        path_matched = True
        if method == req.method:
            return fn, kind, caps
    if path_matched:
        raise ApiError(405, "method_not_allowed", "method not allowed here")
    raise ApiError(404, "not_found", "no such endpoint")


def dispatch(req):
    """The relay's own answer to a request (signed checks included)."""
    fn, kind, caps = match_route(req)
    if kind == "open":
        return fn(req)
    if kind == "pair_open":
        return fn(req, caps[0])
    if kind == "live":
        check_signed(req, caps[0], live_auth(req))
        return None  # the connection streams from here
    if kind == "account":
        acc, dev = check_signed(req, None, header_auth(req))
        return fn(req, acc, dev)
    acc, dev = check_signed(req, caps[0], header_auth(req))
    return fn(req, acc, dev, *caps[1:])


# ---------------------------------------------------------------------------
# Control interface


def control(method, sub, query, body):
    value = None
    if body:
        try:
            value = json.loads(body)
        except ValueError:
            raise ApiError(400, "bad_body", "control body is not JSON")
    r = RELAY
    if method == "POST" and sub == "fault":
        if not isinstance(value, dict) or not isinstance(value.get("action"), dict):
            raise ApiError(400, "bad_body", "fault needs an action object")
        match = value.get("match") or {}
        try:
            re.compile(match.get("path", ""))
        except re.error as e:
            raise ApiError(400, "bad_body", "bad path regex: %s" % e)
        action = value["action"]
        times = value.get("times", 1)
        if "redirect" in action:
            times = int(action["redirect"].get("hops", 1))
        with r.lock:
            f = {"id": r.next_fault_id, "match": match, "times": times, "action": action, "used": 0}
            r.next_fault_id += 1
            r.faults.append(f)
        return {"id": f["id"]}
    if method == "DELETE" and sub == "faults":
        with r.lock:
            r.faults = []
        return {"ok": True}
    if method == "GET" and sub == "requests":
        params = urllib.parse.parse_qs(query)
        since = int(params.get("since", ["0"])[0])
        with r.lock:
            return {"requests": [e for e in r.log if e["seq"] > since]}
    if method == "GET" and sub == "state":
        with r.lock:
            return json.loads(json.dumps(r.snapshot()))
    if method == "POST" and sub == "clock":
        with r.lock:
            r.clock_offset_ms += int(value.get("advance_ms", 0))
            return {"now_ms": r.now_ms(), "offset_ms": r.clock_offset_ms}
    if method == "POST" and sub == "config":
        with r.lock:
            for k, v in (value or {}).items():
                if k not in DEFAULT_CONFIG:
                    raise ApiError(400, "bad_body", "unknown config key %s" % k)
                r.config[k] = v
            return dict(r.config)
    if method == "POST" and sub == "token":
        with r.lock:
            uid = (value or {}).get("user_id")
            if uid not in r.accounts:
                raise ApiError(404, "user_not_found", "no such account")
            token = "tok-" + uuid.uuid4().hex
            r.tokens[token] = uid
            return {"token": token}
    if method == "POST" and sub == "live":
        v = value or {}
        with r.lock:
            targets = [s for s in r.streams if s.user_id == v.get("user_id")
                       and (v.get("device_id") is None or s.device_id == v.get("device_id"))]
            closing = v.get("event") == "closed"
            for s in targets:
                s.push(sse_block(v.get("event", ""), v.get("data", "")), close_after=closing)
                if closing:
                    r.streams.remove(s)
            return {"delivered": len(targets)}
    if method == "POST" and sub == "release":
        tag = (value or {}).get("tag")
        with r.lock:
            ev = r.holds.setdefault(tag, threading.Event())
            ev.set()
        return {"ok": True}
    if method == "POST" and sub == "reannounce":
        v = value or {}
        with r.lock:
            acc = r.accounts.get(v.get("user_id"))
            if acc is None:
                raise ApiError(404, "user_not_found", "no such account")
            found = [o for o in acc.ops if o["user_seq"] == v.get("user_seq")]
            if not found:
                raise ApiError(404, "op_not_found", "no operation with that number")
            again = dict(found[0], user_seq=acc.next_seq, created_at=r.now_ms())
            acc.next_seq += 1
            acc.ops.append(again)
            event = sse_block("op", json.dumps({"user_seq": again["user_seq"]}, separators=(",", ":")))
            for st in r.streams:
                if st.user_id == acc.user_id:
                    st.push(event)
            return {"user_seq": again["user_seq"]}
    if method == "POST" and sub == "substitute":
        mac = (value or {}).get("mac")
        if mac not in ("keep", "drop", None):
            raise ApiError(400, "bad_body", "mac must be keep, drop or null")
        with r.lock:
            if mac is None:
                r.substitute = None
            else:
                key = nacl.public.PrivateKey.generate()
                r.substitute = {"mac": mac, "secret": bytes(key), "pub": bytes(key.public_key)}
            return {"pub": None if mac is None else b64(r.substitute["pub"])}
    if method == "POST" and sub == "reset":
        r.reset_all()
        return {"ok": True}
    raise ApiError(404, "not_found", "no such control endpoint")


def take_fault(method, target, device=None):
    with RELAY.lock:
        for f in RELAY.faults:
            m = f["match"]
            if m.get("method") and m["method"] != method:
                continue
            if m.get("device") and m["device"] != device:
                continue
            if m.get("path") and not re.search(m["path"], target):
                continue
            f["used"] += 1
            if f["times"] and f["used"] >= f["times"]:
                RELAY.faults.remove(f)
            return dict(f)
    return None


# ---------------------------------------------------------------------------
# Connection handling


class Dropped(Exception):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "testrelay"

    def log_message(self, fmt, *args):
        if os.environ.get("RELAY_VERBOSE"):
            sys.stderr.write("relay: " + (fmt % args) + "\n")

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    # -- reading
    def read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if te.lower() == "chunked":
            chunks = []
            total = 0
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_REQUEST_BODY:
                    raise ApiError(413, "body_too_large", "request body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
            return b"".join(chunks)
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_REQUEST_BODY:
            raise ApiError(413, "body_too_large", "request body too large")
        pieces, got = [], 0
        while got < n:
            piece = self.rfile.read(n - got)
            if not piece:
                break
            pieces.append(piece)
            got += len(piece)
        return b"".join(pieces)

    # -- writing
    def write_raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def head_bytes(self, status, headers):
        lines = ["HTTP/1.1 %d %s\r\n" % (status, reason(status))]
        for k, v in headers:
            lines.append("%s: %s\r\n" % (k, v))
        lines.append("\r\n")
        return "".join(lines).encode("latin-1")

    def send(self, resp, pace=None, drop=None):
        pace = pace or {}
        body = resp.body
        headers = list(resp.headers)
        if isinstance(body, tuple):
            size, gen = body
        else:
            size, gen = len(body), None
        declared = resp.content_length
        if declared == "auto":
            declared = size
        if drop == "mid_body" and declared == size and size == 0:
            declared = 1
        if declared is not None:
            headers.append(("Content-Length", str(declared)))
        headers.append(("Connection", "close"))
        if pace.get("head_delay_ms"):
            time.sleep(pace["head_delay_ms"] / 1000.0)
        head = self.head_bytes(resp.status, headers)
        if self.command == "HEAD":
            return self.write_raw(head)
        if gen is None and not pace and drop is None and size <= 1 << 20:
            return self.write_raw(head + body)
        self.write_raw(head)
        limit = size // 2 if drop == "mid_body" else size
        chunk = int(pace.get("chunk_bytes") or 0) or 1 << 20
        delay = (pace.get("chunk_delay_ms") or 0) / 1000.0
        sent = 0
        view = memoryview(body) if gen is None else None
        pieces = gen if gen is not None else (view[i:i + chunk] for i in range(0, size, chunk))
        for piece in pieces:
            while piece and sent < limit:
                part = piece[:min(chunk, limit - sent)]
                piece = piece[len(part):]
                self.write_raw(part)
                sent += len(part)
                if delay:
                    time.sleep(delay)
            if sent >= limit:
                break
        if drop == "mid_body":
            raise Dropped()

    def log_entry(self, raw_target, body):
        entry = {
            "seq": 0,
            "method": self.command,
            "target": raw_target,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": b64(body[:LOGGED_BODY_MAX]),
            "body_size": len(body),
            "status": None,
            "verdict": None,
            "signature": "absent",
            "fault": None,
            "time_ms": real_ms(),
        }
        with RELAY.lock:
            entry["seq"] = RELAY.next_log_seq
            RELAY.next_log_seq += 1
            RELAY.log.append(entry)
        return entry

    def serve(self):
        self.close_connection = True
        raw_target = self.path
        control_prefixes = ["/_test/"] + ([BASE_PATH + "/_test/"] if BASE_PATH else [])
        for pre in control_prefixes:
            if raw_target.startswith(pre):
                return self.serve_control(raw_target[len(pre):])
        try:
            body = self.read_body()
        except ApiError as e:
            return self.send(error_response(e))
        except ValueError:
            return self.send(error_response(ApiError(400, "bad_request", "unreadable request body")))
        entry = self.log_entry(raw_target, body)
        if BASE_PATH and not (raw_target == BASE_PATH or raw_target.startswith(BASE_PATH + "/")
                              or raw_target.startswith(BASE_PATH + "?")):
            target = None
        else:
            target = raw_target[len(BASE_PATH):]
        try:
            self.serve_relay(entry, target, body)
        except (Dropped, BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            if entry["status"] is None:
                entry["verdict"] = entry["verdict"] or "dropped"
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        except Exception as e:  # a fault of the relay itself: say so instead of hanging up
            sys.stderr.write("relay: internal error on %s %s: %r\n" % (self.command, raw_target, e))
            entry["verdict"] = "internal_error"
            if entry["status"] is None:
                entry["status"] = 500
                self.send(error_response(ApiError(500, "internal_error", "relay fault: %r" % e)))

    def serve_control(self, rest):
        sub, _, query = rest.partition("?")
        try:
            body = self.read_body()
            result = control(self.command, sub, query, body)
            resp = json_response(200, result)
        except ApiError as e:
            resp = error_response(e)
        except (ValueError, TypeError, AttributeError, KeyError) as e:
            resp = error_response(ApiError(400, "bad_body", "control request: %s" % e))
        self.send(resp)

    def serve_relay(self, entry, target, body):
        req = None
        if target is not None:
            try:
                req = Request(self.command, target, list(self.headers.items()), body)
            except UnicodeDecodeError:
                req = None
            # Logged for every request, routable or not, so tests can see what was signed.
            probe = Request.__new__(Request)
            probe.target, probe.headers = target, list(self.headers.items())
            probe.path, _, probe.query = target.partition("?")
            auth = live_auth_safe(probe) if probe.path.endswith("/live") else header_auth(probe)
            entry["signature"] = signature_status(auth[0], auth[1], self.command, auth[2], auth[3], auth[4], body)
        fault = take_fault(self.command, target if target is not None else raw_or(entry), self.headers.get("X-Device-Id"))
        action = fault["action"] if fault else {}
        if fault:
            entry["fault"] = fault["id"]
        if "hold" in action:
            with RELAY.lock:
                ev = RELAY.holds.setdefault(action["hold"], threading.Event())
            entry["verdict"] = "held"
            ev.wait(LIFETIME_S)
            entry["verdict"] = None
        if action.get("drop") == "before_head":
            entry["verdict"] = "fault"
            raise Dropped()
        resp = self.fault_response(action, entry)
        if resp is not None:
            entry["verdict"] = "fault"
            entry["status"] = resp.status
            return self.send(resp, action.get("pace"), action.get("drop"))
        if "sse" in action:
            entry["verdict"] = "fault"
            entry["status"] = 200
            return self.run_script(action["sse"])
        # The relay's own answer.
        if req is None:
            resp = error_response(ApiError(404, "not_found", "no such endpoint"))
        else:
            try:
                resp = dispatch(req)
                if resp is None:
                    return self.serve_live(entry, req)
            except ApiError as e:
                resp = error_response(e)
            if resp.status == 200 and alters(action):
                resp = altered(action, req, resp)
                entry["verdict"] = "fault"
        entry["status"] = resp.status
        if entry["verdict"] != "fault":
            entry["verdict"] = resp.verdict
        self.send(resp, action.get("pace"), action.get("drop"))

    def fault_response(self, action, entry):
        if "redirect" in action:
            red = action["redirect"]
            loc = red.get("to") or entry["target"]
            return Response(int(red.get("status", 307)), b"", None, [("Location", loc)])
        if "status" in action or "body" in action or "body_b64" in action or "body_bytes" in action:
            headers = action.get("headers") or []
            if isinstance(headers, dict):
                headers = list(headers.items())
            headers = [(str(k), str(v)) for k, v in headers]
            if "body_bytes" in action:
                n = int(action["body_bytes"])
                fill = (action.get("fill") or "a").encode()[:1]
                block = fill * min(n, 1 << 20)

                def gen(n=n, block=block):
                    left = n
                    while left > 0:
                        piece = block[:min(left, len(block))]
                        left -= len(piece)
                        yield piece

                body = (n, gen())
            elif "body_b64" in action:
                body = base64.b64decode(action["body_b64"])
            else:
                b = action.get("body", "")
                body = b.encode("utf-8") if isinstance(b, str) else json.dumps(b).encode()
            resp = Response(int(action.get("status", 200)), body, "application/json" if not any(
                h[0].lower() == "content-type" for h in headers) else None, headers)
            if "content_length" in action:
                resp.content_length = action["content_length"]
            return resp
        return None

    def run_script(self, script):
        self.write_raw(self.head_bytes(200, [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache"),
                                             ("Connection", "close")]))
        for step in script:
            if "write" in step:
                self.write_raw(step["write"].encode("utf-8"))
            elif "sleep_ms" in step:
                time.sleep(step["sleep_ms"] / 1000.0)
            elif "close" in step:
                raise Dropped()
        while not self.peer_gone(0.25):
            pass
        raise Dropped()

    def peer_gone(self, wait_s):
        try:
            readable, _, _ = select.select([self.connection], [], [], wait_s)
        except (OSError, ValueError):
            return True
        if not readable:
            return False
        try:
            data = self.connection.recv(1024)
        except (OSError, ssl.SSLError):
            return True
        return not data

    def serve_live(self, entry, req):
        acc, dev = req.signer
        head = self.head_bytes(200, [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache"),
                                     ("Connection", "close")])
        entry["status"] = 200
        if dev["revoked_at"] is not None:
            entry["verdict"] = "device_revoked"
            self.write_raw(head + sse_block("closed", "device_revoked").encode())
            raise Dropped()
        entry["verdict"] = "ok"
        stream = Stream(acc.user_id, dev["id"])
        with RELAY.lock:
            RELAY.streams.append(stream)
        try:
            self.write_raw(head)
            last_ping = time.monotonic()
            while True:
                with stream.cond:
                    if not stream.queue:
                        stream.cond.wait(0.1)
                    items, stream.queue = stream.queue, []
                for text, close_after in items:
                    if text:
                        self.write_raw(text.encode("utf-8"))
                    if close_after:
                        raise Dropped()
                with RELAY.lock:
                    ping_ms = RELAY.config["ping_interval_ms"]
                if ping_ms and (time.monotonic() - last_ping) * 1000 >= ping_ms:
                    self.write_raw(sse_block("ping", "{}").encode())
                    last_ping = time.monotonic()
                if self.peer_gone(0):
                    raise Dropped()
        finally:
            with RELAY.lock:
                if stream in RELAY.streams:
                    RELAY.streams.remove(stream)


def live_auth_safe(req):
    try:
        return live_auth(req)
    except ApiError:
        return (None, req.target, None, None, None)


ALTERING = ("blob_of", "damage", "relabel", "hide_epochs_above")


def alters(action):
    return any(k in action for k in ALTERING)


def altered(action, req, resp):
    """The relay's own answer to req, changed as the action says."""
    body = resp.body
    if "blob_of" in action:
        acc = req.signer[0] if req.signer else None
        with RELAY.lock:
            other = None
            if acc is not None:
                other = acc.blobs.get(action["blob_of"])
                if other is None:
                    other = acc.objects.get(action["blob_of"])
        if other is None:
            raise ApiError(500, "internal_error", "blob_of names nothing stored")
        body = other
    if "damage" in action and isinstance(body, (bytes, bytearray)) and body:
        if action["damage"] == "cut":
            body = bytes(body[:len(body) // 2])
        else:
            body = bytes(body[:-1]) + bytes([body[-1] ^ 0x01])
    if "relabel" in action:
        doc = json.loads(body)
        for op in doc.get("ops", []):
            kind = action["relabel"].get(str(op["user_seq"]))
            if kind is not None:
                op["op_kind"] = kind
        body = json.dumps(doc, separators=(",", ":")).encode()
    if "hide_epochs_above" in action:
        top = int(action["hide_epochs_above"])
        doc = json.loads(body)
        doc["keys"] = [k for k in doc.get("keys", []) if k["epoch"] <= top]
        doc["current_epoch"] = min(doc.get("current_epoch", 0), top)
        body = json.dumps(doc, separators=(",", ":")).encode()
    out = Response(resp.status, body, None, resp.headers)
    out.verdict = "fault"
    return out


def raw_or(entry):
    return entry["target"]


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls_context = None

    def finish_request(self, request, client_address):
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
            try:
                self.RequestHandlerClass(request, client_address, self)
            finally:
                try:
                    request.close()
                except OSError:
                    pass
            return
        self.RequestHandlerClass(request, client_address, self)


def make_certificate(directory):
    cert = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    global RELAY, BASE_PATH
    ap = argparse.ArgumentParser(description="test relay")
    ap.add_argument("--mode", choices=["single_user", "multi_user"], default="single_user")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--base-path", default="")
    # a fixed port for a page built with this relay as its hosted endpoint
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    BASE_PATH = args.base_path.rstrip("/")
    if BASE_PATH and not BASE_PATH.startswith("/"):
        ap.error("--base-path must begin with /")
    RELAY = Relay(args.mode)

    server = Server(("127.0.0.1", args.port), Handler)
    tmp = None
    scheme = "http"
    extra = ""
    if args.tls:
        tmp = tempfile.mkdtemp(prefix="relay-tls-")
        cert, key = make_certificate(tmp)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.tls_context = ctx
        scheme = "https"
        extra = " " + cert

    def stop(*_):
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def watch_stdin():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(LIFETIME_S, stop).start()

    port = server.server_address[1]
    sys.stdout.write("READY %s://127.0.0.1:%d%s%s\n" % (scheme, port, BASE_PATH, extra))
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        stop()


if __name__ == "__main__":
    main()
