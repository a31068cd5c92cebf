#!/usr/bin/env python3
"""The state folder as the supervisor reads it, without a cluster: each
folder's progress from one listing, the tasks' ends, a state made before
claims held the statuses, and what one look costs as the folders grow."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "contrib", "slurm"))
import fieldsplit_slurm_state as st  # noqa: E402


def made(folder, count):
    """A state of count folders below a root that need not exist."""
    names = [f"/data/t/d{i}" for i in range(1, count)]
    return st.create_in(folder, "/data/t", "fieldsplit", "fieldsplit-finish", names, [])


def claim(state, index, task, status=None):
    """What a task leaves: its claim, who made it, and its status once ended."""
    os.mkdir(state.claim(index))
    with open(os.path.join(state.claim(index), "by"), "w") as f:
        f.write(f"{task} node1\n")
    if status is not None:
        open(state.status_file(index, status), "w").close()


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

    def test_each_folder_stands_as_its_claim_and_status_say(self):
        state = made(self.work.name, 6)
        claim(state, 0, "7_0", status=0)
        claim(state, 1, "7_1", status=2)
        claim(state, 2, "7_2", status=143)
        claim(state, 3, "7_3")
        claim(state, 4, "7_4")
        got = [(f.state, f.status) for f in state.folders(queued={"7_3"})]
        self.assertEqual(got, [(st.DONE, 0), (st.FAILED, 2), (st.CUT_SHORT, 143),
                               (st.RUNNING, None), (st.CUT_SHORT, None), (st.NOT_REACHED, None)])
        self.assertEqual(state.folders(queued={"7_3"})[4].task, "7_4")

    def test_a_state_made_before_keeps_its_statuses_and_gets_the_new_layout(self):
        state = made(self.work.name, 3)
        old_layout = st._LAYOUT_SH.replace('"$state/claims/$1.status.$2"', '"$state/status/$1"')
        with open(state.p(st.LAYOUT), "w") as f:
            f.write(old_layout)
        os.mkdir(state.p("status"))
        claim(state, 0, "7_0")
        claim(state, 1, "7_1")
        with open(state.p("status", "0"), "w") as f:
            f.write("0\n")
        with open(state.p("status", "1"), "w") as f:
            f.write("2\n")
        claim(state, 2, "8_0", status=0)  # a task of --resume, with the new layout
        reopened = st.State(state.path)
        self.assertEqual([(f.state, f.status) for f in reopened.folders()],
                         [(st.DONE, 0), (st.FAILED, 2), (st.DONE, 0)])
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
        script = ('. "$state/layout.sh"; layout_status 1 137; echo; layout_task_end 7_0; echo; '
                  'layout_claim 1; echo')
        out = subprocess.run(["bash", "-c", script], env={"state": state.path}, capture_output=True,
                             text=True, check=True).stdout.splitlines()
        self.assertEqual(out, [state.status_file(1, 137), state.task_end("7_0"), state.claim(1)])

    def test_a_look_costs_the_same_at_twenty_folders_as_at_a_hundred_thousand(self):
        costs = {}
        for count in (20, 100_000):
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
        print(f"one look (files opened, folders listed) at 20 and 100,000 folders: {costs}", file=sys.stderr)
        for look, (small, large) in costs.items():
            with self.subTest(look=look):
                self.assertEqual(small, large)
                self.assertLessEqual(small[1], 1)


if __name__ == "__main__":
    unittest.main()
