#!/usr/bin/env python3
"""Runs scripts/depcheck on small planted trees and on the real one."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "depcheck")

PLATFORM_LISTS = """\
set(ZB_PLATFORM_FACILITIES platform_gzip)
set(platform_gzip_STEMS gzip)
zb_library(zb_platform SRCS ${ZB_PLATFORM_SRCS} DEPS absl::time)
foreach(fac IN LISTS ZB_PLATFORM_FACILITIES)
  zb_library(${fac} SRCS ${${fac}_SRCS} DEPS zb_platform ${${fac}_LIBS})
endforeach()
# The gzip test checks errors too.
set(platform_gzip_test_EXTRA zb_platform)
"""

FLAG_LISTS = """\
set(FLAG_DEPS zb_platform)
zb_library(base_flag
  SRCS flag.cc
  DEPS ${FLAG_DEPS} absl::strings  # not ours: never checked
  INIT zb::flag::Init)
foreach(kind short long)
  zb_test(base_flag_${kind}_test SRCS flag_${kind}_test.cc DEPS base_flag)
endforeach()
"""

STATUS_LISTS = """\
# link-only api_zunderby_logging: registers the entry schema the status pages look up
zb_library(base_status
  SRCS status.cc
  DEPS api_zunderby_rpc base_flag api_zunderby_logging)
