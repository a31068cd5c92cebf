"""Submitting a run's arrays, watching them to their end, healing what a
lost node cut short, and fencing the lost attempt before its folder is
healed."""

import errno
import fcntl
import os
import signal
import stat
import subprocess
import sys
import time

from . import slurm
from . import state as st
from .report import ME, Progress, folder_name, plural, quoted, say, summary

TASK = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "fieldsplit-slurm-task")

# What squeue gives as the reason of a job that will wait until someone acts.
LASTING = ("Nodes required for job are DOWN", "ReqNodeNotAvail", "NodeDown", "PartitionDown",
           "PartitionInactive", "PartitionNodeLimit", "PartitionTimeLimit", "BadConstraints",
           "JobHeldAdmin", "JobHeldUser", "InvalidAccount", "InvalidQOS", "DependencyNeverSatisfied",
           "launch failed requeued held")
# A lasting reason is reported once it has held this long: one look may see a
# node that is only coming back.
LASTING_AFTER = 10
# The longest wait between two looks at the queue, in polls.
QUIET_LOOKS = 8
# An interrupt or a hang-up waits while sbatch runs, so that no accepted
# array goes without its id.
WINDOW = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class HungUp(Exception):
    """The terminal closed: the jobs go on without a supervisor."""


class Run:
    """One supervision of a state folder's jobs, and what it learns while it
    watches them. lock: the watcher lock, or None to watch read-only."""

    def __init__(self, state, lock, settings=None):
        self.state = state
        self.lock = lock
        self.settings = settings
        self.started = time.monotonic()
        self.seen = {}                    # JOB_TASK -> the node it was seen running on
        self.released = state.released()  # JOB_TASKs cancelled while they waited

    def elapsed(self):
        return int(time.monotonic() - self.started)

    def setting(self, name):
        if not self.settings:
            self.settings = slurm.config()
        return self.settings.get(name)

    def take_over(self):
        """A read-only watcher becomes the supervisor once the other one has
        ended; True when it did."""
        if self.lock is None:
            self.lock = self.state.watch()
            if self.lock is not None:
                say(f"the other supervisor of {quoted(self.state.path)} ended: watching its jobs with "
                    f"heals and cancels from now on", sys.stdout)
                return True
        return False


# An array of the run's name counts as submitted once Slurm shows it in one
# of these states, or once it ran (on a node, or a task of it started): a
# record Slurm keeps of a submission it refused (FAILED, on no node) is none.
SUBMITTED = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "COMPLETED", "SUSPENDED", "REQUEUED",
             "REQUEUE_HOLD", "REQUEUE_FED", "RESIZING", "SIGNALING", "STAGE_OUT", "STOPPED", "SPECIAL_EXIT"}
# How much earlier than the sbatch's start its array may seem submitted: the
# controller's clock, and squeue's whole seconds.
SKEW = 60
# How long the controller may take over one message when the cluster does
# not say (Slurm's own default).
MESSAGE_TIMEOUT = 10
# The seconds between two looks for an unanswered sbatch's array.
LOOK_UP_EVERY = 0.5
# What sbatch says when its question went unanswered rather than refused:
# the controller may have accepted the array all the same.
UNANSWERED = ("timed out", "unable to contact", "connect failure", "connection refused", "connection reset",
              "zero bytes were transmitted", "communication connection failure", "transport endpoint")


def unrecorded(state, since=None):
    """The state's arrays that Slurm knows of and whose ids it never
    recorded, or None when the queue does not answer. since: when the sbatch
    began; an array submitted well before it is no answer to that sbatch."""
    if not state.name:
        return []
    r = slurm.ask(["squeue", "-h", "-t", "all", "--me", f"--name={state.name}", "-o", "%F|%T|%N|%V"])
    if r.returncode != 0:
        return None
    known = {job for job, _ in state.jobs()}
    began = {st.job_of(t) for t in state.started()}
    found = set()
    for line in r.stdout.splitlines():
        parts = line.strip().split("|")
        if len(parts) != 4 or not parts[0].isdigit() or parts[0] in known:
            continue
        job, job_state, nodes, submitted = parts
        at = slurm.when(submitted)
        if since is not None and at is not None and at < since - SKEW:
            continue
        ran = job in began or (nodes and nodes not in ("(null)", "None assigned"))
        if (job_state.split() or [""])[0] in SUBMITTED or ran:
            found.add(job)
    return sorted(found, key=int)


