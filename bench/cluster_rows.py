"""The tree through a private Slurm cluster, beside xargs with the same parallelism."""

import os
import statistics
import sys
import tempfile
import time

from common import HERE, fresh, make_tree, remove_tree, run_timed, write_table


SETTLE = 2.0  # s between one run's end and the next run's start


def first_task(state, wall):
    """Seconds from the script's start to its first task's start, as the
    task's own mark in the state folder has it."""
    marks = [os.stat(os.path.join(state, "tasks", n)).st_mtime for n in os.listdir(os.path.join(state, "tasks"))
             if "." not in n]
    return min(marks) - wall if marks else None


def slurm_rows(fieldsplit, out, runs, quick, old_scripts=None):
    """Wall time of the tree through fieldsplit-slurm on a cluster of four
    nodes of 2 CPUs, in namespaces, packed (one task per CPU) and one task
    per folder, beside the xargs recipe with as many runs at once."""
    sys.path.insert(0, os.path.join(HERE, "..", "labs"))
    import cluster as slurm
    why = slurm.unavailable()
    if why:
        raise SystemExit(f"no cluster here: {why}")
    script = os.path.join(HERE, "..", "contrib", "slurm", "fieldsplit-slurm")
    src = os.path.join(out, "data")
    work = os.path.join(out, "work")
    remove_tree(src)
    folders = 2 if quick else 20
    name = make_tree(src, folders, 5, 32, 40) if quick else make_tree(src, folders, 100, 320, 400)
    nodes, cpus = 4, 2
    xargs = (f"find t -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -P {nodes * cpus} -I{{}} "
             f"{fieldsplit} '{{}}/*' && {fieldsplit} 't/*.bmp*'")
    forms = {"packed": [script], "one task per folder": [script, "--tasks", str(folders + 1)]}
    if old_scripts:
        forms["packed, the scripts of --slurm-old"] = [os.path.join(old_scripts, "fieldsplit-slurm")]
    # Slurm's defaults, then with no delay before batch jobs are scheduled:
    # by default each start waits up to batch_sched_delay (3 s).
    settings = (None, "batch_sched_delay=0")
    times = {(form, setting): [] for form in forms for setting in settings}
    times["xargs"] = []
    before = {key: [] for key in times}

    def copy():
        # The copy reaches the disk before the clock starts: each pass's
        # flush would otherwise pay for its writeback. Each run then meets
        # an idle cluster, as a user's does: right after a job left the
        # queue, slurmctld often lets one more scheduling tick pass.
        fresh(src, "tree", work)
        os.sync()
        time.sleep(SETTLE)
    for setting in settings:
        folder = tempfile.mkdtemp(prefix="fieldsplit-bench-cluster-")
        c = slurm.Cluster(folder, nodes=nodes, cpus=cpus, scheduler_parameters=setting)
        try:
            c.start()
            for round_ in range(runs + 1):
                for form, words in forms.items():
                    copy()
                    wall = time.time()
                    start = time.perf_counter()
                    done = c.run([*words, os.path.join(work, "t")], check=False, cwd=out,
                                 env={"FIELDSPLIT": fieldsplit})
                    elapsed = time.perf_counter() - start
                    if done.returncode != 0:
                        raise RuntimeError(f"fieldsplit-slurm failed: {done.stdout}{done.stderr}")
                    first = None
                    for state in os.listdir(out):
                        if state.startswith("fieldsplit-slurm."):
                            first = first_task(os.path.join(out, state), wall)
                            remove_tree(os.path.join(out, state))
                    if round_ > 0:
                        times[(form, setting)].append(elapsed)
                        before[(form, setting)].append(first)
                if setting is None:
                    copy()
                    elapsed, status, err = run_timed(xargs, work)
                    if status != 0:
                        raise RuntimeError(f"xargs line failed: {err[:300]}")
                    if round_ > 0:
                        times["xargs"].append(elapsed)
        finally:
            c.stop()
            remove_tree(folder)
    remove_tree(src)
    remove_tree(work)
    x_ = statistics.median(times["xargs"])
    pinned = sorted(os.sched_getaffinity(0))
    lines = [f"The {name} (in {folders} top-level directories), through a cluster of {nodes} nodes "
             f"of {cpus} CPUs, each in its own namespaces on one machine, everything pinned to CPUs "
             f"{','.join(map(str, pinned))}; median of {runs} runs, each on a fresh copy already on disk, "
             f"submitted {SETTLE:.0f} s after the run before left the queue; the supervisor at its "
             "defaults. Before the first task: from the script's start to its first task's start; "
             "beyond xargs: the whole run less the xargs line's.",
             "",
             "| form | jobs started | Slurm's defaults | before the first task | beyond xargs "
             "| with batch_sched_delay=0 | before the first task | beyond xargs |",
             "|---|---|---|---|---|---|---|---|"]
    for form in forms:
        started = folders + 1 if form == "one task per folder" else min(nodes * cpus, folders + 1)
        cells = []
        for setting in settings:
            total = statistics.median(times[(form, setting)])
            firsts = [b for b in before[(form, setting)] if b is not None]
            first = statistics.median(firsts) if firsts else float("nan")
            cells += [f"{total:.2f} s", f"{first:.2f} s", f"{total - x_:+.2f} s"]
        lines.append(f"| {form} | {started} | " + " | ".join(cells) + " |")
        print(f"{form}: " + ", ".join(cells), flush=True)
    lines.append(f"| xargs -P {nodes * cpus}, on one machine | | {x_:.2f} s | | | | | |")
    print(f"xargs -P {nodes * cpus}: {x_:.2f} s", flush=True)
    write_table(out, "slurm.md", lines)