"""

# Every tree holds these; each case changes or adds files.
BASE_FILES = {
    "platform/CMakeLists.txt": PLATFORM_LISTS,
    "platform/error.h": "",
    "platform/error.cc": '#include "platform/error.h"\n',
    "platform/result.h": '#include "platform/error.h"\n',
    "platform/gzip.h": '#include "platform/result.h"\n',
    "platform/gzip.cc": '#include "platform/gzip.h"\n',
    "platform/gzip_test.cc": '#include "platform/gzip.h"\n#include "platform/error.h"\n',
    "base/flag/CMakeLists.txt": FLAG_LISTS,
    "base/flag/flag.h": '#include "platform/error.h"\n#include "absl/strings/str_cat.h"\n',
    "base/flag/flag_internal.h": '#include "platform/result.h"\n',
    "base/flag/flag.cc": '#include "base/flag/flag.h"\n#include "base/flag/flag_internal.h"\n',
    "base/flag/flag_short_test.cc": '#include "base/flag/flag.h"\n#include "testing/testutil.h"\n',
    "base/flag/flag_long_test.cc": '#include "base/flag/flag.h"\n',
    "base/status/CMakeLists.txt": STATUS_LISTS,
    "base/status/status.cc": '#include "base/flag/flag.h"\n#include "zunderby/rpc/status.pb.h"\n',
    "api/zunderby/rpc/CMakeLists.txt":
        "zb_proto_library(api_zunderby_rpc\n"
        "  PROTOS zunderby/rpc/status.proto zunderby/rpc/code.proto)\n",
    "api/zunderby/rpc/status.proto":
        'syntax = "proto3";\nimport "zunderby/rpc/code.proto";\nimport "google/protobuf/any.proto";\n',
    "api/zunderby/rpc/code.proto": 'syntax = "proto3";\n',
    "api/zunderby/logging/CMakeLists.txt":
        "zb_proto_library(api_zunderby_logging PROTOS zunderby/logging/entry.proto\n"
        "  DEPS api_zunderby_rpc)\n",
    "api/zunderby/logging/entry.proto":
        'syntax = "proto3";\n\nimport public "zunderby/rpc/status.proto";\n',
    "testing/testutil.h": "",
    "base/locked/CMakeLists.txt": "zb_library(base_locked DEPS zb_platform)\n",
    "base/locked/locked.h": '#include "platform/result.h"\n',
    "cmd/tool/CMakeLists.txt":
        "get_property(ZB_ALL_LIBS GLOBAL PROPERTY ZB_ALL_LIBS)\n"
        "zb_test(cmd_tool_startup_test SRCS startup_test.cc DEPS ${ZB_ALL_LIBS})\n",
    "cmd/tool/startup_test.cc": '#include "base/flag/flag.h"\n#include "platform/gzip.h"\n',
}


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class DepCheckTest(unittest.TestCase):
    def plant(self, changes):
        root = tempfile.mkdtemp(prefix="depcheck")
        self.addCleanup(shutil.rmtree, root)
        for rel, text in {**BASE_FILES, **changes}.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def test_clean_tree_passes(self):
        r = run(self.plant({}))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_test_only_libraries_may_use_the_test_kit(self):
        r = run(self.plant({
            "base/flag/CMakeLists.txt": FLAG_LISTS + "zb_library(base_flagfix SRCS fix.cc TESTONLY)\n",
            "base/flag/fix.cc": '#include "testing/testutil.h"\n'}))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_faults_are_named(self):
        cases = [
            # (what, the changed files, what the one report says)
            ("missing dependency of a source",
             {"base/status/status.cc": BASE_FILES["base/status/status.cc"]
              + '#include "platform/result.h"\n'},
             'base/status/CMakeLists.txt:2: target base_status: base/status/status.cc:3 '
             'includes "platform/result.h" of zb_platform, which its DEPS do not name'),
            ("missing dependency of a header beside a source",
             {"base/flag/flag_internal.h": '#include "zunderby/rpc/code.pb.h"\n'},
             'target base_flag: base/flag/flag_internal.h:1 includes "zunderby/rpc/code.pb.h" '
             'of api_zunderby_rpc, which its DEPS do not name'),
            ("missing dependency of a target made in a loop",
             {"base/flag/flag_long_test.cc": BASE_FILES["base/flag/flag_long_test.cc"]
              + '#include "base/status/status.h"\n'},
             'base/flag/CMakeLists.txt:7: target base_flag_long_test: base/flag/flag_long_test.cc:2 '
             'includes "base/status/status.h" of base_status'),
            ("missing dependency of a platform test",
             {"platform/CMakeLists.txt": PLATFORM_LISTS.replace(
                 "set(platform_gzip_test_EXTRA zb_platform)\n", "")},
             'target platform_gzip_test: platform/gzip_test.cc:2 includes "platform/error.h" '
             'of zb_platform'),
            ("missing schema import",
             {"api/zunderby/logging/CMakeLists.txt":
                  "zb_proto_library(api_zunderby_logging PROTOS zunderby/logging/entry.proto)\n"},
             'target api_zunderby_logging: api/zunderby/logging/entry.proto:3 includes '
             '"zunderby/rpc/status.proto" of api_zunderby_rpc, which its DEPS do not name'),
            ("dependency never included",
             {"base/flag/CMakeLists.txt": FLAG_LISTS.replace(
                 "set(FLAG_DEPS zb_platform)", "set(FLAG_DEPS zb_platform api_zunderby_rpc)")},
             'base/flag/CMakeLists.txt:2: target base_flag: DEPS name api_zunderby_rpc, '
             'which none of its files includes'),
            ("dependency of a header-only library never included",
             {"base/locked/locked.h": ""},
             "base/locked/CMakeLists.txt:1: target base_locked: DEPS name zb_platform, which "
             "none of its files includes"),
            ("schema no target lists",
             {"base/status/status.cc": BASE_FILES["base/status/status.cc"]
              + '#include "zunderby/rpc/nope.pb.h"\n'},
             'base/status/status.cc:3 includes "zunderby/rpc/nope.pb.h", which no target owns '
             '(no zb_proto_library lists zunderby/rpc/nope.proto)'),
            ("test kit outside tests",
             {"base/flag/flag.cc": '#include "base/flag/flag.h"\n#include "testing/testutil.h"\n'},
             'target base_flag: base/flag/flag.cc:2 includes "testing/testutil.h", which no '
             'target owns (the test kit is for tests only)'),
            ("marker on an included dependency",
             {"base/status/CMakeLists.txt": "# link-only base_flag: its Init\n" + STATUS_LISTS},
             "base/status/CMakeLists.txt:3: target base_status: base_flag is marked link-only "
             "but is included"),
            ("marker on no dependency",
             {"base/status/CMakeLists.txt": STATUS_LISTS.replace(" api_zunderby_logging)", ")")},
             "target base_status: the link-only marker names api_zunderby_logging, which its "
             "DEPS do not name"),
        ]
        for what, changes, want in cases:
            with self.subTest(what):
                r = run(self.plant(changes))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(want, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 2, r.stderr)  # the one fault and the total

    def test_marker_without_a_reason_does_not_count(self):
        r = run(self.plant({"base/status/CMakeLists.txt": STATUS_LISTS.replace(
            ": registers the entry schema the status pages look up", "")}))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("target base_status: line 1: a link-only marker needs a target and a reason",
                      r.stderr)
        self.assertIn("DEPS name api_zunderby_logging, which none of its files includes", r.stderr)

    def test_the_tree_passes(self):
        r = run(ROOT)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
