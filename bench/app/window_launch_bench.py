"""The desktop program's launch, from process start to the first page
painted and taking input, against a bare GTK 3 + WebKitGTK 4.1 window
(bench_bare_window) that loads a static page of the same size from the same
kind of compiled-in table, each a fresh process, the order alternating by
round.

  quorvel: on each journal folder given (the benchmark's journals), onboarded;
           an encrypted one with its passphrase in the key file, which
           the start-up opens it with, and whose first screen is the lock
           screen (an encrypted journal opens locked); a plain one shows
           its page. Ready when the page tells its first screen is shown
           (the log line "first screen shown"), which also gives the
           journal's work: the start-up step (key, open, ...) and the
           commands the page waited for until then.
  bare:    ready when its page posts after its first frame.

Each process is ended (SIGTERM) once ready, and waited for before the next
starts. Goal: at most 1.3x, with the journal's work at most 10 % of the
launch.

  bench/app/run_window_launch_bench.sh QUORVEL BARE QUORVEL_CALL JOURNAL_DIR... [--rounds N] [--before OLD]

--before OLD: another build's quorvel (an older one, to compare) measured in
the same rounds, the three programs' order turning by round.
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

QUORVEL, BARE, CALL = sys.argv[1:4]


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


BEFORE = option("--before", None)
JOURNALS = [a for a in sys.argv[4:] if not a.startswith("--") and not a.isdigit() and a != BEFORE]
PASSPHRASE = "bench passphrase"  # bench_journal::kPassphrase


ROUNDS = int(option("--rounds", "7"))
DATA = os.path.join(os.environ["XDG_DATA_HOME"], "app.quorvel.Quorvel")
JOURNAL_LINE = re.compile(r"first screen shown; the journal's work: ([0-9.]+) ms \(start-up ([0-9.]+) ms, "
                          r"(\d+) commands ([0-9.]+) ms\); the page: script at (-?[0-9]+) ms, shown at (-?[0-9]+) ms"
                          r"(?:; the window waited ([0-9.]+) ms for the start-up)?")


def launch(argv, ready, timeout=120):
    """Seconds from the start to the line holding `ready` on standard error,
    and that line."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    found = {}

    def read():
        for raw in p.stderr:
            line = raw.decode(errors="replace")
            if ready in line and "t" not in found:
                found["t"] = time.perf_counter() - t0
                found["line"] = line
                got.set()
        got.set()

    got = threading.Event()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    got.wait(timeout)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    reader.join(5)
    if "t" not in found:
        raise RuntimeError(f"{argv[0]} was not ready in {timeout} s (exit {p.returncode})")
    return found["t"], found["line"]


def ours(program=QUORVEL):
    t, line = launch([program], "first screen shown")
    m = JOURNAL_LINE.search(line)
    if not m:
        raise RuntimeError(f"no journal figures in {line!r}")
    # The part on the launch's way: what the window waited for the start-up
    # (which runs beside its set-up), then the commands (an older build
    # that logs no wait counts the whole start-up).
    waited = float(m.group(7)) if m.group(7) is not None else float(m.group(2))
    return t, float(m.group(1)) / 1000, float(m.group(2)) / 1000, int(m.group(3)), int(m.group(5)) / 1000, \
        int(m.group(6)) / 1000, (waited + float(m.group(4))) / 1000


BARE_LINE = re.compile(r"script at (-?[0-9]+) ms, shown at (-?[0-9]+) ms")


def bare():
    t, line = launch([BARE], "ready")
    m = BARE_LINE.search(line)
    if not m:
        raise RuntimeError(f"no page marks in {line!r}")
    return t, int(m.group(1)) / 1000, int(m.group(2)) / 1000


def encrypted(db):
    with open(db, "rb") as f:
        return not f.read(16).startswith(b"SQLite format 3")


