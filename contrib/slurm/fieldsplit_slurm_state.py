"""The state folder of one fieldsplit-slurm run: its only record, kept on the
file system the nodes share. fieldsplit-slurm writes it and reads it back;
fieldsplit-slurm-task, a shell script, finds every file through layout.sh,
which this module writes, and writes only claims/, tasks/ and logs/.

    format            "fieldsplit-slurm state 1\\n"
    layout.sh         the names below, as shell variables and functions that
                      the task script sources
    root              the tree's absolute path, ended by a NUL
    program           the program the tasks run, ended by a NUL
    finish            the finish command the tasks run on any folder that
                      is not untouched, ended by a NUL (absent: the one on
                      the nodes' PATH)
    sbatch            the sbatch options of the run, each ended by a NUL,
                      which a heal is submitted with too
    folders           the folders to split, each ended by a NUL; folder 0 is
                      the root itself (its own frames, as ROOT/*.bmp*), the
                      others lie directly inside it (each as DIR/*)
    jobs              one line per accepted array: "JOBID TASKS"; --resume
                      adds its own below the first run's, a heal
                      "JOBID TASKS heal"
    tasks/JOB_TASK    written by each task as it starts: its node's name
    tasks/JOB_TASK.end
                      made by each task as it leaves, its folders done
    claims/I/         made with mkdir, which only one task can win: folder I
                      is that task's; claims/I/by holds "JOB_TASK NODE"
    claims/I.status.S made, empty, once folder I's program or finish command
                      ended with exit status S: one listing of claims/ shows
                      every folder's progress (a state made before this kept
                      status/I, holding S)
    logs/I.out        the program's lines for folder I
    heals/N           the folders a heal array redoes, by index, each ended
                      by a NUL; its tasks run "fieldsplit-slurm-task STATE N"
    healed            one line per folder given to a heal: "I NODE", NODE
                      the node that was lost with it
    claims/I.heal/    the heal's claim of folder I, made like the first one
                      (only ever once); logs/I.heal.out holds its lines
    logs/JOB_TASK.out what Slurm kept of the task's own output
    released          JOB_TASKs cancelled while they waited, once every
                      folder was claimed, one a line
    cancelled         the jobs fieldsplit-slurm cancelled (an interrupt, a
                      refused submission), one a line
    finished          made once fieldsplit-slurm --finish completed every
                      folder the run left
    unwatched         made when the supervisor's terminal closed and its
                      jobs went on; fieldsplit-slurm --wait removes it

Every file that another process reads is written under a temporary name and
renamed, so it is either absent or whole."""

import os
import tempfile

MAGIC = b"fieldsplit-slurm state 1\n"
LAYOUT = "layout.sh"
# The same names for the task script, relative to its $state. Folder 0 is
# the root's own frames; a heal's claim and log carry ".heal".
_LAYOUT_SH = r"""# fieldsplit-slurm state 1: where a task finds and puts each file.
layout_root="$state/root"
layout_program="$state/program"
layout_finish="$state/finish"
layout_folders="$state/folders"
layout_root_folder=0
# JOB TASK -> the task's name
layout_task_name() { printf '%s_%s' "$1" "$2"; }
# NAME -> where a task says on which node it runs
layout_task() { printf '%s' "$state/tasks/$1"; }
# HEAL -> the folders a heal redoes
layout_heal() { printf '%s' "$state/heals/$1"; }
# I [HEAL] -> the claim of folder I, a directory; its "by" file; its log
layout_claim() { printf '%s' "$state/claims/$1${2:+.heal}"; }
layout_claim_by() { printf '%s' "$state/claims/$1${2:+.heal}/by"; }
layout_log() { printf '%s' "$state/logs/$1${2:+.heal}.out"; }
# I STATUS -> the empty file that says folder I ended with STATUS
layout_status() { printf '%s' "$state/claims/$1.status.$2"; }
# NAME -> what a task makes as it leaves
layout_task_end() { printf '%s' "$state/tasks/$1.end"; }
"""
# A state folder is made beside the runs before it, named by this prefix.
PREFIX = "fieldsplit-slurm."
# What claims/I.status.S and tasks/JOB_TASK.end carry, as layout.sh has it.
_STATUS = ".status."
_END = ".end"


def job_of(task):
    """The job id of a "JOB_TASK" name."""
    return task.split("_")[0]


def task_name(job, index):
    return f"{job}_{index}"

DONE, FAILED, CUT_SHORT, RUNNING, NOT_REACHED = STATES = (
    "done", "failed", "cut short", "running", "not reached")


