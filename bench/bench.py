#!/usr/bin/env python3
"""Times fieldsplit against the copy floor and the tools users would otherwise pick.

Generates its data deterministically, checks that every peer's two outputs hold
exactly fieldsplit's rows, then times all commands side by side, alternating
them round by round, each run on a fresh copy of the data. Writes a Markdown
table and an SVG plot. Standard library only; peers are used where installed.
"""

import argparse
import html
import math
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys

from cluster_rows import slurm_rows
from common import HERE, bmp_bytes, fresh, machine, make_tree, peak_kib, run_timed, which, write_file
from directories import directory_scale, scale_lines
from finish_cost import finish_cost, report_cost
from flush_cost import flush_cost
from held_cost import held_cost
from rename_cost import rename_cost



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
    ap.add_argument("--fieldsplit")
    ap.add_argument("--plot", metavar="RESULTS_MD",
                    help="only draw OUT/plot.svg again, from the first table of a results.md it wrote")
    ap.add_argument("--out", required=True, help="folder for data, results.md and plot.svg")
    ap.add_argument("--quick", action="store_true", help="small data, one round: proves the bench works")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--pillow-python", default="/usr/bin/python3")
    ap.add_argument("--dynamic", help="the same program linked dynamically: its cost per run is timed too")
    ap.add_argument("--million", action="store_true",
                    help="add a directory of 1,000,000 frames to the large-directory rows, or with "
                         "--finish-cost the finish's look over a complete tree of 1,000,000 (minutes)")
    ap.add_argument("--directories-only", action="store_true",
                    help="only the large-directory and depth rows")
    ap.add_argument("--sizes", help="entries of the large-directory rows, comma-separated; with "
                    "--flush-cost, one folder of 4x2 frames of each size")
    ap.add_argument("--rename-cost", metavar="BEFORE",
                    help="time the finishing pass: this build against BEFORE, one without the "
                         "change to measure, on the tree and the largest directory of --sizes")
    ap.add_argument("--finish-cost", metavar="FIELDSPLIT-FINISH",
                    help="the tree killed halfway, finished by FIELDSPLIT-FINISH, beside a fresh "
                         "parallel run over the folders that were left")
    ap.add_argument("--report-cost", metavar="FIELDSPLIT-FINISH",
                    help="the finish's report over a read-only folder of whole pending pairs, at "
                         "2,500 and 20,000 frames: its cost per frame at each size")
    ap.add_argument("--flush-cost", metavar="BEFORE", nargs="?", const="",
                    help="the durable finish on a disk of its own, alone and beside another writer: "
                         "this build against BEFORE, a command line without the flushes (by "
                         "default the fault build beside FIELDSPLIT with its outputs left "
                         "unflushed), alone and followed by one syncfs; needs root")
    ap.add_argument("--flush-earlier", metavar="FIELDSPLIT",
                    help="with --flush-cost: also another build of the program, in the same rounds")
    ap.add_argument("--held-cost", metavar="BEFORE",
                    help="holding each directory: this build against BEFORE, one that reaches "
                         "entries by their paths, on the tree and the largest directory of --sizes")
    ap.add_argument("--slurm", action="store_true",
                    help="the tree through a private Slurm cluster of 4 nodes of 2 CPUs, packed and "
                         "one task per folder, beside xargs with the same parallelism "
                         "(needs root, slurm-wlm, munge)")
    ap.add_argument("--slurm-old", metavar="SCRIPTS",
                    help="with --slurm: also the cluster scripts in the folder SCRIPTS, packed")
    args = ap.parse_args()
    if args.plot:
        plot(args.out, *results_of(args.plot))
        return
    if not args.fieldsplit:
        ap.error("--fieldsplit is needed")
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
    # One benchmark of its own, where its flag asks for it; the comparison
    # with the peers otherwise.
    rounds = 1 if args.quick else args.runs
    chosen = [
        (args.slurm, lambda: slurm_rows(fieldsplit, args.out, rounds, args.quick, args.slurm_old)),
        (args.finish_cost, lambda: finish_cost(os.path.abspath(args.finish_cost), fieldsplit, args.out,
                                               rounds, args.quick, args.million)),
        (args.report_cost, lambda: report_cost(os.path.abspath(args.report_cost), args.out,
                                               rounds, args.quick)),
        (args.flush_cost is not None, lambda: flush_cost(args.flush_cost or None, fieldsplit, args.out,
                                                         1 if args.quick else runs, args.quick,
                                                         args.flush_earlier and os.path.abspath(args.flush_earlier),
                                                         sizes if args.sizes else ())),
        (args.held_cost, lambda: held_cost(os.path.abspath(args.held_cost), fieldsplit, args.out,
                                           max(sizes), 1 if args.quick else runs, args.quick)),
        (args.rename_cost, lambda: rename_cost(os.path.abspath(args.rename_cost), fieldsplit, args.out,
                                               max(sizes), 1 if args.quick else runs, args.quick)),
        (args.directories_only, lambda: directories_only(fieldsplit, args, sizes, depth)),
    ]
    for wanted, benchmark in chosen:
        if wanted:
            benchmark()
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


