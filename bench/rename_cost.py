"""What the finishing pass's rename costs: this build against one without the change to measure."""

import os
import statistics
import subprocess

from common import fresh, make_flat, make_tree, remove_tree, run_timed, timed_peak, write_table


def rename_cost(before, after, out, count, runs, quick):
    """Before and after side by side, alternating, each run on a fresh copy:
    the tree (median of runs), and one run each on a directory of count frames
    and of count pending names."""
    src = os.path.join(out, "data")
    work = os.path.join(out, "work")
    remove_tree(src)
    tree = make_tree(src, 2, 5, 32, 40) if quick else make_tree(src, 20, 100, 320, 400)
    frames = sum(len(f) for _, _, f in os.walk(os.path.join(src, "tree")))
    rows = []
    times = {before: [], after: []}
    for round_ in range(runs + 1):
        for program in (before, after):
            fresh(src, "tree", work)
            elapsed, status, err = run_timed(f"{program} t", work)
            if status != 0:
                raise RuntimeError(f"{program} failed on the tree: {err[:300]}")
            if round_ > 0:
                times[program].append(elapsed)
    rows.append((tree, 2 * frames, statistics.median(times[before]), statistics.median(times[after])))
    for kind in ("frames", "pending"):
        flat = os.path.join(out, "flat")
        remove_tree(flat)
        make_flat(os.path.join(flat, "src"), count, kind)
        measured = {}
        for program in (before, after):
            remove_tree(os.path.join(flat, "d"))
            subprocess.run(["cp", "-r", "src", "d"], cwd=flat, check=True)
            measured[program] = timed_peak([program, "d"], flat)[0]
        remove_tree(flat)
        label = {"frames": f"one directory of {count:,} frames 4x2",
                 "pending": f"one directory of {count:,} pending names (renamed)"}[kind]
        renames = 2 * count if kind == "frames" else count
        rows.append((label, renames, measured[before], measured[after]))
    remove_tree(src)
    remove_tree(work)
    lines = ["| data | renames | the build before | this build | difference per rename |",
             "|---|---|---|---|---|"]
    for label, renames, b, a in rows:
        lines.append(f"| {label} | {renames:,} | {b:.2f} s | {a:.2f} s | "
                     f"{(a - b) / renames * 1e6:+.1f} µs |")
    write_table(out, "rename-cost.md", lines)
