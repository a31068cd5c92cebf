#!/usr/bin/env python3
"""The state folder as the supervisor reads it, without a cluster: each
folder's progress from its newest attempt, the tasks' ends, a state made
before attempts were numbered, the names the task script shares with the
module, the pending outputs a lost attempt leaves, whether a task gone without a
status was lost with its node, what one look costs as the folders grow,
and the help its command line gives."""

import contextlib
import fcntl
import io
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "contrib", "slurm")
sys.path.insert(0, SCRIPTS)
from fieldsplit_slurm import cli  # noqa: E402
from fieldsplit_slurm import slurm  # noqa: E402
from fieldsplit_slurm import state as st  # noqa: E402
from fieldsplit_slurm import report  # noqa: E402
from fieldsplit_slurm import supervise  # noqa: E402

TASK = os.path.join(SCRIPTS, "fieldsplit-slurm-task")
SCRIPT = os.path.join(SCRIPTS, "fieldsplit-slurm")
PROBE = None  # the program's own names, printed by a build of its code (--probe)


def made(folder, count, root="/data/t"):
    """A state of count folders below a root that need not exist."""
    names = [f"{root}/d{i}" for i in range(1, count)]
    return st.create_in(folder, root, "fieldsplit", "fieldsplit-finish", names, [])


def claim(state, index, task, status=None, epoch=0):
    """What a task leaves: its claim, who made it, and its status once ended."""
    os.mkdir(state.claim(index, epoch))
    with open(os.path.join(state.claim(index, epoch), "by"), "w") as f:
        f.write(f"{task} node1\n")
    if status is not None:
        open(state.status_file(index, status, epoch), "w").close()


class Counted:
    """Counts the files a look opens and the folders it lists."""

    def __enter__(self):
        self.opened = self.listed = 0
        self._read, self._listdir = st._read, os.listdir

        def read(path):
            self.opened += 1
            return self._read(path)

        def listdir(path):
            self.listed += 1
            return self._listdir(path)
        st._read, os.listdir = read, listdir
        return self

    def __exit__(self, *exc):
        st._read, os.listdir = self._read, self._listdir


