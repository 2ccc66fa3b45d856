"""End to end: the real quorvel under Xvfb, driven through WebKitWebDriver.

Runs inside xvfb-run and dbus-run-session (see run_gui_test.sh). Mock
StatusNotifierWatcher and notification daemon sit on the private bus.
Every wait is bounded; the script ends every process it started.
"""
import base64
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import traceback
import urllib.request

QUORVEL = sys.argv[1]
OUT_DIR = sys.argv[2]
HOME = os.environ["HOME"]
DATA_DIR = os.path.join(os.environ["XDG_DATA_HOME"], "app.quorvel.Quorvel")
SOCKET = os.path.join(os.environ["XDG_RUNTIME_DIR"], "app.quorvel.Quorvel.sock")
started = []  # processes to end
results = []


def check(name, fn):
    try:
        fn()
        results.append((name, True))
        print(f"ok   {name}", flush=True)
    except Exception:
        results.append((name, False))
        print(f"FAIL {name}\n{traceback.format_exc()}", flush=True)


def wait_for(what, fn, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # keep trying until the deadline
            last = e
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    started.append(p)
    return p


# ---- mocks on the session bus ----

def start_mocks():
    logs = {}
    for name, args in {
        "notify": ["--template", "notification_daemon"],
        "watcher": ["org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"],
    }.items():
        log = os.path.join(OUT_DIR, f"dbusmock-{name}.log")
        if os.path.exists(log):
            os.remove(log)
        spawn(["/usr/bin/python3", "-m", "dbusmock", "-l", log] + args,
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        logs[name] = log
    import dbus
    bus = dbus.SessionBus()
    watcher = wait_for("the watcher mock", lambda: bus.get_object(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"))
    mock = dbus.Interface(watcher, "org.freedesktop.DBus.Mock")
    wait_for("the watcher mock to answer", lambda: mock.GetCalls() is not None)
    mock.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", "")
    mock.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost", "s", "", "")
    mock.AddProperty("org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered", dbus.Boolean(True))
    mock.AddProperty("org.kde.StatusNotifierWatcher", "ProtocolVersion", dbus.Int32(0))
    mock.AddProperty("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                     dbus.Array([], signature="s"))
    wait_for("the notification mock", lambda: bus.name_has_owner("org.freedesktop.Notifications"))
    return logs


# ---- WebDriver over plain HTTP ----

class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def req(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(self.base + path, data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            # The driver's own words say which error it was (a script timeout, a crash).
            raise AssertionError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def session(self, method, path, body=None, timeout=60):
        return self.req(method, f"/session/{self.sid}{path}", body, timeout)

    def start(self):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": QUORVEL, "args": []}}}}
        v = self.req("POST", "/session", caps, timeout=90)
        self.sid = v["sessionId"]
        # A loaded machine can take longer than the default 30 s over a large file.
        self.session("POST", "/timeouts", {"script": 120000})

    def js(self, script, *args):
        return self.session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        """Runs `script` as the body of an async function; answers
        {ok, value} or {ok: false, error}."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async () => {" + script + "})().then(v => done({ok: true, value: v}),"
                   " e => done({ok: false, error: String(e)}));")
        return self.session("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def invoke(self, cmd, args=None):
        r = self.js_async("return await window.__QUORVEL__.invoke(arguments[0], arguments[1]);", cmd, args)
        if not r["ok"]:
            raise AssertionError(f"{cmd} failed: {r['error']}")
        return r["value"]

    def click(self, css, timeout=60):
        # The element may still be on its way in (a view mounting after a reload).
        el = wait_for(css, lambda: self.session("POST", "/element", {"using": "css selector", "value": css}))
        self.session("POST", f"/element/{list(el.values())[0]}/click", {}, timeout=timeout)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent;", element_id)


def visible_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^quorvel$"],
                       capture_output=True, text=True, timeout=10)
    return r.stdout.split()


def quorvel_children(parent_pid):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == parent_pid and os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(QUORVEL):
                pids.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return pids


def launch_again(*args):
    r = subprocess.run([QUORVEL, *args], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, (r.returncode, r.stderr)


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    logs = start_mocks()
    port = free_port()
    env = dict(os.environ, QUORVEL_AUTOMATION="1")
    driver_log = open(os.path.join(OUT_DIR, "webdriver.log"), "w")
    driver_proc = spawn(["WebKitWebDriver", f"--port={port}", "--host=local"], env=env,
                        stdout=driver_log, stderr=subprocess.STDOUT)
    d = Driver(port)
    wait_for("the driver", lambda: d.req("GET", "/status", timeout=5)["ready"])
    d.start()
    pid = wait_for("the quorvel process", lambda: quorvel_children(driver_proc.pid))[0]

    def screen():
        return d.js("const s = document.querySelector('.app-shell'); return s ? s.dataset.screen : null;")

    def page_ready():
        wait_for("the page", lambda: screen() not in (None, "none"))
        assert screen() == "onboarding", screen()
        assert d.js_async("return await window.__QUORVEL__.app.getVersion();") == {"ok": True, "value": "0.8.3"}
        assert d.js("return document.title;") == "quorvel"
        assert d.js("return document.documentElement.dataset.tone;") == "cream"
        assert visible_windows(), "no visible window"

    def fonts_loaded():
        r = d.js_async("await document.fonts.ready;"
                       "const faces = ['16px Lora', 'italic 16px Lora', 'bold 16px Lora', '300 16px \"DM Mono\"',"
                       " '500 16px \"DM Mono\"', '16px Inter'];"
                       "await Promise.all(faces.map(f => document.fonts.load(f)));"
                       "return faces.filter(f => !document.fonts.check(f));")
        assert r == {"ok": True, "value": []}, r
        r = d.js_async("const a = await fetch('/fonts/OFL.txt'); return [a.status, (await a.text()).includes('SIL OPEN FONT LICENSE')];")
        assert r == {"ok": True, "value": [200, True]}, r

    def press(key):
        d.js("(document.activeElement || document.body).dispatchEvent("
             "new KeyboardEvent('keydown', {key: arguments[0], bubbles: true}));", key)

    def onboarding_finishes():
        press("Escape")
        wait_for("the journal", lambda: screen() == "page")
        wait_for("the completion", lambda: d.invoke("check_onboarding_complete") is True)
        # The old document still answers until the reload replaced it.
        d.js("window.__before_reload = true; location.reload();")
        wait_for("the page after reload", lambda: d.js("return window.__before_reload === undefined;")
                 and screen() not in (None, "none"))
        assert screen() == "page", screen()

    def settings_panel():
        d.click("button.settings[aria-label=settings]")
        wait_for("the settings panel", lambda: d.js(
            "const t = document.querySelector('[role=dialog] .modal-title'); return t && t.textContent;") == "settings")
        assert d.js("return document.body.classList.contains('quorvel-settings-open');") is True
        d.click("[role=radiogroup][aria-label=tone] [role=radio]:nth-child(2)")  # white
        wait_for("the white tone", lambda: d.js("return document.documentElement.dataset.tone;") == "white")
        wait_for("the stored tone", lambda: d.invoke("get_setting", {"key": "canvas_tone"}) == "white")
        d.js("[...document.querySelectorAll('.side button')].find(b => b.textContent.trim() === 'about').click();")
        wait_for("the version row", lambda: "quorvel · v0.8.3 · dev" in d.js("return document.querySelector('.content').textContent;"))
        press("Escape")
        wait_for("the panel to close", lambda: d.js("return document.querySelector('[role=dialog]') === null;"))
        assert d.js("return document.body.classList.contains('quorvel-settings-open');") is False

    def bridge_round_trip():
        assert d.invoke("get_setting", {"key": "canvas_tone"}) is None
        assert d.invoke("set_setting", {"key": "canvas_tone", "value": "dark"}) is None
        assert d.invoke("get_setting", {"key": "canvas_tone"}) == "dark"
        r = d.js_async("return await window.__QUORVEL__.invoke('get_setting', {});")
        assert r == {"ok": False, "error": "invalid args `key` for command `get_setting`: "
                                           "command get_setting missing required key key"}, r
        # Typed arrays reach the command as bytes (a view's own slice only).
        r = d.js_async("return await window.__QUORVEL__.invoke('save_image_bytes',"
                       " {bytes: new Uint8Array([137, 80, 78, 71, 0, 255]).subarray(1, 5), ext: 'png'});")
        assert r["ok"], r
        with open(r["value"], "rb") as f:
            assert f.read() == bytes([80, 78, 71, 0])
        r = d.js_async("return await window.__QUORVEL__.invoke('no_such_command');")
        assert r == {"ok": False, "error": "Command no_such_command not found"}, r

    def foreign_messages_dropped():
        r = d.js_async("return await window.webkit.messageHandlers.quorvel.postMessage("
                       "{t: 'guess', op: 'invoke', cmd: 'set_setting', args: '{\"key\":\"canvas_tone\",\"value\":\"x\"}'});")
        assert not r["ok"] and "refused" in r["error"], r
        assert d.invoke("get_setting", {"key": "canvas_tone"}) == "dark"

    def asset_scheme():
        images = os.path.join(DATA_DIR, "images")
        os.makedirs(images, exist_ok=True)
        with open(os.path.join(images, "a.png"), "wb") as f:
            f.write(b"\x89PNG fake")
        os.makedirs(os.path.join(HOME, "outside"), exist_ok=True)
        with open(os.path.join(HOME, "outside", "secret"), "w") as f:
            f.write("secret")
        link = os.path.join(images, "out.png")
        if not os.path.lexists(link):
            os.symlink(os.path.join(HOME, "outside", "secret"), link)
        status = ("const r = await fetch(window.__QUORVEL__.convertFileSrc(arguments[0]));"
                  "return [r.status, r.headers.get('x-content-type-options')];")
        cases = [
            (os.path.join(images, "a.png"), 200),
            (os.path.join(images, "missing.png"), 404),
            (os.path.join(DATA_DIR, "vurorov.db"), 403),
            (os.path.join(images, "..", "vurorov.db"), 403),
            (link, 403),
        ]
        for path, want in cases:
            r = d.js_async(status, path)
            assert r["ok"], r
            assert r["value"] == [want, "nosniff"], (path, r)

    def canvas_pixel(shot, x, y):
        out = subprocess.run(["convert", shot, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                             capture_output=True, text=True, timeout=20, check=True).stdout
        return out.split("#", 2)[2][:6].lower() if out.count("#") >= 2 else out

    def tone_canvas():
        hex_ = d.js("return getComputedStyle(document.documentElement).getPropertyValue('--canvas-bg').trim();")[1:].lower()
        return "".join(c * 2 for c in hex_) if len(hex_) == 3 else hex_

    def assert_canvas(shot):
        # Low on the right, clear of any prompt window, the screen shows the tone's canvas colour.
        want = tone_canvas()
        got = canvas_pixel(shot, 1000, 700)
        assert got == want, (got, want)

    def window_shot(name):
        # The X server's picture of the window is what a person sees; the
        # driver's snapshot is kept beside it (it can lag the page).
        d.js_async("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;")
        snap = base64.b64decode(d.session("GET", "/screenshot"))
        assert snap[:8] == b"\x89PNG\r\n\x1a\n"
        with open(os.path.join(OUT_DIR, f"webdriver-{name}.png"), "wb") as f:
            f.write(snap)
        shot = os.path.join(OUT_DIR, f"window-{name}.png")
        wid = visible_windows()[0]
        subprocess.run(["import", "-window", wid, shot], timeout=20, check=True)
        size = subprocess.run(["identify", "-format", "%w %h %k", shot], capture_output=True, text=True,
                              timeout=20, check=True).stdout.split()
        assert size[:2] == ["1200", "820"], size
        assert int(size[2]) > 16, f"the window looks blank: {size}"
        return shot

    def screenshot():
        assert_canvas(window_shot("onboarding"))

    def notification():
        r = d.js_async("await window.__QUORVEL__.notification.sendNotification({title: 'export done', body: 'all pages'});"
                       "return await window.__QUORVEL__.notification.isPermissionGranted();")
        assert r == {"ok": True, "value": True}, r
        wait_for("the Notify call", lambda: "export done" in open(logs["notify"]).read())

    def dialog_and_clipboard():
        d.js("window.__picked = 'pending'; window.__QUORVEL__.dialog.open({directory: true, title: 'pick a folder'})"
             ".then(p => { window.__picked = p; }, e => { window.__picked = 'error: ' + e; });")
        def dialog_window():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^pick a folder$"],
                               capture_output=True, text=True, timeout=10)
            return r.stdout.split()
        # The dialog may map a window and replace it before it settles: a key
        # sent to the one that went is tried again on the one found next.
        def dismissed():
            if d.js("return window.__picked;") != "pending":
                return True
            for wid in dialog_window():
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], timeout=10)
                subprocess.run(["xdotool", "key", "--window", wid, "Escape"], timeout=10)
            time.sleep(0.3)
            return d.js("return window.__picked;") != "pending"
        wait_for("the folder dialog", dialog_window)
        wait_for("the dismissed dialog's answer", dismissed)
        assert d.js("return window.__picked;") is None, d.js("return window.__picked;")
        r = d.js_async("await window.__QUORVEL__.clipboard.writeHtml('<b>x</b>', 'x');"
                       "await window.__QUORVEL__.clipboard.writeText('plain');"
                       "return await window.__QUORVEL__.clipboard.readImage();")
        assert r == {"ok": True, "value": None}, r

    def tray_registered():
        wait_for("RegisterStatusNotifierItem", lambda: "RegisterStatusNotifierItem" in open(logs["watcher"]).read())

    def focus():
        # "<date> · <number>" of the page the page view shows.
        pid = d.js("const v = document.querySelector('.page-view'); return v ? v.getAttribute('data-page-id') : null;")
        if not pid:
            return None
        found = d.invoke("get_page", {"pageId": pid})
        return f"{found['page']['date']} · {found['page']['page_number']}" if found else None

    def second_launch_hands_over():
        today = d.invoke("local_today")
        # The page view opened today's page already; the new one comes after it.
        wait_for("today's page", lambda: focus() is not None)
        before = d.invoke("get_page_count_for_date", {"date": today})
        launch_again("--new-page")
        wait_for("the new page", lambda: focus() == f"{today} · {before + 1}")
        assert d.invoke("get_page_count_for_date", {"date": today}) == before + 1
        # A link not understood is only logged by the running instance; an
        # option not understood is still refused by the second launch.
        launch_again("quorvel://nonsense")
        r = subprocess.run([QUORVEL, "--bogus"], capture_output=True, text=True, timeout=20)
        assert r.returncode == 2 and r.stderr.startswith("quorvel: not understood: --bogus\n"), r
        subprocess.run(["xdg-open", "quorvel://page/no-such-page"], timeout=20, check=True)
        wait_for("the notice", lambda: d.js("const n = document.querySelector('.notice');"
                                            " return n ? n.textContent : null;") == "this page is not on this device.")
        subprocess.run(["xdg-open", "quorvel://today"], timeout=20, check=True)
        wait_for("the today action to be drained", lambda: d.invoke("take_desktop_actions") == [] and
                 d.invoke("get_page_count_for_date", {"date": today}) == before + 1 and
                 (focus() or "").startswith(f"{today} · "))

    def type_passphrase(text):
        d.js("const f = document.querySelector('input[type=password]'); f.value = arguments[0];"
             "f.dispatchEvent(new Event('input', {bubbles: true}));"
             "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));", text)

    def lock_screen():
        assert d.invoke("setup_encryption", {"passphrase": "correct horse"}) is None
        d.js("location.reload();")
        wait_for("the lock screen", lambda: screen() == "lock")
        wait_for("the field to take focus", lambda: d.js(
            "return document.activeElement && document.activeElement.type === 'password';"))
        assert_canvas(window_shot("lock"))
        type_passphrase("wrong one")
        wait_for("the note", lambda: d.js("const n = document.querySelector('[role=alert]'); return n && n.textContent;")
                 == "wrong passphrase.")  # a journal that does not sync has no other device to name
        wait_for("the cleared field", lambda: d.js(
            "const f = document.querySelector('input[type=password]'); return f.value === '' && !f.disabled;"))
        type_passphrase("correct horse")
        wait_for("the journal", lambda: screen() == "page")
        assert d.invoke("remove_encryption", {"current": "correct horse"}) is None

    def new_page_waits_for_unlock():
        # A second launch's --new-page while an encrypted journal is behind
        # its lock screen stays queued, and opens the new page after unlock.
        today = d.invoke("local_today")
        before = d.invoke("get_page_count_for_date", {"date": today})
        assert d.invoke("setup_encryption", {"passphrase": "correct horse"}) is None
        d.js("location.reload();")
        wait_for("the lock screen", lambda: screen() == "lock")
        launch_again("--new-page")
        time.sleep(1.5)
        assert screen() == "lock", screen()
        assert d.invoke("get_page_count_for_date", {"date": today}) == before
        type_passphrase("correct horse")
        wait_for("the new page", lambda: screen() == "page" and focus() == f"{today} · {before + 1}")
        assert d.invoke("get_page_count_for_date", {"date": today}) == before + 1
        assert d.invoke("take_desktop_actions") == []
        assert d.invoke("remove_encryption", {"current": "correct horse"}) is None

    def prompter_running():
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and open(f"/proc/{entry}/comm").read().strip() == "gcr-prompter":
                    return True
            except OSError:
                pass
        return False

    def press_until(keys, what, done, tries=5):
        # The keyring's prompt (woken by encrypting) grabs the keyboard
        # without a window xdotool can name; a person cancels it with Escape.
        for _ in range(tries):
            keys_to_window("key", keys)
            try:
                wait_for(what, done, timeout=4)
                return
            except AssertionError:
                if not prompter_running():
                    raise
                subprocess.run(["xdotool", "key", "Escape"], timeout=10, check=True)
        wait_for(what, done, timeout=4)

    def tray_lock_item():
        """The tray menu's "lock now" as its dbusmenu exports it: (id, visible), or None."""
        import dbus
        bus = dbus.SessionBus()
        daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
        ours = None
        for name in daemon.ListNames():
            if str(name).startswith(":") and int(daemon.GetConnectionUnixProcessID(name)) == pid:
                try:
                    xml = dbus.Interface(bus.get_object(name, "/org/ayatana/NotificationItem"),
                                         "org.freedesktop.DBus.Introspectable").Introspect()
                    node = xml.split('<node name="', 2)[1].split('"', 1)[0]
                    item = bus.get_object(name, f"/org/ayatana/NotificationItem/{node}")
                    menu_path = dbus.Interface(item, "org.freedesktop.DBus.Properties").Get(
                        "org.kde.StatusNotifierItem", "Menu")
                    ours = (name, menu_path)
                    break
                except (dbus.DBusException, IndexError):
                    continue
        if not ours:
            return None
        menu = dbus.Interface(bus.get_object(*ours), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, ["label", "visible"])
        for child in layout[2]:
            cid, props = int(child[0]), child[1]
            if str(props.get("label", "")) == "lock now":
                return cid, bool(props.get("visible", True)), menu
        return None

    def lock_now_key():
        # ctrl+shift+l on the window takes the idle lock's road: the lock
        # screen, then the file closed; the passphrase opens it again.
        assert d.invoke("setup_encryption", {"passphrase": "correct horse"}) is None
        d.js("location.reload();")
        wait_for("the lock screen", lambda: screen() == "lock")
        type_passphrase("correct horse")
        wait_for("the journal", lambda: screen() == "page")
        press_until("ctrl+shift+l", "the lock screen after ctrl+shift+l", lambda: screen() == "lock")
        wait_for("the closed file", lambda: d.js_async(
            "return await window.__QUORVEL__.invoke('set_setting', {key: 'canvas_tone', value: 'white'});")
            == {"ok": False, "error": "unlock the app first"})
        wait_for("the field to be ready", lambda: d.js(
            "const f = document.querySelector('input[type=password]'); return !!f && !f.disabled;"))
        type_passphrase("correct horse")
        wait_for("the journal again", lambda: screen() == "page")
        # The tray offers the same while the passphrase is set.
        found = wait_for("the tray's lock now shown", lambda: (lambda t: t if t and t[1] else None)(tray_lock_item()))
        import dbus
        found[2].Event(found[0], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        wait_for("the lock screen after the tray's lock now", lambda: screen() == "lock")
        wait_for("the field to be ready again", lambda: d.js(
            "const f = document.querySelector('input[type=password]'); return !!f && !f.disabled;"))
        type_passphrase("correct horse")
        wait_for("the journal once more", lambda: screen() == "page")
        assert d.invoke("remove_encryption", {"current": "correct horse"}) is None
        wait_for("the tray's lock now hidden", lambda: (lambda t: t is not None and not t[1])(tray_lock_item()))
        # A plain journal has no lock: the key changes nothing.
        wait_for("the plain journal", lambda: d.invoke("check_encryption_status") is False)
        # The old document still shows the page until the reload replaced it.
        d.js("window.__before_reload = true; location.reload();")
        wait_for("the journal after the reload", lambda: d.js("return window.__before_reload === undefined;")
                 and screen() == "page")
        keys_to_window("key", "ctrl+shift+l")
        time.sleep(1)
        assert screen() == "page", screen()

    # ---- the page editor through real keys and the X clipboard ----

    def shown_page_id():
        return d.js("const v = document.querySelector('.page-view'); return v ? v.getAttribute('data-page-id') : null;")

    def stored_doc(page_id):
        found = d.invoke("get_page", {"pageId": page_id})
        return json.loads(found["page"]["content_json"] or "{}")

    def nodes_of(doc, type_):
        out, todo = [], [doc]
        while todo:
            n = todo.pop()
            if n.get("type") == type_:
                out.append(n)
            todo.extend(n.get("content") or [])
        return out

    def doc_text(doc):
        return "".join(n.get("text", "") for n in nodes_of(doc, "text"))

    def keys_to_window(*args):
        # Real input: XTEST events to the focused window, as a keyboard makes them.
        wid = visible_windows()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], timeout=10, check=True)
        subprocess.run(["xdotool", *args], timeout=30, check=True)

    EDITOR = "const ed = document.querySelector('.page-view .editor-core .ProseMirror').editor;"

    def caret_at_editor_end():
        assert d.js(EDITOR + "ed.commands.focus('end'); return document.activeElement === ed.view.dom;"), \
            "the editor took no focus"

    def editor_selection_text():
        return d.js(EDITOR + "const s = ed.state.selection; return ed.state.doc.textBetween(s.from, s.to, '\\n');")

    def xclip_out(target):
        r = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", target],
                           capture_output=True, timeout=10)
        assert r.returncode == 0, (target, r.stderr)
        return r.stdout

    TYPED = "ink on a real key"

    def typing_reaches_the_page():
        page_id = wait_for("the page view", shown_page_id)
        wait_for("the editor", lambda: d.js("return !!document.querySelector('.page-view .editor-core .ProseMirror[contenteditable=true]');"))
        caret_at_editor_end()
        keys_to_window("key", "Return")
        keys_to_window("type", "--delay", "40", TYPED)
        wait_for("the typed text on screen", lambda: TYPED in d.js(
            "return document.querySelector('.page-view .editor-core .ProseMirror').textContent;"))
        wait_for("the autosave", lambda: TYPED in [doc_text(n) for n in nodes_of(stored_doc(page_id), "paragraph")],
                 timeout=15)
        assert shown_page_id() == page_id

    def copy_reaches_the_x_clipboard():
        # Select the typed words, then ctrl+c as a key: the copy offers HTML and plain text.
        assert d.js("const el = document.querySelector('.page-view .editor-core .ProseMirror');"
                    "const w = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);"
                    "for (let t = w.nextNode(); t; t = w.nextNode()) {"
                    " const i = t.data.indexOf(arguments[0]); if (i < 0) continue;"
                    " el.focus(); const r = document.createRange(); r.setStart(t, i); r.setEnd(t, i + arguments[0].length);"
                    " const s = window.getSelection(); s.removeAllRanges(); s.addRange(r); return true; }"
                    "return false;", "a real key")
        wait_for("the editor's selection", lambda: editor_selection_text() == "a real key")
        # Something else owns the clipboard first, so only the copy can put the words there.
        other = spawn(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        other.stdin.write(b"before")
        other.stdin.close()
        wait_for("the other owner's text", lambda: xclip_out("UTF8_STRING") == b"before")
        keys_to_window("key", "ctrl+c")
        # Losing the clipboard ends it.
        other.wait(timeout=10)
        wait_for("the copy", lambda: xclip_out("UTF8_STRING") == b"a real key")
        targets = xclip_out("TARGETS").decode().split()
        assert "text/html" in targets and "UTF8_STRING" in targets, targets
        html = xclip_out("text/html").decode()
        assert "a real key" in html and "<p" in html, html
        assert xclip_out("UTF8_STRING") == b"a real key"

    def pasted_png_becomes_an_attachment():
        page_id = shown_page_id()
        png = os.path.join(OUT_DIR, "paste-in.png")
        subprocess.run(["convert", "-size", "7x5", "xc:#d2691e", png], timeout=20, check=True)
        # xclip serves the image in the foreground until it is ended.
        owner = spawn(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for("the image on the clipboard", lambda: "image/png" in xclip_out("TARGETS").decode().split())
            caret_at_editor_end()
            keys_to_window("key", "ctrl+v")

            def attachment():
                found = nodes_of(stored_doc(page_id), "attachment")
                return found[0]["attrs"] if found else None
            attrs = wait_for("the attachment in the saved page", attachment, timeout=15)
        finally:
            owner.terminate()
            owner.wait(timeout=10)
        h = attrs["blob_hash"]
        assert attrs["kind"] == "image" and attrs["filename"] == "pasted image.png", attrs
        rows = [a for a in d.invoke("attachment_list") if a["blob_hash"] == h]
        assert len(rows) == 1 and rows[0]["has_local"] is True, rows
        assert rows[0]["mime_type"] == "image/png" and rows[0]["filename"] == "pasted image.png", rows
        blob = os.path.join(DATA_DIR, "blobs", h[:2], h)
        got = subprocess.run(["sha256sum", blob], capture_output=True, text=True, timeout=10, check=True).stdout.split()[0]
        assert got == h, (got, h)
        assert os.path.getsize(blob) == rows[0]["size_bytes"]
        # The stored PNG is the clipboard's picture: same size, same colour.
        size = subprocess.run(["identify", "-format", "%m %w %h", blob], capture_output=True, text=True,
                              timeout=20, check=True).stdout
        assert size == "PNG 7 5", size
        assert canvas_pixel(blob, 3, 2) == "d2691e"
        # The editor draws it from the asset scheme.
        wait_for("the image drawn", lambda: d.js(
            "const i = document.querySelector('.page-view .attachment-image img');"
            " return !!i && i.complete && i.naturalWidth === 7;"))

    def own_image_copy_pastes_back():
        # The editor's copy of an image alone, pasted through the X clipboard,
        # is the image again, not its file's name.
        page_id = shown_page_id()
        at = d.js(EDITOR + "let at = -1; ed.state.doc.descendants((n, p) => { if (n.type.name === 'attachment') at = p; });"
                  "ed.commands.focus(); ed.commands.setNodeSelection(at); return at;")
        assert at >= 0
        keys_to_window("key", "ctrl+c")
        wait_for("the copy", lambda: xclip_out("UTF8_STRING") == b"pasted image.png")
        assert "text/html" in xclip_out("TARGETS").decode().split()
        caret_at_editor_end()
        keys_to_window("key", "Return", "ctrl+v")
        def two():
            found = nodes_of(stored_doc(page_id), "attachment")
            return found if len(found) == 2 else None
        found = wait_for("the pasted image in the saved page", two, timeout=15)
        assert found[0]["attrs"]["blob_hash"] == found[1]["attrs"]["blob_hash"], found
        assert found[0]["attrs"]["kind"] == found[1]["attrs"]["kind"] == "image", found
        assert "pasted image.png" not in doc_text(stored_doc(page_id))
        assert len(d.invoke("attachment_list")) == 1

    # Whether a person sees the element: inside the window, not covered where it is drawn.
    SEEN = ("const e = document.querySelector(arguments[0]); if (!e) return 'missing';"
            "const r = e.getBoundingClientRect();"
            "if (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth) return 'outside';"
            "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
            "return hit && e.contains(hit) ? 'seen' : 'covered by ' + (hit ? hit.className : 'nothing');")

    def seen(sel):
        got = d.js(SEEN, sel)
        assert got == "seen", (sel, got)
        return True

    def window_size(w, h):
        subprocess.run(["xdotool", "windowsize", "--sync", visible_windows()[0], str(w), str(h)], timeout=10, check=True)
        wait_for(f"a {w}x{h} window", lambda: d.js("return [innerWidth, innerHeight];") == [w, h])

    def open_page(page_id):
        subprocess.run(["xdg-open", f"quorvel://page/{page_id}"], timeout=20, check=True)
        wait_for("the page", lambda: d.js("return document.querySelector('.page-view')?.dataset.pageId === arguments[0]"
                                          " && !!document.querySelector('.page-body:not(.transitioning) .editor-core .ProseMirror');",
                                          page_id))

    def bar_in_a_small_window():
        # About one screen of lines and a backlink under them, in an 800x600 window.
        today = d.invoke("local_today")
        a = d.invoke("create_new_page", {"date": today})["page"]["id"]
        b = d.invoke("create_new_page", {"date": today})["page"]["id"]
        lines = {"type": "doc", "content": [{"type": "paragraph", "content": [{"type": "text", "text": f"line {i} of the first page"}]}
                                            for i in range(15)]}
        ref = {"type": "doc", "content": [{"type": "paragraph", "content": [
            {"type": "pageRef", "attrs": {"targetId": a, "labelSnapshot": today}}]}]}
        d.invoke("save_page_content", {"pageId": a, "contentJson": json.dumps(lines), "yjsState": None})
        d.invoke("save_page_content", {"pageId": b, "contentJson": json.dumps(ref), "yjsState": None})
        window_size(800, 600)
        try:
            open_page(a)
            wait_for("the backlink", lambda: d.js(SEEN, ".backlink") != "missing")
            subprocess.run(["xdotool", "mousemove", "--window", visible_windows()[0], "400", "300",
                            "click", "--repeat", "20", "--delay", "30", "5"], timeout=20, check=True)
            wait_for("the backlink in view", lambda: seen(".backlink"))
            for sel in ['.bottom-bar [aria-label="previous page"]', ".bottom-bar .word-count", ".bottom-bar button.settings"]:
                seen(sel)
        finally:
            window_size(1200, 820)

    def typed_after_table_lands_in_first_cell():
        before = shown_page_id()
        launch_again("--new-page")
        page_id = wait_for("the new page", lambda: (lambda i: i if i and i != before else None)(shown_page_id()))
        wait_for("the editor", lambda: d.js("return !!document.querySelector('.page-view .editor-core .ProseMirror[contenteditable=true]');"))
        caret_at_editor_end()
        keys_to_window("type", "--delay", "40", "/table")
        keys_to_window("key", "Return")
        wait_for("the size grid", lambda: d.js("return !!document.querySelector('.slash-table-grid');"))
        # The grid offers 3 x 3; the keys right after its Enter are what a quick typist sends.
        keys_to_window("key", "Return", "type", "--delay", "12", "abc")

        def typed(j):  # all three keys saved, wherever they went
            titles = "".join((n.get("attrs") or {}).get("blockTitle") or "" for n in j.get("content", []))
            return j if len(doc_text(j) + titles) >= 3 else None
        doc = wait_for("the typed keys in the saved page", lambda: typed(stored_doc(page_id)), timeout=15)
        table = next(n for n in doc["content"] if n.get("type") == "table")
        got = [[doc_text(c) for c in row.get("content", [])] for row in table.get("content", [])]
        assert got == [["abc", "", ""], ["", "", ""], ["", "", ""]], (got, doc)
        assert (table.get("attrs") or {}).get("blockTitle") is None, table["attrs"]
        stray = [n for n in doc["content"] if n.get("type") != "table" and doc_text(n)]
        assert stray == [], stray

    def typed_after_plus_lands_in_order():
        # A real click on the rail's "+", then real keys at a person's pace.
        before = shown_page_id()
        x, y = d.js("const r = document.querySelector('.page-view button[aria-label=\"new focus\"]').getBoundingClientRect();"
                    "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
        subprocess.run(["xdotool", "mousemove", "--window", visible_windows()[0], str(x), str(y), "click", "1"],
                       timeout=20, check=True)
        page_id = wait_for("the new page", lambda: (lambda i: i if i and i != before else None)(shown_page_id()))
        wait_for("the new page's editor holding the keyboard", lambda: d.js(
            "return !!document.activeElement && !!document.activeElement.closest('.page-view .editor-core .ProseMirror');"))
        keys_to_window("type", "--delay", "150", "hello")

        def typed(j):
            return j if len(doc_text(j)) >= 5 else None
        doc = wait_for("the typed keys in the saved page", lambda: typed(stored_doc(page_id)), timeout=15)
        got = [doc_text(n) for n in doc.get("content", []) if doc_text(n)]
        assert got == ["hello"], (got, doc)

    def desktop_entries():
        # Links go to an installed launcher, else to the program's own entry,
        # whose name is its own so that it hides no launcher.
        applications = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
        installed = os.path.exists("/usr/share/applications/app.quorvel.Quorvel.desktop")
        own = os.path.join(applications, "app.quorvel.Quorvel-links.desktop")
        taker = "app.quorvel.Quorvel.desktop" if installed else "app.quorvel.Quorvel-links.desktop"
        mimeapps = open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list")).read()
        assert f"x-scheme-handler/quorvel={taker}\n" in mimeapps, mimeapps
        assert os.path.exists(own) != installed
        if not installed:
            text = open(own).read()
            assert "MimeType=x-scheme-handler/quorvel;" in text and "Icon=app.quorvel.Quorvel\n" in text, text
            icon = os.path.join(os.environ["XDG_DATA_HOME"], "icons/hicolor/512x512/apps/app.quorvel.Quorvel.png")
            assert open(icon, "rb").read(8) == b"\x89PNG\r\n\x1a\n"
        assert not os.path.exists(os.path.join(applications, "app.quorvel.Quorvel.desktop"))
        autostart = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "app.quorvel.Quorvel.desktop")
        assert d.invoke("get_start_at_login") is False
        assert d.invoke("set_start_at_login", {"enabled": True}) is True
        assert f"Exec={QUORVEL} --hidden" in open(autostart).read()
        assert d.invoke("get_start_at_login") is True
        assert d.invoke("set_start_at_login", {"enabled": False}) is False
        assert not os.path.exists(autostart)

    def shortcut_commands():
        assert d.invoke("get_global_shortcut") == {"value": "super+shift+w", "reason": None}
        r = d.js_async("return await window.__QUORVEL__.invoke('set_global_shortcut', {accel: 'nonsense'});")
        assert r["ok"] is False and "not a shortcut: " in r["error"], r

    def close_to_tray_and_shortcut():
        assert d.invoke("set_close_to_tray", {"enabled": True}) is None
        # Xvfb's keymap gives Super no modifier, so the grab is tried with ctrl+alt.
        assert d.invoke("set_global_shortcut", {"accel": "ctrl+alt+j"}) == {"value": "ctrl+alt+j", "reason": None}
        try:
            d.click("button[aria-label=close]", timeout=10)  # the page's own close button
        except TimeoutError:
            print("note: the click on close did not answer", flush=True)
        wait_for("the window to hide", lambda: not visible_windows())
        assert os.path.exists(f"/proc/{pid}"), "the program ended"
        subprocess.run(["xdotool", "key", "ctrl+alt+j"], timeout=10, check=True)
        wait_for("the shortcut to show the window", visible_windows)

    def quits_cleanly_with_state():
        # The page's flush runs before the program ends: a slow flush that
        # writes is waited for.
        d.js("const original = window.__quorvelFlush;"
             "Object.defineProperty(window, '__quorvelFlush', {configurable: true, value: async (t) => {"
             " await new Promise(r => setTimeout(r, 500));"
             " await window.__QUORVEL__.invoke('set_setting', {key: 'quit_flush_probe', value: String(t)});"
             " return original(t); }});")
        os.kill(pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not os.path.exists(f"/proc/{pid}") or
                 open(f"/proc/{pid}/stat").read().split(")")[1].split()[0] == "Z")
        state = json.load(open(os.path.join(DATA_DIR, ".window-state.json")))
        assert state["main"]["width"] == 1200 and state["main"]["height"] == 820, state
        assert not os.path.exists(SOCKET)
        db = sqlite3.connect(os.path.join(DATA_DIR, "vurorov.db"))
        try:
            row = db.execute("SELECT value FROM settings WHERE key = 'quit_flush_probe'").fetchone()
        finally:
            db.close()
        assert row == ("3000",), row
        log = open(os.path.join(DATA_DIR, "logs", "quorvel.log")).read()
        assert "launch action not understood: quorvel://nonsense" in log, log[-2000:]
        assert "bridge message dropped" in log

    def hidden_launch_stays_hidden():
        p = spawn([QUORVEL, "--hidden"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the socket", lambda: os.path.exists(SOCKET))
        time.sleep(2)
        assert p.poll() is None
        assert not visible_windows(), "a --hidden launch with close-to-tray showed its window"
        launch_again("--toggle")
        wait_for("the toggle to show it", visible_windows)
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=20) == 0

    check("the window shows the embedded page: onboarding on a fresh journal", page_ready)
    check("the shipped fonts load", fonts_loaded)
    check("invoke round-trips through the bridge", bridge_round_trip)
    check("messages without the bridge's token are dropped", foreign_messages_dropped)
    check("the asset scheme serves images/ and blobs/ only", asset_scheme)
    check("a screenshot of the onboarding", screenshot)
    check("Escape finishes onboarding, and it stays finished after a reload", onboarding_finishes)
    check("the settings panel changes the tone at once and stores it", settings_panel)
    check("notifications reach the notification daemon", notification)
    check("the tray registers with the StatusNotifier watcher", tray_registered)
    check("the folder dialog answers, the clipboard takes text", dialog_and_clipboard)
    check("second launches and quorvel:// links reach the first", second_launch_hands_over)
    check("typing on today's page reaches its stored document", typing_reaches_the_page)
    check("a copy puts HTML and plain text on the X clipboard", copy_reaches_the_x_clipboard)
    check("a PNG pasted from the X clipboard becomes an attachment named by its SHA-256", pasted_png_becomes_an_attachment)
    check("the editor's own copy of an image pastes back as the image", own_image_copy_pastes_back)
    check("an 800x600 window shows the bottom bar under a page of one screen with a backlink", bar_in_a_small_window)
    check("keys typed at once after /table and its 3 x 3 land in the first cell", typed_after_table_lands_in_first_cell)
    check("keys typed after the rail's \"+\" land in the new page, in order", typed_after_plus_lands_in_order)
    check("autostart and scheme handler entries", desktop_entries)
    check("the global shortcut commands", shortcut_commands)
    check("close-to-tray hides, the shortcut shows", close_to_tray_and_shortcut)
    # Last before the stop: encrypting wakes the keyring, whose prompt may take the keyboard.
    check("an encrypted journal opens behind the lock screen", lock_screen)
    check("--new-page on a locked journal opens the page after unlock", new_page_waits_for_unlock)
    check("ctrl+shift+l and the tray's lock now lock an encrypted journal at once", lock_now_key)
    check("a stop saves the window state and removes the socket", quits_cleanly_with_state)
    try:
        d.req("DELETE", f"/session/{d.sid}", timeout=10)
    except Exception:
        pass
    check("--hidden with close-to-tray starts hidden", hidden_launch_stays_hidden)


def end_started():
    """Ends every process the run started, the newest first."""
    for p in reversed(started):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def run_checks(main):
    """Runs `main`, ends what it started, prints the tally and exits with it."""
    try:
        main()
    except Exception:
        traceback.print_exc()
        results.append(("set-up", False))
    finally:
        end_started()
    passed = sum(1 for _, ok in results if ok)
    failed = len(results) - passed
    print(f"{passed} passed, {failed} failed")
    sys.exit(0 if failed == 0 and passed > 0 else 1)


if __name__ == "__main__":
    run_checks(main)
