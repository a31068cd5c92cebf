#!/usr/bin/env python3
"""Times fieldsplit against the copy floor and the tools users would otherwise pick.

Generates its data deterministically, checks that every peer's two outputs hold
exactly fieldsplit's rows, then times all commands side by side, alternating
them round by round, each run on a fresh copy of the data. Writes a Markdown
table and a PNG plot. Standard library only; peers are used where installed.
"""

import argparse
import os
import platform
import re
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# ----------------------------------------------------------------- data

def bmp_bytes(width, height, seed):
    stride = (width * 3 + 3) // 4 * 4
    base = bytes((i * 7 + seed * 13) & 0xFF for i in range(stride + 256))
    rows = b"".join(base[r % 256:r % 256 + stride] for r in range(height))
    header = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return header + rows


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_data(root, quick):
    """The data sets: name -> (path relative to root, is_tree, description)."""
    if quick:
        frames = [(64, 40), (192, 40), (400, 40)]
        big = (400, 2000)
        tree = (2, 5, 32, 40)
    else:
        frames = [(640, 400), (1920, 400), (4000, 400)]
        big = (4000, 20000)
        tree = (20, 100, 320, 400)
    sets = {}
    for i, (w, h) in enumerate(frames):
        name = f"frame {w}x{h}"
        write_file(os.path.join(root, f"f{w}x{h}", "f.bmp"), bmp_bytes(w, h, i + 1))
        sets[name] = (f"f{w}x{h}", False)
    w, h = big
    write_file(os.path.join(root, "big", "f.bmp"), bmp_bytes(w, h, 9))
    sets[f"frame {w}x{h}"] = ("big", False)
    sets[make_tree(root, *tree)] = ("tree", True)
    return sets


def make_tree(root, dirs, per, w, h):
    """The tree set under root/tree/t; returns its name."""
    for d in range(dirs):
        for f in range(per):
            write_file(os.path.join(root, "tree", "t", f"d{d:02}", f"f{f:03}.bmp"),
                       bmp_bytes(w, h, d * per + f))
    return f"tree of {dirs * per} frames {w}x{h}"


# ------------------------------------------------------------ decoding

