"""fieldsplit-slurm's command line: its five forms, and the one line it
prints for anything it cannot take."""

import os
import shutil
import signal
import subprocess
import sys

from . import slurm
from . import state as st
from .report import ME, quoted, report, report_healed, report_left_out, report_strays, resume_hint, say
from .report import folder_name, never_started, plural
from .supervise import REFUSED, UNKNOWN, WINDOW, HungUp, Interrupted, Run, adopt, cancel, catch_signals
from .supervise import finished, signal_name, signal_status, strays, submit, watched


class Usage(Exception):
    """A command line, ROOT or state not accepted: status 2, with the usage
    text when only the words were wrong."""

    def __init__(self, why=None, show_usage=True):
        super().__init__(why)
        self.why, self.show_usage = why, show_usage


def find_program(name):
    """An absolute path where one can be found here, else the name as given,
    for the nodes' PATH."""
    if os.sep in name:
        return os.path.abspath(name)
    found = shutil.which(name)
    return os.path.abspath(found) if found else name


def list_folders(root):
    """ROOT's subdirectories, sorted bytewise, but those the root's own task
    walks (named *.bmp* in any letter case, dot names too); and apart, those
    whose name holds a backslash, which the program never lists."""
    out, left_out = [], []
    try:
        with os.scandir(root) as entries:
            for e in entries:
                if not e.is_dir(follow_symlinks=False):
                    continue
                if "\\" in e.name:
                    left_out.append(e.path)
                elif not st.walked_by_root(e.name):
                    out.append(e.path)
    except OSError as e:
        raise Usage(f"cannot list {root}: {e.strerror}", show_usage=False)
    return sorted(out, key=os.fsencode), sorted(left_out, key=os.fsencode)


def open_state(path):
    try:
        state = st.State(path)
    except st.BadState as e:
        raise Usage(str(e), show_usage=False)
    adopt(state)
    return state


def poll_setting():
    try:
        poll = float(os.environ.get("FIELDSPLIT_SLURM_POLL", "2"))
    except ValueError:
        poll = -1
    if not poll > 0 or poll > 3600:
        raise Usage("FIELDSPLIT_SLURM_POLL wants a number of seconds", show_usage=False)
    return poll


def submitted(argv):
    """The first form and --resume: submits, then supervises."""
    tasks = None
    resume = None
    program = os.environ.get("FIELDSPLIT", "fieldsplit")
    ended = False
    while argv and argv[0].startswith("--"):
        word = argv.pop(0)
        if word == "--":
            ended = True
            break
        name, eq, value = word.partition("=")
        if name in ("--tasks", "--program", "--resume") and not eq:
            if not argv:
                raise Usage(f"{name} wants a value")
            value = argv.pop(0)
        if name == "--tasks":
            if not value.isdigit() or int(value) < 1:
                raise Usage(f"--tasks wants a positive number: {value}")
            tasks = int(value)
        elif name == "--program":
            if not value:
                raise Usage("--program wants a path")
            program = value
        elif name == "--resume":
            if not value:
                raise Usage("--resume wants a state folder")
            resume = value
        else:
            raise Usage(f"unknown option {word}")
    if resume is None and (not argv or (argv[0].startswith("-") and not ended)):
        raise Usage(f"unknown option {argv[0]}" if argv else None)
    poll = poll_setting()
    if not shutil.which("sbatch") or not shutil.which("squeue"):
        raise Usage("sbatch and squeue are needed", show_usage=False)
    # From here a signal ends the run with one line, and removes a state
    # folder it made that holds nothing submitted, so that a rerun may start.
    catch_signals()
    made = []
    try:
        if resume is not None:
            return resumed(resume, tasks, argv, poll)
        return fresh_run(argv, tasks, program, poll, made)
    except (Interrupted, HungUp) as e:
        return stopped_before_submitting(made[0] if made else None, e)


def stopped_before_submitting(state, e, fresh=True):
    """A signal before any array of the run was accepted. A fresh state that
    notes no submission holds nothing: it goes. One whose sbatch went
    unanswered may hold an accepted array: it stays, and an interrupt
    cancels whatever runs under the run's name."""
    # A second signal ends it at once, as it would later.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    how = signal_name(e)
    if state is not None and state.submission() is not None:
        if isinstance(e, HungUp):
            state.mark_unwatched()
            then = "pick it up with"
        else:
            slurm.cancel(["--me", f"--name={state.name}"])
            then = "any job of the run was cancelled; see what it left with"
        say(f"stopped by {how} while whether sbatch's array was accepted was unknown: {then}: "
            f"{ME} {'--wait' if isinstance(e, HungUp) else '--status'} {quoted(state.path)}")
        return signal_status(e)
    if state is not None and fresh and not state.jobs():
        shutil.rmtree(state.path, ignore_errors=True)
    say(f"stopped by {how}; nothing was submitted")
    return signal_status(e)


