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
    name              the job name every array of the run is submitted
                      under, so that squeue --name finds a job whose id was
                      never recorded
    submitting        "TASKS" or "TASKS heal" while an sbatch runs: an array
                      that may have been accepted without its id written
    claims/I.E/       attempt E's claim of folder I, made with mkdir, which
                      only one task can win; claims/I.E/by holds "JOB_TASK
                      NODE". Attempt 0 is the first run's (or --resume's),
                      each later one a heal's, after the one before was lost
    claims/I.E.status.S
                      made, empty, once attempt E's program or finish
                      command ended with exit status S (also when a newer
                      attempt stopped it): one listing of claims/ shows
                      every attempt's progress, and an attempt with a
                      status is shown stopped
    logs/I.E.out      the program's lines for attempt E of folder I
    heals/N           the attempts a heal array makes, each "I.E" ended by
                      a NUL; its tasks run "fieldsplit-slurm-task STATE N"
    healed            one line per folder given to a heal: "I NODE", NODE
                      the node that was lost with it
    grace             the seconds a heal waits for a lost attempt to show
                      itself stopped before it finishes the folder anyway
                      (the cluster's SlurmdTimeout)
    logs/JOB_TASK.out what Slurm kept of the task's own output
    released          JOB_TASKs cancelled while they waited, once every
                      folder was claimed, one a line
    cancelled         the jobs fieldsplit-slurm cancelled (an interrupt, a
                      refused submission), one a line
    finished          "I E" a line for each folder that fieldsplit-slurm
                      --finish completed, E its newest attempt then (-1:
                      none); a newer attempt is judged by its own status
    left-out          the folders of ROOT the program cannot name (a
                      backslash in the name), each ended by a NUL
    claims/I.E.left-out
                      what attempt E of folder I found below it that the
                      program cannot name (a folder, or a file named like
                      a frame), each ended by a NUL; absent when nothing
    claims/I.E.own    written by attempt E of folder I once a newer attempt
                      superseded it, while its program stood frozen: the
                      pending outputs within its reach that the program held
                      open, each "DEV INO BIRTH PATH" ended by a NUL, after
                      ROOT's own (a device numbered as ROOT's is ROOT's on
                      any machine; BIRTH 0 where the file system keeps
                      none). Each goes only while its name still names that
                      file and no writer holds it; the record keeps what is
                      left, and goes with the last
    claims/I.E.held   what heal attempt E of folder I found held by a writer
                      once its finish failed, when it had begun without the
                      attempt before it shown stopped; each ended by a NUL
    watcher           the lock a supervisor holds while it watches; a
                      second one watches read-only
    unwatched         made when the supervisor's terminal closed and its
                      jobs went on; fieldsplit-slurm --wait removes it

A state made before attempts were numbered has claims/I/ and claims/I.heal/
for attempts 0 and 1, claims/I.status.S or status/I (holding S) for the
newest, and logs/I.out, logs/I.heal.out; they are read as such.

