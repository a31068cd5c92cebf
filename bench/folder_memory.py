"""Peak memory and time per frame of one folder of tiny frames, for fieldsplit
and for fieldsplit-finish, at a few sizes up to a million entries.

    folder_memory.py --fieldsplit P --finish F --out DIR [--earlier P F] [--sizes N,...]

Each size is one folder of 1x2 frames, made once under --out (put it on the
local disk: a million frames and their outputs are some 3 million files).
Each build then splits it with the program, its outputs are removed, the
finish splits it again as a run that died before any output, and its
outputs are removed again: so every build meets the same folder. One run
each: at a million frames a run takes minutes. The folder goes at the end.
Standard library only."""

import argparse
import os
import sys

from common import bmp_bytes, machine, remove_tree, timed_peak, write_table


def make_folder(path, count):
    os.makedirs(path)
    data = bmp_bytes(1, 2, 1)
    for i in range(count):
        with open(os.path.join(path, f"f{i:07}.bmp"), "wb") as f:
            f.write(data)


def remove_outputs(path):
    with os.scandir(path) as entries:
        for entry in entries:
            if entry.name.endswith((".even.bmp", ".odd.bmp", ".bmp2")):
                os.unlink(entry.path)


def measure(builds, sizes, out):
    """Rows of (entries, build, command, seconds, KiB)."""
    rows = []
    for count in sizes:
        work = os.path.join(out, "folder")
        remove_tree(work)
        os.makedirs(work)
        make_folder(os.path.join(work, "d"), count)
        try:
            for name, (fieldsplit, finish) in builds.items():
                for command, words in (("fieldsplit", [fieldsplit, "d"]),
                                       ("fieldsplit-finish", [finish, "d"])):
                    seconds, kib, _, _ = timed_peak(words, work)
                    remove_outputs(os.path.join(work, "d"))
                    rows.append((count, name, command, seconds, kib))
                    print(f"{count:,} frames, {name} {command}: {seconds:.2f} s "
                          f"({seconds / count * 1e6:.1f} us a frame), {kib / 1024:.1f} MiB", flush=True)
        finally:
            remove_tree(work)
    return rows


def table(rows):
    lines = [f"One folder of 1x2 frames, split by each command from nothing: peak resident memory "
             f"and wall time per frame, one run each ({machine()}).", "",
             "| frames | build | command | peak memory | per frame | whole run |", "|---|---|---|---|---|---|"]
    for count, name, command, seconds, kib in rows:
        lines.append(f"| {count:,} | {name} | {command} | {kib / 1024:.1f} MiB | "
                     f"{seconds / count * 1e6:.1f} µs | {seconds:.2f} s |")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fieldsplit", required=True)
    ap.add_argument("--finish", required=True)
    ap.add_argument("--earlier", nargs=2, metavar=("FIELDSPLIT", "FINISH"),
                    help="another build of both commands, measured on the same folders")
    ap.add_argument("--sizes", default="10000,100000,1000000", help="frames per folder, comma-separated")
    ap.add_argument("--out", required=True, help="folder for the data and folder_memory.md")
    args = ap.parse_args()
    builds = {"this": (os.path.abspath(args.fieldsplit), os.path.abspath(args.finish))}
    if args.earlier:
        builds["earlier"] = tuple(os.path.abspath(p) for p in args.earlier)
    os.makedirs(args.out, exist_ok=True)
    rows = measure(builds, [int(n) for n in args.sizes.split(",")], args.out)
    write_table(args.out, "folder_memory.md", table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
