"""What holding each directory costs: this build against one that reaches entries by their paths."""

import os
import statistics

from common import fresh, make_flat, make_tree, remove_tree, run_timed, write_table


def held_cost(before, after, out, count, runs, quick):
    """Before and after side by side, alternating, each run on a fresh copy,
    median of runs: the tree, one directory of count plain names (listed and
    queried, none split), and one of a tenth as many frames (each split and
    renamed, which takes a hundred times as long per entry)."""
    src = os.path.join(out, "data")
    work = os.path.join(out, "work")
    remove_tree(src)
    tree = make_tree(src, 2, 5, 32, 40) if quick else make_tree(src, 20, 100, 320, 400)
    sets = [(tree, "tree")]
    for kind, entries in (("plain", count), ("frames", max(1, count // 10))):
        make_flat(os.path.join(src, kind, "t"), entries, kind)
        label = {"plain": f"one directory of {entries:,} plain names (listed, none split)",
                 "frames": f"one directory of {entries:,} frames 4x2"}[kind]
        sets.append((label, kind))
    rows = []
    for label, folder in sets:
        times = {before: [], after: []}
        for round_ in range(runs + 1):
            for program in (before, after):
                fresh(src, folder, work)
                elapsed, status, err = run_timed(f"{program} t", work)
                if status != 0:
                    raise RuntimeError(f"{program} failed on {label}: {err[:300]}")
                if round_ > 0:  # the first round warms the caches
                    times[program].append(elapsed)
        b, a = statistics.median(times[before]), statistics.median(times[after])
        rows.append((label, b, a))
        print(f"{label}: before {b:.3f} s, now {a:.3f} s ({(a / b - 1) * 100:+.1f} %)", flush=True)
    remove_tree(src)
    remove_tree(work)
    lines = ["| data | by path (before) | held directories (this build) | difference |",
             "|---|---|---|---|"]
    for label, b, a in rows:
        lines.append(f"| {label} | {b:.3f} s | {a:.3f} s | {(a / b - 1) * 100:+.1f} % |")
    write_table(out, "held-cost.md", lines)
