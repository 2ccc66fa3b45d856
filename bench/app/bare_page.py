"""Writes the bare window's static page: an index.html, a script and a style
sheet of the byte sizes of the app's page as its first paint loads it (the
index, its entry script with the scripts that script imports statically, and
its style sheets). The script posts "ready" after the first frame.

  bare_page.py APP_PAGE_DIR OUT_DIR
"""
import os
import re
import sys

page, out = sys.argv[1], sys.argv[2]


def size(rel):
    return os.path.getsize(os.path.join(page, rel.lstrip("/")))


index = open(os.path.join(page, "index.html"), encoding="utf-8").read()
scripts = re.findall(r'<script[^>]*src="([^"]+)"', index)
sheets = re.findall(r'<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"', index)
seen, todo = set(), [s.lstrip("/") for s in scripts]
while todo:
    rel = todo.pop()
    if rel in seen:
        continue
    seen.add(rel)
    text = open(os.path.join(page, rel), encoding="utf-8", errors="replace").read()
    for dep in re.findall(r'(?:\bfrom|\bimport)\s*["\']\./([^"\']+)["\']', text):
        todo.append(os.path.join(os.path.dirname(rel), dep))
js_size = sum(size(r) for r in seen)
css_size = sum(size(s) for s in sheets)

os.makedirs(out, exist_ok=True)


def write(name, text, target, pad):
    data = text.encode()
    if len(data) < target:
        data += pad(target - len(data)).encode()
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


head = ('<!doctype html>\n<html lang="en">\n<head><meta charset="UTF-8" /><title>bare</title>\n'
        '<script type="module" src="/app.js"></script>\n<link rel="stylesheet" href="/style.css">\n</head>\n'
        '<body><main><h1>bare page</h1><p>a static page of the same size</p></main></body>\n</html>\n')
write("index.html", head, size("index.html"), lambda n: "<!--" + "x" * (n - 8) + "-->\n" if n >= 8 else " " * n)
script = ("const evaluated = Math.round(performance.now());\n"
          "requestAnimationFrame(() => setTimeout(() => window.webkit.messageHandlers.ready.postMessage("
          "`script at ${evaluated} ms, shown at ${Math.round(performance.now())} ms`), 0));\n")
write("app.js", script, js_size, lambda n: "/*" + "x" * (n - 5) + "*/\n" if n >= 5 else " " * n)
write("style.css", "body { font-family: sans-serif; margin: 40px; }\n", css_size,
      lambda n: "/*" + "x" * (n - 5) + "*/\n" if n >= 5 else " " * n)
print(f"bare page: index.html {size('index.html')} B, script {js_size} B ({len(seen)} files), "
      f"style {css_size} B")
