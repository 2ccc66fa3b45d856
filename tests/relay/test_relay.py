#!/usr/bin/python3
"""Checks the test relay's rules with a signer of its own (python3-nacl)."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import urllib.parse
import uuid

import nacl.bindings
import nacl.public
import nacl.signing

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY_PY = os.path.join(HERE, "relay.py")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


def blake3(data):
    out = subprocess.run(["b3sum", "--no-names", "--num-threads", "1"], input=data, stdout=subprocess.PIPE,
                         check=True)
    return out.stdout.decode().strip()


def blake3_many(blobs):
    with tempfile.TemporaryDirectory() as d:
        names = []
        for i, b in enumerate(blobs):
            names.append(os.path.join(d, str(i)))
            with open(names[-1], "wb") as f:
                f.write(b)
        out = subprocess.run(["b3sum", "--no-names", *names], stdout=subprocess.PIPE, check=True)
    return out.stdout.decode().split()


class RelayRun:
    """One relay process; dies with us through its stdin."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, RELAY_PY, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode().split()
        assert line and line[0] == "READY", line
        self.base_url = line[1]
        self.ca_file = line[2] if len(line) > 2 else None
        u = urllib.parse.urlsplit(self.base_url)
        self.tls = u.scheme == "https"
        self.host, self.port, self.base_path = u.hostname, u.port, u.path

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)
        self.close_pipes()

    def close_pipes(self):
        self.proc.stdin.close()
        self.proc.stdout.close()

    def connection(self, timeout=10):
        if self.tls:
            ctx = ssl.create_default_context(cafile=self.ca_file)
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=ctx)
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def raw(self, method, target, body=b"", headers=(), timeout=10):
        """target is sent as is (the base path is not added)."""
        conn = self.connection(timeout)
        conn.putrequest(method, target, skip_accept_encoding=True)
        for k, v in headers:
            conn.putheader(k, v)
        if body or method in ("POST", "PUT"):
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body if body else None)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, resp.getheaders(), data

    def control(self, method, sub, value=None):
        body = json.dumps(value).encode() if value is not None else b""
        status, _, data = self.raw(method, "/_test/" + sub, body)
        if status != 200:
            raise AssertionError("control %s %s: %d %s" % (method, sub, status, data))
        return json.loads(data)

    def state(self):
        return self.control("GET", "state")

    def requests(self, since=0):
        return self.control("GET", "requests?since=%d" % since)["requests"]


def _hkdf(salt, ikm, info):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def _nopad(data):
    return b64(data).rstrip("=").encode()


def age_x25519(recipient, plain):
    """A binary age v1 file of one chunk for one X25519 recipient (the header
    MAC is not checked by the relay and left random)."""
    file_key, eph = os.urandom(16), nacl.public.PrivateKey.generate()
    share = bytes(eph.public_key)
    wrap = _hkdf(share + recipient, nacl.bindings.crypto_scalarmult(bytes(eph), recipient),
                 b"age-encryption.org/v1/X25519")
    body = nacl.bindings.crypto_aead_chacha20poly1305_ietf_encrypt(file_key, None, bytes(12), wrap)
    header = b"age-encryption.org/v1\n-> X25519 " + _nopad(share) + b"\n" + _nopad(body) + b"\n--- "
    nonce = os.urandom(16)
    chunk = nacl.bindings.crypto_aead_chacha20poly1305_ietf_encrypt(
        plain, None, bytes(11) + b"\x01", _hkdf(nonce, file_key, b"payload"))
    return header + _nopad(os.urandom(32)) + b"\n" + nonce + chunk


class User:
    def __init__(self):
        self.sign = nacl.signing.SigningKey.generate()
        self.kex_pub = os.urandom(32)

    @property
    def sign_pub(self):
        return bytes(self.sign.verify_key)


class Device:
    def __init__(self):
        self.id = str(uuid.uuid4())
        self.sign = nacl.signing.SigningKey.generate()
        self.kex_pub = os.urandom(32)
        self.user_id = None

    @property
    def sign_pub(self):
        return bytes(self.sign.verify_key)

    def auth(self, method, target, body=b"", ts=None, nonce=None, device_id=None):
        ts = str(int(time.time() * 1000)) if ts is None else ts
        nonce = os.urandom(16).hex() if nonce is None else nonce
        did = device_id or self.id
        canonical = "\n".join([method, did, target, ts, nonce, hashlib.sha256(body).hexdigest()])
        sig = b64(self.sign.sign(canonical.encode()).signature)
        return [("X-Device-Id", did), ("X-Timestamp", ts), ("X-Nonce", nonce), ("X-Sig", sig)]


def self_enroll_body(user, dev, label="laptop", sig=None):
    value = {
        "authorized_sig": b64(sig if sig is not None else user.sign.sign(dev.sign_pub).signature),
        "device_id": dev.id,
        "device_kex_pub": b64(dev.kex_pub),
        "device_label": label,
        "device_sign_pub": b64(dev.sign_pub),
        "user_kex_pub": b64(user.kex_pub),
        "user_sign_pub": b64(user.sign_pub),
    }
    return compact(value)


def token_body(user, dev, token, label="phone"):
    value = {
        "authorized_sig": b64(user.sign.sign(dev.sign_pub).signature),
        "device_id": dev.id,
        "device_kex_pub": b64(dev.kex_pub),
        "device_label": label,
        "device_sign_pub": b64(dev.sign_pub),
        "enrollment_token": token,
        "user_kex_pub": b64(user.kex_pub),
    }
    return compact(value)


def error_code(data):
    return json.loads(data)["error"]["code"]


class RelayCase(unittest.TestCase):
    relay = None

    @classmethod
    def setUpClass(cls):
        if RelayCase.relay is None:
            RelayCase.relay = RelayRun()

    def setUp(self):
        self.r = RelayCase.relay
        self.r.control("POST", "reset", {})

    # -- helpers
    def post(self, path, value, headers=()):
        body = value if isinstance(value, bytes) else compact(value)
        return self.r.raw("POST", self.r.base_path + path, body, [("Content-Type", "application/json"), *headers])

    def enrol(self, user=None, dev=None, label="laptop"):
        user = user or User()
        dev = dev or Device()
        status, _, data = self.post("/v1/devices/self-enroll", self_enroll_body(user, dev, label))
        self.assertEqual(status, 200, data)
        dev.user_id = json.loads(data)["user_id"]
        return user, dev

    def call(self, dev, method, path, body=b"", content_type=None, **auth):
        target = path
        headers = dev.auth(method, target, body, **auth)
        if content_type:
            headers = [("Content-Type", content_type)] + headers
        return self.r.raw(method, self.r.base_path + target, body, headers)

    def ujson(self, dev, method, tail, value=None, expect=200):
        body = compact(value) if value is not None else b""
        status, _, data = self.call(dev, method, "/v1/users/%s%s" % (dev.user_id, tail), body,
                                    "application/json" if value is not None else None)
        self.assertEqual(status, expect, data)
        return json.loads(data) if data else None

    def uerr(self, dev, method, tail, value=None, body=None):
        raw = body if body is not None else (compact(value) if value is not None else b"")
        status, _, data = self.call(dev, method, "/v1/users/%s%s" % (dev.user_id, tail), raw,
                                    "application/json" if raw else None)
        return status, error_code(data) if data.startswith(b"{\"error\"") else data


