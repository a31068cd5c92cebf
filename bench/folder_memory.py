"""Peak memory, peak descriptors and time per frame of one folder of tiny
frames, for fieldsplit and for fieldsplit-finish, at a few sizes up to a
million entries.

    folder_memory.py --fieldsplit P --finish F --out DIR [--earlier P F] [--sizes N,...]

Each size is one folder of 1x2 frames, made once under --out (put it on the
local disk: a million frames and their outputs are some 3 million files).
Each build then splits it with the program, and its outputs are removed;
the finish splits it again as a run that died before any output; its
finals are then given their pending names, as a run that died before its
pass leaves them (every frame half done), and the finish renames them; and
the outputs are removed again: so every build meets the same folder. One
run each: at a million frames a run takes minutes. The folder goes at the
end. Descriptors are counted in /proc every few milliseconds. Standard
library only."""

import argparse
import os
import resource
import sys
import subprocess
import threading
import time

from common import bmp_bytes, machine, remove_tree, write_table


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


def unrename_outputs(path):
    """Gives every final output its pending name: a run killed before its pass."""
    with os.scandir(path) as entries:
        for entry in entries:
            if entry.name.endswith((".even.bmp", ".odd.bmp")):
                os.rename(entry.path, entry.path + "2")


def run_peaks(words, cwd):
    """Wall time, peak resident KiB (from /usr/bin/time, as the other
    benchmarks measure it) and peak open descriptors of one run."""
    start = time.perf_counter()
    timer = subprocess.Popen(["/usr/bin/time", "-f", "%M"] + words, cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    peak = [0]
    done = threading.Event()

    def count():
        pid = None
        while not done.is_set():
            try:
                if pid is None:
                    with open(f"/proc/{timer.pid}/task/{timer.pid}/children") as f:
                        pid = f.read().split()[0]
                peak[0] = max(peak[0], len(os.listdir(f"/proc/{pid}/fd")))
            except (OSError, IndexError):
                pass
            time.sleep(0.002)

    counter = threading.Thread(target=count)
    counter.start()
    err = timer.stderr.read().decode()
    timer.wait()
    elapsed = time.perf_counter() - start
    done.set()
    counter.join()
    if timer.returncode != 0:
        raise RuntimeError(f"{' '.join(words)} exited {timer.returncode}: {err[:300]}")
    return elapsed, int(err.strip().splitlines()[-1]), peak[0]


def measure(builds, sizes, out):
    """Rows of (entries, build, command, seconds, KiB, descriptors)."""
    rows = []
    for count in sizes:
        work = os.path.join(out, "folder")
        remove_tree(work)
        os.makedirs(work)
        d = os.path.join(work, "d")
        make_folder(d, count)
        try:
            for name, (fieldsplit, finish) in builds.items():
                runs = (("fieldsplit", [fieldsplit, "d"], remove_outputs),
                        ("fieldsplit-finish, unsplit", [finish, "d"], unrename_outputs),
                        ("fieldsplit-finish, half done", [finish, "d"], remove_outputs))
                for command, words, after in runs:
                    seconds, kib, fds = run_peaks(words, work)
                    after(d)
                    rows.append((count, name, command, seconds, kib, fds))
                    print(f"{count:,} frames, {name} {command}: {seconds:.2f} s "
                          f"({seconds / count * 1e6:.1f} us a frame), {kib / 1024:.1f} MiB, "
                          f"{fds} descriptors", flush=True)
        finally:
            remove_tree(work)
    return rows


def table(rows):
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    lines = [f"One folder of 1x2 frames, split by each command from nothing, and by the finish "
             f"from every frame's pending outputs: peak resident memory, peak open descriptors "
             f"(of {limit} allowed) and wall time per frame, one run each ({machine()}).", "",
             "| frames | build | command | peak memory | descriptors | per frame | whole run |",
             "|---|---|---|---|---|---|---|"]
    for count, name, command, seconds, kib, fds in rows:
        lines.append(f"| {count:,} | {name} | {command} | {kib / 1024:.1f} MiB | {fds} | "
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
