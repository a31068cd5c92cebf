"""What the durable finish costs against the least a run whose outputs survive
a power cut pays: the same work left unflushed, then one syncfs at its end.

Everything runs on an ext4 image of its own, on a loop device with direct
I/O, so that a flush waits only for what was written there; then again while
another process keeps writing 256 MB files to that same file system, as other
jobs on a render node do, each syncfs then waiting for that writer's data
too. Needs root (the loop device)."""

import os
import shlex
import signal
import statistics
import subprocess
import tempfile
import time

from common import bmp_bytes, fresh, make_flat, make_tree, remove_tree, run_timed_usage, write_file, write_table

FLOOR = "left unflushed, then one syncfs"


def unflushed_build(fieldsplit):
    """The fault build beside fieldsplit, its outputs left unflushed: the
    same calls as the program but for its flushes, and no writeback started
    early."""
    faults = os.path.join(os.path.dirname(fieldsplit), "fieldsplit_faults")
    if not os.path.exists(faults):
        raise SystemExit(f"{faults} is missing: build the tests of {os.path.dirname(fieldsplit)}")
    return "FIELDSPLIT_FAULTS=unflushed:1+ " + shlex.quote(faults)


def flush_cost(before, after, out, runs, quick, earlier=None, folders=()):
    """before: a command line without the flushes (None: the fault build left
    unflushed); earlier: another build of the program, measured in the same
    rounds; folders: the sizes of one-folder sets of 4x2 frames to add.
    Medians of runs, alternating, each on a fresh copy with the copy itself
    flushed first: the time, the system time and the voluntary and
    involuntary context switches, each against the floor's."""
    if os.geteuid() != 0:
        raise SystemExit("--flush-cost needs root: it makes a loop device of its own")
    before = before or unflushed_build(after)
    tree = os.path.join(out, "data", "tree")
    sets = [(tree, make_tree(tree, 2, 5, 32, 40) if quick else make_tree(tree, 20, 100, 320, 400))]
    sets.append(_make_frame(os.path.join(out, "data", "frame"), 320 if quick else 4000))
    for count in folders:
        root = os.path.join(out, "data", f"folder{count}")
        make_flat(os.path.join(root, "tree", "t"), count, "frames")
        sets.append((root, f"one folder of {count:,} frames 4x2"))
    lines = ["| data | beside | command | time | system | switches, voluntary | involuntary |",
             "|---|---|---|---|---|---|---|"]
    with _IsolatedDisk(out) as disk:
        for writer in (False, True):
            with _Writer(disk if writer else None):
                for root, label in sets:
                    rows = _rows(before, after, earlier, root, os.path.join(disk, "work"), runs)
                    floor = [statistics.median(column) for column in zip(*rows[FLOOR])]
                    for name, values in rows.items():
                        m = [statistics.median(column) for column in zip(*values)]
                        cells = [f"{m[0]:.2f} s ({m[0] / floor[0]:.2f}x)",
                                 f"{m[1]:.2f} s ({m[1] / max(floor[1], 1e-9):.2f}x)",
                                 f"{m[2]:.0f} ({m[2] / max(floor[2], 1):.2f}x)",
                                 f"{m[3]:.0f} ({m[3] / max(floor[3], 1):.2f}x)"]
                        lines.append(f"| {label} | {'a writer' if writer else 'nothing'} | {name} | "
                                     + " | ".join(cells) + " |")
    remove_tree(os.path.join(out, "data"))
    write_table(out, "flush-cost.md", lines)


def _make_frame(root, size):
    write_file(os.path.join(root, "tree", "t", "frame.bmp"), bmp_bytes(size, size * 2 // 3, 7))
    return root, f"one frame {size}x{size * 2 // 3}"


def _rows(before, after, earlier, src, work, runs):
    """Per command, one (time, system time, voluntary, involuntary switches)
    per run."""
    commands = {"this build": f"{shlex.quote(after)} t",
                "left unflushed": f"{before} t",
                FLOOR: f"{before} t && sync -f t",
                "cp -r, then one syncfs": "cp -r t copy && sync -f copy"}
    if earlier:
        commands["the build before"] = f"{shlex.quote(earlier)} t"
    times = {name: [] for name in commands}
    for round_ in range(runs + 1):
        for name, command in commands.items():
            fresh(src, "tree", work)
            subprocess.run(["sync", "-f", work], check=True)
            elapsed, usage, status, err = run_timed_usage(command, work)
            if status != 0:
                raise RuntimeError(f"{command} failed: {err[:300]}")
            if round_ > 0:
                times[name].append((elapsed,) + usage)
    remove_tree(work)
    return times


class _IsolatedDisk:
    """A 6 GiB ext4 image on a loop device with direct I/O, mounted; its
    path. Unmounted and detached on the way out."""

    def __init__(self, out):
        self.image = os.path.join(out, "disk.img")
        self.mount = tempfile.mkdtemp(prefix="disk-", dir=out)
        self.device = None

    def __enter__(self):
        with open(self.image, "wb") as f:
            f.truncate(6 << 30)
        self.device = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", self.image],
                                     check=True, capture_output=True, text=True).stdout.strip()
        subprocess.run(["mkfs.ext4", "-q", "-F", self.device], check=True)
        subprocess.run(["mount", self.device, self.mount], check=True)
        return self.mount

    def __exit__(self, *exc):
        subprocess.run(["umount", self.mount], check=True)
        if self.device:
            subprocess.run(["losetup", "-d", self.device])
        os.rmdir(self.mount)
        os.remove(self.image)


class _Writer:
    """Another process that keeps writing 256 MB files under folder (None:
    no writer), stopped by its id on the way out."""

    def __init__(self, folder):
        self.target = folder and os.path.join(folder, "writer")
        self.process = None

    def __enter__(self):
        if self.target:
            self.process = subprocess.Popen(
                ["sh", "-c", 'while :; do dd if=/dev/zero of="$1" bs=1M count=256 status=none; done',
                 "writer", self.target], start_new_session=True)

    def __exit__(self, *exc):
        if self.process:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            # Its dd must be gone too, or the disk cannot be unmounted.
            while True:
                try:
                    os.killpg(self.process.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.01)
            if os.path.exists(self.target):
                os.remove(self.target)
