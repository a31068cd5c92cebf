#!/usr/bin/env python3
"""Inside a guest whose shares.sh has mounted the shares: what reached the
server of each output, counted by the client. Each tool (the program, and
the floor where given) splits a fresh folder of frames on each share.

- SMB: the client's command counts (/proc/fs/cifs/Stats); each output must
  cost at least one FLUSH, the one request that reaches the server's stable
  storage (syncfs and a folder's fsync send none).
- NFS: the client's calls by operation (/proc/self/mountstats), and from the
  client's trace events, the outputs whose data the server took as stable:
  every write answered FILE_SYNC or DATA_SYNC, or a COMMIT answered after
  the last one that was not.

    flush_counts.py --labs DIR --program PROGRAM [--floor FLOOR]
                    [--frames N] [--wide SHARE:N] SHARE...

--wide SHARE:N adds a run of the program alone over one folder of N frames
on SHARE. Prints one line per run:
  counts SHARE TOOL FRAMES OUTPUTS STABLE OP:N ...
where STABLE is the outputs found on stable storage (SMB: the FLUSHes sent,
NFS: the outputs whose data the server took as stable).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

TRACE = "/sys/kernel/tracing"
NFS_EVENTS = ("nfs/nfs_writeback_done", "nfs/nfs_commit_done")


def smb_counts():
    """{command: count} the client has sent, over every SMB share."""
    counts = {}
    with open("/proc/fs/cifs/Stats") as f:
        for line in f:
            words = line.split()
            if len(words) >= 3 and words[0].endswith(":") and words[2] in ("total", "sent"):
                counts[words[0][:-1]] = counts.get(words[0][:-1], 0) + int(words[1])
    return counts


def nfs_counts(where):
    """{operation: calls sent} of the NFS mount at where."""
    counts, mine = {}, False
    with open("/proc/self/mountstats") as f:
        for line in f:
            if line.startswith("device "):
                mine = f" mounted on {where} " in line
            elif mine:
                m = re.match(r"\s+([A-Z_]+): (\d+) ", line)
                if m:
                    counts[m.group(1)] = int(m.group(2))
    return counts


def tracing(on):
    if not os.path.isdir(os.path.join(TRACE, "events")):
        subprocess.run(["mount", "-t", "tracefs", "tracefs", TRACE], check=True)
    if on:
        with open(os.path.join(TRACE, "buffer_size_kb"), "w") as f:
            f.write("8192")
        with open(os.path.join(TRACE, "trace"), "w") as f:
            f.write("")
    for event in NFS_EVENTS:
        with open(os.path.join(TRACE, "events", event, "enable"), "w") as f:
            f.write("1" if on else "0")


def stable_nfs_outputs(fileids):
    """How many of fileids had all their data answered stable."""
    last_unstable, written = {}, set()
    with open(os.path.join(TRACE, "trace")) as f:
        for n, line in enumerate(f):
            m = re.search(r"fileid=[0-9a-f]+:[0-9a-f]+:(\d+)", line)
            if not m or int(m.group(1)) not in fileids:
                continue
            fileid = int(m.group(1))
            # A write's status is the count it wrote: only one below 0 failed.
            error = re.search(r"error=(-?\d+)", line)
            if error and int(error.group(1)) < 0:
                continue
            if "nfs_writeback_done" in line:
                written.add(fileid)
                if "stable=UNSTABLE" in line:
                    last_unstable[fileid] = True
            elif "nfs_commit_done" in line:
                last_unstable.pop(fileid, None)
    return len([i for i in fileids if i in written and i not in last_unstable])


def run(share, where, tool, words, frames, per_folder, frame, put):
    top = os.path.join(where, "counts")
    shutil.rmtree(top, ignore_errors=True)
    # Small frames, and a few whose outputs take more than one write to the
    # server (past the 256 KiB the NFS client sends at once), so that their
    # data is committed apart.
    for i in range(frames):
        size = (640, 480) if i < 4 else (32, 16)
        put(os.path.join(top, "t", f"d{i // per_folder:02}", f"f{i:04}.bmp"), frame(*size, i))
    subprocess.run(["sync"], check=True)  # the tree's own writes counted apart
    smb = share == "smb"
    before = smb_counts() if smb else nfs_counts(where)
    if not smb:
        tracing(True)
    subprocess.run(words + ["t"], cwd=top, check=True, stdout=subprocess.DEVNULL)
    after = smb_counts() if smb else nfs_counts(where)
    outputs = {}
    for folder, _, names in os.walk(os.path.join(top, "t")):
        for name in names:
            if name.endswith((".even.bmp", ".odd.bmp")):
                outputs[os.stat(os.path.join(folder, name)).st_ino] = name
    if smb:
        stable = after.get("Flushes", 0) - before.get("Flushes", 0)
    else:
        tracing(False)
        stable = stable_nfs_outputs(set(outputs))
    ops = {op: n - before.get(op, 0) for op, n in after.items() if n != before.get(op, 0)}
    print("counts", share, tool, frames, len(outputs), stable,
          " ".join(f"{op}:{n}" for op, n in sorted(ops.items())), flush=True)
    shutil.rmtree(top)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--labs", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--floor")
    ap.add_argument("--frames", type=int, default=40)
    ap.add_argument("--wide", action="append", default=[])
    ap.add_argument("shares", nargs="+")
    args = ap.parse_args()
    sys.path.insert(0, args.labs)
    from frames import frame, put  # noqa: E402

    tools = [("fieldsplit", [args.program])] + ([("floor", [args.floor])] if args.floor else [])
    for share in args.shares:
        for tool, words in tools:
            run(share, f"/shares/{share}", tool, words, args.frames, 20, frame, put)
    for wide in args.wide:
        share, frames = wide.split(":")
        run(share, f"/shares/{share}", "fieldsplit", [args.program], int(frames), int(frames), frame, put)


if __name__ == "__main__":
    main()