def measure(journal):
    shutil.rmtree(DATA, ignore_errors=True)
    os.makedirs(DATA, mode=0o700)
    db = os.path.join(DATA, "vurorov.db")
    shutil.copyfile(os.path.join(journal, "vurorov.db"), db)
    call = [CALL, "--data-dir", DATA, "mark_onboarding_complete"]
    given = ""
    if encrypted(db):
        with open(os.path.join(DATA, ".dbkey"), "w") as f:
            f.write(PASSPHRASE)
        os.chmod(os.path.join(DATA, ".dbkey"), 0o600)
        call.insert(1, "--passphrase-stdin")
        given = PASSPHRASE + "\n"
    done = subprocess.run(call, input=given, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"onboarding: {done.stderr}")
    # The first launch makes today's page and the caches.
    ours()
    if BEFORE:
        ours(BEFORE)
    bare()
    programs = [("quorvel", lambda: ours())] + ([("before", lambda: ours(BEFORE))] if BEFORE else [])
    runs = programs + [("bare", bare)]
    rows = []
    for r in range(ROUNDS):
        got = {}
        for k in range(len(runs)):
            name, run = runs[(r + k) % len(runs)]
            got[name] = run()
        rows.append(got)
        b = got["bare"][0]
        line = f"  round {r + 1}:"
        for name, _ in programs:
            o = got[name]
            line += (f" {name} {o[0] * 1000:.0f} ms (journal {o[1] * 1000:.0f} ms: start-up {o[2] * 1000:.0f} ms, "
                     f"{o[3]} commands; page script at {o[4] * 1000:.0f} ms, shown at {o[5] * 1000:.0f} ms) "
                     f"{o[0] / b:.2f}x,")
        print(f"{line} bare {b * 1000:.0f} ms (page script at {got['bare'][1] * 1000:.0f} ms, "
              f"shown at {got['bare'][2] * 1000:.0f} ms)", flush=True)
    print(f"launch to the first screen painted, {ROUNDS} rounds, journal {os.path.basename(journal.rstrip('/'))}; "
          f"load: {open('/proc/loadavg').read().strip()}")
    print(f"  bare window {statistics.median(g['bare'][0] for g in rows) * 1000:.0f} ms median")
    print(f"    split (medians): before the page's navigation "
          f"{statistics.median(g['bare'][0] - g['bare'][2] for g in rows) * 1000:.0f} ms, "
          f"to the script's run {statistics.median(g['bare'][1] for g in rows) * 1000:.0f} ms, "
          f"script to the screen {statistics.median(g['bare'][2] - g['bare'][1] for g in rows) * 1000:.0f} ms")
    for name, _ in programs:
        ratios = [g[name][0] / g["bare"][0] for g in rows]
        shares = [g[name][1] / g[name][0] for g in rows]
        print(f"  {name}: {statistics.median(g[name][0] for g in rows) * 1000:.0f} ms median; "
              f"ratio median {statistics.median(ratios):.2f}x, min {min(ratios):.2f}x "
              f"(goal <= 1.3x: {'met' if statistics.median(ratios) <= 1.3 else 'NOT met'})")
        print(f"    journal's work: {statistics.median(g[name][1] for g in rows) * 1000:.0f} ms median, "
              f"share median {statistics.median(shares) * 100:.1f} %, min {min(shares) * 100:.1f} % "
              f"(goal <= 10 %: {'met' if statistics.median(shares) <= 0.10 else 'NOT met'})")
        path = [g[name][6] / g[name][0] for g in rows]
        print(f"    of it on the launch's way (the start-up's part the window waited for, and the commands): "
              f"{statistics.median(g[name][6] for g in rows) * 1000:.0f} ms median, "
              f"share median {statistics.median(path) * 100:.1f} %, min {min(path) * 100:.1f} % "
              f"(goal <= 10 %: {'met' if statistics.median(path) <= 0.10 else 'NOT met'})")
        # Where the rest goes: before the page's navigation (the shell's
        # start, the web process's), the script's load and run, the page's own work.
        before = [g[name][0] - g[name][5] for g in rows]
        print(f"    split (medians): before the page's navigation {statistics.median(before) * 1000:.0f} ms, "
              f"to the script's run {statistics.median(g[name][4] for g in rows) * 1000:.0f} ms, "
              f"script to the screen {statistics.median(g[name][5] - g[name][4] for g in rows) * 1000:.0f} ms",
              flush=True)


def main():
    for journal in JOURNALS:
        measure(journal)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:
        print(f"failed: {e!r}", flush=True)
        sys.exit(1)
