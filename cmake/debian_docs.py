#!/usr/bin/env python3
"""The Debian documentation files of the packages, made from the project's own:

  debian_docs.py changelog CHANGELOG.md SOURCE_DIR VERSION REVISION MAINTAINER OUT
      changelog.Debian.gz: one entry per version of CHANGELOG.md, the newest
      first; the items of "Unreleased" belong to VERSION, the one being built.
  debian_docs.py copyright LICENSE MAINTAINER OUT
      copyright in Debian's machine-readable format.

The newest entry's date is SOURCE_DATE_EPOCH, else the time of the last
commit, else now; the output is the same for the same input, so packages build
reproducibly.
"""

import gzip
import os
import re
import subprocess
import sys
import textwrap
import time

WIDTH = 79


def build_time(source_dir):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        return int(epoch)
    try:
        out = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout.strip()
        if out:
            return int(out)
    except (OSError, subprocess.CalledProcessError, ValueError):
        pass
    return int(time.time())


def parse_changelog(text):
    """[(heading, [(kind, item text)])] in the file's order."""
    sections = []
    kind = None
    item = None
    for line in text.splitlines():
        if line.startswith("## "):
            sections.append((line[3:].strip(), []))
            kind, item = None, None
        elif not sections:
            continue
        elif line.startswith("### "):
            kind, item = line[4:].strip(), None
        elif line.startswith("- ") or line.startswith("* "):
            item = [line[2:].strip()]
            sections[-1][1].append((kind, item))
        elif line.strip() and item is not None and line.startswith(" "):
            item.append(line.strip())
        elif line.strip():
            item = [line.strip()]
            sections[-1][1].append((kind, item))
        else:
            item = None
    return [(heading, [(k, " ".join(words)) for k, words in items]) for heading, items in sections]


def changelog(changelog_md, source_dir, version, revision, maintainer):
    with open(changelog_md, encoding="utf-8") as f:
        sections = parse_changelog(f.read())
    entries = []  # (version, items)
    unreleased = []
    for heading, items in sections:
        if heading.lower() == "unreleased":
            unreleased.extend(items)
            continue
        m = re.match(r"v?(\d+(?:\.\d+)*)", heading)
        if m:
            entries.append((m.group(1), items))
    if entries and entries[0][0] == version:
        entries[0] = (version, unreleased + entries[0][1])
    else:
        entries.insert(0, (version, unreleased))
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(build_time(source_dir)))
    out = []
    for entry_version, items in entries:
        out.append(f"pelmarin ({entry_version}-{revision}) unstable; urgency=medium")
        out.append("")
        if not items:
            items = [(None, "New upstream version.")]
        for kind, text in items:
            text = f"{kind}: {text}" if kind else text
            out.extend(textwrap.wrap(text, WIDTH, initial_indent="  * ",
                                     subsequent_indent="    ", break_on_hyphens=False))
        out.append("")
        out.append(f" -- {maintainer}  {date}")
        out.append("")
    return "\n".join(out)


def copyright_file(license_path, maintainer):
    with open(license_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    holder = "The Pelmarin developers"
    body_start = 0
    for i, line in enumerate(lines):
        m = re.match(r"Copyright \(c\) (.+)", line, re.IGNORECASE)
        if m:
            holder = m.group(1).strip()
            body_start = i + 1
            break
    body = lines[body_start:]
    while body and not body[0].strip():
        body.pop(0)
    while body and not body[-1].strip():
        body.pop()
    license_text = "\n".join(" " + line if line.strip() else " ." for line in body)
    return (
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: Pelmarin\n"
        f"Upstream-Contact: {maintainer}\n"
        "\n"
        "Files: *\n"
        f"Copyright: {holder}\n"
        "License: Expat\n"
        "\n"
        "License: Expat\n"
        f"{license_text}\n"
    )


def main(argv):
    if len(argv) == 8 and argv[1] == "changelog":
        text = changelog(argv[2], argv[3], argv[4], argv[5], argv[6])
        # No file name and no time in the gzip header; maximum compression.
        with open(argv[7], "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9,
                               mtime=0) as gz:
                gz.write(text.encode("utf-8"))
        return 0
    if len(argv) == 5 and argv[1] == "copyright":
        with open(argv[4], "w", encoding="utf-8") as f:
            f.write(copyright_file(argv[2], argv[3]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
