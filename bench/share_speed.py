#!/usr/bin/env python3
"""Runs inside the shares guest: fieldsplit and cp -r on the guest's tmpfs,
NFS v4.2 and SMB, and the NFS v4 operations the server saw for the last run.

    share_speed.py --labs DIR --program PROGRAM --frames N --runs R

Prints "time WHERE TOOL SECONDS" lines and one "calls OP:N ..." line.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time


def ops():
    with open("/proc/net/rpc/nfsd") as f:
        for line in f:
            if line.startswith("proc4ops"):
                return [int(n) for n in line.split()[2:]]
    return []


def timed(words, cwd):
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    subprocess.run(words, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--labs", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--runs", type=int, required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.labs)
    from frames import frame, put  # noqa: E402

    os.makedirs("/run/local", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/local"], check=True)
    for where in ("/run/local", "/shares/nfs4", "/shares/smb"):
        times = {"fieldsplit": [], "cp -r": []}
        for r in range(args.runs):
            src = os.path.join(where, "src")
            shutil.rmtree(src, ignore_errors=True)
            for i in range(args.frames):
                put(os.path.join(src, "t", f"d{i // 20:02}", f"f{i:03}.bmp"), frame(320, 400, i))
            shutil.rmtree(os.path.join(where, "copy"), ignore_errors=True)
            times["cp -r"].append(timed(["cp", "-r", "t", "../copy"], src))
            before = ops()
            times["fieldsplit"].append(timed([args.program, "t"], src))
            after = ops()
            if where == "/shares/nfs4" and r == args.runs - 1:
                calls = [b - a for a, b in zip(before, after)]
                print("calls", " ".join(f"{i}:{n}" for i, n in enumerate(calls) if n))
            shutil.rmtree(src)
            shutil.rmtree(os.path.join(where, "copy"))
        for tool, t in times.items():
            print("time", where, tool, sorted(t)[len(t) // 2])


if __name__ == "__main__":
    main()
