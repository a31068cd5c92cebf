"""One large directory, and depth: fieldsplit beside cp -r, per entry and in memory."""

import os

from common import make_deep, make_flat, remove_tree, timed_peak


def directory_scale(fieldsplit, out, sizes, depth):
    """Rows of (data, entries, fieldsplit s, fieldsplit KiB, cp s, cp KiB). Each
    run is one run on a fresh copy: at a million entries a run takes minutes."""
    rows = []
    work = os.path.join(out, "flat")
    for count in sizes:
        for kind in ("frames", "plain", "pending"):
            if kind != "frames" and count < max(sizes):
                continue
            remove_tree(work)
            os.makedirs(work)
            make_flat(os.path.join(work, "src"), count, kind)
            cp_s, cp_kib, _, _ = timed_peak(["cp", "-r", "src", "d"], work)
            fs_s, fs_kib, fs_user, fs_sys = timed_peak([fieldsplit, "d"], work)
            label = {"frames": f"one directory of {count:,} frames 4x2",
                     "plain": f"one directory of {count:,} plain names (listed, none split)",
                     "pending": f"one directory of {count:,} pending names (renamed)"}[kind]
            rows.append((label, count, fs_s, fs_kib, fs_user, fs_sys, cp_s, cp_kib))
            print(f"{label}: fieldsplit {fs_s:.2f} s ({fs_s / count * 1e6:.0f} us/entry, user "
                  f"{fs_user / count * 1e6:.0f} us, system {fs_sys / count * 1e6:.0f} us), "
                  f"{fs_kib / 1024:.1f} MiB; cp -r {cp_s:.2f} s, {cp_kib / 1024:.1f} MiB", flush=True)
    levels, per = depth
    remove_tree(work)
    os.makedirs(work)
    make_deep(os.path.join(work, "src"), levels, per)
    cp_s, cp_kib, _, _ = timed_peak(["cp", "-r", "src", "d"], work)
    fs_s, fs_kib, fs_user, fs_sys = timed_peak([fieldsplit, "d"], work)
    label = f"{levels} levels of {per:,} frames 4x2"
    rows.append((label, levels * per, fs_s, fs_kib, fs_user, fs_sys, cp_s, cp_kib))
    print(f"{label}: fieldsplit {fs_s:.2f} s, {fs_kib / 1024:.1f} MiB; cp -r {cp_s:.2f} s", flush=True)
    remove_tree(work)
    return rows


def scale_lines(rows, million):
    lines = ["", "One large directory, and depth: one run each on a fresh copy (`cp -r` made it, "
             "and is timed beside); wall time per entry with its user and system CPU time, and peak "
             "resident memory."
             + ("" if million else " The million-frame row is opt-in (`--million`): it takes minutes."),
             "", "| data | fieldsplit | per entry (user, system) | peak memory | cp -r | cp -r memory |",
             "|---|---|---|---|---|---|"]
    for label, count, fs_s, fs_kib, fs_user, fs_sys, cp_s, cp_kib in rows:
        lines.append(f"| {label} | {fs_s:.2f} s ({fs_s / cp_s:.1f}× cp) | {fs_s / count * 1e6:.0f} µs "
                     f"({fs_user / count * 1e6:.0f}, {fs_sys / count * 1e6:.0f}) | "
                     f"{fs_kib / 1024:.1f} MiB | {cp_s:.2f} s | {cp_kib / 1024:.1f} MiB |")
    return lines