def decode(path):
    """Pixels of a 24-bit uncompressed BMP, top line first, without padding."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise ValueError(f"{path}: not a BMP")
    off = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits, compression = struct.unpack_from("<HI", data, 28)
    if bits != 24 or compression not in (0,):
        raise ValueError(f"{path}: {bits} bits, compression {compression}")
    stride = (width * 3 + 3) // 4 * 4
    rows = [data[off + r * stride: off + r * stride + width * 3] for r in range(abs(height))]
    if height > 0:
        rows.reverse()
    return width, b"".join(rows)


# --------------------------------------------------------------- tools

def which(name):
    return shutil.which(name)


def peers(args):
    """Each peer: name -> (command for one frame at f.bmp, command for the tree, how its
    options map onto fieldsplit's outputs). Commands run in the work folder."""
    found = {}
    if which("bmptopnm") and which("pamdeinterlace") and which("ppmtobmp"):
        one = ("bmptopnm f.bmp 2>/dev/null | pamdeinterlace -takeodd | ppmtobmp -bpp=24 2>/dev/null > peer.even.bmp && "
               "bmptopnm f.bmp 2>/dev/null | pamdeinterlace -takeeven | ppmtobmp -bpp=24 2>/dev/null > peer.odd.bmp")
        tree = ("find t -name '*.bmp' | while read -r f; do b=${f%.bmp}; "
                "bmptopnm \"$f\" 2>/dev/null | pamdeinterlace -takeodd | ppmtobmp -bpp=24 2>/dev/null > \"$b.even.bmp\"; "
                "bmptopnm \"$f\" 2>/dev/null | pamdeinterlace -takeeven | ppmtobmp -bpp=24 2>/dev/null > \"$b.odd.bmp\"; done")
        found["netpbm"] = (one, tree, "`pamdeinterlace -takeodd` gives the even output and `-takeeven` the odd one "
                           "(for an even height: netpbm counts from the top line, stored last)")
    convert = which("convert-im6.q16") or which("magick")
    if convert:
        one = (f"{convert} f.bmp -roll +0-1 -sample 100%x50% BMP3:peer.even.bmp && "
               f"{convert} f.bmp -sample 100%x50% BMP3:peer.odd.bmp")
        found["ImageMagick"] = (one, None, "`-roll +0-1 -sample 100%x50%` gives the even output and "
                                "`-sample 100%x50%` the odd one (even height)")
    if which("ffmpeg"):
        one = ("ffmpeg -loglevel error -y -i f.bmp -filter_complex "
               "'split[a][b];[a]field=bottom[e];[b]field=top[o]' -map '[e]' peer.even.bmp -map '[o]' peer.odd.bmp")
        found["ffmpeg"] = (one, None, "`field=bottom` gives the even output and `field=top` the odd one (even height)")
    python = args.pillow_python
    if python and subprocess.run([python, "-c", "import PIL"], capture_output=True).returncode == 0:
        script = os.path.join(HERE, "pillow_split.py")
        found["Pillow"] = (f"{python} {script} f.bmp peer.even.bmp peer.odd.bmp", None,
                           "the script keeps the odd lines from the top for the even output (even height)")
    return found


# -------------------------------------------------------------- timing

def fresh(src_root, set_dir, work):
    if os.path.exists(work):
        shutil.rmtree(work)
    shutil.copytree(os.path.join(src_root, set_dir), work)


def run_timed(command, cwd):
    start = time.perf_counter()
    done = subprocess.run(command, shell=True, cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    return elapsed, done.returncode, done.stderr.decode(errors="replace")


def peak_kib(command, cwd):
    # A plain command is measured itself; a pipeline needs the shell, whose own
    # resident size then sets a floor of about 1.4 MiB.
    plain = not any(c in command for c in "|;&<>'\"$")
    words = shlex.split(command) if plain else ["sh", "-c", command]
    return timed_peak(words, cwd)[1]


def verify(peer, command, src_root, set_dir, work, fieldsplit):
    """True when the peer's two outputs decode to exactly fieldsplit's rows."""
    fresh(src_root, set_dir, work)
    subprocess.run(f"{fieldsplit} f.bmp", shell=True, cwd=work, check=False)
    subprocess.run(command, shell=True, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return all(decode(os.path.join(work, f"peer.{o}.bmp")) == decode(os.path.join(work, f"f.{o}.bmp"))
                   for o in ("even", "odd"))
    except (OSError, ValueError) as e:
        print(f"  {peer}: {e}", file=sys.stderr)
        return False


def syscalls(fieldsplit, src_root, work, set_dir, arg):
    """strace -c -f counts of one run, as {call: count}."""
    if not which("strace"):
        return None
    fresh(src_root, set_dir, work)
    log = os.path.join(work, "..", "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", log, fieldsplit, arg], cwd=work,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    with open(log) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
            if m:
                counts[m.group(2)] = int(m.group(1))
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--fieldsplit", required=True)
    ap.add_argument("--out", required=True, help="folder for data, results.md and plot.png")
    ap.add_argument("--quick", action="store_true", help="small data, one round: proves the bench works")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--pillow-python", default="/usr/bin/python3")
    ap.add_argument("--dynamic", help="the same program linked dynamically: its cost per run is timed too")
    ap.add_argument("--million", action="store_true",
                    help="add a directory of 1,000,000 frames to the large-directory rows, or with "
                         "--finish-cost the finish's look over a complete tree of 1,000,000 (minutes)")
    ap.add_argument("--directories-only", action="store_true",
                    help="only the large-directory and depth rows")
    ap.add_argument("--sizes", help="entries of the large-directory rows, comma-separated")
    ap.add_argument("--rename-cost", metavar="BEFORE",
                    help="time the finishing pass: this build against BEFORE, one without the "
                         "change to measure, on the tree and the largest directory of --sizes")
    ap.add_argument("--finish-cost", metavar="FIELDSPLIT-FINISH",
                    help="the tree killed halfway, finished by FIELDSPLIT-FINISH, beside a fresh "
                         "parallel run over the folders that were left")
    ap.add_argument("--flush-cost", metavar="BEFORE",
                    help="the durable finish: this build against BEFORE, one without the flushes, "
                         "alone and followed by one syncfs, and cp -r followed by one syncfs")
    ap.add_argument("--slurm", action="store_true",
                    help="the tree through a private Slurm cluster of 4 nodes of 2 CPUs, packed and "
                         "one task per folder, beside xargs with the same parallelism "
                         "(needs root, slurm-wlm, munge)")
    ap.add_argument("--slurm-old", metavar="SCRIPTS",
                    help="with --slurm: also the cluster scripts in the folder SCRIPTS")
    args = ap.parse_args()
    fieldsplit = os.path.abspath(args.fieldsplit)
    args.out = os.path.abspath(args.out)
    runs = 1 if args.quick else max(5, args.runs)
    os.makedirs(args.out, exist_ok=True)
    src = os.path.join(args.out, "data")
    if os.path.exists(src):
        shutil.rmtree(src)
    if args.quick:
        sizes, depth = [100, 1000], (5, 100)
    else:
        sizes, depth = [1000, 10000, 100000] + ([1000000] if args.million else []), (20, 10000)
    if args.sizes:
        sizes = [int(n) for n in args.sizes.split(",")]
    if args.slurm:
        slurm_rows(fieldsplit, args.out, 1 if args.quick else args.runs, args.quick, args.slurm_old)
        return
    if args.finish_cost:
        finish_cost(os.path.abspath(args.finish_cost), fieldsplit, args.out,
                    1 if args.quick else args.runs, args.quick, args.million)
        return
    if args.flush_cost:
        flush_cost(os.path.abspath(args.flush_cost), fieldsplit, args.out,
                   1 if args.quick else runs, args.quick)
        return
    if args.rename_cost:
        rename_cost(os.path.abspath(args.rename_cost), fieldsplit, args.out,
                    max(sizes), 1 if args.quick else runs, args.quick)
        return
    if args.directories_only:
        rows = directory_scale(fieldsplit, args.out, sizes, depth)
        md = os.path.join(args.out, "directories.md")
        with open(md, "w") as f:
            f.write("\n".join(scale_lines(rows, args.million)[2:]) + "\n")
        print(f"wrote {md}")
        return
    sets = make_data(src, args.quick)
    work = os.path.join(args.out, "work")

    found = peers(args)
    mapping = {}
    usable = {}
    first_frame = next(d for d, tree in sets.values() if not tree)
    for name, (one, tree, note) in found.items():
        ok = verify(name, one, src, first_frame, work, fieldsplit)
        print(f"check {name}: {'same rows' if ok else 'DIFFERENT rows: not timed'}")
        mapping[name] = (note, ok)
        if ok:
            usable[name] = (one, tree)

    results = {}  # set -> tool -> (median seconds, peak KiB)
    for set_name, (set_dir, is_tree) in sets.items():
        commands = {"fieldsplit": f"{fieldsplit} {'t' if is_tree else 'f.bmp'}",
                    "cp": "cp -r t copy" if is_tree else "cp f.bmp copy.bmp"}
        if args.dynamic:
            commands["fieldsplit, dynamic"] = f"{os.path.abspath(args.dynamic)} {'t' if is_tree else 'f.bmp'}"
        for name, (one, tree) in usable.items():
            if is_tree and tree:
                commands[name] = tree
            elif not is_tree:
                commands[name] = one
        times = {c: [] for c in commands}
        failed = {}
        for round_ in range(runs + 1):  # the first round warms up
            for tool, command in list(commands.items()):
                fresh(src, set_dir, work)
                elapsed, status, err = run_timed(command, work)
                if status != 0:
                    failed[tool] = err.strip().splitlines()[0][:120] if err.strip() else f"status {status}"
                    print(f"  {tool} failed on {set_name}: {failed[tool]}", file=sys.stderr)
                    del commands[tool]
                    del times[tool]
                elif round_ > 0:
                    times[tool].append(elapsed)
        peaks = {}
        for tool, command in commands.items():
            fresh(src, set_dir, work)
            peaks[tool] = peak_kib(command, work) if os.path.exists("/usr/bin/time") else None
        results[set_name] = {t: (statistics.median(v), peaks[t]) for t, v in times.items()}
        for tool, why in failed.items():
            results[set_name][tool] = (None, why)
        row = ", ".join(f"{t} {m * 1000:.2f} ms" for t, (m, _) in results[set_name].items() if m is not None)
        print(f"{set_name}: {row}")

    frame_dir = sets[list(sets)[1]][0]
    counts = syscalls(fieldsplit, src, work, frame_dir, "f.bmp")
    tree_counts = syscalls(fieldsplit, src, work, "tree", "t")
    scale = directory_scale(fieldsplit, args.out, sizes, depth)
    write_report(args, sets, results, mapping, counts, tree_counts, runs, scale)
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(src, ignore_errors=True)


# ------------------------------------------------- one large directory

def make_flat(root, count, kind):
    """One directory of count entries: tiny 4x2 frames, plain names that are no
    bitmaps, or whole pending outputs that the finishing pass renames."""
    os.makedirs(root)
    frame = bmp_bytes(4, 2, 1)
    output = bmp_bytes(4, 1, 1)  # one field of that frame: as long as its header says
    for i in range(count):
        if kind == "frames":
            name, data = f"f{i:07}.bmp", frame
        elif kind == "plain":
            name, data = f"f{i:07}.txt", b""
        else:
            name, data = f"f{i:07}.{'even' if i % 2 == 0 else 'odd'}.bmp2", output
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)


def make_deep(root, levels, per_level):
    """A chain of directories, each holding per_level frames and the next level."""
    frame = bmp_bytes(4, 2, 1)
    path = root
    for level in range(levels):
        os.makedirs(path)
        for i in range(per_level):
            with open(os.path.join(path, f"f{i:05}.bmp"), "wb") as f:
                f.write(frame)
        path = os.path.join(path, "d")


def timed_peak(words, cwd):
    """Wall time of one run, its peak resident KiB and its user and system
    seconds, from /usr/bin/time."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M %U %S"] + words, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(words)} exited {done.returncode}: {done.stderr.decode()[:300]}")
    kib, user, system = done.stderr.decode().strip().splitlines()[-1].split()
    return elapsed, int(kib), float(user), float(system)


def remove_tree(path):
    subprocess.run(["rm", "-rf", path], check=True)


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


def write_table(out, name, lines):
    """Writes the lines as out/name and shows them."""
    md = os.path.join(out, name)
    with open(md, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"wrote {md}")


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
        elapsed, status, err = run_timed(f"{finish} t", work)
        if status != 0:
            raise RuntimeError(f"fieldsplit-finish failed: {err[:300]}")
        if round_ > 0:
            times["finish"].append(elapsed)
        fresh(src, "tree", work)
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
    for d in range(100):
        for f in range(10000):
            write_file(os.path.join(base, "t", f"d{d:02}", f"f{f:04}.bmp"), bmp_bytes(4, 2, f))
    subprocess.run([fieldsplit, "t"], cwd=base, check=True, stdout=subprocess.DEVNULL)
    elapsed, status, err = run_timed(f"{finish} t", base)
    if status != 0:
        raise RuntimeError(f"fieldsplit-finish failed: {err[:300]}")
    remove_tree(base)
    return (f"| tree of 1,000,000 frames 4x2 in 100 folders, complete (nothing split) | "
            f"| {elapsed:.2f} s | | |")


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


def slurm_rows(fieldsplit, out, runs, quick, old_scripts=None):
    """Wall time of the tree through fieldsplit-slurm on a cluster of four
    nodes of 2 CPUs, in namespaces, packed (one task per CPU) and one task
    per folder, beside the xargs recipe with as many runs at once."""
    sys.path.insert(0, os.path.join(HERE, "..", "labs"))
    import cluster as slurm
    why = slurm.unavailable()
    if why:
        raise SystemExit(f"no cluster here: {why}")
    script = os.path.join(HERE, "..", "contrib", "slurm", "fieldsplit-slurm")
    src = os.path.join(out, "data")
    work = os.path.join(out, "work")
    remove_tree(src)
    folders = 2 if quick else 20
    name = make_tree(src, folders, 5, 32, 40) if quick else make_tree(src, folders, 100, 320, 400)
    nodes, cpus = 4, 2
    xargs = (f"find t -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -P {nodes * cpus} -I{{}} "
             f"{fieldsplit} '{{}}/*' && {fieldsplit} 't/*.bmp*'")
    forms = {"packed": [script], "one task per folder": [script, "--tasks", str(folders + 1)]}
    if old_scripts:
        forms["one job per folder, before packing"] = [os.path.join(old_scripts, "fieldsplit-slurm")]
    # Slurm's defaults, then with no delay before batch jobs are scheduled:
    # by default each start waits up to batch_sched_delay (3 s).
    settings = (None, "batch_sched_delay=0")
    times = {(form, setting): [] for form in forms for setting in settings}
    times["xargs"] = []

    def copy():
        # The copy reaches the disk before the clock starts: each pass's
        # flush would otherwise pay for its writeback.
        fresh(src, "tree", work)
        os.sync()
    for setting in settings:
        folder = tempfile.mkdtemp(prefix="fieldsplit-bench-cluster-")
        c = slurm.Cluster(folder, nodes=nodes, cpus=cpus, scheduler_parameters=setting)
        try:
            c.start()
            for round_ in range(runs + 1):
                for form, words in forms.items():
                    copy()
                    start = time.perf_counter()
                    done = c.run([*words, os.path.join(work, "t")], check=False, cwd=out,
                                 env={"FIELDSPLIT": fieldsplit, "FIELDSPLIT_SLURM_POLL": "0.2"})
                    elapsed = time.perf_counter() - start
                    if done.returncode != 0:
                        raise RuntimeError(f"fieldsplit-slurm failed: {done.stdout}{done.stderr}")
                    for state in os.listdir(out):
                        if state.startswith("fieldsplit-slurm."):
                            remove_tree(os.path.join(out, state))
                    if round_ > 0:
                        times[(form, setting)].append(elapsed)
                if setting is None:
                    copy()
                    elapsed, status, err = run_timed(xargs, work)
                    if status != 0:
                        raise RuntimeError(f"xargs line failed: {err[:300]}")
                    if round_ > 0:
                        times["xargs"].append(elapsed)
        finally:
            c.stop()
            remove_tree(folder)
    remove_tree(src)
    remove_tree(work)
    x_ = statistics.median(times["xargs"])
    lines = [f"The {name} (in {folders} top-level directories), through a cluster of {nodes} nodes "
             f"of {cpus} CPUs, each in its own namespaces on one machine; median of {runs} runs, "
             "each on a fresh copy already on disk; the queue looked at every 0.2 s.",
             "",
             "| form | jobs started | Slurm's defaults | overhead | with batch_sched_delay=0 | overhead |",
             "|---|---|---|---|---|---|"]
    for form in forms:
        started = min(nodes * cpus, folders + 1) if form == "packed" else folders + 1
        d_, z_ = (statistics.median(times[(form, s)]) for s in settings)
        lines.append(f"| {form} | {started} | {d_:.2f} s | {d_ - x_:+.2f} s | {z_:.2f} s | {z_ - x_:+.2f} s |")
        print(f"{form}: {d_:.2f} s, with batch_sched_delay=0 {z_:.2f} s", flush=True)
    lines.append(f"| xargs -P {nodes * cpus}, on one machine | | {x_:.2f} s | | | |")
    print(f"xargs -P {nodes * cpus}: {x_:.2f} s", flush=True)
    write_table(out, "slurm.md", lines)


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


# -------------------------------------------------------------- report

def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}"


def write_report(args, sets, results, mapping, counts, tree_counts, runs, scale):
    tools = []
    for r in results.values():
        for t in r:
            if t not in tools:
                tools.append(t)
    lines = [f"Machine: {machine()}. Medians of {runs} runs after a warm-up, each on a fresh copy; "
             "peak resident memory from `/usr/bin/time`.", ""]
    lines.append("| data | " + " | ".join(tools) + " |")
    lines.append("|---|" + "---|" * len(tools))
    for set_name, r in results.items():
        cells = []
        for t in tools:
            if t not in r:
                cells.append("")
                continue
            m, peak = r[t]
            if m is None:
                cells.append(f"failed: {peak}")
                continue
            cell = f"{m * 1000:.2f} ms"
            if t != "cp":
                cell += f" ({m / r['cp'][0]:.1f}× cp"
                if t != "fieldsplit":
                    cell += f", {m / r['fieldsplit'][0]:.1f}× fieldsplit"
                cell += ")"
            if peak:
                cell += f", {peak / 1024:.1f} MiB"
            cells.append(cell)
        lines.append(f"| {set_name} | " + " | ".join(cells) + " |")
    lines.append("")
    for name, (note, ok) in mapping.items():
        lines.append(f"- {name}: {note}; outputs {'checked equal to fieldsplit' if ok else 'differ: not timed'}.")
    if counts:
        h = 400 if not args.quick else 40
        lines.append(f"- System calls for one split of an h-row frame (h = {h}): "
                     f"{counts.get('read', 0)} reads, {counts.get('write', 0)} writes; all calls: "
                     + ", ".join(f"{c} {n}" for c, n in sorted(counts.items())) + ".")
    if tree_counts:
        lines.append("- System calls for the tree: "
                     + ", ".join(f"{c} {n}" for c, n in sorted(tree_counts.items())) + ".")
    lines += scale_lines(scale, args.million)
    md = os.path.join(args.out, "results.md")
    with open(md, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {md}")
    plot(args, results, tools)


def plot(args, results, tools):
    if not which("gnuplot"):
        print("gnuplot not installed: no plot")
        return
    dat = os.path.join(args.out, "plot.dat")
    with open(dat, "w") as f:
        f.write("data " + " ".join(f'"{t}"' for t in tools) + "\n")
        for set_name, r in results.items():
            f.write(f'"{set_name}" ' + " ".join(
                f"{r[t][0] * 1000:.4f}" if t in r and r[t][0] is not None else "NaN" for t in tools) + "\n")
    png = os.path.join(args.out, "plot.png")
    script = f"""
set terminal pngcairo size 1000,500 font ",10"
set output "{png}"
set title "Median time per run (ms, log scale); lower is better"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set ylabel "ms"
set key outside right
set xtics rotate by -15
plot for [i=2:{len(tools) + 1}] "{dat}" using i:xtic(1) title columnhead(i)
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    print(f"wrote {png}")


if __name__ == "__main__":
    main()
