#!/usr/bin/env python3
"""Inside a guest whose shares.sh made network namespaces a and b: two NFS
clients, each with its own mount of the one export, run fieldsplit on one
tree at once, and a writer's lock on one client refuses the other's pass.

    two_clients.py FIELDSPLIT FIELDSPLIT_HOLD VERSION...   (VERSION: 4.2; 3 needs an
    rpc.statd in each client's namespace, which this lab does not start)

Prints '<N> passed, <M> failed' last.
"""

import os
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "labs"))
from frames import frame, halves, put, snapshot  # noqa: E402
from two_writers import TwoWriters  # noqa: E402

PROGRAM, HOLD = sys.argv[1], sys.argv[2]
SERVER = {"a": "10.9.1.1", "b": "10.9.2.1"}
failures = []
passed = 0


def client(name, version, command, **kw):
    """A command on client name, inside its own mount of the export at /mnt/NAME."""
    where = "127.0.0.1:/exports/nfs" if version == "3" else "127.0.0.1:/"
    export = where.replace("127.0.0.1", SERVER[name])
    # A host name of its own: the server tells NFS clients apart by it, and
    # two clients under one name would share (and lose) each other's locks.
    script = (f"hostname client-{name} && mkdir -p /shares/{name} && "
              f"mount -t nfs -o vers={version} {export} /shares/{name} && "
              f"cd /shares/{name}/two && exec {command}")
    return subprocess.Popen(["ip", "netns", "exec", name, "unshare", "--uts", "sh", "-c", script],
                            **kw)


def check(what, ok, detail=""):
    global passed
    if ok:
        passed += 1
        print(f"ok: {what}")
    else:
        failures.append(what)
        print(f"FAILED: {what} {detail}")


def whole_tree_is_exact(top):
    """Every output, final or pending, is exactly the one its source gives."""
    files = snapshot(top)
    bad = []
    for rel, data in files.items():
        name = rel[:-1] if rel.endswith(".bmp2") else rel
        for parity, ending in enumerate((".even.bmp", ".odd.bmp")):
            source = files.get(name[: -len(ending)] + ".bmp") if name.endswith(ending) else None
            if source is not None and halves(source)[parity] != data:
                bad.append(rel)
    return bad


