"""A private single-node Slurm cluster in a folder of its own: munged with a
key made here, slurmctld and slurmd as root on 127.0.0.1 with high ports, no
accounting database. Stopped by pid, after every job is cancelled, since job
steps outlive the daemons."""

import os
import shutil
import signal
import socket
import subprocess
import time

DAEMONS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scancel", "scontrol")


def unavailable():
    """Why no cluster can start here, or None."""
    if os.geteuid() != 0:
        return "the daemons run as root"
    missing = [d for d in DAEMONS if not os.path.exists(which(d))]
    if missing:
        return "missing " + ", ".join(missing) + " (Debian's slurm-wlm and munge)"
    try:
        address = socket.gethostbyname(socket.gethostname())
    except OSError as e:
        return f"the host name does not resolve: {e}"
    if not address.startswith("127."):
        return f"the host name resolves to {address}, not to a loopback address"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def which(name):
    return shutil.which(name) or os.path.join("/usr/sbin", name)


class Cluster:
    def __init__(self, folder, cpus=4, max_array_size=1001, scheduler_parameters=None):
        self.folder = os.path.abspath(folder)
        self.cpus = cpus
        self.max_array_size = max_array_size
        self.scheduler_parameters = scheduler_parameters
        self.node = socket.gethostname().split(".")[0]
        self.procs = []
        self.conf = os.path.join(self.folder, "slurm.conf")

    def env(self, extra=None):
        env = dict(os.environ, SLURM_CONF=self.conf)
        env.update(extra or {})
        return env

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def _write_config(self):
        munge = self.path("munge")
        for d in ("state", "spool", "munge"):
            os.makedirs(self.path(d), exist_ok=True)
        os.chmod(munge, 0o755)
        key = self.path("munge", "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        ctld_port, node_port = free_port(), free_port()
        lines = [
            "ClusterName=fieldsplit",
            f"SlurmctldHost={self.node}(127.0.0.1)",
            f"SlurmctldPort={ctld_port}",
            f"SlurmdPort={node_port}",
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            f"AuthInfo=socket={self.path('munge', 'socket')}",
            # Bind to the host name's address (loopback here), never to all.
            "CommunicationParameters=NoInAddrAny,NoCtldInAddrAny",
            f"StateSaveLocation={self.path('state')}",
            f"SlurmdSpoolDir={self.path('spool')}",
            f"SlurmctldPidFile={self.path('slurmctld.pid')}",
            f"SlurmdPidFile={self.path('slurmd.pid')}",
            f"SlurmctldLogFile={self.path('slurmctld.log')}",
            f"SlurmdLogFile={self.path('slurmd.log')}",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "JobCompType=jobcomp/filetxt",
            f"JobCompLoc={self.path('jobcomp.txt')}",
            "AccountingStorageType=accounting_storage/none",
            "JobAcctGatherType=jobacct_gather/none",
            "SchedulerType=sched/backfill",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            # The node may claim more CPUs than the machine has.
            "SlurmdParameters=config_overrides",
            "ReturnToService=2",
            "MpiDefault=none",
            f"MaxArraySize={self.max_array_size}",
            f"NodeName={self.node} NodeAddr=127.0.0.1 CPUs={self.cpus} State=UNKNOWN",
            f"PartitionName=split Nodes={self.node} Default=YES MaxTime=INFINITE State=UP",
        ]
        if self.scheduler_parameters:
            lines.append(f"SchedulerParameters={self.scheduler_parameters}")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return ctld_port, node_port

    def _spawn(self, name, words):
        log = open(self.path(f"{name}.out"), "wb")
        proc = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                env=self.env())
        log.close()
        self.procs.append((name, proc))
        return proc

    def start(self, timeout=60):
        ports = self._write_config()
        m = self.path("munge")
        self._spawn("munged", [which("munged"), "--foreground", "--force",
                               f"--key-file={m}/munge.key", f"--socket={m}/socket",
                               f"--pid-file={m}/munged.pid", f"--seed-file={m}/munged.seed",
                               f"--log-file={m}/munged.log"])
        deadline = time.monotonic() + timeout
        while not os.path.exists(os.path.join(m, "socket")):
            self._check_alive(deadline)
            time.sleep(0.05)
        self._spawn("slurmctld", [which("slurmctld"), "-D", "-f", self.conf])
        self._spawn("slurmd", [which("slurmd"), "-D", "-f", self.conf, "-N", self.node])
        started = time.monotonic()
        while self.run(["sinfo", "-h", "-o", "%T"], check=False).stdout.strip() != "idle":
            self._check_alive(deadline)
            time.sleep(0.1)
        self.ready_after = time.monotonic() - started
        self._check_loopback(ports)
        return self

    def _check_alive(self, deadline):
        for name, proc in self.procs:
            if proc.poll() is not None:
                raise RuntimeError(f"{name} ended with {proc.returncode}: {self.logs()}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"the cluster did not become idle: {self.logs()}")

    def _check_loopback(self, ports):
        """Every listener on the cluster's ports is on 127.0.0.1."""
        wanted = {f"{p:04X}" for p in ports}
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                address, port = local.split(":")
                if state == "0A" and port in wanted and address != "0100007F":
                    raise RuntimeError(f"a daemon listens on {address}:{int(port, 16)}, not on 127.0.0.1")

    def logs(self):
        out = []
        for name in ("munged.out", "slurmctld.out", "slurmd.out", "slurmctld.log", "slurmd.log"):
            p = self.path(name)
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    out.append(f"--- {name}\n" + "".join(f.readlines()[-15:]))
        return "\n".join(out)

    def run(self, words, check=True, **kw):
        return subprocess.run(words, env=self.env(kw.pop("env", None)), capture_output=True,
                              text=True, check=check, **kw)

    def queue(self):
        return self.run(["squeue", "-h", "-o", "%A"], check=False).stdout.split()

    def stop(self):
        try:
            jobs = self.queue()
            if jobs:
                self.run(["scancel"] + jobs, check=False)
            deadline = time.monotonic() + 20
            while self.queue() and time.monotonic() < deadline:
                time.sleep(0.2)
        finally:
            for name, proc in reversed(self.procs):
                if proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
                    try:
                        proc.wait(timeout=15)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
            self.procs = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
