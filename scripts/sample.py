#!/usr/bin/env python3
"""Writes the demo's sample image: a sky-to-sea gradient with a sun and a
red "F" (no symmetry, so a flip or channel swap would show), as RGBA PNG."""
import math
import struct
import sys
import zlib

W, H = 960, 640  # the default size; `sample.py OUT W H` picks another


def pixel(x, y):
    t = y / H
    r, g, b = int(40 + 120 * t), int(110 + 80 * t), int(210 - 90 * t)
    if y > H * 0.62:  # sea, with ripples
        s = 0.5 + 0.5 * math.sin(x * 0.05 + y * 0.3)
        r, g, b = int(20 + 30 * s), int(70 + 40 * s), int(120 + 50 * s)
    d = math.hypot(x - W * 0.72, y - H * 0.3)
    sun = H * 0.14
    if d < sun:  # sun, with a soft edge
        k = min(1.0, (sun - d) / 6)
        r, g, b = (int(r + (255 - r) * k), int(g + (220 - g) * k), int(b + (120 - b) * k))
    fx, fy = (x - W * 0.18) / W * 960, (y - H * 0.2) / H * 640
    if (0 <= fx < 60 and 0 <= fy < 300) or (0 <= fy < 55 and 0 <= fx < 220) or \
       (130 <= fy < 180 and 0 <= fx < 160):
        r, g, b = 220, 30, 20
    return bytes((r, g, b, 255))


def main(path):
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(W)) for y in range(H))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    if len(sys.argv) == 4:
        W, H = int(sys.argv[2]), int(sys.argv[3])
    main(sys.argv[1])
