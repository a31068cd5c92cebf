"""Small qemu guests for what this kernel lacks (NFS, SMB) or to cut a
machine's power: Debian's kernel, a busybox initramfs made here, the host's
root read-only over virtio-9p under a tmpfs, a script as init, and results
back through a shared folder (/lab). A guest has no network device (-nic
none). Mount points for the guest's own mounts: /shares and /exports.

    guest = Guest(work)          # work: a folder of this test's own
    why = guest.unavailable()    # a reason, or None
    result = guest.run(script, timeout=600)

A guest that is still running when its caller leaves, by a failed assert, an
exception or SIGTERM, is stopped on the way out: `with Guest(work) as guest`
stops it at the block's end, and any guest left is stopped at exit.

KVM is used where a short probe boot shows that it boots this kernel; TCG
otherwise. accelerator() says which the guests got, and why.
"""

import atexit
import glob
import gzip
import io
import os
import shutil
import signal
import stat
import subprocess
import time

QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
# What the initramfs must load before the host's root can be mounted; the
# rest comes from the host's /lib/modules by modprobe.
EARLY_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "overlay", "virtio_blk"]

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules); do insmod "$m" 2>/dev/null; done
mkdir -p /host /layer /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose hostroot /host
mount -t tmpfs -o size=75% tmpfs /layer
# The new root is a tmpfs: each of the host's top-level folders is an overlay
# in it (written into /layer), and every mount point is a folder of the tmpfs
# itself, since a mount on a folder that 9p serves is lost when 9p looks it
# up again.
mount -t tmpfs tmpfs /newroot
for d in /host/* /host/.[!.]*; do
  [ -e "$d" ] || [ -L "$d" ] || continue
  name=${d##*/}
  case $name in
    proc | sys | dev | run | lab | shares | exports) continue ;;
  esac
  if [ -d "$d" ] && [ ! -L "$d" ]; then
    mkdir -p "/newroot/$name" "/layer/$name/upper" "/layer/$name/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=/layer/$name/upper,workdir=/layer/$name/work" "/newroot/$name"
  else
    cp -a "$d" /newroot/
  fi
done
mkdir -p /newroot/proc /newroot/sys /newroot/dev /newroot/run /newroot/lab /newroot/shares /newroot/exports
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none lab /newroot/lab
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs tmpfs /newroot/run
exec chroot /newroot /bin/sh -c '
  ip link set lo up 2>/dev/null || busybox ip link set lo up
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  cd /lab
  sh /lab/script.sh >/lab/console.log 2>&1
  echo $? >/lab/status
  sync
  echo o >/proc/sysrq-trigger
  busybox poweroff -f'
"""


def kernel():
    """The newest Debian kernel image and its release, or (None, None)."""
    images = sorted(glob.glob("/boot/vmlinuz-*"))
    for image in reversed(images):
        release = image[len("/boot/vmlinuz-"):]
        if os.path.isdir(f"/lib/modules/{release}"):
            return image, release
    return None, None


def _cpio(entries):
    """A newc archive of (name, mode, data) entries."""
    out = io.BytesIO()
    ino = 1
    for name, mode, data in entries + [("TRAILER!!!", 0, b"")]:
        name_b = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0]
        out.write(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.write(name_b + b"\0" * ((4 - (110 + len(name_b)) % 4) % 4))
        out.write(data + b"\0" * ((4 - len(data) % 4) % 4))
        ino += 1
    return out.getvalue()


def _module_files(release, names):
    """The module files for names with everything they depend on, in load order."""
    base = f"/lib/modules/{release}"
    deps = {}
    with open(f"{base}/modules.dep") as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[os.path.basename(path)[:-3].replace("-", "_")] = (path, rest.split())
    order = []

    def add(path):
        for dep in deps[os.path.basename(path)[:-3].replace("-", "_")][1]:
            add(dep)
        if path not in order:
            order.append(path)

    for name in names:
        if name in deps:
            add(deps[name][0])
    return [os.path.join(base, p) for p in order]


_accel = None  # what the first guest's probe chose
_accel_why = ""


def accelerator():
    """The accelerator the guests of this process got, with why, or None
    before the first guest has started."""
    return _accel and f"{_accel.upper()}: {_accel_why}"


def _kvm_unusable(release):
    """Why KVM cannot boot this kernel, where that is known without booting
    it, or None. A KVM that is PVM's (a host that is itself a guest, with no
    hardware virtualisation to lend) runs only kernels built as PVM guests,
    and on any other spins a core until it is killed."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "there is no /dev/kvm to use"
    hardware = any(os.path.isdir(f"/sys/module/{m}") for m in ("kvm_intel", "kvm_amd"))
    if not hardware and os.path.isdir("/sys/module/kvm_pvm"):
        try:
            with open(f"/boot/config-{release}") as f:
                pvm_guest = "CONFIG_PVM_GUEST=y" in f.read().split()
        except OSError:
            pvm_guest = False
        if not pvm_guest:
            return f"this host's KVM is PVM, which boots only PVM guests, and {release} is not one"
    return None


