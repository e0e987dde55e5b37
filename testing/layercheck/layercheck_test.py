#!/usr/bin/env python3
"""Runs scripts/layercheck on small planted trees and on the real one."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "layercheck")

# Every tree holds these; each case adds one file.
BASE_FILES = {
    "platform/fmt.h": "",
    "base/flag/flag.h": '#include "platform/fmt.h"\n',
    "api/zunderby/rpc/status.proto": 'syntax = "proto3";\n',
    "records/processinfo/proto/perftools/tracing/proto/process_info.proto": 'syntax = "proto3";\n',
    "records/recordio/recordio.h": "",
    "tracing/trace/trace.h": '#include "records/recordio/recordio.h"\n',
    "client/logging/logging.h": '#include "api/zunderby/logging/v2/loggingpb/logging_client.h"\n',
    "api/zunderby/logging/v2/loggingpb/logging_client.h": '#include "platform/grpc/client.h"\n',
    "testing/testutil.h": '#include "cmd/tailwick/main.h"\n',
}


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class LayerCheckTest(unittest.TestCase):
    def plant(self, extra):
        root = tempfile.mkdtemp(prefix="layercheck")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "docs"))
        shutil.copy(os.path.join(ROOT, "docs", "ARCHITECTURE.md"), os.path.join(root, "docs"))
        for rel, text in {**BASE_FILES, **extra}.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def test_clean_tree_passes(self):
        r = run(self.plant({}))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_includes_that_point_up_fail(self):
        cases = [
            # (file, its text, what the report names)
            ("platform/bad.cc", '#include "base/flag/flag.h"\n',
             'platform/bad.cc:1: includes "base/flag/flag.h"'),
            ("base/status/status.cc", '#include "zunderby/rpc/status.pb.h"\n',
             'includes "zunderby/rpc/status.pb.h" (api/'),
            # records below tracing: the order the global process id move made true
            ("records/binarylog/binarylog.cc", '\n#include "tracing/trace/trace.h"\n',
             'records/binarylog/binarylog.cc:2: includes "tracing/trace/trace.h"'),
            ("api/zunderby/logging/v2/loggingpb/x.cc", '#include "client/logging/logging.h"\n',
             'includes "client/logging/logging.h"'),
            ("api/zunderby/logging/v2/loggingrpc/y.h", '#include "cmd/tailwick/main.h"\n',
             'includes "cmd/tailwick/main.h"'),
            ("env/netmon/netmon.h", '#include "testing/testutil.h"\n',
             "only tests may include testing/"),
            ("newgroup/x.h", "", "newgroup/x.h: not in the layer table"),
        ]
        for rel, text, want in cases:
            with self.subTest(rel=rel):
                r = run(self.plant({rel: text}))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(want, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 2, r.stderr)  # the one fault and the total

    def test_allowed_includes_pass(self):
        cases = [
            ("tracing/trace/span.cc", '#include "perftools/tracing/proto/process_info.pb.h"\n'),
            ("cmd/tailwick/main.cc", '#include "client/logging/logging.h"\n'),
            ("env/netmon/netmon_test.cc", '#include "testing/testutil.h"\n'),
            ("client/x/testdata/fake.cc", '#include "testing/testutil.h"\n'),
            ("rpc/rpctesting/world.h", '#include "testing/testutil.h"\n'),
            ("api/zunderby/logging/v2/loggingrpc/z.cc", '#include "rpc/core/call.h"\n'),
            ("base/x/x.cc", '#include <grpcpp/grpcpp.h>\n#include "absl/strings/ascii.h"\n'),
        ]
        for rel, text in cases:
            with self.subTest(rel=rel):
                r = run(self.plant({rel: text}))
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_missing_table_is_an_error(self):
        root = self.plant({})
        with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w") as f:
            f.write("# no table\n")
        r = run(root)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no layer table", r.stderr)

    def test_the_tree_passes(self):
        r = run(ROOT)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