def fresh_run(argv, tasks, program, poll, made):
    """The first form, once its words are taken: lists ROOT, makes the
    state folder (into made), submits and supervises."""
    given, sbatch_options = argv[0], argv[1:]
    if not given:
        raise Usage("ROOT is empty", show_usage=False)
    root = os.path.realpath(given)
    if not os.path.exists(root):
        raise Usage(f"no such directory: {given}", show_usage=False)
    if not os.path.isdir(root):
        raise Usage(f"not a directory: {root}", show_usage=False)
    if root == "/":
        raise Usage("refusing to split the whole file system", show_usage=False)
    if "\\" in root:
        raise Usage(f"the program reads a backslash in ROOT as a separator: {root}", show_usage=False)
    here = os.path.realpath(os.getcwd())
    if (here + "/").startswith(root + "/"):
        raise Usage(f"run it from a folder outside {root}: its state and logs would land in the tree",
                    show_usage=False)

    # The natural rerun would split every output of the first run again.
    try:
        earlier_runs = st.runs_in(here)
    except (OSError, st.BadState) as e:
        raise Usage(f"cannot look for earlier runs in {here}: {getattr(e, 'strerror', None) or e}",
                    show_usage=False)
    for earlier in earlier_runs:
        if earlier.root == root:
            raise Usage(f"{quoted(earlier.path)} is a run over {quoted(root)} already: another would split its "
                        f"outputs again. Finish what it left with: {ME} --finish {quoted(earlier.path)} (or "
                        f"--finish {quoted(root)} for frames added since); remove that folder to start afresh",
                        show_usage=False)
    folders, left_out = list_folders(root)
    finisher = find_program(os.environ.get("FIELDSPLIT_FINISH", "fieldsplit-finish"))
    # A signal waits while the folder is made: a half-made one would be litter.
    signal.pthread_sigmask(signal.SIG_BLOCK, WINDOW)
    try:
        state = st.create_in(here, root, find_program(program), finisher, folders, sbatch_options, left_out)
        made.append(state)
    except OSError as e:
        raise Usage(f"cannot make a state folder in {here}: {e.strerror}", show_usage=False)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, WINDOW)
    lock = state.watch()
    report_left_out(state)
    described = f"{len(folders)} directories and the top of {quoted(root)}"
    return launch(state, lock, tasks, len(folders) + 1, sbatch_options, poll, described, fresh=True)


def resumed(path, tasks, sbatch_options, poll):
    """A new array over a state folder, for the folders no task reached:
    untouched, so a plain split of each splits nothing twice."""
    state = open_state(path)
    lock = state.watch()
    if lock is None:
        raise Usage(f"another {ME} watches {quoted(state.path)}: let it end first", show_usage=False)
    now = slurm.queue(state)
    if now is None:
        raise Usage(f"the queue does not answer, so whether the jobs of {path} still run is unknown: "
                    f"try again later", show_usage=False)
    if now:
        raise Usage(f"the jobs of {path} are still in the queue: wait for them, or scancel them",
                    show_usage=False)
    folders = state.folders()
    left = sum(1 for f in folders if f.state == st.NOT_REACHED)
    if not left:
        done = all(f.state == st.DONE for f in folders)
        say("nothing to resume: every folder was reached" + (" or finished" if any(f.by_finish for f in folders) else "") +
            ("" if done else f"; finish the rest with: {ME} --finish {quoted(state.path)}"), sys.stdout)
        return 0 if done else 1
    return launch(state, lock, tasks, left, sbatch_options, poll,
                  f"{plural(left, 'folder')} of {quoted(state.root)} no task reached", fresh=False)


