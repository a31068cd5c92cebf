"""A private Slurm cluster on this machine: a controller and N compute nodes,
each in its own network, UTS and mount namespace, on a bridge that lives in a
namespace of its own. All of them share this machine's file system, as a
cluster shares NFS. One munged, with a key made here, serves them all over
its socket. Nothing listens on the host's own interfaces.

Everything made is recorded as it is made and undone in reverse order by
stop(), which also runs when a case fails or the run is interrupted. The
commands a user types (sbatch, squeue, the scripts) run in the controller's
network namespace, through run() and popen()."""

import atexit
import os
import secrets
import shutil
import signal
import subprocess
import time

DAEMONS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scancel", "scontrol")
TOOLS = ("ip", "nsenter", "unshare")
SUBNET = "10.77.0"


def which(name):
    return shutil.which(name) or os.path.join("/usr/sbin", name)


def unavailable():
    """Why no cluster can start here, or None."""
    if os.geteuid() != 0:
        return "the daemons and namespaces need root"
    missing = [d for d in DAEMONS + TOOLS if not os.path.exists(which(d))]
    if missing:
        return "missing " + ", ".join(missing) + " (Debian's slurm-wlm, munge, iproute2, util-linux)"
    probe = "fs-probe-" + secrets.token_hex(3)
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return "no network namespaces here: " + made.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def wait_for(what, ready, timeout, logs=lambda: ""):
    """Polls ready() until it is true, at most timeout seconds."""
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out after {timeout} s waiting for {what}\n{logs()}")
        time.sleep(0.1)