def adopt(state):
    """Records the arrays of a submission that was under way when the last
    supervisor ended (a kill, a lost machine): found by the job name, or by
    the tasks they started. Leaves it unknown while the queue does not
    answer."""
    pending = state.submission()
    if pending is None:
        return
    tasks, heal = pending
    found = unrecorded(state, state.submission_began())
    if found is None:
        return
    known = {job for job, _ in state.jobs()}
    found = set(found) | {st.job_of(t) for t in state.started() if st.job_of(t).isdigit()} - known
    for job in sorted(found, key=lambda j: int(j) if j.isdigit() else 0):
        state.add_job(job, tasks, heal=heal)
    state.end_submission()


def refused_outright(answer):
    """Whether an sbatch that gave no job id refused the array for certain:
    it said why, and its question was answered. One that timed out, was
    killed or lost the controller may have been accepted all the same."""
    if answer.returncode is None:
        return not answer.timed_out  # it could not run at all
    if answer.returncode <= 0 or not answer.stderr.strip():
        return False
    text = answer.stderr.lower()
    return not any(sign in text for sign in UNANSWERED)


def look_up(state, since, settings):
    """The arrays an unanswered sbatch may have had accepted, asked for until
    the controller has had its MessageTimeout to show them: [] once the
    queue, asked after that, shows none; None when it does not answer. A
    signal may come meanwhile: the state still notes the submission."""
    wait = slurm.seconds((settings or {}).get("MessageTimeout")) or MESSAGE_TIMEOUT
    deadline = time.monotonic() + wait
    signal.pthread_sigmask(signal.SIG_UNBLOCK, WINDOW)
    try:
        while True:
            found = unrecorded(state, since)
            if found or time.monotonic() >= deadline:
                return found
            time.sleep(min(LOOK_UP_EVERY, max(0.0, deadline - time.monotonic())))
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, WINDOW)


# What submit returns when an array was not accepted: sbatch refused it, no
# array showed in the queue once the controller had its time, or whether
# it was accepted is unknown (the queue did not answer either).
REFUSED, ABSENT, UNKNOWN = "refused", "absent", "unknown"


def submit(state, tasks, sbatch_options, settings, task_words=()):
    """Submits the array, in chunks no larger than the cluster allows.
    Returns None once all are accepted, else (REFUSED, ABSENT or UNKNOWN,
    why) for the last chunk. Only UNKNOWN leaves the submission noted."""
    size = slurm.max_array_size(settings)
    for offset in range(0, tasks, size):
        count = min(size, tasks - offset)
        words = ["sbatch", "--parsable", *sbatch_options, "--no-requeue", f"--job-name={state.name}",
                 f"--array=0-{count - 1}", f"--output={state.task_log_pattern()}", TASK, state.path,
                 *task_words]
        signal.pthread_sigmask(signal.SIG_BLOCK, WINDOW)
        try:
            state.begin_submission(count, heal=bool(task_words))
            since = time.time()
            r = slurm.ask(words, timeout=slurm.SUBMIT_TIMEOUT)
            job = r.stdout.strip().split(";")[0] if r.returncode == 0 else ""
            if job.isdigit():
                state.add_job(job, count, heal=bool(task_words))
                state.end_submission()
                continue
            why = "; ".join(line.strip() for line in r.stderr.splitlines() if line.strip()) or \
                f"status {r.returncode}"
            if refused_outright(r):
                state.end_submission()
                return REFUSED, why
            # An sbatch that timed out may have been accepted all the same.
            found = look_up(state, since, settings)
            if found:
                for job in found:
                    state.add_job(job, count, heal=bool(task_words))
                state.end_submission()
                say(f"sbatch said: {why}; but the array was accepted as job {' '.join(found)}")
                continue
            if found is None:
                return UNKNOWN, why
            state.end_submission()
            wait = slurm.seconds((settings or {}).get("MessageTimeout")) or MESSAGE_TIMEOUT
            return ABSENT, f"{why}; and no array of the run showed in the queue within {wait} s"
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, WINDOW)
    return None


