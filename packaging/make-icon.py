#!/usr/bin/env python3
"""Draws the program's icon: a 32 x 32 chip with a download arrow, in a 16-colour palette.

Writes qxbooter.png (4-bit indexed, colour 0 transparent) next to this script. The PNG is
committed; run this again only to change the drawing.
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

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "qxbooter.png"), "wb") as f:
    f.write(png)
