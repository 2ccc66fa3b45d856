"""Adding a 100 MiB file in the real window, against `cp` + `sha256sum` of
the same file, side by side and interleaved (the order alternates by round);
the add flushes the blob before it answers, so the ratio is also given
against `cp` + `sha256sum` + `sync` of the copy.

  bytes: a file the user handed over (picked through a file input, as the
         editor's slash File and Image picks do, or dropped) through
         attachment_add_bytes, the File as it is; --form array reads it into a typed array first (what the
         editor's picks did before they handed the File over as it is).
  made:  a File the page made (as a pasted picture is: a paste here
         carries no files, so the page builds it from the clipboard's
         image), made from the same file before the timing starts, through
         attachment_add_bytes.
  path:  attachment_add by the file's path.

Each round writes new random files. Time is the page's, from the call to its
answer; the blob hash must equal sha256sum's. Memory is the peak resident
size (VmHWM, reset through clear_refs before each add) of the quorvel
process and of its WebKit web process, as the rise over the resident size
before the add and as the peak itself, each over the file's size.
Goal: at most 3x the reference in time, at most 2.5x the file in memory.

  bench/app/run_window_bench.sh build/quorvel [--rounds N] [--form file|array] [--roads bytes,made,path]
"""
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app", "shell"))
from shell_e2e import Driver, end_started, free_port, quorvel_children, spawn, wait_for  # noqa: E402

SIZE = 100 * 1024 * 1024


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


ROUNDS = int(option("--rounds", "5"))
FORM = option("--form", "file")
ROADS = option("--roads", "bytes,made,path").split(",")
OUT = sys.argv[2]


