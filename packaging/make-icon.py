#!/usr/bin/env python3
"""Draws the program's icon: a 32 x 32 chip with a download arrow, in a 16-colour palette.

Writes qxbooter.png (4-bit indexed, colour 0 transparent) and qxbooter.svg (the same pixels as
squares, for the scalable icon) next to this script. Both are committed; run this again only to
change the drawing.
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

size = 32
pixels = [[CLEAR] * size for _ in range(size)]


def rect(x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            pixels[y][x] = colour


# The chip: body with an outline, a notch, and pins on both long sides.
for y in range(15, 30, 3):
    rect(3, y, 6, y + 1, SILVER)
    rect(25, y, 28, y + 1, SILVER)
rect(7, 13, 24, 31, BLACK)
rect(8, 14, 23, 30, GREY)
rect(14, 14, 17, 15, BLACK)
rect(10, 27, 11, 28, WHITE)

# The arrow, coming down into the chip.
rect(13, 0, 18, 8, BLACK)
rect(14, 0, 17, 8, LIME)
for row in range(7):
    left, right = 8 + row, 23 - row
    rect(left, 8 + row, right, 8 + row, BLACK)
    if left + 1 <= right - 1:
        rect(left + 1, 8 + row, right - 1, 8 + row, LIME if row < 5 else GREEN)
rect(15, 14, 16, 14, BLACK)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


raw = b""
for row in pixels:
    raw += b"\x00" + bytes((row[i] << 4) | row[i + 1] for i in range(0, size, 2))

png = b"\x89PNG\r\n\x1a\n"
png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 4, 3, 0, 0, 0))
png += chunk(b"PLTE", b"".join(bytes(c) for c in PALETTE))
png += chunk(b"tRNS", b"\x00")
png += chunk(b"IDAT", zlib.compress(raw, 9))
png += chunk(b"IEND", b"")

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "qxbooter.png"), "wb") as f:
    f.write(png)

# One rectangle per run of a colour in a row; crisp edges keep the pixels square at any size.
svg = [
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
            svg.append(f'<rect x="{x}" y="{y}" width="{end - x}" height="1" fill="{colour}"/>')
        x = end
svg.append("</svg>")
with open(os.path.join(here, "qxbooter.svg"), "w", encoding="utf-8") as f:
    f.write("\n".join(svg) + "\n")
