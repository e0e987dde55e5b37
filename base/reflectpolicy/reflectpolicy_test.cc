/*
 * Checks the hash function, the allow-list against readable names, the cached decisions, the
 * diagnostic output and the hook slot. The tests do not call Init, yet the lookups end the process
 * without it, so it must have run beforehand. The decision cache, the refusal counts and the
 * diagnostic switch belong to the whole process and carry over from one test to the next.
 */
#include "base/reflectpolicy/reflectpolicy.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/task/status.pb.h"

namespace zb::reflectpolicy {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Zero padding keeps leading zeros, so the result has 32 digits, which fit in the buffer with the
// terminator.
std::string Hex(const Hash128& h) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h.hi),
                static_cast<unsigned long long>(h.lo));
  return buf;
}

TEST(ReflectPolicy, FNV1a128) {
  // With no bytes to mix in, the result is the offset basis itself.
  EXPECT_EQ(Hex(FNV1a128("")), "6c62272e07bb014262b821756295c58d");
  EXPECT_EQ(Hex(FNV1a128("a")), "d228cb696f1a8caf78912b704e4a8964");
  EXPECT_EQ(Hex(FNV1a128("foobar")), "343e1662793c64bf6f0d3597ba446f18");
}

// The table holds bare hashes; this is the one place that says what they
// name, so a mistyped constant shows here.
TEST(ReflectPolicy, AllowListHashesNameOurPackagesAndFiles) {
  struct Named {
    const char* package;
    const char* caller;
    Kind kind;
  };
  const char* packages[] = {"util/task",
                            "net/proto2/bridge/proto",
                            "net/proto2/proto",
                            "privacy/data_governance/attributes/proto",
                            "storage/quelmar/annotations/proto",
                            "logs/proto/logs_annotations"};
  // Built in the order of the allow-list, because the two are compared index by index: six
  // packages with two callers each, then two message_diff entries, 14 in all.
  std::vector<Named> want;
  for (const char* p : packages) {
    want.push_back({p, "platform/prototext/text.cc", kRuntimeReflection});
    want.push_back({p, "platform/prototext/codec.cc", kRuntimeReflection});
  }
  want.push_back({"util/task", "base/status/status.cc", kMessageDiff});
  want.push_back({"net/proto2/bridge/proto", "base/status/status.cc", kMessageDiff});

  auto list = AllowList();
  ASSERT_EQ(list.size(), want.size());
  std::set<std::string> distinct;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].package, FNV1a128(want[i].package)) << i;
    EXPECT_EQ(list[i].caller_file, FNV1a128(want[i].caller)) << i;
    EXPECT_EQ(list[i].kind, want[i].kind) << i;
    EXPECT_TRUE(PackageAllowed(list[i].package));
    distinct.insert(Hex(list[i].package));
  }
  EXPECT_EQ(distinct.size(), 6u);
  // text.cc appears once for each of the six packages, status.cc only in the two message_diff
  // entries.
  EXPECT_EQ(EntriesForCaller(FNV1a128("platform/prototext/text.cc")).size(), 6u);
  EXPECT_EQ(EntriesForCaller(FNV1a128("base/status/status.cc")).size(), 2u);
  EXPECT_TRUE(EntriesForCaller(FNV1a128("cmd/tailwick/main.cc")).empty());
}

TEST(ReflectPolicy, DecisionPerTypeIsCachedAndInstalled) {
  EXPECT_EQ(PackagePath(util::StatusProto::descriptor()), "util/task");
  const auto* other = google::protobuf::Duration::descriptor();  // package google/protobuf
  // Other tests share the cache, so only the growth is checked. Neither type may have been decided
  // before this point, or the count would rise by less than two.
  const size_t before = CachedDecisions();

  EXPECT_FALSE(UnexportField(util::StatusProto::descriptor(), 0));
  EXPECT_TRUE(UnexportField(other, 0));
  EXPECT_EQ(CachedDecisions(), before + 2);
  // Later inspections, of any field, reuse the decision.
  EXPECT_TRUE(UnexportField(other, 1));
  EXPECT_FALSE(UnexportField(util::StatusProto::descriptor(), 4));
  EXPECT_EQ(CachedDecisions(), before + 2);

  // Init installed the policy into the inspection slot.
  EXPECT_TRUE(FieldHidden(other, 0));
  EXPECT_FALSE(FieldHidden(util::StatusProto::descriptor(), 0));
}