def _write(path, data):
    part = f"{path}.{os.getpid()}"
    with open(part, "wb") as f:
        f.write(data)
    os.replace(part, path)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def _nul_list(data):
    items = data.split(b"\0")
    if items and items[-1] == b"":
        items.pop()
    return [os.fsdecode(i) for i in items]


def is_state(path):
    return _read(os.path.join(path, "format")) == MAGIC


def _nul_join(items):
    return b"".join(os.fsencode(i) + b"\0" for i in items)


def runs_in(folder):
    """The state folders in folder, oldest name first."""
    out = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.startswith(PREFIX) and is_state(path):
            out.append(State(path))
    return out


def create_in(folder, root, program, finish, folders, sbatch_options):
    """A new state folder in folder, for the folders below root (root's own
    frames are folder 0)."""
    path = tempfile.mkdtemp(prefix=PREFIX, dir=folder)
    return create(path, root, program, finish, [root] + folders, sbatch_options)


def create(path, root, program, finish, folders, sbatch_options):
    """Fills the new, empty folder path; folders is the whole list, folder 0
    first."""
    for d in ("tasks", "claims", "logs", "heals"):
        os.mkdir(os.path.join(path, d))
    _write(os.path.join(path, "root"), os.fsencode(root) + b"\0")
    _write(os.path.join(path, "program"), os.fsencode(program) + b"\0")
    _write(os.path.join(path, "finish"), os.fsencode(finish) + b"\0")
    _write(os.path.join(path, "sbatch"), _nul_join(sbatch_options))
    _write(os.path.join(path, "folders"), _nul_join(folders))
    _write(os.path.join(path, "jobs"), b"")
    _write(os.path.join(path, LAYOUT), _LAYOUT_SH.encode())
    _write(os.path.join(path, "format"), MAGIC)  # last: the folder is whole
    return State(path)


class Folder:
    def __init__(self, index, path, log):
        self.index, self.path, self.log = index, path, log
        self.state = NOT_REACHED
        self.status = None   # the program's exit status
        self.task = None     # "JOB_TASK" of the claim
        self.node = None
        self.lost = None     # the node lost with it, when a heal redid it

    @property
    def is_root(self):
        """Folder 0: the root's own frames, and its folders named *.bmp*."""
        return self.index == 0


