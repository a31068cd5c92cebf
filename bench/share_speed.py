#!/usr/bin/env python3
"""Runs inside the shares guest: fieldsplit and the floor (share_floor, the
least a split can do) on the guest's tmpfs, NFS v4.2 and SMB, each on a
fresh tree; and, for the last run of each, the round trips it cost: NFS
COMPOUNDs and operations as the server counted them, SMB requests and
commands as the client counted them.

    share_speed.py --labs DIR --program PROGRAM --floor FLOOR --frames N --runs R

Prints "time WHERE TOOL SECONDS" and "trips WHERE TOOL N [OP:N ...]" lines.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time


def nfs_counts():
    """(COMPOUNDs, [count per NFS v4 operation]) the server has answered."""
    trips, ops = 0, []
    with open("/proc/net/rpc/nfsd") as f:
        for line in f:
            words = line.split()
            if words[0] == "proc4":
                trips = int(words[3])
            elif words[0] == "proc4ops":
                ops = [int(n) for n in words[2:]]
    return trips, ops


def smb_counts():
    """(requests, {command: count}) the client has sent, over every share."""
    total, commands = 0, {}
    with open("/proc/fs/cifs/Stats") as f:
        for line in f:
            words = line.split()
            if words[:1] == ["SMBs:"]:
                total += int(words[1])
            elif len(words) >= 3 and words[0].endswith(":") and words[2] in ("total", "sent"):
                name = words[0][:-1]
                commands[name] = commands.get(name, 0) + int(words[1])
    return total, commands


def timed(words, cwd):
    start = time.monotonic()
    subprocess.run(words, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--labs", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--runs", type=int, required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.labs)
    from frames import frame, put  # noqa: E402

    os.makedirs("/run/local", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/local"], check=True)
    tools = {"fieldsplit": [args.program, "t"], "floor": [args.floor, "t"]}
    for where in ("/run/local", "/shares/nfs4", "/shares/smb"):
        times = {tool: [] for tool in tools}
        for r in range(args.runs):
            for tool, words in tools.items():
                src = os.path.join(where, "src")
                shutil.rmtree(src, ignore_errors=True)
                for i in range(args.frames):
                    put(os.path.join(src, "t", f"d{i // 20:02}", f"f{i:03}.bmp"), frame(320, 400, i))
                subprocess.run(["sync"], check=True)  # the tree's own writes counted apart
                nfs, smb = nfs_counts(), smb_counts()
                times[tool].append(timed(words, src))
                if r == args.runs - 1 and where == "/shares/nfs4":
                    trips, ops = nfs_counts()
                    ops = [b - a for a, b in zip(nfs[1], ops)]
                    print("trips", where, tool, trips - nfs[0],
                          " ".join(f"{i}:{n}" for i, n in enumerate(ops) if n))
                elif r == args.runs - 1 and where == "/shares/smb":
                    total, commands = smb_counts()
                    print("trips", where, tool, total - smb[0],
                          " ".join(f"{name}:{n - smb[1].get(name, 0)}" for name, n in commands.items()
                                   if n != smb[1].get(name, 0)))
                shutil.rmtree(src)
        for tool, t in times.items():
            print("time", where, tool, sorted(t)[len(t) // 2])


if __name__ == "__main__":
    main()