def cancel(state, jobs, why):
    """Cancels the state's jobs (every array under its name) and waits, a
    while, for them to go."""
    state.mark_cancelled(jobs)
    words = [*jobs]
    if state.name:
        words = ["--me", f"--name={state.name}"]
    slurm.cancel(words)
    say(f"{why}; cancelled job{'s' if len(jobs) != 1 else ''} {' '.join(jobs)}")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        now = slurm.queue(state)
        if now is not None and not now:
            return
        time.sleep(0.5)
    say(f"jobs {' '.join(jobs)} are still in the queue after 60 s")


def remove_own(state):
    """Removes what each superseded attempt recorded as its own pending
    outputs and could not remove itself (its task was killed first, or a
    writer held one then), with the checks the attempt itself makes: each
    goes only while its name names the file recorded, and no writer holds
    it. Returns the paths a writer still holds."""
    records = state.own_records()
    if not records:
        return []
    r = subprocess.run(["bash", TASK, "--own", state.path, *(f"{i}.{e}" for i, e in records)],
                       capture_output=True)
    return [os.fsdecode(p) for p in r.stdout.split(b"\n") if p]


def strays(state, folders, remove, own=True):
    """folder -> the pending outputs left in it beside their final names, for
    the folders a heal redid. remove: sweep what no writer holds first. own:
    first remove what a superseded attempt recorded as its own (--status
    does, though it sweeps nothing else; a read-only watcher does not)."""
    healed = [f for f in folders if f.lost is not None or f.stopped]
    if not healed:
        return {}
    if own:
        remove_own(state)
    r = subprocess.run(["bash", TASK, "--sweep" if remove else "--strays", state.path,
                        *(str(f.index) for f in healed)], capture_output=True)
    paths = [os.fsdecode(p) for p in r.stdout.split(b"\n") if p]
    out = {}
    for f in healed:
        top = f.path.rstrip("/") + "/"
        mine = [p for p in paths if p.startswith(top)] if not f.is_root else \
            [p for p in paths if not any(p.startswith(g.path.rstrip("/") + "/") for g in folders[1:])]
        if mine:
            out[f] = mine
    return out


