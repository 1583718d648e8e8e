#!/usr/bin/env python3
"""Writes a release archive (gzip tar of Zelvora.app) for the update tests.
Usage: make_release.py OUT VERSION [KIND [EXECUTABLE]]. KIND is "good" (default),
a well-formed bundle with links inside it, odd modes or a read-only folder
("links", "modes", "locked"), or a fault: "older" (the bundle's Info.plist says
1.0.0 whatever VERSION is), "locked-older" (both),
"dotdot", "absolute", "escaping-link", "link-chain", "later-link",
"hardlink-missing", "hardlink-folder", "hardlink-symlink", "device",
"other-product" (another CFBundleIdentifier), "deep", "deep-link", "long-path", "long-link"
(beyond what a bundle needs), "sparse" (two files of 600 KiB stored as holes).
EXECUTABLE, when given, is the bundle's program instead of a small script."""

import io
import os
import subprocess
import sys
import tarfile
import tempfile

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


def info_plist(version):
    identifier = "io.example.other" if kind == "other-product" else "io.quillane.desktop"
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            f"<key>CFBundleExecutable</key><string>Zelvora</string><key>CFBundleIdentifier</key><string>{identifier}</string>"
            f"<key>CFBundleShortVersionString</key><string>{version}</string></dict></plist>\n")


# An older release offered under a newer version carries its own version.
bundle_version = "1.0.0" if kind.endswith("older") else version

if kind == "sparse":
    # Only tar writes sparse entries: the bundle is made on disk and archived whole.
    with tempfile.TemporaryDirectory() as folder:
        contents = os.path.join(folder, "Zelvora.app", "Contents")
        os.makedirs(os.path.join(contents, "MacOS"))
        for name, content in (("version", version), ("Info.plist", info_plist(bundle_version))):
            with open(os.path.join(contents, name), "w") as file:
                file.write(content)
        for hole in ("hole-1", "hole-2"):
            with open(os.path.join(contents, hole), "w") as file:
                file.truncate(600 << 10)
        subprocess.run(["tar", "--sparse", "--format=gnu", "-czf", out, "-C", folder, "Zelvora.app"], check=True)
    sys.exit(0)

with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
    add(tar, "Zelvora.app", tarfile.DIRTYPE, mode=0o755)
    add(tar, "Zelvora.app/Contents", tarfile.DIRTYPE, mode=0o755)
    add_file(tar, "Zelvora.app/Contents/version", version)
    add_file(tar, "Zelvora.app/Contents/Info.plist", info_plist(bundle_version))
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
    elif kind == "links":
        add(tar, "Zelvora.app/Contents/Resources", tarfile.DIRTYPE, mode=0o755)
        add(tar, "Zelvora.app/Contents/Resources/up", tarfile.SYMTYPE, linkname="../..")
        add(tar, "Zelvora.app/Contents/Resources/through", tarfile.SYMTYPE, linkname="up/Contents/MacOS/current")
        add(tar, "Zelvora.app/Contents/Resources/version", tarfile.LNKTYPE, linkname="Zelvora.app/Contents/version")
    elif kind == "modes":
        add_file(tar, "Zelvora.app/Contents/MacOS/setuid", "x", 0o4755)
        add_file(tar, "Zelvora.app/Contents/MacOS/setgid", "x", 0o2775)
        add_file(tar, "Zelvora.app/Contents/open", "x", 0o777)
        add(tar, "Zelvora.app/Contents/sticky", tarfile.DIRTYPE, mode=0o1777)
    elif kind.startswith("locked"):
        add(tar, "Zelvora.app/Contents/Locked", tarfile.DIRTYPE, mode=0o500)
        add_file(tar, "Zelvora.app/Contents/Locked/file", "x", 0o444)
    elif kind == "link-chain":
        add(tar, "Zelvora.app/Contents/Resources", tarfile.DIRTYPE, mode=0o755)
        add(tar, "Zelvora.app/Contents/Resources/up", tarfile.SYMTYPE, linkname="../..")
        add(tar, "Zelvora.app/Contents/Resources/esc", tarfile.SYMTYPE, linkname="up/../../../victim.txt")
    elif kind == "later-link":
        add(tar, "Zelvora.app/Contents/Resources", tarfile.DIRTYPE, mode=0o755)
        add(tar, "Zelvora.app/Contents/Resources/esc", tarfile.SYMTYPE, linkname="to/../../victim.txt")
        add(tar, "Zelvora.app/Contents/Resources/to", tarfile.SYMTYPE, linkname="../..")
    elif kind == "hardlink-missing":
        add(tar, "Zelvora.app/Contents/passwd", tarfile.LNKTYPE, linkname="Zelvora.app/Contents/missing")
    elif kind == "hardlink-folder":
        add(tar, "Zelvora.app/Contents/folder", tarfile.LNKTYPE, linkname="Zelvora.app/Contents")
    elif kind == "hardlink-symlink":
        add(tar, "Zelvora.app/Contents/link", tarfile.LNKTYPE, linkname="Zelvora.app/Contents/MacOS/current")
    elif kind == "device":
        add(tar, "Zelvora.app/Contents/null", tarfile.CHRTYPE, devmajor=1, devminor=3)
    elif kind == "deep":
        add_file(tar, "Zelvora.app/Contents/" + "d/" * 80 + "file", "deep")
    elif kind == "long-path":
        add_file(tar, "Zelvora.app/Contents/" + "/".join(["a" * 220] * 5), "long")
    elif kind == "deep-link":
        add(tar, "Zelvora.app/Contents/deep", tarfile.SYMTYPE, linkname="d/" * 80 + "file")
    elif kind == "long-link":
        add(tar, "Zelvora.app/Contents/long", tarfile.SYMTYPE, linkname="./" * 600 + "version")
    elif kind not in ("good", "older", "other-product"):
        sys.exit(f"unknown kind {kind}")
