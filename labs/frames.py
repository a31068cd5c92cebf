"""Test frames for the script tests: bitmaps, their outputs, trees on disk."""

import os
import struct


def frame(width, height, seed):
    """An accepted source: each stored row a different slice of one pattern,
    so that every row differs from its neighbours and any size is quick."""
    stride = (width * 3 + 3) // 4 * 4
    base = bytes((i * 7 + seed * 13) & 0xFF for i in range(stride + 256))
    rows = b"".join(base[r * 31 % 256:r * 31 % 256 + stride] for r in range(height))
    header = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 0, 0, 0, 0)
    return header + rows


def halves(source):
    """The even and odd outputs an accepted source must give."""
    width, height = struct.unpack_from("<ii", source, 18)
    stride = (width * 3 + 3) // 4 * 4
    rows = [source[54 + r * stride:54 + (r + 1) * stride] for r in range(height)]
    out = []
    for start in (0, 1):
        mine = rows[start::2]
        h = bytearray(source[:54])
        struct.pack_into("<I", h, 2, 54 + len(mine) * stride)
        struct.pack_into("<i", h, 22, len(mine))
        struct.pack_into("<I", h, 34, len(mine) * stride)
        out.append(bytes(h) + b"".join(mine))
    return out


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def released_late(name):
    """A FUSE mount's name for a file removed while still open. It goes once
    the mount has seen the last close, which may come after the process that
    held the file has ended: the file is already removed, not a tree's."""
    return name.startswith(".fuse_hidden")


def snapshot(top):
    files = {}
    for folder, dirs, names in os.walk(top):
        for n in names:
            if released_late(n):
                continue
            p = os.path.join(folder, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, top)] = f.read()
    return files


def split_tree(sources):
    """The tree once every source (relative path: bytes) is split exactly
    once: the sources and both final outputs of each."""
    files = {}
    for rel, data in sources.items():
        files[rel] = data
        files[rel[:-4] + ".even.bmp"], files[rel[:-4] + ".odd.bmp"] = halves(data)
    return files
