#!/usr/bin/env python3
"""The Slurm scripts on a real cluster of a controller and three compute
nodes that this test starts and stops itself, each node in namespaces of its
own. Nodes are lost, tasks cancelled, submissions refused, the script
interrupted. Exits 77 (skipped) where no cluster can start here."""

import argparse
import os
import pty
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "labs"))
import cluster as slurm  # noqa: E402
import cases  # noqa: E402
from frames import frame, put, snapshot, split_tree  # noqa: E402

ARGS = None
st = None  # the scripts' own state module, which alone knows the state folder's names
CLUSTER = None
LAB = None


class Scripts(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="fieldsplit-slurm-")
        self.root = os.path.join(self.work, "shots")
        self.frames = {}  # relative to root -> bytes
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            self.end(proc, 30)
        CLUSTER.run(["scancel", "--me"], check=False)
        slurm.wait_for("an empty queue", lambda: not CLUSTER.queue(), 30)
        shutil.rmtree(self.work, ignore_errors=True)

    # The tree.

    def frame_at(self, relative, width=3, height=4):
        data = frame(width, height, len(self.frames) + 1)
        put(os.path.join(self.root, relative), data)
        self.frames[relative] = data
        return data

    def tree(self, folders, frames=3):
        for d in folders:
            for i in range(frames):
                self.frame_at(f"{d}/f{i}.bmp", width=8, height=6)
        self.frame_at("top.bmp")

    def expected(self, frames=None, extra=None):
        """The tree once every frame is split exactly once."""
        return dict(split_tree(frames or self.frames), **(extra or {}))

    def assertExact(self, only=None):
        now = snapshot(self.root)
        want = self.expected()
        if only is not None:
            now = {k: v for k, v in now.items() if only(k)}
            want = {k: v for k, v in want.items() if only(k)}
        self.assertEqual(sorted(now), sorted(want))
        self.assertEqual(now, want)

    # The scripts.

    def env(self, **extra):
        return dict({"FIELDSPLIT": ARGS.fieldsplit, "FIELDSPLIT_SLURM_POLL": "0.2",
                     "FIELDSPLIT_FINISH": ARGS.finish}, **extra)

    def script(self):
        return os.path.join(ARGS.scripts, "fieldsplit-slurm")

    def submit(self, *words, cwd=None, **env):
        return CLUSTER.run([self.script(), *words], check=False, cwd=cwd or self.work,
                           env=self.env(**env), timeout=300)

    def start(self, *words, cwd=None, stderr=subprocess.PIPE, prefix=(), **env):
        """The script in the background; its standard error is read as it
        comes, into proc.lines. prefix: the words that run it (nohup)."""
        proc = CLUSTER.popen([*prefix, self.script(), *words], cwd=cwd or self.work, env=self.env(**env),
                             stdout=subprocess.PIPE, stderr=stderr, text=True)
        self.procs.append(proc)
        proc.lines = []
        if stderr == subprocess.PIPE:
            proc.reader = threading.Thread(target=lambda: proc.lines.extend(iter(proc.stderr.readline, "")))
            proc.reader.start()
        return proc

    @staticmethod
    def end(proc, timeout):
        """(status, standard output, standard error) once proc ended."""
        if getattr(proc, "result", None):
            return proc.result
        proc.wait(timeout=timeout)
        if hasattr(proc, "reader"):
            proc.reader.join(timeout=10)
        out = proc.stdout.read()
        proc.stdout.close()
        if proc.stderr:
            proc.stderr.close()
        proc.result = proc.returncode, out, "".join(proc.lines)
        return proc.result

    def shims(self, **bodies):
        """A PATH on which each named Slurm command is a shell script of the
        body given (REAL in it: the command itself), before the real ones."""
        shim = os.path.join(self.work, "bin")
        os.makedirs(shim, exist_ok=True)
        for name, body in bodies.items():
            with open(os.path.join(shim, name), "w") as f:
                f.write("#!/bin/sh\n" + body.replace("REAL", shlex.quote(slurm.which(name))) + "\n")
            os.chmod(os.path.join(shim, name), 0o755)
        return shim + os.pathsep + os.environ["PATH"]

    def submitted_state(self, proc):
        """The state folder once its first array is recorded, or is being
        submitted."""
        def found():
            state = self._state_dir()
            return state and (st.State(state).jobs() or os.path.exists(os.path.join(state, "submitting")))
        slurm.wait_for("the submission", lambda: found() or proc.poll() is not None, 30)
        return self._state_dir()

    def state_from(self, out):
        return re.search(r"; state in (\S+)$", out, re.M).group(1)

    def stalling_program(self, *folders, pause=False, deaf=False):
        """The program, but in each of folders it stops for good between
        creating its first frame's even output and its odd one; a line is
        added to the mark then. pause: it stops itself there instead
        (SIGSTOP), and goes on when it is let go, once the mark is made.
        deaf: it ignores SIGTERM, so that only a KILL ends it."""
        mark = os.path.join(self.work, "stalled")
        wrapper = os.path.join(self.work, "stalling-fieldsplit")
        how = "FIELDSPLIT_PAUSE=open-write:2" if pause else "FIELDSPLIT_STALL=open-write:2"
        stall = f"{how} FIELDSPLIT_FAULTS_LOG={shlex.quote(mark)} exec {shlex.quote(ARGS.faults)} \"$@\""
        if deaf:
            stall = "trap '' TERM; " + stall
        if pause:
            # The pause leaves no line of its own: the mark says the program began.
            stall = f"echo paused >> {shlex.quote(mark)}; {stall}"
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\ncase $1 in\n")
            for folder in folders:
                # None: the root's own task, which walks ROOT/*.bmp*
                scope = os.path.join(self.root, folder) + "/*" if folder else self.root + "/*.bmp*"
                f.write(f"  {shlex.quote(scope)}) {stall} ;;\n")
            f.write(f"esac\nexec {shlex.quote(ARGS.fieldsplit)} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        return wrapper, mark

    def claim_of(self, state, folder):
        """(JOB_TASK, node) of the task that claimed folder (None: the root's own)."""
        run = st.State(state)
        return list(run.claim_by(run.paths.index(os.path.join(self.root, folder) if folder else self.root)))

    def wait_for_stall(self, proc, mark):
        slurm.wait_for("the program to stall", lambda: os.path.exists(mark) or proc.poll() is not None, 60)
        self.assertIsNone(proc.poll(), "".join(proc.lines))
        return self._state_dir()

    def _state_dir(self):
        runs = st.runs_in(self.work)
        return runs[0].path if runs else None

    def finish_state(self, state):
        """The recovery the summary names completes the tree exactly; run
        again, it splits nothing."""
        r = self.submit("--finish", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertExact()
        r = self.submit("--finish", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"\b0 split now\b|nothing to finish")
        self.assertExact()
        r = self.submit("--status", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("completed, the last by fieldsplit-slurm --finish", r.stdout)
        # What the finish completed counts as done for --resume too.
        r = self.submit("--resume", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("nothing to resume: every folder was reached or finished\n", r.stdout)
        self.assertExact()

    def sentinel(self):
        """Frames outside ROOT that no job may touch: beside it and above it."""
        put(os.path.join(self.work, "outside.bmp"), frame(2, 2, 99))
        put(os.path.join(self.work, "other", "o.bmp"), frame(2, 2, 98))
        put(os.path.join(self.work, "other", "o.even.bmp2"), b"waiting")
        return self.outside()

    def outside(self):
        return {k: v for k, v in snapshot(self.work).items()
                if not k.startswith("shots") and not k.startswith(st.PREFIX)}

    # When nothing fails.

    def test_odd_names_every_frame_split_once_without_the_environment(self):
        for rel in ("a dir/f.bmp", "a dir/deeper/g.BMP", "b[1]/f.bmp", "c\nnewline/f.bmp",
                    "d/e/f/deep.bmp", "d/top.bmp", "x.bmp/inside.bmp", "y/z.bmp", "y/w.bmp",
                    "top1.bmp", "TOP2.BMP"):
            self.frame_at(rel)
        os.makedirs(os.path.join(self.root, "empty"))
        put(os.path.join(self.root, "notes.bmp2"), b"the user's")
        put(os.path.join(self.root, "y", "list.bmp2"), b"the user's too")
        before = self.sentinel()
        # No environment reaches the tasks: the program comes from the state.
        r = self.submit(self.root, "--time=10", "--export=NONE")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 7 of 7 folders completed in \d+ s$")
        # The partition's CPUs, at most one per folder, in arrays of at most 4.
        self.assertIn(" in 6 tasks, jobs ", r.stdout)
        expected = self.expected(extra={"notes.bmp": b"the user's", "y/list.bmp": b"the user's too"})
        self.assertEqual(sorted(snapshot(self.root)), sorted(expected))
        self.assertEqual(snapshot(self.root), expected)
        self.assertEqual(self.outside(), before)
        r = self.submit("--status", self.state_from(r.stdout))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(": 7 folders of ", r.stdout)
        self.assertIn("7 done, 0 failed, 0 cut short, 0 running, 0 not reached", r.stdout)

    def test_tasks_claim_folders_one_at_a_time_over_the_nodes(self):
        self.tree([f"take{i:02}" for i in range(12)])
        r = self.submit("--tasks", "3", self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("12 directories and the top of ", r.stdout)
        self.assertIn(" in 3 tasks, job ", r.stdout)
        self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 13 of 13 folders completed in \d+ s$")
        self.assertExact()
        state = st.State(self.state_from(r.stdout))
        [(job, tasks)] = state.jobs()
        self.assertEqual(tasks, 3)
        started = state.started()
        self.assertEqual(sorted(started), [st.task_name(job, t) for t in range(3)])
        for folder in state.folders():
            task, node = state.claim_by(folder.index)
            self.assertEqual(started[task], node)
            self.assertEqual((folder.state, folder.status), (st.DONE, 0))
        self.assertGreater(len(set(started.values())), 1, "every task ran on one node")

    def test_no_subdirectories_one_task(self):
        self.frame_at("only.bmp")
        r = self.submit(self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(" 0 directories and the top of ", r.stdout)
        self.assertIn(" in 1 task, job ", r.stdout)
        self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 1 of 1 folder completed in \d+ s$")
        self.assertExact()
        # Submitted again from here, it would split the outputs.
        state = self.state_from(r.stdout)
        r = self.submit(self.root + "/")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn(f"{state} is a run over {self.root} already: another would split its outputs again. "
                      f"Finish what it left with: fieldsplit-slurm --finish {state}", r.stderr)
        self.assertExact()

    def test_progress_on_a_terminal(self):
        self.tree(["a", "b"])
        master, slave = pty.openpty()
        proc = self.start(self.root, stderr=slave)
        os.close(slave)
        seen = bytearray()
        reader = threading.Thread(target=lambda: self._drain(master, seen))
        reader.start()
        code, out, _ = self.end(proc, 120)
        reader.join(timeout=10)
        os.close(master)
        self.assertEqual(code, 0, out + seen.decode(errors="replace"))
        self.assertRegex(seen.decode(), r"\r\x1b\[Kfieldsplit-slurm: \d of 3 folders done, \d running, \d waiting")
        self.assertExact()

    @staticmethod
    def _drain(fd, into):
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            into += chunk

    # When a folder fails.

    def test_a_task_left_waiting_once_every_folder_is_claimed_is_cancelled(self):
        # Two tasks fit on the node; both stall, and nothing is left for the
        # third, which would otherwise wait for a CPU as long as they run.
        self.tree(["s1", "s2"])
        program, mark = self.stalling_program("s1", "s2")
        proc = self.start("--program", program, "--tasks", "3", self.root, f"--nodelist={CLUSTER.nodes[0]}")

        def stalled():
            if not os.path.exists(mark):
                return False
            with open(mark) as f:
                return f.read().count("stall") == 2
        slurm.wait_for("both folders to stall", lambda: stalled() or proc.poll() is not None, 60)
        state = self._state_dir()
        job = st.State(state).jobs()[0][0]
        slurm.wait_for("the waiting task to go", lambda: st.task_name(job, 2) not in CLUSTER.run(
            ["squeue", "-h", "-r", "-o", "%i"]).stdout.split() or proc.poll() is not None, 30)
        self.assertIsNone(proc.poll(), "".join(proc.lines))
        self.assertEqual(st.State(state).released(), {st.task_name(job, 2)})
        proc.send_signal(signal.SIGTERM)
        code, out, err = self.end(proc, 90)
        self.assertEqual(code, 143, out + err)
        self.assertEqual(err.count("cut short: "), 2, err)
        self.assertNotIn("never started", err)
        r = self.submit("--status", state)
        self.assertNotIn("never started", r.stderr)
        self.assertIn("1 done, 0 failed, 2 cut short, 0 running, 0 not reached", r.stdout)
        self.finish_state(state)

    def test_failed_directory_is_named_and_finished_without_splitting_twice(self):
        for rel in ("good/f.bmp", "good/g.bmp", "bad/c.bmp", "bad/d/e.bmp", "top.bmp"):
            self.frame_at(rel)
        put(os.path.join(self.root, "bad", "a-bad.bmp"), b"BM not a bitmap")
        r = self.submit(self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        failed = [line for line in r.stderr.splitlines() if "failed:" in line]
        self.assertEqual(len(failed), 1, r.stderr)
        self.assertIn(os.path.join(self.root, "bad") + " (status 2); log: ", failed[0])
        with open(failed[0].split("log: ")[1]) as f:
            self.assertIn("Unsupported bitmap file: ", f.read())
        state = self.state_from(r.stdout)
        self.assertIn(f"1 of 3 folders not completed in ", r.stdout)
        self.assertIn(f"finish them with: fieldsplit-slurm --finish {state}", r.stdout)
        self.assertExact(only=lambda k: not k.startswith("bad/"))
        self.assertNotIn("bad/c.even.bmp", snapshot(self.root))  # the walk stopped at the bad frame

        r = self.submit("--status", state)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("2 done, 1 failed, 0 cut short, 0 running, 0 not reached", r.stdout)
        self.assertIn("failed: " + os.path.join(self.root, "bad") + " (status 2)", r.stderr)

        # Finishing splits what is left; the bad frame fails again.
        bad = os.path.join(self.root, "bad")
        r = self.submit("--finish", state)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("not complete: " + os.path.join(bad, "a-bad.bmp"), r.stdout)
        self.assertIn("2 split now, 0 renamed, 0 complete before, 1 still failing", r.stdout)
        self.assertEqual(snapshot(self.root), self.expected(extra={"bad/a-bad.bmp": b"BM not a bitmap"}))

        # Mended, it finishes, by the folder's name too; once more, nothing is
        # split again.
        self.frame_at("bad/a-bad.bmp")
        r = self.submit("--finish", bad)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("1 split now, 0 renamed, 2 complete before, 0 still failing", r.stdout)
        self.assertExact()
        r = self.submit("--finish", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("0 split now, 0 renamed, 3 complete before, 0 still failing", r.stdout)
        self.assertExact()

    def test_lost_node_and_cancelled_task_lose_only_their_folder(self):
        # The root's own folder walks its dot folder named *.bmp* too: its
        # heal finishes that folder like any other. Slurm may tell of a
        # task's end before it gives its node up (a slurmstepd that outlives
        # the script a moment, another task of the node): that task's
        # folder is healed with the node all the same.
        for how, folder in (("node lost", "slow"), ("task cancelled", "slow"),
                            ("node lost once its task's end is told", None)):
            with self.subTest(how, folder=folder or "the root's own"):
                self.tearDown()
                self.setUp()
                self._lose_a_task(how, folder)

    def _lose_a_task(self, how, folder):
        self.tree(["a", "b", "c", "d", "slow", "e", "f", ".bmpdir"])
        program, mark = self.stalling_program(folder)
        proc = self.start("--program", program, self.root)
        state = self.wait_for_stall(proc, mark)
        task, node = self.claim_of(state, folder)
        if how == "task cancelled":
            CLUSTER.run(["scancel", task])
        else:
            if how != "node lost":
                CLUSTER.kill_task(node, task)
                slurm.wait_for("the task's end", lambda: task not in CLUSTER.run(
                    ["squeue", "-h", "-r", "-o", "%i"]).stdout.split() or proc.poll() is not None, 30)
            CLUSTER.kill_node(node)
        how = "node lost" if how != "task cancelled" else how
        try:
            code, out, err = self.end(proc, 150)
        except KeyboardInterrupt:
            raise  # the lab comes down, node and all
        except BaseException:
            if how == "node lost":
                CLUSTER.revive_node(node)
            raise
        if how == "node lost":
            CLUSTER.revive_node(node)
        slow = os.path.join(self.root, "slow") if folder else f"the frames of {self.root} itself"
        if how == "node lost":
            # Healed on the cluster: the folder finished again on another node, once.
            self.assertEqual(code, 0, out + err)
            m = re.search(rf"^fieldsplit-slurm: healed: {re.escape(slow)} \(cut short when its node "
                          rf"{node} was lost; the finish command completed it on (\S+)\)$", out, re.M)
            self.assertTrue(m, out + err)
            self.assertNotEqual(m.group(1), node)
            # The root's task is lost at the run's start, often beside another
            # task on its node; a folder's task when the others are done.
            lost = r"\d+ folders?" if folder is None else "1 folder"
            self.assertRegex(err, rf"node {node} was lost with {lost}; healing in job \d+")
            self.assertRegex(out.splitlines()[-1], r"^fieldsplit-slurm: 8 of 8 folders completed in \d+ s$")
            self.assertExact()
            r = self.submit("--status", state)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn(f"healed: {slow} (cut short when its node {node} was lost", r.stdout)
            r = self.submit("--finish", state)
            self.assertEqual((r.returncode, r.stdout), (0, "fieldsplit-slurm: nothing to finish: every "
                                                           "folder completed\n"))
            return
        self.assertEqual(code, 1, out + err)
        self.assertIn(f"cut short: {slow} (the program was stopped by signal 15 on {node}: "
                      f"cancelled or out of time)", err)
        self.assertRegex(out, r"\d of 8 folders not completed in \d+ s; finish them with: "
                         r"fieldsplit-slurm --finish " + re.escape(state))
        # Only what the cancelled task was on is named; the others went on.
        named = re.findall(r"^fieldsplit-slurm: (?:cut short|failed): (.*?) \(", err, re.M)
        self.assertNotIn("not reached", err)
        self.assertIn(slow, named)
        self.assertExact(only=lambda k: k.split("/")[0] not in
                         {os.path.basename(n) for n in named} and not k.startswith("top."))
        # The task was stopped between the first frame's two creates.
        self.assertEqual(len(snapshot(slow).get("f0.even.bmp2", b"")), 54)
        self.assertNotIn("f0.odd.bmp2", snapshot(slow))
        self.finish_state(state)

    def test_a_lost_node_is_told_from_a_cancel(self):
        # A task that ended without a status is healed when Slurm tells that
        # its node was lost (here drained for a reason, once its task was
        # killed), never when a user cancelled it (here its program, deaf to
        # SIGTERM, outlived the cancel until Slurm's KILL). Each row's
        # timing is the program's stall.
        rows = [("a cancel whose KILL left no status", "cancel"),
                ("its task killed, then its node drained for a reason", "drain")]
        for name, how in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self._tell_lost_from_cancel(how)

    def _tell_lost_from_cancel(self, how):
        self.tree(["a", "b", "slow", "c"])
        program, mark = self.stalling_program("slow", deaf=True)
        proc = self.start("--program", program, self.root)
        state = self.wait_for_stall(proc, mark)
        task, node = self.claim_of(state, "slow")
        slow = os.path.join(self.root, "slow")
        if how == "cancel":
            CLUSTER.run(["scancel", task])
            code, out, err = self.end(proc, 120)
            self.assertEqual(code, 1, out + err)
            self.assertIn(f"cut short: {slow} (task {task} on {node} ended without a status: cancelled or out "
                          f"of time, Slurm says CANCELLED)", err)
            self.assertNotIn("healed", out)
            self.finish_state(state)
            return
        CLUSTER.kill_task(node, task)
        slurm.wait_for("the task's end", lambda: task not in CLUSTER.run(
            ["squeue", "-h", "-r", "-o", "%i"]).stdout.split() or proc.poll() is not None, 30)
        try:
            CLUSTER.run(["scontrol", "update", f"NodeName={node}", "State=DRAIN", "Reason=disk failing"])
            code, out, err = self.end(proc, 150)
        finally:
            CLUSTER.run(["scontrol", "update", f"NodeName={node}", "State=RESUME"])
        self.assertEqual(code, 0, out + err)
        self.assertRegex(out, rf"fieldsplit-slurm: healed: {re.escape(slow)} \(cut short when its node {node} was "
                         rf"lost; the finish command completed it on \S+\)")
        self.assertRegex(out.splitlines()[-1], r"^fieldsplit-slurm: 5 of 5 folders completed in \d+ s$")
        self.assertExact()

    def test_a_lost_node_that_lives_on_is_fenced_before_its_folder_is_healed(self):
        # Slurm gives the node up, yet its task and program live on. Each row
        # ends exact, or non-zero and reported, and exact once the node is
        # back: nothing stray is ever left for good. A hung node stops with
        # its program between a frame's two outputs, holding the first; a
        # heal that meets it held waits for it, and heals again.
        rows = [
            # name, how the node is lost, the program pauses (else stalls), when it comes back
            ("hang, woken during the heal", "hang", True, "heal claimed"),
            ("hang, woken after the heal", "hang", True, "heal ended"),
            ("hang, woken after the end", "hang", True, "supervisor ended"),
            ("slurmd killed while its job goes on", "slurmd", False, "run ended"),
            ("a partition while storage stays in reach", "partition", False, "run ended"),
        ]
        for name, how, pause, back in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self._lose_but_live(how, pause, back)

    # What the supervisor says once a heal met outputs its lost attempt holds.
    WAITS = "Healing it again once that attempt has stopped or let go; Ctrl-C ends the run"

    def _lose_but_live(self, how, pause, back):
        self.tree(["a", "b", "slow", "c"])
        program, mark = self.stalling_program("slow", pause=pause)
        proc = self.start("--program", program, self.root)
        state = self.wait_for_stall(proc, mark)
        if pause:
            slow_even = os.path.join(self.root, "slow", "f0.even.bmp2")
            slurm.wait_for("the pause", lambda: os.path.exists(slow_even) or proc.poll() is not None, 30)
            time.sleep(0.5)
        task, node = self.claim_of(state, "slow")
        run = st.State(state)
        index = run.paths.index(os.path.join(self.root, "slow"))
        heal_claim = run.claim(index, 1)
        try:
            {"hang": CLUSTER.hang_node, "slurmd": CLUSTER.kill_slurmd, "partition": CLUSTER.cut_off}[how](node)
            if back == "heal claimed":
                slurm.wait_for("the heal's claim", lambda: os.path.isdir(heal_claim) or proc.poll() is not None,
                               120)
                CLUSTER.wake_node(node)
            elif back == "heal ended":
                # The heal failed beside the frame the hung attempt holds;
                # the run waits for that attempt rather than end.
                slurm.wait_for("the supervisor to wait for the lost attempt", lambda: self.WAITS in "".join(
                    proc.lines) or proc.poll() is not None, 150)
                self.assertIsNone(proc.poll(), "".join(proc.lines))
                self.assertTrue(any(n.startswith(f"{index}.1.status.") for n in os.listdir(run.p("claims"))))
                CLUSTER.wake_node(node)
            elif back == "supervisor ended":
                slurm.wait_for("the supervisor to wait for the lost attempt", lambda: self.WAITS in "".join(
                    proc.lines) or proc.poll() is not None, 150)
                proc.send_signal(signal.SIGINT)
                code, out, err = self.end(proc, 60)
                self.assertEqual(code, 130, out + err)
                slow = os.path.join(self.root, "slow")
                self.assertIn(f"failed: {slow} (status 2: its heal met 1 pending output held by a writer, such as "
                              f"{slow}/f0.even.bmp2, maybe the attempt Slurm lost with node {node}; ", err)
                # Woken with nothing to watch it: the attempt sees the heal's
                # claim, and removes what its program was writing.
                CLUSTER.wake_node(node)
                slurm.wait_for("the lost attempt to stop", lambda: any(
                    n.startswith(f"{index}.0.status.") for n in os.listdir(run.p("claims"))), 60)
                r = self.submit("--status", state)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertNotIn("stray", r.stderr)
                self.assertNotIn("f0.even.bmp2", snapshot(slow))
                self.assertNotIn("f0.odd.bmp2", snapshot(slow))
                self.assertFalse(os.path.exists(run.own_file(index, 0)))
                self.finish_state(state)
                return
            code, out, err = self.end(proc, 240)
        finally:
            CLUSTER.recover_node(node)
        self.assertEqual(code, 0, out + err)
        slow = os.path.join(self.root, "slow")
        self.assertRegex(out, rf"fieldsplit-slurm: healed: {re.escape(slow)} \(cut short when its node "
                         rf"{node} was lost; the finish command completed it on \S+\)")
        self.assertRegex(out.splitlines()[-1], r"^fieldsplit-slurm: 5 of 5 folders completed in \d+ s$")
        with open(run.program_log(index, 1)) as f:
            healed_log = f.read()
        if back == "heal ended":
            self.assertIn(self.WAITS, err)
            self.assertRegex(err, rf"healing {re.escape(slow)} again in job \d+, now that its lost attempt has "
                             rf"stopped or let go of its outputs")
        # Nothing of what the lost attempt recorded as its own is left.
        self.assertFalse(os.path.exists(run.own_file(index, 0)))
        if how != "hang":
            # The lost attempt saw the heal's claim and stopped its program.
            with open(run.program_log(index, 0)) as f:
                self.assertIn("stopped: attempt 1 of this folder was made", f.read())
            self.assertNotIn("did not show itself stopped", healed_log)
            if "the earlier attempt of this folder showed itself stopped" not in healed_log:
                # It stopped before the heal began to wait for it, as a heal
                # slowed by a busy machine sees it: then nothing the heal gave
                # a final name may be older than that stop.
                claims = run.p("claims")
                stops = [os.stat(os.path.join(claims, n)).st_mtime_ns for n in os.listdir(claims)
                         if n.startswith(f"{index}.0.status.")]
                self.assertTrue(stops, healed_log)
                finals = [os.stat(os.path.join(slow, n)).st_ctime_ns for n in os.listdir(slow)
                          if n.endswith((".even.bmp", ".odd.bmp"))]
                self.assertTrue(finals, healed_log)
                self.assertLessEqual(min(stops), min(finals), healed_log)
        self.assertExact()
        r = self.submit("--status", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("5 done, 0 failed, 0 cut short, 0 running, 0 not reached", r.stdout)

    def test_refused_submission_cancels_what_was_accepted(self):
        # The cluster takes arrays of at most 4, so 6 tasks are two arrays;
        # one is refused, as a site's submit rule would.
        for refused in (1, 2):
            with self.subTest(refused=refused):
                self.tearDown()
                self.setUp()
                self._refuse_submission(refused)

    def _refuse_submission(self, refused):
        self.tree(["a", "b", "c", "d", "e", "f", "g"])
        shim = os.path.join(self.work, "bin")
        os.makedirs(shim)
        count = os.path.join(self.work, "submissions")
        with open(os.path.join(shim, "sbatch"), "w") as f:
            f.write("#!/bin/sh\n"
                    f"n=$(($(cat {shlex.quote(count)} 2>/dev/null || echo 0) + 1)); echo $n > {shlex.quote(count)}\n"
                    f"if [ $n -eq {refused} ]; then\n"
                    "  echo 'sbatch: error: Batch job submission failed: refused by the site' >&2; exit 1\n"
                    "fi\n"
                    f"exec {shlex.quote(slurm.which('sbatch'))} \"$@\"\n")
        os.chmod(os.path.join(shim, "sbatch"), 0o755)
        r = self.submit("--tasks", "6", self.root, PATH=shim + os.pathsep + os.environ["PATH"])
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        said = "fieldsplit-slurm: sbatch refused the array: sbatch: error: Batch job submission failed: " \
               "refused by the site; "
        if refused == 1:
            self.assertIn(said + "nothing was submitted\n", r.stderr)
            self.assertEqual(snapshot(self.root), self.frames)
            self.assertIsNone(self._state_dir())  # so that a new run may start
            return
        m = re.search("^" + re.escape(said) + r"cancelled job (\d+)$", r.stderr, re.M)
        self.assertTrue(m, r.stderr)
        self.assertNotIn(m.group(1), " ".join(CLUSTER.queue()))
        self.assertIn(f"finish them with: fieldsplit-slurm --finish {self._state_dir()}", r.stdout)
        self.finish_state(self._state_dir())

    def test_task_that_cannot_see_the_state_folder_is_named(self):
        # The last node sees its own empty folder where the others see LAB.
        self.tree(["a", "b"])
        here = os.path.join(LAB, "run-" + os.path.basename(self.work))
        os.makedirs(here)
        try:
            r = self.submit("--tasks", "1", self.root, f"--nodelist={CLUSTER.nodes[-1]}", cwd=here)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertRegex(r.stderr, r"task \d+_0 never started( on \S+)?: the state folder \S+ is likely "
                             r"not on a file system the nodes share")
            self.assertRegex(r.stderr, r"task \d+_0 never started on node3: ")
            self.assertIn("not reached: 3 folders no task claimed: the frames of ", r.stderr)
            self.assertEqual(snapshot(self.root), self.frames)
        finally:
            shutil.rmtree(here, ignore_errors=True)

    # When the script is stopped, or cannot go on.

    def test_signals_cancel_the_jobs(self):
        # After a stop before any task started, each recovery the summary
        # offers, in either order, splits nothing twice.
        cases_ = [("SIGINT while every node is drained", signal.SIGINT, "an interrupt", ()),
                  ("SIGINT, then --finish before --resume", signal.SIGINT, "an interrupt", ("--finish",)),
                  ("SIGTERM mid-folder", signal.SIGTERM, "SIGTERM", ())]
        for name, signum, said, first in cases_:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self._stop_by(signum, said, first)

    def _stop_by(self, signum, said, first):
        self.tree(["a", "slow", "b"])
        nodes = "node[1-%d]" % len(CLUSTER.nodes)
        if signum == signal.SIGINT:
            CLUSTER.run(["scontrol", "update", f"NodeName={nodes}", "State=DRAIN", "Reason=maintenance"])
            try:
                proc = self.start("--tasks", "2", self.root)
                slurm.wait_for("the stuck job's report",
                               lambda: "waits: " in "".join(proc.lines) or proc.poll() is not None, 60)
                self.assertRegex("".join(proc.lines), r"fieldsplit-slurm: job \d+ waits: Nodes required for "
                                 r"job are DOWN, DRAINED.*; Ctrl-C cancels the run\n")
            finally:
                CLUSTER.run(["scontrol", "update", f"NodeName={nodes}", "State=RESUME"])
            state = self._state_dir()
        else:
            program, mark = self.stalling_program("slow")
            proc = self.start("--program", program, self.root)
            state = self.wait_for_stall(proc, mark)
        proc.send_signal(signum)
        code, out, err = self.end(proc, 90)
        self.assertEqual(code, 128 + signum, out + err)
        self.assertRegex(err, rf"fieldsplit-slurm: stopped by {said}; cancelled job \d+\n")
        self.assertFalse(CLUSTER.queue())
        self.assertIn(f"finish them with: fieldsplit-slurm --finish {state}", out)
        r = self.submit("--status", state)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(f"finish them with: fieldsplit-slurm --finish {state}", r.stdout)
        if signum == signal.SIGTERM:
            self.finish_state(state)
            return
        # Nothing was reached: it all goes back to the cluster, once.
        hint = f"; or first split the 4 no task reached on the cluster: fieldsplit-slurm --resume {state}"
        self.assertIn(hint, out)
        self.assertIn(hint, r.stdout)
        for word in first:
            r = self.submit(word, state)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertExact()
        if first:
            # What the finish completed is done: nothing is left to resume.
            r = self.submit("--resume", state)
            self.assertEqual((r.returncode, r.stdout), (0, "fieldsplit-slurm: nothing to resume: every folder "
                                                           "was reached or finished\n"))
            r = self.submit("--status", state)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("completed, the last by fieldsplit-slurm --finish", r.stdout)
            self.assertExact()
            return
        r = self.submit("--resume", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"4 folders of {self.root} no task reached in 4 tasks, job ", r.stdout)
        self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 4 of 4 folders completed in \d+ s$")
        self.assertExact()
        r = self.submit("--resume", state)
        self.assertEqual((r.returncode, r.stdout), (0, "fieldsplit-slurm: nothing to resume: every folder "
                                                       "was reached\n"))
        r = self.submit("--status", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("4 done, 0 failed, 0 cut short, 0 running, 0 not reached", r.stdout)
        self.assertNotIn("never started", r.stderr)
        self.assertExact()

    def test_a_closed_terminal_is_no_cancel(self):
        self.tree(["a", "b", "c"])
        # The jobs wait a few seconds, so that they are in the queue at the hang-up.
        proc = self.start(self.root, "--begin=now+5")

        def submitted():
            state = self._state_dir()
            return state and st.State(state).jobs()
        slurm.wait_for("the submission", lambda: submitted() or proc.poll() is not None, 30)
        state = self._state_dir()
        proc.send_signal(signal.SIGHUP)
        code, out, err = self.end(proc, 30)
        self.assertEqual(code, 128 + signal.SIGHUP, out + err)
        self.assertIn(f"fieldsplit-slurm: the terminal closed: the jobs go on, unwatched; pick them up "
                      f"with: fieldsplit-slurm --wait {state}\n", err)
        self.assertTrue(CLUSTER.queue(), "the jobs were cancelled")
        r = self.submit("--status", state)
        self.assertIn(f"no supervisor watches them since its terminal closed: pick them up with: "
                      f"fieldsplit-slurm --wait {state}", r.stdout)
        r = self.submit("--wait", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 4 of 4 folders completed in \d+ s$")
        self.assertExact()
        r = self.submit("--status", state)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("no supervisor watches", r.stdout)

    def test_a_signal_while_sbatch_runs_loses_no_job(self):
        # The signal comes once the controller has accepted the array and
        # before sbatch has told its id. Whatever ends the supervisor, the
        # run is found again and completes exactly once.
        rows = [("SIGHUP", signal.SIGHUP, 128 + signal.SIGHUP),
                ("SIGTERM", signal.SIGTERM, 128 + signal.SIGTERM),
                ("SIGKILL", signal.SIGKILL, -signal.SIGKILL)]
        for name, signum, code in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.tree(["a", "b", "c"])
                path = self.shims(sbatch=f'out=$(REAL "$@"); rc=$?\nkill -{int(signum)} $PPID\nsleep 1\n'
                                         f'echo "$out"\nexit $rc')
                proc = self.start(self.root, "--begin=now+3", PATH=path)
                got, out, err = self.end(proc, 90)
                self.assertEqual(got, code, out + err)
                state = self._state_dir()
                self.assertTrue(state, err)
                if signum == signal.SIGTERM:
                    self.assertRegex(err, r"fieldsplit-slurm: stopped by SIGTERM; cancelled job \d+\n")
                    self.assertFalse(CLUSTER.queue())
                    self.finish_state(state)
                    continue
                if signum == signal.SIGHUP:
                    self.assertEqual(len(st.State(state).jobs()), 1)
                    self.assertIn("the terminal closed: the jobs go on, unwatched", err)
                else:
                    self.assertEqual(st.State(state).jobs(), [])  # the id was never recorded
                r = self.submit("--wait", state)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 4 of 4 folders completed in \d+ s$")
                self.assertEqual(len(st.State(state).jobs()), 1)
                self.assertExact()

    def test_an_sbatch_that_times_out_is_looked_up_by_name(self):
        timed_out = ('REAL "$@"\necho "sbatch: error: Batch job submission failed: Socket timed out on '
                     'send/recv operation" >&2\nexit 1')
        silent = 'echo "squeue: error: slurm_load_jobs error: Socket timed out on send/recv operation" >&2\nexit 1'
        rows = [("accepted all the same", {"sbatch": timed_out}),
                ("the queue silent too", {"sbatch": timed_out, "squeue": silent})]
        for name, shims in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.tree(["a", "b"])
                r = self.submit(self.root, PATH=self.shims(**shims))
                state = self._state_dir()
                self.assertTrue(state, r.stderr)  # never deleted as if nothing was submitted
                self.assertNotIn("nothing was submitted", r.stderr)
                if "squeue" in shims:
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn("whether the array was accepted is unknown; see with: fieldsplit-slurm --wait "
                                  + state, r.stderr)
                    r = self.submit("--wait", state)
                else:
                    self.assertRegex(r.stderr, r"sbatch said: sbatch: error: Batch job submission failed: Socket "
                                     r"timed out on send/recv operation; but the array was accepted as job \d+\n")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 3 of 3 folders completed in \d+ s$")
                self.assertExact()

    def test_a_submission_never_accepted_leaves_nothing(self):
        # Slurm refuses outright (and may keep a FAILED record of it under the
        # run's name), or sbatch times out before the controller took the
        # array: after the controller's MessageTimeout, nothing was
        # submitted, and a rerun may start.
        unanswered = ('echo "sbatch: error: Batch job submission failed: Socket timed out on send/recv operation" '
                      '>&2\nexit 1')
        rows = [("no node has the memory", ["--mem=999999999"], {},
                 "sbatch refused the array: sbatch: error: "),
                ("timed out before the controller took it", [], {"sbatch": unanswered},
                 "sbatch did not answer: sbatch: error: Batch job submission failed: Socket timed out on send/recv "
                 "operation; and no array of the run showed in the queue within ")]
        for name, words, shims, said in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.tree(["a", "b"])
                # The rerun of a refusal is cheap; the other waits out MessageTimeout again.
                for _ in range(1 if shims else 2):
                    r = self.submit(self.root, *words, PATH=self.shims(**shims) if shims else os.environ["PATH"])
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn(said, r.stderr)
                    self.assertIn("; nothing was submitted\n", r.stderr)
                    self.assertNotIn("accepted as job", r.stderr)
                    self.assertIsNone(self._state_dir(), r.stderr)
                    self.assertEqual(snapshot(self.root), self.frames)
                    self.assertFalse(CLUSTER.queue())

    def test_an_unanswered_queue_is_unknown_never_empty(self):
        # A run whose task claimed folder 1 and has said nothing since: it
        # may still be running, so nothing may finish it.
        self.tree(["a", "b"])
        state = st.create_in(self.work, self.root, ARGS.fieldsplit, ARGS.finish,
                             [os.path.join(self.root, d) for d in ("a", "b")], [])
        os.mkdir(state.claim(1))
        with open(os.path.join(state.claim(1), "by"), "w") as f:
            f.write("77_0 node1\n")
        silent = 'echo "squeue: error: slurm_load_jobs error: Socket timed out on send/recv operation" >&2\nexit 1'
        path = self.shims(squeue=silent)
        rows = [("--finish", 2, "the queue does not answer, so whether the jobs of"),
                ("--resume", 2, "the queue does not answer, so whether the jobs of"),
                ("--wait", 2, "the queue does not answer: try again later"),
                ("--status", 1, "the queue did not answer: a folder without a status may still be running")]
        for mode, code, said in rows:
            with self.subTest(mode):
                r = self.submit(mode, state.path, PATH=path)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(said, r.stdout + r.stderr)
                self.assertEqual(snapshot(self.root), self.frames)

    def test_an_ignored_hang_up_stays_ignored(self):
        rows = [("nohup", ["nohup"]),
                ("ignored by its caller", ["sh", "-c", 'trap "" HUP; exec "$0" "$@"'])]
        for name, prefix in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.tree(["a", "b"])
                proc = self.start(self.root, "--begin=now+3", prefix=prefix)
                self.submitted_state(proc)
                proc.send_signal(signal.SIGHUP)
                code, out, err = self.end(proc, 90)
                self.assertEqual(code, 0, out + err)
                self.assertNotIn("the terminal closed", err)
                self.assertRegex(out.splitlines()[-1], r"^fieldsplit-slurm: 3 of 3 folders completed in \d+ s$")
                self.assertExact()

    def test_a_second_watcher_watches_read_only(self):
        rows = [("Ctrl-C on the second only detaches it", "interrupt the second"),
                ("the second takes over once the first hung up", "hang up the first")]
        for name, what in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.tree(["a", "b", "c"])
                # The jobs begin well after the hand-over, however slowly the
                # watchers start beside other work: the second must take over
                # jobs still to run.
                first = self.start(self.root, "--begin=now+20")
                state = self.submitted_state(first)
                slurm.wait_for("the jobs", lambda: st.State(state).jobs() or first.poll() is not None, 30)
                second = self.start("--wait", state)
                time.sleep(2)  # its first look
                if what == "interrupt the second":
                    second.send_signal(signal.SIGINT)
                    code, out, err = self.end(second, 30)
                    self.assertEqual(code, 130, out + err)
                    self.assertIn("watching read-only (no heals, no cancels); Ctrl-C detaches", out)
                    self.assertIn("stopped by an interrupt: detached, the jobs go on", err)
                    self.assertTrue(CLUSTER.queue(), "the jobs were cancelled")
                    code, out, err = self.end(first, 90)
                else:
                    first.send_signal(signal.SIGHUP)
                    self.assertEqual(self.end(first, 30)[0], 128 + signal.SIGHUP)
                    code, out, err = self.end(second, 90)
                    self.assertIn("ended: watching its jobs with heals and cancels from now on", out)
                self.assertEqual(code, 0, out + err)
                self.assertRegex(out.splitlines()[-1], r"^fieldsplit-slurm: 4 of 4 folders completed in \d+ s$")
                self.assertExact()

    # What is refused.

    def test_bad_input_is_one_line_never_a_traceback(self):
        os.makedirs(self.root)
        put(os.path.join(self.root, "f.bmp"), frame(2, 2, 1))
        bare = os.path.join(self.work, "bare")
        os.makedirs(bare)
        with open(os.path.join(bare, "format"), "wb") as f:
            f.write(st.MAGIC)
        broken = st.create(tempfile.mkdtemp(dir=self.work), self.root, ARGS.fieldsplit, ARGS.finish,
                           [self.root], []).path
        os.remove(os.path.join(broken, "folders"))
        os.mkdir(os.path.join(broken, "folders"))
        a_file = os.path.join(self.work, "a-file")
        put(a_file, b"x")
        closed = os.path.join(self.work, "closed")
        os.makedirs(os.path.join(closed, "d"))
        os.chmod(closed, 0o311)
        os.chmod(self.work, 0o711)  # for the row run as nobody
        nobody = os.path.join(self.work, "nobody")
        os.makedirs(nobody)
        os.chmod(nobody, 0o777)
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"]
        rows = [
            # name, words, environment, how it runs, status, the one line
            ("a state without its root", ["--status", bare], {}, None, 2, "root is missing"),
            ("--status on a file", ["--status", a_file], {}, None, 2, "not a fieldsplit-slurm state folder"),
            ("--finish on a state it cannot read", ["--finish", broken], {}, None, 2,
             "cannot read the state folder"),
            ("--wait on a state it cannot read", ["--wait", broken], {}, None, 2, "cannot read the state folder"),
            ("an unknown option", ["--bogus", self.root], {}, None, 2, "unknown option --bogus"),
            ("--tasks without its number", ["--tasks"], {}, None, 2, "--tasks wants a value"),
            ("--status without its state", ["--status"], {}, None, 2, "--status wants one operand"),
            ("a poll of no seconds", [self.root], {"FIELDSPLIT_SLURM_POLL": "soon"}, None, 2,
             "FIELDSPLIT_SLURM_POLL wants a number of seconds"),
            ("a ROOT that cannot be listed", [closed], {}, as_nobody, 2, f"cannot list {closed}: Permission denied"),
        ]
        for name, words, env, prefix, code, said in rows:
            with self.subTest(name):
                if prefix:
                    r = CLUSTER.run([*prefix, self.script(), *words], check=False, cwd=nobody, env=self.env(**env))
                else:
                    r = self.submit(*words, **env)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                lines = [line for line in r.stderr.splitlines() if not line.startswith(("usage:", "      "))]
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(said, lines[0])
        self.assertEqual(snapshot(self.root), {"f.bmp": frame(2, 2, 1)})

    def test_a_root_named_with_a_dash_and_a_folder_the_program_cannot_name(self):
        # After --, a ROOT may start with a dash; a name that holds a
        # backslash, at the top or below it, is named as left out, and the
        # run is not completed.
        dash = os.path.join(self.work, "-dash")
        put(os.path.join(dash, "a", "f.bmp"), frame(2, 2, 1))
        put(os.path.join(dash, "a\\b", "g.bmp"), frame(2, 2, 2))
        put(os.path.join(dash, "a", "in\\side", "h.bmp"), frame(2, 2, 3))
        put(os.path.join(dash, "a", "back\\frame.bmp"), frame(2, 2, 4))
        r = self.submit("--", "-dash")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        for name, what in (("a\\b", "folder"), ("a/in\\side", "folder"), ("a/back\\frame.bmp", "frame")):
            self.assertIn(f"left out: '{dash}/{name}' (the program cannot name a {what} whose name holds a "
                          f"backslash", r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"^fieldsplit-slurm: 2 of 2 folders split in \d+ s, but "
                         r"3 names of \S+ left out, which the program cannot name$")
        self.assertNotIn("completed", r.stdout)
        self.assertEqual(sorted(snapshot(dash)), ["a/back\\frame.bmp", "a/f.bmp", "a/f.even.bmp", "a/f.odd.bmp",
                                                  "a/in\\side/h.bmp", "a\\b/g.bmp"])


    def test_task_refuses_what_is_no_directory_of_root(self):
        # Run as a node would, without the cluster: the program is a stand-in
        # that leaves a mark if it is ever run.
        mark = os.path.join(self.work, "ran")
        stand_in = os.path.join(self.work, "stand-in")
        with open(stand_in, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> {shlex.quote(mark)}\n")
        os.chmod(stand_in, 0o755)
        os.makedirs(os.path.join(self.root, "real"))
        put(os.path.join(self.root, "file"), b"x")
        os.symlink("/", os.path.join(self.root, "link"))
        os.makedirs(os.path.join(self.work, "elsewhere"))
        rows = [("not the root first", [os.path.join(self.work, "elsewhere").encode()], "folder 0 is not ROOT"),
                ("empty", [b""], "folder 1 is empty"),
                ("root", [b"/"], "folder 1 is the root directory"),
                ("file", [os.path.join(self.root, "file").encode()], "is not a directory"),
                ("link", [os.path.join(self.root, "link").encode()], "is not a directory"),
                ("outside", [os.path.join(self.work, "elsewhere").encode()], "not a directory directly inside"),
                ("climbs", [os.path.join(self.root, "..").encode()], "not a directory directly inside"),
                ("below", [os.path.join(self.root, "real", "x").encode()], "not a directory directly inside")]
        task = os.path.join(ARGS.scripts, "fieldsplit-slurm-task")
        for name, entries, why in rows:
            with self.subTest(name):
                first = [] if name == "not the root first" else [self.root.encode()]
                made = st.create(tempfile.mkdtemp(dir=self.work), self.root, stand_in, ARGS.finish,
                                 [os.fsdecode(e) for e in first + entries], [])
                state = made.path
                r = subprocess.run([task, state], capture_output=True, text=True,
                                   env=dict(os.environ, SLURM_ARRAY_JOB_ID="7", SLURM_ARRAY_TASK_ID="0"))
                self.assertEqual(r.returncode, 1, r.stderr)
                refused = len(first)  # the folder under test
                self.assertEqual(made.folders()[refused].status, 64)
                with open(made.program_log(refused)) as f:
                    self.assertIn(why, f.read())
                ran = ""
                if os.path.exists(mark):
                    with open(mark) as f:
                        ran = f.read()
                    os.remove(mark)
                self.assertEqual(ran, f"{self.root}/*.bmp*\n" if first else "")
        with self.subTest("no state folder"):
            r = subprocess.run([task, os.path.join(self.work, "missing")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 64)
            self.assertIn("it must be on a file system every node shares", r.stderr)

    def test_root_and_state_folder_are_checked(self):
        os.makedirs(self.root)
        for words, why in ((["/"], "refusing to split the whole file system"),
                           ([os.path.join(self.work, "missing")], "no such directory"),
                           (["--tasks", "0", self.root], "--tasks wants a positive number"),
                           (["--status", self.root], "not a fieldsplit-slurm state folder")):
            r = self.submit(*words)
            self.assertEqual(r.returncode, 2)
            self.assertIn(why, r.stderr)
        r = self.submit(".", cwd=self.root)
        self.assertEqual(r.returncode, 2)
        self.assertIn("run it from a folder outside", r.stderr)
        self.assertEqual(os.listdir(self.root), [])


# The lost-node cases wait out Slurm's timeouts, most of the suite's time:
# on labs of their own, the two groups wait side by side.
GROUPS = {
    "lost-nodes": lambda name: "lost_node" in name,
    "rest": lambda name: "lost_node" not in name,
}


def main():
    global ARGS, CLUSTER, LAB
    ap = argparse.ArgumentParser()
    ap.add_argument("--fieldsplit", required=True)
    ap.add_argument("--faults", required=True, help="the test build that can stall at a chosen call")
    ap.add_argument("--scripts", required=True, help="the folder of fieldsplit-slurm")
    ap.add_argument("--finish", required=True, help="the fieldsplit-finish command")
    ap.add_argument("--group", choices=GROUPS, help="only these cases, on a lab of their own")
    ARGS, rest = ap.parse_known_args()
    if ARGS.group:
        rest += [f"Scripts.{name}" for name in unittest.TestLoader().getTestCaseNames(Scripts)
                 if GROUPS[ARGS.group](name)]
    for name in ("fieldsplit", "faults", "scripts", "finish"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    global st
    sys.path.insert(0, ARGS.scripts)
    from fieldsplit_slurm import state as st
    why = slurm.unavailable()
    if why:
        print(f"cluster test skipped: {why}")
        return 77
    # A timeout's TERM still takes the lab down, through the finally below:
    # as an interrupt, which unittest passes on where it keeps any other.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    folder = tempfile.mkdtemp(prefix="fieldsplit-cluster-")
    LAB = os.path.join(folder, "unshared")
    os.makedirs(LAB)
    # Arrays of at most 4 tasks, so that 6 tasks take two submissions.
    CLUSTER = slurm.Cluster(os.path.join(folder, "lab"), nodes=3, cpus=2, max_array_size=4,
                            scheduler_parameters="batch_sched_delay=0", unshared=LAB)
    os.makedirs(CLUSTER.folder)
    try:
        CLUSTER.start()
        print(f"cluster of {len(CLUSTER.nodes)} nodes ready after {CLUSTER.ready_after:.1f} s")
        status = cases.run(rest)
    finally:
        CLUSTER.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
