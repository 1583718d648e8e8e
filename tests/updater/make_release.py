#!/usr/bin/env python3
"""Writes a release archive (gzip tar of Zelvora.app) for the update tests.
Usage: make_release.py OUT VERSION [KIND [EXECUTABLE]]. KIND is "good" (default)
or a fault: "dotdot", "absolute", "escaping-link", "device". EXECUTABLE, when
given, is the bundle's program instead of a small script."""

import io
import sys
import tarfile

out, version = sys.argv[1], sys.argv[2]
kind = sys.argv[3] if len(sys.argv) > 3 else "good"
executable = sys.argv[4] if len(sys.argv) > 4 else None


def add_file(tar, name, content, mode=0o644):
    data = content.encode()
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def add(tar, name, type, **fields):
    info = tarfile.TarInfo(name)
    info.type = type
    for key, value in fields.items():
        setattr(info, key, value)
    tar.addfile(info)


with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
    add(tar, "Zelvora.app", tarfile.DIRTYPE, mode=0o755)
    add(tar, "Zelvora.app/Contents", tarfile.DIRTYPE, mode=0o755)
    add_file(tar, "Zelvora.app/Contents/version", version)
    if executable:
        tar.add(executable, "Zelvora.app/Contents/MacOS/Zelvora")
    else:
        add_file(tar, "Zelvora.app/Contents/MacOS/Zelvora", "#!/bin/sh\necho " + version + "\n", 0o755)
    add(tar, "Zelvora.app/Contents/MacOS/current", tarfile.SYMTYPE, linkname="../version")
    if kind == "dotdot":
        add_file(tar, "Zelvora.app/../../planted", "planted")
    elif kind == "absolute":
        add_file(tar, "/tmp/planted-by-release", "planted")
    elif kind == "escaping-link":
        add(tar, "Zelvora.app/Contents/escape", tarfile.SYMTYPE, linkname="../../..")
        add_file(tar, "Zelvora.app/Contents/escape/planted", "planted")
    elif kind == "device":
        add(tar, "Zelvora.app/Contents/null", tarfile.CHRTYPE, devmajor=1, devminor=3)
    elif kind != "good":
        sys.exit(f"unknown kind {kind}")
