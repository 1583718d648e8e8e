#!/usr/bin/env python3
"""Checks who includes whom, and what each target exports.

Every #include of the system's code, the platform's layers, the tests, the
benchmarks and the tools is resolved to a file of the source tree (or left
alone when it names none: a library's header). The rules:

- platform code never includes system code (vcam-core, camera-extension, desktop);
- camera-extension never includes vcam-core, desktop or platform/room;
- vcam-core never includes desktop or platform/shell;
- desktop never includes platform/coremedia;
- a header of another layer must be one that layer exports; the headers of a
  test-only seam (a target named *_testing) are for tests, benchmarks and tools.

It also reads every target's include directories as the build has them: no
target may have the source tree's root, and only a layer's own targets may
have a folder inside that layer.

Usage: check_layering.py <source dir> <public-headers.txt> <include-directories.txt>
Prints one line per fault, naming file and line, and exits 1 when there is any.
"""

import os
import re
import sys

SCANNED = ("platform", "vcam-core", "camera-extension", "desktop", "tests", "bench", "tools")
SKIPPED = {"node_modules", ".deps", "build", ".git"}
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".mm")
SYSTEM_LAYERS = ("vcam-core", "camera-extension", "desktop")
CONSUMERS = ("tests", "bench", "tools")

# (includer, included) pairs that never may meet, with the reason printed.
FORBIDDEN = [
    (lambda s: s.startswith("platform/"), lambda t: t in SYSTEM_LAYERS, "platform code includes system code"),
    (lambda s: s == "camera-extension", lambda t: t in ("vcam-core", "desktop", "platform/room"),
     "the camera extension shares only platform layers with the desktop side"),
    (lambda s: s == "vcam-core", lambda t: t in ("desktop", "platform/shell"), "vcam-core never reaches the desktop shell"),
    (lambda s: s == "desktop", lambda t: t == "platform/coremedia", "the desktop reaches the camera only through vcam-core"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(path):
    """The layer a source-tree path belongs to: platform/<name>, a system folder, or a consumer folder."""
    parts = path.split("/")
    if parts[0] == "platform":
        return "platform/" + parts[1] if len(parts) > 2 else None
    if parts[0] in SYSTEM_LAYERS or parts[0] in CONSUMERS:
        return parts[0]
    return None


def layer_of_text(text):
    """The layer an include's text names when no file of the tree matches it (yet)."""
    parts = text.split("/")
    if parts[0] == "vcam_core":
        return "vcam-core"
    if len(parts) > 2 and parts[0] == "platform":
        return "platform/" + parts[1]
    if parts[0] in SYSTEM_LAYERS and len(parts) > 1:
        return parts[0]
    return None


def is_product(layer):
    return layer is not None and layer not in CONSUMERS


def source_files(root):
    for top in SCANNED:
        for directory, subdirectories, files in os.walk(os.path.join(root, top)):
            subdirectories[:] = sorted(d for d in subdirectories if d not in SKIPPED and not d.startswith("build"))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root)


def read_public_headers(path, root):
    """include text -> (real path in the tree, whether only tests may use it)"""
    exported = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            target, text, real = line.split("|")
            exported[text] = (os.path.relpath(real, root), target.endswith("_testing"))
    return exported


class Resolver:
    def __init__(self, root, files, exported):
        self.root = root
        self.files = set(files)
        self.exported = exported
        self.by_suffix = {}
        for f in files:
            parts = f.split("/")
            for i in range(len(parts)):
                self.by_suffix.setdefault("/".join(parts[i:]), []).append(f)

    def resolve(self, includer, quoted, text):
        if quoted:
            beside = os.path.normpath(os.path.join(os.path.dirname(includer), text))
            if beside in self.files:
                return beside
        if text in self.exported:
            return self.exported[text][0]
        if text in self.files:
            return text
        candidates = self.by_suffix.get(text, [])
        return candidates[0] if candidates else None


def check_includes(root, exported):
    files = list(source_files(root))
    resolver = Resolver(root, files, exported)
    public = {real: testing for real, testing in exported.values()}
    faults = []
    for path in files:
        source_layer = layer_of(path)
        if source_layer is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as lines:
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quoted, text = match.group(1) == '"', match.group(2)
                target = resolver.resolve(path, quoted, text)
                target_layer = layer_of(target) if target else layer_of_text(text)
                if target_layer is None or target_layer == source_layer:
                    continue
                where = f"{path}:{number}: {line.strip()}"
                for includer, included, reason in FORBIDDEN:
                    if includer(source_layer) and included(target_layer):
                        faults.append(f"{where}: {reason} ({source_layer} -> {target_layer})")
                if target and is_product(target_layer):
                    if target not in public:
                        faults.append(f"{where}: {target} is private to {target_layer}")
                    elif public[target] and is_product(source_layer):
                        faults.append(f"{where}: {target} is for tests only")
    return faults


def check_include_directories(root, listing):
    root = os.path.realpath(root)
    faults = []
    with open(listing, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            target, source_dir, kind, directory = line.split("|", 3)
            if "$<" in directory or not os.path.isabs(directory):
                continue
            directory = os.path.realpath(directory)
            if directory == root:
                faults.append(f"target {target}: {kind} holds the source tree's root {directory}: "
                              "export the layer's public headers with quillane_public_headers")
                continue
            if os.path.commonpath([root, directory]) != root:
                continue
            directory_layer = layer_of(os.path.relpath(directory, root) + "/.")
            own_layer = layer_of(os.path.relpath(os.path.realpath(source_dir), root) + "/.")
            if is_product(directory_layer) and directory_layer != own_layer:
                faults.append(f"target {target}: {kind} holds {directory}, inside {directory_layer}: "
                              "reach a layer through its exported headers or a *_testing seam")
    return faults


def main(argv):
    if len(argv) != 4:
        print("usage: check_layering.py <source dir> <public-headers.txt> <include-directories.txt>", file=sys.stderr)
        return 2
    root, headers, directories = argv[1:]
    faults = check_includes(root, read_public_headers(headers, root)) + check_include_directories(root, directories)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    print("layers respected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
