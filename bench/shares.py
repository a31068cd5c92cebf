#!/usr/bin/env python3
"""fieldsplit and cp -r on NFS v4.2 and SMB 3.1.1 in a qemu guest (the test
suite's lab), beside the same on the guest's local tmpfs; and the calls the
NFS server saw per frame, by operation.

    shares.py --fieldsplit PROGRAM [--frames N] [--runs R]

Writes nothing outside its temporary folder; prints a Markdown table. Runs
as root, where the suite's guests can boot.
"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "labs"))
import guest as lab  # noqa: E402

# NFS v4 operation numbers (RFC 7530, 8881, 7862) of the ones a split uses.
OPS = {3: "ACCESS", 4: "CLOSE", 5: "COMMIT", 9: "GETATTR", 11: "LINK", 12: "LOCK", 14: "LOCKU",
       15: "LOOKUP", 18: "OPEN", 25: "READ", 26: "READDIR", 28: "REMOVE", 29: "RENAME",
       34: "SETATTR", 38: "WRITE", 39: "RELEASE_LOCKOWNER", 45: "FREE_STATEID",
       55: "TEST_STATEID"}

SPEED = r"""
import os, shutil, subprocess, sys, time
sys.path.insert(0, "{support}")
from frames import frame, put
program, frames, runs = "{program}", {frames}, {runs}
def ops():
    for line in open("/proc/net/rpc/nfsd"):
        if line.startswith("proc4ops"):
            return [int(n) for n in line.split()[2:]]
    return []
def timed(words, cwd):
    subprocess.run(["sync"])
    start = time.monotonic()
    subprocess.run(words, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start
os.makedirs("/run/local", exist_ok=True)
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/local"], check=True)
for where in ("/run/local", "/shares/nfs4", "/shares/smb"):
    times = {{"fieldsplit": [], "cp -r": []}}
    for r in range(runs):
        src = os.path.join(where, "src")
        shutil.rmtree(src, ignore_errors=True)
        for i in range(frames):
            put(os.path.join(src, "t", f"d{{i // 20:02}}", f"f{{i:03}}.bmp"), frame(320, 400, i))
        shutil.rmtree(os.path.join(where, "copy"), ignore_errors=True)
        times["cp -r"].append(timed(["cp", "-r", "t", "../copy"], src))
        before = ops()
        times["fieldsplit"].append(timed([program, "t"], src))
        after = ops()
        if where == "/shares/nfs4" and r == runs - 1:
            calls = [b - a for a, b in zip(before, after)]
            print("calls", " ".join(f"{{i}}:{{n}}" for i, n in enumerate(calls) if n))
        shutil.rmtree(src); shutil.rmtree(os.path.join(where, "copy"))
    for tool, t in times.items():
        print("time", where, tool, sorted(t)[len(t) // 2])
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--fieldsplit", required=True)
    ap.add_argument("--frames", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="fieldsplit-share-bench-")
    try:
        guest = lab.Guest(work, memory_mb=2048)
        why = guest.unavailable()
        if why:
            print(f"shares bench not run: {why}")
            return 1
        with open(os.path.join(HERE, "..", "labs", "shares.sh")) as f:
            shares = f.read()
        speed = SPEED.format(support=os.path.join(HERE, "..", "labs"),
                             program=os.path.abspath(args.fieldsplit), frames=args.frames,
                             runs=args.runs)
        result = guest.run("env SUITE=true SHARES='nfs4 smb' THEN=/lab/then.sh sh /lab/shares.sh\n",
                           timeout=3600, files={"shares.sh": shares, "speed.py": speed,
                                                "then.sh": "python3 /lab/speed.py\n"})
        times, calls = {}, {}
        for line in result.log.splitlines():
            words = line.split()
            if words[:1] == ["time"]:
                times[(words[1], " ".join(words[2:-1]))] = float(words[-1])
            elif words[:1] == ["calls"]:
                calls = {int(k): int(v) for k, v in (w.split(":") for w in words[1:])}
        if not times:
            print(result)
            return 1
        print(f"| where | fieldsplit | cp -r | fieldsplit against local | cp -r against local |")
        print("|---|---|---|---|---|")
        local = {tool: times[("/run/local", tool)] for tool in ("fieldsplit", "cp -r")}
        for where, label in (("/run/local", "the guest's tmpfs"), ("/shares/nfs4", "NFS v4.2"),
                             ("/shares/smb", "SMB 3.1.1")):
            f, c = times[(where, "fieldsplit")], times[(where, "cp -r")]
            print(f"| {label} | {f:.2f} s | {c:.2f} s | {f / local['fieldsplit']:.1f}x | "
                  f"{c / local['cp -r']:.1f}x |")
        print()
        print(f"NFS v4.2 operations per frame ({args.frames} frames):",
              ", ".join(f"{OPS.get(op, op)} {n / args.frames:.1f}" for op, n in sorted(calls.items())))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
