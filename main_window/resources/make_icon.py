#!/usr/bin/env python3
"""Draws the window's icon: 32 x 32 pixels in the 16 colours of the classic palette, a film
strip on a navy tile with a yellow play mark. Writes tamblework.png beside this script.

Run it again after changing the drawing; the PNG is committed so the build needs no Python."""
import os
import struct
import zlib

# The classic 16-colour palette; entry 0 is the transparent background.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
CLEAR, NAVY, TEAL, SILVER, GRAY, YELLOW, BLUE, AQUA, WHITE, OLIVE = 0, 4, 6, 7, 8, 11, 12, 14, 15, 3
SIZE = 32


def draw():
    px = [[CLEAR] * SIZE for _ in range(SIZE)]

    def rect(x0, y0, x1, y1, colour):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                px[y][x] = colour

    # The tile: navy with a blue rim, corners rounded off.
    rect(1, 1, 30, 30, BLUE)
    rect(2, 2, 29, 29, NAVY)
    for x, y in [(1, 1), (30, 1), (1, 30), (30, 30)]:
        px[y][x] = CLEAR

    # The film strip across the tile, sprocket holes along both edges.
    rect(2, 6, 29, 25, GRAY)
    for x in range(3, 29, 4):
        rect(x, 7, x + 1, 8, SILVER)
        rect(x, 23, x + 1, 24, SILVER)
    # The picture frame in the strip.
    rect(4, 10, 27, 21, TEAL)
    rect(4, 10, 27, 10, AQUA)

    # The play mark: a yellow triangle pointing right, its lower slope shaded olive.
    for y in range(11, 21):
        length = int(round((5 - abs(y - 15.5)) * 2))
        for x in range(13, 13 + length):
            px[y][x] = YELLOW
        if y > 15:
            px[y][13 + length - 1] = OLIVE
    # A white glint in the frame's corner.
    px[11][5] = WHITE
    px[11][6] = WHITE
    px[12][5] = WHITE
    return px


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(px):
    raw = b""
    for row in px:
        raw += b"\0" + bytes((row[x] << 4) | row[x + 1] for x in range(0, SIZE, 2))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 4, 3, 0, 0, 0)  # 4-bit, palette
    palette = b"".join(bytes(c) for c in PALETTE)
    alpha = bytes([0] + [255] * 15)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", palette)
            + chunk(b"tRNS", alpha) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tamblework.png")
    with open(out, "wb") as f:
        f.write(png(draw()))