class Progress(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="fieldsplit-state-")
        self.addCleanup(self.work.cleanup)

    def test_each_folder_stands_as_its_newest_attempt_says(self):
        # (attempts as (epoch, task, status)), queued, lost -> (state, status, attempts not shown stopped)
        rows = [
            ("done", [(0, "7_0", 0)], (), None, (st.DONE, 0, [])),
            ("failed", [(0, "7_1", 2)], (), None, (st.FAILED, 2, [])),
            ("stopped by a signal", [(0, "7_2", 143)], (), None, (st.CUT_SHORT, 143, [])),
            ("running", [(0, "7_3", None)], ("7_3",), None, (st.RUNNING, None, [])),
            ("gone without a status", [(0, "7_4", None)], (), None, (st.CUT_SHORT, None, [])),
            ("never claimed", [], (), None, (st.NOT_REACHED, None, [])),
            # The lost attempt wakes and writes its status beside the heal's:
            # the heal's rules.
            ("heal done, the lost one woke", [(0, "7_6", 143), (1, "8_0", 0)], (), "node1", (st.DONE, 0, [])),
            ("heal failed, the lost one said 0", [(0, "7_7", 0), (1, "8_0", 2)], (), "node1",
             (st.FAILED, 2, [])),
            ("heal running, the lost one silent", [(0, "7_8", None), (1, "8_1", None)], ("8_1",), "node1",
             (st.RUNNING, None, [0])),
        ]
        state = made(self.work.name, len(rows))
        queued = set()
        lost = {}
        for i, (_, attempts, q, node, _) in enumerate(rows):
            for epoch, task, status in attempts:
                claim(state, i, task, status, epoch)
            queued.update(q)
            if node:
                lost[i] = (node, 0)
        if lost:
            state.add_heal(lost, 15)
        for (name, _, _, _, want), f in zip(rows, state.folders(queued=queued)):
            with self.subTest(name):
                silent = [e for e, s in f.stopped.items() if s is None]
                self.assertEqual((f.state, f.status, silent), want)
        self.assertEqual(state.folders(queued=queued)[4].task, "7_4")

    def test_a_finish_completes_the_attempts_it_saw_and_no_later_one(self):
        state = made(self.work.name, 3)
        claim(state, 0, "7_0", 0)
        claim(state, 1, "7_1", 143)
        state.mark_finished([f for f in state.folders() if f.state != st.DONE])
        self.assertEqual([(f.state, f.by_finish) for f in state.folders()],
                         [(st.DONE, False), (st.DONE, True), (st.DONE, True)])
        # --resume after the finish: folder 2's own attempt rules again.
        claim(state, 2, "9_0", 2)
        self.assertEqual([f.state for f in st.State(state.path).folders()], [st.DONE, st.DONE, st.FAILED])

    def test_claim_names_new_and_before_attempts_were_numbered(self):
        rows = [("3.0", ("claim", 3, 0)), ("3.2", ("claim", 3, 2)), ("3.1.status.143", ("status", 3, 1, 143)),
                ("3", ("claim", 3, 0)), ("3.heal", ("claim", 3, 1)), ("3.status.0", ("status", 3, None, 0)),
                ("3.0.4242", None), ("3.x", None), ("x.0", None), ("3.0.status.", None),
                ("3.0.status.1.4242", None)]
        for name, want in rows:
            with self.subTest(name):
                self.assertEqual(st.parse_claim(name), want)

    def test_a_state_made_before_keeps_its_statuses_and_gets_the_new_layout(self):
        state = made(self.work.name, 4)
        with open(state.p(st.LAYOUT), "w") as f:
            f.write("# the layout before\n")
        os.mkdir(state.p("status"))
        for name, status in (("0", None), ("1", None), ("3", 0), ("3.heal", None)):
            os.mkdir(state.p("claims", name))
        for name, text in (("0", "0\n"), ("1", "2\n")):
            with open(state.p("status", name), "w") as f:
                f.write(text)
        open(state.p("claims", "3.status.0"), "w").close()
        claim(state, 2, "8_0", status=0)  # a task of --resume, with the new layout
        reopened = st.State(state.path)
        self.assertEqual([(f.state, f.status, f.epoch) for f in reopened.folders()],
                         [(st.DONE, 0, 0), (st.FAILED, 2, 0), (st.DONE, 0, 0), (st.DONE, 0, 1)])
        with open(state.p(st.LAYOUT)) as f:
            self.assertEqual(f.read(), st._LAYOUT_SH)

    def test_the_tasks_have_left_once_every_one_that_started_made_its_end(self):
        state = made(self.work.name, 2)
        # A task's start, a name it writes through, and its end.
        steps = [([], False), (["7_0"], False), (["7_0.4242"], False), ([state.task_end("7_0")], True),
                 (["7_1"], False), ([state.task_end("7_1")], True)]
        for names, left in steps:
            for name in names:
                open(os.path.join(state.p("tasks"), name), "w").close()
            with self.subTest(names=names):
                self.assertEqual(state.tasks_left(), left)

    def test_the_task_script_and_the_module_name_the_same_files(self):
        state = made(self.work.name, 2)
        script = ('. "$state/layout.sh"; layout_status v 1 2 137; echo "$v"; layout_task_end v 7_0; echo "$v"; '
                  'layout_claim v 1 3; echo "$v"; layout_log v 1 3; echo "$v"; layout_own v 1 3; echo "$v"')
        out = subprocess.run(["bash", "-c", script], env={"state": state.path}, capture_output=True,
                             text=True, check=True).stdout.splitlines()
        self.assertEqual(out, [state.status_file(1, 137, 2), state.task_end("7_0"), state.claim(1, 3),
                               state.program_log(1, 3), state.own_file(1, 3)])

    def test_the_root_task_takes_the_folders_the_supervisor_leaves_it(self):
        # The task script's glob and the supervisor's list split ROOT's
        # folders between them: each exactly once, dot names and letter
        # case as the program's pattern has them; a backslash in a name is
        # the program's to refuse, so it is left out and named.
        root = os.path.join(self.work.name, "t")
        names = ["a", ".bmpdir", "X.BMP", "y.bmp.d", "Z.Bmp2", ".hidden", "bmp", "nobmp", "back\\slash.bmp",
                 "back\\slash"]
        for name in names:
            os.makedirs(os.path.join(root, name))
        os.symlink("a", os.path.join(root, "link.bmp"))
        open(os.path.join(root, "file.bmp"), "w").close()
        state = made(self.work.name, 1, root=root)
        out = subprocess.run(["bash", "-c", '. "$state/layout.sh"; layout_bmp_dirs "$1"', "-", root],
                             env={"state": state.path}, capture_output=True, check=True).stdout
        by_root = sorted(os.path.basename(os.fsdecode(p)) for p in out.split(b"\0") if p)
        folders, left_out = cli.list_folders(root)
        self.assertEqual(by_root, sorted([".bmpdir", "X.BMP", "y.bmp.d", "Z.Bmp2", "back\\slash.bmp"]))
        self.assertEqual([os.path.basename(p) for p in folders], [".hidden", "a", "bmp", "nobmp"])
        self.assertEqual([os.path.basename(p) for p in left_out], ["back\\slash", "back\\slash.bmp"])

    def test_a_look_costs_the_same_at_twenty_folders_as_at_two_thousand(self):
        # The cost of a look is per attempt running, never per folder: a
        # hundred times the folders proves it as well as five thousand times.
        costs = {}
        for count in (20, 2_000):
            with tempfile.TemporaryDirectory(dir=self.work.name) as folder:
                state = made(folder, count)
                # Eight tasks: each on a folder, every folder before theirs
                # done, one failed, the rest waiting.
                for i in range(count // 2):
                    os.mkdir(state.claim(i))
                    open(state.status_file(i, 1 if i == 3 else 0), "w").close()
                running = {f"9_{t}" for t in range(8)}
                for t in range(8):
                    claim(state, count // 2 + t, f"9_{t}")
                reader = st.State(state.path)
                for look in ("first", "later"):  # the first judges every ended folder
                    with Counted() as c:
                        reader.folders(queued=running)
                    costs.setdefault(look, []).append((c.opened, c.listed))
        print(f"one look (files opened, folders listed) at 20 and 2,000 folders: {costs}", file=sys.stderr)
        for look, (small, large) in costs.items():
            with self.subTest(look=look):
                self.assertEqual(small, large)
                self.assertLessEqual(small[1], 1)


class Strays(unittest.TestCase):
    """What a lost attempt leaves: a pending output whose final name is
    taken can never be renamed, and goes once no writer holds it."""

    def test_the_sweep_removes_what_no_writer_holds_beside_a_taken_final_name(self):
        work = tempfile.TemporaryDirectory(prefix="fieldsplit-state-")
        self.addCleanup(work.cleanup)
        root = os.path.join(work.name, "t")
        files = {
            # name -> (what the sweep leaves, --strays lists it)
            "d1/f.even.bmp": (True, False), "d1/f.even.bmp2": (False, True),  # final taken: removed
            "d1/f.odd.bmp2": (True, False),          # its final missing: the finish's to rename
            "d1/deep/g.ODD.bmp": (True, False), "d1/deep/g.ODD.bmp2": (False, True),
            "d1/h.even.bmp2": (True, True), "d1/h.even.bmp": (True, False),  # held by a writer: left, named
            "d1/notes.bmp2": (True, False), "d1/notes.bmp": (True, False),  # not named like an output
            "top.even.bmp": (True, False), "top.even.bmp2": (False, True),  # the root's own
            "x.bmp/k.odd.bmp": (True, False), "x.bmp/k.odd.bmp2": (False, True),
            "d2/f.even.bmp": (True, False), "d2/f.even.bmp2": (True, False),  # a folder not swept
        }
        for name in files:
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"x")
        state = st.create_in(work.name, root, "fieldsplit", "fieldsplit-finish",
                             [os.path.join(root, "d1"), os.path.join(root, "d2")], [])
        held = os.path.join(root, "d1/h.even.bmp2")
        holder = open(held, "rb")  # as a live writer holds its output
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        listed = subprocess.run([TASK, "--strays", state.path, "0", "1"], capture_output=True, text=True,
                                check=True).stdout.splitlines()
        self.assertEqual(sorted(listed), sorted(os.path.join(root, n) for n, (_, s) in files.items() if s))
        left = subprocess.run([TASK, "--sweep", state.path, "0", "1"], capture_output=True, text=True,
                              check=True).stdout.splitlines()
        self.assertEqual(left, [held])
        for name, (kept, _) in files.items():
            with self.subTest(name):
                self.assertEqual(os.path.exists(os.path.join(root, name)), kept)


    def test_an_attempt_removes_only_the_pending_outputs_it_recorded_as_its_own(self):
        # The record as another machine numbers the devices: one numbered as
        # ROOT's there is ROOT's here. --status removes by it first, as after
        # a task killed before it could; then the task's own form.
        work = tempfile.TemporaryDirectory(prefix="fieldsplit-state-")
        self.addCleanup(work.cleanup)
        root = os.path.join(work.name, "t")
        rows = {
            # name -> (recorded, what happens to it after the record, kept by --status)
            "d1/a.even.bmp2": (True, None, False),
            "d1/deep/b.ODD.bmp2": (True, None, False),
            "d1/c.odd.bmp2": (True, "replaced", True),  # another file at the name now: the heal's
            "d1/h.even.bmp2": (True, "held", True),     # a writer holds it: looked at again later
            "d1/y.even.bmp2": (False, None, True),      # another attempt's
            "d1/f.even.bmp": (False, None, True),       # a final output
            "d1/notes.bmp2": (False, None, True),       # the user's, not named like an output
            "d2/x.even.bmp2": (False, None, True),      # another folder's
        }
        for name in rows:
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"partial")
        state = st.create_in(work.name, root, "fieldsplit", "fieldsplit-finish",
                             [os.path.join(root, "d1"), os.path.join(root, "d2")], [])
        claim(state, 1, "7_1", 137)
        claim(state, 1, "8_0", 2, epoch=1)

        def entry(name):
            path = os.path.join(root, name) if name else root
            info = os.stat(path)
            dev = 4242 if info.st_dev == os.stat(root).st_dev else info.st_dev
            return f"{dev} {info.st_ino} 0 {path}".encode() + b"\0"
        with open(state.own_file(1, 0), "wb") as f:
            f.write(entry(None) + b"".join(entry(n) for n, (mine, _, _) in rows.items() if mine))
        holder = open(os.path.join(root, "d1/h.even.bmp2"), "rb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        with open(os.path.join(root, "d1/c.new"), "wb") as f:
            f.write(b"the heal's")
        os.replace(os.path.join(root, "d1/c.new"), os.path.join(root, "d1/c.odd.bmp2"))

        r = FakeSlurm(work.name).run("--status", state.path, cwd=work.name)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        for name, (_, _, kept) in rows.items():
            with self.subTest(name):
                self.assertEqual(os.path.exists(os.path.join(root, name)), kept)
        with open(os.path.join(root, "d1/c.odd.bmp2"), "rb") as f:
            self.assertEqual(f.read(), b"the heal's")
        with open(state.own_file(1, 0), "rb") as f:
            self.assertEqual(f.read(), entry(None) + entry("d1/h.even.bmp2"))
        # Let go, it goes too; what no task records (a final output, the
        # user's file, another folder's) the script never removes, even
        # when a record names it.
        holder.close()
        with open(state.own_file(1, 0), "ab") as f:
            f.write(b"".join(entry(n) for n in ("d1/f.even.bmp", "d1/notes.bmp2", "d2/x.even.bmp2")))
        r = subprocess.run([TASK, "--own", state.path, "1.0"], capture_output=True, text=True, check=True)
        self.assertEqual(r.stdout, "")
        self.assertFalse(os.path.exists(os.path.join(root, "d1/h.even.bmp2")))
        self.assertFalse(os.path.exists(state.own_file(1, 0)))
        self.assertEqual(sorted(snapshot_names(root)), sorted(n for n, (_, _, kept) in rows.items()
                                                             if kept and n != "d1/h.even.bmp2"))


def snapshot_names(root):
    """Every file below root, relative to it."""
    return [os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root) for n in names]