for version in sys.argv[3:]:
    export = "/exports/nfs"
    top = os.path.join(export, "two")
    subprocess.run(["rm", "-rf", top], check=True)
    for d in range(2):
        for i in range(30):
            put(os.path.join(top, f"d{d}", f"f{i:02}.bmp"), frame(160, 120, d * 30 + i))
    # Contents alone miss two writers that write the same bytes: the watcher
    # sees one output open for writing in both runs at once.
    with TwoWriters([os.path.basename(PROGRAM)[:15]], {"nfs", "nfs4"}) as watch:
        runs = [client(c, version, f"{shlex.quote(PROGRAM)} d0 && {shlex.quote(PROGRAM)} d1",
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for c in ("a", "b")]
        outs = [r.communicate(timeout=600)[0].decode(errors="replace") for r in runs]
    check(f"v{version}: no output is written by both runs at once", not watch.seen and watch.samples > 0,
          f"{watch.seen} in {watch.samples} samples")
    # Each run may find the other's files taken or held; nothing else.
    lines = [line for out in outs for line in out.replace("\r", "").split("\n") if line]
    check(f"v{version}: runs at once report only refusals",
          all(line.startswith(("Couldn't rename ", "Couldn't create: ")) for line in lines),
          "\n".join(lines[:10]))
    bad = whole_tree_is_exact(top)
    check(f"v{version}: runs at once never mix or cut an output", not bad, " ".join(bad[:10]))

    # One folder from both at once, again and again: an output is held from
    # its creation to its final name, so neither run ever loses the other's
    # (a claim that empties it, a failed split that removes it), and a run
    # that ends with status 0 leaves every frame both its whole final outputs.
    lost = []
    for trial in range(10):
        subprocess.run(["rm", "-rf", top], check=True)
        sources = {f"f{i:02}": frame(160, 120, 100 + i) for i in range(30)}
        for stem, data in sources.items():
            put(os.path.join(top, "t", stem + ".bmp"), data)
        runs = [client(c, version, f"{shlex.quote(PROGRAM)} t", stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT) for c in ("a", "b")]
        for r in runs:
            r.communicate(timeout=600)
        ended_well = any(r.returncode == 0 for r in runs)
        files = snapshot(os.path.join(top, "t"))
        for stem, data in sources.items():
            halves_of = halves(data)
            final = [files.get(stem + ending) == halves_of[i] for i, ending in enumerate((".even.bmp", ".odd.bmp"))]
            present = [final[i] or (stem + ending + "2") in files for i, ending in enumerate((".even.bmp", ".odd.bmp"))]
            if present[0] != present[1] or (ended_well and not all(final)):
                lost.append(f"trial {trial} {stem} (statuses {[r.returncode for r in runs]})")
    check(f"v{version}: runs at once over one folder never lose an output", not lost, " ".join(lost[:10]))

    # A writer's lock on a refuses b's pass; released, the pass renames it.
    subprocess.run(["rm", "-rf", top], check=True)
    source = frame(64, 40, 7)
    even, odd = halves(source)
    put(os.path.join(top, "f.even.bmp2"), even)
    put(os.path.join(top, "f.odd.bmp2"), odd)
    holder = client("a", version, f"{shlex.quote(HOLD)} f.even.bmp2 write", stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE)
    said = b""
    deadline = time.monotonic() + 60
    while b"held" not in said and time.monotonic() < deadline:
        chunk = holder.stdout.read(1)
        if not chunk:
            break
        said += chunk
    check(f"v{version}: the writer on a holds its lock", b"held" in said)
    r = client("b", version, f"{shlex.quote(PROGRAM)} '*.bmp2'", stdout=subprocess.PIPE)
    out = r.communicate(timeout=120)[0].decode(errors="replace").replace("\r", "")
    check(f"v{version}: b's pass refuses a's held output",
          r.returncode == 2 and out == "\nCouldn't rename .\\f.even.bmp2\n", repr(out))
    now = snapshot(top)
    check(f"v{version}: the held output is untouched, the other renamed",
          now == {"f.even.bmp2": even, "f.odd.bmp": odd}, str(sorted(now)))
    holder.stdin.close()
    holder.wait(timeout=60)
    r = client("b", version, f"{shlex.quote(PROGRAM)} '*.bmp2'", stdout=subprocess.PIPE)
    r.communicate(timeout=120)
    check(f"v{version}: released, b's pass renames it",
          r.returncode == 0 and snapshot(top) == {"f.even.bmp": even, "f.odd.bmp": odd})

# The watcher's control: one file written from both clients is seen. Each
# writer says when it has written, and holds the file until told to end.
WRITER = ("import ctypes, os, sys; ctypes.CDLL(None).prctl(15, b'two-writers'); "
          "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644); os.write(fd, b'x' * 64); "
          "print('written', flush=True); sys.stdin.read()")
for version in sys.argv[3:]:
    subprocess.run(["rm", "-rf", os.path.join("/exports/nfs", "two")], check=True)
    os.makedirs(os.path.join("/exports/nfs", "two"))
    with TwoWriters(["two-writers"], {"nfs", "nfs4"}) as watch:
        writers = [client(c, version, shlex.join(["python3", "-c", WRITER, "one"]), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE) for c in ("a", "b")]
        said = [w.stdout.readline() for w in writers]
        sampled = watch.samples
        while watch.samples < sampled + 3:
            time.sleep(0.05)
        for w in writers:
            w.stdin.close()
            w.wait(timeout=60)
    check(f"v{version}: the watcher sees one file written from both clients",
          said == [b"written\n"] * 2 and len(watch.seen) == 1, f"{said} {watch.seen}")

print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
