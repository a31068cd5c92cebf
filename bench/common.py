"""What every benchmark shares: the frames it makes, timing, fresh copies,
and the tables it writes. Standard library only."""

import os
import platform
import resource
import shlex
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "labs"))
from frames import frame as bmp_bytes  # noqa: E402,F401  the one frame maker


def which(name):
    return shutil.which(name)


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


def run_timed_usage(command, cwd):
    """run_timed, and the system seconds and the voluntary and involuntary
    context switches of command and of everything it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    elapsed, status, err = run_timed(command, cwd)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    usage = (after.ru_stime - before.ru_stime, after.ru_nvcsw - before.ru_nvcsw,
             after.ru_nivcsw - before.ru_nivcsw)
    return elapsed, usage, status, err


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


def peak_kib(command, cwd):
    # A plain command is measured itself; a pipeline needs the shell, whose own
    # resident size then sets a floor of about 1.4 MiB.
    plain = not any(c in command for c in "|;&<>'\"$")
    words = shlex.split(command) if plain else ["sh", "-c", command]
    return timed_peak(words, cwd)[1]


def remove_tree(path):
    subprocess.run(["rm", "-rf", path], check=True)


def write_table(out, name, lines):
    """Writes the lines as out/name and shows them."""
    md = os.path.join(out, name)
    with open(md, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"wrote {md}")


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_tree(root, dirs, per, w, h):
    """The tree set under root/tree/t; returns its name."""
    for d in range(dirs):
        for f in range(per):
            write_file(os.path.join(root, "tree", "t", f"d{d:02}", f"f{f:03}.bmp"),
                       bmp_bytes(w, h, d * per + f))
    return f"tree of {dirs * per} frames {w}x{h}"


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