class Fence(unittest.TestCase):
    """A heal's task, run as a node would run it, without a cluster."""

    def test_a_heal_waits_for_the_lost_attempt_to_stop_or_for_the_grace(self):
        rows = [
            # name, the lost attempt's status, grace -> what the heal's log says, its finish ran
            ("shown stopped", 143, 30, None, True),
            ("never shown stopped", None, 1, "did not show itself stopped within 1 s: finishing it all the same",
             True),
        ]
        for name, status, grace, said, ran in rows:
            with self.subTest(name):
                # A bracket in the state's path is a letter, not a pattern.
                work = tempfile.mkdtemp(prefix="fieldsplit-state-[1]-")
                self.addCleanup(subprocess.run, ["rm", "-rf", work])
                root = os.path.join(work, "t")
                os.makedirs(os.path.join(root, "d1"))
                mark = os.path.join(work, "finished")
                finish = os.path.join(work, "finish")
                with open(finish, "w") as f:
                    f.write(f"#!/bin/sh\necho \"$@\" >> '{mark}'\n")
                os.chmod(finish, 0o755)
                state = st.create_in(work, root, "/bin/false", finish, [os.path.join(root, "d1")], [])
                claim(state, 1, "7_1", status)
                heal = state.add_heal({1: ("node1", 0)}, grace)
                started = time.monotonic()
                r = subprocess.run([TASK, state.path, heal], capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, SLURM_ARRAY_JOB_ID="8", SLURM_ARRAY_TASK_ID="0"))
                took = time.monotonic() - started
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(state.program_log(1, 1)) as f:
                    log = f.read()
                if said:
                    self.assertIn(said, log)
                    self.assertGreaterEqual(took, grace)
                else:
                    self.assertNotIn("did not show itself stopped", log)
                    self.assertLess(took, grace)
                self.assertEqual(os.path.exists(mark), ran)
                self.assertEqual([(f.state, f.epoch) for f in st.State(state.path).folders()][1], (st.DONE, 1))

    def test_a_superseded_attempt_removes_what_its_program_was_writing_and_only_that(self):
        # The program holds its pending output open under its lock, running
        # or stopped where it stands (a node that hung and woke), while the
        # heal's attempt is made; or, its frame's odd output written and
        # closed as its node woke, the job's own TERM ends it (Slurm kills a
        # job it gave up once the node is back). What it did not make stays.
        odd = 'printf whole > "$(dirname "$0")/t/d1/f.odd.bmp2"\n'
        rows = [("running", "", "", False), ("stopped where it stands", "", "kill -STOP $$\n", False),
                ("ended by the job's TERM as its node woke", odd, "", True)]
        for name, more, stop, term in rows:
            with self.subTest(name):
                work = tempfile.mkdtemp(prefix="fieldsplit-state-")
                self.addCleanup(subprocess.run, ["rm", "-rf", work])
                d1 = os.path.join(work, "t", "d1")
                os.makedirs(d1)
                mark = os.path.join(work, "writing")
                program = os.path.join(work, "program")
                with open(program, "w") as f:
                    # The root's own frames first: none.
                    f.write(f'#!/bin/bash\n[ "$1" = {shlex.quote(d1 + "/*")} ] || exit 0\n'
                            f'exec 3>"{d1}/f.even.bmp2"\nflock 3\nprintf partial >&3\n'
                            f'{more}echo $$ > {shlex.quote(mark)}.new\nmv {shlex.quote(mark)}.new {shlex.quote(mark)}\n'
                            f'{stop}exec sleep 60\n')
                os.chmod(program, 0o755)
                state = st.create_in(work, os.path.join(work, "t"), program, "/bin/false", [d1], [])
                task = subprocess.Popen([TASK, state.path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, SLURM_ARRAY_JOB_ID="7", SLURM_ARRAY_TASK_ID="0"))
                self.addCleanup(lambda t=task: t.poll() is None and t.kill())
                deadline = time.monotonic() + 20
                while not os.path.exists(mark) and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.6)  # a look of its watcher's
                with open(mark) as f:
                    pid = int(f.read())
                # Beside it after it began: another attempt's output, and the user's file.
                for other in ("g.odd.bmp2", "notes.bmp2"):
                    with open(os.path.join(d1, other), "wb") as f:
                        f.write(b"not the program's")
                os.mkdir(state.claim(1, 1))
                if term:
                    os.kill(pid, signal.SIGTERM)
                task.communicate(timeout=20)
                self.assertEqual(sorted(os.listdir(d1)), ["g.odd.bmp2", "notes.bmp2"])
                self.assertFalse(os.path.exists(state.own_file(1, 0)))
                self.assertTrue(os.path.exists(state.status_file(1, 128 + (signal.SIGTERM if term else
                                                                             signal.SIGKILL))))
                with open(state.program_log(1)) as f:
                    self.assertIn("stopped: attempt 1 of this folder was made", f.read())


