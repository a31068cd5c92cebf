#!/usr/bin/env python3
"""fieldsplit on NFS v4.2 and SMB 3.1.1 in a qemu guest (the test suite's
lab), beside the floor (share_floor.c: the least a split can do, each
output flushed to the server's stable storage before its rename) on the
same share and on the guest's local tmpfs; with the
round trips each cost per frame: NFS COMPOUNDs as the server counted them,
by operation, and SMB requests as the client counted them.

    shares.py --fieldsplit PROGRAM [--frames N] [--runs R]

Writes nothing outside its temporary folder; prints a Markdown table. Runs
as root, where the suite's guests can boot, with a C compiler for the floor.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "labs"))
import guest as lab  # noqa: E402

# NFS v4 operation numbers (RFC 7530, 8881, 7862) of the ones a split uses.
OPS = {3: "ACCESS", 4: "CLOSE", 5: "COMMIT", 9: "GETATTR", 11: "LINK", 12: "LOCK", 14: "LOCKU",
       15: "LOOKUP", 18: "OPEN", 25: "READ", 26: "READDIR", 28: "REMOVE", 29: "RENAME",
       34: "SETATTR", 38: "WRITE", 39: "RELEASE_LOCKOWNER", 45: "FREE_STATEID",
       55: "TEST_STATEID", 8: "DELEGRETURN", 10: "GETFH", 22: "PUTFH", 24: "PUTROOTFH",
       31: "RESTOREFH", 32: "SAVEFH", 53: "SEQUENCE", 21: "OPEN_DOWNGRADE", 13: "LOCKT"}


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
        floor = os.path.join(work, "share_floor")
        subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "share_floor.c")], check=True)
        with open(os.path.join(HERE, "..", "labs", "shares.sh")) as f:
            shares = f.read()
        with open(os.path.join(HERE, "share_speed.py")) as f:
            speed = f.read()
        then = shlex.join(["python3", "/lab/speed.py", "--labs", os.path.join(HERE, "..", "labs"),
                           "--program", os.path.abspath(args.fieldsplit), "--floor", floor,
                           "--frames", str(args.frames), "--runs", str(args.runs)])
        result = guest.run("env SUITE=true SHARES='nfs4 smb' THEN=/lab/then.sh sh /lab/shares.sh\n",
                           timeout=3600, files={"shares.sh": shares, "speed.py": speed,
                                                "then.sh": then + "\n"})
        times, trips, ops = {}, {}, {}
        for line in result.log.splitlines():
            words = line.split()
            if words[:1] == ["time"]:
                times[(words[1], words[2])] = float(words[3])
            elif words[:1] == ["trips"]:
                trips[(words[1], words[2])] = int(words[3]) / args.frames
                ops[(words[1], words[2])] = dict(w.split(":") for w in words[4:])
        if not times:
            print(result)
            return 1
        print(f"{args.frames} frames 320x400 in {args.frames // 20} folders, median of {args.runs} runs, "
              "each on a fresh tree; round trips per frame from the last run.")
        print()
        print("| where | fieldsplit | floor | time against the floor | round trips per frame "
              "| the floor's | against the floor |")
        print("|---|---|---|---|---|---|---|")
        for where, label, unit in (("/run/local", "the guest's tmpfs", None),
                                   ("/shares/nfs4", "NFS v4.2", "COMPOUNDs"),
                                   ("/shares/smb", "SMB 3.1.1", "requests")):
            f, c = times[(where, "fieldsplit")], times[(where, "floor")]
            row = f"| {label} | {f:.2f} s | {c:.2f} s | {f / c:.2f}x |"
            if unit:
                t, b = trips[(where, "fieldsplit")], trips[(where, "floor")]
                row += f" {t:.1f} {unit} | {b:.1f} | {t / b:.2f}x |"
            else:
                row += " | | |"
            print(row)
        print()
        # NFS operations come as numbers, SMB commands as names.
        for where, what, name in (("/shares/nfs4", "NFS v4.2 operations", lambda op: OPS.get(int(op), op)),
                                  ("/shares/smb", "SMB 3.1.1 commands", str)):
            for tool in ("fieldsplit", "floor"):
                calls = {name(op): int(n) for op, n in ops[(where, tool)].items()}
                print(f"{what} per frame, {tool}:",
                      ", ".join(f"{op} {n / args.frames:.1f}" for op, n in sorted(calls.items())))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