def write_random(path):
    with open(path, "wb") as f:
        for _ in range(SIZE // (4 << 20)):
            f.write(os.urandom(4 << 20))
        f.flush()
        os.fsync(f.fileno())


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    raise RuntimeError(field)


def web_process(pid):
    for child in open(f"/proc/{pid}/task/{pid}/children").read().split():
        if "WebKitWebProcess" in open(f"/proc/{child}/cmdline").read():
            return int(child)
    raise RuntimeError("no web process")


class Peaks:
    def __init__(self, pids):
        self.pids = pids
        for p in pids:
            with open(f"/proc/{p}/clear_refs", "w") as f:
                f.write("5")
        self.before = {p: status_kib(p, "VmRSS:") for p in pids}

    def read(self):
        return {p: (status_kib(p, "VmHWM:") - self.before[p], status_kib(p, "VmHWM:")) for p in self.pids}


def reference(path):
    """cp + sha256sum, and then sync of the copy: both in seconds, and the hash."""
    dest = path + ".copy"
    t0 = time.perf_counter()
    subprocess.run(["cp", path, dest], check=True)
    out = subprocess.run(["sha256sum", dest], check=True, capture_output=True, text=True).stdout.split()[0]
    t = time.perf_counter() - t0
    subprocess.run(["sync", dest], check=True)
    t_sync = time.perf_counter() - t0
    os.remove(dest)
    return (t, t_sync), out


def main():
    os.makedirs(OUT, exist_ok=True)
    port = free_port()
    env = dict(os.environ, QUORVEL_AUTOMATION="1")
    driver_proc = spawn(["WebKitWebDriver", f"--port={port}", "--host=local"], env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = Driver(port)
    wait_for("the driver", lambda: d.req("GET", "/status", timeout=5)["ready"])
    d.start()
    app = wait_for("the quorvel process", lambda: quorvel_children(driver_proc.pid))[0]
    wait_for("the page", lambda: d.js("const s = document.querySelector('.app-shell');"
                                      " return !!s && s.dataset.screen !== 'none';"), timeout=60)
    web = web_process(app)
    scratch = tempfile.mkdtemp(dir=OUT)
    rows = {k: [] for k in ("bytes", "made", "path") if k in ROADS}

    def pick(path):
        d.js("let i = document.getElementById('bench-pick'); if (i) i.remove();"
             "i = document.createElement('input'); i.type = 'file'; i.id = 'bench-pick'; document.body.append(i);")
        el = d.session("POST", "/element", {"using": "css selector", "value": "#bench-pick"})
        d.session("POST", f"/element/{list(el.values())[0]}/value", {"text": path})
        wait_for("the picked file", lambda: d.js("return document.getElementById('bench-pick').files.length;") == 1)

    def ours_bytes(path):
        pick(path)
        peaks = Peaks([app, web])
        form = "f" if FORM == "file" else "new Uint8Array(await f.arrayBuffer())"
        r = d.js_async("const f = document.getElementById('bench-pick').files[0]; const t0 = performance.now();"
                       f"const v = await window.__QUORVEL__.invoke('attachment_add_bytes', {{bytes: {form},"
                       " filename: 'bench.bin', mimeType: null, sync: false});"
                       "return [performance.now() - t0, v.blob_hash];")
        mem = peaks.read()
        if not r["ok"]:
            raise RuntimeError(r)
        return r["value"][0] / 1000, r["value"][1], mem

    def ours_made(path):
        pick(path)
        made = d.js_async("const f = document.getElementById('bench-pick').files[0];"
                          "window.__benchMade = new File([await f.arrayBuffer()], 'made.bin'); return true;")
        if not made["ok"]:
            raise RuntimeError(made)
        peaks = Peaks([app, web])
        r = d.js_async("const f = window.__benchMade; const t0 = performance.now();"
                       "const v = await window.__QUORVEL__.invoke('attachment_add_bytes', {bytes: f,"
                       " filename: 'made.bin', mimeType: null, sync: false});"
                       "return [performance.now() - t0, v.blob_hash];")
        mem = peaks.read()
        d.js("delete window.__benchMade;")
        if not r["ok"]:
            raise RuntimeError(r)
        return r["value"][0] / 1000, r["value"][1], mem

    def ours_path(path):
        peaks = Peaks([app, web])
        r = d.js_async("const t0 = performance.now();"
                       "const v = await window.__QUORVEL__.invoke('attachment_add', {sourcePath: arguments[0], sync: false});"
                       "return [performance.now() - t0, v.blob_hash];", path)
        mem = peaks.read()
        if not r["ok"]:
            raise RuntimeError(r)
        return r["value"][0] / 1000, r["value"][1], mem

    for r in range(ROUNDS):
        for kind, ours in [k for k in (("bytes", ours_bytes), ("made", ours_made), ("path", ours_path)) if k[0] in ROADS]:
            path = os.path.join(scratch, f"{kind}-{r}.bin")
            write_random(path)
            with open(path, "rb") as f:
                want = hashlib.file_digest(f, "sha256").hexdigest()
            if r % 2:
                refs, ref_h = reference(path)
                t, h, mem = ours(path)
            else:
                t, h, mem = ours(path)
                refs, ref_h = reference(path)
            if not (h == ref_h == want):
                raise RuntimeError(f"{kind} round {r}: hashes differ: {h} {ref_h} {want}")
            ref_t, ref_sync = refs
            rows[kind].append((t, ref_t, mem, ref_sync))
            os.remove(path)
            print(f"  {kind} round {r + 1}: ours {t:.2f} s, reference {ref_t:.2f} s, {t / ref_t:.2f}x;"
                  f" with sync {ref_sync:.2f} s, {t / ref_sync:.2f}x;"
                  f" quorvel +{mem[app][0] / 1024:.0f} MiB (peak {mem[app][1] / 1024:.0f} MiB),"
                  f" web +{mem[web][0] / 1024:.0f} MiB (peak {mem[web][1] / 1024:.0f} MiB)", flush=True)
            time.sleep(0.5)

    mib = SIZE / 1024
    print(f"adding a {SIZE} byte file in the real window, {ROUNDS} rounds, bytes as {FORM!r}; "
          f"load: {open('/proc/loadavg').read().strip()}")
    for kind, got in rows.items():
        ratios = [t / ref for t, ref, _, _ in got]
        synced = [t / ref for t, _, _, ref in got]
        print(f"  {kind}: ours {statistics.median(t for t, _, _, _ in got):.2f} s median,"
              f" reference {statistics.median(ref for _, ref, _, _ in got):.2f} s median;"
              f" time ratio median {statistics.median(ratios):.2f}x, min {min(ratios):.2f}x"
              f" (goal <= 3x: {'met' if statistics.median(ratios) <= 3 else 'NOT met'});"
              f" against the reference with sync ({statistics.median(ref for _, _, _, ref in got):.2f} s median)"
              f" median {statistics.median(synced):.2f}x, min {min(synced):.2f}x")
        for name, pid in (("quorvel", app), ("web process", web)):
            rise = [m[pid][0] / mib for _, _, m, _ in got]
            peak = [m[pid][1] / mib for _, _, m, _ in got]
            print(f"    {name}: peak rise {statistics.median(rise):.2f}x median, {min(rise):.2f}x min, {max(rise):.2f}x max;"
                  f" peak resident {statistics.median(peak):.2f}x median, {max(peak):.2f}x max of the file")


if __name__ == "__main__":
    code = 0
    try:
        main()
    except Exception as e:
        print(f"failed: {e!r}", flush=True)
        code = 1
    finally:
        end_started()
    sys.exit(code)
