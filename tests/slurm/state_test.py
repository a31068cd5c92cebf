#!/usr/bin/env python3
"""The state folder as the supervisor reads it, without a cluster: each
folder's progress from its newest attempt, the tasks' ends, a state made
before attempts were numbered, the names the task script shares with the
module, the pending outputs a lost attempt leaves, whether a task gone without a
status was lost with its node, what one look costs as the folders grow,
and the help its command line gives."""

import fcntl
import os
import re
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
from fieldsplit_slurm import supervise  # noqa: E402

TASK = os.path.join(SCRIPTS, "fieldsplit-slurm-task")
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
                  'layout_claim v 1 3; echo "$v"; layout_log v 1 3; echo "$v"')
        out = subprocess.run(["bash", "-c", script], env={"state": state.path}, capture_output=True,
                             text=True, check=True).stdout.splitlines()
        self.assertEqual(out, [state.status_file(1, 137, 2), state.task_end("7_0"), state.claim(1, 3),
                               state.program_log(1, 3)])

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


class Judged(unittest.TestCase):
    """Whether a task that ended without a status was lost with its node, as
    the supervisor judges it from Slurm's answers at each look."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="fieldsplit-state-")
        self.addCleanup(self.work.cleanup)

    def test_an_end_told_before_its_node_is_down_is_healed_once_it_is(self):
        # Slurm's state of the task (None: forgotten), then at each look
        # (seconds since the first, node down) -> the look that heals, and
        # whether it still waits for the node after the last look.
        # SlurmdTimeout 15 s: an end waits 40 s for its node.
        rows = [
            ("a node failure", "NODE_FAIL", [(0, False)], 0, False),
            ("forgotten, its node down", None, [(0, True)], 0, False),
            ("told before its node is down", "FAILED", [(0, False), (20, False), (25, True)], 2, False),
            ("killed, its node lives on", "FAILED", [(0, False), (39, False)], None, True),
            ("killed, and the wait is over", "FAILED", [(0, False), (41, False), (60, True)], None, False),
        ]
        for name, job_state, looks, heals_at, deciding in rows:
            with self.subTest(name):
                state = made(tempfile.mkdtemp(dir=self.work.name), 2)
                state.add_job("7", 2)
                claim(state, 0, "7_0", 0)
                claim(state, 1, "7_1")
                healer = supervise.Healer(supervise.Run(state, None, {"SlurmdTimeout": "15 sec"}))
                record = {"7_1": {"JobState": job_state}} if job_state else {}
                healed = []
                for i, (at, down) in enumerate(looks):
                    with mock.patch.object(supervise.slurm, "job_tasks", return_value=record), \
                            mock.patch.object(supervise.slurm, "node_down", return_value=down), \
                            mock.patch.object(supervise.slurm, "partition_cpus", return_value=2), \
                            mock.patch.object(supervise, "submit", side_effect=lambda s, n, *_: s.add_job("8", n)), \
                            mock.patch.object(supervise, "say"), \
                            mock.patch.object(supervise.time, "monotonic", return_value=1000.0 + at):
                        if healer.look(state.folders()):
                            healed.append(i)
                self.assertEqual(healed, [] if heals_at is None else [heals_at])
                self.assertEqual(healer.deciding(), deciding)
                self.assertEqual(state.healed(), {1: "node1"} if heals_at is not None else {})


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


if __name__ == "__main__":
    if sys.argv[1:2] == ["--probe"]:
        PROBE = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
