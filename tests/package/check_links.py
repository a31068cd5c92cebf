#!/usr/bin/env python3
"""Every link between the README, the guides and the files they name must
land: check_links.py FILE.md... A link to a file names one that exists; a
link to a section (#anchor) names a heading of that file, spelt as GitHub
spells its anchors. Links to the web are left alone."""

import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+ (.*)$", re.M)


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)  # code is no heading
    out = set()
    for title in HEADING.findall(text):
        slug = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        out.add(slug)
    return out


def main(paths):
    dead = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"^```.*?^```", "", f.read(), flags=re.M | re.S)
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target):
                continue
            name, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            if not os.path.exists(where):
                dead.append(f"{path}: {target}: no such file")
            elif anchor and where.endswith(".md") and anchor not in anchors(where):
                dead.append(f"{path}: {target}: no such section")
    for line in dead:
        print(line)
    print(f"{len(paths)} files, {'no dead link' if not dead else f'{len(dead)} dead links'}")
    return 1 if dead else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
