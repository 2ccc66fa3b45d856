#!/usr/bin/env python3
"""Writes the app icon as SVG and as the 128 px PNG from one list of shapes,
so the two never drift. Run it after changing a shape; both files are kept
in the repository, so neither the build nor the install needs a converter."""
import struct
import sys
import zlib
from pathlib import Path

SIZE = 128
CREAM, INK = (0xF4, 0xF0, 0xE8), (0x2E, 0x26, 0x22)

# The window's own icon drawn as shapes: a "q" on a cream tile. Painted in
# order: (kind, colour, geometry). Rounded rectangles are (x, y, width,
# height, radius); rings are (cx, cy, outer radius, inner radius).
SHAPES = [
    ("rect", CREAM, (4, 4, 120, 120, 26)),
    ("ring", INK, (60, 55, 36, 24.5)),
    ("rect", INK, (84.5, 50, 11.5, 60, 0)),
]


def hex_colour(c):
    return "#%02x%02x%02x" % c


def svg():
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">']
    for kind, colour, g in SHAPES:
        if kind == "rect":
            x, y, w, h, r = g
            out.append(f'  <rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{r}" fill="{hex_colour(colour)}"/>')
        else:
            cx, cy, outer, inner = g
            out.append(
                f'  <circle cx="{cx}" cy="{cy}" r="{(outer + inner) / 2}" fill="none" '
                f'stroke="{hex_colour(colour)}" stroke-width="{outer - inner}"/>'
            )
    out.append("</svg>")
    return "\n".join(out) + "\n"


def inside(kind, g, px, py):
    if kind == "ring":
        cx, cy, outer, inner = g
        d = (px - cx) ** 2 + (py - cy) ** 2
        return inner * inner <= d <= outer * outer
    x, y, w, h, r = g
    if not (x <= px <= x + w and y <= py <= y + h):
        return False
    if r == 0:
        return True
    # Distance to the nearest corner centre, for points in a corner's square.
    qx = min(max(px, x + r), x + w - r)
    qy = min(max(py, y + r), y + h - r)
    return (px - qx) ** 2 + (py - qy) ** 2 <= r * r


def png():
    grid = 4  # samples per pixel side
    rows = []
    for j in range(SIZE):
        row = bytearray([0])  # filter: none
        for i in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(grid):
                for si in range(grid):
                    px, py = i + (si + 0.5) / grid, j + (sj + 0.5) / grid
                    colour = None
                    for kind, c, g in SHAPES:
                        if inside(kind, g, px, py):
                            colour = c
                    if colour:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = acc[3]
            alpha = round(255 * n / grid**2)
            row += bytes([round(acc[0] / n), round(acc[1] / n), round(acc[2] / n), alpha] if n else [0, 0, 0, 0])
        rows.append(bytes(row))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    here = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    (here / "app.quorvel.Quorvel.svg").write_text(svg())
    (here / "app.quorvel.Quorvel-128.png").write_bytes(png())
