#!/usr/bin/env python3
"""Makes the README's pictures from fieldsplit's own outputs.

Draws an interlaced frame whose two fields caught a moving ball at two
moments, splits it with the fieldsplit given, and writes the frame and both
fields as PNG. Usage: make_pictures.py FIELDSPLIT OUTDIR
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

W, H = 320, 160


def pixel(x, y, t):
    """Blue-green-red of a sky, a floor and a ball at time t (0 or 1)."""
    cx, cy, r = 90 + 140 * t, 70, 28
    if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
        return (40, 60, 230)
    if y > 120:
        return (60, 130 + (x // 16 % 2) * 30, 60)
    return (235 - y, 200 - y // 2, 150)


def frame_bmp():
    stride = (W * 3 + 3) // 4 * 4
    rows = []
    for stored in range(H):
        y = H - 1 - stored  # rows are stored bottom line first
        # Stored row 0, 2, 4 ... is one field, 1, 3, 5 ... the other.
        t = stored % 2
        row = b"".join(bytes(pixel(x, y, t)) for x in range(W))
        rows.append(row + b"\0" * (stride - len(row)))
    data = b"".join(rows)
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return header + data


def bmp_to_png(src, dst):
    with open(src, "rb") as f:
        b = f.read()
    width, height = struct.unpack_from("<ii", b, 18)
    stride = (width * 3 + 3) // 4 * 4
    raw = b""
    for y in range(height):
        stored = height - 1 - y
        row = b[54 + stored * stride: 54 + stored * stride + width * 3]
        rgb = bytes(c for i in range(width) for c in (row[3 * i + 2], row[3 * i + 1], row[3 * i]))
        raw += b"\0" + rgb

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(
            ">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(dst, "wb") as f:
        f.write(png)


def main():
    fieldsplit, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp()
    try:
        with open(os.path.join(work, "frame.bmp"), "wb") as f:
            f.write(frame_bmp())
        subprocess.run([os.path.abspath(fieldsplit), "frame"], cwd=work, check=True)
        for name in ("frame", "frame.even", "frame.odd"):
            bmp_to_png(os.path.join(work, name + ".bmp"), os.path.join(out, name.replace(".", "-") + ".png"))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
