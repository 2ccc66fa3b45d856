#!/usr/bin/env python3
"""The page tells failures apart by their codes, never by their words.

Reads the native side's failure texts (the string literals of every
`Err{...}`, `err(...)` and relay-error text under src/, with the constants
those name) and fails when a page source under frontend/ matches one: a
literal that is part of a failure text, compared or searched for
(`includes`, `startsWith`, `===`, `case`, a list of fragments), or a regular
expression that finds one. Codes (src/base/failure_code.hpp) are what the
page matches instead, so a literal that is a code is fine, and so are texts
the page itself makes.

    scripts/check_failure_texts.py [--root DIR]

Exit 1 with one line per match; 0 when the page reads no failure's words.
"""
from __future__ import annotations

import argparse
import pathlib
import re
import sys

# A string literal of C++ (no raw strings in error texts).
CPP_STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
# Where a failure text is made: up to the end of the statement.
ERROR_SITE = re.compile(r'(?:\bErr\s*[{(]|\berr\s*\(|\bWireError::\w+\s*\(|\bFailure\s*\{)')
CONSTANT = re.compile(r'\bconstexpr\b[^;=]*?\b(k[A-Z]\w*)\s*(?:\[\])?\s*=\s*"((?:[^"\\\n]|\\.)*)"')
PLACEHOLDER = re.compile(r'\{[^{}]*\}')
# A display() body: the relay error's text.
DISPLAY = re.compile(r'::display\(\)\s*const\s*\{')

JS_STRING = re.compile(r"""(['"])((?:(?!\1)[^\\\n]|\\.)*)\1|`((?:[^`\\$]|\\.)*)`""")
# A literal in a matching position: searched for in a text, or compared.
# searched for in what reads as a failure: `String(e).includes('…')`, `error.startsWith('…')`
SEARCH_BEFORE = re.compile(
    r'(?:\b(?:e|err|error|failure|reason|message|text|why)|String\([^()]*\)|\.message)\s*\.(?:includes|startsWith|endsWith|indexOf|lastIndexOf|match|search)\(\s*$')
COMPARE_BEFORE = re.compile(r'(?:[!=]==?\s*|\bcase\s+)$')
MATCH_AFTER = re.compile(r'^\s*[!=]==?')
REGEX_TEST = re.compile(
    r'/((?:[^/\\\n\[]|\\.|\[(?:[^\]\\\n]|\\.)*\])+)/([dgimsuy]*)\s*\.(?:test|exec)\(\s*(?:String\(|(?:e|err|error|failure|reason|message)\b)')
# A line that holds a page text which happens to read like a native failure
# says so, with its reason: `// failure-text: <why>`.
ALLOW = 'failure-text:'


MIN_FRAGMENT = 3


