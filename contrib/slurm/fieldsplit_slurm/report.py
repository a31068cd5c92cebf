"""What fieldsplit-slurm prints: progress on a terminal, a line per folder
that did not complete, the summary."""

import os
import shlex
import sys

from . import slurm
from . import state as st

ME = "fieldsplit-slurm"


def say(text, file=None):
    Progress.clear()
    print(f"{ME}: {text}", file=file or sys.stderr, flush=True)


def quoted(path):
    return shlex.quote(path)


def plural(n, word):
    return f"{n} {word}{'s' if n != 1 else ''}"


class Progress:
    """One line on a terminal, redrawn in place; nothing elsewhere."""
    shown = False

    @classmethod
    def show(cls, text):
        if sys.stderr.isatty():
            sys.stderr.write(f"\r\033[K{ME}: {text}")
            sys.stderr.flush()
            cls.shown = True

    @classmethod
    def clear(cls):
        if cls.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            cls.shown = False


def folder_name(folder, state):
    return f"the frames of {quoted(state.root)} itself" if folder.is_root else quoted(folder.path)


def log_lines(folder, most=5):
    """The program's own last lines for a folder, each as one line."""
    try:
        with open(folder.log, "rb") as f:
            text = f.read()[-4096:].decode(errors="replace")
    except OSError:
        return []
    lines = [line.strip() for line in text.replace("\r", "\n").split("\n") if line.strip()]
    return lines[-most:]


def describe(folder, state, ends=None):
    """The line for a folder that did not complete. ends: JOB_TASK ->
    (state, reason) as Slurm tells a task's end, where it does."""
    log = f"; log: {folder.log}" if os.path.exists(folder.log) else ""
    on = f" on {folder.node}" if folder.node else ""
    name = folder_name(folder, state)
    if folder.state == st.FAILED:
        s = folder.status
        if s in (126, 127):
            return f"failed: {name} (status {s}: the program {state.program} could not be run{on}){log}"
        if folder.held:
            lost = f" with node {folder.lost}" if folder.lost else ""
            return f"failed: {name} (status {s}: its heal met {plural(len(folder.held), 'pending output')} held " \
                   f"by a writer, such as {quoted(folder.held[0])}, maybe the attempt Slurm lost{lost}; " \
                   f"once that node is back or rebooted, {ME} --finish {quoted(state.path)} completes it){log}"
        return f"failed: {name} (status {s}){log}"
    if folder.state == st.CUT_SHORT and folder.status is not None:
        return f"cut short: {name} (the program was stopped by signal {folder.status - 128}{on}: " \
               f"cancelled or out of time){log}"
    if folder.state == st.CUT_SHORT:
        task = f"task {folder.task}{on}" if folder.task else "its task"
        told, why = (ends or {}).get(folder.task, ("", ""))
        how = slurm.ending(told, why)
        if how == slurm.STOPPED:
            return f"cut short: {name} ({task} ended without a status: cancelled or out of time, Slurm " \
                   f"says {told}){log}"
        if how == slurm.LOST:
            return f"cut short: {name} ({task} ended without a status: its node was lost, Slurm says " \
                   f"{told}){log}"
        return f"cut short: {name} ({task} ended without a status: its node was lost, " \
               f"or it was killed){log}"
    task = f"task {folder.task}{on}" if folder.task else "a task that has not yet said which it is"
    if folder.state == st.RUNNING:
        return f"running: {name} ({task})"
    if folder.state == st.UNKNOWN:
        return f"unknown: {name} (claimed by {task}, without a status yet; the queue did not answer, so " \
               f"whether it still runs is unknown)"
    return f"not reached: {name}"


