#!/usr/bin/env python3
"""fieldsplit-finish, and what a later pass makes of a run killed halfway.

    finish_test.py --fieldsplit PROGRAM --finish FIELDSPLIT-FINISH

The finish command is run as a user runs it, over trees that model what
dead runs leave, alone and beside other finishes and the program.
"""

import argparse
import errno
import fcntl
import os
import random
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "labs"))
import cases  # noqa: E402
import file_system  # noqa: E402
from frames import frame, halves, put, released_late, snapshot, split_tree  # noqa: E402

ARGS = None
RUNNER = []  # what runs the programs: nothing natively, Wine or qemu for another platform's
WINDOWS = False  # the programs are the Windows build's: letter case folds, no * or ? in names


def _started_again(run):
    """Wine, loaded by the rest of the suite, now and then ends a program it
    could not start with status 1 and nothing printed, which neither of ours
    ever does: that start is made again, where both streams were caught."""
    def run_again(command, *args, **kw):
        r = run(command, *args, **kw)
        ours = WINDOWS and list(command[:len(RUNNER)]) == RUNNER and kw.get("capture_output")
        for _ in range(2):
            if not (ours and r.returncode == 1 and not r.stdout and not r.stderr):
                break
            r = run(command, *args, **kw)
        return r
    return run_again


def program(*words):
    return [*RUNNER, ARGS.fieldsplit, *words]


def finisher(*words):
    return [*RUNNER, ARGS.finish, *words]


def native_only(why):
    """For a case that needs what only the native build has."""
    def wrap(case):
        def run(self):
            if RUNNER:
                self.skipTest(why)
            case(self)
        run.__name__, run.__doc__ = case.__name__, case.__doc__
        return run
    return wrap
def heavy(case):
    """For a case that repeats the finish's own kills, races, descriptor
    pressure or depth many times over: left out where FIELDSPLIT_FINISH_HEAVY
    is 0 (the shares in a guest, where each costs up to minutes); every other
    case meets the file system's own answers there."""
    def run(self):
        if os.environ.get("FIELDSPLIT_FINISH_HEAVY") == "0":
            self.skipTest("its trials run on the local file systems")
        case(self)
    run.__name__, run.__doc__ = case.__name__, case.__doc__
    return run


SUMMARY = re.compile(r"^fieldsplit-finish: (\d+) split now, (\d+) renamed, (\d+) complete before, "
                     r"(\d+) still failing(?:, (\d+) pending cop(?:y|ies) removed)?"
                     r"(?:, (\d+) folders? it could not look into)?$")


class OpenWatch:
    """Counts the opens of what it watches (a folder: the folder and every
    file in it) from its making to the call; inotify, through libc."""
    IN_ACCESS, IN_OPEN, IN_NONBLOCK, IN_CLOEXEC = 0x1, 0x20, 0o4000, 0o2000000

    def __init__(self, paths):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        assert self.fd >= 0
        for path in paths:
            assert self.libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_OPEN | self.IN_ACCESS) >= 0

    def opens(self):
        count = 0
        try:
            while True:
                data = os.read(self.fd, 4096)
                at = 0
                while at < len(data):
                    mask, length = int.from_bytes(data[at + 4:at + 8], "little"), int.from_bytes(data[at + 12:at + 16], "little")
                    count += bool(mask & (self.IN_OPEN | self.IN_ACCESS))
                    at += 16 + length
        except BlockingIOError:
            return count
        finally:
            pass

    def close(self):
        os.close(self.fd)


def entries(top):
    """Every entry below top as its kind and contents, opening only regular
    files: a link as its target, a FIFO, socket or device by its kind."""
    found = {}
    for folder, dirs, names in os.walk(top):
        for n in dirs + names:
            if released_late(n):
                continue
            p = os.path.join(folder, n)
            st = os.lstat(p)
            rel = os.path.relpath(p, top)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    found[rel] = ("file", f.read())
            else:
                found[rel] = ("dir" if stat.S_ISDIR(st.st_mode) else "special", b"")
    return found


def whole(data):
    """Whether bytes are a complete output: as long as the header says."""
    return len(data) >= 54 and int.from_bytes(data[2:6], "little") == len(data)