OFF = "no accounting"


class Judged(unittest.TestCase):
    """Whether a task that ended without a status was lost with its node, as
    the supervisor judges it from Slurm's answers at each look."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="fieldsplit-state-")
        self.addCleanup(self.work.cleanup)

    def test_an_end_told_before_its_node_is_down_is_healed_once_it_is(self):
        # Slurm's state of the task (None: forgotten), what accounting says
        # once it is forgotten (None: no answer; OFF: none kept), then at
        # each look (seconds since the first, node down) -> the look that
        # heals, and whether it still waits for the node after the last look.
        # SlurmdTimeout 15 s: an end waits 40 s for its node; a cancel or a
        # time limit is judged at once.
        rows = [
            ("a node failure", "NODE_FAIL", None, [(0, False)], 0, False),
            ("forgotten, its node down", None, None, [(0, True)], 0, False),
            ("told before its node is down", "FAILED", None, [(0, False), (20, False), (25, True)], 2, False),
            ("killed, its node lives on", "FAILED", None, [(0, False), (39, False)], None, True),
            ("killed, and the wait is over", "FAILED", None, [(0, False), (41, False), (60, True)], None, False),
            ("requeued", "REQUEUED", None, [(0, False)], 0, False),
            ("cancelled by its user", "CANCELLED", None, [(0, False), (1, True)], None, False),
            ("out of time", "TIMEOUT", None, [(0, False)], None, False),
            ("forgotten, accounting tells a node failure", None, "7_1|NODE_FAIL|None|0:0", [(0, False)], 0, False),
            ("forgotten, accounting tells a cancel", None, "7_1|CANCELLED by 0|None|0:15", [(0, False)], None,
             False),
            ("forgotten, accounting off", None, OFF, [(0, False)], 0, False),
            ("forgotten, accounting silent", None, None, [(0, False), (41, False)], None, False),
        ]
        for name, job_state, accounted, looks, heals_at, deciding in rows:
            with self.subTest(name):
                state = made(tempfile.mkdtemp(dir=self.work.name), 3)
                state.add_job("7", 3)
                claim(state, 0, "7_0", 0)
                claim(state, 1, "7_1")
                claim(state, 2, "7_2", 0)
                healer = supervise.Healer(supervise.Run(state, None, {"SlurmdTimeout": "15 sec"}))
                record = {"7_1": {"JobState": job_state}} if job_state else {}

                def ask(words, timeout=None):
                    self.assertEqual(words[0], "sacct")
                    if accounted == OFF:
                        return slurm.Answer(1, "", "sacct: error: Slurm accounting storage is disabled\n")
                    if accounted is None:
                        return slurm.Answer(1, "", "sacct: error: Problem talking to the database\n")
                    return slurm.Answer(0, accounted + "\n")
                healed = []
                said = mock.Mock()
                for i, (at, down) in enumerate(looks):
                    with mock.patch.object(supervise.slurm, "job_tasks", return_value=record), \
                            mock.patch.object(supervise.slurm, "ask", side_effect=ask), \
                            mock.patch.object(supervise.slurm, "node_down", return_value=down), \
                            mock.patch.object(supervise.slurm, "partition_cpus", return_value=2), \
                            mock.patch.object(supervise, "submit", side_effect=lambda s, n, *_: s.add_job("8", n)), \
                            mock.patch.object(supervise, "say", said), \
                            mock.patch.object(supervise.time, "monotonic", return_value=1000.0 + at):
                        if healer.look(state.folders()):
                            healed.append(i)
                self.assertEqual(healed, [] if heals_at is None else [heals_at])
                self.assertEqual(healer.deciding(), deciding)
                self.assertEqual(state.healed(), {1: "node1"} if heals_at is not None else {})
                told = [c for c in said.call_args_list if "keeps no accounting" in c.args[0]]
                self.assertEqual(len(told), 1 if accounted == OFF else 0)

    def test_a_heal_held_back_by_its_lost_attempts_outputs_waits_then_heals_again(self):
        # The heal (attempt 1) began once the grace was over and failed beside
        # a pending output a writer held. name, attempt 0's status, the
        # output still held, the heal named it held -> healed again at the
        # first look, still deciding without that.
        rows = [
            ("the lost attempt, hung, still holds it", None, True, True, False, True),
            ("the lost attempt woke and showed itself stopped", 137, True, True, True, False),
            ("let go, the lost attempt never shown stopped (its node rebooted)", None, False, True, True, False),
            ("a failure of the heal's own", 137, False, False, False, False),
        ]
        for name, status, hold, named, heals, deciding in rows:
            with self.subTest(name):
                work = tempfile.mkdtemp(dir=self.work.name)
                root = os.path.join(work, "t")
                pending = os.path.join(root, "d1", "f.even.bmp2")
                os.makedirs(os.path.dirname(pending))
                with open(pending, "wb") as f:
                    f.write(b"partial")
                state = st.create_in(work, root, "fieldsplit", "fieldsplit-finish", [os.path.dirname(pending)], [])
                claim(state, 1, "7_1", status)
                claim(state, 1, "8_0", 2, epoch=1)
                state.add_heal({1: ("node1", 0)}, 15)
                if named:
                    with open(os.path.join(state.p("claims"), "1.1.held"), "wb") as f:
                        f.write(os.fsencode(pending) + b"\0")
                if status is not None:
                    # What it recorded as its own, left for the supervisor.
                    info = os.stat(pending)
                    with open(state.own_file(1, 0), "wb") as f:
                        f.write(b"".join(f"{os.stat(p).st_dev} {os.stat(p).st_ino} 0 {p}".encode() + b"\0"
                                         for p in (root, pending)))
                holder = open(pending, "rb")
                self.addCleanup(holder.close)
                if hold:
                    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if status is not None and hold:
                    holder.close()  # it stopped: its lock went with it
                healer = supervise.Healer(supervise.Run(state, object(), {"SlurmdTimeout": "15 sec"}))
                said = mock.Mock()
                healed = []
                for look in range(2):
                    with mock.patch.object(supervise.slurm, "partition_cpus", return_value=2), \
                            mock.patch.object(supervise, "submit", side_effect=lambda s, n, *_: s.add_job("9", n)), \
                            mock.patch.object(supervise, "say", said):
                        if healer.look(state.folders()):
                            healed.append(look)
                self.assertEqual(healed, [0] if heals else [])
                self.assertEqual(healer.deciding(state.folders()), deciding)
                waits = [c for c in said.call_args_list if "Healing it again once that attempt" in c.args[0]]
                self.assertEqual(len(waits), 1 if deciding else 0)
                if heals:
                    with open(state.p("heals", "1"), "rb") as f:
                        self.assertEqual(f.read(), b"1.2\0")
                # What the stopped attempt recorded goes before it is healed again.
                self.assertEqual(os.path.exists(pending), status is None or not heals)

    def test_a_node_is_lost_when_down_or_drained_for_a_reason(self):
        rows = [("down*|Not responding", True), ("drained|Kill task failed", True), ("draining|maintenance", True),
                ("fail|broken", True), ("idle|none", False), ("mixed|", False), ("allocated*|none", False)]
        for answer, lost in rows:
            with self.subTest(answer):
                with mock.patch.object(slurm, "ask", return_value=slurm.Answer(0, answer + "\n")):
                    self.assertEqual(slurm.node_down("node1"), lost)
        with mock.patch.object(slurm, "ask", return_value=slurm.Answer(None, "", "sinfo did not answer")):
            self.assertFalse(slurm.node_down("node1"))

    def test_a_task_that_left_no_status_is_described_as_slurm_tells_its_end(self):
        state = made(self.work.name, 2)
        claim(state, 1, "7_1")
        [f] = [f for f in state.folders() if f.index == 1]
        rows = [("CANCELLED", "cancelled or out of time, Slurm says CANCELLED"),
                ("TIMEOUT", "cancelled or out of time, Slurm says TIMEOUT"),
                ("NODE_FAIL", "its node was lost, Slurm says NODE_FAIL"),
                ("FAILED", "its node was lost, or it was killed"), (None, "its node was lost, or it was killed")]
        for told, said in rows:
            with self.subTest(told):
                ends = {"7_1": (told, "")} if told else {}
                self.assertEqual(report.describe(f, state, ends),
                                 f"cut short: /data/t/d1 (task 7_1 on node1 ended without a status: {said})")


class ProgramNames(unittest.TestCase):
    """The scripts' copies of the program's names: a difference from the
    program's own is a failure here."""

    def test_suffixes_and_the_root_pattern_are_the_programs(self):
        if not PROBE:
            self.skipTest("run with --probe PROGRAM")
        work = tempfile.TemporaryDirectory(prefix="fieldsplit-state-")
        self.addCleanup(work.cleanup)
        root = os.path.join(work.name, "t")
        names = ["a", ".bmpdir", "X.BMP", "y.bmp.d", "Z.Bmp2", ".hidden", "bmp", "nobmp", ".BMP", "a.bmp",
                 "back\\slash.bmp", "é.bmpé"]
        for name in names:
            os.makedirs(os.path.join(root, name))
        for name in ("top.bmp", "top.BMP2", "notes.txt", "file.bmpx"):
            open(os.path.join(root, name), "w").close()
        os.symlink("a", os.path.join(root, "link.bmp"))
        out = subprocess.run([PROBE, root, st.ROOT_PATTERN], capture_output=True, text=True, check=True).stdout
        said = {}
        for line in out.splitlines():
            word, _, rest = line.partition(" ")
            said.setdefault(word, []).append(rest)
        self.assertEqual(said["pending"], [" ".join("f" + s for s in st.PENDING_SUFFIXES)])
        self.assertEqual(said["final"], [" ".join("f" + s for s in st.FINAL_SUFFIXES)])
        program = sorted(said["match"])
        python = sorted(n for n in os.listdir(root) if st.walked_by_root(n) and "\\" not in n)
        self.assertEqual(python, program)
        state = made(work.name, 1, root=root)
        listed = subprocess.run(["bash", "-c", '. "$state/layout.sh"; layout_bmp_dirs "$1"', "-", root],
                                env={"state": state.path}, capture_output=True, check=True).stdout
        bash = sorted(os.path.basename(os.fsdecode(p)) for p in listed.split(b"\0") if p)
        dirs = sorted(n for n in program if os.path.isdir(os.path.join(root, n))
                      and not os.path.islink(os.path.join(root, n)))
        self.assertEqual([n for n in bash if "\\" not in n], dirs)