Every file that another process reads is written under a temporary name and
renamed, so it is either absent or whole."""


import errno
import fcntl
import fnmatch
import os
import re
import secrets
import tempfile

MAGIC = b"fieldsplit-slurm state 1\n"
LAYOUT = "layout.sh"
# The program's names, as its own table has them: the suffixes of pending
# outputs (a final one drops the last character), and the pattern of what
# the root's own task walks, ROOT/*.bmp*, which matches in any letter case
# and, like every pattern of the program, dot names too.
PENDING_SUFFIXES = (".even.bmp2", ".odd.bmp2")
FINAL_SUFFIXES = tuple(s[:-1] for s in PENDING_SUFFIXES)
ROOT_PATTERN = "*.bmp*"


def walked_by_root(name):
    """Whether a folder directly inside ROOT is the root task's: ROOT_PATTERN
    as the program matches it."""
    return fnmatch.fnmatchcase(name.lower(), ROOT_PATTERN.lower())


def _find_tests(suffixes):
    return " -o ".join(f"-iname '*{s}'" for s in suffixes)


# The same names for the task script, relative to its $state. Folder 0 is
# the root's own frames.
_LAYOUT_SH = r"""# fieldsplit-slurm state 1: where a task finds and puts each file.
layout_root="$state/root"
layout_program="$state/program"
layout_finish="$state/finish"
layout_folders="$state/folders"
layout_grace="$state/grace"
layout_root_folder=0
# a pending output's suffixes (any letter case); find's tests for a pending
# output, and for any output, final or pending
layout_pending_suffixes=(""" + " ".join(f'"{s}"' for s in PENDING_SUFFIXES) + r""")
layout_pending_tests=(""" + _find_tests(PENDING_SUFFIXES) + r""")
layout_output_tests=(""" + _find_tests(FINAL_SUFFIXES + PENDING_SUFFIXES) + r""")
# ROOT -> the folders its own task walks besides its frames, each ended by a NUL
layout_bmp_dirs() {
  local d
  shopt -s nullglob dotglob nocaseglob
  for d in "$1"/""" + ROOT_PATTERN + r"""; do
    [ -d "$d" ] && [ ! -L "$d" ] && printf '%s\0' "$d"
  done
  shopt -u nullglob dotglob nocaseglob
}
# Each function below sets the variable named first, without a subshell.
# JOB TASK -> the task's name
layout_task_name() { printf -v "$1" '%s_%s' "$2" "$3"; }
# NAME -> where a task says on which node it runs
layout_task() { printf -v "$1" '%s' "$state/tasks/$2"; }
# HEAL -> the attempts a heal makes
layout_heal() { printf -v "$1" '%s' "$state/heals/$2"; }
# I E -> attempt E's claim of folder I, a directory; its "by" file; its log
layout_claim() { printf -v "$1" '%s' "$state/claims/$2.$3"; }
layout_claim_by() { printf -v "$1" '%s' "$state/claims/$2.$3/by"; }
layout_log() { printf -v "$1" '%s' "$state/logs/$2.$3.out"; }
# I E STATUS -> the empty file that says attempt E of folder I ended with STATUS
layout_status() { printf -v "$1" '%s' "$state/claims/$2.$3.status.$4"; }
# I E -> what every status of attempt E starts with, whatever the status
layout_status_prefix() { printf -v "$1" '%s' "$state/claims/$2.$3.status."; }
# I E -> where attempt E of folder I lists the names below it that the
# program cannot name, each ended by a NUL
layout_left_out() { printf -v "$1" '%s' "$state/claims/$2.$3.left-out"; }
# I E -> where attempt E of folder I, once superseded, records the pending
# outputs its program held open; where a heal names those a writer held
layout_own() { printf -v "$1" '%s' "$state/claims/$2.$3.own"; }
layout_held() { printf -v "$1" '%s' "$state/claims/$2.$3.held"; }
# NAME -> what a task makes as it leaves
layout_task_end() { printf -v "$1" '%s' "$state/tasks/$2.end"; }
"""
# A state folder is made beside the runs before it, named by this prefix.
PREFIX = "fieldsplit-slurm."
# What claims/I.E.status.S and tasks/JOB_TASK.end carry, as layout.sh has it.
_STATUS = ".status."
_END = ".end"
_LEFT_OUT = ".left-out"
_OWN = ".own"
_HELD = ".held"
_IDENTITY = re.compile(rb"([0-9]+) ([0-9]+) ([0-9]+(?:\.[0-9]+)?) (/.*)", re.S)
# How long a heal waits for a lost attempt when the cluster does not say.
DEFAULT_GRACE = 300


# A job name as create() makes it, a node's name; and a task's, as the task
# script makes it (JOB_TASK, "local" for a task run by hand).
_NAME = re.compile(r"[A-Za-z0-9._-]+")
_TASK = re.compile(r"(?:[0-9]+|local)_[0-9]+")


class BadState(Exception):
    """A folder that is not a whole state folder: one line says why."""


def job_of(task):
    """The job id of a "JOB_TASK" name."""
    return task.split("_")[0]


def task_name(job, index):
    return f"{job}_{index}"


# UNKNOWN: claimed, without a status, while the queue does not answer: it
# may be running, or cut short.
DONE, FAILED, CUT_SHORT, RUNNING, NOT_REACHED, UNKNOWN = STATES = (
    "done", "failed", "cut short", "running", "not reached", "unknown")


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
    try:
        return _read(os.path.join(path, "format")) == MAGIC
    except OSError:
        return False


def looks_like_state(path):
    """Whether path is a state folder, or what is left of one that is no
    longer whole or readable: either way, never a tree of frames."""
    if is_state(path):
        return True
    try:
        names = set(os.listdir(path))
    except OSError:
        return os.path.basename(os.path.normpath(path)).startswith(PREFIX)
    return "format" in names and bool(names & {LAYOUT, "claims", "folders", "jobs"})


def bmp_dirs(root):
    """The folders directly inside root that its own task walks besides its
    frames, as layout_bmp_dirs lists them: named ROOT_PATTERN, no links."""
    with os.scandir(root) as entries:
        return sorted((e.path for e in entries if e.is_dir(follow_symlinks=False) and walked_by_root(e.name)),
                      key=os.fsencode)


def _nul_join(items):
    return b"".join(os.fsencode(i) + b"\0" for i in items)


def parse_claim(name):
    """What one name of claims/ says: ("claim", I, E), ("status", I, E, S)
    with E None for a status of the layout before attempts were numbered,
    or None for a name that is neither (a task's temporary file)."""
    stem, dot, status = name.partition(_STATUS)
    parts = stem.split(".")
    index = parts[0]
    if not index.isdigit() or len(parts) > 2:
        return None
    if len(parts) == 1:
        epoch = None if dot else 0
    elif parts[1] == "heal" and not dot:
        epoch = 1
    elif parts[1].isdigit():
        epoch = int(parts[1])
    else:
        return None
    if dot:
        if not status.isdigit():
            return None
        return ("status", int(index), epoch, int(status))
    return ("claim", int(index), epoch)


def runs_in(folder):
    """The state folders in folder, oldest name first."""
    out = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.startswith(PREFIX) and is_state(path):
            out.append(State(path))
    return out


def create_in(folder, root, program, finish, folders, sbatch_options, left_out=()):
    """A new state folder in folder, for the folders below root (root's own
    frames are folder 0)."""
    path = tempfile.mkdtemp(prefix=PREFIX, dir=folder)
    return create(path, root, program, finish, [root] + folders, sbatch_options, left_out)


def create(path, root, program, finish, folders, sbatch_options, left_out=()):
    """Fills the new, empty folder path; folders is the whole list, folder 0
    first."""
    for d in ("tasks", "claims", "logs", "heals"):
        os.mkdir(os.path.join(path, d))
    _write(os.path.join(path, "root"), os.fsencode(root) + b"\0")
    _write(os.path.join(path, "program"), os.fsencode(program) + b"\0")
    _write(os.path.join(path, "finish"), os.fsencode(finish) + b"\0")
    _write(os.path.join(path, "sbatch"), _nul_join(sbatch_options))
    _write(os.path.join(path, "folders"), _nul_join(folders))
    _write(os.path.join(path, "left-out"), _nul_join(left_out))
    # Unique among the user's jobs: the state's own suffix and a few more.
    name = "fieldsplit-" + os.path.basename(path)[len(PREFIX):] + "-" + secrets.token_hex(3)
    _write(os.path.join(path, "name"), name.encode() + b"\n")
    _write(os.path.join(path, "jobs"), b"")
    _write(os.path.join(path, LAYOUT), _LAYOUT_SH.encode())
    _write(os.path.join(path, "format"), MAGIC)  # last: the folder is whole
    return State(path)


class Folder:
    def __init__(self, index, path, log):
        self.index, self.path, self.log = index, path, log
        self.state = NOT_REACHED
        self.status = None   # the newest attempt's exit status
        self.epoch = None    # the newest attempt, None before any claim
        self.stopped = {}    # earlier attempt -> its status, or None: never shown stopped
        self.task = None     # "JOB_TASK" of the newest claim
        self.node = None
        self.lost = None     # the node lost with it, when a heal redid it
        self.by_finish = False  # completed by fieldsplit-slurm --finish
        # What the newest attempt, a heal begun beside an earlier one never
        # shown stopped, found a writer holding once its finish failed.
        self.held = []

    @property
    def is_root(self):
        """Folder 0: the root's own frames, and its folders named *.bmp*."""
        return self.index == 0


class State:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        try:
            if not os.path.isdir(self.path):
                raise BadState(f"not a fieldsplit-slurm state folder: {path}")
            if not is_state(self.path):
                raise BadState(f"not a fieldsplit-slurm state folder: {path}")
            self.root = self._one("root")
            self.program = self._one("program")
            self.paths = _nul_list(self._need("folders"))
            finish = _read(self.p("finish"))
            self.finish = _nul_list(finish)[0] if finish else "fieldsplit-finish"
            name = _read(self.p("name"))
            self.name = name.decode(errors="replace").strip() if name else None
            if self.name is not None and not _NAME.fullmatch(self.name):
                raise BadState(f"{self.p('name')} is not a job name: {self.name!r}")
            for d in ("tasks", "claims", "logs"):
                if not os.path.isdir(self.p(d)):
                    raise BadState(f"{path} is not a whole state folder: {d}/ is missing")
            # A state made before: the tasks that resume it find this layout.
            if _read(self.p(LAYOUT)) != _LAYOUT_SH.encode():
                _write(self.p(LAYOUT), _LAYOUT_SH.encode())
            # The records read as lines: a line edited wrong is named here, not
            # met midway through a run.
            self.jobs()
            self.healed()
            self.finished()
            for name in os.listdir(self.p("claims")):
                if name.endswith(_OWN):
                    self._own(name)
        except OSError as e:
            raise BadState(f"cannot read the state folder {path}: {e.strerror}") from None
        if not self.paths:
            raise BadState(f"{path} is not a whole state folder: it names no folder")
        # Folders whose newest attempt has its status: a status is written
        # once, so a supervisor that looks every poll judges each one once.
        self._ended = {}

    def _need(self, name):
        data = _read(self.p(name))
        if data is None:
            raise BadState(f"{self.path} is not a whole state folder: {name} is missing")
        return data

    def _one(self, name):
        items = _nul_list(self._need(name))
        if len(items) != 1 or not items[0]:
            raise BadState(f"{self.path} is not a whole state folder: {name} holds no path")
        return items[0]

    def sbatch_options(self):
        return _nul_list(_read(self.p("sbatch")) or b"")

    def left_out(self):
        """What the program cannot name (a backslash in the name), sorted
        bytewise: the folders of ROOT its listing left out, and what the
        tasks found below, at any depth."""
        out = set(_nul_list(_read(self.p("left-out")) or b""))
        for name in os.listdir(self.p("claims")):
            if name.endswith(_LEFT_OUT):
                out.update(_nul_list(_read(self.p("claims", name)) or b""))
        return sorted(out, key=os.fsencode)

    def own_records(self):
        """(index, epoch) of every attempt whose record of its own pending
        outputs is still there."""
        out = []
        for name in os.listdir(self.p("claims")):
            parsed = parse_claim(name[:-len(_OWN)]) if name.endswith(_OWN) else None
            if parsed and parsed[0] == "claim" and parsed[2] is not None and parsed[1] < len(self.paths):
                out.append(parsed[1:3])
        return sorted(out)

    def own_file(self, index, epoch):
        """layout_own's name."""
        return self.p("claims", f"{index}.{epoch}{_OWN}")

    def _own(self, name):
        """The entries of record name (of claims/), each (dev, ino, birth,
        path), ROOT's first; one edited wrong is named."""
        path = self.p("claims", name)
        parsed = parse_claim(name[:-len(_OWN)])
        if not parsed or parsed[0] != "claim" or parsed[2] is None or parsed[1] >= len(self.paths):
            raise BadState(f"{path} is the record of no attempt of a folder of the run")
        index = parsed[1]
        data = _read(path)
        if data is None:
            return []  # gone meanwhile: all of it removed
        out = []
        for n, item in enumerate(data.split(b"\0")[:-1] if data.endswith(b"\0") else data.split(b"\0"), 1):
            m = _IDENTITY.fullmatch(item)
            where = os.fsdecode(m.group(4)) if m else ""
            if m and n == 1 and where != self.root:
                m = None
            elif m and n > 1 and not self._reaches(index, where):
                m = None
            if not m:
                raise BadState(f"{path}: entry {n} is not \"DEV INO BIRTH PATH\" of "
                               f"{'ROOT' if n == 1 else 'a pending output of folder ' + str(index)}: {item[:80]!r}")
            out.append((int(m.group(1)), int(m.group(2)), m.group(3).decode(), where))
        return out

    def _reaches(self, index, path):
        """Whether path is named like a pending output where folder index's
        run writes: inside the folder, or for the root's own, directly in
        ROOT or in a folder of it that ROOT_PATTERN names."""
        parts = path.split("/")
        if "" in parts[1:] or "." in parts or ".." in parts:
            return False
        if not parts[-1].lower().endswith(PENDING_SUFFIXES):
            return False
        top = self.paths[index].rstrip("/") + "/"
        if index != 0:
            return path.startswith(top)
        rest = path[len(top):].split("/") if path.startswith(top) else None
        return rest is not None and (len(rest) == 1 or walked_by_root(rest[0]))

    def left_out_file(self, index, epoch=0):
        """Where attempt epoch of folder index lists what it found the
        program cannot name: layout_left_out's name."""
        return self.p("claims", f"{index}.{epoch}{_LEFT_OUT}")

    def add_heal(self, lost, grace):
        """Lists attempts for a heal array: lost maps index -> (the node lost
        with it, the attempt it lost). Returns the name its tasks are given."""
        os.makedirs(self.p("heals"), exist_ok=True)
        _write(self.p("grace"), f"{grace}\n".encode())
        name = str(len(os.listdir(self.p("heals"))))
        _write(self.p("heals", name), _nul_join(f"{i}.{e + 1}" for i, (_, e) in sorted(lost.items())))
        old = _read(self.p("healed")) or b""
        _write(self.p("healed"), old + "".join(f"{i} {n}\n" for i, (n, _) in sorted(lost.items())).encode())
        return name

    def _lines(self, name, form, take):
        """The lines of file name, each as take(words) gives it; a line that
        take refuses (None) is named, as a BadState."""
        out = []
        text = (_read(self.p(name)) or b"").decode(errors="replace")
        for n, line in enumerate(text.splitlines(), 1):
            got = take(line.split())
            if got is None:
                raise BadState(f"{self.p(name)}: line {n} is not \"{form}\": {line!r}")
            out.append(got)
        return out

    def healed(self):
        """index -> the node lost with it, for every folder given to a heal."""
        return dict(self._lines("healed", "I NODE", lambda w: (int(w[0]), w[1])
                                if len(w) == 2 and w[0].isdigit() else None))

    def mark_unwatched(self):
        _write(self.p("unwatched"), b"")

    def mark_watched(self):
        try:
            os.remove(self.p("unwatched"))
        except FileNotFoundError:
            pass

    def unwatched(self):
        return os.path.exists(self.p("unwatched"))

    def watch(self):
        """Takes the watcher lock, never waiting: the open file while this
        process holds it, else None (another supervisor watches)."""
        f = open(self.p("watcher"), "ab")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            f.close()
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                return None
            raise
        return f

    def watched(self):
        """Whether a supervisor holds the watcher lock now."""
        try:
            held = self.watch()
        except OSError:
            return False
        if held is None:
            return True
        held.close()
        return False

    def p(self, *parts):
        return os.path.join(self.path, *parts)

    def task_log_pattern(self):
        """Where Slurm keeps each task's own output, in sbatch's --output form."""
        return self.p("logs", "%A_%a.out")

    def program_log(self, index, epoch=0):
        old = self.p("logs", f"{index}{'.heal' if epoch else ''}.out")
        new = self.p("logs", f"{index}.{epoch}.out")
        return old if os.path.exists(old) and not os.path.exists(new) else new

    def claim(self, index, epoch=0):
        return self.p("claims", f"{index}.{epoch}")

    def status_file(self, index, status, epoch=0):
        """What a task makes once attempt epoch of folder index ended with
        status: the same name as layout_status gives."""
        return self.p("claims", f"{index}.{epoch}{_STATUS}{status}")

    def task_end(self, task):
        """What task JOB_TASK makes as it leaves: layout_task_end's name."""
        return self.p("tasks", f"{task}{_END}")

    def begin_submission(self, tasks, heal=False):
        _write(self.p("submitting"), f"{tasks}{' heal' if heal else ''}\n".encode())

    def end_submission(self):
        try:
            os.remove(self.p("submitting"))
        except FileNotFoundError:
            pass

    def submission(self):
        """(tasks, heal) of an sbatch whose answer was never recorded, or None."""
        words = (_read(self.p("submitting")) or b"").decode(errors="replace").split()
        if not words or not words[0].isdigit():
            return None
        return int(words[0]), words[1:] == ["heal"]

    def submission_began(self):
        """When that sbatch began (the note is written just before it), or None."""
        try:
            return os.stat(self.p("submitting")).st_mtime
        except OSError:
            return None

    def add_job(self, job, tasks, heal=False):
        if job in {j for j, _ in self.jobs()}:
            return
        line = f"{job} {tasks}{' heal' if heal else ''}\n"
        _write(self.p("jobs"), (_read(self.p("jobs")) or b"") + line.encode())

    def heal_jobs(self):
        return {job for job, heal in self._lines("jobs", "JOBID TASKS", lambda w: (w[0], w[2:] == ["heal"])
                                                 if w else None) if heal}

    def add_released(self, names):
        old = _read(self.p("released")) or b""
        _write(self.p("released"), old + "".join(f"{n}\n" for n in names).encode())

    def released(self):
        return set((_read(self.p("released")) or b"").decode(errors="replace").split())

    def mark_cancelled(self, jobs):
        old = _read(self.p("cancelled")) or b""
        _write(self.p("cancelled"), old + "".join(f"{j}\n" for j in jobs).encode())

    def cancelled(self):
        return set((_read(self.p("cancelled")) or b"").decode(errors="replace").split())

    def mark_finished(self, folders):
        """Records that --finish completed folders, each at its newest attempt."""
        old = _read(self.p("finished")) or b""
        lines = "".join(f"{f.index} {-1 if f.epoch is None else f.epoch}\n" for f in folders)
        _write(self.p("finished"), old + lines.encode())
        self._ended.clear()

    def finished(self):
        """index -> the newest attempt --finish completed it at; a state made
        before records only that --finish completed everything (all: -2)."""
        data = _read(self.p("finished"))
        if data is None:
            return {}
        if not data.strip():
            return {i: -2 for i in range(len(self.paths))}

        def take(words):
            if len(words) == 2 and words[0].isdigit() and words[1].lstrip("-").isdigit() and int(words[1]) >= -1:
                return int(words[0]), int(words[1])
            return None
        return dict(self._lines("finished", "I E", take))

    def jobs(self):
        """[(job id, tasks)] in the order they were accepted."""
        def take(words):
            if 2 <= len(words) <= 3 and words[0].isdigit() and words[1].isdigit() and words[2:] in ([], ["heal"]):
                return words[0], int(words[1])
            return None
        return self._lines("jobs", "JOBID TASKS", take)

    def claim_by(self, index, epoch=0):
        """(JOB_TASK, node) of the task that made attempt epoch of folder
        index, or Nones."""
        return self._by(os.path.join(self._claim_dir(index, epoch), "by"))

    @staticmethod
    def _by(path):
        """What a claim's "by" file says: (JOB_TASK, node), Nones before it
        is written; one edited into something else is named."""
        data = _read(path)
        if data is None:
            return None, None
        words = data.decode(errors="replace").split()
        if len(words) != 2 or not _TASK.fullmatch(words[0]) or not _NAME.fullmatch(words[1]):
            raise BadState(f"{path} is not \"JOB_TASK NODE\": {data[:80]!r}")
        return words[0], words[1]

    def _claim_dir(self, index, epoch):
        new = self.claim(index, epoch)
        if os.path.isdir(new):
            return new
        return self.p("claims", f"{index}{'.heal' if epoch else ''}")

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
        started = {n for n in names if _TASK.fullmatch(n)}
        return bool(started) and all(n + _END in names for n in started)

    def started(self):
        """JOB_TASK -> node, for every task that began."""
        out = {}
        for name in os.listdir(self.p("tasks")):
            if _TASK.fullmatch(name):
                out[name] = (_read(self.p("tasks", name)) or b"").decode(errors="replace").strip()
        return out

    def folders(self, queued=frozenset()):
        """Every folder as its newest attempt stands. queued: the JOB_TASKs
        still in the queue, or None when the queue did not answer. A claim
        without a status is running while its task is queued, or, before
        the task has said who it is, while any task is; unknown while the
        queue does not say; otherwise it was cut short."""
        claims = {}    # index -> {epoch: claim name}
        statuses = {}  # (index, epoch) -> status; epoch None: the newest
        held = set()   # (index, epoch) that named what a writer held
        for name in os.listdir(self.p("claims")):
            parsed = parse_claim(name)
            if parsed is None:
                if name.endswith(_HELD):
                    parsed = parse_claim(name[:-len(_HELD)])
                    if parsed and parsed[0] == "claim":
                        held.add(parsed[1:3])
                continue
            if parsed[0] == "claim":
                claims.setdefault(parsed[1], {})[parsed[2]] = name
            else:
                statuses[parsed[1:3]] = parsed[3]
        if os.path.isdir(self.p("status")):
            # A state made before: each status/I holds folder I's status.
            for name in os.listdir(self.p("status")):
                text = (_read(self.p("status", name)) or b"").decode().strip() if name.isdigit() else ""
                if text.isdigit():
                    statuses.setdefault((int(name), None), int(text))
        healed = self.healed() if os.path.exists(self.p("healed")) else {}
        finished = self.finished()
        out = []
        for i, path in enumerate(self.paths):
            mine = claims.get(i, {})
            epoch = max(mine) if mine else None
            cached = self._ended.get(i)
            if cached is not None and cached.epoch == epoch:
                out.append(cached)
                continue
            f = Folder(i, path, self.program_log(i, epoch or 0))
            f.lost = healed.get(i)
            f.epoch = epoch
            for e in sorted(mine):
                if e != epoch:
                    f.stopped[e] = statuses.get((i, e))
            if i in finished and finished[i] in (-2, -1 if epoch is None else epoch):
                f.state, f.status, f.by_finish = DONE, 0, True
                out.append(f)
                continue
            if epoch is not None:
                status = statuses.get((i, epoch), statuses.get((i, None)))
                if status == 0 and f.lost is None:
                    f.status, f.state = 0, DONE
                    self._ended[i] = f
                    out.append(f)
                    continue  # who split it matters to no one: one read less
                f.task, f.node = self._by(self.p("claims", mine[epoch], "by"))
                if status == 0:
                    f.status, f.state = 0, DONE
                elif status is not None:
                    # Above 128 a signal stopped the program: a cancel, a time limit.
                    f.status = status
                    f.state = CUT_SHORT if status > 128 else FAILED
                    if (i, epoch) in held:
                        f.held = _nul_list(_read(self.p("claims", f"{i}.{epoch}{_HELD}")) or b"")
                elif queued is None:
                    f.state = UNKNOWN
                elif f.task in queued or (f.task is None and queued):
                    f.state = RUNNING
                else:
                    f.state = CUT_SHORT
                if f.status is not None and all(s is not None for s in f.stopped.values()):
                    self._ended[i] = f
            out.append(f)
        return out


def tally(folders):
    """How many folders stand in each state, in the order of STATES."""
    return {s: sum(1 for f in folders if f.state == s) for s in STATES}
