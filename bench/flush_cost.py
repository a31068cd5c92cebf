"""What the durable finish costs against the least a run whose outputs survive a power cut pays."""

import os
import statistics
import subprocess

from common import fresh, make_tree, remove_tree, run_timed, write_table


def flush_cost(before, after, out, runs, quick):
    """The tree on the file system under out: this build (a flush per
    directory), the build before it, that build followed by one syncfs of the
    file system, and cp -r followed by one syncfs; medians of runs,
    alternating, each on a fresh copy with the copy itself flushed first."""
    src = os.path.join(out, "data")
    work = os.path.join(out, "work")
    remove_tree(src)
    label = make_tree(src, 2, 5, 32, 40) if quick else make_tree(src, 20, 100, 320, 400)
    commands = {"this build": f"{after} t",
                "the build before": f"{before} t",
                "the build before, then one syncfs": f"{before} t && sync -f t",
                "cp -r, then one syncfs": "cp -r t copy && sync -f copy"}
    times = {name: [] for name in commands}
    for round_ in range(runs + 1):
        for name, command in commands.items():
            fresh(src, "tree", work)
            subprocess.run(["sync", "-f", work], check=True)
            elapsed, status, err = run_timed(command, work)
            if status != 0:
                raise RuntimeError(f"{command} failed: {err[:300]}")
            if round_ > 0:
                times[name].append(elapsed)
    remove_tree(src)
    remove_tree(work)
    floor = statistics.median(times["the build before, then one syncfs"])
    lines = ["| data | command | time | against the build before with one syncfs |",
             "|---|---|---|---|"]
    for name, values in times.items():
        m = statistics.median(values)
        lines.append(f"| {label} | {name} | {m:.2f} s | {m / floor:.2f}x |")
    write_table(out, "flush-cost.md", lines)