class Answers(unittest.TestCase):
    def test_scontrol_records_one_reader_for_both_forms(self):
        rows = [
            ("config", "Configuration data as of ...\nMaxArraySize            = 4\nSlurmdTimeout           = 15 sec\n",
             [{"MaxArraySize": "4", "SlurmdTimeout": "15 sec"}]),
            ("jobs", "JobId=12 ArrayJobId=11 ArrayTaskId=1 JobState=NODE_FAIL BatchHost=node2\n"
                     "JobId=13 ArrayJobId=11 ArrayTaskId=2 JobState=RUNNING BatchHost=(null)\n",
             [{"JobId": "12", "ArrayJobId": "11", "ArrayTaskId": "1", "JobState": "NODE_FAIL", "BatchHost": "node2"},
              {"JobId": "13", "ArrayJobId": "11", "ArrayTaskId": "2", "JobState": "RUNNING", "BatchHost": "(null)"}]),
            ("nothing", "", []),
        ]
        for name, text, want in rows:
            with self.subTest(name):
                self.assertEqual(slurm.records(text), want)
        self.assertEqual([slurm.seconds(v) for v in ("15 sec", "300", "", None, "UNLIMITED")],
                         [15, 300, None, None, None])



class CommandLine(unittest.TestCase):
    def test_help_lists_every_option_of_every_form(self):
        # --help and -h end with 0 and nothing on stderr, whatever follows;
        # each option a usage form names has its line of help.
        script = os.path.join(SCRIPTS, "fieldsplit-slurm")
        for words in (["--help"], ["-h"], ["--help", "--bogus"]):
            with self.subTest(" ".join(words)):
                r = subprocess.run([sys.executable, script, *words], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                lines = r.stdout.splitlines()
                forms = lines[:lines.index("")]
                self.assertTrue(forms[0].startswith("usage: fieldsplit-slurm "), r.stdout)
                options = lines[lines.index("options:") + 1:]
                helped = {word for line in options if line.startswith("  ")
                          for word in line.split("  ")[1].split(", ")}
                named = {m for form in forms for m in re.findall(r"(--[a-z]+(?: [A-Z|.]+)?)", form)}
                self.assertLessEqual(named - {"--"}, helped, r.stdout)
        r = subprocess.run([sys.executable, script, "--bogus"], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("unknown option --bogus", r.stderr)


class FakeSlurm:
    """Slurm's commands as shell scripts on a PATH of their own: each the
    body given, or the default below (an idle cluster of 2 CPUs and an empty
    queue). Every call adds a line of its words to calls. In a body, MARK
    names a file the test may wait for, NOW is the time as squeue gives it."""
    DEFAULTS = {
        "sinfo": 'echo "debug* 0/2/0/2"',
        "scontrol": 'case "$*" in "show config") echo "MessageTimeout          = 1 sec" ;;\n'
                    '  *) echo "slurm_load_jobs error: Invalid job id specified" >&2; exit 1 ;; esac',
        "squeue": ":",
        "sbatch": "echo 331",
        "scancel": ":",
        "sacct": 'echo "sacct: error: Slurm accounting storage is disabled" >&2; exit 1',
    }

    def __init__(self, folder, **bodies):
        self.bin = os.path.join(folder, "bin")
        self.calls = os.path.join(folder, "calls")
        self.mark = os.path.join(folder, "mark")
        os.makedirs(self.bin)
        for name, body in dict(self.DEFAULTS, **bodies).items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> {shlex.quote(self.calls)}\nMARK={shlex.quote(self.mark)}\n'
                        f'NOW=$(date +%Y-%m-%dT%H:%M:%S)\n{body}\n')
            os.chmod(path, 0o755)

    def env(self, **extra):
        return dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], FIELDSPLIT_SLURM_POLL="0.1",
                    **extra)

    def run(self, *words, cwd, **extra):
        return subprocess.run([sys.executable, SCRIPT, *words], cwd=cwd, env=self.env(**extra),
                              capture_output=True, text=True, timeout=60)

    def called(self, name):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [line.split(" ", 1)[1].rstrip("\n") for line in f if line.split(" ", 1)[0] == name]


