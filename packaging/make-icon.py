#!/usr/bin/env python3
"""Draws the program's icon: a chip with a download arrow coming into it, in a 16-colour palette.

The drawing is laid out on a 32 x 32 grid and drawn afresh on the 16 and 48 pixel grids, with its
edges on whole pixels and its outlines one pixel wide, so that every size is crisp; 64, 128 and
256 are the 32 x 32 pixels made 2, 4 and 8 times as large, as the scalable icon shows them.

Writes next to this script qxbooter.png (32 x 32, also the program's window icon),
icons/qxbooter-N.png for the other sizes (4-bit indexed, colour 0 transparent) and qxbooter.svg
(the 32 x 32 pixels as squares). All are committed; run this again only to change the drawing.
"""
import os
import struct
import zlib

# The 16 colours of the classic desktop palette; 0 is the transparent background.
PALETTE = [
    (0, 0, 0), (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128),
    (128, 0, 128), (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0),
    (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (255, 255, 255),
]
CLEAR, BLACK, GREEN, SILVER, GREY, LIME, WHITE = 0, 1, 3, 8, 9, 11, 15

# The sizes drawn on their own grid, and the pins on each side there: first row, height, pitch,
# count (on 16 pixels five pins would merge into a grey block).
PINS = {16: (9, 1, 2, 3), 32: (15, 2, 3, 5), 48: (23, 3, 5, 5)}
SIZES = (16, 32, 48, 64, 128, 256)


def draw(n):
    """The icon on an n x n grid (n in PINS) as rows of palette indices."""
    pixels = [[CLEAR] * n for _ in range(n)]

    def edge(c):
        # A line of the 32 x 32 layout on this grid; mirrored about the middle, so that the
        # drawing stays symmetric where the scale leaves half pixels.
        return (c * n + 16) // 32 if c <= 16 else n - edge(32 - c)

    def rect(x0, y0, x1, y1, colour):  # inclusive pixel bounds
        for y in range(max(y0, 0), min(y1, n - 1) + 1):
            for x in range(max(x0, 0), min(x1, n - 1) + 1):
                pixels[y][x] = colour

    def box(c0, r0, c1, r1, colour):  # a rectangle of the layout, from line to line
        rect(edge(c0), edge(r0), edge(c1) - 1, edge(r1) - 1, colour)

    # The chip: body with a one-pixel outline, pins on both long sides, a notch under the arrow
    # and the pin-1 dot.
    first, height, pitch, count = PINS[n]
    for i in range(count):
        y = first + i * pitch
        rect(edge(3), y, edge(7) - 1, y + height - 1, SILVER)
        rect(edge(25), y, edge(29) - 1, y + height - 1, SILVER)
    left, top, right = edge(7), edge(13), edge(25) - 1
    rect(left, top, right, n - 1, BLACK)
    rect(left + 1, top + 1, right - 1, n - 2, GREY)
    rect(edge(14), top + 1, edge(18) - 1, max(top + 1, edge(16) - 1), BLACK)
    box(10, 27, 12, 29, WHITE)

    # The arrow, coming down into the chip: a shaft, then a head narrowing by a pixel a row on
    # each side down to the shaft's inside width, its last row black.
    half = max(2, 3 * n // 32)
    rect(n // 2 - half, 0, n // 2 + half - 1, edge(9) - 1, BLACK)
    rect(n // 2 - half + 1, 0, n // 2 + half - 2, edge(9) - 1, LIME)
    headLeft, headTop, headRight = edge(8), edge(8), edge(24) - 1
    rows = (headRight - headLeft + 1 - (2 * half - 2)) // 2 + 1
    for row in range(rows):
        y, x0, x1 = headTop + row, headLeft + row, headRight - row
        rect(x0, y, x1, y, BLACK)
        if row < rows - 1:
            rect(x0 + 1, y, x1 - 1, y, LIME if row < rows - 2 else GREEN)
    return pixels


def scaled(pixels, factor):
    return [[c for c in row for _ in range(factor)] for row in pixels for _ in range(factor)]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels):
    size = len(pixels)
    raw = b""
    for row in pixels:
        raw += b"\x00" + bytes((row[i] << 4) | row[i + 1] for i in range(0, size, 2))
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 4, 3, 0, 0, 0))
    data += chunk(b"PLTE", b"".join(bytes(c) for c in PALETTE))
    data += chunk(b"tRNS", b"\x00")
    data += chunk(b"IDAT", zlib.compress(raw, 9))
    data += chunk(b"IEND", b"")
    return data


def svg(pixels):
    # One rectangle per run of a colour in a row; crisp edges keep the pixels square at any size.
    size = len(pixels)
    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
        f'viewBox="0 0 {size} {size}" shape-rendering="crispEdges">',
    ]
    for y, row in enumerate(pixels):
        x = 0
        while x < size:
            end = x
            while end < size and row[end] == row[x]:
                end += 1
            if row[x] != CLEAR:
                colour = "#%02x%02x%02x" % PALETTE[row[x]]
                lines.append(f'<rect x="{x}" y="{y}" width="{end - x}" height="1" fill="{colour}"/>')
            x = end
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(here, "icons"), exist_ok=True)
base = draw(32)
for size in SIZES:
    pixels = draw(size) if size in PINS else scaled(base, size // 32)
    name = "qxbooter.png" if size == 32 else os.path.join("icons", f"qxbooter-{size}.png")
    with open(os.path.join(here, name), "wb") as f:
        f.write(png(pixels))
with open(os.path.join(here, "qxbooter.svg"), "w", encoding="utf-8") as f:
    f.write(svg(base))