class Finish(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="fieldsplit-finish-")
        self.root = os.path.join(self.work, "t")
        self.frames = {}
        self.runs_log = os.path.join(self.work, "runs")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def frame_at(self, rel, width=5, height=7):
        data = frame(width, height, len(self.frames) + 1)
        put(os.path.join(self.root, rel), data)
        self.frames[rel] = data
        return data

    def expected(self, extra=None):
        return dict(split_tree(self.frames), **(extra or {}))

    def finish(self, *words):
        r = subprocess.run(finisher(*words), capture_output=True, text=True, timeout=600)
        return r, self.counts(r.stdout, r.stderr)

    def counts(self, out, err=""):
        lines = out.splitlines()
        match = SUMMARY.match(lines[-1]) if lines else None
        self.assertIsNotNone(match, out + err)
        return tuple(int(n) for n in match.groups()[:4])

    def copies_removed(self, out):
        """The pending copies the summary says were removed: files, apart
        from the frames counted."""
        return int(SUMMARY.match(out.splitlines()[-1])[5] or 0)

    def assertTree(self, expected, note="", copies=False):
        """The tree holds exactly these files; names what differs, not bytes.
        copies: pending outputs that are byte for byte their final output
        may stand beside it too (what a fieldsplit run leaves when it splits
        a frame that was finished meanwhile: the program never looks at
        final outputs, and its pass refuses their taken names), and so may a
        final output's own outputs."""
        got = snapshot(self.root)
        if copies:
            got = {k: v for k, v in got.items() if not (k.endswith(".bmp2") and expected.get(k[:-1]) == v)}
            # A run that lists a folder after a finish's pass there finds
            # final outputs among the frames, and splits them too.
            for rel, data in expected.items():
                if rel.endswith((".even.bmp", ".odd.bmp")):
                    for suffix, half in zip((".even.bmp", ".odd.bmp"), halves(data)):
                        for name in (rel[:-4] + suffix, rel[:-4] + suffix + "2"):
                            if got.get(name) == half:
                                del got[name]
        self.assertEqual({"missing": sorted(expected.keys() - got.keys()),
                          "unexpected": sorted(got.keys() - expected.keys()),
                          "different": sorted(k for k in got.keys() & expected.keys() if got[k] != expected[k])},
                         {"missing": [], "unexpected": [], "different": []}, note)

    def skipIfClaimLeft(self):
        """Where a rename goes onto an empty claim of the final name, a kill
        between the two leaves the claim there, the whole output pending
        beside it (docs/filesystems.md): a trial that lands there is passed
        over by name."""
        if not file_system.renames_by_claim():
            return
        expected = self.expected()
        left = snapshot(self.root)
        claims = [rel for rel, data in left.items() if rel.endswith((".even.bmp", ".odd.bmp"))
                  and data == b"" and left.get(rel + "2") == expected.get(rel)]
        if claims:
            self.skipTest(f"killed between the claim of {claims[0]} and the rename onto it")

    def split(self, rel):
        subprocess.run(program(os.path.join(self.root, rel)), check=True)

    def test_splits_exactly_the_frames_lacking_and_then_nothing(self):
        for rel in ("new/a.bmp", "new/b.bmp", "new/c.bmp", "half/a.bmp", "half/b.bmp",
                    "half/c.bmp", "done/a.bmp", "top.bmp"):
            self.frame_at(rel)
        for rel in ("half/a.bmp", "done/a.bmp"):
            self.split(rel)
        r, counts = self.finish(self.root)
        self.assertEqual((r.returncode, counts), (0, (6, 0, 2, 0)), r.stdout)
        self.assertEqual(snapshot(self.root), self.expected())
        r, counts = self.finish(self.root)
        self.assertEqual((r.returncode, counts), (0, (0, 0, 8, 0)), r.stdout)

    def test_outputs_of_other_frames_are_never_split(self):
        f = self.frame_at("d/f.bmp")
        self.frame_at("d/g.bmp")
        even, odd = halves(f)
        # f is whole; f.even.bmp was split once before by hand, and it is whole too.
        put(os.path.join(self.root, "d/f.even.bmp"), even)
        put(os.path.join(self.root, "d/f.odd.bmp"), odd)
        ee, eo = halves(even)
        put(os.path.join(self.root, "d/f.even.even.bmp"), ee)
        put(os.path.join(self.root, "d/f.even.odd.bmp"), eo)
        r, counts = self.finish(self.root)
        self.assertEqual((r.returncode, counts), (0, (1, 0, 1, 0)), r.stdout)
        self.assertEqual(snapshot(self.root), self.expected(
            {"d/f.even.even.bmp": ee, "d/f.even.odd.bmp": eo}))

    OF_OUTPUTS = ("fieldsplit-finish: {n} output{s} of outputs{removed} in 1 folder (such as {first}): a "
                  "fieldsplit run over finished folders split their outputs again{what}")

    def of_outputs_line(self, n, first, removed):
        return self.OF_OUTPUTS.format(n=n, s="" if n == 1 else "s", first=os.path.join(self.root, first),
                                      removed=f", {n} removed," if removed else "",
                                      what="" if removed else "; remove them with --remove-outputs-of-outputs")

    def test_what_later_runs_split_of_the_outputs_is_named_then_removed_on_request(self):
        """fieldsplit run again over a finished folder splits each frame's
        outputs as frames (and its pass cannot rename the frames' own
        copies); run once more, it splits those too. The finish names them
        in one line and leaves them; with --remove-outputs-of-outputs it
        removes them, and only them. A second run's leftovers fail nothing;
        a third's pending copies below the outputs fail the pass until they
        are removed."""
        # Heights that every run splits whole: a run stops at a frame of one row.
        for runs, junk, status in ((2, 8, 0), (3, 32, 2)):
            with self.subTest(runs=runs):
                shutil.rmtree(self.root, ignore_errors=True)
                self.frames = {}
                self.frame_at("d/f.bmp", height=8)
                self.frame_at("d/g.bmp", height=13)
                for _ in range(runs):
                    subprocess.run(program(os.path.join(self.root, "d")), stdout=subprocess.DEVNULL)
                expected = self.expected()
                left = {k: v for k, v in snapshot(self.root).items()
                        if k not in expected and expected.get(k[:-1]) != v}
                self.assertEqual(len(left), junk, sorted(left))
                r, counts = self.finish(self.root)
                self.assertEqual((r.returncode, counts, self.copies_removed(r.stdout)),
                                 (status, (0, 0, 2, 0), 4), r.stdout)
                self.assertIn(self.of_outputs_line(junk, "d/f.even.even.bmp", False) + "\n", r.stdout)
                self.assertEqual(snapshot(self.root), dict(expected, **left))
                r, counts = self.finish("--remove-outputs-of-outputs", self.root)
                self.assertEqual((r.returncode, r.stdout.splitlines()[:-1]),
                                 (0, [self.of_outputs_line(junk, "d/f.even.even.bmp", True)]), r.stdout)
                self.assertEqual(snapshot(self.root), expected)
                r, counts = self.finish(self.root)
                self.assertEqual((r.returncode, len(r.stdout.splitlines()), counts), (0, 1, (0, 0, 2, 0)), r.stdout)

    def test_only_proven_outputs_of_outputs_are_counted_or_removed(self):
        """Each row puts files at the names that a second run gives f.bmp's
        outputs' outputs. Only one that holds exactly the split of f's own
        whole output is counted, and removed on request: anything else
        there is a user's, and stays as it is, with or without the option;
        so does one that another process holds against writers, which is
        that process's."""
        f = frame(5, 7, 80)
        even, odd = halves(f)
        ee, eo = halves(even)
        flipped = ee[:60] + bytes([ee[60] ^ 1]) + ee[61:]
        other = halves(frame(6, 7, 80))[0]  # another width's even output
        # name: (what f's even final holds, the names below it, those proven,
        #        status without and with the option)
        rows = {
            "one byte differs": (even, {"f.even.even.bmp": flipped, "f.even.odd.bmp": eo}, ["f.even.odd.bmp"], (0, 0)),
            "the even rows at the odd name": (even, {"f.even.odd.bmp": ee}, [], (0, 0)),
            # A third run's copy, beside the final that the second gave: the
            # pass cannot rename it.
            "a pending form beside its final": (
                even, {"f.even.even.bmp": ee, "f.even.even.bmp2": ee}, ["f.even.even.bmp", "f.even.even.bmp2"], (2, 0)),
            "a pending form cut short": (even, {"f.even.even.bmp2": ee[:60]}, [], (2, 2)),
            "the split of a source that is not the frame's own": (
                other, dict(zip(("f.even.even.bmp", "f.even.odd.bmp"), halves(other))), [], (2, 2)),
            # Its pass, beside, renames it once it lets go: no failure here.
            "a pending form that a writer holds": (even, {"f.even.even.bmp2": ee}, [], (0, 0)),
        }
        for name, (at_even, below, proven, statuses) in rows.items():
            held = name.endswith("a writer holds")
            for option, status in zip(([], ["--remove-outputs-of-outputs"]), statuses):
                if held and RUNNER:
                    continue  # a lock this POSIX process holds binds only the native build
                with self.subTest(name, option=option):
                    shutil.rmtree(self.root, ignore_errors=True)
                    self.frames = {}
                    self.frame_at("d/f.bmp")
                    self.frames["d/f.bmp"] = f
                    put(os.path.join(self.root, "d/f.bmp"), f)
                    put(os.path.join(self.root, "d/f.even.bmp"), at_even)
                    put(os.path.join(self.root, "d/f.odd.bmp"), odd)
                    for rel, data in below.items():
                        put(os.path.join(self.root, "d", rel), data)
                    before = snapshot(self.root)
                    holder = os.open(os.path.join(self.root, "d", *below), os.O_RDWR) if held else None
                    try:
                        if held:
                            fcntl.flock(holder, fcntl.LOCK_EX)
                        r, _ = self.finish(*option, self.root)
                    finally:
                        if held:
                            os.close(holder)
                    self.assertEqual(r.returncode, status, r.stdout)
                    if proven:
                        self.assertIn(self.of_outputs_line(len(proven), "d/" + proven[0], bool(option)) + "\n",
                                      r.stdout)
                    else:
                        self.assertNotIn("outputs of outputs", r.stdout)
                    gone = {"d/" + rel for rel in proven} if option else set()
                    self.assertEqual(snapshot(self.root), {k: v for k, v in before.items() if k not in gone})

    def test_what_a_dead_run_leaves_is_finished(self):
        # Each case is one frame f.bmp beside a whole frame g.bmp, and what a
        # run that died there left of f's outputs.
        f_source = frame(6, 9, 50)
        even, odd = halves(f_source)
        # What each needs: a split, only the pass (renamed), or only the
        # removal of a copy beside finals that were whole before; and the
        # pending copies it found and removed.
        leftovers = {
            "between the two creates": ({"f.even.bmp2": b""}, (1, 0, 0), 0),
            "rows missing": ({"f.even.bmp2": even, "f.odd.bmp2": odd[:70]}, (1, 0, 0), 0),
            "both written, no pass": ({"f.even.bmp2": even, "f.odd.bmp2": odd}, (0, 1, 0), 0),
            "pass renamed one": ({"f.even.bmp": even, "f.odd.bmp2": odd}, (0, 1, 0), 0),
            "pass renamed one, other cut short": ({"f.even.bmp": even, "f.odd.bmp2": odd[:60]}, (1, 0, 0), 0),
            "killed before the copy went": ({"f.even.bmp": even, "f.odd.bmp": odd, "f.even.bmp2": even}, (0, 0, 1), 1),
        }
        for name, (left, (split, renamed, before), copies) in leftovers.items():
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.frames = {}
                self.frame_at("d/g.bmp")
                subprocess.run(program(os.path.join(self.root, "d/g.bmp")), check=True)
                put(os.path.join(self.root, "d/f.bmp"), f_source)
                self.frames["d/f.bmp"] = f_source
                for rel, data in left.items():
                    put(os.path.join(self.root, "d", rel), data)
                r, counts = self.finish(self.root)
                self.assertEqual((r.returncode, counts, self.copies_removed(r.stdout)),
                                 (0, (split, renamed, 1 + before, 0), copies), r.stdout)
                self.assertEqual(snapshot(self.root), self.expected())

    def as_nobody(self, command):
        """The command as a user whom a mode of 0 keeps out: root reads
        anything. None where that user cannot be had."""
        if os.geteuid() != 0:
            return command
        if not shutil.which("setpriv"):
            return None
        for folder, _, _ in os.walk(self.work):
            os.chmod(folder, 0o777)
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command

    def test_leftovers_are_named_and_only_a_proven_cut_short_output_removed(self):
        """Each row is what a final or pending name of x.bmp holds beside it,
        run without and with --redo-cut-short. Only a final output whose own
        header is the one x.bmp's split writes there, and which is shorter
        than that header states, is ever removed; anything else is named with
        what to do, and the run fails while anything is left."""
        x = frame(5, 7, 60)
        even, odd = halves(x)
        other_seed = halves(frame(5, 7, 61))      # the same size, other pixels
        wider = halves(frame(6, 7, 60))           # another width, the same height
        taller = halves(frame(5, 9, 60))          # another height
        cut, proven, kept = "cut short; run again with --redo-cut-short", "proven", "kept"

        def holds(which, what):
            return f"its {which} final name {{d}}/x.{which}.bmp holds {what}; it was left as it is"
        other = "that is not its whole output"
        pending_left = "its odd output {d}/x.odd.bmp2 is left beside whole final outputs"
        # name: (what x's names hold, what to say, native only, what --redo-cut-short does)
        rows = {
            "a text file at a final name": ({"x.even.bmp": b"my notes\n" * 9, "x.odd.bmp": odd},
                                            holds("even", f"a file of 81 bytes {other}"), False, kept),
            "an empty final": ({"x.even.bmp": even, "x.odd.bmp": b""}, holds("odd", "an empty file"), False, kept),
            # What a rename by claim leaves when killed between its claim and its rename.
            "an empty final beside its whole pending output": (
                {"x.even.bmp": even, "x.odd.bmp": b"", "x.odd.bmp2": odd}, holds("odd", "an empty file"), False, kept),
            "a final cut inside its header": ({"x.even.bmp": even, "x.odd.bmp": odd[:53]},
                                              holds("odd", f"a file of 53 bytes {other}"), False, kept),
            "a final longer than its header": ({"x.even.bmp": even + b"\0\0\0\0", "x.odd.bmp": odd},
                                               holds("even", f"a file of {len(even) + 4} bytes {other}"), False, kept),
            "an output of another width": ({"x.even.bmp": wider[0], "x.odd.bmp": odd},
                                           holds("even", f"a file of {len(wider[0])} bytes {other}"), False, kept),
            "another width, cut short": ({"x.even.bmp": wider[0][:80], "x.odd.bmp": odd},
                                         holds("even", f"a file of 80 bytes {other}"), False, kept),
            "an output of another height": ({"x.even.bmp": even, "x.odd.bmp": taller[1]},
                                            holds("odd", f"a file of {len(taller[1])} bytes {other}"), False, kept),
            "the even output at the odd name": ({"x.even.bmp": even, "x.odd.bmp": even},
                                                holds("odd", f"a file of {len(even)} bytes {other}"), False, kept),
            "a folder at a final name": ({"x.even.bmp": even, "x.odd.bmp/": None}, holds("odd", "a folder"), False, kept),
            "an unreadable final": ({"x.even.bmp": even, "x.odd.bmp": odd[:80]},
                                    "a final output could not be read: Permission denied (errno 13)", True, kept),
            "a final cut short by rows": ({"x.even.bmp": even, "x.odd.bmp": odd[:80]}, cut, False, proven),
            "a final of its header alone": ({"x.even.bmp": even[:54], "x.odd.bmp": odd}, cut, False, proven),
            "a pending copy beside a whole final": ({"x.even.bmp": even, "x.odd.bmp": odd, "x.even.bmp2": even}, None, False, kept),
            "a pending output beside a whole final of other bytes": (
                {"x.even.bmp": even, "x.odd.bmp": odd, "x.odd.bmp2": other_seed[1]}, pending_left, False, kept),
            "a changed source with one old final": ({"x.odd.bmp": other_seed[1]}, pending_left, False, kept),
            "a changed source of another size with one old final": (
                {"x.odd.bmp": taller[1]}, holds("odd", f"a file of {len(taller[1])} bytes {other}"), False, kept),
        }
        for name, (left, say, native, redo) in rows.items():
            for option in ([], ["--redo-cut-short"]):
                if native and RUNNER:
                    continue
                with self.subTest(name, option=option):
                    shutil.rmtree(self.root, ignore_errors=True)
                    self.frames = {}
                    self.frame_at("d/g.bmp")
                    subprocess.run(program(os.path.join(self.root, "d/g.bmp")), check=True,
                                   stdout=subprocess.DEVNULL)
                    put(os.path.join(self.root, "d/x.bmp"), x)
                    self.frames["d/x.bmp"] = x
                    for rel, data in left.items():
                        if data is None:
                            os.makedirs(os.path.join(self.root, "d", rel))
                        else:
                            put(os.path.join(self.root, "d", rel), data)
                    before = snapshot(self.root)
                    command = finisher(*option, self.root)
                    if native:
                        why = file_system.closes_files_to_others()
                        if why:
                            self.skipTest(why)
                        command = self.as_nobody(command)
                        os.chmod(os.path.join(self.root, "d", "x.odd.bmp"), 0)
                    try:
                        r = subprocess.run(command, capture_output=True, text=True, timeout=600)
                    finally:
                        if native:
                            os.chmod(os.path.join(self.root, "d", "x.odd.bmp"), 0o644)
                    counts = self.counts(r.stdout, r.stderr)
                    after = snapshot(self.root)
                    if say is None or (redo == proven and option):
                        # Nothing is left: the copy, or the proven cut-short
                        # output, went and the frame is whole.
                        split = 1 if redo == proven else 0
                        self.assertEqual((r.returncode, counts, self.copies_removed(r.stdout)),
                                         (0, (split, 0, 2 - split, 0), 1 - split), r.stdout)
                        if not split:
                            self.assertTrue(r.stdout.endswith(", 1 pending copy removed\n"), r.stdout)
                        self.assertEqual(after, self.expected())
                        continue
                    self.assertEqual((r.returncode, counts[2:]), (2, (1, 1)), r.stdout)
                    shown = os.path.join(self.root, "d", "x.bmp")
                    # One line for the frame, and the summary.
                    self.assertEqual(len(r.stdout.splitlines()), 2, r.stdout)
                    self.assertIn(f"fieldsplit-finish: not complete: {shown}: ", r.stdout)
                    self.assertIn(say.format(d=os.path.join(self.root, "d")),
                                  r.stdout.split(f"not complete: {shown}: ")[1].splitlines()[0])
                    # Every file that held something before holds it still.
                    self.assertEqual({k: v for k, v in after.items() if k in before}, before)
                    if "x.odd.bmp/" in left:
                        self.assertTrue(os.path.isdir(os.path.join(self.root, "d", "x.odd.bmp")))
                    # A split writes only x's own names, a frame decided
                    # against is left as it was.
                    new = after.keys() - before.keys()
                    self.assertLessEqual(new, {f"d/x.{kind}.bmp{end}" for kind in ("even", "odd")
                                               for end in ("", "2")})

    def test_a_failing_frame_stops_nothing_else(self):
        # A folder begun: a.bmp whole, and among the lacking frames one that
        # is no bitmap, sorted before and after others, and names that a
        # pattern would read as wildcards.
        self.frame_at("d/a.bmp")
        self.split("d/a.bmp")
        lacking = ["d/b.bmp", "d/c.bmp", "d/star*.bmp", "d/what?.bmp", "d/zz.bmp"]
        # No Windows names, nor where the file system refuses them.
        lacking = [rel for rel in lacking
                   if not any(c in rel and (WINDOWS or not file_system.holds_names_with(c)) for c in "*?")]
        for rel in lacking:
            self.frame_at(rel)
        bad = {"d/bad.bmp": b"BM not a bitmap"}
        put(os.path.join(self.root, "d/bad.bmp"), bad["d/bad.bmp"])
        r, counts = self.finish("-j", "1", self.root)
        self.assertEqual((r.returncode, counts), (2, (len(lacking), 0, 1, 1)), r.stdout)
        shown = os.path.join(self.root, "d", "bad.bmp")
        self.assertEqual(r.stdout.splitlines()[:-1],
                         [f"fieldsplit-finish: not complete: {shown}: it is 15 bytes long, shorter than a BMP "
                          "header (54): it is cut short; copy it again whole"])
        self.assertEqual(snapshot(self.root), self.expected(bad))

    RECIPE = ("write it again with the classic 54-byte header and 24 bits per pixel (convert input.png -alpha off "
              "-type TrueColor BMP3:frame.bmp, or ffmpeg -i input.png -pix_fmt bgr24 frame.bmp)")

    def run_in_full_tmpfs(self, d):
        """The finish over d, a tmpfs of 64 KiB mounted there in a mount
        namespace of its own (gone with it), holding d's frames and a filler
        that leaves no page free. None where no such namespace can be had."""
        script = ('set -e; mkdir -p "$2"; cp "$1"/* "$2"/; mount -t tmpfs -o size=64k tmpfs "$1"; '
                  'cp "$2"/* "$1"/; head -c 32768 /dev/zero > "$1/filler"; shift 2; exec "$@"')
        for unshare in (["unshare", "-m"], ["unshare", "-r", "-m"]):
            try:
                r = subprocess.run([*unshare, "sh", "-c", script, "full", d, os.path.join(self.work, "copy"),
                                    *finisher("-j", "1", d)], capture_output=True, text=True, timeout=600)
            except FileNotFoundError:
                return None
            if "mount" not in r.stderr and "unshare" not in r.stderr:
                return r
        return None

    def test_each_cause_in_one_line(self):
        """Each frame that is not complete gets exactly one line: the frame,
        what is wrong with it and what to do. A source is named by the
        header rule that the program rejects it on, an output by the
        system's words for its failure (native words on the native build, any
        on Windows), and a name that holds a control byte in $'...'."""
        good = frame(5, 7, 1)

        def changed(offset, size, value, data=good):
            data = bytearray(data)
            data[offset:offset + size] = value.to_bytes(size, "little", signed=value < 0)
            return bytes(data)

        # A 24-bit frame as many editors write it: a 124-byte info header.
        editors = bytearray(14 + 124 + 16 * 2)
        editors[0:2] = b"BM"
        for offset, size, value in ((2, 4, len(editors)), (10, 4, 138), (14, 4, 124), (18, 4, 5), (22, 4, 2),
                                    (26, 2, 1), (28, 2, 24), (34, 4, 32)):
            editors[offset:offset + size] = value.to_bytes(size, "little")
        recipe, again = self.RECIPE, "copy it again whole"
        made = "not complete: {d}/f.bmp: its even output {d}/f.even.bmp2 could not be made: "
        long_name = "n" * 247 + ".bmp"  # its pending name is 257 bytes long
        # name: (files, how, the one line less "fieldsplit-finish: ", the
        #        native build's words for the system's error)
        rows = {
            "a PNG": ({"f.bmp": b"\x89PNG\r\n\x1a\n" + bytes(90)}, None,
                      "not complete: {d}/f.bmp: it is a PNG image, not a BMP; " + recipe, None),
            "a JPEG": ({"f.bmp": b"\xff\xd8\xff\xe0" + bytes(90)}, None,
                       "not complete: {d}/f.bmp: it is a JPEG image, not a BMP; " + recipe, None),
            "a GIF": ({"f.bmp": b"GIF89a" + bytes(90)}, None,
                      "not complete: {d}/f.bmp: it is a GIF image, not a BMP; " + recipe, None),
            "a TIFF": ({"f.bmp": b"II*\0" + bytes(90)}, None,
                       "not complete: {d}/f.bmp: it is a TIFF image, not a BMP; " + recipe, None),
            "text": ({"f.bmp": b"my notes\n" * 9}, None,
                     'not complete: {d}/f.bmp: it is not a BMP (it does not begin with "BM"); ' + recipe, None),
            "empty": ({"f.bmp": b""}, None, "not complete: {d}/f.bmp: it is empty; copy it again, or remove it", None),
            "an editor's 124-byte header": (
                {"f.bmp": bytes(editors)}, None,
                "not complete: {d}/f.bmp: it has a 124-byte info header (what many editors write), not the 40-byte "
                "one: its rows start at byte 138, not right after the 54-byte header; " + recipe, None),
            "8 bits per pixel": ({"f.bmp": changed(28, 2, 8)}, None,
                                 "not complete: {d}/f.bmp: it has 8 bits per pixel, not 24; " + recipe, None),
            "compressed": ({"f.bmp": changed(30, 4, 1)}, None,
                           "not complete: {d}/f.bmp: it is compressed (RLE8), not stored uncompressed; " + recipe,
                           None),
            "top-down": ({"f.bmp": changed(22, 4, -7)}, None,
                         "not complete: {d}/f.bmp: it is stored top-down (height -7), not bottom-up; " + recipe, None),
            "wider than 4000": ({"f.bmp": changed(18, 4, 4001)}, None,
                                "not complete: {d}/f.bmp: it is 4001 pixels wide, wider than 4000; scale it to 4000 "
                                "pixels wide at most", None),
            "one row": ({"f.bmp": frame(5, 1, 1)}, None,
                        "not complete: {d}/f.bmp: it has 1 row, fewer than 2: it holds no two fields; move it out of "
                        "the tree", None),
            "shorter than its header states": (
                {"f.bmp": good[:100]}, None,
                f"not complete: {{d}}/f.bmp: it is cut short: its header states {len(good)} bytes, the file holds "
                f"100; {again}", None),
            "longer than its header states": (
                {"f.bmp": good + b"\0\0"}, None,
                f"not complete: {{d}}/f.bmp: it is {len(good) + 2} bytes long, longer than the {len(good)} its "
                f"header states; " + recipe, None),
            "fewer rows than its header states": (
                {"f.bmp": changed(22, 4, 9)}, None,
                f"not complete: {{d}}/f.bmp: its header states 9 rows of 16 bytes, and it holds 7; {again}, then run "
                "again", None),
            "a read-only file at the even pending name": (
                {"f.bmp": good, "f.even.bmp2": b""}, "read-only",
                made + "{os}; make the folder, and any file at that name, writable by this user; then run again",
                "Permission denied (errno 13)"),
            "a read-only folder": (
                {"f.bmp": good}, "nobody",
                made + "{os}; make the folder, and any file at that name, writable by this user; then run again",
                "Permission denied (errno 13)"),
            "a name too long for its pending name": (
                {long_name: frame(2, 2, 1)}, "native",
                f"not complete: {{d}}/{long_name}: its even output {{d}}/{long_name[:-4]}.even.bmp2 could not be "
                "made: {os}; that name is 257 bytes long, more than its folder takes: give the frame a shorter name",
                "File name too long (errno 36)"),
            "a full disk": (
                {"f.bmp": frame(100, 100, 1)}, "full",
                "not complete: {d}/f.bmp: its even output {d}/f.even.bmp2 could not be written: {os}; make room on "
                "its disk, then run again", "No space left on device (errno 28)"),
            "a taken final name": (
                {"notes.bmp2": b"my notes", "notes.bmp/": None}, None,
                "in {d}: {d}/notes.bmp2 could not be renamed to {d}/notes.bmp: {os}; a folder holds that name: move "
                "one of the two away, then run again", "File exists (errno 17)"),
            "a newline in its name": (
                {"new\nline.bmp": b""}, "native",
                "not complete: $'{d}/new\\nline.bmp': it is empty; copy it again, or remove it", None),
        }
        for name, (files, how, line, words) in rows.items():
            with self.subTest(name):
                if how in ("nobody", "native", "full") and RUNNER:
                    continue
                if "\n" in "".join(files) and not file_system.holds_names_with("\n"):
                    continue  # exFAT refuses a control byte in a name
                shutil.rmtree(self.work)
                d = os.path.join(self.root, "d")
                os.makedirs(d)
                for rel, data in files.items():
                    if data is None:
                        os.makedirs(os.path.join(d, rel))
                    else:
                        put(os.path.join(d, rel), data)
                command = finisher("-j", "1", d)
                if how == "read-only":
                    # SMB as the guest mounts it (root, served as root) shows
                    # the file read-only and still opens it for writing.
                    if os.environ.get("FIELDSPLIT_FILE_SYSTEM") == "smb":
                        continue
                    os.chmod(os.path.join(d, "f.even.bmp2"), 0o444)
                    if os.stat(os.path.join(d, "f.even.bmp2")).st_mode & 0o222:
                        continue  # no modes here (exFAT, NTFS through FUSE)
                if name == "a name too long for its pending name":
                    try:
                        os.close(os.open(os.path.join(d, long_name[:-4] + ".even.bmp2"), os.O_CREAT | os.O_WRONLY))
                    except OSError as e:
                        if e.errno != errno.ENAMETOOLONG:
                            continue  # the file system answers another error (sshfs: EBADMSG)
                    else:
                        continue  # names that long are taken here
                if how == "nobody":
                    if file_system.closes_folders_to_others():
                        self.skipTest(file_system.closes_folders_to_others())
                    command = self.as_nobody(command)
                    if command is None:
                        self.skipTest("no other user to be had")
                    os.chmod(d, 0o555)
                try:
                    if how == "full":
                        r = self.run_in_full_tmpfs(d)
                        if r is None:
                            self.skipTest("no mount namespace to be had for a small tmpfs")
                    else:
                        r = subprocess.run(command, capture_output=True, text=True, timeout=600)
                finally:
                    os.chmod(d, 0o755)
                lines = r.stdout.splitlines()
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(len(lines), 2, r.stdout)
                self.assertRegex(lines[-1], SUMMARY)
                expected = "fieldsplit-finish: " + line.replace("{d}", d)
                if words is None:
                    self.assertEqual(lines[0], expected)
                elif WINDOWS:
                    # The system's own words, and its number.
                    pattern = re.escape(expected).replace(re.escape("{os}"), r".+ \(error \d+\)")
                    self.assertRegex(lines[0], "^" + pattern + "$")
                else:
                    self.assertEqual(lines[0], expected.replace("{os}", words))

    def test_names_are_frames_of_their_own(self):
        cases = {
            # a.bmp whole; A.bmp, a frame of its own where case is kept, lacking.
            "letter case": (["a.bmp"], ["A.bmp"], (1, 1, 0)),
            # ab.even.bmp, once renamed, is no frame for anything after it.
            "pattern-like lengths": (["zzz.bmp"], ["ab.bmp", "abcdefg.bmp"], (2, 1, 0)),
            "wildcards in names": (["plain.bmp"], ["*.bmp", "?.bmp", "[a].bmp"], (3, 1, 0)),
            # The program names b.bmp's outputs b.even.bmp and b.odd.bmp, in
            # that case: b.EVEN.bmp is a frame the program splits.
            "outputs in another letter case": (["b.bmp"], ["b.EVEN.bmp", "B.odd.bmp"], (2, 1, 0)),
        }
        if WINDOWS:
            # Windows folds letter case and allows no wildcard in a name.
            cases = {"pattern-like lengths": cases["pattern-like lengths"]}
        if file_system.folds_case():
            cases.pop("letter case", None)
            cases.pop("outputs in another letter case", None)
        if not all(file_system.holds_names_with(c) for c in "*?[]"):
            cases.pop("wildcards in names", None)
        for name, (whole, lacking, expected) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.frames = {}
                for n in whole + lacking:
                    self.frame_at("d/" + n)
                for n in whole:
                    # Put, not split: the program's lookup folds letter case.
                    for final, data in zip((".even.bmp", ".odd.bmp"), halves(self.frames["d/" + n])):
                        put(os.path.join(self.root, "d", n[:-4] + final), data)
                r, counts = self.finish("-j", "1", self.root)
                self.assertEqual((r.returncode, counts), (0, (expected[0], 0, *expected[1:])), r.stdout)
                self.assertEqual(snapshot(self.root), self.expected())

    def test_an_output_in_another_letter_case_is_one_only_where_case_folds(self):
        """b.bmp's outputs stored as b.EVEN.bmp and b.Odd.bmp: where the file
        system keeps case apart they are frames of their own, and b.bmp lacks
        its outputs; where it folds case (Windows, exFAT) the file system
        answers for the program's names with them, and the frame is complete."""
        b = self.frame_at("d/b.bmp")
        even, odd = halves(b)
        put(os.path.join(self.root, "d/b.EVEN.bmp"), even)
        put(os.path.join(self.root, "d/b.Odd.bmp"), odd)
        r, counts = self.finish(self.root)
        if WINDOWS or file_system.folds_case():
            self.assertEqual((r.returncode, counts), (0, (0, 0, 1, 0)), r.stdout)
            self.assertEqual(snapshot(self.root), {"d/b.bmp": b, "d/b.EVEN.bmp": even, "d/b.Odd.bmp": odd})
        else:
            self.frames.update({"d/b.EVEN.bmp": even, "d/b.Odd.bmp": odd})
            self.assertEqual((r.returncode, counts), (0, (3, 0, 0, 0)), r.stdout)
            self.assertEqual(snapshot(self.root), self.expected())

    def run_paused(self, command, pause, act, **kw):
        """Runs the command, which stops itself before the call that pause
        names (the fault build's FIELDSPLIT_PAUSE); act changes the tree
        there, once, and the command goes on. Returns (status, stdout)."""
        env = dict(os.environ, FIELDSPLIT_PAUSE=pause)
        with tempfile.TemporaryFile("w+") as out:
            # A group of its own, as the end-to-end harness gives each run:
            # stopped in a group the kernel takes for orphaned, it would be
            # hung up when another process of that group exits.
            child = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT,
                                     process_group=0, **kw)
            self.paused = child.pid
            paused = 0
            while True:
                _, status = os.waitpid(child.pid, os.WUNTRACED)
                if not os.WIFSTOPPED(status):
                    break
                paused += 1
                try:
                    act()
                finally:
                    os.kill(child.pid, signal.SIGCONT)
            child.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            text = out.read()
        self.assertEqual(paused, 1, text)
        return child.returncode, text

    @native_only("the fault build, another user and the limit on open files are the native build's")
    def test_frames_it_could_not_reach_are_never_counted_done(self):
        """Each row keeps the finish from a folder of the tree: one it cannot
        list, one replaced, moved away or shut after it was listed. Every frame
        it knows of and could not finish is counted still failing and named;
        a folder whose frames it never learnt of is named, and the last line
        says that it could not look into it. The run ends with status 2 (1 is
        for a command line refused), and nothing outside the tree is touched."""
        # With -j 1 the holds come in this order: 1 the DIR given, 2 its look,
        # 3 the look at p, 4 a.bmp's task, 5 the pass of the top, 6 the look
        # at p/d, 7 b.bmp's task, 8 c.bmp's task.
        away = os.path.join(self.work, "away")  # outside the tree
        d = os.path.join(self.root, "p", "d")
        not_entered = "in {d}: it is a link, or was replaced since it was listed: not entered"
        replaced = "not complete: {d}/{f}.bmp: its folder is no longer the one listed, or can no longer be entered: nothing was done there"
        raise_limit = "raise the limit on open files ({limit} now, ulimit -n), then run again"
        ran_out = ("not complete: {d}/{f}.bmp: it could not be looked at: the command ran out of file "
                   "descriptors; " + raise_limit.replace("{limit}", "{{limit}}"))
        unlisted = "in {d}: cannot list it: Permission denied (errno 13); make it readable by this user, then run again"
        moved = "not complete: {d}/{f}.bmp: its folder was moved, replaced or shut after the frame was looked at there: it was not looked at again"

        def move_away():
            os.rename(d, away)
            os.mkdir(d)

        def shut(path):
            return lambda: os.chmod(path, 0o600)

        refused = []  # the limit the finish had raised its own to

        def no_descriptor_left():
            pid = self.paused
            refused.append(resource.prlimit(pid, resource.RLIMIT_NOFILE)[0])
            left = len(os.listdir(f"/proc/{pid}/fd"))
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (left, left))

        # name: (how the run is kept from p/d: a mode, a limit on open files, or
        #        a pause and what is done there), lines, counts, folders not looked into,
        #        what is left in away beside b.bmp and c.bmp
        rows = {
            "a folder that may be entered, not listed": (
                {"mode": 0o311}, [unlisted], (1, 0, 0, 0), 1, None),
            "a folder shut whole": ({"mode": 0}, [unlisted], (1, 0, 0, 0), 1, None),
            "a listing out of file descriptors": (
                {"limit": 5}, ["in {root}: cannot list it: Too many open files (errno 24); raise the limit on open "
                               "files (ulimit -n), or run with a smaller -j"], (0, 0, 0, 0), 1, None),
            "replaced before it is entered": (
                {"pause": ("hold:6", move_away)}, [not_entered], (1, 0, 0, 0), 1, []),
            "replaced before its frames": (
                {"pause": ("hold:7", move_away)}, [replaced.format(d="{d}", f="b"), replaced.format(d="{d}", f="c")],
                (1, 0, 0, 2), 0, []),
            "moved away after a frame was split there": (
                {"pause": ("hold:8", move_away)}, [moved.format(d="{d}", f="b"), replaced.format(d="{d}", f="c")],
                (1, 0, 0, 2), 0, ["b.even.bmp2", "b.odd.bmp2"]),
            "shut after it was listed": (
                {"pause": ("hold:7", shut(os.path.dirname(d))), "nobody": True},
                [replaced.format(d="{d}", f="b"), replaced.format(d="{d}", f="c")], (1, 0, 0, 2), 0, None),
            # a.bmp is split, but no look at it is left to tell.
            "refused descriptors after it was listed": (
                {"pause": ("hold:7", no_descriptor_left)},
                [ran_out.format(d="{root}", f="a"), ran_out.format(d="{d}", f="b"), ran_out.format(d="{d}", f="c"),
                 "ran out of file descriptors ({limit} allowed) at 3 frames; each was looked at again alone, "
                 "and those still failing are named above: " + raise_limit],
                (0, 0, 0, 3), 0, None),
        }
        for name, (how, lines, counts, unseen, left_away) in rows.items():
            with self.subTest(name):
                refused.clear()
                shutil.rmtree(self.work)
                self.frames = {}
                for rel in ("a.bmp", "p/d/b.bmp", "p/d/c.bmp"):
                    self.frame_at(rel)
                put(os.path.join(self.work, "sentinel", "s.bmp"), frame(2, 2, 9))
                sentinel = entries(os.path.join(self.work, "sentinel"))
                command = finisher("-j", "1", self.root)
                exhausts = "limit" in how or how.get("pause", (None, None))[1] is no_descriptor_left
                if exhausts and os.environ.get("FIELDSPLIT_SANITIZED") == "1":
                    self.skipTest("a sanitizer's runtime needs descriptors of its own at the limit")
                if "pause" in how:
                    if not (ARGS.finish_faults and os.access(ARGS.finish_faults, os.X_OK)):
                        self.skipTest("no fault build of the finish")
                    command = [ARGS.finish_faults, *command[1:]]
                if "mode" in how or "nobody" in how:
                    why = file_system.closes_folders_to_others()
                    if why:
                        self.skipTest(why)
                    command = self.as_nobody(command)
                    if command is None:
                        self.skipTest("no other user to be had")
                try:
                    if "mode" in how:
                        os.chmod(d, how["mode"])
                    if "limit" in how:
                        r = subprocess.run(["bash", "-c", f"ulimit -n {how['limit']} && exec \"$@\"", "finish",
                                            *command], capture_output=True, text=True, timeout=600)
                        status, out = r.returncode, r.stdout + r.stderr
                    elif "pause" in how:
                        status, out = self.run_paused(command, *how["pause"], cwd=self.work)
                    else:
                        r = subprocess.run(command, capture_output=True, text=True, timeout=600)
                        status, out = r.returncode, r.stdout + r.stderr
                finally:
                    for folder in (d, os.path.dirname(d)):
                        if os.path.isdir(folder):
                            os.chmod(folder, 0o755)
                summary = (f"{counts[0]} split now, {counts[1]} renamed, {counts[2]} complete before, "
                           f"{counts[3]} still failing")
                if unseen:
                    summary += f", {unseen} folder it could not look into"
                expected = [f"fieldsplit-finish: {line.format(d=d, root=self.root, limit=refused and refused[0])}"
                            for line in lines]
                self.assertEqual((status, out.splitlines()), (2, expected + ["fieldsplit-finish: " + summary]), out)
                # What it reached is finished; what it did not is as it was.
                reached = {"a.bmp"} if counts[0] or refused else set()
                want = {rel: data for rel, data in self.expected().items()
                        if rel in self.frames or rel[:rel.index(".")] + ".bmp" in reached}
                if left_away is None:
                    self.assertEqual(snapshot(self.root), want)
                else:
                    self.assertEqual(snapshot(self.root), {k: v for k, v in want.items() if not k.startswith("p/d/")})
                    got_away = snapshot(away)
                    self.assertEqual(sorted(got_away), sorted(["b.bmp", "c.bmp"] + left_away))
                    for rel in left_away:
                        self.assertEqual(got_away[rel], self.expected()["p/d/" + rel[:-1]], rel)
                self.assertEqual(entries(os.path.join(self.work, "sentinel")), sentinel)

    @native_only("the fault build is the native build's")
    def test_a_listing_that_fails_part_way_is_a_folder_it_could_not_look_into(self):
        """A folder whose listing fails, at its first read or at a later one
        after names were handed out, is one it could not look into: named,
        in no count, nothing done there, and the run ends with status 2.
        What the listing did hand out may be outputs of frames it never
        handed out, so none of it is split. The rest of the tree is finished."""
        if not (ARGS.finish_faults and os.access(ARGS.finish_faults, os.X_OK)):
            self.skipTest("no fault build of the finish")
        # With -j 1 the reads come in this order, each entry one and the end
        # one more: 1-5 the look at the top (".", "..", a.bmp, d), then the
        # look at d. The fault build's batch of 40 bytes of names and index
        # holds ".", "..", b.bmp and c.bmp: the first batch reads 6-12, the
        # second begins at 13.
        rows = {"EIO at the first listing call": 6, "EIO at a later call": 13}
        for name, read in rows.items():
            with self.subTest(name):
                shutil.rmtree(self.work)
                self.frames = {}
                for rel in ("a.bmp", "d/b.bmp", "d/c.bmp", "d/e.bmp", "d/g.bmp"):
                    self.frame_at(rel)
                d = os.path.join(self.root, "d")
                env = dict(os.environ, FIELDSPLIT_FAULTS=f"list-read:{read}", FIELDSPLIT_LISTING_BATCH="40",
                           FIELDSPLIT_FAULTS_LOG=os.path.join(self.work, "faults.log"))
                r = subprocess.run([ARGS.finish_faults, "-j", "1", self.root], capture_output=True, text=True,
                                   timeout=600, env=env)
                self.assertEqual((r.returncode, r.stdout.splitlines()),
                                 (2, [f"fieldsplit-finish: in {d}: cannot list it: Input/output error (errno 5); "
                                      "the disk reported an error: check it, then run again",
                                      "fieldsplit-finish: 1 split now, 0 renamed, 0 complete before, "
                                      "0 still failing, 1 folder it could not look into"]), r.stdout + r.stderr)
                with open(os.path.join(self.work, "faults.log")) as log:
                    self.assertEqual(log.read(), f"list-read:{read}\n")
                self.assertEqual(snapshot(self.root),
                                 {rel: data for rel, data in self.expected().items()
                                  if rel in self.frames or rel.startswith("a.")})

    def tree_of_every_kind(self):
        """One folder of each thing the finish tells apart, named so that
        they interleave in byte order: frames and frames sharing their
        prefix, finals, pendings, copies, outputs of outputs, a cut-short
        final, a user's .bmp2 and (where names keep their case) names in
        another letter case; and a folder below."""
        d = os.path.join(self.root, "d")
        for rel in ("d/f.bmp", "d/f.x.bmp", "d/f.xa.bmp", "d/sub/s.bmp", "d/z.bmp"):
            self.frame_at(rel)
        g, h, k, m, n = (self.frame_at(f"d/{c}.bmp", height=8) for c in "ghkmn")
        put(os.path.join(d, "g.even.bmp2"), halves(g)[0])
        put(os.path.join(d, "g.odd.bmp2"), halves(g)[1])
        even, odd = halves(h)
        put(os.path.join(d, "h.even.bmp"), even)
        put(os.path.join(d, "h.odd.bmp"), odd)
        junk = dict(zip(("d/h.even.even.bmp", "d/h.even.odd.bmp"), halves(even)))
        for rel, data in junk.items():
            put(os.path.join(self.root, rel), data)
        put(os.path.join(d, "k.even.bmp2"), halves(k)[0])
        put(os.path.join(d, "k.odd.bmp2"), halves(k)[1][:60])
        for name, data in zip(("m.even.bmp", "m.odd.bmp", "m.even.bmp2"), (*halves(m), halves(m)[0])):
            put(os.path.join(d, name), data)
        put(os.path.join(d, "n.even.bmp"), halves(n)[0][:60])
        put(os.path.join(d, "n.odd.bmp"), halves(n)[1])
        put(os.path.join(d, "notes.bmp2"), b"mine")
        if not file_system.folds_case():
            for rel in ("d/A.bmp", "d/a.bmp", "d/b.bmp", "d/b.EVEN.bmp", "d/B.odd.bmp"):
                self.frame_at(rel)
            b = self.frames["d/b.bmp"]
            put(os.path.join(d, "b.even.bmp"), halves(b)[0])
            put(os.path.join(d, "b.odd.bmp"), halves(b)[1])

    @native_only("the fault build is the native build's")
    def test_a_folder_taken_up_in_parts_ends_as_one_taken_whole(self):
        """A folder of more entries than one part holds is listed, split and
        renamed a part at a time: the report, its status and the tree end
        exactly as where the folder is taken whole, whatever entries share
        a part, and with several frames at once."""
        if not (ARGS.finish_faults and os.access(ARGS.finish_faults, os.X_OK)):
            self.skipTest("no fault build of the finish")
        ends = {}
        for part in (None, "2", "3", "7"):
            for jobs in ("1", "3"):
                shutil.rmtree(self.work)
                self.frames = {}
                self.tree_of_every_kind()
                env = dict(os.environ)
                if part is not None:
                    env["FIELDSPLIT_LISTING_PART"] = part
                r = subprocess.run([ARGS.finish_faults, "-j", jobs, self.root], capture_output=True, text=True,
                                   timeout=600, env=env)
                ends[part, jobs] = (r.returncode, r.stdout, snapshot(self.root))
        whole = ends[None, "1"]
        # Not the proof of itself: it finished, named the cut-short final and
        # the junk, and renamed the user's file.
        self.assertEqual(whole[0], 2, whole[1])
        for needle in ("n.bmp: a final output is cut short", "2 outputs of outputs", "renamed " + self.root):
            self.assertIn(needle, whole[1])
        for (part, jobs), end in ends.items():
            with self.subTest(part=part, jobs=jobs):
                self.assertEqual(end, whole)

    @native_only("Wine shows a Windows program a link to a directory as the directory")
    def test_a_link_to_a_folder_is_named_and_never_entered(self):
        if not file_system.links_lead_to_folders():
            self.skipTest("no link here leads to a folder by its absolute name")
        self.frame_at("ok/a.bmp")
        outside = os.path.join(self.work, "elsewhere")
        put(os.path.join(outside, "b.bmp"), frame(3, 3, 9))
        os.symlink(outside, os.path.join(self.root, "link"))
        r, counts = self.finish(self.root)
        self.assertEqual((r.returncode, counts), (2, (1, 0, 0, 0)), r.stdout)
        self.assertIn(f"fieldsplit-finish: in {self.root}/link: it is a link, or was replaced since it "
                      "was listed: not entered\n", r.stdout)
        self.assertTree(self.expected())
        self.assertEqual(sorted(os.listdir(outside)), ["b.bmp"])
        # Given as DIR, the link is followed as given.
        r, counts = self.finish(os.path.join(self.root, "link"))
        self.assertEqual((r.returncode, counts), (0, (1, 0, 0, 0)), r.stdout)
        self.assertEqual(sorted(os.listdir(outside)), ["b.bmp", "b.even.bmp", "b.odd.bmp"])

    @native_only("the fault build is the native build's")
    def test_a_folder_given_swapped_for_a_link_is_never_opened_by_its_name(self):
        """The DIR given is held once, at the start, and reached only through
        that hold: swapped for a link to another folder mid-run, its frames
        are finished where the folder now lies, and nothing is done where the
        link leads."""
        if not (ARGS.finish_faults and os.access(ARGS.finish_faults, os.X_OK)):
            self.skipTest("no fault build of the finish")
        if not file_system.links_lead_to_folders():
            self.skipTest("no link here leads to a folder by its absolute name")
        d = os.path.join(self.root, "d")
        self.frame_at("d/x.bmp")
        outside = os.path.join(self.work, "elsewhere")
        put(os.path.join(outside, "x.bmp"), frame(3, 3, 9))

        def swap():
            os.rename(d, os.path.join(self.root, "moved"))
            os.symlink(outside, d)

        # Holds: 1 the DIR given, 2 its look, 3 x's task.
        status, out = self.run_paused([ARGS.finish_faults, "-j", "1", d], "hold:3", swap)
        self.assertEqual((status, self.counts(out)), (0, (1, 0, 0, 0)), out)
        os.remove(d)
        self.frames = {"moved/x.bmp": self.frames["d/x.bmp"]}
        self.assertTree(self.expected(), out)
        self.assertEqual(sorted(os.listdir(outside)), ["x.bmp"])

    def test_the_pass_runs_in_every_folder_it_looks_at(self):
        """A folder with no frame lacking still gets its finishing pass, and
        a frame that needed only the pass is counted renamed, not split. A
        user's own .bmp2 files lose their "2" there, as in the program's
        pass, and the report says so in one line for the folder."""
        self.frame_at("done/a.bmp")
        self.split("done/a.bmp")
        put(os.path.join(self.root, "done/notes.bmp2"), b"a stray pending file")
        put(os.path.join(self.root, "done/plans.bmp2"), b"another")
        g = self.frame_at("half/g.bmp")
        for final, data in zip((".even.bmp2", ".odd.bmp2"), halves(g)):
            put(os.path.join(self.root, "half/g" + final), data)
        r, counts = self.finish(self.root)
        self.assertEqual((r.returncode, counts), (0, (0, 1, 1, 0)), r.stdout)
        done = os.path.join(self.root, "done")
        # Which it names first is the listing's order, byte order natively.
        named = [line for line in r.stdout.splitlines() if "renamed " + done in line]
        self.assertEqual(len(named), 1, r.stdout)
        self.assertRegex(named[0], "^" + re.escape(f"fieldsplit-finish: in {done}: renamed {done}/") +
                         r"(notes|plans)\.bmp2 to .*/(notes|plans)\.bmp and 1 more \.bmp2 file, named like no frame's "
                         r"output: the pass gives every \.bmp2 file the name without its last character, as "
                         r"fieldsplit's does$")
        self.assertEqual(snapshot(self.root), self.expected({"done/notes.bmp": b"a stray pending file",
                                                             "done/plans.bmp": b"another"}))

    @native_only("the limit on open files is the native build's")
    @heavy
    def test_out_of_descriptors_removes_nothing_and_says_so(self):
        """Under a small limit on open files every whole final output stays,
        the run says how many frames it takes at once, and where it ran out
        it says so and fails; run again with room, it completes the tree."""
        whole = {}
        for d in range(30):
            for i in range(4):
                rel = f"d{d:02}/f{i}.bmp"
                data = self.frame_at(rel, width=8, height=6)
                even, odd = halves(data)
                # Half done: the even final whole, the odd one still pending.
                put(os.path.join(self.root, rel[:-4] + ".even.bmp"), even)
                whole[rel[:-4] + ".even.bmp"] = even
                if i % 2 == 0:
                    put(os.path.join(self.root, rel[:-4] + ".odd.bmp2"), odd)
        cases = {
            # limit, -j, the line that sizes -j (None: -j fits)
            # The flushes begun at close keep an eighth of the limit, 64 at most.
            "40 with -j 8": ("40", "8", "8 frames at once need about 101 open files, and 40 are allowed: 1 at once"),
            "1024 with -j 512": ("1024", "512", "512 frames at once need about 4192 open files, and 1024 are "
                                                "allowed: 116 at once"),
            "a soft limit of 40, raised": ("-S 40", "8", None),
        }
        pristine = snapshot(self.root)
        for name, (limit, jobs, sized) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.root)
                for rel, data in pristine.items():
                    put(os.path.join(self.root, rel), data)
                script = f"ulimit -n {limit} && exec \"$@\""
                r = subprocess.run(["bash", "-c", script, "finish",
                                    *finisher("-j", jobs, "--redo-cut-short", self.root)],
                                   capture_output=True, text=True, timeout=600)
                got = snapshot(self.root)
                for rel, data in whole.items():
                    self.assertEqual(got.get(rel), data, f"{rel} after:\n{r.stdout}")
                first = r.stdout.splitlines()[0] if r.stdout else ""
                if sized is None:
                    self.assertNotIn("frames at once need", r.stdout)
                else:
                    self.assertEqual(first, "fieldsplit-finish: " + sized, r.stdout)
                counts = self.counts(r.stdout, r.stderr)
                if r.returncode != 0:
                    self.assertEqual(r.returncode, 2, r.stdout)
                    self.assertIn("ran out of file descriptors", r.stdout)
                    self.assertNotIn("cut short", r.stdout)
                    self.assertNotIn("replaced since it was listed", r.stdout)
                    self.assertNotIn("no longer the one listed", r.stdout)
                else:
                    self.assertEqual(counts, (60, 60, 0, 0), r.stdout)
                r, counts = self.finish(self.root)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(snapshot(self.root), self.expected())

    @native_only("a killed Wine process is not the program alone")
    @heavy
    def test_killed_between_a_split_and_its_copy_removal_never_ends_0_with_a_copy_left(self):
        """Frames lacking only their odd output: the finish writes both
        pending outputs, removes the even one as a copy of its final, and
        renames the odd one. Killed at random moments of that, the next
        finish never ends 0 while a pending file is left, and completes."""
        rng = random.Random(int(os.environ.get("FIELDSPLIT_KILL_SEED", "34")))
        for i in range(150):
            rel = f"d/f{i:03}.bmp"
            data = self.frame_at(rel, width=64, height=40)
            put(os.path.join(self.root, rel[:-4] + ".even.bmp"), halves(data)[0])
        pristine = snapshot(self.root)
        start = time.monotonic()
        r, _ = self.finish("-j", "2", self.root)
        full = time.monotonic() - start
        self.assertEqual(r.returncode, 0, r.stdout)
        for trial in range(int(os.environ.get("FIELDSPLIT_KILL_TRIALS", "10"))):
            with self.subTest(trial=trial):
                shutil.rmtree(self.root)
                for rel, data in pristine.items():
                    put(os.path.join(self.root, rel), data)
                child = subprocess.Popen(finisher("-j", "2", self.root), stdout=subprocess.DEVNULL)
                time.sleep(rng.uniform(0, full))
                child.send_signal(signal.SIGKILL)
                child.wait()
                self.skipIfClaimLeft()
                r, counts = self.finish(self.root)
                left = sorted(k for k in snapshot(self.root) if k.endswith("2"))
                if r.returncode == 0:
                    self.assertEqual(left, [], r.stdout)
                self.assertEqual((r.returncode, counts[3]), (0, 0), r.stdout)
                self.assertEqual(snapshot(self.root), self.expected())

    @native_only("a lock this POSIX process holds binds only the native build")
    def test_an_output_another_holds_is_left_to_it_and_looked_at_again(self):
        """A writer's lock on a pending output, met where the finish claims
        the frame (its even output) or where it reads one (its odd output,
        beside a whole even final): the frame is left to the holder and looked
        at again once it lets go, never split on it nor named unreadable.
        Refused locks answer EWOULDBLOCK, but EACCES over SMB, where a read of
        a file another holds is refused with EACCES too, its locks being
        mandatory."""
        f = frame(5, 7, 70)
        even, odd = halves(f)
        rows = {
            "the claim refused": ({"f.even.bmp2": even, "f.odd.bmp2": odd[:70]}, "f.even.bmp2"),
            "a read refused": ({"f.even.bmp": even, "f.odd.bmp2": odd}, "f.odd.bmp2"),
        }
        for name, (left, held) in rows.items():
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.frames = {"d/f.bmp": f}
                put(os.path.join(self.root, "d/f.bmp"), f)
                for rel, data in left.items():
                    put(os.path.join(self.root, "d", rel), data)
                holder = os.open(os.path.join(self.root, "d", held), os.O_RDWR)
                try:
                    fcntl.flock(holder, fcntl.LOCK_EX)
                    run = subprocess.Popen(finisher("-j", "1", self.root), stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                    time.sleep(1)
                finally:
                    os.close(holder)
                out, err = run.communicate(timeout=600)
                self.assertEqual((run.returncode, self.counts(out, err)[3]), (0, 0), out + err)
                self.assertEqual(snapshot(self.root), self.expected())

    @native_only("a lock held across the finish's whole patience is the native build's case")
    @heavy
    def test_a_frame_with_a_held_pending_output_is_never_complete(self):
        """Both final outputs whole, and another process holds a pending name
        the whole time (the even one, which the claim meets, or the odd one):
        the frame is not complete. The finish waits for the holder as long
        as it waits for any, then names the frame, ends with status 2, and
        leaves the pending file as it was. An empty pending file that the
        finish did not make stays too: it may be a writer's, not yet
        locked."""
        if os.environ.get("FIELDSPLIT_FILE_SYSTEM"):
            self.skipTest("its 30 s wait is the finish's own logic, tried once on the build's own disk")
        held = {"x": "x.even.bmp2", "y": "y.odd.bmp2"}
        holders = []
        try:
            for name, pending in held.items():
                data = self.frame_at(f"d/{name}.bmp")
                for final, half in zip((".even.bmp", ".odd.bmp"), halves(data)):
                    put(os.path.join(self.root, "d", name + final), half)
                put(os.path.join(self.root, "d", pending), b"")
                holder = os.open(os.path.join(self.root, "d", pending), os.O_RDWR)
                holders.append(holder)
                fcntl.flock(holder, fcntl.LOCK_EX)
            r, counts = self.finish("-j", "1", self.root)
        finally:
            for holder in holders:
                os.close(holder)
        self.assertEqual((r.returncode, counts), (2, (0, 0, 0, 2)), r.stdout)
        for name in held:
            self.assertIn(f"fieldsplit-finish: not complete: {self.root}/d/{name}.bmp: another process is "
                          "writing its outputs: run again once it has ended\n", r.stdout)
        self.assertTree(self.expected({f"d/{p}": b"" for p in held.values()}), r.stdout)
        # Let go, the empty pending files are named, never removed on a guess.
        r, counts = self.finish("-j", "1", self.root)
        self.assertEqual((r.returncode, counts), (2, (0, 0, 0, 2)), r.stdout)
        self.assertTree(self.expected({f"d/{p}": b"" for p in held.values()}), r.stdout)

    @native_only("renameat2 is the native build's race")
    def test_redo_cut_short_never_removes_a_file_swapped_in_at_the_name(self):
        """--redo-cut-short removes a final output proven cut short only while
        its name names that file: another process swapping it with a user's
        file over and over (RENAME_EXCHANGE) never makes it remove the user's
        file, in any of the trials."""
        import ctypes
        import threading
        libc = ctypes.CDLL(None, use_errno=True)
        if not hasattr(libc, "renameat2"):
            self.skipTest("no renameat2 in this C library")
        at_fdcwd, exchange = -100, 2
        user = b"a user's own file, never to be lost"
        trials = int(os.environ.get("FIELDSPLIT_RACE_TRIALS", "3")) * 34
        d = os.path.join(self.root, "d")
        for trial in range(trials):
            shutil.rmtree(self.root, ignore_errors=True)
            data = frame(5, 7, trial + 1)
            even, odd = halves(data)
            put(os.path.join(d, "f.bmp"), data)
            put(os.path.join(d, "f.even.bmp"), even[:60])
            put(os.path.join(d, "f.odd.bmp"), odd)
            put(os.path.join(d, "user.dat"), user)
            names = [os.fsencode(os.path.join(d, n)) for n in ("f.even.bmp", "user.dat")]
            stop = threading.Event()

            def swap():
                while not stop.is_set():
                    libc.renameat2(at_fdcwd, names[0], at_fdcwd, names[1], exchange)

            racer = threading.Thread(target=swap)
            racer.start()
            try:
                r = subprocess.run(finisher("-j", "1", "--redo-cut-short", d), capture_output=True, text=True,
                                   timeout=600)
            finally:
                stop.set()
                racer.join()
            got = snapshot(self.root)
            self.assertTrue(user in got.values(), f"trial {trial}: the user's file is gone\n{r.stdout}")
            self.assertEqual([n for n in got if ".fieldsplit-finish-" in n], [], r.stdout)

    def test_refuses_a_command_line_it_cannot_take(self):
        put(os.path.join(self.work, "file"), b"x")
        cases = {
            "a file": ([os.path.join(self.work, "file")], "not a directory"),
            "a missing name": ([os.path.join(self.work, "missing")], "not a directory"),
            "no DIR": ([], "no DIR given"),
            "an unknown option": (["--program", "fieldsplit", self.work], "unknown option: --program"),
            "no jobs": (["-j", "0", self.work], "-j takes a number from 1 to 4096"),
            "too many jobs": (["--jobs", "4097", self.work], "--jobs takes a number from 1 to 4096"),
            "jobs that are no number": (["-jx", self.work], "-j takes a number from 1 to 4096"),
        }
        for name, (words, why) in cases.items():
            with self.subTest(name):
                r = subprocess.run(finisher(*words), capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(why, r.stderr)

    def test_help_lists_every_option_and_version_is_the_projects(self):
        # Each option the usage line names has one line of help, and each
        # spelling the help lists is taken (with a number where it wants
        # one); --version says the project's own version.
        for words in (["--help"], ["-h"], ["--help", "--bogus"]):
            with self.subTest(" ".join(words)):
                r = subprocess.run(finisher(*words, self.work), capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                lines = r.stdout.splitlines()
                self.assertTrue(lines[0].startswith("usage: fieldsplit-finish "), r.stdout)
        rows = [re.match(r"^  (\S.*?)  +(\S.*)$", line) for line in lines[lines.index("options:") + 1:]]
        self.assertTrue(rows and all(rows), r.stdout)
        listed = [row.group(1) for row in rows]
        named = {word for option in re.findall(r"\[([^]]+)\]", lines[0]) for word in option.split()[:1]}
        spellings = [spelling.split() for words in listed for spelling in words.split(", ")]
        self.assertLessEqual(named | {"--help", "--version"}, {s[0] for s in spellings}, r.stdout)
        os.mkdir(os.path.join(self.work, "empty"))
        for option, *value in spellings:
            with self.subTest(option):
                r = subprocess.run(finisher(option, *(["2"] if value else []), os.path.join(self.work, "empty")),
                                   capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(fieldsplit VERSION (\S+)", f.read()).group(1)
        r = subprocess.run(finisher("--version"), capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"fieldsplit-finish {version}\n", ""))

    def killed_tree(self):
        """What a dead run over 8 folders leaves, each folder in another state:
        finished, begun with leftovers of the frame it was writing, or never
        reached. Returns the folders never reached."""
        f_source = None
        untouched = []
        for d in range(8):
            for i in range(20):
                data = self.frame_at(f"d{d}/f{i:02}.bmp", width=40, height=30)
                if i == 7:
                    f_source = data
            kind = d % 4
            if kind == 0:
                subprocess.run(program(os.path.join(self.root, f"d{d}")), check=True)
            elif kind in (1, 2):
                for i in range(0, 7):
                    self.split(f"d{d}/f{i:02}.bmp")
                even, odd = halves(self.frames[f"d{d}/f07.bmp"])
                put(os.path.join(self.root, f"d{d}/f07.even.bmp2"), even)
                put(os.path.join(self.root, f"d{d}/f07.odd.bmp2"), odd[:kind * 40])
            else:
                untouched.append(f"d{d}")
        return untouched

    @heavy
    def test_never_twice_whatever_runs_beside_it(self):
        """Whatever runs at once over one killed tree, every frame ends whole
        under its final names, no output is split as a frame, and every
        finish counts each frame once. Finishes never split a frame twice: no
        pending name is left. A fieldsplit run beside them splits every frame
        it walks, as it always does, so it may write a frame again that a
        finish completed; that copy keeps its pending name. Where it lists a
        folder only after a finish's pass there (an emulated run starts
        slowly), it splits the final outputs it finds as frames too.

        Such a copy may come after a finish beside it has looked at that
        frame for the last time: that finish then names it, as anything left
        at a pending name, and ends with status 2. Those lines, and only
        those, are allowed of a finish run beside the program, and only where
        what they name is, once every run has ended, that copy or gone."""
        cases = {
            "two finishes": lambda u: [finisher("t"), finisher("-j", "3", "t")],
            "the same and nested folders": lambda u: [finisher("t", "t", "t/d1", "t/" + u[0])],
            "the program on a folder never reached": lambda u: [
                finisher("t"), program(f"t/{u[0]}/*"), program(f"t/{u[1]}/*")],
            "three finishes and the program": lambda u: [
                finisher("-j", "1", "t"), finisher("t/d1", "t"), finisher("t"),
                program(f"t/{u[0]}/*")],
        }
        trials = 1 if RUNNER else int(os.environ.get("FIELDSPLIT_RACE_TRIALS", "3"))
        for name, commands in cases.items():
            for trial in range(trials):
                with self.subTest(name, trial=trial):
                    shutil.rmtree(self.root, ignore_errors=True)
                    self.frames = {}
                    untouched = self.killed_tree()
                    runs = [subprocess.Popen(c, cwd=self.work, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True)
                            for c in commands(untouched)]
                    outs = []
                    program_beside = [c[-1].replace("\\", "/").rsplit("/", 1)[0]
                                      for c in commands(untouched) if ARGS.fieldsplit in c]
                    copies_named = set()
                    for command, run in zip(commands(untouched), runs):
                        out, err = run.communicate(timeout=600)
                        outs.append(out + err)
                        if ARGS.finish in command:
                            if run.returncode != 0 and program_beside:
                                copies_named |= self.copies_named(out, program_beside)
                                self.assertEqual(run.returncode, 2, out + err)
                            else:
                                self.assertEqual(run.returncode, 0, out + err)
                            self.assertEqual(sum(self.counts(out, err)), len(self.frames), out)
                    expected = self.expected()
                    for rel in copies_named:
                        path = os.path.join(self.work, rel)
                        if os.path.exists(path):
                            with open(path, "rb") as f:
                                self.assertEqual(f.read(), expected[os.path.relpath(path, self.root)[:-1]],
                                                 f"{rel} is no copy of its final output\n" + "\n".join(outs))
                    # A finish picks up whatever the program was stopped at.
                    r, counts = self.finish(self.root)
                    self.assertEqual((r.returncode, counts[0], counts[3]), (0, 0, 0), r.stdout)
                    self.assertTree(expected, "\n".join(outs), copies=bool(program_beside))

    def progress_tree(self):
        """Two frames lacking and one complete: a run with something to
        split and something found whole. Returns the counts it ends with."""
        for rel in ("a.bmp", "b.bmp", "c.bmp"):
            self.frame_at(rel)
        self.split("c.bmp")
        return (2, 0, 1, 0)

    def on_terminal(self, columns, stdout_too=True):
        """Runs the finish over the tree with its standard error on a
        pseudo-terminal of these columns (0: one nobody sized), raw, so that
        its bytes arrive as written, and its standard output there too or on
        a pipe. Returns the exit status, the terminal's bytes and the pipe's."""
        import pty
        import select
        import struct
        import termios
        import tty
        master, slave = pty.openpty()
        run = None
        try:
            tty.setraw(slave)
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
            run = subprocess.Popen(finisher(self.root), stdin=subprocess.DEVNULL, stderr=slave,
                                   stdout=slave if stdout_too else subprocess.PIPE)
            os.close(slave)
            slave = None
            shown, deadline = b"", time.monotonic() + 600
            while time.monotonic() < deadline:
                if not select.select([master], [], [], 1)[0]:
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError as e:  # every end of the terminal's other side is closed
                    if e.errno != errno.EIO:
                        raise
                    chunk = b""
                if not chunk:
                    break
                shown += chunk
            out = run.stdout.read() if run.stdout else b""
            return run.wait(timeout=600), shown.decode(), out.decode()
        finally:
            if run is not None and run.poll() is None:
                run.kill()
                run.wait()
            if run is not None and run.stdout:
                run.stdout.close()
            if slave is not None:
                os.close(slave)
            os.close(master)

    @native_only("the Windows build's console is Wine's")
    def test_progress_on_a_terminal_is_one_line_gone_before_the_summary(self):
        """On a terminal, standard error shows one line redrawn in place
        (drawn at once, so a run of any length shows it), never as wide as
        the terminal, and blank again before the summary; standard output
        carries none of it."""
        line = re.compile(r"fieldsplit-finish: \d+ looked at, \d+ split, \d+ failing(, \d+ frames/s)?")
        cases = {  # columns of the terminal, room for the line, standard output there too
            "a terminal nobody sized": (0, 79, True),
            "a narrow terminal": (30, 29, True),
            "a wide terminal": (200, 199, True),
            "output to a pipe": (80, 79, False),
        }
        for name, (columns, room, stdout_too) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.frames = {}
                counts = self.progress_tree()
                status, shown, out = self.on_terminal(columns, stdout_too)
                if stdout_too:
                    self.assertTrue(shown.endswith("\n"), repr(shown))
                    shown, _, out = shown.rpartition("\r")
                self.assertEqual((status, self.counts(out)), (0, counts), repr(shown + out))
                self.assertNotIn("\r", out)
                self.assertTrue(shown.startswith("\r"), repr(shown))
                # What a one-line terminal holds after each carriage return.
                screen = ""
                drawn = 0
                for part in shown.split("\r")[1:]:
                    self.assertLessEqual(len(part), room, repr(part))
                    self.assertNotIn("\n", part)
                    if part.strip():
                        drawn += 1
                        if room >= 79:
                            self.assertRegex(part, f"^{line.pattern}$")
                        else:  # cut, never wrapped
                            self.assertEqual(len(part), room, repr(part))
                            self.assertTrue(part.startswith("fieldsplit-finish: "), repr(part))
                    screen = part + screen[len(part):]
                self.assertGreaterEqual(drawn, 1, repr(shown))
                self.assertEqual(screen.strip(), "", repr(shown))
                self.assertTree(self.expected())

    def test_progress_never_reaches_a_file_or_a_pipe(self):
        """With standard error a file or a pipe, not one byte of progress: no
        carriage return on either stream but the Windows C runtime's own
        before each line feed."""
        for name in ("files", "pipes"):
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.frames = {}
                counts = self.progress_tree()
                if name == "pipes":
                    r = subprocess.run(finisher(self.root), capture_output=True, timeout=600)
                    status, out, err = r.returncode, r.stdout, r.stderr
                else:
                    paths = [os.path.join(self.work, n) for n in ("out", "err")]
                    with open(paths[0], "wb") as o, open(paths[1], "wb") as e:
                        status = subprocess.run(finisher(self.root), stdout=o, stderr=e, timeout=600).returncode
                    with open(paths[0], "rb") as o, open(paths[1], "rb") as e:
                        out, err = o.read(), e.read()
                self.assertEqual(err, b"")
                self.assertNotIn(b"\r", out.replace(b"\r\n", b"\n"))
                self.assertEqual((status, self.counts(out.decode())), (0, counts), out)
                self.assertTree(self.expected())

    @native_only("the fault build is the native build's")
    def test_a_copy_the_program_writes_after_the_last_look_is_named_then_removed(self):
        """The program splits a frame again that a finish has completed: its
        copy keeps its pending name. Where that copy comes after the finish's
        last look at the frame, before its pass there or before its report,
        the finish names it, as the race case beside the program allows, and
        ends with status 2; the next finish removes it, and the tree is whole."""
        taken = "File exists (errno 17); a file holds that name: move one of the two away, then run again"
        copy_line = ("not complete: {d}/x.bmp: a pending output is left beside whole final outputs, whose "
                     "names it cannot take: if the source changed since those were made, remove them and run "
                     "again; if not, remove the pending output")
        rows = {
            # name: (what x has left, the call the program runs before, lines, counts)
            "before the pass": ("complete", "find-first:2",
                                ["in {d}: {d}/x.even.bmp2 could not be renamed to {d}/x.even.bmp: " + taken,
                                 "in {d}: {d}/x.odd.bmp2 could not be renamed to {d}/x.odd.bmp: " + taken],
                                (0, 0, 2, 0)),
            # Holds: 1 the DIR given, 2 its look, 3 x's task, 4 the pass, 5 the
            # last round, 6 the report.
            "before the report": ("odd pending", "hold:6", [copy_line], (0, 0, 1, 1)),
        }
        if not (ARGS.finish_faults and os.access(ARGS.finish_faults, os.X_OK)):
            self.skipTest("no fault build of the finish")
        for name, (left, pause, lines, counts) in rows.items():
            with self.subTest(name):
                shutil.rmtree(self.work)
                self.frames = {}
                for rel in ("d/x.bmp", "d/y.bmp"):
                    self.frame_at(rel)
                    for final, data in zip((".even.bmp", ".odd.bmp"), halves(self.frames[rel])):
                        put(os.path.join(self.root, rel[:-4] + final), data)
                if left == "odd pending":
                    os.rename(os.path.join(self.root, "d/x.odd.bmp"), os.path.join(self.root, "d/x.odd.bmp2"))
                d = os.path.join(self.root, "d")
                program_run = []
                status, out = self.run_paused(
                    [ARGS.finish_faults, "-j", "1", d], pause,
                    lambda: program_run.append(subprocess.run(program(os.path.join(d, "x.bmp")),
                                                              capture_output=True, text=True)))
                self.assertEqual(program_run[0].returncode, 2, program_run[0].stdout)
                self.assertIn(f"Couldn't rename {d}/x.even.bmp2", program_run[0].stdout)
                summary = (f"fieldsplit-finish: {counts[0]} split now, {counts[1]} renamed, {counts[2]} "
                           f"complete before, {counts[3]} still failing")
                self.assertEqual((status, out.splitlines()),
                                 (2, [f"fieldsplit-finish: {line.format(d=d)}" for line in lines] + [summary]))
                self.assertEqual(self.copies_named(out, [d]), {f"{d}/x.even.bmp2", f"{d}/x.odd.bmp2"})
                self.assertTree(self.expected(), out, copies=True)
                r, again = self.finish(d)
                self.assertEqual((r.returncode, again, self.copies_removed(r.stdout)), (0, (0, 0, 2, 0), 2), r.stdout)
                self.assertEqual(snapshot(self.root), self.expected())

    COPY_LEFT = re.compile(
        r"^fieldsplit-finish: (?:in (?P<folder>.+): (?P<stray>.+\.bmp2) could not be renamed to .*"
        r"|not complete: (?P<frame>.+)\.bmp: (?:a pending output|its (?:even|odd) output (?P<own>.+\.bmp2)) "
        r"is left beside whole final outputs, whose names it cannot take: .*"
        r"|(?P<ofoutputs>\d+ outputs? of outputs .*))$")

    def copies_named(self, out, folders):
        """The pending outputs that a finish's lines name as left, where every
        line but its last is about one in a folder the program walks: a
        frame's pending output beside its whole finals (the one the pass
        refused to rename, where it did), or the pass's refusal of a file of
        no frame there."""
        named = set()
        for line in out.replace("\\", "/").splitlines()[:-1]:
            m = self.COPY_LEFT.match(line)
            self.assertIsNotNone(m, f"a line of no copy the program left:\n{out}")
            if m["ofoutputs"]:
                continue  # final outputs that the program beside it split, as it may
            if m["frame"]:
                path = m["frame"] + ".bmp"
                named |= {m["frame"] + ".even.bmp2", m["frame"] + ".odd.bmp2"}
                if m["own"]:
                    self.assertIn(m["own"], named, out)
            else:
                path = m["stray"]
                self.assertEqual(os.path.dirname(path), m["folder"], out)
                named.add(path)
            self.assertIn(os.path.dirname(path), folders, out)
        return named

    @native_only("the Windows build reaches folders by name, within MAX_PATH")
    @heavy
    def test_a_tree_deeper_than_the_path_limit_is_finished_whole(self):
        """Past PATH_MAX no folder is reached by its path: each is held again
        down from the folder given, one name at a time."""
        name, levels = "n" * 20, 300  # 21 characters a level: 6,300 in all
        data = frame(3, 3, 1)
        os.makedirs(self.root)
        fds = [os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)]
        try:
            try:
                for _ in range(levels):
                    os.mkdir(name, dir_fd=fds[-1])
                    fds.append(os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
                    fd = os.open("f.bmp", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fds[-1])
                    os.write(fd, data)
                    os.close(fd)
            except OSError as e:
                # sshfs hands each path whole to its server, whose own limit
                # stops the chain first.
                self.skipTest(f"this file system holds no such path: {e.strerror}")
            r, counts = self.finish(self.root)
            self.assertEqual((r.returncode, counts), (0, (levels, 0, 0, 0)), r.stdout)
            even, odd = halves(data)
            for level, fd in enumerate(fds[1:], 1):
                for final, half in (("f.even.bmp", even), ("f.odd.bmp", odd)):
                    with open(os.open(final, os.O_RDONLY, dir_fd=fd), "rb") as f:
                        self.assertEqual(f.read(), half, f"level {level}")
        finally:
            for fd in fds:
                os.close(fd)

    @native_only("the limit on open files is the native build's")
    @heavy
    def test_a_tree_deeper_than_the_descriptor_limit_is_finished_whole(self):
        """A folder is held only while a task works in it, and one whose
        parent is let go is held again down from the folder given: the depth
        of the tree never meets the limit."""
        levels = 200
        rel = ""
        for level in range(1, levels + 1):
            rel += "d/"
            if level % 10 == 0:
                self.frame_at(rel + "f.bmp", width=2, height=2)
        script = "ulimit -n 40 && exec \"$@\""
        r = subprocess.run(["bash", "-c", script, "finish", *finisher(self.root)],
                           capture_output=True, text=True, timeout=600)
        self.assertEqual((r.returncode, self.counts(r.stdout, r.stderr)), (0, (levels // 10, 0, 0, 0)), r.stdout)
        self.assertEqual(snapshot(self.root), self.expected())

    @native_only("the Windows build reaches entries by name (README)")
    def test_links_and_special_files_in_the_look(self):
        """Below the folder given, a link is followed only inside the tree, a
        FIFO, socket or device is never opened, and no output is looked at
        through a link; a sentinel folder outside stays unopened."""
        outside = os.path.join(self.work, "out")
        src = frame(2, 4, 1)

        def link(target, rel):
            os.symlink(target, os.path.join(self.root, rel))
            # sshfs makes a link that climbs but refuses to read it, and its
            # server reads an absolute one as a name of its own.
            os.readlink(os.path.join(self.root, rel))
            if os.path.isabs(target) and not file_system.links_lead_to_folders():
                raise OSError(errno.EOPNOTSUPP, "an absolute link here leads elsewhere")

        def fifo(rel):
            os.mkfifo(os.path.join(self.root, rel))

        def sock(rel):
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(os.path.join(self.root, rel))

        def device(rel):
            if os.geteuid() != 0:
                return False
            os.mknod(os.path.join(self.root, rel), stat.S_IFCHR | 0o644, os.makedev(1, 3))

        a = "a"  # a frame beside every row, split whatever the row holds
        not_entered = "fieldsplit-finish: in {{root}}/{name}: it is a link, or was replaced since it was listed: not entered"
        rows = [
            # name, set-up, status, lines, (split now, still failing), frames split, specials watched
            ("source link inside", lambda: (put(os.path.join(self.root, "real/f.bmp"), src),
                                            link("real/f.bmp", "l.bmp")),
             0, [], (3, 0), ["real/f.bmp", "l.bmp"], []),
            # A link that leads outside is never looked at: one line, whatever it leads to.
            ("source link outside", lambda: link("../out/s.bmp", "l.bmp"),
             2, [not_entered.format(name="l.bmp")], (1, 0), [], []),
            ("absolute source link", lambda: (put(os.path.join(self.root, "real/f.bmp"), src),
                                              link(os.path.join(self.root, "real/f.bmp"), "l.bmp")),
             2, [not_entered.format(name="l.bmp")], (2, 0), ["real/f.bmp"], []),
            ("source link to a descriptor", lambda: link("/proc/self/fd/3", "p.bmp"),
             2, [not_entered.format(name="p.bmp")], (1, 0), [], []),
            ("folder link to the tree's parent", lambda: link("..", "up"),
             2, [not_entered.format(name="up")], (1, 0), [], []),
            ("folder link inside", lambda: (put(os.path.join(self.root, "real/f.bmp"), src),
                                            link("real", "alias")),
             0, [], (2, 0), ["real/f.bmp"], []),
            ("folder link outside", lambda: link("../out", "x"),
             2, [not_entered.format(name="x")], (1, 0), [], []),
            ("link at a pending name", lambda: (put(os.path.join(self.root, "f.bmp"), src),
                                                link("../out/s.bmp", "f.even.bmp2")),
             2, ["fieldsplit-finish: not complete: {root}/f.bmp: its even output {root}/f.even.bmp2 could not be made: "],
             (1, 1), [], []),
            ("links at the final names", lambda: (put(os.path.join(self.root, "f.bmp"), src),
                                                  link("../out/s.bmp", "f.even.bmp"),
                                                  link("../out/s.bmp", "f.odd.bmp")),
             2, ["fieldsplit-finish: not complete: {root}/f.bmp: its even final name {root}/f.even.bmp holds a link; "],
             (1, 1), [], []),
            ("FIFO at a pending name", lambda: (put(os.path.join(self.root, "f.bmp"), src),
                                                fifo("f.odd.bmp2")),
             2, ["fieldsplit-finish: not complete: {root}/f.bmp: its odd output {root}/f.odd.bmp2 could not be made: "],
             (1, 1), [],
             ["f.odd.bmp2"]),
            ("FIFO at a final name", lambda: (put(os.path.join(self.root, "f.bmp"), src),
                                              fifo("f.even.bmp")),
             2, ["fieldsplit-finish: not complete: {root}/f.bmp: its even final name {root}/f.even.bmp holds a FIFO, "
                 "socket or device; it was left as it is: move it away, then run again"],
             (1, 1), [], ["f.even.bmp"]),
            ("FIFO at a source name", lambda: fifo("p.bmp"),
             2, ["fieldsplit-finish: not complete: {root}/p.bmp: it could not be opened or read: "], (1, 1), [],
             ["p.bmp"]),
            ("socket at a source name", lambda: sock("s.bmp"),
             2, ["fieldsplit-finish: not complete: {root}/s.bmp: it could not be opened or read: "], (1, 1), [], []),
            ("device at a source name", lambda: device("d.bmp"),
             2, ["fieldsplit-finish: not complete: {root}/d.bmp: it could not be opened or read: "], (1, 1), [],
             ["d.bmp"]),
        ]
        for name, set_up, status, lines, counts, split, watched in rows:
            with self.subTest(name):
                shutil.rmtree(self.work)
                put(os.path.join(outside, "s.bmp"), frame(2, 2, 9))
                put(os.path.join(outside, "s.even.bmp"), frame(2, 2, 8))
                put(os.path.join(self.root, a + ".bmp"), src)
                try:
                    if set_up() is False:
                        continue
                except OSError as e:
                    self.skipTest(f"this file system makes no such entry: {e.strerror}")
                before, sentinel = entries(self.root), entries(outside)
                watch = OpenWatch([outside] + [os.path.join(self.root, w) for w in watched])
                try:
                    r, got = self.finish(self.root)
                    self.assertEqual(watch.opens(), 0, "opened outside the tree, or a special file")
                finally:
                    watch.close()
                self.assertEqual((r.returncode, got[0], got[3]), (status, *counts), r.stdout)
                for line in lines:
                    self.assertIn(line.format(root=self.root), r.stdout)
                expected = dict(before)
                for rel in split + [a + ".bmp"]:
                    for suffix, half in zip((".even.bmp", ".odd.bmp"), halves(src)):
                        expected[rel[:-4] + suffix] = ("file", half)
                # What a failed split leaves is the finish's to name, never to keep.
                got_entries = entries(self.root)
                self.assertEqual({k: v for k, v in got_entries.items() if k in expected}, expected)
                self.assertEqual(sorted(k for k in got_entries if k not in expected), [])
                self.assertEqual(entries(outside), sentinel)

    @native_only("a killed Wine process is not the program alone")
    @heavy
    def test_killed_run_then_passes_never_give_a_cut_short_final_name(self):
        """A real SIGKILL at a random moment of a tree, then a pass in each
        folder: every final name holds its whole output. The finish command
        then completes the tree exactly; run again, it splits nothing."""
        rng = random.Random(int(os.environ.get("FIELDSPLIT_KILL_SEED", "18")))
        for d in range(4):
            for i in range(25):
                self.frame_at(f"d{d}/f{i:02}.bmp", width=640, height=240)
        start = time.monotonic()
        subprocess.run(program(self.root), check=True, cwd=self.work)
        full = time.monotonic() - start
        pristine = {k: v for k, v in snapshot(self.root).items() if k in self.frames}
        trials = int(os.environ.get("FIELDSPLIT_KILL_TRIALS", "10"))
        for trial in range(trials):
            with self.subTest(trial=trial):
                shutil.rmtree(self.root)
                for rel, data in pristine.items():
                    put(os.path.join(self.root, rel), data)
                child = subprocess.Popen(program("t"), cwd=self.work)
                time.sleep(rng.uniform(0, full))
                child.send_signal(signal.SIGKILL)
                child.wait()
                for d in range(4):
                    r = subprocess.run(program(f"t/d{d}/*.bmp2"), cwd=self.work,
                                       capture_output=True, text=True)
                    self.assertIn(r.returncode, (0, 2), r.stdout)
                expected = self.expected()
                self.skipIfClaimLeft()
                for rel, data in snapshot(self.root).items():
                    if rel.endswith((".even.bmp", ".odd.bmp")):
                        self.assertEqual(data, expected[rel], f"{rel} under its final name")
                    elif rel.endswith("2"):
                        self.assertFalse(whole(data) and expected[rel[:-1]] != data, rel)
                r, counts = self.finish(self.root)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(sum(counts[:3]), 100)
                self.assertEqual(snapshot(self.root), expected)
                r, counts = self.finish(self.root)
                self.assertEqual((r.returncode, counts), (0, (0, 0, 100, 0)), r.stdout)


def main():
    global ARGS, WINDOWS
    ap = argparse.ArgumentParser()
    ap.add_argument("--fieldsplit", required=True)
    ap.add_argument("--finish", required=True)
    ap.add_argument("--runner", default="", help="a command line that runs both, such as Wine")
    ap.add_argument("--finish-faults", default="",
                    help="the finish over the fault-injecting platform layer, for the cases that stop it")
    ARGS, rest = ap.parse_known_args()
    RUNNER.extend(shlex.split(ARGS.runner))
    WINDOWS = ARGS.finish.lower().endswith(".exe")
    if WINDOWS:
        subprocess.run = _started_again(subprocess.run)
    ARGS.fieldsplit = os.path.abspath(ARGS.fieldsplit)
    ARGS.finish = os.path.abspath(ARGS.finish)
    ARGS.finish_faults = ARGS.finish_faults and os.path.abspath(ARGS.finish_faults)
    return cases.run(rest)


if __name__ == "__main__":
    sys.exit(main())
