"""What fieldsplit-finish costs against fresh splits of only what was left."""

import os
import shutil
import statistics
import subprocess
import time

from common import bmp_bytes, fresh, make_tree, remove_tree, run_timed, write_file, write_table
from frames import halves


def finish_cost(finish, fieldsplit, out, runs, quick, look_million=False):
    """The tree killed once half its outputs exist; then fieldsplit-finish,
    against xargs over the folders that were left (as many runs at once as
    CPUs), each on a fresh copy of that killed state; medians of runs."""
    src = os.path.join(out, "data")
    work = os.path.join(out, "work")
    remove_tree(src)
    label = make_tree(src, 2, 5, 32, 40) if quick else make_tree(src, 20, 100, 320, 400)
    frames = sum(len(f) for _, _, f in os.walk(os.path.join(src, "tree")))
    # The killed state, made once: the run is stopped when half the outputs exist.
    fresh(src, "tree", work)
    child = subprocess.Popen([fieldsplit, "t"], cwd=work)
    while child.poll() is None:
        made = sum(n.endswith((".bmp2", ".even.bmp", ".odd.bmp"))
                   for _, _, names in os.walk(os.path.join(work, "t")) for n in names)
        if made >= frames:
            child.kill()
            break
        time.sleep(0.01)
    child.wait()
    killed = os.path.join(out, "killed")
    remove_tree(killed)
    shutil.copytree(work, killed)
    left = sorted(d for d in os.listdir(os.path.join(killed, "t"))
                  if not all(os.path.exists(os.path.join(killed, "t", d, n[:-4] + ".odd.bmp"))
                             for n in os.listdir(os.path.join(killed, "t", d)) if n.endswith(".bmp")
                             and not n.endswith((".even.bmp", ".odd.bmp"))))
    cpus = os.cpu_count() or 1
    times = {"finish": [], "xargs": []}
    for round_ in range(runs + 1):
        remove_tree(work)
        shutil.copytree(killed, work)
        # Each copy reaches the disk before the clock starts: the flushes
        # timed are the command's own, never the copy's.
        subprocess.run(["sync", "-f", work], check=True)
        elapsed, status, err = run_timed(f"{finish} t", work)
        if status != 0:
            raise RuntimeError(f"fieldsplit-finish failed: {err[:300]}")
        if round_ > 0:
            times["finish"].append(elapsed)
        fresh(src, "tree", work)
        subprocess.run(["sync", "-f", work], check=True)
        words = " ".join(f"'t/{d}/*'" for d in left)
        elapsed, status, err = run_timed(
            f"printf '%s\\n' {words} | xargs -P {cpus} -I{{}} {fieldsplit} '{{}}'", work)
        if status != 0:
            raise RuntimeError(f"xargs failed: {err[:300]}")
        if round_ > 0:
            times["xargs"].append(elapsed)
    remove_tree(src)
    remove_tree(work)
    remove_tree(killed)
    f, x = statistics.median(times["finish"]), statistics.median(times["xargs"])
    lines = ["| data | against | fieldsplit-finish | against it | ratio |",
             "|---|---|---|---|---|",
             f"| {label}, killed with half its outputs made ({len(left)} folders left) | xargs -P {cpus} "
             f"over those folders, fresh | {f:.2f} s | {x:.2f} s | {f / x:.2f} |"]
    lines += half_done_rows(finish, fieldsplit, out, runs, quick)
    if look_million:
        lines.append(complete_look_row(finish, fieldsplit, out))
    write_table(out, "finish-cost.md", lines)


