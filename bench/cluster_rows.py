"""The tree through a private Slurm cluster, beside xargs with the same parallelism."""

import os
import statistics
import sys
import tempfile
import time

from common import HERE, fresh, make_tree, remove_tree, run_timed, write_table


SETTLE = 2.0  # s between one run's end and the next run's start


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
        forms["one job per folder, before packing"] = [os.path.join(old_scripts, "fieldsplit-slurm")]
    # Slurm's defaults, then with no delay before batch jobs are scheduled:
    # by default each start waits up to batch_sched_delay (3 s).
    settings = (None, "batch_sched_delay=0")
    times = {(form, setting): [] for form in forms for setting in settings}
    times["xargs"] = []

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
                    start = time.perf_counter()
                    done = c.run([*words, os.path.join(work, "t")], check=False, cwd=out,
                                 env={"FIELDSPLIT": fieldsplit})
                    elapsed = time.perf_counter() - start
                    if done.returncode != 0:
                        raise RuntimeError(f"fieldsplit-slurm failed: {done.stdout}{done.stderr}")
                    for state in os.listdir(out):
                        if state.startswith("fieldsplit-slurm."):
                            remove_tree(os.path.join(out, state))
                    if round_ > 0:
                        times[(form, setting)].append(elapsed)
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
    lines = [f"The {name} (in {folders} top-level directories), through a cluster of {nodes} nodes "
             f"of {cpus} CPUs, each in its own namespaces on one machine; median of {runs} runs, "
             f"each on a fresh copy already on disk, submitted {SETTLE:.0f} s after the run before "
             "left the queue; the supervisor at its defaults.",
             "",
             "| form | jobs started | Slurm's defaults | overhead | with batch_sched_delay=0 | overhead |",
             "|---|---|---|---|---|---|"]
    for form in forms:
        started = min(nodes * cpus, folders + 1) if form == "packed" else folders + 1
        d_, z_ = (statistics.median(times[(form, s)]) for s in settings)
        lines.append(f"| {form} | {started} | {d_:.2f} s | {d_ - x_:+.2f} s | {z_:.2f} s | {z_ - x_:+.2f} s |")
        print(f"{form}: {d_:.2f} s, with batch_sched_delay=0 {z_:.2f} s", flush=True)
    lines.append(f"| xargs -P {nodes * cpus}, on one machine | | {x_:.2f} s | | | |")
    print(f"xargs -P {nodes * cpus}: {x_:.2f} s", flush=True)
    write_table(out, "slurm.md", lines)
