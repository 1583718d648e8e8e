#!/usr/bin/env python3
"""Stand-ins for the macOS system programs the desktop runs: plutil, ditto,
open, hdiutil and sw_vers. One file; the program is chosen by the name it was
started under. Paths given as arguments are paths of the macOS view and resolve
under PLATFORM_SYSROOT (default "/"), as the desktop's own paths do."""

import os
import plistlib
import shutil
import subprocess
import sys

ROOT = os.environ.get("PLATFORM_SYSROOT") or "/"


def host(path):
    if os.path.isabs(path):
        return os.path.join(ROOT, path.lstrip("/"))
    return path


def fail(program, message, status=1):
    print(f"{program}: {message}", file=sys.stderr)
    return status


def plutil(args):
    # plutil -extract KEYPATH raw -o - FILE
    if len(args) != 6 or args[0] != "-extract" or args[2] != "raw" or args[3:5] != ["-o", "-"]:
        return fail("plutil", "usage: plutil -extract KEYPATH raw -o - FILE")
    key_path, file = args[1], args[5]
    try:
        with open(host(file), "rb") as f:
            value = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError) as e:
        return fail("plutil", f"{file}: {e}")
    for key in key_path.split("."):
        if isinstance(value, dict) and key in value:
            value = value[key]
        elif isinstance(value, list) and key.isdigit() and int(key) < len(value):
            value = value[int(key)]
        else:
            print(f"Could not extract value, error: No value at that key path or invalid key path: {key_path}",
                  file=sys.stderr)
            return 1
    if isinstance(value, bool):
        text = "true" if value else "false"
    elif isinstance(value, (str, int, float)):
        text = str(value)
    else:
        return fail("plutil", f"{key_path} is not a raw value")
    sys.stdout.write(text + "\n")
    return 0


def ditto(args):
    # ditto SRC DST: a folder's content is merged into DST, modes, times and links kept.
    if len(args) != 2:
        return fail("ditto", "usage: ditto SRC DST")
    source, destination = host(args[0]), host(args[1])
    try:
        if os.path.isdir(source) and not os.path.islink(source):
            shutil.copytree(source, destination, symlinks=True, dirs_exist_ok=True)
            shutil.copystat(source, destination)
        else:
            shutil.copy2(source, destination, follow_symlinks=False)
    except (OSError, shutil.Error) as e:
        return fail("ditto", str(e))
    return 0


def hand_to_opener(target):
    opener = os.environ.get("PLATFORM_OPENER", "xdg-open")
    try:
        subprocess.Popen([opener, target], stdin=subprocess.DEVNULL, start_new_session=True)
    except OSError as e:
        return fail("open", f"{opener}: {e}")
    return 0


def start_bundle(bundle):
    executable = None
    try:
        with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
            executable = plistlib.load(f).get("CFBundleExecutable")
    except (OSError, plistlib.InvalidFileException, ValueError):
        pass
    if not executable:
        executable = os.path.splitext(os.path.basename(bundle.rstrip("/")))[0]
    program = os.path.join(bundle, "Contents", "MacOS", executable)
    try:
        subprocess.Popen([program], stdin=subprocess.DEVNULL, start_new_session=True)
    except OSError as e:
        return fail("open", f"{program}: {e}")
    return 0


def open_(args):
    # open [-n] [-R] PATH|URL
    reveal = False
    rest = []
    for arg in args:
        if arg == "-n":
            pass  # every start here is a new instance
        elif arg == "-R":
            reveal = True
        else:
            rest.append(arg)
    if len(rest) != 1:
        return fail("open", "usage: open [-n] [-R] PATH|URL")
    target = rest[0]
    if ":" in target.split("/", 1)[0]:
        return hand_to_opener(target)
    path = host(target)
    if not os.path.exists(path):
        return fail("open", f"The file {target} does not exist.")
    if reveal:
        return hand_to_opener(os.path.dirname(path.rstrip("/")) or "/")
    if path.rstrip("/").endswith(".app") and os.path.isdir(path):
        return start_bundle(path)
    return hand_to_opener(path)


def hdiutil(args):
    # hdiutil detach [-quiet] VOLUME: a folder under /Volumes stands in for a mounted image.
    quiet = "-quiet" in args
    rest = [a for a in args if a != "-quiet"]
    if len(rest) != 2 or rest[0] != "detach":
        return fail("hdiutil", "usage: hdiutil detach [-quiet] VOLUME")
    volume = os.path.normpath(rest[1])
    if os.path.dirname(volume) != "/Volumes" or os.path.basename(volume) in ("", ".", ".."):
        return fail("hdiutil", f"{rest[1]} is not a volume")
    path = host(volume)
    try:
        if os.path.ismount(path):
            subprocess.run(["umount", path], check=True)
            os.rmdir(path)
        else:
            shutil.rmtree(path)
    except (OSError, subprocess.CalledProcessError) as e:
        return fail("hdiutil", f"couldn't detach {volume}: {e}")
    if not quiet:
        print(f'"{volume}" ejected.')
    return 0


def sw_vers(args):
    try:
        with open(host("/System/Library/CoreServices/SystemVersion.plist"), "rb") as f:
            version = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError) as e:
        return fail("sw_vers", str(e))
    if args == ["-productVersion"]:
        print(version.get("ProductVersion", ""))
    elif not args:
        print(f"ProductName:\t{version.get('ProductName', '')}")
        print(f"ProductVersion:\t{version.get('ProductVersion', '')}")
    else:
        return fail("sw_vers", "usage: sw_vers [-productVersion]")
    return 0


PROGRAMS = {"plutil": plutil, "ditto": ditto, "open": open_, "hdiutil": hdiutil, "sw_vers": sw_vers}

if __name__ == "__main__":
    name = os.path.basename(sys.argv[0])
    if name not in PROGRAMS:
        sys.exit(fail("programs.py", f"start me as one of {', '.join(PROGRAMS)}"))
    sys.exit(PROGRAMS[name](sys.argv[1:]))
