#!/usr/bin/env python3
"""The power-loss test.

Each scenario readies a home folder, then runs its commands with the recorder
preloaded (recorder.c), every call the commands make below the home folder
written to one record. From the record it builds the states a power cut may
leave at each cut point:

  synced      only what was flushed before the cut;
  in order    what was flushed, plus the calls not flushed, a prefix of them
              in the order they were made (all of them: a kill);
  ext4        every name change kept, the bytes not flushed dropped (what
              ext4 with delayed allocation leaves).

In each state: the journal opens (with its passphrase when it is encrypted)
and its integrity check is ok; every command that answered has its effect;
no plaintext of an encrypted journal lies anywhere; no file under a target
name is torn (it holds its content from before or one put there whole); and
the program starts.

  power_cut.py BIN_DIR RECORDER PROBE DESKTOP_WRITER SCENARIO...

QUORVEL_POWER_CUT=full tries every cut and every prefix (past FULL_PREFIXES
unflushed calls, every prefix that ends at a name change); the default takes
the cuts around each rename, new folder and answer, an even spread of the
other calls that are no write, and a few prefixes.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

FULL = os.environ.get("QUORVEL_POWER_CUT") == "full"
DB = "vurorov.db"
PASS1, PASS2 = "correct horse 1", "battery staple 2"
MARKER = "zebracanary-plaintext-7"  # written into the journal; must not leak once it is encrypted
PLAIN_HEADER = b"SQLite format 3\0"
BOUNDED_CUTS = 16
FULL_PREFIXES = 48  # beyond that many unflushed calls, the prefixes ending at a name change


# ---------------------------------------------------------------- the record

def read_record(path):
    """The record's calls: (op, path, path2, numbers, bytes) and ("A", step)."""
    ops = []
    with open(path, "rb") as f:
        raw = f.read()
    pos = 0
    while pos < len(raw):
        end = raw.index(b"\n", pos)
        fields = raw[pos:end].decode().split(" ")
        pos = end + 1
        op = fields[0]
        if op == "A":
            ops.append(("A", None, None, int(fields[1]), None))
            continue
        a = bytes.fromhex(fields[1]).decode("utf-8", "surrogateescape")
        if op in ("R", "L"):
            ops.append((op, a, bytes.fromhex(fields[2]).decode("utf-8", "surrogateescape"), None, None))
        elif op == "W":
            off, n = int(fields[2]), int(fields[3])
            ops.append((op, a, None, off, raw[pos:pos + n]))
            pos += n
        elif op == "T":
            ops.append((op, a, None, int(fields[2]), None))
        else:
            ops.append((op, a, None, None, None))
    return ops


def parent(p):
    return os.path.dirname(p)


