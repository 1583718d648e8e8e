"""The layering check on small trees: each rule broken once, and what stays allowed."""

import os
import tempfile
import unittest

import check_layering

# Files of the small tree, and the headers its layers export (text -> path, for tests only).
TREE = [
    "platform/url/url.h",
    "platform/url/internal.h",
    "platform/room/room.h",
    "platform/room/engine.h",
    "platform/coremedia/media.h",
    "vcam-core/include/vcam_core/vcam.h",
    "vcam-core/src/sink/qlvc_sink.h",
    "camera-extension/CameraProvider.h",
]
EXPORTED = [
    ("platform_url", "platform/url/url.h", "platform/url/url.h"),
    ("platform_room", "platform/room/room.h", "platform/room/room.h"),
    ("platform_room_testing", "platform/room/engine.h", "platform/room/engine.h"),
    ("platform_coremedia", "platform/coremedia/media.h", "platform/coremedia/media.h"),
    ("vcam_core", "vcam_core/vcam.h", "vcam-core/include/vcam_core/vcam.h"),
    ("io_quillane_desktop_camera", "camera-extension/CameraProvider.h", "camera-extension/CameraProvider.h"),
]

# (including file, include line, what the fault says; None: allowed)
INCLUDES = [
    ("platform/log/log.cpp", "#include <vcam_core/vcam.h>", "platform code includes system code"),
    ("platform/room/room.cpp", "#include <camera-extension/CameraProvider.h>", "platform code includes system code"),
    ("platform/shell/shell.cpp", "#include <desktop/tray.h>", "platform code includes system code"),
    ("camera-extension/main.cpp", "#include <platform/room/room.h>", "camera extension shares only platform layers"),
    ("camera-extension/main.cpp", "#include <vcam_core/vcam.h>", "camera extension shares only platform layers"),
    ("camera-extension/main.cpp", "#include <desktop/tray.h>", "camera extension shares only platform layers"),
    ("vcam-core/src/vcam.cpp", "#include <platform/shell/shell.h>", "vcam-core never reaches the desktop shell"),
    ("vcam-core/src/vcam.cpp", "#include <desktop/tray.h>", "vcam-core never reaches the desktop shell"),
    ("desktop/main.cpp", "#include <platform/coremedia/media.h>", "desktop reaches the camera only through vcam-core"),
    ("desktop/main.cpp", "#include <platform/url/internal.h>", "platform/url/internal.h is private to platform/url"),
    ("desktop/main.cpp", "#include <platform/room/engine.h>", "is for tests only"),
    ("tests/unit/url_test.cpp", "#include <platform/url/internal.h>", "is private to platform/url"),
    ("bench/push.cpp", "#include <sink/qlvc_sink.h>", "vcam-core/src/sink/qlvc_sink.h is private to vcam-core"),
    ("tests/unit/sink_test.cpp", '#include "../../vcam-core/src/sink/qlvc_sink.h"', "is private to vcam-core"),
    # allowed
    ("platform/url/url.cpp", "#include <platform/url/internal.h>", None),
    ("platform/url/url.cpp", '#include "internal.h"', None),
    ("camera-extension/main.cpp", "#include <platform/coremedia/media.h>", None),
    ("desktop/main.cpp", "#include <vcam_core/vcam.h>", None),
    ("desktop/main.cpp", "#include <platform/url/url.h>", None),
    ("tests/unit/engine_test.cpp", "#include <platform/room/engine.h>", None),
    ("tools/view.cpp", "#include <platform/coremedia/media.h>", None),
    ("vcam-core/src/vcam.cpp", "#include <fmt/format.h>", None),
]


def write(root, path, text=""):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


class Includes(unittest.TestCase):
    def faults_for(self, path, line):
        with tempfile.TemporaryDirectory() as root:
            for existing in TREE:
                write(root, existing, "#pragma once\n")
            write(root, path, "// first\n// second\n" + line + "\n")
            exported = {text: (real, target.endswith("_testing")) for target, text, real in EXPORTED}
            return check_layering.check_includes(root, exported)

    def test_each_rule_names_file_and_line_and_allowed_includes_pass(self):
        for path, line, expected in INCLUDES:
            with self.subTest(path=path, line=line):
                faults = self.faults_for(path, line)
                if expected is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertTrue(faults[0].startswith(f"{path}:3: {line}"), faults[0])
                    self.assertIn(expected, faults[0])


class IncludeDirectories(unittest.TestCase):
    # (target, its folder, kind, directory; both relative to the tree; expected fault or None)
    CASES = [
        ("platform_shell", "platform/shell", "INTERFACE_INCLUDE_DIRECTORIES", "", "the source tree's root"),
        ("sink_bridge_test", "tests/coremedia", "INCLUDE_DIRECTORIES", "vcam-core/src", "inside vcam-core"),
        ("desktop", "desktop", "INCLUDE_DIRECTORIES", "platform/coremedia", "inside platform/coremedia"),
        ("vcam_core_sink", "vcam-core", "INCLUDE_DIRECTORIES", "vcam-core/src", None),
        ("fake_livekit", "tests/fixtures", "INTERFACE_INCLUDE_DIRECTORIES", "tests/fixtures", None),
        ("platform_log", "platform/log", "INCLUDE_DIRECTORIES", "build/layers/platform_log/private", None),
    ]

    def test_root_and_other_layers_folders_are_refused(self):
        for target, folder, kind, directory, expected in self.CASES:
            with self.subTest(target=target, directory=directory):
                with tempfile.TemporaryDirectory() as root:
                    os.makedirs(os.path.join(root, directory), exist_ok=True)
                    listing = os.path.join(root, "include-directories.txt")
                    write(root, "include-directories.txt",
                          f"{target}|{os.path.join(root, folder)}|{kind}|{os.path.normpath(os.path.join(root, directory))}\n")
                    faults = check_layering.check_include_directories(root, listing)
                    if expected is None:
                        self.assertEqual(faults, [])
                    else:
                        self.assertEqual(len(faults), 1, faults)
                        self.assertIn(f"target {target}", faults[0])
                        self.assertIn(expected, faults[0])


if __name__ == "__main__":
    unittest.main()
