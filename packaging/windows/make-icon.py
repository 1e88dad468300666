#!/usr/bin/env python3
"""Writes Orvalin.ico: the program's mark (a ring on a violet rounded square) at 16, 32, 48 and
256 pixels, 32-bit colour with alpha, each size drawn at its own resolution with 4x4 supersampling
so small sizes stay crisp. Usage: make-icon.py OUTPUT"""
import struct
import sys

VIOLET = (91, 80, 240)
WHITE = (255, 255, 255)


def coverage(size, x, y):
    """Background and ring coverage (0..1 each) of pixel (x, y) of a size x size icon."""
    bg = ring = 0
    n = 4
    radius = size * 0.22  # corner radius of the square
    for sy in range(n):
        for sx in range(n):
            px = x + (sx + 0.5) / n
            py = y + (sy + 0.5) / n
            # Rounded square: inside unless in a corner beyond the corner circle.
            cx = min(max(px, radius), size - radius)
            cy = min(max(py, radius), size - radius)
            if (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2:
                bg += 1
                d = ((px - size / 2) ** 2 + (py - size / 2) ** 2) ** 0.5
                if size * 0.22 <= d <= size * 0.34:
                    ring += 1
    return bg / (n * n), ring / (n * n)


def image(size):
    """BITMAPINFOHEADER + BGRA rows bottom-up + AND mask, as an ICO entry holds it."""
    rows = []
    for y in range(size - 1, -1, -1):
        row = bytearray()
        for x in range(size):
            bg, ring = coverage(size, x, y)
            t = ring / bg if bg else 0
            rgb = [round(VIOLET[i] * (1 - t) + WHITE[i] * t) for i in range(3)]
            row += bytes((rgb[2], rgb[1], rgb[0], round(255 * bg)))
        rows.append(bytes(row))
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + bytes(mask_row * size)


def main():
    sizes = [16, 32, 48, 256]
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