def half_done_rows(finish, fieldsplit, out, runs, quick):
    """One folder whose every other frame is split already: the finish at
    its default -j and at -j 1, against the program over a folder of only
    the lacking frames; medians of runs, each on a fresh copy."""
    count = 200 if quick else 10000
    w, h = 64, 48
    base = os.path.join(out, "half")
    remove_tree(base)
    done, lacking = os.path.join(base, "done", "d"), os.path.join(base, "lacking", "d")
    for i in range(0, count, 2):
        write_file(os.path.join(done, f"f{i:05}.bmp"), bmp_bytes(w, h, i))
    subprocess.run([fieldsplit, done], check=True, stdout=subprocess.DEVNULL)
    for i in range(1, count, 2):
        data = bmp_bytes(w, h, i)
        write_file(os.path.join(done, f"f{i:05}.bmp"), data)
        write_file(os.path.join(lacking, f"f{i:05}.bmp"), data)
    work = os.path.join(base, "work")
    times = {"default": [], "one": [], "fresh": []}
    commands = {"default": f"{finish} d", "one": f"{finish} -j 1 d", "fresh": f"{fieldsplit} 'd/*'"}
    for round_ in range(runs + 1):
        for key, command in commands.items():
            remove_tree(work)
            shutil.copytree(os.path.join(base, "lacking" if key == "fresh" else "done"), work)
            subprocess.run(["sync", "-f", work], check=True)
            elapsed, status, err = run_timed(command, work)
            if status != 0:
                raise RuntimeError(f"{command} failed: {err[:300]}")
            if round_ > 0:
                times[key].append(elapsed)
    remove_tree(base)
    m = {k: statistics.median(v) for k, v in times.items()}
    label = f"one folder of {count:,} frames {w}x{h}, every other one split"
    against = f"fieldsplit over its {count // 2:,} lacking frames alone, fresh"
    return [f"| {label} | {against} | {m['default']:.2f} s | {m['fresh']:.2f} s | "
            f"{m['default'] / m['fresh']:.2f} |",
            f"| the same, -j 1 | the same | {m['one']:.2f} s | {m['fresh']:.2f} s | "
            f"{m['one'] / m['fresh']:.2f} |"]


def complete_look_row(finish, fieldsplit, out):
    """The finish's look over a tree of 1,000,000 frames that is complete:
    it lists every folder and checks each final output's header, splitting
    nothing. One run, after the tree was split by the program."""
    base = os.path.join(out, "million")
    remove_tree(base)
    for f in range(10000):
        write_file(os.path.join(base, "t", "d00", f"f{f:04}.bmp"), bmp_bytes(4, 2, f))
    for d in range(1, 100):
        subprocess.run(["cp", "-r", os.path.join(base, "t", "d00"), os.path.join(base, "t", f"d{d:02}")],
                       check=True)
    subprocess.run([fieldsplit, "t"], cwd=base, check=True, stdout=subprocess.DEVNULL)
    elapsed, status, err = run_timed(f"{finish} t", base)
    if status != 0:
        raise RuntimeError(f"fieldsplit-finish failed: {err[:300]}")
    remove_tree(base)
    return (f"| tree of 1,000,000 frames 4x2 in 100 folders, complete (nothing split) | "
            f"| {elapsed:.2f} s | | |")


def report_cost(finish, out, runs, quick):
    """The finish over a read-only folder of N frames whose pending pairs
    are whole: nothing can be renamed, so every frame is named with its two
    pass lines. The report's cost per frame at 2,500 and 20,000 frames, and
    their ratio (1.0 where the report is linear). As root, the folder is
    read-only only to another user: the finish then runs as nobody."""
    counts = (200, 1600) if quick else (2500, 20000)
    base = os.path.join(out, "report")
    drop = []
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            raise RuntimeError("setpriv is needed to run the finish as another user than root")
        drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    w, h = 8, 6
    rows = []
    per_frame = {}
    for count in counts:
        remove_tree(base)
        folder = os.path.join(base, "d")
        for i in range(count):
            data = bmp_bytes(w, h, i)
            write_file(os.path.join(folder, f"f{i:05}.bmp"), data)
            even, odd = halves(data)
            write_file(os.path.join(folder, f"f{i:05}.even.bmp2"), even)
            write_file(os.path.join(folder, f"f{i:05}.odd.bmp2"), odd)
        os.chmod(base, 0o755)
        os.chmod(folder, 0o555)
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            done = subprocess.run(drop + [finish, "d"], cwd=base, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            times.append(time.perf_counter() - start)
            named = done.stdout.count(b"not complete: ")
            if done.returncode != 2 or named != count:
                raise RuntimeError(f"the finish named {named} of {count} frames, status "
                                   f"{done.returncode}: {done.stderr[:300]}")
        os.chmod(folder, 0o755)
        t = statistics.median(times)
        per_frame[count] = t / count
        rows.append(f"| read-only folder of {count:,} whole pending pairs {w}x{h} | {t:.2f} s | "
                    f"{t / count * 1e6:.1f} µs |")
    remove_tree(base)
    small, large = counts
    lines = ["| data | fieldsplit-finish | per frame |", "|---|---|---|", *rows,
             f"| per frame, {large:,} against {small:,} | | {per_frame[large] / per_frame[small]:.2f}× |"]
    write_table(out, "finish-report-cost.md", lines)