def launch(state, lock, tasks, units, sbatch_options, poll, described, fresh):
    """Submits, supervises and sums up; units: the folders left to claim."""
    run = Run(state, lock)
    before = len(state.jobs())

    def accepted():
        return [job for job, _ in state.jobs()[before:]]

    def work():
        nonlocal tasks
        try:
            if tasks is None:
                tasks = slurm.partition_cpus(sbatch_options) or 1
            tasks = min(tasks, units)
            run.settings = slurm.config()
            refused = submit(state, tasks, sbatch_options, run.settings)
        except (Interrupted, HungUp) as e:
            if accepted():
                raise
            return stopped_before_submitting(state, e, fresh)
        if refused and refused[0] == UNKNOWN:
            say(f"sbatch did not answer ({refused[1]}) and neither does the queue: whether the array was "
                f"accepted is unknown; see with: {ME} --wait {quoted(state.path)}")
            return 2
        if refused and not accepted():
            if fresh:
                shutil.rmtree(state.path, ignore_errors=True)  # nothing ran: a new run may start afresh
            said = "sbatch refused the array" if refused[0] == REFUSED else "sbatch did not answer"
            say(f"{said}: {refused[1]}; nothing was submitted")
            return 2
        if refused:
            said = "sbatch refused the array" if refused[0] == REFUSED else "sbatch did not answer"
            cancel(state, accepted(), f"{said}: {refused[1]}")
            finished(run, state.folders())
            return 2
        jobs = " ".join(accepted())
        say(f"{described} in {plural(tasks, 'task')}, job{'s' if ' ' in jobs else ''} "
            f"{jobs}; state in {quoted(state.path)}", sys.stdout)
        return None

    # Its own arrays, the heals among them.
    return watched(run, poll, work, accepted)


def wait(path, poll):
    """Supervision picked up again over a state folder; read-only when
    another supervisor watches it."""
    state = open_state(path)
    lock = state.watch()
    if slurm.queue(state) is None:
        raise Usage("the queue does not answer: try again later", show_usage=False)
    if lock is None:
        say(f"another {ME} watches the jobs of {quoted(state.path)}: watching read-only (no heals, no "
            f"cancels); Ctrl-C detaches", sys.stdout)
    else:
        state.mark_watched()
        say(f"watching the jobs of {quoted(state.path)}", sys.stdout)

    def cancellable():
        return sorted({st.job_of(k) for k in (slurm.queue(state) or {})})
    return watched(Run(state, lock), poll, lambda: None, cancellable)


def status(path):
    state = open_state(path)
    now = slurm.queue(state)
    queued = set(now) if now is not None else None  # unknown, never empty
    folders = state.folders(queued=queued)
    counts = st.tally(folders)
    left_strays = strays(state, folders, remove=False) if not queued else {}
    if all(f.state == st.DONE for f in folders) and any(f.by_finish for f in folders) and not queued \
            and not left_strays and not state.left_out():
        say(f"{quoted(state.path)}: every folder of {quoted(state.root)} completed, "
            f"the last by {ME} --finish", sys.stdout)
        return 0
    for line in ([] if queued or queued is None else never_started(state, {})):
        say(line)
    report_healed(folders, state)
    report([f for f in folders if f.state != st.DONE], state)
    report_strays(left_strays, state)
    report_left_out(state)
    say(f"{quoted(state.path)}: {len(folders)} folders of {quoted(state.root)}: " +
        ", ".join(f"{counts[s]} {s}" for s in counts if s != st.UNKNOWN or counts[s]), sys.stdout)
    if queued:
        say(f"its jobs are still in the queue: {' '.join(sorted({st.job_of(j) for j in queued}))}",
            sys.stdout)
        if not state.watched():
            why = "since its terminal closed" if state.unwatched() else "(it was killed, or its machine lost)"
            say(f"no supervisor watches them {why}: pick them up with: {ME} --wait {quoted(state.path)}",
                sys.stdout)
    elif now is None:
        say("the queue did not answer: a folder without a status may still be running", sys.stdout)
    elif counts[st.DONE] < len(folders) or left_strays:
        left = [f for f in folders if f.state != st.DONE]
        say(f"finish them with: {ME} --finish {quoted(state.path)}{resume_hint(left, state)}", sys.stdout)
    return 0 if counts[st.DONE] == len(folders) and not left_strays and not state.left_out() else 1


