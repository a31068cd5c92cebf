#!/usr/bin/env python3
"""Kills fieldsplit at random moments over a tree and counts what each kill
left, then what a pass in each folder and fieldsplit-finish make of it.

    kill_trials.py --fieldsplit PROGRAM --finish FIELDSPLIT-FINISH --dir DIR [--trials N]

DIR is where the tree is made: put it on the file system to measure (an
exFAT mount shows the window between a rename's claim and the rename).
Prints one line per count and exits 1 if any final name ever held anything
but its whole output after the later passes, or the finish left a frame
incomplete.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "labs"))
from frames import frame, put, snapshot, split_tree  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--fieldsplit", required=True)
    ap.add_argument("--finish", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--trials", type=int, default=100)
    ap.add_argument("--seed", type=int, default=18)
    args = ap.parse_args()
    program = os.path.abspath(args.fieldsplit)
    rng = random.Random(args.seed)
    root = os.path.join(args.dir, "t")
    sources = {f"d{d}/f{i:02}.bmp": frame(640, 240, d * 40 + i) for d in range(4) for i in range(40)}
    expected = split_tree(sources)

    def fresh():
        shutil.rmtree(root, ignore_errors=True)
        for rel, data in sources.items():
            put(os.path.join(root, rel), data)

    fresh()
    start = time.monotonic()
    subprocess.run([program, "t"], cwd=args.dir, check=True)
    full = time.monotonic() - start

    counts = dict.fromkeys(("trials", "killed before the end", "empty claim under a final name",
                            "cut-short pending left", "pass refused (exit 2)",
                            "bad final name after the passes", "finish incomplete"), 0)
    for _ in range(args.trials):
        fresh()
        counts["trials"] += 1
        child = subprocess.Popen([program, "t"], cwd=args.dir)
        time.sleep(rng.uniform(0, full))
        child.send_signal(signal.SIGKILL)
        if child.wait() == -signal.SIGKILL:
            counts["killed before the end"] += 1
        left = snapshot(root)
        if any(k.endswith(".bmp") and k not in sources and v == b"" for k, v in left.items()):
            counts["empty claim under a final name"] += 1
        if any(k.endswith("2") and expected.get(k[:-1]) != v for k, v in left.items()):
            counts["cut-short pending left"] += 1
        for d in range(4):
            r = subprocess.run([program, f"t/d{d}/*.bmp2"], cwd=args.dir, capture_output=True)
            counts["pass refused (exit 2)"] += r.returncode == 2
        after = snapshot(root)
        if any(k.endswith(".bmp") and k not in sources and expected.get(k) != v for k, v in after.items()):
            counts["bad final name after the passes"] += 1
        subprocess.run([args.finish, "--redo-cut-short", root],
                       capture_output=True)
        if snapshot(root) != expected:
            counts["finish incomplete"] += 1
    shutil.rmtree(root, ignore_errors=True)
    print(f"one whole run: {full:.2f} s")
    for name, n in counts.items():
        print(f"{name}: {n}")
    return 1 if counts["bad final name after the passes"] or counts["finish incomplete"] else 0


if __name__ == "__main__":
    sys.exit(main())
