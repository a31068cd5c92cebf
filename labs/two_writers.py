"""A watcher for two writers of one file: while it runs, it samples every
open descriptor of the processes it is told to watch, and notes each file
(by inode) that two of them hold open for writing past its first byte.
Contents alone miss that: two writers writing the same bytes leave a whole
file behind.

    with TwoWriters(["fieldsplit"], {"nfs", "nfs4"}) as watch:
        ...                      # the runs
    watch.seen                   # {inode: {pid, ...}} held by two at once
"""

import ctypes
import os
import platform
import threading

O_ACCMODE = 0o3
_KCMP = {"x86_64": 312, "aarch64": 272}.get(platform.machine())
_libc = ctypes.CDLL(None, use_errno=True)


def _one_description(pid1, fd1, pid2, fd2):
    """Whether two descriptors are one open file, as a child inherits its
    parent's standard output: one writer, not two."""
    if _KCMP is None:
        return False
    return _libc.syscall(_KCMP, pid1, pid2, 0, fd1, fd2) == 0  # KCMP_FILE


def _mount_types(pid):
    """Each of pid's mounts by its id: its file system type. A process in
    another mount namespace (a client of its own) has mounts of its own."""
    types = {}
    try:
        with open(f"/proc/{pid}/mountinfo") as f:
            for line in f:
                fields = line.split()
                # id parent major:minor root point options [optional...] - type source options
                types[int(fields[0])] = fields[fields.index("-") + 1]
    except (OSError, ValueError, IndexError):
        pass
    return types


def _writing(pid, kinds):
    """The inodes on file systems of the types in kinds that pid holds open
    for writing, past position 0: {inode: a descriptor of it}."""
    found = {}
    try:
        fds = os.listdir(f"/proc/{pid}/fdinfo")
    except OSError:
        return found
    types = None
    for fd in fds:
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            flags = int(fields["flags"].strip(), 8)
            pos = int(fields["pos"].strip())
            inode = int(fields["ino"].strip())
            mount = int(fields["mnt_id"].strip())
        except (OSError, KeyError, ValueError):
            continue
        if not (flags & O_ACCMODE and pos > 0):
            continue
        types = types if types is not None else _mount_types(pid)
        if types.get(mount) in kinds:
            found[inode] = int(fd)
    return found


class TwoWriters:
    """Watches the processes named in names (their comm), and their files
    on file systems of the types in kinds, until the block ends."""

    def __init__(self, names, kinds, every=0.002):
        self.names = set(names)
        self.kinds = set(kinds)
        self.every = every
        self.seen = {}
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _pids(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() in self.names:
                        yield int(entry)
            except OSError:
                continue

    def _watch(self):
        while not self._stop.is_set():
            holders = {}
            for pid in self._pids():
                for inode, fd in _writing(pid, self.kinds).items():
                    holders.setdefault(inode, []).append((pid, fd))
            for inode, held in holders.items():
                first = held[0]
                others = [h for h in held[1:] if not _one_description(*first, *h)]
                if others:
                    self.seen.setdefault(inode, set()).update(pid for pid, _ in [first] + others)
            self.samples += 1
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