def finish(targets):
    """Hands fieldsplit-finish the folders a state left, or the DIRs; first
    removes what a lost attempt left beside the final names of a healed
    folder. A state's folders are finished one at a time, and each is
    recorded once its finish ended with 0, whatever the others came to."""
    finisher = os.environ.get("FIELDSPLIT_FINISH", "fieldsplit-finish")
    dirs = []
    states = []
    held = False
    for target in targets:
        if not os.path.isdir(target):
            raise Usage(f"not a directory: {target}", show_usage=False)
        if not st.looks_like_state(target):
            dirs.append(target)
            continue
        state = open_state(target)
        if not shutil.which("squeue"):
            raise Usage("squeue is needed to see that the jobs of a state have ended", show_usage=False)
        now = slurm.queue(state)
        if now is None:
            raise Usage(f"the queue does not answer, so whether the jobs of {target} still run is unknown: "
                        f"try again later", show_usage=False)
        if now:
            raise Usage(f"the jobs of {target} are still in the queue: wait for them, or scancel them",
                        show_usage=False)
        folders = state.folders()
        left_strays = strays(state, folders, remove=True)
        if left_strays:
            report_strays(left_strays, state)
            held = True
        left = [f for f in folders if f.state != st.DONE]
        if left:
            states.append((state, left))
    if not dirs and not states:
        say("nothing to finish: every folder completed", sys.stdout)
        return 1 if held else 0

    def run(words):
        try:
            code = subprocess.run([finisher, *words]).returncode
        except OSError as e:
            raise Usage(f"cannot run {finisher}: {e.strerror}", show_usage=False)
        # The finish fails with 2 and refuses a command line with 1; here 1
        # is "not every folder completed" and 2 a command line not accepted.
        return {0: 0, 2: 1}.get(code, 2), code

    worst = 0
    if dirs:
        worst = run(dirs)[0]
    for state, left in states:
        for f in left:
            # The root's own folder as its task has it: its frames, then the
            # folders it walks; every other folder lies beside them.
            calls = [[f.path]]
            if f.is_root:
                below = st.bmp_dirs(f.path)
                calls = [["--shallow", f.path]] + ([below] if below else [])
            codes = [run(words) for words in calls]
            if all(mine == 0 for mine, _ in codes):
                state.mark_finished([f])
                continue
            worst = max([worst] + [mine for mine, _ in codes])
            said = next(code for mine, code in codes if mine)
            say(f"not complete: {folder_name(f, state)} (the finish command ended with status {said})")
    return 1 if worst == 0 and held else worst


# The modes after their first word: usage, whether it takes exactly one
# operand (else one or more), and what runs it. Any other first word submits.
MODES = {
    "--status": ("--status STATE", True, lambda words: status(words[0])),
    "--wait": ("--wait STATE", True, lambda words: wait(words[0], poll_setting())),
    "--finish": ("--finish STATE|DIR...", False, finish),
}
SUBMIT_USAGE = ["[--tasks K] [--program PROGRAM] [--] ROOT [SBATCH-OPTION...]",
                "[--tasks K] --resume STATE [SBATCH-OPTION...]"]
# What --help lists, one line each: the options, then the environment.
OPTIONS = [
    ("--tasks K", "at most K tasks (default: the partition's CPUs)"),
    ("--program PROGRAM", "the fieldsplit the nodes run"),
    ("--resume STATE", "a new array for the folders no task reached"),
    ("--status STATE", "what is done, what failed, what to finish"),
    ("--wait STATE", "supervise a state folder's jobs again"),
    ("--finish STATE|DIR...", "split now what a run left (fieldsplit-finish)"),
    ("-h, --help", "print this help and exit"),
]
ENVIRONMENT = [
    ("FIELDSPLIT", "the program without --program (default: fieldsplit)"),
    ("FIELDSPLIT_FINISH", "the finish command (default: fieldsplit-finish)"),
    ("FIELDSPLIT_SLURM_POLL", "seconds between looks at the queue (default: 2)"),
]


def usage_lines():
    forms = SUBMIT_USAGE + [usage for usage, _, _ in MODES.values()]
    return [f"{'usage:' if i == 0 else '      '} {ME} {form}" for i, form in enumerate(forms)]


def help_text():
    width = max(len(words) for words, _ in OPTIONS + ENVIRONMENT)
    def table(rows):
        return [f"  {words.ljust(width)}  {what}" for words, what in rows]
    return "\n".join(usage_lines() + ["", "options:"] + table(OPTIONS) +
                     ["", "environment:"] + table(ENVIRONMENT) +
                     ["", "The first form submits ROOT's folders as one job array. Its state folder is",
                      "made in the current directory, which the nodes must share.",
                      "The manual: fieldsplit-slurm(1)."])


def main(argv):
    if argv[:1] in (["--help"], ["-h"]):
        print(help_text())
        return 0
    try:
        mode = MODES.get(argv[0]) if argv else None
        if mode is None:
            return submitted(list(argv))
        _, one, go = mode
        operands = argv[1:]
        if operands[:1] == ["--"]:
            operands = operands[1:]
        if not operands or (one and len(operands) != 1):
            raise Usage(f"{argv[0]} wants {'one operand' if one else 'one operand or more'}")
        return go(operands)
    except Usage as e:
        if e.why:
            print(f"{ME}: {e.why}", file=sys.stderr)
        if e.show_usage:
            print("\n".join(usage_lines()), file=sys.stderr)
        return 2
    except st.BadState as e:
        print(f"{ME}: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{ME}: stopped by an interrupt", file=sys.stderr)
        return 128 + signal.SIGINT
    except OSError as e:
        # A state or ROOT that changed under the script: one line, no traceback.
        where = f"{e.filename}: " if e.filename else ""
        print(f"{ME}: {where}{e.strerror or e}", file=sys.stderr)
        return 2
