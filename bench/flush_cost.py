"""What the durable finish costs against the least a run whose outputs survive a power cut pays."""

import os
import signal
import statistics
import subprocess

from common import fresh, make_tree, remove_tree, run_timed, write_table


def flush_cost(before, after, out, runs, quick, beside_writer=False):
    """The tree on the file system under out: this build (a flush per
    directory), the build before it, that build followed by one syncfs of the
    file system, and cp -r followed by one syncfs; medians of runs,
    alternating, each on a fresh copy with the copy itself flushed first.
    beside_writer: all of it while another process keeps writing 256 MB
    files to the same file system, as other jobs on a render node do."""
    src = os.path.join(out, "data")
    work = os.path.join(out, "work")
    remove_tree(src)
    writer = None
    if beside_writer:
        target = os.path.join(out, "writer")
        writer = subprocess.Popen(
            ["sh", "-c", 'while :; do dd if=/dev/zero of="$1" bs=1M count=256 status=none; done',
             "writer", target], start_new_session=True)
    try:
        table = _flush_rows(before, after, src, work, runs, quick)
    finally:
        if writer is not None:
            os.killpg(writer.pid, signal.SIGKILL)
            writer.wait()
            os.remove(os.path.join(out, "writer"))
    label, times = table
    remove_tree(src)
    remove_tree(work)
    floor = statistics.median(times["the build before, then one syncfs"])
    copy = statistics.median(times["cp -r, then one syncfs"])
    lines = ["| data | command | time | against the build before with one syncfs | against cp -r with one syncfs |",
             "|---|---|---|---|---|"]
    for name, values in times.items():
        m = statistics.median(values)
        lines.append(f"| {label}{' beside a writer' if beside_writer else ''} | {name} | {m:.2f} s | "
                     f"{m / floor:.2f}x | {m / copy:.2f}x |")
    write_table(out, "flush-cost.md", lines)


def _flush_rows(before, after, src, work, runs, quick):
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
    return label, times