class Model:
    """Names (path -> "d" or an inode number) and the inodes' bytes."""

    def __init__(self, names, data):
        self.names = dict(names)
        self.data = {k: bytearray(v) for k, v in data.items()}

    @staticmethod
    def snapshot(root):
        names, data = {root: "d"}, {}
        for dirpath, dirs, files in os.walk(root):
            for d in dirs:
                names[os.path.join(dirpath, d)] = "d"
            for f in files:
                p = os.path.join(dirpath, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                ino = len(data) + 1
                names[p] = ino
                with open(p, "rb") as fh:
                    data[ino] = fh.read()
        return Model(names, data)

    def apply(self, op, ino=None, with_data=True):
        kind, a, b, num, payload = op
        if kind in ("W", "T"):
            if not with_data or ino is None or ino not in self.data:
                return
            buf = self.data[ino]
            if kind == "W":
                if len(buf) < num:
                    buf.extend(b"\0" * (num - len(buf)))
                buf[num:num + len(payload)] = payload
            else:
                del buf[num:]
                if len(buf) < num:
                    buf.extend(b"\0" * (num - len(buf)))
            return
        if kind == "C":
            if parent(a) in self.names and a not in self.names:
                self.names[a] = ino
                self.data.setdefault(ino, bytearray())
        elif kind == "M":
            if parent(a) in self.names and a not in self.names:
                self.names[a] = "d"
        elif kind in ("U", "D"):
            if self.names.get(a) is not None and (kind == "U") == (self.names[a] != "d"):
                for p in [p for p in self.names if p == a or p.startswith(a + "/")]:
                    del self.names[p]
        elif kind == "R":
            if a not in self.names or parent(b) not in self.names:
                return
            moved = {p: v for p, v in self.names.items() if p == a or p.startswith(a + "/")}
            for p in [p for p in self.names if p == b or p.startswith(b + "/")]:
                del self.names[p]
            for p in moved:
                del self.names[p]
            for p, v in moved.items():
                self.names[b + p[len(a):]] = v
        elif kind == "L":
            if a in self.names and parent(b) in self.names and b not in self.names:
                self.names[b] = self.names[a]

    def files(self):
        return {p: bytes(self.data[v]) for p, v in self.names.items() if v != "d" and v in self.data}

    def key(self):
        h = hashlib.sha256()
        for p in sorted(self.names):
            if p.endswith("-shm"):
                continue
            v = self.names[p]
            h.update(p.encode("utf-8", "surrogateescape") + b"\0")
            h.update(b"d" if v == "d" else hashlib.sha256(bytes(self.data.get(v, b""))).digest())
        return h.hexdigest()

    def materialize(self, root, into):
        """Writes the state's tree to `into`, standing for `root`."""
        for p in sorted(self.names, key=len):
            rel = os.path.relpath(p, root)
            target = os.path.join(into, rel) if rel != "." else into
            v = self.names[p]
            if v == "d":
                os.makedirs(target, exist_ok=True)
            elif not p.endswith("-shm"):
                with open(target, "wb") as fh:
                    fh.write(bytes(self.data.get(v, b"")))
                os.chmod(target, 0o600)


def annotate(initial, ops):
    """Runs the whole record once: for every call, the inode it acts on and
    the folders (or the inode) a flush must reach for it to last; and every
    content each name was given by a rename or a link."""
    model = Model(initial.names, initial.data)
    next_ino = max(list(model.data) + [0]) + 1
    notes = []
    put_whole = {}
    for op in ops:
        kind, a, b, _, _ = op
        ino, needs = None, ()
        if kind == "C":
            ino, next_ino = next_ino, next_ino + 1
            needs = (("d", parent(a)),)
        elif kind in ("W", "T"):
            v = model.names.get(a)
            ino = v if isinstance(v, int) else None
            needs = (("f", ino),)
        elif kind == "S":
            v = model.names.get(a)
            ino = ("d", a) if v == "d" else ("f", v)
        elif kind in ("M", "U", "D"):
            needs = (("d", parent(a)),)
        elif kind in ("R", "L"):
            needs = tuple({("d", parent(a)), ("d", parent(b))}) if kind == "R" else (("d", parent(b)),)
            v = model.names.get(a)
            if isinstance(v, int):
                put_whole.setdefault(b, set()).add(bytes(model.data[v]))
        notes.append((ino, needs))
        model.apply(op, ino)
    return notes, put_whole, model


def durable_flags(ops, notes, cut):
    """For each call before `cut`, whether a flush before `cut` made it last."""
    synced_after = set()
    flags = [False] * cut
    for i in range(cut - 1, -1, -1):
        kind = ops[i][0]
        if kind == "S":
            synced_after.add(notes[i][0])
            flags[i] = True
        elif kind == "A":
            flags[i] = True
        else:
            flags[i] = all(n in synced_after for n in notes[i][1])
    return flags


def states(initial, ops, notes):
    """(cut, family, model) for the cut points and families tried."""
    n = len(ops)
    if FULL:
        cuts = range(n + 1)
    else:
        # Around every rename, link, new folder and answer; around the other
        # calls that are no write, about BOUNDED_CUTS of them spread evenly.
        must, other = {0, n}, set()
        for i, op in enumerate(ops):
            if op[0] in ("R", "L", "M", "A"):
                must.update((i, i + 1))
            elif op[0] != "W":
                other.update((i, i + 1))
        other = sorted(other - must)
        step = max(1, len(other) // BOUNDED_CUTS)
        cuts = sorted(must | set(other[::step]))
    for cut in cuts:
        flags = durable_flags(ops, notes, cut)
        loose = [i for i in range(cut) if not flags[i]]
        if len(loose) <= (FULL_PREFIXES if FULL else 6):
            prefixes = range(len(loose) + 1)
        else:
            names = [k + 1 for k, i in enumerate(loose) if ops[i][0] in ("R", "L", "M", "U", "D")]
            prefixes = sorted({0, len(loose)} | set(names if FULL else names[-3:]))
        for m in prefixes:
            chosen = set(loose[:m])
            model = Model(initial.names, initial.data)
            for i in range(cut):
                if flags[i] or i in chosen:
                    model.apply(ops[i], notes[i][0])
            yield cut, "synced" if m == 0 else "in order", model
        model = Model(initial.names, initial.data)
        for i in range(cut):
            model.apply(ops[i], notes[i][0], with_data=flags[i])
        yield cut, "ext4", model


# ---------------------------------------------------------------- running

class Run:
    def __init__(self, bin_dir, recorder, probe, desktop_writer, scratch):
        self.bin_dir, self.recorder, self.probe, self.desktop_writer = bin_dir, recorder, probe, desktop_writer
        self.scratch = scratch
        self.root = os.path.join(scratch, "home")
        os.makedirs(self.root)
        self.record = os.path.join(scratch, "record")
        self.recording = False
        self.step = 0

    def data_dir(self, root=None):
        return os.path.join(root or self.root, ".local", "share", "app.quorvel.Quorvel")

    def env(self, root):
        env = {"PATH": "/usr/bin:/bin", "HOME": root, "TZ": "UTC", "LANG": "C.UTF-8",
               "XDG_CONFIG_HOME": os.path.join(root, ".config")}
        if self.recording:
            env.update(LD_PRELOAD=self.recorder, QUORVEL_RECORD_ROOT=self.root, QUORVEL_RECORD_LOG=self.record)
        return env

    def call(self, name, args=None, passphrase=None, root=None, check=True):
        root = root or self.root
        argv = [os.path.join(self.bin_dir, "quorvel-call")]
        if passphrase is not None:
            argv.append("--passphrase-stdin")
        argv += ["--data-dir", self.data_dir(root), name, json.dumps(args or {})]
        return self._run(argv, passphrase, root, check)

    def desktop(self, *args):
        return self._run([self.desktop_writer] + list(args), None, self.root, True)

    def cli(self, *args, passphrase=None, check=True):
        argv = [os.path.join(self.bin_dir, "quorvel-cli"), "--db", os.path.join(self.data_dir(), DB)] + list(args)
        if passphrase is not None:
            argv.insert(1, "--passphrase-stdin")
        return self._run(argv, passphrase, self.root, check)

    def _run(self, argv, passphrase, root, check):
        p = subprocess.run(argv, input=(passphrase + "\n").encode() if passphrase is not None else b"",
                           capture_output=True, env=self.env(root), cwd=self.scratch, timeout=300)
        if check and p.returncode != 0:
            raise RuntimeError(f"{' '.join(argv[-3:])} failed ({p.returncode}): {p.stderr.decode(errors='replace')}")
        if self.recording and p.returncode == 0:
            with open(self.record, "ab") as f:
                f.write(f"A {self.step}\n".encode())
        if self.recording:
            self.step += 1
        out = p.stdout.decode(errors="replace").strip()
        if not check:
            return p.returncode, out + p.stderr.decode(errors="replace")
        try:
            return json.loads(out) if p.returncode == 0 and out else out
        except ValueError:
            return out

    def probe_journal(self, db, keys, queries):
        p = subprocess.run([self.probe, db] + queries, input="".join(k + "\n" for k in keys).encode(),
                           capture_output=True, timeout=120)
        if p.returncode != 0:
            return {"opened": None, "error": "probe failed: " + p.stderr.decode(errors="replace")}
        return json.loads(p.stdout)


def page_doc(text):
    return json.dumps({"type": "doc", "content": [{"type": "paragraph", "content": [{"type": "text", "text": text}]}]})


# ---------------------------------------------------------------- scenarios
# Each: ready(run) before the record starts, steps(run) with the record on,
# answering a list of (what, expectation) per command, an expectation being
# a function of the state's View that answers a fault's text or None.

class View:
    """A crash state as the expectations see it: its files, its folders and
    what the probe read from its journal."""

    def __init__(self, model, journal):
        self.files = model.files()
        self.folders = {p for p, v in model.names.items() if v == "d"}
        self.journal = journal

    def rows(self, i):
        rows = self.journal.get("rows") or []
        return rows[i] if i < len(rows) else []

    def file(self, path):
        return self.files.get(path)


def new_page(run, date):
    return run.call("create_new_page", {"date": date})["page"]["id"]


def save(run, page_id, text):
    run.call("save_page_content", {"pageId": page_id, "contentJson": page_doc(text)})


def page_has(index, page_id, text):
    def check(v):
        for pid, content in v.rows(index):
            if pid == page_id and (not text or (content and text in content)):
                return None
        return f"the page {page_id} lacks {text!r}"
    return check


PAGES_SQL = "SELECT id, content_json FROM pages"


def sc_first_launch(run):
    def ready():
        pass

    def steps():
        page = run.call("get_or_create_today")
        return [("first launch", [page_has(0, page["page"]["id"], "")])]
    return ready, steps, [PAGES_SQL], []


def sc_page_saves(run):
    ids = []

    def ready():
        ids.extend([new_page(run, "2026-01-01"), new_page(run, "2026-01-02")])

    def steps():
        out = []
        for i, pid in enumerate(ids):
            save(run, pid, f"saved text {i}")
            out.append((f"save {i}", [page_has(0, pid, f"saved text {i}")]))
        return out
    return ready, steps, [PAGES_SQL], []


def encrypted_with(expected_key):
    def check(v):
        if v.journal.get("opened") != "key" or v.journal.get("key") != expected_key:
            return f"the journal is not encrypted with passphrase {expected_key}: {v.journal.get('opened')}"
        return None
    return check


def plain_journal(v):
    return None if v.journal.get("opened") == "plain" else f"the journal is not plain: {v.journal.get('opened')}"


def marked_journal(run):
    pid = new_page(run, "2026-02-01")
    save(run, pid, MARKER)
    return pid


def sc_encrypt(run):
    pid = []

    def ready():
        pid.append(marked_journal(run))

    def steps():
        run.call("setup_encryption", {"passphrase": PASS1})
        return [("encrypt", [encrypted_with(0), page_has(0, pid[0], MARKER)])]
    return ready, steps, [PAGES_SQL], [PASS1]


def sc_rekey(run):
    pid = []

    def ready():
        pid.append(marked_journal(run))
        run.call("setup_encryption", {"passphrase": PASS1})

    def steps():
        run.call("change_passphrase", {"current": PASS1, "next": PASS2}, passphrase=PASS1)
        return [("re-key", [encrypted_with(1), page_has(0, pid[0], MARKER)])]
    return ready, steps, [PAGES_SQL], [PASS1, PASS2]


def sc_decrypt(run):
    pid = []

    def ready():
        pid.append(marked_journal(run))
        run.call("setup_encryption", {"passphrase": PASS1})

    def steps():
        run.call("remove_encryption", {"current": PASS1}, passphrase=PASS1)
        return [("decrypt", [plain_journal, page_has(0, pid[0], MARKER)])]
    return ready, steps, [PAGES_SQL], [PASS1]


def sc_leftover(name):
    """A plaintext copy of the journal beside it once it is encrypted, which
    the launch removes: a killed removal of encryption leaves
    vurorov.db.rekeyed (gone before the open), an older build
    vurorov.db.bak (gone once the key opened the journal)."""
    def scenario(run):
        leftover = os.path.join(run.data_dir(), name)

        def ready():
            marked_journal(run)
            plain = os.path.join(run.scratch, "plain.db")
            run.call("get_setting", {"key": "theme"})  # folds the log into the file
            shutil.copyfile(os.path.join(run.data_dir(), DB), plain)
            run.call("setup_encryption", {"passphrase": PASS1})
            shutil.copyfile(plain, leftover)

        def steps():
            run.call("check_encryption_status", passphrase=PASS1)
            return [("launch", [lambda v: f"{name} is back" if v.file(leftover) is not None else None])]
        return ready, steps, [PAGES_SQL], [PASS1]
    return scenario


IMAGE = bytes(range(256)) * 64


def sc_image(run):
    pid = []

    def ready():
        pid.append(new_page(run, "2026-03-01"))

    def steps():
        path = run.call("save_image_bytes", {"bytes": list(IMAGE), "ext": "png"})
        save(run, pid[0], "image at " + path)

        def whole(v):
            return None if v.file(path) == IMAGE else f"the image {os.path.basename(path)} is not whole"
        return [("save image", [whole]), ("save naming it", [page_has(0, pid[0], path), whole])]
    return ready, steps, [PAGES_SQL], []


def sc_attachment(run):
    pid = []

    def ready():
        pid.append(new_page(run, "2026-04-01"))

    def steps():
        added = run.call("attachment_add_bytes", {"bytes": list(IMAGE[:5000]), "filename": "a.bin"})
        blob_hash = added["blob_hash"]
        save(run, pid[0], "attachment " + blob_hash)
        blob = os.path.join(run.data_dir(), "blobs", blob_hash[:2], blob_hash)

        def whole(v):
            return None if v.file(blob) == IMAGE[:5000] else "the attachment's blob is not whole"

        def row(v):
            return None if [blob_hash] in v.rows(1) else "the attachment row is missing"
        return [("add attachment", [whole, row]), ("save naming it", [page_has(0, pid[0], blob_hash), whole])]
    return ready, steps, [PAGES_SQL, "SELECT blob_hash FROM attachments"], []


def sc_backup(run):
    target = []

    def ready():
        marked_journal(run)
        os.makedirs(os.path.join(run.root, "out"))
        target.append(os.path.join(run.root, "out", "backup.db"))

    def steps():
        run.cli("backup", "--output", target[0])

        def whole(v):
            data = v.file(target[0])
            return None if data and data.startswith(PLAIN_HEADER) and MARKER.encode() in data else "the backup is not whole"
        return [("backup", [whole])]
    return ready, steps, [PAGES_SQL], []


def sc_export(run):
    target = []

    def ready():
        marked_journal(run)
        os.makedirs(os.path.join(run.root, "out"))
        target.append(os.path.join(run.root, "out", "pages.zip"))

    def steps():
        run.cli("export", "--format", "md", "--output", target[0])
        with open(target[0], "rb") as f:
            final = f.read()
        return [("export", [lambda v: None if v.file(target[0]) == final else "the export is not whole"])]
    return ready, steps, [PAGES_SQL], []


def sc_trail_folder(run):
    image = []

    def ready():
        pid = new_page(run, "2026-05-01")
        image.append(run.call("save_image_bytes", {"bytes": list(IMAGE), "ext": "png"}))
        save(run, pid, "image " + image[0])

    def steps():
        folder = os.path.join(run.root, "Exports", "trail")
        run.call("export_trail_folder_prepare", {"targetDir": folder, "overwrite": False})
        run.call("export_trail_folder_write", {"targetDir": folder, "relativePath": "Trail/2026-05-01.md",
                                               "content": "# the day\n"})
        run.call("export_trail_folder_copy_image", {"targetDir": folder, "srcPath": image[0],
                                                    "destFilename": "one.png"})
        md, png = os.path.join(folder, "Trail", "2026-05-01.md"), os.path.join(folder, "images", "one.png")
        return [("prepare", [lambda v: None if os.path.join(folder, "images") in v.folders else "the folder is gone"]),
                ("write", [lambda v: None if v.file(md) == b"# the day\n" else "the page file is not whole"]),
                ("copy image", [lambda v: None if v.file(png) == IMAGE else "the image copy is not whole"])]
    return ready, steps, [PAGES_SQL], []


def sc_desktop(run):
    """The window state and a desktop entry, as the desktop program writes them."""
    def ready():
        pass

    def steps():
        entry = os.path.join(run.root, ".local", "share", "applications", "x-quorvel.desktop")
        state = os.path.join(run.data_dir(), ".window-state.json")
        run.desktop("entry", entry, "[Desktop Entry]\nName=one\n")
        run.desktop("window", run.data_dir(), "1300")
        run.desktop("window", run.data_dir(), "1400")

        def holds(path, *texts):
            def check(v):
                data = v.file(path)
                return None if data and any(t in data for t in texts) else f"{os.path.basename(path)} lacks {texts}"
            return check
        # The second window state may stand in for the first.
        return [("entry", [holds(entry, b"Name=one")]), ("window", [holds(state, b"1300", b"1400")]),
                ("window again", [holds(state, b"1400")])]
    return ready, steps, [], []


SCENARIOS = {
    "first_launch": sc_first_launch,
    "page_saves": sc_page_saves,
    "encrypt": sc_encrypt,
    "rekey": sc_rekey,
    "decrypt": sc_decrypt,
    "leftover_rekeyed": sc_leftover("vurorov.db.rekeyed"),
    "leftover_backup": sc_leftover("vurorov.db.bak"),
    "image": sc_image,
    "attachment": sc_attachment,
    "backup": sc_backup,
    "export": sc_export,
    "trail_folder": sc_trail_folder,
    "desktop": sc_desktop,
}


# ---------------------------------------------------------------- checking

def is_staging(path):
    """The names files carry while they are written, before their rename."""
    name = os.path.basename(path)
    return (name.startswith((".partial-", ".quorvel-part-")) or name.endswith(".part")
            or (name.startswith(".") and name.endswith(".tmp")))


def is_journal_file(path):
    name = os.path.basename(path)
    return name.startswith(DB) or name.endswith(("-wal", "-shm", "-journal"))


def check_scenario(name, bin_dir, recorder, probe, desktop_writer):
    scratch = tempfile.mkdtemp(prefix=f"power-cut-{name}-")
    try:
        run = Run(bin_dir, recorder, probe, desktop_writer, scratch)
        ready, steps, queries, keys = SCENARIOS[name](run)
        ready()
        initial = Model.snapshot(run.root)
        run.recording = True
        expectations = steps()
        run.recording = False
        ops = read_record(run.record)
        notes, put_whole, final = annotate(initial, ops)
        answers = [i for i, op in enumerate(ops) if op[0] == "A"]
        if len(answers) != len(expectations):
            return [f"{len(answers)} answers recorded for {len(expectations)} commands"]
        created_by = {}  # path -> the step whose call created it
        step = 0
        for op in ops:
            if op[0] == "A":
                step += 1
            elif op[0] == "C":
                created_by[op[1]] = step
        initial_files = initial.files()
        final_files = final.files()
        db = os.path.join(run.data_dir(), DB)
        journal_expected = db in initial.names
        faults, seen, tried = [], set(), 0
        for cut, family, model in states(initial, ops, notes):
            answered = sum(1 for a in answers if a < cut)
            key = (model.key(), answered)
            if key in seen:
                continue
            seen.add(key)
            tried += 1
            where = f"cut {cut}/{len(ops)} ({family}, {answered} answered)"
            fault = check_state(run, model, answered, expectations, queries, keys, db,
                                journal_expected or (answered > 0 and bool(queries)), initial_files, final_files, put_whole,
                                created_by)
            if fault:
                faults.append(f"{where}: {fault}")
                if len(faults) >= 5:
                    break
        print(f"{name}: {len(ops)} calls recorded, {tried} distinct crash states checked, {len(faults)} faulty")
        return faults
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def has_marker(data):
    return MARKER.encode() in data


def check_state(run, model, answered, expectations, queries, keys, db, journal_expected, initial_files,
                final_files, put_whole, created_by):
    files = model.files()
    # Torn files: a target name holds what it held before or a whole content put there.
    for path, data in files.items():
        if is_staging(path) or is_journal_file(path) or "/logs/" in path:
            continue
        allowed = put_whole.get(path, set()) | {initial_files.get(path), final_files.get(path)}
        if data not in allowed:
            return f"{os.path.relpath(path, run.root)} is torn ({len(data)} bytes)"
    journal = files.get(db)
    encrypted = journal is not None and not journal.startswith(PLAIN_HEADER) and len(journal) > 0
    if encrypted:
        for path, data in files.items():
            # A copy the command under way is making is its own until it
            # answers; one the first command finds is its to remove.
            if created_by.get(path) == answered < len(expectations):
                continue
            if answered == 0 and initial_files.get(path) == data:
                continue
            if has_marker(data):
                return f"plaintext of the encrypted journal in {os.path.relpath(path, run.root)}"
    with tempfile.TemporaryDirectory(dir=run.scratch) as tmp:
        state_root = os.path.join(tmp, "home")
        model.materialize(run.root, state_root)
        db_copy = os.path.join(run.data_dir(state_root), DB)
        view_journal = {"opened": None, "rows": []}
        if journal_expected:
            view_journal = run.probe_journal(db_copy, keys, queries)
            if view_journal.get("opened") is None:
                return f"the journal does not open: {view_journal.get('error')}"
            if view_journal.get("integrity") != "ok":
                return f"integrity: {view_journal.get('integrity')}"
        view = View(model, view_journal)
        for what, checks in expectations[:answered]:
            for check in checks:
                fault = check(view)
                if fault:
                    return f"{what} answered, but {fault}"
    with tempfile.TemporaryDirectory(dir=run.scratch) as tmp:
        state_root = os.path.join(tmp, "home")
        model.materialize(run.root, state_root)
        passphrase = keys[view_journal["key"]] if view_journal.get("opened") == "key" else None
        recording, run.recording = run.recording, False
        try:
            code, said = run.call("check_encryption_status", passphrase=passphrase, root=state_root, check=False)
        finally:
            run.recording = recording
        if code != 0:
            return f"the program does not start: {said.strip()}"
        after = Model.snapshot(state_root).files()
        db_after = after.get(os.path.join(run.data_dir(state_root), DB))
        if db_after is not None and not db_after.startswith(PLAIN_HEADER):
            for path, data in after.items():
                if has_marker(data):
                    return f"after a start, plaintext of the encrypted journal in {os.path.relpath(path, state_root)}"
    return None


def main():
    bin_dir, recorder, probe, desktop_writer = (os.path.abspath(a) for a in sys.argv[1:5])
    names = sys.argv[5:]
    failed = False
    for name in names:
        faults = check_scenario(name, bin_dir, recorder, probe, desktop_writer)
        for f in faults:
            print(f"  FAULT {name}: {f}")
        failed = failed or bool(faults)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
