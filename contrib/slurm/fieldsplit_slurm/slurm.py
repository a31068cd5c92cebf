"""What fieldsplit-slurm asks Slurm, and how it reads the answers. Every
question may go unanswered: None then means "unknown", never "nothing"."""

import subprocess
import time

from . import state as st

# How long one question may take before its answer counts as unknown; an
# sbatch is given longer, since it is the one whose answer must be learnt.
ASK_TIMEOUT = 60
SUBMIT_TIMEOUT = 120


class Answer:
    def __init__(self, returncode, stdout="", stderr="", timed_out=False):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr
        self.timed_out = timed_out


def ask(words, timeout=ASK_TIMEOUT):
    """Runs one Slurm command; a command that cannot run or does not answer
    in time ends with status None (timed_out tells which)."""
    try:
        r = subprocess.run(words, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return Answer(None, "", f"{words[0]} did not answer within {timeout} s", timed_out=True)
    except OSError as e:
        return Answer(None, "", f"{words[0]}: {e.strerror}")
    return Answer(r.returncode, r.stdout, r.stderr)


def records(text):
    """The one reader of scontrol's answers: `scontrol -o show ...` gives a
    record a line of KEY=VALUE words, `scontrol show config` a pair a line
    as "Key = Value"; both come back as a list of dicts."""
    out = []
    config = {}
    for line in text.splitlines():
        key, eq, value = line.partition(" = ")
        if eq and " " not in key.strip():
            config[key.strip()] = value.strip()
            continue
        record = {}
        for word in line.split():
            k, eq, v = word.partition("=")
            if eq:
                record[k] = v
        if record:
            out.append(record)
    return ([config] if config else []) + out


def config():
    """The controller's settings, or {} when it does not say."""
    r = ask(["scontrol", "show", "config"])
    got = records(r.stdout) if r.returncode == 0 else []
    return got[0] if got else {}


def seconds(value):
    """"300 sec" or "300" as a number of seconds; None otherwise."""
    words = (value or "").split()
    return int(words[0]) if words and words[0].isdigit() else None


def when(stamp):
    """squeue's "2027-01-04T05:20:00" as seconds since the epoch, else None
    ("N/A", "Unknown")."""
    try:
        return time.mktime(time.strptime(stamp, "%Y-%m-%dT%H:%M:%S"))
    except (ValueError, OverflowError):
        return None


def max_array_size(settings):
    size = seconds(settings.get("MaxArraySize"))
    return size if size and size > 0 else 1001


def job_tasks(job):
    """JOB_TASK -> scontrol's record of it, while the controller still
    remembers the job (MinJobAge); None when it does not answer."""
    r = ask(["scontrol", "-o", "show", "job", job])
    if r.returncode != 0:
        return None if r.returncode is None or "Invalid job id" not in r.stderr else {}
    out = {}
    for record in records(r.stdout):
        if record.get("ArrayTaskId", "").isdigit():
            out[st.task_name(job, record["ArrayTaskId"])] = record
    return out


# How Slurm tells the end of a task that left no status: its node failed
# or its job was requeued (LOST: a heal redoes it), or a user cancelled it
# or its time ran out (STOPPED: the user's to mend).
LOST, STOPPED = "lost", "stopped"


def ending(job_state, reason=""):
    """LOST, STOPPED, or None when Slurm's state of a task's end tells
    neither (FAILED: killed on a node that may yet be found lost)."""
    word = ((job_state or "").split() or [""])[0].upper()
    if word in ("NODE_FAIL", "BOOT_FAIL", "PREEMPTED") or word.startswith("REQUEUE") or \
            "requeue" in (reason or "").lower():
        return LOST
    if word in ("CANCELLED", "TIMEOUT", "DEADLINE"):
        return STOPPED
    return None


def task_ends(job, tasks):
    """How Slurm tells the end of tasks (JOB_TASKs of job): scontrol's
    record while the controller remembers the job, else accounting's
    (sacct). Returns ({JOB_TASK: (state, reason)}, accounting off), or None
    when the controller does not answer. A task neither tells is left out."""
    got = job_tasks(job)
    if got is None:
        return None
    out = {name: (r.get("JobState", ""), r.get("Reason", "")) for name, r in got.items() if name in tasks}
    if all(t in out for t in tasks):
        return out, False
    r = ask(["sacct", "-n", "-P", "-X", "-j", job, "-o", "JobID,State,Reason,ExitCode"])
    if r.returncode != 0:
        return out, "accounting storage is disabled" in r.stderr.lower()
    for line in r.stdout.splitlines():
        parts = line.split("|")
        if len(parts) >= 3 and parts[0] in tasks and parts[0] not in out:
            out[parts[0]] = (parts[1], parts[2])
    return out, False


def queue(state):
    """The state's tasks in the queue: JOB_TASK -> (state, reason, nodes),
    or None when the queue does not answer. A state's arrays share its job
    name, so one whose id was never recorded is found too."""
    words = ["squeue", "-h", "-r", "--me", "-o", "%i|%T|%N|%r"]
    if state.name:
        words.insert(4, f"--name={state.name}")
    r = ask(words)
    if r.returncode != 0:
        return None
    out = {}
    for line in r.stdout.splitlines():
        parts = line.split("|", 3)
        if len(parts) == 4:
            out[parts[0]] = (parts[1], parts[3], parts[2])
    if not state.name:
        jobs = {job for job, _ in state.jobs()}
        out = {k: v for k, v in out.items() if st.job_of(k) in jobs}
    return out


def partition_cpus(sbatch_options):
    """The CPUs the job's partitions offer now (allocated or idle), else
    all of theirs; None when sinfo does not say."""
    wanted = None
    for i, word in enumerate(sbatch_options):
        if word.startswith("--partition="):
            wanted = word.split("=", 1)[1]
        elif word in ("-p", "--partition") and i + 1 < len(sbatch_options):
            wanted = sbatch_options[i + 1]
        elif word.startswith("-p") and len(word) > 2:
            wanted = word[2:]
    words = ["sinfo", "-h", "-o", "%P %C"]
    if wanted:
        words += ["-p", wanted]
    r = ask(words)
    if r.returncode != 0:
        return None
    offered = total = 0
    for line in r.stdout.splitlines():
        name, _, cpus = line.partition(" ")
        if not wanted and not name.endswith("*"):
            continue
        counts = cpus.split("/")
        if len(counts) != 4 or not all(c.isdigit() for c in counts):
            continue
        a, i, _, t = (int(n) for n in counts)
        offered += a + i
        total += t
    return offered or total or None


def node_down(node):
    """Whether Slurm holds node down, failed, or drained (or draining) for a
    reason: a task that ended there without a status was lost with it."""
    r = ask(["sinfo", "-h", "-N", "-n", node, "-o", "%T|%E"])
    if r.returncode != 0:
        return False
    for line in r.stdout.splitlines():
        node_state, _, reason = line.strip().partition("|")
        if node_state.startswith(("down", "fail")) or \
                (node_state.startswith("drain") and reason.strip() not in ("", "none", "(null)")):
            return True
    return False


def cancel(words):
    return ask(["scancel", *words])
