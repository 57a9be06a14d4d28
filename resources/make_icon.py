#!/usr/bin/env python3
"""Writes sectorsmith.ico, the program icon: a silver disc seen from above with
one sector lit in orange, on a transparent background. Sizes 16, 24, 32 and 48
are stored as 32-bit bitmaps, 256 as PNG (as Windows expects in an .ico)."""
import math
import struct
import sys
import zlib

BITMAP_SIZES = [16, 24, 32, 48]
PNG_SIZES = [256]
SUPERSAMPLE = 4  # samples per pixel along each axis, for smooth edges


def colour_at(x, y):
    """RGBA of the picture at (x, y), both in [-1, 1], centre at (0, 0)."""
    r = math.hypot(x, y)
    if r > 0.96:
        return (0, 0, 0, 0)
    if r < 0.14:
        return (0, 0, 0, 0)  # the centre hole
    if r < 0.30:
        return (70, 78, 92, 255)  # hub
    angle = math.degrees(math.atan2(-y, x)) % 360
    if 20 <= angle <= 70 and 0.36 < r <= 0.90:
        shade = 0.85 + 0.15 * (r - 0.36) / 0.54
        return (int(250 * shade), int(140 * shade), 30, 255)  # the lit sector
    if r > 0.90:
        return (120, 128, 140, 255)  # rim
    # silver surface with faint rings
    ring = 0.5 + 0.5 * math.cos(r * 60)
    grey = int(175 + 35 * ring - 40 * (y + 1) / 2)
    return (grey, grey, min(255, grey + 12), 255)


def render(size):
    """Rows of (r, g, b, a) tuples, top row first."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    x = ((px + (sx + 0.5) / n) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / n) / size) * 2 - 1
                    r, g, b, a = colour_at(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(round(c / acc[3])) for c in acc[:3]) + (int(round(alpha)),))
        rows.append(row)
    return rows


def bitmap_image(size):
    """A BITMAPINFOHEADER image: BGRA rows bottom-up, then the AND mask."""
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def png_image(size):
    rows = render(size)
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main(path):
    images = [(s, bitmap_image(s)) for s in BITMAP_SIZES] + [(s, png_image(s)) for s in PNG_SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "sectorsmith.ico")
