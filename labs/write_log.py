"""A disk that keeps only what was flushed, from a guest's log of its writes.

The guest puts device-mapper's log-writes target over a disk: every write
that completes is recorded on a second disk, and a write is recorded only
once a flush has covered it (or it went with FUA). Replaying the log over the
disk as it was before gives the disk as a power cut could leave it at each
flush: nothing more reached it, and nothing less.

    for image in replay(base, log, work):   # a copy of the disk at each point
        ...mount image, look, unmount...

The log: one super block at sector 0 (magic, version, entries, sector size),
then each entry in a sector of its own (target sector, sectors, flags, length
of a mark's text), followed by its data unless it is a discard or a mark.
"""

import os
import struct
import subprocess

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")


class Entry:
    """One logged write: where it goes on the disk and how long it is, in
    bytes, its flags and its data (none for a discard or a mark)."""

    def __init__(self, offset, length, flags, data):
        self.offset, self.length, self.flags, self.data = offset, length, flags, data

    @property
    def point(self):
        """A state the disk itself could be found in: a flush or a FUA write."""
        return bool(self.flags & (FLUSH | FUA))


def entries(log):
    """The log's entries in order."""
    with open(log, "rb") as f:
        magic, version, count, size = SUPER.unpack(f.read(SUPER.size))
        if magic != MAGIC or version != 1:
            raise ValueError(f"{log}: not a log-writes log")
        at = size
        for _ in range(count):
            f.seek(at)
            sector, sectors, flags, length = ENTRY.unpack(f.read(ENTRY.size))
            at += size
            data = b""
            if not flags & (DISCARD | MARK):
                f.seek(at)
                data = f.read(sectors * size)
                at += sectors * size
            yield Entry(sector * size, sectors * size, flags, data)


def replay(base, log, work):
    """Yields the path of a fresh copy of the disk at each flush or FUA point
    of the log, and at its end; the copy is the caller's until the next."""
    disk = os.path.join(work, "replayed.img")
    point = os.path.join(work, "point.img")
    subprocess.run(["cp", "--sparse=always", base, disk], check=True)
    with open(disk, "r+b") as f:
        for entry in entries(log):
            f.seek(entry.offset)
            f.write(entry.data if not entry.flags & DISCARD else bytes(entry.length))
            if entry.point:
                f.flush()
                yield _copy(disk, point)
        f.flush()
        yield _copy(disk, point)
    os.remove(disk)
    if os.path.exists(point):
        os.remove(point)


def _copy(disk, point):
    # Mounting replays the file system's journal, which writes: each point
    # is looked at in a copy of its own.
    subprocess.run(["cp", "--sparse=always", disk, point], check=True)
    return point
