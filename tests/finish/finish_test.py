#!/usr/bin/env python3
"""fieldsplit-finish, and what a later pass makes of a run killed halfway.

    finish_test.py --fieldsplit PROGRAM --finish FIELDSPLIT-FINISH
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cases  # noqa: E402
from frames import frame, halves, put, snapshot, split_tree  # noqa: E402

ARGS = None
SUMMARY = re.compile(r"^fieldsplit-finish: (\d+) split now, (\d+) complete before, (\d+) still failing$")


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

    def counting_program(self):
        """The program behind a stand-in that logs each run's folder and argument."""
        stand_in = os.path.join(self.work, "counting")
        with open(stand_in, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s %s\\n' \"${{PWD##*/}}\" \"$1\" >> '{self.runs_log}'\n"
                    f"exec '{ARGS.fieldsplit}' \"$@\"\n")
        os.chmod(stand_in, 0o755)
        return stand_in

    def runs(self):
        try:
            with open(self.runs_log) as f:
                return sorted(f.read().splitlines())
        except FileNotFoundError:
            return []

    def finish(self, *words, program=None):
        r = subprocess.run([ARGS.finish, "--program", program or ARGS.fieldsplit, *words],
                           capture_output=True, text=True, timeout=600)
        lines = r.stdout.splitlines()
        match = SUMMARY.match(lines[-1]) if lines else None
        self.assertIsNotNone(match, r.stdout + r.stderr)
        return r, tuple(int(n) for n in match.groups())

    def test_untouched_folder_costs_one_run_and_a_partial_one_a_run_a_frame(self):
        for rel in ("new/a.bmp", "new/b.bmp", "new/c.bmp", "half/a.bmp", "half/b.bmp",
                    "half/c.bmp", "done/a.bmp", "top.bmp"):
            self.frame_at(rel)
        for rel in ("half/a.bmp", "done/a.bmp"):
            subprocess.run([ARGS.fieldsplit, os.path.join(self.root, rel)], check=True)
        r, counts = self.finish(self.root, program=self.counting_program())
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(counts, (6, 2, 0))
        self.assertEqual(self.runs(), ["half b*.bmp", "half c*.bmp", "new *.bmp", "t *.bmp"])
        self.assertEqual(snapshot(self.root), self.expected())
        os.remove(self.runs_log)
        r, counts = self.finish(self.root, program=self.counting_program())
        self.assertEqual((r.returncode, counts, self.runs()), (0, (0, 8, 0), []))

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
        self.assertEqual((r.returncode, counts), (0, (1, 1, 0)), r.stdout)
        self.assertEqual(snapshot(self.root), self.expected(
            {"d/f.even.even.bmp": ee, "d/f.even.odd.bmp": eo}))

    def test_what_a_dead_run_leaves_is_finished(self):
        # Each case is one frame f.bmp beside a whole frame g.bmp, and what a
        # run that died there left of f's outputs.
        f_source = frame(6, 9, 50)
        even, odd = halves(f_source)
        leftovers = {
            "between the two creates": {"f.even.bmp2": b""},
            "rows missing": {"f.even.bmp2": even, "f.odd.bmp2": odd[:70]},
            "both written, no pass": {"f.even.bmp2": even, "f.odd.bmp2": odd},
            "pass renamed one": {"f.even.bmp": even, "f.odd.bmp2": odd},
            "pass renamed one, other cut short": {"f.even.bmp": even, "f.odd.bmp2": odd[:60]},
        }
        for name, left in leftovers.items():
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.frames = {}
                self.frame_at("d/g.bmp")
                subprocess.run([ARGS.fieldsplit, os.path.join(self.root, "d/g.bmp")], check=True)
                put(os.path.join(self.root, "d/f.bmp"), f_source)
                self.frames["d/f.bmp"] = f_source
                for rel, data in left.items():
                    put(os.path.join(self.root, "d", rel), data)
                r, counts = self.finish(self.root)
                self.assertEqual((r.returncode, counts), (0, (1, 1, 0)), r.stdout)
                self.assertEqual(snapshot(self.root), self.expected())

    def test_cut_short_final_output_is_named_and_redone_on_request(self):
        f = self.frame_at("d/f.bmp")
        self.frame_at("d/g.bmp")
        even, odd = halves(f)
        # A power cut before the outputs were flushed: the names, no bytes.
        put(os.path.join(self.root, "d/f.even.bmp"), even)
        put(os.path.join(self.root, "d/f.odd.bmp"), b"")
        r, counts = self.finish(self.root)
        self.assertEqual((r.returncode, counts), (1, (1, 0, 1)), r.stdout)
        self.assertIn("not complete: " + os.path.join(self.root, "d/f.bmp") +
                      ": a final output is cut short; run again with --redo-cut-short", r.stdout)
        self.assertEqual(snapshot(self.root)["d/f.odd.bmp"], b"")
        r, counts = self.finish("--redo-cut-short", self.root)
        self.assertEqual((r.returncode, counts), (0, (1, 1, 0)), r.stdout)
        self.assertEqual(snapshot(self.root), self.expected())

    def test_frames_that_fail_are_named_with_the_programs_lines(self):
        self.frame_at("d/a.bmp")
        subprocess.run([ARGS.fieldsplit, os.path.join(self.root, "d/a.bmp")], check=True)
        self.frame_at("d/b.bmp")
        extra = {"d/bad.bmp": b"BM not a bitmap", "d/star*.bmp": frame(2, 2, 7),
                 "d/what?.bmp": frame(2, 2, 8), "d/back\\slash.bmp": frame(2, 2, 9)}
        for rel, data in extra.items():
            put(os.path.join(self.root, rel), data)
        r, counts = self.finish(self.root)
        self.assertEqual((r.returncode, counts), (1, (1, 1, 4)), r.stdout)
        out = r.stdout
        self.assertIn("not complete: " + os.path.join(self.root, "d/bad.bmp") + ": the split failed", out)
        self.assertIn("fieldsplit: Unsupported bitmap file: .\\bad.bmp", out)
        for name in ("star*.bmp", "what?.bmp", "back\\slash.bmp"):
            self.assertIn("not complete: " + os.path.join(self.root, "d", name) +
                          ": its name holds *, ? or a backslash", out)
        self.assertEqual(snapshot(self.root), self.expected(extra))

    def test_refuses_what_is_no_directory(self):
        put(os.path.join(self.work, "file"), b"x")
        for word in (os.path.join(self.work, "file"), os.path.join(self.work, "missing")):
            r = subprocess.run([ARGS.finish, "--program", ARGS.fieldsplit, word],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 2)
            self.assertIn("not a directory", r.stderr)

    def test_killed_run_then_passes_never_give_a_cut_short_final_name(self):
        """A real SIGKILL at a random moment of a tree, then a pass in each
        folder: every final name holds its whole output. The finish command
        then completes the tree exactly; run again, it splits nothing."""
        rng = random.Random(int(os.environ.get("FIELDSPLIT_KILL_SEED", "18")))
        for d in range(4):
            for i in range(25):
                self.frame_at(f"d{d}/f{i:02}.bmp", width=640, height=240)
        start = time.monotonic()
        subprocess.run([ARGS.fieldsplit, self.root], check=True, cwd=self.work)
        full = time.monotonic() - start
        pristine = {k: v for k, v in snapshot(self.root).items() if k in self.frames}
        trials = int(os.environ.get("FIELDSPLIT_KILL_TRIALS", "10"))
        for trial in range(trials):
            with self.subTest(trial=trial):
                shutil.rmtree(self.root)
                for rel, data in pristine.items():
                    put(os.path.join(self.root, rel), data)
                child = subprocess.Popen([ARGS.fieldsplit, "t"], cwd=self.work)
                time.sleep(rng.uniform(0, full))
                child.send_signal(signal.SIGKILL)
                child.wait()
                for d in range(4):
                    r = subprocess.run([ARGS.fieldsplit, f"t/d{d}/*.bmp2"], cwd=self.work,
                                       capture_output=True, text=True)
                    self.assertIn(r.returncode, (0, 2), r.stdout)
                expected = self.expected()
                for rel, data in snapshot(self.root).items():
                    if rel.endswith((".even.bmp", ".odd.bmp")):
                        self.assertEqual(data, expected[rel], f"{rel} under its final name")
                    elif rel.endswith("2"):
                        self.assertFalse(whole(data) and expected[rel[:-1]] != data, rel)
                r, counts = self.finish(self.root)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(sum(counts[:2]), 100)
                self.assertEqual(snapshot(self.root), expected)
                r, counts = self.finish(self.root)
                self.assertEqual((r.returncode, counts), (0, (0, 100, 0)), r.stdout)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--fieldsplit", required=True)
    ap.add_argument("--finish", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.fieldsplit = os.path.abspath(ARGS.fieldsplit)
    ARGS.finish = os.path.abspath(ARGS.finish)
    return cases.run(rest)


if __name__ == "__main__":
    sys.exit(main())