class StartStop(unittest.TestCase):
    def test_ready_health_and_stops(self):
        for args, how in [((), "stdin"), (("--mode", "multi_user"), "sigterm")]:
            r = RelayRun(*args)
            status, _, data = r.raw("GET", "/healthz")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(data), {"ok": True, "mode": args[1] if args else "single_user"})
            if how == "stdin":
                r.proc.stdin.close()
            else:
                r.proc.send_signal(signal.SIGTERM)
            self.assertIsNotNone(r.proc.wait(10))
            r.close_pipes()
            with self.assertRaises(OSError):
                socket.create_connection((r.host, r.port), timeout=2)

    def test_tls_and_base_path(self):
        r = RelayRun("--tls", "--base-path", "/relay/x")
        try:
            self.assertTrue(r.base_url.startswith("https://127.0.0.1:"))
            self.assertTrue(r.base_url.endswith("/relay/x"))
            self.assertTrue(os.path.exists(r.ca_file))
            status, _, data = r.raw("GET", "/relay/x/healthz")
            self.assertEqual((status, json.loads(data)["mode"]), (200, "single_user"))
            self.assertEqual(r.raw("GET", "/healthz")[0], 404)
            # The signature covers the target after the base path.
            user, dev = User(), Device()
            status, _, data = r.raw("POST", "/relay/x/v1/devices/self-enroll", self_enroll_body(user, dev),
                                    [("Content-Type", "application/json")])
            self.assertEqual(status, 200, data)
            uid = json.loads(data)["user_id"]
            path = "/v1/users/%s/devices" % uid
            self.assertEqual(r.raw("GET", "/relay/x" + path, b"", dev.auth("GET", path))[0], 200)
            self.assertEqual(r.raw("GET", "/relay/x" + path, b"", dev.auth("GET", "/relay/x" + path))[0], 401)
            # A client that does not trust the CA is refused.
            conn = http.client.HTTPSConnection(r.host, r.port, timeout=5, context=ssl.create_default_context())
            with self.assertRaises(ssl.SSLError):
                conn.request("GET", "/relay/x/healthz")
        finally:
            r.stop()


class Signing(RelayCase):
    def test_signed_call_checks(self):
        user, dev = self.enrol()
        other_user, stranger = User(), Device()
        self.r.control("POST", "config", {"mode": "multi_user"})
        status, _, data = self.post("/v1/devices/init", self_enroll_body(other_user, stranger))
        self.assertEqual(status, 200, data)
        self.r.control("POST", "config", {"mode": "single_user"})
        path = "/v1/users/%s/devices" % dev.user_id
        now = int(time.time() * 1000)
        fixed_nonce = os.urandom(16).hex()
        self.assertEqual(self.r.raw("GET", path, b"", dev.auth("GET", path, nonce=fixed_nonce))[0], 200)
        cases = [
            ("unsigned", [], 401, "unknown_device"),
            ("unknown device", Device().auth("GET", path), 401, "unknown_device"),
            ("device of another account", stranger.auth("GET", path), 401, "unknown_device"),
            ("timestamp 301 s early", dev.auth("GET", path, ts=str(now - 301000)), 401, "stale_timestamp"),
            ("timestamp 301 s late", dev.auth("GET", path, ts=str(now + 301000)), 401, "stale_timestamp"),
            ("timestamp not decimal", dev.auth("GET", path, ts="01"), 401, "stale_timestamp"),
            ("nonce replayed", dev.auth("GET", path, nonce=fixed_nonce), 401, "nonce_replayed"),
            ("signed other path", dev.auth("GET", path + "x"), 401, "bad_signature"),
            ("signed other method", dev.auth("DELETE", path), 401, "bad_signature"),
            ("signed a body", dev.auth("GET", path, b"x"), 401, "bad_signature"),
        ]
        for name, headers, status, code in cases:
            with self.subTest(name):
                st, _, data = self.r.raw("GET", path, b"", headers)
                self.assertEqual((st, error_code(data)), (status, code))
        # Timestamps near the edge of the window pass.
        self.assertEqual(self.r.raw("GET", path, b"", dev.auth("GET", path, ts=str(now - 290000)))[0], 200)
        # The body hash covers the bytes as sent.
        kex = compact({"device_kex_pub": b64(os.urandom(32))})
        kpath = "/v1/users/%s/devices/%s/kex" % (dev.user_id, dev.id)
        st, _, _ = self.r.raw("PUT", kpath, kex, dev.auth("PUT", kpath, kex + b" "))
        self.assertEqual(st, 401)
        # The account path is checked against the signer's own account.
        st, _, data = self.r.raw("GET", "/v1/account/email-status", b"", stranger.auth("GET", "/v1/account/email-status"))
        self.assertEqual((st, json.loads(data)), (200, {"email": None, "verified": False}))
        # Revoked devices are refused.
        self.ujson(dev, "DELETE", "/devices/%s" % dev.id)
        st, _, data = self.r.raw("GET", path, b"", dev.auth("GET", path))
        self.assertEqual((st, error_code(data)), (403, "device_revoked"))

    def test_fault_answers_first_and_keeps_the_nonce(self):
        user, dev = self.enrol()
        path = "/v1/users/%s/quota" % dev.user_id
        nonce = os.urandom(16).hex()
        self.r.control("POST", "fault", {"match": {"method": "GET", "path": "/quota$"},
                                         "action": {"status": 429, "headers": {"Retry-After": "7"}, "body": ""}})
        status, headers, _ = self.r.raw("GET", path, b"", dev.auth("GET", path, nonce=nonce))
        self.assertEqual(status, 429)
        self.assertIn(("Retry-After", "7"), headers)
        status, _, data = self.r.raw("GET", path, b"", dev.auth("GET", path, nonce=nonce))
        self.assertEqual(status, 200, data)
        log = self.r.requests()
        self.assertEqual([(e["status"], e["verdict"], e["signature"]) for e in log[-2:]],
                         [(429, "fault", "valid"), (200, "ok", "valid")])


    def test_log_judges_every_signature(self):
        user, dev = self.enrol()
        odd = "/v1/users/a%2Fb%3Fc%25d%20%C3%A9/quota"
        undecodable = "/v1/users/%FF/quota"
        own = "/v1/users/%s/quota" % dev.user_id
        cases = [
            ("encoded id", odd, dev.auth("GET", odd), 401, "valid"),
            ("undecodable id", undecodable, dev.auth("GET", undecodable), 404, "valid"),
            ("signed decoded text", odd, dev.auth("GET", urllib.parse.unquote(odd)), 401, "invalid"),
            ("unknown signer", own, Device().auth("GET", own), 401, "unknown_device"),
            ("unsigned", own, [], 401, "absent"),
        ]
        for name, target, headers, status, signature in cases:
            with self.subTest(name):
                since = self.r.requests()[-1]["seq"]
                self.assertEqual(self.r.raw("GET", target, b"", headers)[0], status)
                entry = self.r.requests(since)[0]
                self.assertEqual((entry["target"], entry["signature"]), (target, signature))