def report(left, state):
    """A line for each folder that did not complete, and under a failed one
    the program's own last lines; those no task reached share one. Slurm is
    asked how each task that left no status ended."""
    ends = {}
    silent = [f for f in left if f.state == st.CUT_SHORT and f.status is None and f.task]
    for job in sorted({st.job_of(f.task) for f in silent}):
        got = slurm.task_ends(job, {f.task for f in silent if st.job_of(f.task) == job})
        ends.update(got[0] if got else {})
    for f in left:
        if f.state != st.NOT_REACHED:
            say(describe(f, state, ends))
            if f.state == st.FAILED:
                for line in log_lines(f):
                    say(f"  {line}")
    unreached = [folder_name(f, state) for f in left if f.state == st.NOT_REACHED]
    if unreached:
        more = f" and {len(unreached) - 3} more" if len(unreached) > 3 else ""
        say(f"not reached: {plural(len(unreached), 'folder')} no task claimed: "
            f"{', '.join(unreached[:3])}{more}")


def report_left_out(state, left_out=None):
    for path in state.left_out() if left_out is None else left_out:
        what = "a folder" if os.path.isdir(path) and not os.path.islink(path) else "a frame"
        say(f"left out: {quoted(path)} (the program cannot name {what} whose name holds a backslash; "
            f"rename it and split it by itself)")


def report_healed(folders, state):
    for f in folders:
        if f.lost is not None and f.state == st.DONE and not f.by_finish:
            on = f" on {f.node}" if f.node else ""
            say(f"healed: {folder_name(f, state)} (cut short when its node {f.lost} was lost; "
                f"the finish command completed it{on})", sys.stdout)


def report_strays(strays, state):
    """strays: folder -> the pending outputs left beside their final names."""
    for f, paths in strays.items():
        say(f"stray: {folder_name(f, state)} ({plural(len(paths), 'pending output')} that a lost attempt "
            f"{'still holds' if f.lost else 'left'}, such as {quoted(paths[0])}; {ME} --finish "
            f"{quoted(state.path)} removes them once nothing holds them)")


def never_started(state, seen):
    """Lines for the tasks that left the queue without ever starting. seen:
    JOB_TASK -> the node it was seen running on."""
    began = state.started()
    released = state.released()
    cancelled = state.cancelled()  # job ids
    lines = []
    for job, tasks in state.jobs():
        hosts = None
        for t in range(tasks):
            name = st.task_name(job, t)
            if name in began or name in released:
                continue
            node = seen.get(name)
            if node is None:
                if hosts is None:
                    hosts = slurm.job_tasks(job) or {}
                host = hosts.get(name, {}).get("BatchHost")
                node = host if host and host != "(null)" else None
            if node is None and job in cancelled:
                continue  # cancelled while it waited: its folders say the rest
            on = f" on {node}" if node else ""
            lines.append(f"task {name} never started{on}: the state folder {state.path} is likely "
                         f"not on a file system the nodes share (a node-local /tmp or home)")
    return lines


def resume_hint(left, state):
    """Where folders no task reached are left, how to give them back to the
    cluster rather than split them here."""
    n = sum(1 for f in left if f.state == st.NOT_REACHED)
    if not n:
        return ""
    return f"; or first split the {n} no task reached on the cluster: {ME} --resume {quoted(state.path)}"


def summary(state, folders, elapsed, seen, strays):
    """Prints what each folder came to; True when every folder completed,
    none was left out and no stray is left."""
    for line in never_started(state, seen):
        say(line)
    left = [f for f in folders if f.state != st.DONE]
    report_healed(folders, state)
    report(left, state)
    report_strays(strays, state)
    left_out = state.left_out()
    report_left_out(state, left_out)
    n = len(folders)
    out = [f for f in left]
    out += [f for f in strays if f not in out]
    if not out and not left_out:
        say(f"{n} of {plural(n, 'folder')} completed in {elapsed} s", sys.stdout)
        return True
    if not out:
        # Split, but not whole: the run is not called completed.
        say(f"{n} of {plural(n, 'folder')} split in {elapsed} s, but {plural(len(left_out), 'name')} "
            f"of {quoted(state.root)} left out, which the program cannot name", sys.stdout)
        return False
    say(f"{len(out)} of {plural(n, 'folder')} not completed in {elapsed} s; "
        f"finish them with: {ME} --finish {quoted(state.path)}{resume_hint(left, state)}", sys.stdout)
    return False
