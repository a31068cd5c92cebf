#!/usr/bin/env python3
"""The program on network shares and through power cuts, in qemu guests this
test boots itself (see labs/guest.py). Exits 77 (skipped) where no guest can boot.

    guests_test.py --build NATIVE-BUILD-TREE [--cuts N] [unittest options]

- shares: the end-to-end suite and the finish command's suite with their
  folders on NFS v3, NFS v4.2 and SMB 3.1.1, server and client inside one
  guest; what reached the server of each output, counted by the client
  (labs/flush_counts.py: a FLUSH per output on SMB, stable data on NFS),
  beside the floor's counts where a C compiler builds it; then two NFS
  clients, each in a network namespace of its own with its own mount of one
  export.
- power cuts: a guest splits a tree on a virtio disk (ext4, xfs, btrfs) and
  is killed at a random moment; the disk, mounted again (its journal
  replayed), holds under every final name nothing but that name's whole
  output.
- flush points: the same on a disk that loses whatever was not flushed: the
  guest logs its disk's writes, and the log is replayed here to every flush
  and every FUA write, each point mounted and looked at.
"""

import argparse
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
LABS = os.path.join(HERE, "..", "..", "labs")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, LABS)
import guest as lab  # noqa: E402
import cases  # noqa: E402
import write_log  # noqa: E402
from frames import frame, put, snapshot, split_tree  # noqa: E402

ARGS = None
WORK = None
# In the build tree: the accelerator the last guest ran under, for run-tests.
ACCELERATOR_NOTE = "guests-accelerator.txt"

# What runs on each share, so that the whole suite stays within its time on
# two cores under emulation: the fault sweep and the stress cases are the
# program's own logic, already run natively and on seven local file systems,
# and so is the tree deeper than the descriptor limit, whose 1,100 levels a
# share walks by whole paths, at a cost that grows with the depth; so is a
# folder of thousands of frames under small descriptor limits.
SLOW = ["Faults.*", "Rows/FaultRows.*", "Stress.*", "Recipes/*", "Limits.DeeperThanTheDescriptorLimit",
        "Limits.AFolderOfManyFramesUnderEachLimit"]
# On the SMB share, as the guest mounts it (root, served as root), a file that
# shows as read-only still opens for writing, so the cases about a read-only
# pending name are left out there, as where no read-only bit is seen.
SMB_READ_ONLY = ["AtEitherName/Obstacles.OutputThatCannotBeCreated/readonly*"]
FILTERS = {
    "nfs3": "-" + ":".join(SLOW),
    "nfs4": "-" + ":".join(SLOW),
    "smb": "-" + ":".join(SLOW + SMB_READ_ONLY),
}


# The folders the counts split: small ones on each share, and on SMB one
# wider than the outputs a pass flushes one by one elsewhere (1,024), where
# the file system's flush would send nothing.
COUNT_FRAMES = 40
WIDE_SMB = 520