class Guest:
    # One vCPU: under emulation a second cost the shares a third more CPU
    # alone, more beside other work, where a vCPU spins on a lock whose
    # holder the host has preempted. What the guests prove (a share's
    # answers, what a disk keeps) needs no second one.
    def __init__(self, work, memory_mb=1536, cpus=1, disks=()):
        self.work = work
        self.lab = os.path.join(work, "lab")
        self.memory_mb = memory_mb
        self.cpus = cpus
        self.disks = list(disks)  # image files, seen in the guest as /dev/vda, /dev/vdb ...
        self.image, self.release = kernel()
        self.accel = None
        self.process = None

    def unavailable(self):
        if os.geteuid() != 0:
            return "not root"
        if shutil.which(QEMU) is None:
            return f"{QEMU} is not installed"
        if self.image is None:
            return "no Debian kernel in /boot"
        if not os.access(self.image, os.R_OK):
            return f"{self.image} is not readable"
        if not os.path.exists(BUSYBOX):
            return "no busybox"
        return None

    def _initramfs(self):
        path = os.path.join(self.work, "initrd.gz")
        if os.path.exists(path):
            return path
        with open(BUSYBOX, "rb") as f:
            busybox = f.read()
        entries = [(d, stat.S_IFDIR | 0o755, b"") for d in ("bin", "proc", "sys", "dev", "lib")]
        entries += [("bin/busybox", stat.S_IFREG | 0o755, busybox),
                    ("bin/sh", stat.S_IFLNK | 0o777, b"busybox"),
                    ("init", stat.S_IFREG | 0o755, INIT.encode())]
        loaded = []
        for i, module in enumerate(_module_files(self.release, EARLY_MODULES)):
            with open(module, "rb") as f:
                name = f"lib/{i:02}-{os.path.basename(module)}"
                entries.append((name, stat.S_IFREG | 0o644, f.read()))
                loaded.append("/" + name)
        entries.append(("modules", stat.S_IFREG | 0o644, "\n".join(loaded).encode() + b"\n"))
        with gzip.open(path, "wb", compresslevel=1) as f:
            f.write(_cpio(entries))
        return path

    def _command(self, accel):
        words = [QEMU, "-nodefaults", "-no-user-config", "-nographic", "-no-reboot",
                 "-m", str(self.memory_mb), "-smp", str(self.cpus), "-nic", "none",
                 "-kernel", self.image, "-initrd", self._initramfs(),
                 # The guest runs nothing but the lab's own script and has no
                 # network: the kernel's side-channel mitigations would only
                 # slow it, by a sixth under emulation.
                 "-append", "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off",
                 "-serial", f"file:{os.path.join(self.work, 'serial.log')}",
                 "-monitor", "none",
                 "-fsdev", "local,id=hostroot,path=/,security_model=passthrough,readonly=on",
                 "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
                 "-fsdev", f"local,id=lab,path={self.lab},security_model=passthrough",
                 "-device", "virtio-9p-pci,fsdev=lab,mount_tag=lab"]
        for i, disk in enumerate(self.disks):
            words += ["-drive", f"file={disk},format=raw,if=virtio,cache=writeback,id=d{i}"]
        if accel == "kvm":
            words += ["-accel", "kvm", "-cpu", "host"]
        else:
            words += ["-accel", "tcg,thread=multi", "-cpu", "max"]
        return words

    def _choose_accel(self):
        """KVM when a probe boot reaches its script within a few seconds.
        One probe serves every guest of the process: where KVM cannot boot a
        kernel (some nested hosts), each would otherwise wait out its own."""
        global _accel, _accel_why
        if self.accel:
            return self.accel
        if _accel is None:
            _accel, _accel_why = "tcg", _kvm_unusable(self.release)
            if _accel_why is None:
                if self.run("true\n", timeout=8, accel="kvm").status == 0:
                    _accel, _accel_why = "kvm", "a probe boot reached its script"
                else:
                    _accel_why = "a KVM probe boot did not reach its script within 8 s"
        self.accel = _accel
        return self.accel

    def start(self, script, accel=None, files=None):
        """Boots a guest that runs script (sh) from /lab, in the background;
        files (name: text) are put beside it."""
        accel = accel or self._choose_accel()
        shutil.rmtree(self.lab, ignore_errors=True)
        os.makedirs(self.lab)
        for name, text in dict(files or {}, **{"script.sh": script}).items():
            with open(os.path.join(self.lab, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.work, "qemu.err"), "wb") as err:
            self.process = subprocess.Popen(self._command(accel), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)
        self.started = time.monotonic()
        _LEFT.add(self)
        return self.process

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def kill(self):
        """Cuts the power: the guest's unwritten state is lost, the disks keep
        what reached them."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        _LEFT.discard(self)

    def wait(self, timeout):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
        return self.result()

    def result(self):
        def read(name):
            try:
                with open(os.path.join(self.lab, name), errors="replace") as f:
                    return f.read()
            except OSError:
                return ""
        status = read("status").strip()
        return Result(int(status) if status.lstrip("-").isdigit() else None, read("console.log"),
                      read(os.path.join("..", "serial.log")) if not status else "",
                      time.monotonic() - self.started)

    def run(self, script, timeout=600, accel=None, files=None):
        self.start(script, accel, files)
        return self.wait(timeout)


# Guests started and not yet stopped: none outlives the process that booted it.
_LEFT = set()


def _stop_left():
    for guest in list(_LEFT):
        guest.kill()


def _stop_on_term(signum, _frame):
    _stop_left()
    raise SystemExit(128 + signum)


atexit.register(_stop_left)
if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
    signal.signal(signal.SIGTERM, _stop_on_term)


class Result:
    def __init__(self, status, log, serial, seconds):
        self.status = status  # None: the script never ended (killed, hung, did not boot)
        self.log = log
        self.serial = serial
        self.seconds = seconds

    def __repr__(self):
        return f"status {self.status} after {self.seconds:.1f} s\n{self.log[-3000:]}\n{self.serial[-2000:]}"
