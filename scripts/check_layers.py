#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder its layer may not use.

The layers are the rows of the table between the two `layers` markers in
README.md's Architecture section, lowest first: the map and this check read
the same lines. A row names one or more folders and the layers their files
include; a file belongs to the row of the longest folder that holds it. The
"uses" column is exact both ways: an include of a layer the row does not name
fails, and so does a named layer that no include of the row needs any more.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN, END = "<!-- layers:begin -->", "<!-- layers:end -->"


def read_layers(readme):
    text = readme.read_text(encoding="utf-8")
    if BEGIN not in text or END not in text:
        sys.exit(f"{readme}: the layer table markers are missing")
    body = text.split(BEGIN, 1)[1].split(END, 1)[0]
    rows = []
    for line in body.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].startswith("`"):
            continue
        folders = re.findall(r"`src/([^`]+)`", cells[0])
        uses = [u for u in re.findall(r"[a-z_/]+", cells[2])]
        rows.append((folders, uses))
    return rows


def main():
    rows = read_layers(ROOT / "README.md")
    row_of = {}
    allowed = []
    errors = []
    for i, (folders, uses) in enumerate(rows):
        ok = set(folders)
        for u in uses:
            if u not in row_of:
                errors.append(f"README.md: layer of {folders[0]} uses '{u}', which is not a layer below it")
                continue
            ok |= set(rows[row_of[u]][0])
        for f in folders:
            row_of[f] = i
        allowed.append(ok)

    def layer(path):  # path relative to src/, as a folder string
        best = None
        for f in row_of:
            if (path == f or path.startswith(f + "/")) and (best is None or len(f) > len(best)):
                best = f
        return best

    used = [set() for _ in rows]  # the rows each row's includes reach
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    src = ROOT / "src"
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".hpp", ".cpp", ".h", ".c") or not file.is_file():
            continue
        rel = file.relative_to(src)
        own = layer(str(rel.parent))
        if own is None:
            errors.append(f"src/{rel}: its folder is in no layer of README.md's Architecture table")
            continue
        for n, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m or "/" not in m.group(1):
                continue
            target = m.group(1)
            if not (src / target).exists() and not (src / target.split("/")[0]).is_dir():
                continue  # not one of ours
            to = layer(str(pathlib.PurePosixPath(target).parent))
            if to is not None:
                used[row_of[own]].add(row_of[to])
            if to is None or to not in allowed[row_of[own]]:
                errors.append(f"src/{rel}:{n}: includes \"{target}\" ({to or 'no layer'}), "
                              f"which layer {own} may not use")
    for i, (folders, uses) in enumerate(rows):
        for u in uses:
            if u in row_of and row_of[u] != i and row_of[u] not in used[i]:
                errors.append(f"README.md: layer of {folders[0]} uses '{u}', which no include under it needs: "
                              f"drop it from the row")
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"layers: {len(errors)} mismatch(es) between the includes and the Architecture table", file=sys.stderr)
        return 1
    print(f"layers: every include under src/ follows the Architecture table ({len(rows)} layers)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