class Healer:
    """Gives each folder whose task its node took down a heal array, once:
    a folder cancelled, out of time or failing is not retried. Slurm tells
    a lost node (NODE_FAIL, a requeue, the node down or drained for a
    reason) from a cancel or a time limit, through scontrol while the
    controller remembers the job and through sacct after. The heal's
    attempt is numbered past the lost one, which its task stops once it
    sees that; the heal waits for it to show itself stopped, or for the
    grace, before it finishes the folder."""

    def __init__(self, run):
        self.run = run
        self.state = run.state
        self.judged = {f.index for f in run.state.folders() if f.lost is not None}
        self.waiting = {}  # index -> when its task was first seen gone, its node not (yet) down
        self.told_accounting = False
        self.told_held = set()  # (index, epoch) whose wait for a held output was told
        self.again = set()      # (index, epoch) healed again (or refused that) for a held output

    def grace(self):
        return slurm.seconds(self.run.setting("SlurmdTimeout")) or st.DEFAULT_GRACE

    def deciding(self, folders=()):
        """Whether a folder's task ended without a status on a node that may
        yet be found lost, or a heal waits for a lost attempt's outputs: the
        run is not over until that is known, or healed."""
        return bool(self.waiting) or any(self.held_back(f) for f in folders)

    def held_back(self, f):
        """Whether folder f's heal failed beside outputs a writer held, which
        may be its lost attempt's, and is to be healed again."""
        return bool(f.held) and f.state == st.FAILED and (f.index, f.epoch) not in self.again

    def look(self, folders):
        """True once it has submitted a heal."""
        if self.look_held(folders):
            return True
        gone = [f for f in folders if f.state == st.CUT_SHORT and f.status is None and f.task
                and f.index not in self.judged]
        if not gone:
            return False
        ends = {}
        untold = set()  # forgotten by the controller, where Slurm keeps no accounting
        for job in sorted({st.job_of(f.task) for f in gone}):
            mine = {f.task for f in gone if st.job_of(f.task) == job}
            got = slurm.task_ends(job, mine)
            if got is None:
                return False  # unknown: judged at a later look
            told, accounting_off = got
            ends.update(told)
            if accounting_off:
                untold |= mine - set(told)
        if untold and not self.told_accounting:
            self.told_accounting = True
            say("Slurm keeps no accounting here (sacct: accounting storage is disabled), and the controller "
                "no longer remembers how a task ended: a task that ended without a status is taken for "
                "one lost with its node")
        # Slurm may tell of a task's end before it gives up on the task's
        # node: the task of a killed node whose slurmstepd outlived the
        # script a moment, or any but the last task there. Such an end is
        # judged once the node is down, or once Slurm would have taken it
        # down by now: SlurmdTimeout without an answer, found by pings a
        # third of that apart, and a margin for a busy controller. A user's
        # cancel or a time limit is judged at once, and never healed.
        window = 2 * self.grace() + 10
        down = {}
        lost = {}
        now = time.monotonic()
        for f in gone:
            how = slurm.LOST if f.task in untold else slurm.ending(*ends.get(f.task, ("", "")))
            if how is None and f.node and f.node not in down:
                down[f.node] = slurm.node_down(f.node)
            if how == slurm.LOST or (how is None and f.node and down[f.node]):
                lost[f.index] = (f.node or "?", f.epoch)
            elif how is None and f.node and now - self.waiting.setdefault(f.index, now) < window:
                continue
            self.waiting.pop(f.index, None)
            self.judged.add(f.index)
        if not lost:
            return False
        refused = self.heal(lost)
        nodes = " ".join(sorted({n for n, _ in lost.values()}))
        if refused:
            say(f"node {nodes} was lost; sbatch {'refused' if refused[0] == REFUSED else 'did not answer'} "
                f"the heal: {refused[1]}")
            return False
        say(f"node {nodes} was lost with {plural(len(lost), 'folder')}; healing in job "
            f"{self.state.jobs()[-1][0]} once its attempt there is stopped (at most {self.grace()} s)")
        return True

    def heal(self, lost):
        """Submits a heal of lost (index -> (node, the attempt it follows));
        what submit returns."""
        name = self.state.add_heal(lost, self.grace())
        options = self.state.sbatch_options()
        tasks = min(len(lost), slurm.partition_cpus(options) or 1)
        return submit(self.state, tasks, options, self.run.settings or {}, [name])

    def look_held(self, folders):
        """A heal that failed beside pending outputs a writer held, having
        begun without its lost attempt shown stopped (a hung node), is no
        end: once that attempt shows its status (it woke, was fenced and
        removed its own), or its outputs are let go (its node rebooted), the
        folder is healed again, after what the attempt recorded as its own
        is removed. Until then it waits, and says so once. True once it has
        submitted a heal."""
        again = {}
        for f in folders:
            if not self.held_back(f):
                continue
            silent = [e for e, status in f.stopped.items() if status is None]
            if silent and any(holds(p) for p in f.held):
                if (f.index, f.epoch) not in self.told_held:
                    self.told_held.add((f.index, f.epoch))
                    on = f" on {f.lost}" if f.lost else ""
                    say(f"{folder_name(f, self.state)}: its heal met {plural(len(f.held), 'pending output')} "
                        f"held by a writer, such as {quoted(f.held[0])}: attempt {max(silent)}{on}, which "
                        f"Slurm lost, may still hold {'them' if len(f.held) > 1 else 'it'} (a hung node). "
                        f"Healing it again once that attempt has stopped or let go; Ctrl-C ends the run")
                continue
            again[f.index] = (f.lost or f.node or "?", f.epoch)
        if not again:
            return False
        remove_own(self.state)
        # Once each: the heal's claim comes only once its task starts.
        self.again.update((f.index, f.epoch) for f in folders if f.index in again)
        refused = self.heal(again)
        names = ", ".join(folder_name(f, self.state) for f in folders if f.index in again)
        if refused:
            say(f"sbatch {'refused' if refused[0] == REFUSED else 'did not answer'} the heal of {names} "
                f"again: {refused[1]}")
            return False
        say(f"healing {names} again in job {self.state.jobs()[-1][0]}, now that its lost attempt has stopped "
            f"or let go of its outputs")
        return True


