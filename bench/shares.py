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
import shlex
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
        with open(os.path.join(HERE, "share_speed.py")) as f:
            speed = f.read()
        then = shlex.join(["python3", "/lab/speed.py", "--labs", os.path.join(HERE, "..", "labs"),
                           "--program", os.path.abspath(args.fieldsplit),
                           "--frames", str(args.frames), "--runs", str(args.runs)])
        result = guest.run("env SUITE=true SHARES='nfs4 smb' THEN=/lab/then.sh sh /lab/shares.sh\n",
                           timeout=3600, files={"shares.sh": shares, "speed.py": speed,
                                                "then.sh": then + "\n"})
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