class State:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        if not is_state(self.path):
            raise ValueError(f"not a fieldsplit-slurm state folder: {path}")
        self.root = _nul_list(_read(self.p("root")))[0]
        self.program = _nul_list(_read(self.p("program")))[0]
        self.paths = _nul_list(_read(self.p("folders")))
        finish = _read(self.p("finish"))
        self.finish = _nul_list(finish)[0] if finish else "fieldsplit-finish"
        # A state made before: the tasks that resume it find this layout.
        if _read(self.p(LAYOUT)) != _LAYOUT_SH.encode():
            _write(self.p(LAYOUT), _LAYOUT_SH.encode())
        # Folders whose status is written: a status is written once, so a
        # supervisor that looks every poll judges each one once.
        self._ended = {}

    def sbatch_options(self):
        return _nul_list(_read(self.p("sbatch")) or b"")

    def add_heal(self, lost):
        """Lists folders for a heal array: lost maps index -> the node lost
        with it. Returns the name its tasks are given."""
        os.makedirs(self.p("heals"), exist_ok=True)
        name = str(len(os.listdir(self.p("heals"))))
        _write(self.p("heals", name), _nul_join(str(i) for i in sorted(lost)))
        old = _read(self.p("healed")) or b""
        _write(self.p("healed"), old + "".join(f"{i} {n}\n" for i, n in sorted(lost.items())).encode())
        return name

    def healed(self):
        """index -> the node lost with it, for every folder given to a heal."""
        out = {}
        for line in (_read(self.p("healed")) or b"").decode(errors="replace").splitlines():
            index, _, node = line.partition(" ")
            out[int(index)] = node
        return out

    def mark_unwatched(self):
        _write(self.p("unwatched"), b"")

    def mark_watched(self):
        try:
            os.remove(self.p("unwatched"))
        except FileNotFoundError:
            pass

    def unwatched(self):
        return os.path.exists(self.p("unwatched"))

    def p(self, *parts):
        return os.path.join(self.path, *parts)

    def task_log_pattern(self):
        """Where Slurm keeps each task's own output, in sbatch's --output form."""
        return self.p("logs", "%A_%a.out")

    def program_log(self, index, heal=False):
        return self.p("logs", f"{index}{'.heal' if heal else ''}.out")

    def claim(self, index, heal=False):
        return self.p("claims", f"{index}{'.heal' if heal else ''}")

    def status_file(self, index, status):
        """What a task makes once folder index ended with status: the same
        name as layout_status gives."""
        return self.p("claims", f"{index}{_STATUS}{status}")

    def task_end(self, task):
        """What task JOB_TASK makes as it leaves: layout_task_end's name."""
        return self.p("tasks", f"{task}{_END}")

    def add_job(self, job, tasks, heal=False):
        line = f"{job} {tasks}{' heal' if heal else ''}\n"
        _write(self.p("jobs"), (_read(self.p("jobs")) or b"") + line.encode())

    def heal_jobs(self):
        lines = (_read(self.p("jobs")) or b"").decode().splitlines()
        return {line.split()[0] for line in lines if line.endswith(" heal")}

    def add_released(self, names):
        old = _read(self.p("released")) or b""
        _write(self.p("released"), old + "".join(f"{n}\n" for n in names).encode())

    def released(self):
        return set((_read(self.p("released")) or b"").decode().split())

    def mark_cancelled(self, jobs):
        old = _read(self.p("cancelled")) or b""
        _write(self.p("cancelled"), old + "".join(f"{j}\n" for j in jobs).encode())

    def cancelled(self):
        return set((_read(self.p("cancelled")) or b"").decode().split())

    def mark_finished(self):
        _write(self.p("finished"), b"")

    def finished(self):
        return os.path.exists(self.p("finished"))

    def jobs(self):
        """[(job id, tasks)] in the order they were accepted."""
        out = []
        for line in (_read(self.p("jobs")) or b"").decode().splitlines():
            job, tasks = line.split()[:2]
            out.append((job, int(tasks)))
        return out

    def claim_by(self, index):
        """(JOB_TASK, node) of the task that claimed folder index, or Nones."""
        by = (_read(os.path.join(self.claim(index), "by")) or b"").decode(errors="replace").split()
        return tuple((by + [None, None])[:2])

    def tasks_mark(self):
        """Changes whenever a task starts or leaves."""
        try:
            return os.stat(self.p("tasks")).st_mtime_ns
        except FileNotFoundError:
            return None

    def tasks_left(self):
        """Whether a task has started and every task that started has left:
        one listing, as long as the tasks are many."""
        names = set(os.listdir(self.p("tasks")))
        started = {n for n in names if "." not in n}
        return bool(started) and all(n + _END in names for n in started)

    def started(self):
        """JOB_TASK -> node, for every task that began."""
        out = {}
        for name in os.listdir(self.p("tasks")):
            if "." not in name:
                out[name] = (_read(self.p("tasks", name)) or b"").decode(errors="replace").strip()
        return out

    def folders(self, queued=frozenset()):
        """Every folder as it stands. queued: the JOB_TASKs still in the
        queue. A claim without a status is running while its task is queued,
        or, before the task has said who it is, while any task is; otherwise
        it was cut short."""
        claims = set()
        statuses = {}  # index -> exit status, as text
        for name in os.listdir(self.p("claims")):
            index, dot, status = name.partition(_STATUS)
            if dot:
                statuses[index] = status
            else:
                claims.add(name)
        if os.path.isdir(self.p("status")):
            # A state made before: each status/I holds folder I's status.
            for name in os.listdir(self.p("status")):
                if name.isdigit() and name not in statuses and int(name) not in self._ended:
                    statuses[name] = (_read(self.p("status", name)) or b"").decode().strip()
        healed = self.healed() if os.path.exists(self.p("healed")) else {}
        out = []
        for i, path in enumerate(self.paths):
            if i in self._ended:
                out.append(self._ended[i])
                continue
            f = Folder(i, path, self.program_log(i))
            claim = str(i)
            if i in healed:
                f.lost = healed[i]
                if os.path.basename(self.claim(i, heal=True)) in claims:
                    claim = os.path.basename(self.claim(i, heal=True))
                    f.log = self.program_log(i, heal=True)
            if claim in claims:
                text = statuses.get(str(i), "")
                if text == "0" and f.lost is None:
                    f.status, f.state = 0, DONE
                    self._ended[i] = f
                    out.append(f)
                    continue  # who split it matters to no one: one read less
                by = (_read(self.p("claims", claim, "by")) or b"").decode(errors="replace").split()
                f.task, f.node = (by + [None, None])[:2]
                if text == "0":
                    f.status, f.state = 0, DONE
                elif text.isdigit():
                    # Above 128 a signal stopped the program: a cancel, a time limit.
                    f.status = int(text)
                    f.state = CUT_SHORT if f.status > 128 else FAILED
                elif f.task in queued or (f.task is None and queued):
                    f.state = RUNNING
                else:
                    f.state = CUT_SHORT
                if f.status is not None:
                    self._ended[i] = f
            out.append(f)
        return out


def tally(folders):
    """How many folders stand in each state, in the order of STATES."""
    return {s: sum(1 for f in folders if f.state == s) for s in STATES}
