"""Byte arguments in the real window: a file the page holds reaches the blob
store as raw bytes in a POST to the app scheme, and that endpoint takes
nothing but the bridge's own requests.

Runs inside xvfb-run and dbus-run-session (run_gui_test.sh ... bytes_e2e.py).
"""
import hashlib
import os
import subprocess

from shell_e2e import DATA_DIR, OUT_DIR, Driver, check, free_port, quorvel_children, run_checks, spawn, wait_for

CAP = 104857600
ENDPOINT = "quorvel-app://localhost/__bridge/invoke"


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    port = free_port()
    env = dict(os.environ, QUORVEL_AUTOMATION="1")
    driver_log = open(os.path.join(OUT_DIR, "webdriver-bytes.log"), "w")
    driver_proc = spawn(["WebKitWebDriver", f"--port={port}", "--host=local"], env=env,
                        stdout=driver_log, stderr=subprocess.STDOUT)
    d = Driver(port)
    wait_for("the driver", lambda: d.req("GET", "/status", timeout=5)["ready"])
    d.start()
    wait_for("the quorvel process", lambda: quorvel_children(driver_proc.pid))
    wait_for("the page", lambda: d.js("const s = document.querySelector('.app-shell');"
                                      " return !!s && s.dataset.screen !== 'none';"))

    def pick(path):
        """A File of the page for `path`, as a picked file is: through a file input."""
        d.js("let i = document.getElementById('bytes-pick'); if (i) i.remove();"
             "i = document.createElement('input'); i.type = 'file'; i.id = 'bytes-pick'; document.body.append(i);")
        el = d.session("POST", "/element", {"using": "css selector", "value": "#bytes-pick"})
        d.session("POST", f"/element/{list(el.values())[0]}/value", {"text": path})
        wait_for("the picked file", lambda: d.js("return document.getElementById('bytes-pick').files.length;") == 1)

    def blob_of(h):
        with open(os.path.join(DATA_DIR, "blobs", h[:2], h), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest(), f.tell()

    def stored_count():
        return len(d.invoke("attachment_list"))

    def file_reaches_the_store():
        # Past one piece (8 MiB), so it takes more than one request.
        path = os.path.join(OUT_DIR, "nine-mib.bin")
        data = os.urandom(9 * 1024 * 1024 + 5)
        with open(path, "wb") as f:
            f.write(data)
        want = hashlib.sha256(data).hexdigest()
        pick(path)
        # The file as it is (what a drop hands over: whole in one form body), and the same bytes
        # read into a typed array, in a file made in the page and in a slice (in pieces: as a form
        # part, such a blob would take the shell down).
        for form in ("f", "new Uint8Array(await f.arrayBuffer())", "new File([await f.arrayBuffer()], 'm.bin')",
                     "f.slice(0)"):
            r = d.js_async("const f = document.getElementById('bytes-pick').files[0];"
                           f"return await window.__QUORVEL__.invoke('attachment_add_bytes', {{bytes: {form},"
                           " filename: 'nine.bin', mimeType: null, sync: false});")
            assert r["ok"], (form, r)
            dto = r["value"]
            assert dto["blob_hash"] == want and dto["size_bytes"] == len(data), (form, dto)
            assert blob_of(want) == (want, len(data)), form

    def a_picked_file_changed_since_is_refused():
        path = os.path.join(OUT_DIR, "changing.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024))
        pick(path)
        before = stored_count()
        with open(path, "r+b") as f:
            f.truncate(1024 * 1024)
        r = d.js_async("const f = document.getElementById('bytes-pick').files[0];"
                       "return await window.__QUORVEL__.invoke('attachment_add_bytes',"
                       " {bytes: f, filename: 'changing.bin', mimeType: null, sync: false});")
        assert not r["ok"], r
        assert stored_count() == before

    def requests_without_the_token_are_refused():
        before = stored_count()
        head = '{"cmd":"attachment_add_bytes","args":"{\\"filename\\":\\"x.bin\\",\\"sync\\":false}","bin":[{"key":"bytes","size":3}]}\n'
        cases = [
            ("no token", "POST", {}),
            ("a guessed token", "POST", {"X-Quorvel-Token": "0" * 32}),
            ("a GET", "GET", {}),
        ]
        for name, method, headers in cases:
            r = d.js_async("const [url, method, headers, head] = arguments;"
                           "const init = {method, headers, cache: 'no-store'};"
                           "if (method === 'POST') init.body = new Blob([head, new Uint8Array([1, 2, 3])]);"
                           "const res = await fetch(url, init); return [res.status, await res.text()];",
                           ENDPOINT, method, headers, head)
            assert r == {"ok": True, "value": [403, '{"ok":false,"error":"refused"}']}, (name, r)
        # A form cannot post to it either (form-action 'none', and a form sends no header).
        d.js("const f = document.createElement('form'); f.method = 'post'; f.action = arguments[0];"
             "f.enctype = 'text/plain'; const t = document.createElement('input'); t.name = 'x'; t.value = 'y';"
             "f.append(t); document.body.append(f); f.submit();", ENDPOINT)
        assert d.js("return location.href;").startswith("quorvel-app://localhost/"), d.js("return location.href;")
        assert stored_count() == before

    def above_the_cap_is_refused():
        before = stored_count()
        r = d.js_async("const big = new Blob([new Uint8Array(arguments[0] + 1)]);"
                       "return await window.__QUORVEL__.invoke('attachment_add_bytes',"
                       " {bytes: big, filename: 'big.bin', mimeType: null, sync: false});", CAP)
        assert r == {"ok": False, "error": f"file is {CAP + 1} bytes; v0.4 caps attachments at {CAP}"}, r
        assert stored_count() == before

    check("a picked file reaches the blob store as raw bytes, under its SHA-256", file_reaches_the_store)
    check("a picked file that changed since is refused, and the shell stays", a_picked_file_changed_since_is_refused)
    check("byte requests without the bridge's token are refused", requests_without_the_token_are_refused)
    check("byte arguments above the cap are refused", above_the_cap_is_refused)
    try:
        d.req("DELETE", f"/session/{d.sid}", timeout=10)
    except Exception:
        pass


if __name__ == "__main__":
    run_checks(main)