def holds(path):
    """Whether a writer holds the file at path now: its exclusive lock
    refuses a shared one. A name that holds no regular file any more is held
    by no one."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError as e:
        return e.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES)
    finally:
        os.close(fd)


def supervise(run, poll):
    """Waits until none of the state's jobs is in the queue. A task still
    waiting once every folder is claimed is cancelled: it would find nothing
    to do, and a busy cluster may hold it back for hours. A folder a lost
    node cut short is healed. A read-only watcher does neither, until the
    supervisor before it has ended."""
    state, seen, released = run.state, run.seen, run.released
    healer = Healer(run) if run.lock else None
    lasting = {}      # job -> (reason, since)
    reported = {}     # job -> reason
    wait, last = poll, None
    while True:
        if healer is None and run.take_over():
            healer = Healer(run)
        now = slurm.queue(state)
        if now is not None:
            mine = now
            folders = state.folders(queued=set(mine))
            if healer and healer.look(folders):
                continue  # its jobs are in the queue now
            if not mine and not deciding(healer, folders):
                return folders
            # While the queue stays as it was, each look waits twice as long
            # as the one before, up to QUIET_LOOKS polls: a long run asks
            # Slurm a few times a minute, and its end is seen from the tasks'
            # own marks all the same.
            now_seen = frozenset((name, job_state) for name, (job_state, _, _) in mine.items())
            wait = min(wait * 2, poll * QUIET_LOOKS) if now_seen == last else poll
            last = now_seen
            for name, (job_state, reason, nodes) in mine.items():
                if job_state == "RUNNING" and nodes:
                    seen[name] = nodes
                job = st.job_of(name)
                if job_state == "PENDING" and reason.startswith(LASTING):
                    if lasting.get(job, (None,))[0] != reason:
                        lasting[job] = (reason, time.monotonic())
                    elif time.monotonic() - lasting[job][1] >= LASTING_AFTER and reported.get(job) != reason:
                        reported[job] = reason
                        say(f"job {job} waits: {reason}. It will not start until an administrator "
                            f"acts (nodes down or drained, a partition down); Ctrl-C cancels the run")
                elif job_state != "PENDING":
                    lasting.pop(job, None)
            if healer and all(f.state != st.NOT_REACHED for f in folders):
                heals = state.heal_jobs()
                idle = sorted(n for n, (job_state, _, _) in mine.items() if job_state == "PENDING" and n not in released
                              and st.job_of(n) not in heals)
                if idle:
                    state.add_released(idle)  # first: they must not read as never started
                    slurm.cancel(idle)
                    released.update(idle)
            if all(f.status is not None for f in folders) and all(
                    name in released or ended(state, name) for name in mine) and not deciding(healer, folders):
                # Every folder has its status and every task has left: Slurm's
                # own cleanup of the jobs is no business of the run's.
                return folders
            counts = st.tally(folders)
            line = f"{counts[st.DONE]} of {len(folders)} folders done, {counts[st.RUNNING]} running, " \
                   f"{counts[st.NOT_REACHED]} waiting"
            if counts[st.FAILED] + counts[st.CUT_SHORT]:
                line += f", {counts[st.FAILED] + counts[st.CUT_SHORT]} failed"
            Progress.show(f"{line} ({run.elapsed()} s)")
            if all(f.status is not None for f in folders) and mine:
                # Every folder has ended: only the tasks' own ends are left,
                # a matter of moments, and the run's end is noticed at once.
                time.sleep(min(poll, 0.1))
                continue
        # The tasks' last ends are seen as they come, from the state folder,
        # without asking Slurm more often.
        nap(state, wait)


def deciding(healer, folders):
    """Whether the run waits on, its queue empty: for a task's end to be
    judged, or a heal held back by a lost attempt's outputs. A read-only
    watcher waits for what the supervisor will heal."""
    if healer is None:
        return any(f.held and f.state == st.FAILED for f in folders)
    return healer.deciding(folders)


def ended(state, task):
    """Whether task JOB_TASK has made its end mark."""
    return os.path.exists(state.task_end(task))


def nap(state, poll):
    """Sleeps up to poll seconds, and wakes as soon as every task that
    started has left. One stat of the tasks folder, every 50 ms, tells
    whether it is worth listing that folder, which holds one name or two per
    task, however many folders the run has."""
    end = time.monotonic() + poll
    mark = state.tasks_mark()
    while time.monotonic() < end:
        time.sleep(min(0.05, max(0.0, end - time.monotonic())))
        now = state.tasks_mark()
        if now != mark:
            mark = now
            if state.tasks_left():
                return


def finished(run, folders):
    """The summary once the queue is empty; True when every folder
    completed."""
    left = strays(run.state, folders, remove=run.lock is not None, own=run.lock is not None)
    return summary(run.state, folders, run.elapsed(), run.seen, left)


def _interrupted(signum, _frame):
    raise Interrupted(signum)


def _hung_up(_signum, _frame):
    raise HungUp()


def catch_signals():
    """SIGINT and SIGTERM raise Interrupted, SIGHUP HungUp, from the start of
    a run on: unless SIGHUP was ignored from the start (nohup), when it
    stays ignored."""
    signal.signal(signal.SIGINT, _interrupted)
    signal.signal(signal.SIGTERM, _interrupted)
    if signal.getsignal(signal.SIGHUP) not in (signal.SIG_IGN, _hung_up):
        signal.signal(signal.SIGHUP, _hung_up)


def signal_name(e):
    """How a stop by exception e (Interrupted or HungUp) is told."""
    if isinstance(e, HungUp):
        return "SIGHUP (the terminal closed)"
    return "an interrupt" if e.signum == signal.SIGINT else "SIGTERM"


def signal_status(e):
    return 128 + (signal.SIGHUP if isinstance(e, HungUp) else e.signum)


def watched(run, poll, work, cancellable):
    """Runs work (which submits, or not) and supervises the state's jobs to
    their end. SIGINT and SIGTERM cancel the jobs cancellable() names, or,
    for a read-only watcher, only end it; SIGHUP leaves them running and
    records that nothing watches them, unless it was ignored from the start
    (nohup), when it stays ignored. Returns the exit status, after the
    summary."""
    catch_signals()
    state = run.state
    try:
        early = work()
        if early is not None:
            return early
        folders = supervise(run, poll)
    except HungUp:
        if run.lock is not None:
            state.mark_unwatched()
        try:
            say(f"the terminal closed: the jobs go on, unwatched; pick them up with: "
                f"{ME} --wait {quoted(state.path)}")
        except OSError:
            pass  # nobody reads it any more
        return 128 + signal.SIGHUP
    except Interrupted as e:
        # A second signal ends it at once; the jobs are cancelled first.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        name = "an interrupt" if e.signum == signal.SIGINT else "SIGTERM"
        if run.lock is None:
            say(f"stopped by {name}: detached, the jobs go on under the supervisor that watches them")
            return 128 + e.signum
        jobs = cancellable()
        if jobs:
            cancel(state, jobs, f"stopped by {name}")
        else:
            say(f"stopped by {name}")
        finished(run, state.folders())
        return 128 + e.signum
    return 0 if finished(run, folders) else 1
