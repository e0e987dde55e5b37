#!/usr/bin/env python3
"""Runs scripts/testdepcheck on small planted trees and on the real one."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "testdepcheck")

# A core library, a test package beside it with its library, proto and
# program, tests that use both, and the tool that links every package.
BASE_FILES = {
    "rpc/core/CMakeLists.txt":
        "zb_library(rpc_core SRCS core.cc DEPS zb_platform)\n"
        "zb_test(rpc_core_test SRCS core_test.cc DEPS rpc_core rpc_rpctesting)\n",
    "rpc/core/core.h": "",
    "rpc/core/core.cc": '#include "rpc/core/core.h"\n',
    "rpc/core/core_test.cc": '#include "rpc/core/core.h"\n#include "rpc/rpctesting/svc.h"\n',
    "rpc/rpctesting/CMakeLists.txt":
        "zb_proto_library(rpc_rpctesting_proto TESTONLY PROTO_ROOT testdata PROTOS t/svc.proto)\n"
        "zb_library(rpc_rpctesting SRCS svc.cc DEPS rpc_core rpc_rpctesting_proto TESTONLY)\n"
        "add_executable(rpc_testserver main.cc)\n"
        "target_link_libraries(rpc_testserver PRIVATE rpc_rpctesting rpc_core)\n",
    "rpc/rpctesting/svc.h": '#include "rpc/core/core.h"\n',
    "rpc/rpctesting/svc.cc": '#include "rpc/rpctesting/svc.h"\n',
    "rpc/rpctesting/main.cc": '#include "rpc/rpctesting/svc.h"\n',
    "rpc/rpctesting/testdata/t/svc.proto": 'syntax = "proto3";\n',
    "cmd/tool/CMakeLists.txt":
        "get_property(ZB_ALL_LIBS GLOBAL PROPERTY ZB_ALL_LIBS)\n"
        "add_executable(tool main.cc)\n"
        "target_link_libraries(tool PRIVATE ${ZB_ALL_LIBS})\n",
    "cmd/tool/main.cc": '#include "rpc/core/core.h"\n',
}


class TestDepCheck(unittest.TestCase):
    def run_check(self, changes):
        root = tempfile.mkdtemp(prefix="testdepcheck")
        try:
            files = dict(BASE_FILES)
            files.update(changes)
            for rel, text in files.items():
                if text is None:
                    continue
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True,
                               timeout=60)
            return p.returncode, p.stderr
        finally:
            shutil.rmtree(root)

    def test_clean_tree_passes(self):
        rc, err = self.run_check({})
        self.assertEqual(rc, 0, err)

    def test_planted_dependencies_fail(self):
        cases = [
            ("library names a test library",
             {"rpc/core/CMakeLists.txt":
                  "zb_library(rpc_core SRCS core.cc DEPS zb_platform rpc_rpctesting)\n"},
             "rpc_core: production target depends on the test target rpc_rpctesting"),
            ("library names a test schema",
             {"rpc/core/CMakeLists.txt":
                  "zb_library(rpc_core SRCS core.cc DEPS rpc_rpctesting_proto)\n"},
             "depends on the test target rpc_rpctesting_proto"),
            ("the tool names a test library",
             {"cmd/tool/CMakeLists.txt":
                  "add_executable(tool main.cc)\n"
                  "target_link_libraries(tool PRIVATE rpc_core rpc_rpctesting)\n"},
             "tool: production target depends on the test target rpc_rpctesting"),
            ("the tool names a test",
             {"cmd/tool/CMakeLists.txt":
                  "add_executable(tool main.cc)\n"
                  "target_link_libraries(tool PRIVATE rpc_core_test)\n"},
             "depends on the test target rpc_core_test"),
            ("test package library not TESTONLY",
             {"rpc/rpctesting/CMakeLists.txt":
                  "zb_library(rpc_rpctesting SRCS svc.cc DEPS rpc_core)\n"},
             "rpc_rpctesting: a library of a test package must be TESTONLY"),
            ("production source includes a test header",
             {"rpc/core/core.cc": '#include "rpc/core/core.h"\n#include "rpc/rpctesting/svc.h"\n'},
             'rpc/core/core.cc:2: production code includes the test header "rpc/rpctesting/svc.h"'),
            ("production header includes the test kit",
             {"rpc/core/core.h": '#include "testing/testutil.h"\n'},
             'rpc/core/core.h:1: production code includes the test header'),
        ]
        for what, changes, want in cases:
            with self.subTest(what):
                rc, err = self.run_check(changes)
                self.assertEqual(rc, 1, err)
                self.assertIn(want, err)

    def test_tests_and_test_programs_may_use_test_packages(self):
        rc, err = self.run_check({
            "rpc/core/CMakeLists.txt":
                "zb_library(rpc_core SRCS core.cc DEPS zb_platform)\n"
                "zb_test(rpc_core_test SRCS core_test.cc DEPS rpc_core rpc_rpctesting)\n"
                "zb_bench(rpc_core_bench SRCS core_bench.cc DEPS rpc_rpctesting)\n"
                "zb_fuzz(rpc_core_fuzz SRCS core_fuzz.cc DEPS rpc_rpctesting CORPUS c)\n",
            "rpc/core/core_bench.cc": '#include "rpc/rpctesting/svc.h"\n',
            "rpc/core/core_fuzz.cc": '#include "rpc/rpctesting/svc.h"\n',
            "rpc/core/core_testutil.h": '#include "rpc/rpctesting/svc.h"\n',
        })
        self.assertEqual(rc, 0, err)

    def test_real_tree_passes(self):
        p = subprocess.run([sys.executable, CHECK, ROOT], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    unittest.main()