def floor_program(work):
    """bench/share_floor.c built into work, or None without a C compiler."""
    cc = shutil.which("cc")
    if cc is None:
        return None
    floor = os.path.join(work, "share_floor")
    built = subprocess.run([cc, "-O2", "-o", floor, os.path.join(HERE, "..", "..", "bench", "share_floor.c")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return floor if built.returncode == 0 else None


def count_rows(log):
    """{(share, tool, frames): (outputs, stable, {op: n})} of flush_counts.py's lines."""
    rows = {}
    for line in log.splitlines():
        words = line.split()
        if words[:1] == ["counts"] and len(words) >= 6:
            ops = dict((op, int(n)) for op, n in (w.split(":") for w in words[6:]))
            rows[(words[1], words[2], int(words[3]))] = (int(words[4]), int(words[5]), ops)
    return rows


def suite_report(path):
    """(passed, failed names) of a gtest XML report."""
    root = ET.parse(path).getroot()
    failed, passed = [], 0
    for case in root.iter("testcase"):
        name = f"{case.get('classname')}.{case.get('name')}"
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(name)
        elif case.find("skipped") is None:
            passed += 1
    return passed, failed


class Shares(unittest.TestCase):
    def test_end_to_end_suite_and_two_clients_on_each_share(self):
        guest = lab.Guest(os.path.join(WORK, "shares"), memory_mb=2048)
        os.makedirs(guest.work, exist_ok=True)
        suite = os.path.join(ARGS.build, "fieldsplit_e2e_tests")
        words = [f"SUITE={shlex.quote(suite)}", "SHARES='nfs3 nfs4 smb'", "TWO_CLIENTS=/lab/two.sh"]
        words += [f"FILTER_{k}={shlex.quote(v)}" for k, v in FILTERS.items()]
        # The finish's kills, races, descriptor pressure and depth are its
        # own logic, run on seven local file systems; each would cost up to
        # minutes on a share. Every case that meets the share's answers runs.
        words += ["FINISH=" + shlex.quote(shlex.join([
            "env", "FIELDSPLIT_FINISH_HEAVY=0", "python3",
            os.path.join(HERE, "..", "finish", "finish_test.py"),
            "--fieldsplit", os.path.join(ARGS.build, "fieldsplit"),
            "--finish", os.path.join(ARGS.build, "fieldsplit-finish")]))]
        two = shlex.join(["python3", os.path.join(HERE, "two_clients.py"), os.path.join(ARGS.build, "fieldsplit"),
                          os.path.join(ARGS.build, "fieldsplit_hold"), "4.2"]) + "\n"
        floor = floor_program(guest.work)
        counts = ["python3", os.path.join(LABS, "flush_counts.py"), "--labs", LABS,
                  "--program", os.path.join(ARGS.build, "fieldsplit"), "--frames", str(COUNT_FRAMES),
                  "--wide", f"smb:{WIDE_SMB}"] + (["--floor", floor] if floor else []) + ["nfs3", "nfs4", "smb"]
        words.append("THEN=/lab/counts.sh")
        with open(os.path.join(LABS, "shares.sh")) as f:
            files = {"shares.sh": f.read(), "two.sh": two, "counts.sh": shlex.join(counts) + "\n"}
        result = guest.run("env " + " ".join(words) + " sh /lab/shares.sh\n",
                           timeout=ARGS.share_timeout, files=files)
        print(result.log[-4000:])
        self.assertIsNotNone(result.status, f"the guest never finished: {result}")
        for share in ("nfs3", "nfs4", "smb"):
            with self.subTest(share):
                report = os.path.join(guest.lab, f"{share}.xml")
                self.assertTrue(os.path.exists(report), f"{share}: no report\n{result}")
                passed, failed = suite_report(report)
                print(f"{share}: {passed} passed, {len(failed)} failed")
                with open(os.path.join(guest.lab, f"{share}.log"), errors="replace") as f:
                    self.assertEqual(failed, [], f"{share}:\n{f.read()[-6000:]}")
                self.assertGreater(passed, 50, share)
            with self.subTest(share, suite="finish"):
                report = os.path.join(guest.lab, f"{share}.finish.xml")
                self.assertTrue(os.path.exists(report), f"{share}: no report of the finish suite\n{result}")
                passed, failed = suite_report(report)
                print(f"{share}, finish: {passed} passed, {len(failed)} failed")
                with open(os.path.join(guest.lab, f"{share}.finish.log"), errors="replace") as f:
                    self.assertEqual(failed, [], f"{share}, finish:\n{f.read()[-6000:]}")
                self.assertGreater(passed, 5, share)
        self.check_counts(count_rows(result.log), floor is not None)
        with self.subTest("two clients"):
            with open(os.path.join(guest.lab, "two-clients.log")) as f:
                log = f.read()
            print(log[-2000:])
            self.assertRegex(log.splitlines()[-1], r"^\d+ passed, 0 failed$")


    def check_counts(self, rows, floor):
        """Each output on the server's stable storage before its rename, the
        program's and the floor's; their calls per frame side by side."""
        wanted = [(share, tool, COUNT_FRAMES) for share in ("nfs3", "nfs4", "smb")
                  for tool in ("fieldsplit",) + (("floor",) if floor else ())]
        wanted.append(("smb", "fieldsplit", WIDE_SMB))
        for share, tool, frames in wanted:
            with self.subTest("stable outputs", share=share, tool=tool, frames=frames):
                self.assertIn((share, tool, frames), rows, "no count of this run")
                outputs, stable, _ = rows[(share, tool, frames)]
                print(f"{share}, {tool}, {frames} frames: {outputs} outputs, "
                      f"{stable} {'FLUSHes' if share == 'smb' else 'on stable storage'}")
                self.assertEqual(outputs, 2 * frames)
                if share == "smb":
                    self.assertGreaterEqual(stable, outputs, "an output sent no FLUSH")
                else:
                    self.assertEqual(stable, outputs, "an output's data was not committed")
        # Per frame, as the client counted them: not asserted, a bench's row.
        for share in ("nfs3", "nfs4", "smb"):
            mine = rows.get((share, "fieldsplit", COUNT_FRAMES))
            theirs = rows.get((share, "floor", COUNT_FRAMES))
            if mine is None:
                continue
            ops = sorted(set(mine[2]) | set(theirs[2] if theirs else ()))
            print(f"{share} calls per frame, fieldsplit" + (" / floor:" if theirs else ":"),
                  ", ".join(f"{op} {mine[2].get(op, 0) / COUNT_FRAMES:.1f}" +
                            (f"/{theirs[2].get(op, 0) / COUNT_FRAMES:.1f}" if theirs else "") for op in ops))


FRAMES = [(f"d{d}/f{i:02}.bmp", 640, 480, d * 50 + i) for d in range(4) for i in range(30)]
MKFS = {"ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q", "-f"],
        "btrfs": ["mkfs.btrfs", "-q", "-f"]}


class mounted:
    def __init__(self, image):
        self.image = image
        self.dir = tempfile.mkdtemp(dir=WORK)

    def __enter__(self):
        subprocess.run(["mount", "-o", "loop", self.image, self.dir], check=True)
        return self.dir

    def __exit__(self, *exc):
        subprocess.run(["umount", self.dir], check=True)
        os.rmdir(self.dir)


def make_image(path, fs, sources):
    """A 1 GiB disk image (sparse) of file system fs holding sources under t/."""
    with open(path, "wb") as f:
        f.truncate(1 << 30)
    subprocess.run(MKFS[fs] + [path], check=True, stdout=subprocess.DEVNULL)
    with mounted(path) as top:
        for rel, data in sources.items():
            put(os.path.join(top, "t", rel), data)


def bad_final_names(top, expected):
    """The final names under top/t that hold anything but their whole output."""
    bad = []
    for rel, data in snapshot(os.path.join(top, "t")).items():
        if rel.endswith((".even.bmp", ".odd.bmp")) and data != expected[rel]:
            bad.append(f"{rel} ({len(data)} bytes)")
    return bad


class PowerCuts(unittest.TestCase):
    """No final name ever holds anything but its whole output, whenever the
    power goes."""

    @classmethod
    def setUpClass(cls):
        cls.sources = {rel: frame(w, h, seed) for rel, w, h, seed in FRAMES}
        cls.expected = split_tree(cls.sources)

    def image(self, fs):
        """A disk image of file system fs holding the tree, made once."""
        path = os.path.join(WORK, f"{fs}.img")
        if not os.path.exists(path):
            make_image(path, fs, self.sources)
        return path

    def cut(self, fs, rng, program, window):
        """One trial: boots, splits, cuts the power at a moment within window
        (seconds from the start, from and to). What the disk then holds under
        final names that is not its whole output. Without a window, the split
        runs to its end and its length is returned."""
        disk = os.path.join(WORK, f"{fs}-trial.img")
        subprocess.run(["cp", "--sparse=always", self.image(fs), disk], check=True)
        with lab.Guest(os.path.join(WORK, f"cut-{fs}"), disks=[disk]) as guest:
            return self._cut_in(guest, fs, disk, rng, program, window)

    def _cut_in(self, guest, fs, disk, rng, program, window):
        os.makedirs(guest.work, exist_ok=True)
        guest.start(f"modprobe {fs} 2>/dev/null; mkdir -p /mnt/d && mount /dev/vda /mnt/d && "
                    f"cd /mnt/d && touch /lab/splitting && {shlex.quote(program)} t; echo exit $?\n")
        marker = os.path.join(guest.lab, "splitting")
        deadline = time.monotonic() + 300
        while not os.path.exists(marker) and guest.process.poll() is None:
            self.assertLess(time.monotonic(), deadline, "the guest did not start splitting")
            time.sleep(0.05)
        if window is None:
            started = time.monotonic()
            guest.wait(timeout=600)
            os.remove(disk)
            return time.monotonic() - started, None
        time.sleep(rng.uniform(*window))
        finished = guest.process.poll() is not None
        guest.kill()
        with mounted(disk) as top:
            bad = bad_final_names(top, self.expected)
        os.remove(disk)
        return finished, bad

    def test_every_final_name_holds_its_whole_output(self):
        rng = random.Random(ARGS.seed)
        program = os.path.join(ARGS.build, "fieldsplit")
        window, _ = self.cut("ext4", rng, program, None)
        print(f"a whole split in the guest: {window:.1f} s", flush=True)
        # Each cut in a slice of its own, the last late in the run, when the
        # last directory's flushes and renames are under way or just done.
        slice_ = window * 1.1 / ARGS.cuts
        for fs in ("ext4", "xfs", "btrfs"):
            for trial in range(ARGS.cuts):
                with self.subTest(fs=fs, trial=trial):
                    finished, bad = self.cut(fs, rng, program, (trial * slice_, (trial + 1) * slice_))
                    print(f"{fs} cut {trial}: {'after the end' if finished else 'mid-run'}, "
                          f"{len(bad)} bad final names", flush=True)
                    self.assertEqual(bad, [])


FLUSH_FRAMES = [(f"d{d}/f{i:02}.bmp", 320, 240, 500 + d * 50 + i) for d in range(3) for i in range(8)]


class FlushPoints(unittest.TestCase):
    """Killing qemu loses only the guest's memory: a flush that never reached
    the disk's own cache would pass that. Here the disk keeps only what was
    flushed, at every flush, and no final name may hold anything but its
    whole output. The fault build left unflushed must fail the same look, or
    the model could see nothing."""

    RUNS = [("ext4", ""), ("xfs", ""), ("btrfs", ""), ("ext4", "FIELDSPLIT_FAULTS=unflushed:1+")]

    @classmethod
    def setUpClass(cls):
        cls.sources = {rel: frame(w, h, seed) for rel, w, h, seed in FLUSH_FRAMES}
        cls.expected = split_tree(cls.sources)
        cls.points = cls._run_logged()

    @classmethod
    def _run_logged(cls):
        """Splits each run's tree on a logged disk in one guest; for each run,
        the bad final names at each point of its log, and the final state's."""
        work = os.path.join(WORK, "flush-points")
        os.makedirs(work)
        disks, script = [], ["modprobe dm-log-writes || exit 3"]
        for i, (fs, env) in enumerate(cls.RUNS):
            base = os.path.join(work, f"{i}-{fs}.img")
            make_image(base, fs, cls.sources)
            data, log = os.path.join(work, f"{i}-data.img"), os.path.join(work, f"{i}-log.img")
            subprocess.run(["cp", "--sparse=always", base, data], check=True)
            with open(log, "wb") as f:
                f.truncate(1 << 30)
            disks += [data, log]
            program = os.path.join(ARGS.build, "fieldsplit_faults" if env else "fieldsplit")
            vd, vl = f"/dev/vd{chr(ord('a') + 2 * i)}", f"/dev/vd{chr(ord('b') + 2 * i)}"
            script += [
                f"modprobe {fs} 2>/dev/null",
                f'dmsetup create --noudevsync logged{i} --table "0 $(blockdev --getsz {vd}) '
                f'log-writes {vd} {vl}" && dmsetup mknodes logged{i} || exit 4',
                f"mkdir -p /mnt/{i} && mount /dev/mapper/logged{i} /mnt/{i} || exit 5",
                f"(cd /mnt/{i} && env {env} {shlex.quote(program)} t >/dev/null); echo run {i} exit $?",
                # Left unflushed, the outputs reach the disk only after the
                # run: the file system's timed commit (5 s on ext4) comes
                # first, and the power may go at any time after it.
                "sleep 6" if env else "true",
                f"umount /mnt/{i} && dmsetup remove --noudevsync logged{i} || exit 6",
            ]
        with lab.Guest(os.path.join(work, "guest"), disks=disks) as guest:
            os.makedirs(guest.work, exist_ok=True)
            result = guest.run("\n".join(script) + "\n", timeout=900)
        if result.status != 0:
            raise AssertionError(f"the logged runs failed: {result}")
        points = []
        for i in range(len(cls.RUNS)):
            found = []
            for image in write_log.replay(os.path.join(work, f"{i}-{cls.RUNS[i][0]}.img"),
                                          os.path.join(work, f"{i}-log.img"), work):
                with mounted(image) as top:
                    found.append((bad_final_names(top, cls.expected),
                                  sorted(snapshot(os.path.join(top, "t")))))
            points.append(found)
            for name in (f"{i}-data.img", f"{i}-log.img", f"{i}-{cls.RUNS[i][0]}.img"):
                os.remove(os.path.join(work, name))
        return points

    def test_no_flush_point_shows_a_bad_final_name(self):
        for i, (fs, env) in enumerate(self.RUNS):
            if env:
                continue
            with self.subTest(fs=fs):
                found = self.points[i]
                bad = [n for n, (names, _) in enumerate(found) if names]
                print(f"{fs}: {len(found) - 1} flush points, {len(bad)} with a bad final name", flush=True)
                self.assertEqual([found[n][0] for n in bad], [])
                # The last state is the whole split: the run did reach its end.
                self.assertEqual(found[-1][1], sorted(self.expected))

    def test_outputs_left_unflushed_show_bad_final_names(self):
        for i, (fs, env) in enumerate(self.RUNS):
            if not env:
                continue
            with self.subTest(fs=fs):
                found = self.points[i]
                bad = [n for n, (names, _) in enumerate(found) if names]
                print(f"{fs}, left unflushed: {len(found) - 1} flush points, "
                      f"{len(bad)} with a bad final name", flush=True)
                self.assertNotEqual(bad, [])
                self.assertEqual(found[-1][1], sorted(self.expected))


def main():
    global ARGS, WORK
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the native build tree")
    ap.add_argument("--cuts", type=int, default=3, help="power cuts per file system")
    # Beside the rest of the suite a guest gets less CPU than alone:
    # emulated, the shares take about 5 minutes alone, up to 15 beside it.
    ap.add_argument("--share-timeout", type=float, default=1800)
    ap.add_argument("--seed", type=int, default=19)
    ARGS, rest = ap.parse_known_args()
    ARGS.build = os.path.abspath(ARGS.build)
    why = lab.Guest(tempfile.gettempdir()).unavailable()
    if why:
        print(f"guests test skipped: {why}")
        return 77
    WORK = tempfile.mkdtemp(prefix="fieldsplit-guests-", dir=ARGS.build)
    try:
        status = cases.run(rest)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
        # An emulated guest takes several times as long: a slow run says why.
        if lab.accelerator():
            line = f"guests ran under {lab.accelerator()}"
            print(line)
            with open(os.path.join(ARGS.build, ACCELERATOR_NOTE), "w") as f:
                f.write(line + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
