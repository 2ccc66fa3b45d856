#!/usr/bin/env python3
"""Fails when a file includes or imports a folder its layer may not use.

The layers are the rows of the table between the two `layers` markers in
README.md's Architecture section, lowest first: the map and this check read
the same lines. A row names one or more folders and the layers their files
use; a file belongs to the row of the longest folder that holds it. Rows of
`src/` folders are read through the `#include`s of the C++ files, rows of
`frontend/` folders through the relative imports of the page's `.ts` and
`.svelte` files (package imports are not ours; tests sit above every layer
and are not read). A "uses" name is a folder under the row's own root. The
"uses" column is exact both ways: a use of a layer the row does not name
fails, and so does a named layer that no file of the row needs any more.
"""
import pathlib
import posixpath
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEGIN, END = "<!-- layers:begin -->", "<!-- layers:end -->"
ROOTS = ("src", "frontend")


def read_layers(text, where="README.md"):
    """The rows as (folders, uses): folders with their root (`src/base`), uses as written."""
    if BEGIN not in text or END not in text:
        raise ValueError(f"{where}: the layer table markers are missing")
    body = text.split(BEGIN, 1)[1].split(END, 1)[0]
    rows = []
    for line in body.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].startswith("`"):
            continue
        folders = re.findall(r"`((?:%s)/[^`]+)`" % "|".join(ROOTS), cells[0])
        if not folders:
            continue
        uses = re.findall(r"[a-z_/]+", cells[2])
        rows.append((folders, uses))
    return rows


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# `import x from '…'`, `export … from '…'`, `import '…'`, `import('…')`.
IMPORT = re.compile(r"""(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(['"])([^'"\n]+)\1""")
COMMENT = re.compile(r"^[ \t]*//[^\n]*|^[ \t]*/\*.*?\*/", re.M | re.S)


def cpp_uses(tree, rel, text):
    """(line, shown target, target folder) for each include of one of ours."""
    for m in INCLUDE.finditer(text):
        target = m.group(1)
        if "/" not in target:
            continue
        if not (tree / "src" / target).exists() and not (tree / "src" / target.split("/")[0]).is_dir():
            continue  # not one of ours
        yield text.count("\n", 0, m.start()) + 1, target, "src/" + posixpath.dirname(target)


def page_uses(tree, rel, text):
    """(line, shown target, target folder) for each relative import."""
    text = COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    for m in IMPORT.finditer(text):
        target = m.group(2)
        if not target.startswith(("./", "../")):
            continue  # a package
        path = posixpath.normpath(posixpath.join(posixpath.dirname(rel), target))
        folder = path if (tree / path).is_dir() else posixpath.dirname(path)
        yield text.count("\n", 0, m.start()) + 1, target, folder


def sources(tree):
    """(path relative to the tree, reader) for every file a layer holds."""
    for file in sorted((tree / "src").rglob("*")):
        if file.suffix in (".hpp", ".cpp", ".h", ".c") and file.is_file():
            yield file.relative_to(tree).as_posix(), cpp_uses
    page = tree / "frontend"
    for file in sorted(page.rglob("*")):
        rel = file.relative_to(page)
        if len(rel.parts) < 2 or rel.parts[0] in ("node_modules", "tests"):
            continue  # the build set-up, the packages, the tests
        name = file.name
        if file.suffix not in (".ts", ".svelte") or name.endswith((".test.ts", ".d.ts")) or not file.is_file():
            continue
        yield file.relative_to(tree).as_posix(), page_uses


def check(tree, rows):
    """The mismatches between the files under tree and the rows, as lines of text."""
    row_of = {}
    allowed = []
    errors = []
    for i, (folders, uses) in enumerate(rows):
        ok = set(folders)
        base = folders[0].split("/")[0]
        for u in uses:
            full = f"{base}/{u}"
            if full not in row_of:
                errors.append(f"README.md: layer of {folders[0]} uses '{u}', which is not a layer below it")
                continue
            ok |= set(rows[row_of[full]][0])
        for f in folders:
            row_of[f] = i
        allowed.append(ok)

    def layer(folder):
        best = None
        for f in row_of:
            if (folder == f or folder.startswith(f + "/")) and (best is None or len(f) > len(best)):
                best = f
        return best

    used = [set() for _ in rows]  # the rows each row's files reach
    for rel, reader in sources(tree):
        own = layer(posixpath.dirname(rel))
        if own is None:
            errors.append(f"{rel}: its folder is in no layer of README.md's Architecture table")
            continue
        text = (tree / rel).read_text(encoding="utf-8", errors="replace")
        for n, target, folder in reader(tree, rel, text):
            to = layer(folder)
            if to is not None:
                used[row_of[own]].add(row_of[to])
            if to is None or to not in allowed[row_of[own]]:
                errors.append(f"{rel}:{n}: uses \"{target}\" ({to or 'no layer'}), which layer {own} may not use")
    for i, (folders, uses) in enumerate(rows):
        base = folders[0].split("/")[0]
        for u in uses:
            full = f"{base}/{u}"
            if full in row_of and row_of[full] != i and row_of[full] not in used[i]:
                errors.append(f"README.md: layer of {folders[0]} uses '{u}', which no file under it needs: "
                              f"drop it from the row")
    return errors


def main():
    try:
        rows = read_layers((ROOT / "README.md").read_text(encoding="utf-8"))
    except ValueError as e:
        sys.exit(str(e))
    errors = check(ROOT, rows)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"layers: {len(errors)} mismatch(es) between the sources and the Architecture table", file=sys.stderr)
        return 1
    print(f"layers: every include under src/ and import under frontend/ follows the Architecture table "
          f"({len(rows)} layers)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