def statement_at(text: str, start: int) -> str:
    """From `start` to the `;` that ends the statement, braces balanced."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c == '"':
            m = CPP_STRING.match(text, i)
            if m:
                i = m.end()
                continue
        if c in '({[':
            depth += 1
        elif c in ')}]':
            depth -= 1
        elif c == ';' and depth <= 0:
            break
        i += 1
    return text[start:i]


def unescape(s: str) -> str:
    return s.replace('\\"', '"').replace("\\'", "'").replace('\\\\', '\\').replace('\\n', '\n')


def strip_comments(text: str) -> str:
    out = []
    i = 0
    while i < len(text):
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = len(text) if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = len(text) if j < 0 else j + 2
        elif text[i] == '"':
            m = CPP_STRING.match(text, i)
            end = m.end() if m else i + 1
            out.append(text[i:end])
            i = end
        else:
            out.append(text[i])
            i += 1
    return ''.join(out)


def native_texts(root: pathlib.Path) -> tuple[set[str], set[str]]:
    """(failure text fragments, codes)."""
    codes = set(CPP_STRING.findall((root / 'src/base/failure_code.hpp').read_text()))
    fragments: set[str] = set()
    constants: dict[str, set[str]] = {}
    sites: list[str] = []
    for path in sorted((root / 'src').rglob('*')):
        if path.suffix not in ('.cpp', '.hpp') or 'third_party' in path.parts:
            continue
        text = strip_comments(path.read_text(errors='replace'))
        for m in CONSTANT.finditer(text):
            constants.setdefault(m.group(1), set()).add(m.group(2))
        for m in ERROR_SITE.finditer(text):
            sites.append(statement_at(text, m.start()))
        for m in DISPLAY.finditer(text):
            sites.append(statement_at(text, m.end()))
    for site in sites:
        literals = CPP_STRING.findall(site)
        for name, values in constants.items():
            if re.search(r'\b' + name + r'\b', site):
                literals.extend(values)
        for lit in literals:
            for part in PLACEHOLDER.split(unescape(lit)):
                part = part.strip().rstrip(':').strip()
                if len(part) >= MIN_FRAGMENT and part not in codes:
                    fragments.add(part)
    return fragments, codes


def page_sources(root: pathlib.Path):
    front = root / 'frontend'
    for path in sorted(front.rglob('*')):
        rel = path.relative_to(front)
        if path.suffix not in ('.ts', '.svelte') or rel.parts[0] in ('node_modules', 'build', 'tests'):
            continue
        name = path.name
        if name.endswith('.test.ts') or name == 'commands.gen.ts' or name == 'testing.ts' or name.endswith('.d.ts'):
            continue
        yield path


def line_of(text: str, at: int) -> int:
    return text.count('\n', 0, at) + 1


def js_strip_comments(text: str) -> str:
    # Comments become spaces, so offsets (and line numbers) stay.
    out = list(text)
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c in '\'"`':
            m = JS_STRING.match(text, i)
            i = m.end() if m else i + 1
        elif text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = ' '
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != '\n':
                    out[k] = ' '
            i = j
        else:
            i += 1
    return ''.join(out)


def in_list(text: str, start: int, end: int) -> bool:
    """The literal is an element of an array, or an argument after the first:
    `['a', 'b']`, `has(text, 'a', 'b')`."""
    before = text[max(0, start - 3):start].rstrip()
    after = text[end:end + 3].lstrip()
    return (before.endswith(',') or before.endswith('[')) and after[:1] in (',', ')', ']')


def check(root: pathlib.Path) -> list[str]:
    fragments, codes = native_texts(root)
    problems: list[str] = []
    for path in page_sources(root):
        raw = path.read_text(errors='replace')
        raw_lines = raw.split('\n')
        text = js_strip_comments(raw)
        rel = path.relative_to(root)
        for m in JS_STRING.finditer(text):
            lit = m.group(2) if m.group(2) is not None else m.group(3)
            if lit is None:
                continue
            lit = unescape(lit)
            if len(lit.strip()) < MIN_FRAGMENT or lit in codes:
                continue
            hits = [f for f in fragments if lit in f]
            if not hits:
                continue
            before = text[max(0, m.start() - 60):m.start()]
            after = text[m.end():m.end() + 4]
            spaced = re.search(r'\s', lit) is not None
            searched = SEARCH_BEFORE.search(before)
            compared = COMPARE_BEFORE.search(before) or MATCH_AFTER.match(after)
            listed = len(lit) >= 8 and spaced and in_list(text, m.start(), m.end())
            whole = len(lit) >= 12 and (lit in fragments or any(f.startswith(lit) for f in hits))
            # searched for in a failure; a whole text compared; words of one
            # among others in a list of fragments; or a whole one held
            if not (searched or (compared and spaced and lit in fragments) or listed or whole):
                continue
            n = line_of(text, m.start())
            if any(ALLOW in raw_lines[k] for k in (n - 2, n - 1) if 0 <= k < len(raw_lines)):
                continue
            problems.append(f'{rel}:{n}: matches the native failure text "{hits[0]}" by {lit!r}')
        for m in REGEX_TEST.finditer(text):
            try:
                rx = re.compile(m.group(1), re.I if 'i' in m.group(2) else 0)
            except re.error:
                continue
            hit = next((f for f in sorted(fragments) if rx.search(f)), None)
            if hit:
                problems.append(f'{rel}:{line_of(text, m.start())}: /{m.group(1)}/ finds the native failure text "{hit}"')
    return problems


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--root', default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path)
    args = ap.parse_args()
    problems = check(args.root)
    for p in problems:
        print(p)
    if problems:
        print(f'{len(problems)} match(es) of failure texts in the page; match the code instead '
              '(hasFailureCode, frontend/shell/call.ts; codes in src/base/failure_code.hpp)', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
