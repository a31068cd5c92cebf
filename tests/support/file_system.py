"""What the file system under the temporary folder can hold, probed once
each, for the script suites that run on every file system frames live on
(ext4, xfs, btrfs, tmpfs, exFAT, NTFS through ntfs-3g, sshfs, NFS, SMB)."""

import functools
import os
import shutil
import subprocess
import tempfile

_probe = None


def _folder():
    """A folder of the probes' own, removed at exit."""
    global _probe
    if _probe is None:
        import atexit
        _probe = tempfile.mkdtemp(prefix="fieldsplit-probe-")
        atexit.register(_remove)
    return _probe


def _remove():
    for folder, _, _ in os.walk(_probe):
        try:
            os.chmod(folder, 0o755)
        except OSError:
            pass
    shutil.rmtree(_probe, ignore_errors=True)


@functools.cache
def has_links():
    """exFAT has no symbolic links."""
    path = os.path.join(_folder(), "link")
    try:
        os.symlink("target", path)
        return os.path.islink(path)
    except OSError:
        return False


@functools.cache
def holds_names_with(characters):
    """exFAT (and Windows) refuse `*`, `?` and a few more in a name."""
    name = "name" + characters
    try:
        with open(os.path.join(_folder(), name), "wb"):
            pass
        return name in os.listdir(_folder())
    except OSError:
        return False


@functools.cache
def folds_case():
    """exFAT holds "A.BMP" and "a.bmp" as one name."""
    with open(os.path.join(_folder(), "case"), "wb"):
        pass
    return os.path.exists(os.path.join(_folder(), "CASE"))


def _closes_to_others(make, look):
    """Whether another user (nobody) can be shut out of one entry here, of
    mode 0, and let into its neighbour: exFAT and ntfs-3g (without its
    permissions option) keep no modes, SMB as this lab mounts it ignores
    them, and sshfs lets no user but the one who mounted it in at all. A
    reason when not."""
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        return "setpriv is needed to drop root"
    top = tempfile.mkdtemp(dir=_folder())
    for name in ("open", "shut"):
        make(os.path.join(top, name))
    for folder, _, _ in os.walk(_folder()):
        os.chmod(folder, 0o777)
    os.chmod(os.path.join(top, "shut"), 0)
    look = ["python3", "-c", look]
    if os.geteuid() == 0:
        look = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + look
    opens = subprocess.run(look + [os.path.join(top, "open")], capture_output=True).returncode == 0
    shuts = subprocess.run(look + [os.path.join(top, "shut")], capture_output=True).returncode != 0
    os.chmod(os.path.join(top, "shut"), 0o755)
    if not opens:
        return "another user cannot reach a file here at all"
    if not shuts:
        return "nothing here can be closed to another user"
    return None


@functools.cache
def closes_folders_to_others():
    """See _closes_to_others: a folder that another user cannot list."""
    return _closes_to_others(os.mkdir, "import os, sys; os.listdir(sys.argv[1])")


@functools.cache
def closes_files_to_others():
    """See _closes_to_others: a file that another user cannot read."""
    def make(path):
        with open(path, "wb") as f:
            f.write(b"x")
    return _closes_to_others(make, "import sys; open(sys.argv[1], 'rb').read()")


@functools.cache
def links_lead_to_folders():
    """Whether a link to a folder, by its absolute name, shows as that folder:
    sshfs hands the target to its server, which reads it as a name of its own."""
    if not has_links():
        return False
    target = tempfile.mkdtemp(dir=_folder())
    path = os.path.join(_folder(), "to-folder")
    os.symlink(target, path)
    return os.path.isdir(path)


@functools.cache
def renames_by_claim():
    """Whether a rename that never replaces must first claim the new name with
    an empty file: where the file system has neither such a rename nor a
    second name for a file (exFAT)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    at_cwd, no_replace = -100, 1
    old, new = os.path.join(_folder(), "renamed"), os.path.join(_folder(), "renamed-to")
    with open(old, "wb"):
        pass
    if libc.renameat2(at_cwd, old.encode(), at_cwd, new.encode(), no_replace) == 0:
        return False
    try:
        os.link(old, new)
        return False
    except OSError:
        return True