# sbatch's and squeue's answers, as the fake commands give them.
REFUSE = 'echo "sbatch: error: Batch job submission failed: Requested node configuration is not available" >&2\nexit 1'
TIME_OUT = 'echo "sbatch: error: Batch job submission failed: Socket timed out on send/recv operation" >&2\nexit 1'
SILENT = 'echo "squeue: error: slurm_load_jobs error: Socket timed out on send/recv operation" >&2\nexit 1'
STALL = ': > "$MARK"\nexec sleep 30'


def on_lookup(body):
    """squeue giving body to the look-up of a run's arrays (-t all), and an
    empty queue to every other question."""
    return f'case " $* " in *" -t all "*) {body} ;; esac'


class Script(unittest.TestCase):
    """fieldsplit-slurm itself, over fake Slurm commands."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="fieldsplit-state-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])

    def tree(self, folder, names=("d1", "d2")):
        """A ROOT of a few folders, and a folder beside it to run from."""
        root = os.path.join(folder, "t")
        for name in names:
            os.makedirs(os.path.join(root, name))
        here = os.path.join(folder, "here")
        os.makedirs(here)
        return root, here

    def test_a_refused_sbatch_is_refused_and_an_unanswered_one_looked_up(self):
        # Slurm keeps a FAILED record of a submission it refused, under the
        # run's name: never an array of the run. An unanswered sbatch is
        # looked up for the controller's MessageTimeout (1 s here).
        record = on_lookup('echo "331|FAILED||$NOW"')
        rows = [
            # name, sbatch, squeue -> status, what it says, the state kept, jobs recorded, look-ups at least
            ("refused, with the record Slurm keeps", REFUSE, record, 2,
             "sbatch refused the array: sbatch: error: Batch job submission failed: Requested node configuration "
             "is not available; nothing was submitted", False, None, 0),
            ("timed out, only a refused record and an array of the name from an hour before", TIME_OUT,
             on_lookup('echo "331|FAILED||$NOW"; echo "330|PENDING||$(date -d "-1 hour" +%Y-%m-%dT%H:%M:%S)"'), 2,
             "sbatch did not answer: sbatch: error: Batch job submission failed: Socket timed out on send/recv "
             "operation; and no array of the run showed in the queue within 1 s; nothing was submitted",
             False, None, 2),
            ("timed out, accepted", TIME_OUT, on_lookup('echo "331|PENDING||$NOW"'), 1,
             "but the array was accepted as job 331", True, [("331", 2)], 1),
            ("timed out, shown on a later look", TIME_OUT,
             on_lookup('if [ -e "$MARK" ]; then echo "331|PENDING||$NOW"; else : > "$MARK"; fi'), 1,
             "but the array was accepted as job 331", True, [("331", 2)], 2),
            ("timed out, a task of it ended on a node", TIME_OUT, on_lookup('echo "331|FAILED|node1|$NOW"'), 1,
             "but the array was accepted as job 331", True, [("331", 2)], 1),
            ("timed out, the queue silent too", TIME_OUT, SILENT, 2,
             "whether the array was accepted is unknown; see with: fieldsplit-slurm --wait ", True, [], 1),
        ]
        for name, sbatch, squeue, code, said, kept, jobs, lookups in rows:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.work)
                root, here = self.tree(folder)
                fake = FakeSlurm(folder, sbatch=sbatch, squeue=squeue)
                r = fake.run(root, cwd=here)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(said, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                runs = st.runs_in(here)
                self.assertEqual(bool(runs), kept)
                if jobs is not None:
                    self.assertEqual(runs[0].jobs(), jobs)
                    # Unknown: the submission stays noted for a later look.
                    self.assertEqual(runs[0].submission() is not None, not jobs)
                looks = [c for c in fake.called("squeue") if " -t all " in f" {c} "]
                self.assertGreaterEqual(len(looks), lookups)
                if not lookups:
                    self.assertEqual(looks, [])
                if not lookups:
                    # A rerun starts afresh (refused again).
                    r = fake.run(root, cwd=here)
                    self.assertNotIn("is a run over", r.stderr)

    def test_a_signal_before_anything_was_accepted_ends_with_one_line(self):
        unknown = "while whether sbatch's array was accepted was unknown: "
        rows = [
            # name, signal, the commands, the one line (after "fieldsplit-slurm: stopped by "), the state kept
            ("SIGINT while sinfo runs", signal.SIGINT, {"sinfo": STALL}, "an interrupt; nothing was submitted",
             False),
            ("SIGHUP while sinfo runs", signal.SIGHUP, {"sinfo": STALL},
             "SIGHUP (the terminal closed); nothing was submitted", False),
            ("SIGTERM while sinfo runs", signal.SIGTERM, {"sinfo": STALL}, "SIGTERM; nothing was submitted", False),
            ("SIGINT while an unanswered sbatch is looked up", signal.SIGINT,
             {"sbatch": TIME_OUT, "squeue": on_lookup(STALL)},
             f"an interrupt {unknown}any job of the run was cancelled; see what it left with: "
             f"fieldsplit-slurm --status ", True),
            ("SIGHUP while an unanswered sbatch is looked up", signal.SIGHUP,
             {"sbatch": TIME_OUT, "squeue": on_lookup(STALL)},
             f"SIGHUP (the terminal closed) {unknown}pick it up with: fieldsplit-slurm --wait ", True),
            ("SIGTERM while an unanswered sbatch is looked up", signal.SIGTERM,
             {"sbatch": TIME_OUT, "squeue": on_lookup(STALL)}, f"SIGTERM {unknown}any job of the run was cancelled",
             True),
        ]
        for name, signum, bodies, said, kept in rows:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.work)
                root, here = self.tree(folder)
                fake = FakeSlurm(folder, **bodies)
                proc = subprocess.Popen([sys.executable, SCRIPT, root], cwd=here, env=fake.env(),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 30
                while not os.path.exists(fake.mark) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertIsNone(proc.poll())
                proc.send_signal(signum)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 128 + signum, out + err)
                self.assertEqual(err.splitlines(), [err.splitlines()[0]], err)
                self.assertTrue(err.startswith("fieldsplit-slurm: stopped by " + said), err)
                runs = st.runs_in(here)
                self.assertEqual(bool(runs), kept)
                if kept:
                    self.assertIsNotNone(runs[0].submission())
                    cancelled = [c for c in fake.called("scancel") if f"--name={runs[0].name}" in c]
                    self.assertEqual(bool(cancelled), signum != signal.SIGHUP)
                else:
                    r = FakeSlurm(tempfile.mkdtemp(dir=self.work), sbatch=REFUSE).run(root, cwd=here)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("nothing was submitted", r.stderr)

    def test_status_names_what_it_cannot_know(self):
        rows = [
            # name, squeue, the claim has its "by" file -> what it says of folder 1, what it never says
            ("the queue silent", SILENT, True,
             "unknown: /data/t/d1 (claimed by task 7_1 on node1, without a status yet; the queue did not answer",
             "cut short"),
            ("the queue silent, the claim not yet signed", SILENT, False,
             "unknown: /data/t/d1 (claimed by a task that has not yet said which it is", "None"),
            ("its task in the queue, the claim not yet signed", 'echo "7_1|RUNNING|node1|None"', False,
             "running: /data/t/d1 (a task that has not yet said which it is)", "None"),
            ("the queue empty", ":", True, "cut short: /data/t/d1 (task 7_1 on node1 ended without a status",
             "unknown"),
        ]
        for name, squeue, signed, said, never in rows:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.work)
                state = made(folder, 3)
                state.add_job("7", 2)
                claim(state, 0, "7_0", 0)
                if signed:
                    claim(state, 1, "7_1")
                else:
                    os.mkdir(state.claim(1))
                r = FakeSlurm(folder, squeue=squeue).run("--status", state.path, cwd=folder)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(said, r.stderr)
                self.assertNotIn(never, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                if squeue == SILENT:
                    self.assertIn("the queue did not answer: a folder without a status may still be running",
                                  r.stdout)
                    self.assertIn("0 cut short, 0 running, 1 not reached, 1 unknown", r.stdout)
                    self.assertNotIn("never started", r.stderr)

    def test_a_finish_records_each_folder_it_completed(self):
        # The finish command is a stand-in that fails on folder "bad" alone.
        root, here = self.tree(self.work, ("bad", "d1", "d2", "x.bmp"))
        calls = os.path.join(self.work, "finished")
        finisher = os.path.join(self.work, "finish")
        with open(finisher, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> {shlex.quote(calls)}\ncase $* in */bad) exit 2 ;; esac\n')
        os.chmod(finisher, 0o755)
        state = st.create_in(here, root, "fieldsplit", finisher, [os.path.join(root, d) for d in ("bad", "d1", "d2")],
                             [])
        state.add_job("7", 3)
        claim(state, 1, "7_1", 143)
        claim(state, 2, "7_2", 0)
        claim(state, 3, "7_3", 143)
        fake = FakeSlurm(self.work)
        rounds = [
            # what the finish is handed, its status, the folders done after it
            ([f"--shallow {root}", f"{root}/x.bmp", f"{root}/bad", f"{root}/d2"], 1, [True, False, True, True]),
            ([f"{root}/bad"], 1, [True, False, True, True]),
        ]
        for n, (handed, code, done) in enumerate(rounds):
            with self.subTest(round=n):
                if os.path.exists(calls):
                    os.remove(calls)
                r = fake.run("--finish", state.path, cwd=here, FIELDSPLIT_FINISH=finisher)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(f"not complete: {root}/bad (the finish command ended with status 2)", r.stderr)
                with open(calls) as f:
                    self.assertEqual(f.read().splitlines(), handed)
                self.assertEqual([f.state == st.DONE for f in st.State(state.path).folders()], done)
                r = fake.run("--status", state.path, cwd=here)
                self.assertNotIn(f"cut short: {root}/d2", r.stderr)
                self.assertIn(f"cut short: {root}/bad", r.stderr)

    def test_names_the_program_cannot_name_are_left_out_at_any_depth(self):
        root, here = self.tree(self.work, ("plain", "plain/in\\side", "plain/ok", "y.bmp", "y.bmp/deep\\er",
                                           "a\\b"))
        for name in ("plain/back\\frame.bmp", "plain/in\\side/f.bmp", "plain/ok/f.bmp", "plain/notes\\x.txt",
                     "top\\x.BMP", "top.bmp"):
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"x")
        state = st.create_in(here, root, "/bin/true", "/bin/true", [os.path.join(root, "plain")], [],
                             [os.path.join(root, "a\\b")])
        r = subprocess.run([TASK, state.path], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, SLURM_ARRAY_JOB_ID="7", SLURM_ARRAY_TASK_ID="0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        want = [(f"{root}/a\\b", "folder"), (f"{root}/plain/back\\frame.bmp", "frame"),
                (f"{root}/plain/in\\side", "folder"), (f"{root}/top\\x.BMP", "frame"),
                (f"{root}/y.bmp/deep\\er", "folder")]
        self.assertEqual(st.State(state.path).left_out(), [p for p, _ in want])
        r = FakeSlurm(self.work).run("--status", state.path, cwd=here)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        said = [line for line in r.stderr.splitlines() if "left out: " in line]
        self.assertEqual(said, [f"fieldsplit-slurm: left out: {shlex.quote(p)} (the program cannot name a {what} "
                                f"whose name holds a backslash; rename it and split it by itself)" for p, what in want])
        self.assertNotIn("completed", r.stdout)
        out, err = io.StringIO(), io.StringIO()
        run = st.State(state.path)
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            self.assertFalse(report.summary(run, run.folders(), 3, {}, {}))
        self.assertEqual(out.getvalue(), f"fieldsplit-slurm: 2 of 2 folders split in 3 s, but 5 names of {root} "
                                         f"left out, which the program cannot name\n")

    def test_a_state_file_edited_wrong_is_one_line_naming_it(self):
        rows = [
            # name, the file, what it holds -> what the line says
            ("a job without its tasks", "jobs", b"331\n", 'jobs: line 1 is not "JOBID TASKS": \'331\''),
            ("tasks that are no number", "jobs", b"331 2\n332 many\n",
             'jobs: line 2 is not "JOBID TASKS": \'332 many\''),
            ("a heal of no folder", "healed", b"x node1\n", 'healed: line 1 is not "I NODE": \'x node1\''),
            ("a finish of no attempt", "finished", b"1 x\n", 'finished: line 1 is not "I E": \'1 x\''),
            ("a format that cannot be read", "format", None, "not a fieldsplit-slurm state folder"),
            ("a job name with a NUL", "name", b"fieldsplit-x\0y\n", "name is not a job name"),
            ("a claim signed with no task", "claims/1.0/by", b"\xff\0\n", 'by is not "JOB_TASK NODE"'),
            ("an attempt's own outputs that are none of its folder", "claims/1.0.own",
             b"1 2 0 /data/t\0" + b"1 3 0 /etc/passwd\0",
             '1.0.own: entry 2 is not "DEV INO BIRTH PATH" of a pending output of folder 1'),
            ("an attempt's own outputs without ROOT's", "claims/1.0.own", b"1 3 0 /data/t/d1/f.even.bmp2\0",
             '1.0.own: entry 1 is not "DEV INO BIRTH PATH" of ROOT'),
            ("a record of a folder the run has not", "claims/9.0.own", b"", "is the record of no attempt of a folder"),
            # Read as it stands: a name no task has is no task of the run.
            ("released tasks in no encoding", "released", b"\xff\xfe\n", None),
        ]
        mark = os.path.join(self.work, "ran")
        finisher = os.path.join(self.work, "finish")
        with open(finisher, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> {shlex.quote(mark)}\n')
        os.chmod(finisher, 0o755)
        fake = FakeSlurm(self.work)
        for name, file, data, said in rows:
            for mode in ("--status", "--finish", "--wait", "--resume"):
                with self.subTest(name, mode=mode):
                    state = made(tempfile.mkdtemp(dir=self.work), 2)
                    if os.path.exists(state.p(file)):
                        os.remove(state.p(file))
                    os.makedirs(os.path.dirname(state.p(file)), exist_ok=True)
                    if data is None:
                        os.mkdir(state.p(file))
                    else:
                        with open(state.p(file), "wb") as f:
                            f.write(data)
                    r = fake.run(mode, state.path, cwd=self.work, FIELDSPLIT_FINISH=finisher)
                    self.assertNotIn("Traceback", r.stderr)
                    if said is None:
                        self.assertIn(r.returncode, (0, 1, 2), r.stdout + r.stderr)
                        continue
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(said, r.stderr)
                    self.assertFalse(os.path.exists(mark), "the finish ran")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--probe"]:
        PROBE = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