TEST(ReflectPolicy, DiagnosticModeReportsPowersOfTwo) {
  const auto* other = google::protobuf::Duration::descriptor();
  // Innermost first: the runtime's file supplies the kind, and the file after it is the caller
  // that gets reported.
  const Frame refused[] = {{"google/protobuf/generated_message_reflection.cc", 10},
                           {"base/other/user.cc", 7}};
  SetDiagnosticMode(true);
  CaptureStderr();
  std::vector<bool> hidden;
  // All five refusals share one count, which lasts for the process. The expected output needs it
  // to start at zero, so no other test may refuse this same caller and package.
  for (int i = 0; i < 5; ++i) hidden.push_back(UnexportField(other, 0, refused));
  // Allowed packages stay visible whoever asks.
  const bool status_hidden = UnexportField(util::StatusProto::descriptor(), 0, refused);
  const std::string out = GetCapturedStderr();
  // The switch is process-wide, so it is turned off before the checks.
  SetDiagnosticMode(false);

  for (bool h : hidden) EXPECT_TRUE(h);
  EXPECT_FALSE(status_hidden);
  const std::string line =
      "\nPROTO_DEBUG: {\"google/protobuf\", \"base/other/user.cc:7\", runtime_reflection},\n";
  EXPECT_EQ(out, line + line + line);  // counts 1, 2 and 4
}

TEST(ReflectPolicy, DiagnosticModeFindsTheCaller) {
  // A private pool stands for a package with an allow-list entry of its own:
  // there is none for "zz", so everything about it is refused; the caller is
  // the first frame outside the generic users, the kind the frame below it.
  google::protobuf::DescriptorPool pool;
  google::protobuf::FileDescriptorProto f;
  f.set_name("zz/m.proto");
  f.add_message_type()->set_name("M");
  // The descriptor belongs to the pool and dies with it. Diagnostic mode stores no decision, so
  // its address does not stay behind in the cache.
  const auto* m = pool.BuildFile(f)->message_type(0);
  // The walk takes runtime_reflection from the first frame, replaces it with message_diff at the
  // second and stops at cmd/tool/main.cc. The fourth frame is not looked at.
  const Frame frames[] = {{"google/protobuf/x.cc", 1},
                          {"/usr/include/google/protobuf/util/message_differencer.h", 2},
                          {"cmd/tool/main.cc", 3},
                          {"platform/prototext/text.cc", 4}};
  const Frame none[] = {{"google/protobuf/x.cc", 1}};
  SetDiagnosticMode(true);
  CaptureStderr();
  EXPECT_TRUE(UnexportField(m, 0, frames));
  EXPECT_TRUE(UnexportField(m, 0, none));
  const std::string out = GetCapturedStderr();
  SetDiagnosticMode(false);
  EXPECT_EQ(out,
            "\nPROTO_DEBUG: {\"zz\", \"cmd/tool/main.cc:3\", message_diff},\n"
            "\nPROTO_DEBUG: {\"zz\", \":0\", runtime_reflection},\n");
}

TEST(ReflectPolicy, ConcurrentDecisions) {
  const google::protobuf::Descriptor* types[] = {
      util::StatusProto::descriptor(), google::protobuf::Duration::descriptor(),
      google::protobuf::FileDescriptorProto::descriptor(),
      google::protobuf::DescriptorProto::descriptor()};
  std::vector<std::thread> threads;
  // Threads only count mismatches, and the check follows after the joins.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread starts at an offset and cycles through the types, so first decisions and
        // cached reads overlap.
        const auto* d = types[(t + i) % 4];
        // Only StatusProto comes from an allowed package. The varying field index must make no
        // difference.
        if (UnexportField(d, i) != (d != util::StatusProto::descriptor())) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ReflectPolicyDeathTest, SecondHook) {
  // The statement runs in a child process, so the fatal exit does not end the test run. Init
  // already holds the slot, which makes this the second installation.
  EXPECT_DEATH(SetFieldHook(UnexportField), "field hook installed twice");
}

}  // namespace
}  // namespace zb::reflectpolicy
