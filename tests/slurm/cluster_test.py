#!/usr/bin/env python3
"""The Slurm job scripts on a real single-node cluster that this test starts
and stops itself. Exits 77 (skipped) where no cluster can start here."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cluster as slurm  # noqa: E402
import cases  # noqa: E402
from frames import frame, put, snapshot, split_tree  # noqa: E402

ARGS = None
CLUSTER = None


class Scripts(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="fieldsplit-slurm-")
        self.root = os.path.join(self.work, "shots")
        self.frames = {}  # relative to root -> bytes

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def frame_at(self, relative, width=3, height=4):
        data = frame(width, height, len(self.frames) + 1)
        put(os.path.join(self.root, relative), data)
        self.frames[relative] = data
        return data

    def expected(self, frames=None, extra=None):
        """The tree once every frame is split exactly once."""
        return dict(split_tree(frames or self.frames), **(extra or {}))

    def env(self):
        return {"FIELDSPLIT": ARGS.fieldsplit, "FIELDSPLIT_SLURM_POLL": "0.2",
                "FIELDSPLIT_FINISH": ARGS.finish}

    def submit(self, *words):
        return CLUSTER.run([os.path.join(ARGS.scripts, "fieldsplit-slurm"), *words], check=False,
                           cwd=self.work, env=self.env(), timeout=300)

    def finish(self, directory):
        return subprocess.run([os.path.join(ARGS.scripts, "fieldsplit-slurm"), "--finish", directory],
                              capture_output=True, text=True, cwd=self.work,
                              env=dict(os.environ, **self.env()), timeout=300)

    def sentinel(self):
        """Frames outside ROOT that no job may touch: beside it and above it."""
        put(os.path.join(self.work, "outside.bmp"), frame(2, 2, 99))
        put(os.path.join(self.work, "other", "o.bmp"), frame(2, 2, 98))
        put(os.path.join(self.work, "other", "o.even.bmp2"), b"waiting")
        return {k: v for k, v in snapshot(self.work).items() if not k.startswith("shots")}

    def outside(self):
        return {k: v for k, v in snapshot(self.work).items()
                if not k.startswith("shots") and not k.startswith("fieldsplit-slurm.")}

    def test_odd_names_every_frame_split_once(self):
        for rel in ("a dir/f.bmp", "a dir/deeper/g.BMP", "b[1]/f.bmp", "c\nnewline/f.bmp",
                    "d/e/f/deep.bmp", "d/top.bmp", "x.bmp/inside.bmp", "y/z.bmp", "y/w.bmp",
                    "top1.bmp", "TOP2.BMP"):
            self.frame_at(rel)
        os.makedirs(os.path.join(self.root, "empty"))
        put(os.path.join(self.root, "notes.bmp2"), b"the user's")
        put(os.path.join(self.root, "y", "list.bmp2"), b"the user's too")
        before = self.sentinel()
        r = self.submit(self.root, "--time=10")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 7 of 7 tasks completed in \d+ s$")
        expected = self.expected(extra={"notes.bmp": b"the user's", "y/list.bmp": b"the user's too"})
        self.assertEqual(sorted(snapshot(self.root)), sorted(expected))
        self.assertEqual(snapshot(self.root), expected)
        self.assertEqual(self.outside(), before)

    def test_no_subdirectories_no_array(self):
        self.frame_at("only.bmp")
        r = self.submit(self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(" 0 directories and the top of ", r.stdout)
        self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 1 of 1 task completed in \d+ s$")
        self.assertEqual(snapshot(self.root), self.expected())

    def test_failed_directory_is_named_and_finished_without_splitting_twice(self):
        for rel in ("good/f.bmp", "good/g.bmp", "bad/c.bmp", "bad/d/e.bmp", "top.bmp"):
            self.frame_at(rel)
        put(os.path.join(self.root, "bad", "a-bad.bmp"), b"BM not a bitmap")
        r = self.submit(self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        failed = [line for line in r.stderr.splitlines() if "failed:" in line]
        self.assertEqual(len(failed), 1, r.stderr)
        self.assertIn(os.path.join(self.root, "bad") + " (status 2); log: ", failed[0])
        log = failed[0].split("log: ")[1]
        with open(log) as f:
            self.assertIn("Unsupported bitmap file: ", f.read())
        self.assertIn("1 of 3 tasks failed", r.stdout)
        whole = {k: v for k, v in self.frames.items() if not k.startswith("bad/")}
        now = snapshot(self.root)
        for rel, data in self.expected(whole).items():
            self.assertEqual(now.get(rel), data, rel)
        self.assertNotIn("bad/c.even.bmp", now)  # the walk stopped at the bad frame

        # Finishing splits what is left; the bad frame fails again.
        bad = os.path.join(self.root, "bad")
        r = self.finish(bad)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("not complete: " + os.path.join(bad, "a-bad.bmp"), r.stdout)
        self.assertIn("2 split now, 0 complete before, 1 still failing", r.stdout)
        self.assertEqual(snapshot(self.root), self.expected(extra={"bad/a-bad.bmp": b"BM not a bitmap"}))

        # Mended, it finishes; once more, nothing is split again.
        self.frame_at("bad/a-bad.bmp")
        r = self.finish(bad)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("1 split now, 2 complete before, 0 still failing", r.stdout)
        self.assertEqual(snapshot(self.root), self.expected())
        r = self.finish(bad)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("0 split now, 3 complete before, 0 still failing", r.stdout)
        self.assertEqual(snapshot(self.root), self.expected())

    def test_index_past_the_end_is_refused_on_the_cluster(self):
        self.frame_at("a/f.bmp")
        before = self.sentinel()
        state = os.path.join(self.work, "state")
        os.makedirs(os.path.join(state, "status"))
        with open(os.path.join(state, "dirs"), "wb") as f:
            f.write(os.path.join(self.root, "a").encode() + b"\0")
        task = os.path.join(ARGS.scripts, "fieldsplit-slurm-task")
        r = CLUSTER.run(["sbatch", "--parsable", "--wait", "--no-requeue", "--array=1",
                         f"--output={state}/%a.out", task, "dir", state, self.root, "0"],
                        check=False, cwd=self.work, env=self.env(), timeout=120)
        self.assertNotEqual(r.returncode, 0)
        with open(os.path.join(state, "status", "1")) as f:
            self.assertEqual(f.read(), "64\n")
        with open(os.path.join(state, "1.out")) as f:
            self.assertIn("index 1 is past the end of the list (1 entries)", f.read())
        self.assertEqual(snapshot(self.root), {"a/f.bmp": self.frames["a/f.bmp"]})
        self.assertEqual({k: v for k, v in self.outside().items() if not k.startswith("state")}, before)

    def test_task_refuses_what_is_no_directory_of_root(self):
        # Run as a node would, without the cluster: the program is a stand-in
        # that leaves a mark if it is ever run.
        mark = os.path.join(self.work, "ran")
        stand_in = os.path.join(self.work, "stand-in")
        with open(stand_in, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> '{mark}'\n")
        os.chmod(stand_in, 0o755)
        os.makedirs(os.path.join(self.root, "real"))
        put(os.path.join(self.root, "file"), b"x")
        os.symlink("/", os.path.join(self.root, "link"))
        os.makedirs(os.path.join(self.work, "elsewhere"))
        state = os.path.join(self.work, "state")
        os.makedirs(os.path.join(state, "status"))
        cases = [("empty", b"", "entry 0 is empty"),
                 ("root", b"/", "entry 0 is the root directory"),
                 ("file", os.path.join(self.root, "file").encode(), "is not a directory"),
                 ("link", os.path.join(self.root, "link").encode(), "is not a directory"),
                 ("outside", os.path.join(self.work, "elsewhere").encode(), "not a directory directly inside"),
                 ("climbs", os.path.join(self.root, "..").encode(), "not a directory directly inside"),
                 ("below", os.path.join(self.root, "real", "x").encode(), "not a directory directly inside")]
        task = os.path.join(ARGS.scripts, "fieldsplit-slurm-task")
        for name, entry, why in cases:
            with self.subTest(name):
                with open(os.path.join(state, "dirs"), "wb") as f:
                    f.write(entry + b"\0" + os.path.join(self.root, "real").encode() + b"\0")
                r = subprocess.run([task, "dir", state, self.root, "0"], capture_output=True, text=True,
                                   env=dict(os.environ, FIELDSPLIT=stand_in, SLURM_ARRAY_TASK_ID="0"))
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertIn(why, r.stderr)
                self.assertFalse(os.path.exists(mark), "the program ran")
        for task_id, why in (("2", "past the end"), ("-1", "not a number"), ("", "not a number")):
            with self.subTest(task_id=task_id):
                r = subprocess.run([task, "dir", state, self.root, "0"], capture_output=True, text=True,
                                   env=dict(os.environ, FIELDSPLIT=stand_in, SLURM_ARRAY_TASK_ID=task_id))
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertIn(why, r.stderr)
                self.assertFalse(os.path.exists(mark), "the program ran")
        # The one good entry runs the program on its own folder alone.
        r = subprocess.run([task, "dir", state, self.root, "0"], capture_output=True, text=True,
                           env=dict(os.environ, FIELDSPLIT=stand_in, SLURM_ARRAY_TASK_ID="1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(mark) as f:
            self.assertEqual(f.read(), os.path.join(self.root, "real") + "/*\n")

    def test_root_and_state_folder_are_checked(self):
        os.makedirs(self.root)
        for words, why in ((["/"], "refusing to split the whole file system"),
                           ([os.path.join(self.work, "missing")], "no such directory")):
            r = self.submit(*words)
            self.assertEqual(r.returncode, 2)
            self.assertIn(why, r.stderr)
        r = CLUSTER.run([os.path.join(ARGS.scripts, "fieldsplit-slurm"), "."], check=False,
                        cwd=self.root, env=self.env())
        self.assertEqual(r.returncode, 2)
        self.assertIn("run it from a folder outside", r.stderr)
        self.assertEqual(os.listdir(self.root), [])


def main():
    global ARGS, CLUSTER
    ap = argparse.ArgumentParser()
    ap.add_argument("--fieldsplit", required=True)
    ap.add_argument("--scripts", required=True, help="the folder of fieldsplit-slurm")
    ap.add_argument("--finish", required=True, help="the fieldsplit-finish command")
    ARGS, rest = ap.parse_known_args()
    ARGS.fieldsplit = os.path.abspath(ARGS.fieldsplit)
    ARGS.scripts = os.path.abspath(ARGS.scripts)
    ARGS.finish = os.path.abspath(ARGS.finish)
    why = slurm.unavailable()
    if why:
        print(f"cluster test skipped: {why}")
        return 77
    folder = tempfile.mkdtemp(prefix="fieldsplit-cluster-")
    # A small array limit, so that a tree of more directories is split into
    # several arrays.
    CLUSTER = slurm.Cluster(folder, cpus=4, max_array_size=4)
    try:
        CLUSTER.start()
        print(f"cluster ready after {CLUSTER.ready_after:.1f} s")
        status = cases.run(rest)
    finally:
        CLUSTER.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