def directories_only(fieldsplit, args, sizes, depth):
    rows = directory_scale(fieldsplit, args.out, sizes, depth)
    md = os.path.join(args.out, "directories.md")
    with open(md, "w") as f:
        f.write("\n".join(scale_lines(rows, args.million)[2:]) + "\n")
    print(f"wrote {md}")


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
    plot(args.out, results, tools)


# One colour per tool, in the order of the table's columns.
COLOURS = ["#9400d3", "#009e73", "#56b4e9", "#e69f00", "#f0e442", "#0072b2", "#e51e10", "#555555"]


def plot(out, results, tools):
    """plot.svg: each data set a group of bars, one per tool, on a log scale,
    each group's name centred under its own bars."""
    width, height, font = 1000, 500, 12
    left, right, top, bottom = 70, 190, 40, 60
    plot_w, plot_h = width - left - right, height - top - bottom
    values = [m * 1000 for r in results.values() for m, _ in r.values() if m]
    if not values:
        return
    low = 10 ** math.floor(math.log10(min(values)))
    high = 10 ** math.ceil(math.log10(max(values)))

    def y(ms):
        return top + plot_h * (1 - math.log10(ms / low) / math.log10(high / low))

    def text(x, y_, words, anchor="middle", size=font, extra=""):
        return (f'<text x="{x:.1f}" y="{y_:.1f}" font-size="{size}" text-anchor="{anchor}"{extra}>'
                f'{html.escape(words)}</text>')

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" font-family="DejaVu Sans, Arial, sans-serif">',
             f'<rect width="{width}" height="{height}" fill="white"/>',
             text(left + plot_w / 2, top / 2 + font / 2, "Median time per run (ms, log scale); lower is better")]
    decade = low
    while decade <= high:
        parts.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(decade):.1f}" y2="{y(decade):.1f}" '
                     f'stroke="#dddddd"/>')
        parts.append(text(left - 6, y(decade) + font / 3, f"{decade:g}", anchor="end"))
        decade *= 10
    parts.append(text(18, top + plot_h / 2, "ms", extra=f' transform="rotate(-90 18 {top + plot_h / 2:.1f})"'))
    group = plot_w / len(results)
    bar = group * 0.8 / len(tools)
    for g, (set_name, r) in enumerate(results.items()):
        start = left + g * group + group * 0.1
        for t, tool in enumerate(tools):
            m = r.get(tool, (None, None))[0]
            x = start + t * bar
            if tool in r and not m:
                cx, cy = x + bar / 2 + 4, top + plot_h - 6
                parts.append(text(cx, cy, "failed", anchor="start", size=10,
                                  extra=f' fill="#555555" transform="rotate(-90 {cx:.1f} {cy:.1f})"'))
            elif m:
                parts.append(f'<rect x="{x:.1f}" y="{y(m * 1000):.1f}" width="{bar:.1f}" '
                             f'height="{top + plot_h - y(m * 1000):.1f}" fill="{COLOURS[t % len(COLOURS)]}" '
                             f'stroke="black" stroke-width="0.5"><title>{html.escape(tool)}: '
                             f'{m * 1000:.2f} ms</title></rect>')
        # The name on as many lines as the group's width needs, under its centre.
        lines, line = [], ""
        for word in set_name.split():
            if line and len(line) + 1 + len(word) > group / (font * 0.6):
                lines.append(line)
                line = word
            else:
                line = f"{line} {word}".strip()
        lines.append(line)
        centre = left + g * group + group / 2
        for i, words in enumerate(lines):
            parts.append(text(centre, top + plot_h + font * 1.6 + i * font * 1.2, words))
    parts.append(f'<rect x="{left}" y="{top}" width="{plot_w}" height="{plot_h}" fill="none" stroke="black"/>')
    for t, tool in enumerate(tools):
        ly = top + 10 + t * font * 1.6
        parts.append(f'<rect x="{width - right + 20}" y="{ly:.1f}" width="24" height="{font}" '
                     f'fill="{COLOURS[t % len(COLOURS)]}" stroke="black" stroke-width="0.5"/>')
        parts.append(text(width - right + 52, ly + font - 2, tool, anchor="start"))
    parts.append("</svg>")
    svg = os.path.join(out, "plot.svg")
    with open(svg, "w") as f:
        f.write("\n".join(parts) + "\n")
    print(f"wrote {svg}")


def results_of(md):
    """The medians of a results.md that this bench wrote, as it holds them:
    {set: {tool: (seconds, None), or (None, why) where the tool failed}}, tools."""
    with open(md) as f:
        rows = [line.strip().strip("|").split("|") for line in f if line.startswith("| ")]
    tools = [c.strip() for c in rows[0][1:]]
    results = {}
    for row in rows[1:]:
        if row[0].strip() == "data":
            break  # the next table
        results[row[0].strip()] = {
            t: (float(m.group(1)) / 1000, None) if m else (None, cell.strip())
            for t, cell in zip(tools, row[1:]) if cell.strip()
            for m in [re.match(r"\s*([\d.]+) ms", cell)]}
    return results, tools


if __name__ == "__main__":
    main()