class Cluster:
    def __init__(self, folder, nodes=3, cpus=2, max_array_size=1001, scheduler_parameters=None,
                 slurmd_timeout=15, unshared=None):
        """unshared: a folder the last node sees as an empty tmpfs, as a node
        whose /tmp or home is its own."""
        self.folder = os.path.abspath(folder)
        self.cpus = cpus
        self.max_array_size = max_array_size
        self.scheduler_parameters = scheduler_parameters
        self.slurmd_timeout = slurmd_timeout
        self.unshared = unshared
        self.tag = "fs" + secrets.token_hex(3)
        self.nodes = [f"node{i}" for i in range(1, nodes + 1)]
        self.conf = os.path.join(self.folder, "slurm.conf")
        self.undo = []        # (what, callable), undone last first
        self.daemons = {}     # name -> Popen
        self.hung = {}        # node -> the pids that had stopped themselves before it hung
        self.cut = set()      # nodes whose network is down
        atexit.register(self.stop)

    # The namespaces and the bridge.

    def netns(self, host):
        return f"{self.tag}-{host}"

    def address(self, host):
        return f"{SUBNET}.{1 if host == 'ctl' else 10 + self.nodes.index(host)}"

    def _ip(self, *words):
        subprocess.run(["ip", *words], check=True, capture_output=True, text=True)

    def _make_network(self):
        hub = self.netns("hub")
        self._ip("netns", "add", hub)
        self.undo.append((f"namespace {hub}", lambda: self._ip("netns", "del", hub)))
        self._ip("-n", hub, "link", "add", "br0", "type", "bridge")
        self._ip("-n", hub, "link", "set", "br0", "up")
        for host in ["ctl"] + self.nodes:
            ns = self.netns(host)
            self._ip("netns", "add", ns)
            self.undo.append((f"namespace {ns}", lambda host=host: self._remove_host(host)))
            # The veth pair goes with the namespaces; the host never holds it.
            self._ip("-n", hub, "link", "add", f"v-{host}", "type", "veth", "peer", "name", "eth0",
                     "netns", ns)
            self._ip("-n", hub, "link", "set", f"v-{host}", "master", "br0", "up")
            self._ip("-n", ns, "addr", "add", f"{self.address(host)}/24", "dev", "eth0")
            self._ip("-n", ns, "link", "set", "eth0", "up")
            self._ip("-n", ns, "link", "set", "lo", "up")

    def _remove_host(self, host):
        self.kill_node(host)  # whatever is left in it was started here
        self._ip("netns", "del", self.netns(host))

    def enter(self, host, words):
        """The words, run in host's network namespace. ip netns exec would
        remount /sys, on which slurmd then fails to find its cgroups."""
        return ["nsenter", f"--net=/run/netns/{self.netns(host)}", *words]

    def processes_in(self, host):
        """Every process in host's network namespace: the node's daemons and
        everything its jobs started."""
        try:
            mine = os.stat(f"/run/netns/{self.netns(host)}").st_ino
        except FileNotFoundError:
            return []
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat(f"/proc/{pid}/ns/net").st_ino == mine:
                    pids.append(int(pid))
            except OSError:
                pass
        return pids

    # The daemons.

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def env(self, extra=None):
        env = dict(os.environ, SLURM_CONF=self.conf)
        env.update(extra or {})
        return env

    def _write_config(self):
        os.chmod(self.folder, 0o755)
        with open(self.path("hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            for host in ["ctl"] + self.nodes:
                f.write(f"{self.address(host)} {host}\n")
        for d in ("state", "spool", "munge"):
            os.makedirs(self.path(d), exist_ok=True)
        os.chmod(self.path("munge"), 0o755)
        key = self.path("munge", "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        nodes = ",".join(self.nodes)
        lines = [
            "ClusterName=fieldsplit",
            f"SlurmctldHost=ctl({self.address('ctl')})",
            "SlurmctldPort=6817",
            "SlurmdPort=6818",
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            f"AuthInfo=socket={self.path('munge', 'socket')}",
            "CommunicationParameters=NoInAddrAny,NoCtldInAddrAny",
            f"StateSaveLocation={self.path('state')}",
            # %n: each node keeps its own spool, pid and log.
            f"SlurmdSpoolDir={self.path('spool', '%n')}",
            f"SlurmctldPidFile={self.path('slurmctld.pid')}",
            f"SlurmdPidFile={self.path('slurmd-%n.pid')}",
            f"SlurmctldLogFile={self.path('slurmctld.log')}",
            f"SlurmdLogFile={self.path('slurmd-%n.log')}",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "AccountingStorageType=accounting_storage/none",
            "JobAcctGatherType=jobacct_gather/none",
            "JobCompType=jobcomp/none",
            "SchedulerType=sched/backfill",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            "SlurmdParameters=config_overrides",
            # A lost node is noticed in well under a minute.
            f"SlurmdTimeout={self.slurmd_timeout}",
            "KillWait=2",
            "ReturnToService=2",
            "MpiDefault=none",
            f"MaxArraySize={self.max_array_size}",
        ]
        for node in self.nodes:
            lines.append(f"NodeName={node} NodeAddr={self.address(node)} CPUs={self.cpus} State=UNKNOWN")
        lines.append(f"PartitionName=split Nodes={nodes} Default=YES MaxTime=INFINITE State=UP")
        if self.scheduler_parameters:
            lines.append(f"SchedulerParameters={self.scheduler_parameters}")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _spawn(self, name, words):
        log = open(self.path(f"{name}.out"), "ab")
        proc = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.env())
        log.close()
        self.daemons[name] = proc
        return proc

    def _stop_daemon(self, name):
        proc = self.daemons.pop(name, None)
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def _host_words(self, host, daemon, hide=None):
        """The daemon in host's own UTS and mount namespace, named as the
        host, with the lab's names in its /etc/hosts."""
        script = f"hostname {host} && mount --bind {self.path('hosts')} /etc/hosts && "
        if hide:
            script += f"mount -t tmpfs none '{hide}' && "
        script += "exec " + " ".join(daemon)
        return self.enter(host, ["unshare", "--uts", "--mount", "--propagation", "private",
                                 "sh", "-c", script])

    def start_node(self, node):
        hide = self.unshared if self.unshared and node == self.nodes[-1] else None
        self._spawn(node, self._host_words(node, [which("slurmd"), "-D", "-f", self.conf, "-N", node],
                                           hide))

    def start(self, timeout=90):
        try:
            self._start(timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self, timeout):
        started = time.monotonic()
        self._write_config()
        self._make_network()
        m = self.path("munge")
        self._spawn("munged", [which("munged"), "--foreground", "--force", f"--key-file={m}/munge.key",
                               f"--socket={m}/socket", f"--pid-file={m}/munged.pid",
                               f"--seed-file={m}/munged.seed", f"--log-file={m}/munged.log"])
        self.undo.append(("munged", lambda: self._stop_daemon("munged")))
        wait_for("munged's socket", lambda: self._alive() and os.path.exists(os.path.join(m, "socket")),
                 timeout, self.logs)
        self._spawn("slurmctld", self._host_words("ctl", [which("slurmctld"), "-D", "-f", self.conf]))
        self.undo.append(("slurmctld", lambda: self._stop_daemon("slurmctld")))
        for node in self.nodes:
            self.start_node(node)
            self.undo.append((node, lambda node=node: self.kill_node(node)))
        self.undo.append(("jobs", self._cancel_all))
        wait_for("every node idle", lambda: self._alive() and self.idle() == len(self.nodes), timeout,
                 self.logs)
        self.ready_after = time.monotonic() - started

    def _alive(self):
        for name, proc in self.daemons.items():
            if proc.poll() is not None:
                raise RuntimeError(f"{name} ended with {proc.returncode}\n{self.logs()}")
        return True

    def states(self):
        """node -> its state as sinfo names it (idle, mixed, down*, drained ...)."""
        out = self.run(["sinfo", "-h", "-N", "-o", "%N %T"], check=False).stdout.split()
        return dict(zip(out[::2], out[1::2]))

    def idle(self):
        return sum(1 for s in self.states().values() if s == "idle")

    def kill_node(self, node):
        """The node is lost: every process of it dies at once."""
        self.hung.pop(node, None)
        proc = self.daemons.pop(node, None)
        self._kill_all(lambda: self.processes_in(node))
        if proc:
            proc.wait(timeout=10)

    def kill_task(self, node, task):
        """Every process of array task JOB_TASK on node dies at once, as a
        node's do when it is lost, while the node's daemons live on to tell
        slurmctld of the task's end."""
        job, _, index = task.partition("_")
        want = {b"SLURM_ARRAY_JOB_ID=" + job.encode(), b"SLURM_ARRAY_TASK_ID=" + index.encode()}

        def of_task(pid):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    return want <= set(f.read().split(b"\0"))
            except OSError:
                return False

        self._kill_all(lambda: [pid for pid in self.processes_in(node) if of_task(pid)])

    @staticmethod
    def _kill_all(find):
        """SIGKILLs what find() lists until it lists nothing (a process may
        fork as it dies), five rounds at most."""
        for _ in range(5):
            pids = find()
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)

    def hang_node(self, node):
        """The node stops answering but is not dead: every process of it is
        stopped where it stands, until wake_node."""
        pids = self.processes_in(node)
        self.hung[node] = {pid for pid in pids if self._stopped(pid)}
        for pid in pids:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass

    def wake_node(self, node):
        """Every process of the node goes on as it stood before the hang: one
        that had stopped itself (a test's chosen point) stays stopped, and
        nothing it does races what wakes beside it."""
        before = self.hung.pop(node, set())
        for pid in self.processes_in(node):
            if pid in before:
                continue
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    @staticmethod
    def _stopped(pid):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                return f.read().rpartition(b") ")[2][:1] in (b"T", b"t")
        except OSError:
            return False

    def kill_slurmd(self, node):
        """The node's slurmd dies; the jobs it started go on."""
        proc = self.daemons.pop(node, None)
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)

    def cut_off(self, node, cut=True):
        """The node's network goes (or comes back), while the file system it
        shares with the others stays in reach."""
        self._ip("-n", self.netns(node), "link", "set", "eth0", "down" if cut else "up")
        if cut:
            self.cut.add(node)
        else:
            self.cut.discard(node)

    def recover_node(self, node, timeout=90):
        """Whatever was done to the node is undone, and it is idle again."""
        if node in self.hung:
            self.wake_node(node)
        if node in self.cut:
            self.cut_off(node, cut=False)
        if node not in self.daemons:
            self.start_node(node)
        self.run(["scontrol", "update", f"NodeName={node}", "State=RESUME"], check=False)
        wait_for(f"{node} to be idle again", lambda: self.states().get(node) == "idle", timeout, self.logs)

    def revive_node(self, node, timeout=90):
        self.start_node(node)
        self.run(["scontrol", "update", f"NodeName={node}", "State=RESUME"], check=False)
        wait_for(f"{node} to be idle again", lambda: self.states().get(node) == "idle", timeout, self.logs)

    def logs(self):
        out = []
        names = ["munged.out", "slurmctld.out", "slurmctld.log"]
        names += [f"{n}.out" for n in self.nodes] + [f"slurmd-{n}.log" for n in self.nodes]
        for name in names:
            p = self.path(name)
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    out.append(f"--- {name}\n" + "".join(f.readlines()[-10:]))
        return "\n".join(out)

    # What a user types, on the controller's network.

    def run(self, words, check=True, **kw):
        return subprocess.run(self.enter("ctl", words), env=self.env(kw.pop("env", None)),
                              capture_output=True, text=True, check=check, **kw)

    def popen(self, words, **kw):
        return subprocess.Popen(self.enter("ctl", words), env=self.env(kw.pop("env", None)), **kw)

    def queue(self):
        return self.run(["squeue", "-h", "-o", "%A"], check=False).stdout.split()

    def _cancel_all(self):
        jobs = self.queue()
        if jobs:
            self.run(["scancel"] + jobs, check=False)
        deadline = time.monotonic() + 20
        while self.queue() and time.monotonic() < deadline:
            time.sleep(0.2)

    def stop(self):
        while self.undo:
            what, step = self.undo.pop()
            try:
                step()
            except Exception as e:  # the rest is undone all the same
                print(f"cluster: could not undo {what}: {e}")
        for name in list(self.daemons):
            self._stop_daemon(name)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