class Bodies(RelayCase):
    def test_body_rules(self):
        user, dev = self.enrol()
        good = {"ttl_seconds": 60}
        cases = [
            ("spaces", b'{"ttl_seconds": 60}'),
            ("trailing newline", b'{"ttl_seconds":60}\n'),
            ("repeated key", b'{"ttl_seconds":60,"ttl_seconds":61}'),
            ("not JSON", b"ttl=60"),
            ("wrong type", b'{"ttl_seconds":"60"}'),
            ("extra key", b'{"ttl_seconds":60,"x":1}'),
            ("empty", b""),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.assertEqual(self.uerr(dev, "POST", "/devices/pair/start", body=body), (400, "bad_body"))
        self.ujson(dev, "POST", "/devices/pair/start", good)
        kex_cases = [
            ("unpadded", b64(os.urandom(32)).rstrip("=")),
            ("url-safe alphabet", base64.urlsafe_b64encode(b"\xfb" * 32).decode()),
            ("stray bits", b64(os.urandom(32))[:42] + "B="),
            ("white space", b64(os.urandom(32))[:20] + " " + b64(os.urandom(32))[20:43]),
            ("31 bytes", b64(os.urandom(31))),
        ]
        tail = "/devices/%s/kex" % dev.id
        for name, text in kex_cases:
            with self.subTest(name):
                self.assertEqual(self.uerr(dev, "PUT", tail, {"device_kex_pub": text}), (400, "bad_body"))
        # Enrolment bodies are sorted; declaration order is refused.
        u2, d2 = User(), Device()
        sorted_body = json.loads(self_enroll_body(u2, d2))
        unsorted = {k: sorted_body[k] for k in ["user_sign_pub", "user_kex_pub", "device_sign_pub",
                                                 "device_kex_pub", "device_id", "device_label", "authorized_sig"]}
        st, _, data = self.post("/v1/devices/self-enroll", unsorted)
        self.assertEqual((st, error_code(data)), (400, "bad_body"))
        bad_id = dict(sorted_body, device_id=d2.id.upper())
        st, _, data = self.post("/v1/devices/self-enroll", bad_id)
        self.assertEqual((st, error_code(data)), (400, "bad_body"))


class Enrolment(RelayCase):
    def test_single_user(self):
        user, dev = self.enrol()
        _, dev2 = self.enrol(user)
        self.assertEqual(dev2.user_id, dev.user_id)
        # Enrolling the same device again is harmless.
        self.assertEqual(self.post("/v1/devices/self-enroll", self_enroll_body(user, dev))[0], 200)
        cases = [
            ("other user", self_enroll_body(User(), Device()), 409, "relay_already_claimed"),
            ("device id taken with another key", self_enroll_body(user, self._same_id(dev)), 409, "device_id_taken"),
            ("authorisation by another key", self_enroll_body(user, Device(), sig=User().sign.sign(b"x" * 32).signature),
             401, "bad_authorized_sig"),
        ]
        for name, body, status, code in cases:
            with self.subTest(name):
                st, _, data = self.post("/v1/devices/self-enroll", body)
                self.assertEqual((st, error_code(data)), (status, code))
        for path in ["/v1/devices/init", "/v1/devices/recover"]:
            st, _, data = self.post(path, self_enroll_body(user, Device()))
            self.assertEqual((st, error_code(data)), (404, "endpoint_disabled"))
        devices = self.ujson(dev, "GET", "/devices")["devices"]
        self.assertEqual([d["id"] for d in devices], [dev.id, dev2.id])
        self.assertEqual(devices[0]["label"], "laptop")
        self.assertEqual(devices[0]["device_sign_pub"], b64(dev.sign_pub))
        self.assertEqual(devices[0]["device_kex_pub"], b64(dev.kex_pub))

    @staticmethod
    def _same_id(dev):
        d = Device()
        d.id = dev.id
        return d

    def test_multi_user(self):
        self.r.control("POST", "config", {"mode": "multi_user"})
        self.assertEqual(json.loads(self.r.raw("GET", "/healthz")[2])["mode"], "multi_user")
        user = User()
        st, _, data = self.post("/v1/devices/init", self_enroll_body(user, Device()))
        self.assertEqual(st, 200, data)
        uid = json.loads(data)["user_id"]
        other_kex = User()
        other_kex.sign = user.sign
        cases = [
            ("init twice", "/v1/devices/init", self_enroll_body(user, Device()), 409, "account_exists"),
            ("recover unknown", "/v1/devices/recover", self_enroll_body(User(), Device()), 404, "user_not_found"),
            ("recover other kex", "/v1/devices/recover", self_enroll_body(other_kex, Device()), 409, "pubkey_mismatch"),
            ("self-enroll", "/v1/devices/self-enroll", self_enroll_body(User(), Device()), 404, "endpoint_disabled"),
        ]
        for name, path, body, status, code in cases:
            with self.subTest(name):
                st, _, data = self.post(path, body)
                self.assertEqual((st, error_code(data)), (status, code))
        st, _, data = self.post("/v1/devices/recover", self_enroll_body(user, Device()))
        self.assertEqual((st, json.loads(data)["user_id"]), (200, uid))
        st, _, data = self.post("/v1/devices/init", self_enroll_body(User(), Device()))
        self.assertNotEqual(json.loads(data)["user_id"], uid)

    def test_token_enrolment_and_device_limit(self):
        user, dev = self.enrol()
        token = self.r.control("POST", "token", {"user_id": dev.user_id})["token"]
        st, _, data = self.post("/v1/devices/enroll", token_body(User(), Device(), token))
        self.assertEqual((st, error_code(data)), (401, "bad_authorized_sig"))
        phone = Device()
        st, _, data = self.post("/v1/devices/enroll", token_body(user, phone, token))
        self.assertEqual((st, json.loads(data)), (200, {"user_id": dev.user_id, "device_id": phone.id}))
        for name, tok in [("used token", token), ("unknown token", "nope")]:
            with self.subTest(name):
                st, _, data = self.post("/v1/devices/enroll", token_body(user, Device(), tok))
                self.assertEqual((st, error_code(data)), (401, "enrollment_token_invalid"))
        self.r.control("POST", "config", {"device_limit": 2})
        st, _, data = self.post("/v1/devices/self-enroll", self_enroll_body(user, Device()))
        self.assertEqual((st, error_code(data)), (403, "device_limit_reached"))
        self.ujson(dev, "DELETE", "/devices/%s" % phone.id)
        self.assertEqual(self.post("/v1/devices/self-enroll", self_enroll_body(user, Device()))[0], 200)


def op_meta(blob, stream=0, epoch=0, kind="page_blob", blob_hash=None):
    return {"blob_hash": blob_hash or blake3(blob), "blob_size": len(blob), "doc_id_ct": b64(os.urandom(32)),
            "op_kind": kind, "stream_id": stream, "epoch": epoch}


class Ops(RelayCase):
    def put_blob(self, dev, blob, h=None):
        return self.call(dev, "PUT", "/v1/users/%s/blobs/%s" % (dev.user_id, h or blake3(blob)), blob,
                         "application/octet-stream")

    def test_announce_upload_and_list(self):
        user, dev = self.enrol()
        _, other = self.enrol(user)
        blobs = [os.urandom(50 + i) for i in range(3)]
        metas = [op_meta(b, stream=i % 2, epoch=i) for i, b in enumerate(blobs)]
        resp = self.ujson(dev, "POST", "/ops", {"ops": metas})
        self.assertEqual(resp, {"need_upload": [m["blob_hash"] for m in metas], "ack": []})
        seqs = []
        for b in blobs:
            st, _, data = self.put_blob(dev, b)
            self.assertEqual(st, 200, data)
            seqs.append(json.loads(data)["user_seq"])
        self.assertEqual(seqs, [1, 2, 3])
        # Storing again and announcing again are idempotent.
        self.assertEqual(json.loads(self.put_blob(dev, blobs[0])[2]), {"user_seq": 1})
        resp = self.ujson(other, "POST", "/ops", {"ops": metas[:2]})
        self.assertEqual(resp["need_upload"], [])
        self.assertEqual(resp["ack"], [{"blob_hash": metas[0]["blob_hash"], "user_seq": 1},
                                       {"blob_hash": metas[1]["blob_hash"], "user_seq": 2}])
        page = self.ujson(other, "GET", "/ops?since=0")
        self.assertFalse(page["has_more"])
        first = page["ops"][0]
        self.assertEqual(set(first), {"user_seq", "blob_hash", "blob_size", "doc_id_ct", "op_kind", "stream_id",
                                      "device_id", "created_at", "epoch"})
        self.assertEqual(first["device_id"], dev.id)
        self.assertLess(abs(first["created_at"] - time.time() * 1000), 60000)
        cases = [
            ("since 1", "since=1", [2, 3], False),
            ("limit 1", "since=0&limit=1", [1], True),
            ("limit 2 after 1", "since=1&limit=2", [2, 3], False),
            ("stream 1", "since=0&stream=1", [2], False),
            ("stream 0 limit 1", "since=0&limit=1&stream=0", [1], True),
            ("past the end", "since=3", [], False),
        ]
        for name, query, want, more in cases:
            with self.subTest(name):
                page = self.ujson(other, "GET", "/ops?" + query)
                self.assertEqual(([o["user_seq"] for o in page["ops"]], page["has_more"]), (want, more))
        st, _, data = self.call(other, "GET", "/v1/users/%s/blobs/%s" % (dev.user_id, metas[1]["blob_hash"]))
        self.assertEqual((st, data), (200, blobs[1]))

    def test_faults_that_change_the_relays_own_answer(self):
        user, dev = self.enrol()
        _, other = self.enrol(user)
        blobs = [os.urandom(40), os.urandom(41)]
        self.ujson(dev, "POST", "/ops", {"ops": [op_meta(b, kind="lineage_op") for b in blobs]})
        for b in blobs:
            self.assertEqual(self.put_blob(dev, b)[0], 200)
        blob_path = "/v1/users/%s/blobs/%s" % (dev.user_id, blake3(blobs[0]))
        cases = [
            ("another blob", {"blob_of": blake3(blobs[1])}, blobs[1]),
            ("flipped", {"damage": "flip"}, blobs[0][:-1] + bytes([blobs[0][-1] ^ 1])),
            ("cut", {"damage": "cut"}, blobs[0][:20]),
        ]
        for name, action, want in cases:
            with self.subTest(name):
                self.post("/_test/fault", {"match": {"path": "/blobs/"}, "action": action})
                self.assertEqual(self.call(other, "GET", blob_path)[2], want)
                # Once only: the next fetch is the stored blob.
                self.assertEqual(self.call(other, "GET", blob_path)[2], blobs[0])
        self.post("/_test/fault", {"match": {"path": "/ops"}, "action": {"relabel": {"2": "pin_op"}}})
        page = self.ujson(other, "GET", "/ops?since=0")
        self.assertEqual([o["op_kind"] for o in page["ops"]], ["lineage_op", "pin_op"])
        self.assertEqual([o["op_kind"] for o in self.ujson(other, "GET", "/ops?since=0")["ops"]],
                         ["lineage_op", "lineage_op"])

    def test_hidden_epoch_is_hidden_from_one_device_only(self):
        user, dev = self.enrol()
        _, other = self.enrol(user)
        rows = [{"recipient_id": d.id, "wrapped_es": b64(b"w" * 40)} for d in (dev, other)]
        att = [{"device_id": d.id, "authorized_sig": b64(b"s" * 64)} for d in (dev, other)]
        self.ujson(dev, "POST", "/epochs", {"epoch": 1, "wrapped_keys": rows, "attestations": att})
        self.post("/_test/fault", {"match": {"path": "/epochs/keys", "device": other.id}, "times": 0,
                                   "action": {"hide_epochs_above": 0}})
        for d, want in ((other, (0, [])), (dev, (1, [1])), (other, (0, []))):
            got = self.ujson(d, "GET", "/epochs/keys")
            self.assertEqual((got["current_epoch"], [k["epoch"] for k in got["keys"]]), want)

    def test_blob_errors(self):
        user, dev = self.enrol()
        blob = os.urandom(100)
        self.ujson(dev, "POST", "/ops", {"ops": [op_meta(blob)]})
        cases = [
            ("not announced", os.urandom(10), None, 404, "blob_not_announced"),
            ("hash mismatch", os.urandom(100), blake3(blob), 400, "hash_mismatch"),
        ]
        for name, body, h, status, code in cases:
            with self.subTest(name):
                st, _, data = self.put_blob(dev, body, h)
                self.assertEqual((st, error_code(data)), (status, code))
        self.assertEqual(self.put_blob(dev, blob)[0], 200)
        wrong_size = os.urandom(5)
        self.ujson(dev, "POST", "/ops", {"ops": [dict(op_meta(wrong_size), blob_size=6)]})
        st, _, data = self.put_blob(dev, wrong_size)
        self.assertEqual((st, error_code(data)), (400, "size_mismatch"))
        st, _, data = self.call(dev, "GET", "/v1/users/%s/blobs/%s" % (dev.user_id, "0" * 64))
        self.assertEqual((st, error_code(data)), (404, "blob_not_found"))
        bad_metas = [
            ("upper-case hash", dict(op_meta(blob), blob_hash=blake3(blob).upper())),
            ("stream beyond 32 bits", dict(op_meta(blob), stream_id=2 ** 31)),
            ("keys out of order", {k: op_meta(blob)[k] for k in ["blob_size", "blob_hash", "doc_id_ct", "op_kind",
                                                                  "stream_id", "epoch"]}),
        ]
        for name, meta in bad_metas:
            with self.subTest(name):
                self.assertEqual(self.uerr(dev, "POST", "/ops", {"ops": [meta]}), (400, "bad_body"))

    def test_listing_limits(self):
        user, dev = self.enrol()
        blobs = [os.urandom(8) + bytes([i % 256, i // 256]) for i in range(1005)]
        hashes = blake3_many(blobs)
        metas = [op_meta(b, blob_hash=h) for b, h in zip(blobs, hashes)]
        for i in range(0, len(metas), 500):
            self.ujson(dev, "POST", "/ops", {"ops": metas[i:i + 500]})
        # Uploaded side by side: each upload costs the relay one hashing process.
        failed = []

        def upload(part):
            for b, h in part:
                if self.put_blob(dev, b, h)[0] != 200:
                    failed.append(h)

        pairs = list(zip(blobs, hashes))
        workers = [threading.Thread(target=upload, args=(pairs[i::8],)) for i in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(failed, [])
        cases = [("default", "since=0", 100, True), ("capped", "since=0&limit=5000", 1000, True),
                 ("rest", "since=1000&limit=1000", 5, False)]
        for name, query, count, more in cases:
            with self.subTest(name):
                page = self.ujson(dev, "GET", "/ops?" + query)
                self.assertEqual((len(page["ops"]), page["has_more"]), (count, more))
                seqs = [o["user_seq"] for o in page["ops"]]
                self.assertEqual(seqs, sorted(seqs))
        self.assertEqual(self.uerr(dev, "GET", "/ops?since=0&limit=0"), (400, "bad_query"))


def live_target(dev, escape=True):
    ts = str(int(time.time() * 1000))
    nonce = os.urandom(16).hex()
    signed = "/v1/users/%s/live?device_id=%s&timestamp=%s&nonce=%s" % (dev.user_id, dev.id, ts, nonce)
    sig = dev.auth("GET", signed, ts=ts, nonce=nonce)[3][1]
    if escape:
        sig = sig.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")
    return signed + "&sig=" + sig


class LiveStream:
    def __init__(self, relay, dev, target=None, base_path=""):
        self.target = target or live_target(dev)
        self.sock = socket.create_connection((relay.host, relay.port), timeout=10)
        req = "GET %s%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n" % (base_path, self.target)
        self.sock.sendall(req.encode())
        self.file = self.sock.makefile("rb")
        self.status = int(self.file.readline().split()[1])
        while self.file.readline() not in (b"\r\n", b""):
            pass

    def read_block(self, timeout=10):
        """The next event block as (event, data), or None at the end of the stream."""
        self.sock.settimeout(timeout)
        event, data = None, []
        while True:
            line = self.file.readline()
            if not line:
                return None
            line = line.decode().rstrip("\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: "):
                data.append(line[6:])
            elif line == "" and event is not None:
                return event, "\n".join(data)

    def close(self):
        self.sock.close()


class Live(RelayCase):
    def wait_streams(self, count):
        for _ in range(100):
            if len(self.r.state()["streams"]) == count:
                return
            time.sleep(0.05)
        self.fail("expected %d open streams" % count)

    def test_events(self):
        user, dev = self.enrol()
        _, other = self.enrol(user)
        mine, theirs = LiveStream(self.r, dev), LiveStream(self.r, other)
        self.assertEqual((mine.status, theirs.status), (200, 200))
        self.wait_streams(2)
        blob = os.urandom(20)
        self.ujson(dev, "POST", "/ops", {"ops": [op_meta(blob)]})
        self.call(dev, "PUT", "/v1/users/%s/blobs/%s" % (dev.user_id, blake3(blob)), blob)
        self.assertEqual(theirs.read_block(), ("op", '{"user_seq":1}'))
        self.r.control("POST", "live", {"user_id": dev.user_id, "device_id": dev.id, "event": "note",
                                        "data": "a\nb"})
        # The uploader's own stream saw no op event; the scripted one comes first.
        self.assertEqual(mine.read_block(), ("note", "a\nb"))
        self.r.control("POST", "config", {"ping_interval_ms": 100})
        self.assertEqual(mine.read_block()[0], "ping")
        self.ujson(dev, "DELETE", "/devices/%s" % other.id)
        self.assertEqual(self.skip_pings(theirs), ("closed", "device_revoked"))
        self.assertIsNone(theirs.read_block())
        # A revoked device's later handshake is answered by the same close.
        again = LiveStream(self.r, other)
        self.assertEqual((again.status, again.read_block(), again.read_block()),
                         (200, ("closed", "device_revoked"), None))
        self.ujson(dev, "DELETE", "")
        self.assertEqual(self.skip_pings(mine), ("closed", "account_deleted"))
        for s in (mine, theirs, again):
            s.close()

    @staticmethod
    def skip_pings(stream):
        while True:
            block = stream.read_block()
            if block is None or block[0] != "ping":
                return block

    def test_handshake_checks(self):
        user, dev = self.enrol()
        replayed = live_target(dev)
        LiveStream(self.r, dev, replayed).close()
        cases = [
            ("sig not escaped", live_target(dev, escape=False), 200),
            ("nonce replayed", replayed, 401),
            ("other user", live_target(dev).replace(dev.user_id, str(uuid.uuid4()), 1), 401),
            ("sig over other text", live_target(dev).replace("timestamp=", "timestamp=0", 1), 401),
        ]
        for name, target, status in cases:
            with self.subTest(name):
                s = LiveStream(self.r, dev, target)
                self.assertEqual(s.status, status)
                s.close()


class Devices(RelayCase):
    def test_revoke_and_kex(self):
        user, dev = self.enrol()
        _, other = self.enrol(user)
        first = self.ujson(dev, "DELETE", "/devices/%s" % other.id)
        revoked_at = self.ujson(dev, "GET", "/devices")["devices"][1]["revoked_at"]
        self.assertIsInstance(revoked_at, int)
        self.r.control("POST", "clock", {"advance_ms": 5000})
        self.assertEqual(self.ujson(dev, "DELETE", "/devices/%s" % other.id), first)
        self.assertEqual(self.ujson(dev, "GET", "/devices")["devices"][1]["revoked_at"], revoked_at)
        self.assertEqual(self.uerr(dev, "DELETE", "/devices/%s" % uuid.uuid4()), (404, "device_not_found"))
        key = b64(os.urandom(32))
        self.assertEqual(self.uerr(dev, "PUT", "/devices/%s/kex" % other.id, {"device_kex_pub": key}),
                         (403, "forbidden"))
        self.ujson(dev, "PUT", "/devices/%s/kex" % dev.id, {"device_kex_pub": key})
        self.assertEqual(self.ujson(dev, "GET", "/devices")["devices"][0]["device_kex_pub"], key)


def wrapped(rid, data=None):
    return {"recipient_id": rid, "wrapped_es": b64(data if data is not None else os.urandom(40))}


class Epochs(RelayCase):
    def test_publish_and_fetch(self):
        user, dev = self.enrol()
        _, other = self.enrol(user)
        _, gone = self.enrol(user)
        self.ujson(dev, "DELETE", "/devices/%s" % gone.id)
        att = [{"device_id": d.id, "authorized_sig": b64(os.urandom(64))} for d in (dev, other)]
        cases = [
            ("epoch 2 first", 2, [wrapped(dev.id), wrapped(other.id)], 409, "epoch_conflict"),
            ("missing device", 1, [wrapped(dev.id)], 400, "bad_recipients"),
            ("revoked recipient", 1, [wrapped(dev.id), wrapped(other.id), wrapped(gone.id)], 400, "bad_recipients"),
            ("stranger", 1, [wrapped(dev.id), wrapped(other.id), wrapped(str(uuid.uuid4()))], 400, "bad_recipients"),
            ("twice", 1, [wrapped(dev.id), wrapped(other.id), wrapped(other.id)], 400, "bad_recipients"),
        ]
        for name, epoch, rows, status, code in cases:
            with self.subTest(name):
                body = {"epoch": epoch, "wrapped_keys": rows, "attestations": att}
                self.assertEqual(self.uerr(dev, "POST", "/epochs", body), (status, code))
        self.assertEqual(self.ujson(dev, "GET", "/epochs/keys"),
                         {"current_epoch": 0, "recovery_kex_pub": None, "keys": []})
        e1 = [wrapped(other.id, b"o1"), wrapped(dev.id, b"d1")]
        e2 = [wrapped(dev.id, b"d2"), wrapped("recovery", b"r2"), wrapped(other.id, b"")]
        for n, rows in [(1, e1), (2, e2)]:
            resp = self.ujson(dev, "POST", "/epochs", {"epoch": n, "wrapped_keys": rows, "attestations": att})
            self.assertEqual(resp, {"current_epoch": n})
        rec = b64(os.urandom(32))
        self.ujson(dev, "PUT", "/recovery-key", {"recovery_kex_pub": rec})
        rec2 = b64(os.urandom(32))
        self.ujson(dev, "PUT", "/recovery-key", {"recovery_kex_pub": rec2})
        self.assertEqual(self.ujson(other, "GET", "/epochs/keys"),
                         {"current_epoch": 2, "recovery_kex_pub": rec2,
                          "keys": [{"epoch": 1, "wrapped_es": b64(b"o1")}, {"epoch": 2, "wrapped_es": ""}]})
        self.assertEqual(self.ujson(dev, "GET", "/epochs/recovery-keys"),
                         {"keys": [{"epoch": 2, "wrapped_es": b64(b"r2")}]})
        stored = self.r.state()["accounts"][0]["epochs"]
        self.assertEqual([e["attestations"] for e in stored], [att, att])


class Pairing(RelayCase):
    def pair_open(self, dev, method, tail, value=None, query=""):
        target = "/v1/users/%s/devices/pair/%s%s" % (dev.user_id, tail, query)
        body = compact(value) if value is not None else b""
        st, _, data = self.r.raw(method, target, body, [("Content-Type", "application/json")] if body else [])
        return st, json.loads(data) if data else None

    def finalize_body(self, user, token, joining, sas=True, sig=None):
        return {"pair_token": token, "device_sign_pub": b64(joining.sign_pub), "device_id": joining.id,
                "device_label": "new phone",
                "authorized_sig": b64(sig or user.sign.sign(joining.sign_pub).signature), "sas_confirmed": sas}

    def test_exchange(self):
        user, dev = self.enrol()
        token = self.ujson(dev, "POST", "/devices/pair/start", {"ttl_seconds": 600})["pair_token"]
        q = "?pair_token=" + token
        joining = Device()
        eph = b64(os.urandom(32))

        def err(resp):
            return resp[0], resp[1]["error"]["code"]

        self.assertEqual(self.uerr(dev, "GET", "/devices/pair/ephemeral" + q), (404, "ephemeral_not_ready"))
        self.assertEqual(self.uerr(dev, "POST", "/devices/pair/wrapped", {"pair_token": token, "wrapped": "AAAA"}),
                         (409, "pair_token_state_invalid"))
        self.assertEqual(self.pair_open(dev, "POST", "upload", {"pair_token": token, "ephemeral_pub": eph}), (200, {"ok": True}))
        st, body = self.pair_open(dev, "POST", "upload", {"pair_token": token, "ephemeral_pub": eph})
        self.assertEqual((st, body["error"]), (409, {"code": "pair_token_consumed",
                                                     "message": "ephemeral_pub already deposited"}))
        self.assertEqual(self.ujson(dev, "GET", "/devices/pair/ephemeral" + q), {"ephemeral_pub": eph})
        self.assertEqual(err(self.pair_open(dev, "GET", "wrapped", query=q)), (404, "wrapped_not_ready"))
        self.assertEqual(self.uerr(dev, "POST", "/devices/pair/finalize", self.finalize_body(user, token, joining)),
                         (409, "pair_token_state_invalid"))
        bundle = b64(os.urandom(300))
        self.ujson(dev, "POST", "/devices/pair/wrapped", {"pair_token": token, "wrapped": bundle})
        self.assertEqual(self.uerr(dev, "POST", "/devices/pair/wrapped", {"pair_token": token, "wrapped": bundle}),
                         (409, "pair_token_state_invalid"))
        self.assertEqual(self.pair_open(dev, "GET", "wrapped", query=q), (200, {"wrapped": bundle}))
        self.assertEqual(self.pair_open(dev, "GET", "status", query=q), (200, {"status": "pending"}))
        bad = [
            ("sas not confirmed", self.finalize_body(user, token, joining, sas=False), 400, "sas_not_confirmed"),
            ("signed by another user", self.finalize_body(User(), token, joining), 401, "bad_authorized_sig"),
        ]
        for name, body, status, code in bad:
            with self.subTest(name):
                self.assertEqual(self.uerr(dev, "POST", "/devices/pair/finalize", body), (status, code))
        self.ujson(dev, "POST", "/devices/pair/finalize", self.finalize_body(user, token, joining))
        self.assertEqual(self.pair_open(dev, "GET", "status", query=q),
                         (200, {"status": "ready", "device_id": joining.id, "user_id": dev.user_id}))
        self.assertEqual(self.uerr(dev, "POST", "/devices/pair/finalize", self.finalize_body(user, token, joining)),
                         (409, "pair_token_state_invalid"))
        listed = self.ujson(dev, "GET", "/devices")["devices"][-1]
        self.assertEqual((listed["id"], listed["device_kex_pub"], listed["label"]), (joining.id, None, "new phone"))
        # The new device signs its own calls.
        joining.user_id = dev.user_id
        self.ujson(joining, "GET", "/devices")

    def test_mac_beside_the_key_and_a_substituting_relay(self):
        user, dev = self.enrol()
        eph, mac = b64(os.urandom(32)), b64(os.urandom(32))

        def session(token):
            return next(s for s in self.r.state()["pairing"] if s["pair_token"] == token)

        def joined(value):
            token = self.ujson(dev, "POST", "/devices/pair/start", {"ttl_seconds": 600})["pair_token"]
            st, body = self.pair_open(dev, "POST", "upload", {"pair_token": token, **value})
            return token, st, body

        bad = [("MAC not base64", {"ephemeral_pub": eph, "ephemeral_mac": "x"}),
               ("MAC of 31 bytes", {"ephemeral_pub": eph, "ephemeral_mac": b64(os.urandom(31))}),
               ("MAC before the key", {"ephemeral_mac": mac, "ephemeral_pub": eph}),
               ("another member", {"ephemeral_pub": eph, "other": mac})]
        for name, value in bad:
            with self.subTest(name):
                self.assertEqual(joined(value)[1:], (400, {"error": {"code": "bad_body", "message": unittest.mock.ANY}}))
        token, st, _ = joined({"ephemeral_pub": eph, "ephemeral_mac": mac})
        self.assertEqual(st, 200)
        q = "?pair_token=" + token
        self.assertEqual(self.ujson(dev, "GET", "/devices/pair/ephemeral" + q), {"ephemeral_pub": eph, "ephemeral_mac": mac})

        # Substituting: the relay's own key, the joiner's MAC kept or left out.
        for mode, want_mac in (("keep", {"ephemeral_mac": mac}), ("drop", {})):
            with self.subTest(mode):
                pub = self.r.control("POST", "substitute", {"mac": mode})["pub"]
                self.assertEqual(self.r.state()["substitute"], {"mac": mode, "pub": pub})
                self.assertEqual(self.ujson(dev, "GET", "/devices/pair/ephemeral" + q), dict({"ephemeral_pub": pub}, **want_mac))
        self.assertEqual(session(token)["ephemeral_pub"], eph)

        # A bundle wrapped to the relay's key (bare or behind a MAC) is opened
        # and its member names shown; one wrapped to another key is not.
        relay_pub = base64.b64decode(pub)
        cases = [("bare", age_x25519(relay_pub, b'{"a":"1","b":"2"}'), ["a", "b"]),
                 ("behind a MAC", os.urandom(32) + age_x25519(relay_pub, b'{"c":"3"}'), ["c"]),
                 ("another key", age_x25519(base64.b64decode(eph), b'{"a":"1"}'), False)]
        for name, wrapped, opened in cases:
            with self.subTest(name):
                t, _, _ = joined({"ephemeral_pub": eph, "ephemeral_mac": mac})
                self.ujson(dev, "GET", "/devices/pair/ephemeral?pair_token=" + t)
                self.ujson(dev, "POST", "/devices/pair/wrapped", {"pair_token": t, "wrapped": b64(wrapped)})
                self.assertEqual((session(t)["substitute_pub"], session(t)["relay_opened"]), (pub, opened))
        self.r.control("POST", "substitute", {"mac": None})
        self.assertEqual(self.ujson(dev, "GET", "/devices/pair/ephemeral" + q), {"ephemeral_pub": eph, "ephemeral_mac": mac})
        self.assertIsNone(self.r.state()["substitute"])

    def test_ttl_and_unknown_tokens(self):
        user, dev = self.enrol()
        for ttl in (0, 3601):
            with self.subTest(ttl=ttl):
                self.assertEqual(self.uerr(dev, "POST", "/devices/pair/start", {"ttl_seconds": ttl}), (400, "bad_ttl"))
        start = self.ujson(dev, "POST", "/devices/pair/start", {"ttl_seconds": 1})
        self.assertLess(abs(start["expires_at"] - (time.time() * 1000 + 1000)), 60000)
        q = "?pair_token=" + start["pair_token"]
        self.assertEqual(self.pair_open(dev, "GET", "status", query=q)[0], 200)
        self.r.control("POST", "clock", {"advance_ms": 1001})
        unknown = "?pair_token=" + str(uuid.uuid4())
        cases = [("expired status", "status", q, 410, "pair_token_expired"),
                 ("expired fetch", "wrapped", q, 410, "pair_token_expired"),
                 ("unknown status", "status", unknown, 404, "pair_token_unknown")]
        for name, tail, query, status, code in cases:
            with self.subTest(name):
                st, body = self.pair_open(dev, "GET", tail, query=query)
                self.assertEqual((st, body["error"]["code"]), (status, code))
        st, body = self.pair_open(dev, "POST", "upload", {"pair_token": start["pair_token"],
                                                         "ephemeral_pub": b64(os.urandom(32))})
        self.assertEqual((st, body["error"]), (410, {"code": "pair_token_expired",
                                                     "message": "pairing session expired"}))


class QuotaAccount(RelayCase):
    def test_quota_email_and_delete(self):
        user, dev = self.enrol()
        self.assertEqual(self.ujson(dev, "GET", "/quota"), {"used": 0, "cap": None, "tier": "test"})
        blob, obj = os.urandom(30), os.urandom(70)
        self.ujson(dev, "POST", "/ops", {"ops": [op_meta(blob)]})
        self.call(dev, "PUT", "/v1/users/%s/blobs/%s" % (dev.user_id, blake3(blob)), blob)
        self.call(dev, "PUT", "/v1/users/%s/attachments/%s" % (dev.user_id, blake3(obj)), obj)
        self.r.control("POST", "config", {"quota_cap": 120})
        self.assertEqual(self.ujson(dev, "GET", "/quota"), {"used": 100, "cap": 120, "tier": "test"})
        big = os.urandom(21)
        st, _, data = self.call(dev, "PUT", "/v1/users/%s/attachments/%s" % (dev.user_id, blake3(big)), big)
        self.assertEqual((st, json.loads(data)["error"]),
                         (413, {"code": "quota_exceeded", "message": "storage quota exceeded"}))
        self.ujson(dev, "POST", "/ops", {"ops": [op_meta(big)]})
        st, _, data = self.call(dev, "PUT", "/v1/users/%s/blobs/%s" % (dev.user_id, blake3(big)), big)
        self.assertEqual((st, error_code(data)), (413, "quota_exceeded"))

        def set_email(email, password):
            body = compact({"email": email, "password": password})
            st, _, data = self.call(dev, "POST", "/v1/account/email", body, "application/json")
            return st, (error_code(data) if st != 200 else None)

        cases = [({}, "me@example.org", "password1", 200, None),
                 ({}, "example.org", "password1", 400, "bad_email"),
                 ({}, "me@example.org", "short", 400, "bad_password"),
                 ({"email_result": "email_unavailable"}, "me@example.org", "password1", 409, "email_unavailable"),
                 ({"email_result": "mail_failed"}, "me@example.org", "password1", 502, "mail_failed")]
        for config, email, password, status, code in cases:
            with self.subTest(email=email, config=config):
                self.r.control("POST", "config", dict({"email_result": "ok"}, **config))
                self.assertEqual(set_email(email, password), (status, code))
        st, _, data = self.call(dev, "GET", "/v1/account/email-status")
        self.assertEqual(json.loads(data), {"email": "me@example.org", "verified": False})
        self.r.control("POST", "config", {"account_delete": False})
        self.assertEqual(self.uerr(dev, "DELETE", ""), (403, "endpoint_disabled"))
        self.r.control("POST", "config", {"account_delete": True})
        self.ujson(dev, "DELETE", "")
        self.assertEqual(self.r.state()["accounts"], [])
        self.assertEqual(self.uerr(dev, "GET", "/quota"), (401, "unknown_device"))


class Objects(RelayCase):
    def test_objects(self):
        user, dev = self.enrol()
        obj = os.urandom(1000)
        key = blake3(obj)
        tail = "/attachments/" + key
        self.assertEqual(self.uerr(dev, "GET", tail), (404, "object_not_found"))
        st, _, data = self.call(dev, "PUT", "/v1/users/%s%s" % (dev.user_id, tail), obj, "application/octet-stream")
        self.assertEqual((st, json.loads(data)), (200, {"stored_bytes": 1000}))
        st, headers, data = self.call(dev, "GET", "/v1/users/%s%s" % (dev.user_id, tail))
        self.assertEqual((st, data), (200, obj))
        st, _, data = self.call(dev, "PUT", "/v1/users/%s/attachments/%s" % (dev.user_id, "ab" * 32), obj)
        self.assertEqual((st, error_code(data)), (400, "hash_mismatch"))
        # An encoded key stays one segment and fails the hash check rather than the route.
        st, _, data = self.call(dev, "PUT", "/v1/users/%s/attachments/a%%2Fb%%3F" % dev.user_id, obj)
        self.assertEqual((st, error_code(data)), (400, "hash_mismatch"))
        self.assertEqual(self.ujson(dev, "DELETE", tail), {"deleted": True, "freed_bytes": 1000})
        self.assertEqual(self.ujson(dev, "DELETE", tail), {"deleted": False, "freed_bytes": 0})


class Control(RelayCase):
    def setUp(self):
        super().setUp()
        self.user, self.dev = self.enrol()

    def fault(self, action, path="/healthz$", **extra):
        return self.r.control("POST", "fault", dict({"match": {"path": path}, "action": action}, **extra))

    def test_answer_faults(self):
        self.fault({"status": 400, "headers": [["Retry-After", "1"], ["Retry-After", "2"]], "body": "plain"},
                   times=2)
        for _ in range(2):
            st, headers, data = self.r.raw("GET", "/healthz")
            self.assertEqual((st, data, [v for k, v in headers if k == "Retry-After"]), (400, b"plain", ["1", "2"]))
        self.assertEqual(self.r.raw("GET", "/healthz")[0], 200)
        self.fault({"status": 500, "body_b64": b64(b"\xff\xfe")}, times=0)
        for _ in range(3):
            self.assertEqual(self.r.raw("GET", "/healthz")[1:][1], b"\xff\xfe")
        self.r.control("DELETE", "faults")
        self.assertEqual(self.r.raw("GET", "/healthz")[0], 200)
        # A declared length longer than what is sent.
        self.fault({"status": 200, "body_bytes": 10, "content_length": 20})
        conn = self.r.connection()
        conn.request("GET", "/healthz")
        resp = conn.getresponse()
        self.assertEqual(resp.getheader("Content-Length"), "20")
        with self.assertRaises(http.client.IncompleteRead):
            resp.read()
        self.fault({"status": 200, "body_bytes": 70000, "fill": "z"})
        st, _, data = self.r.raw("GET", "/healthz")
        self.assertEqual((st, data), (200, b"z" * 70000))
        # No declared length: the body ends when the connection does.
        self.fault({"status": 200, "body_bytes": 5, "content_length": None})
        st, headers, data = self.r.raw("GET", "/healthz")
        self.assertEqual((st, data, "Content-Length" in dict(headers)), (200, b"aaaaa", False))

    def test_redirects(self):
        path = "/v1/users/%s/quota" % self.dev.user_id
        self.fault({"redirect": {"hops": 2}}, path="/quota$")
        for _ in range(2):
            st, headers, _ = self.r.raw("GET", path, b"", self.dev.auth("GET", path))
            self.assertEqual((st, dict(headers)["Location"]), (307, path))
        self.assertEqual(self.r.raw("GET", path, b"", self.dev.auth("GET", path))[0], 200)
        self.fault({"redirect": {"hops": 1, "status": 301, "to": "http://127.0.0.1:1/x"}})
        st, headers, _ = self.r.raw("GET", "/healthz")
        self.assertEqual((st, dict(headers)["Location"]), (301, "http://127.0.0.1:1/x"))

    def test_drop_pace_and_hold(self):
        self.fault({"drop": "before_head"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.r.raw("GET", "/healthz")
        self.fault({"drop": "mid_body"})
        with self.assertRaises(http.client.IncompleteRead):
            self.r.raw("GET", "/healthz")
        self.fault({"pace": {"head_delay_ms": 300, "chunk_bytes": 4, "chunk_delay_ms": 30}})
        started = time.monotonic()
        st, _, data = self.r.raw("GET", "/healthz")
        self.assertEqual(json.loads(data)["ok"], True)
        self.assertGreaterEqual(time.monotonic() - started, 0.3 + 0.03 * (len(data) // 4 - 1))
        self.fault({"hold": "h1", "status": 503})
        result = []
        t = threading.Thread(target=lambda: result.append(self.r.raw("GET", "/healthz")[0]))
        t.start()
        for _ in range(100):
            if any(e["verdict"] == "held" for e in self.r.requests()):
                break
            time.sleep(0.02)
        self.assertEqual(result, [])
        self.r.control("POST", "release", {"tag": "h1"})
        t.join(10)
        self.assertEqual(result, [503])

    def test_sse_script(self):
        target = "/v1/users/%s/live?x" % self.dev.user_id
        self.fault({"sse": [{"write": "event: op\n\n"}, {"sleep_ms": 50}, {"write": "data: x\n\n"}, {"close": True}]},
                   path="/live")
        s = LiveStream(self.r, self.dev, target)
        self.assertEqual(s.status, 200)
        self.assertEqual(s.file.read(), b"event: op\n\ndata: x\n\n")
        s.close()

    def test_log_state_and_reset(self):
        since = self.r.requests()[-1]["seq"]
        body = compact({"ops": []})
        path = "/v1/users/%s/ops" % self.dev.user_id
        self.r.raw("POST", path, body, [("Content-Type", "application/json"), *self.dev.auth("POST", path, body)])
        entry = self.r.requests(since)
        self.assertEqual(len(entry), 1)
        e = entry[0]
        self.assertEqual((e["method"], e["target"], e["status"], e["verdict"], e["signature"]),
                         ("POST", path, 200, "ok", "valid"))
        names = [h[0] for h in e["headers"]]
        self.assertEqual(names[names.index("Content-Type"):names.index("X-Sig") + 1],
                         ["Content-Type", "X-Device-Id", "X-Timestamp", "X-Nonce", "X-Sig"])
        self.assertEqual(base64.b64decode(e["body"]), body)
        state = self.r.state()
        self.assertEqual(state["accounts"][0]["devices"][0]["id"], self.dev.id)
        before = state["now_ms"]
        after = self.r.control("POST", "clock", {"advance_ms": 3600000})["now_ms"]
        self.assertGreaterEqual(after - before, 3600000)
        # The signature window follows the real clock, not the relay clock.
        self.assertEqual(self.ujson(self.dev, "GET", "/quota")["used"], 0)
        self.r.control("POST", "reset", {})
        state = self.r.state()
        self.assertEqual((state["accounts"], state["clock_offset_ms"], self.r.requests()), ([], 0, []))


def tearDownModule():
    if RelayCase.relay is not None:
        RelayCase.relay.stop()


if __name__ == "__main__":
    unittest.main()
