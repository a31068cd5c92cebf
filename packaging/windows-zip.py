#!/usr/bin/env python3
"""Builds the Windows zip: the two .exe, a short note on using them on
Windows, the README with the guides and pictures it shows, the licence and
a plain-text copy of each manual. Its text files end their lines with CRLF,
as Windows' own tools expect.

Every member is dated SOURCE_DATE_EPOCH (taken from the commit unless it is
set), carries no extra fields and comes in a fixed order, so the same commit
gives the same zip, byte for byte.

usage: windows-zip.py SOURCE_DIR BUILD_DIR VERSION EXE GROFF
"""
import os
import subprocess
import sys
import time
import zipfile


# The members that are text, by how their names end.
TEXT = (".txt", ".md", ".1", "LICENSE")


def epoch(source):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout
        return int(out.strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        return int(os.stat(os.path.join(source, "packaging", "changelog")).st_mtime)


def main():
    source, build, version, exe, groff = sys.argv[1:6]
    name = f"fieldsplit-{version}-windows-x86_64"
    def manual(page):
        return subprocess.run([groff, "-man", "-Tascii", "-P-c", "-P-b", "-P-u",
                               os.path.join(source, "docs", page + ".1")],
                              capture_output=True, check=True).stdout
    finish = os.path.join(os.path.dirname(exe), "fieldsplit-finish.exe")
    members = [("fieldsplit.exe", open(exe, "rb").read(), 0o755),
               ("fieldsplit-finish.exe", open(finish, "rb").read(), 0o755)]
    members.append(("README-windows.txt", open(os.path.join(source, "packaging", "README-windows.txt"),
                                              "rb").read(), 0o644))
    for path in ["README.md", "LICENSE"]:
        members.append((path, open(os.path.join(source, path), "rb").read(), 0o644))
    for page in ["fieldsplit", "fieldsplit-finish"]:
        members.append((page + ".txt", manual(page), 0o644))
    # The guides the README links to, with what they show and link to.
    guides = sorted(f"docs/{n}" for n in os.listdir(os.path.join(source, "docs"))
                    if n.endswith((".md", ".1")))
    for path in guides + ["docs/img/frame.png", "docs/img/frame-even.png", "docs/img/frame-odd.png",
                          "docs/bench/plot.svg"]:
        members.append((path, open(os.path.join(source, path), "rb").read(), 0o644))

    # A zip's dates have two-second steps and start in 1980.
    date = time.gmtime(max(epoch(source), 315532800))[:6]
    out = os.path.join(build, name + ".zip")
    with zipfile.ZipFile(out + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for path, data, mode in members:
            if path.endswith(TEXT):
                data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            info = zipfile.ZipInfo(f"{name}/{path}", date_time=date)
            info.external_attr = (0o100000 | mode) << 16
            info.create_system = 3  # Unix, so that the modes mean what they say
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(out + ".part", out)
    print(out)


if __name__ == "__main__":
    main()
