// Binary logs as the tool sees them: the framework is never initialised.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <filesystem>

#include "file/logging/blog_records.pb.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "records/binarylog/binarylog.h"
#include "storage/quelmar/annotations/proto/semantic_annotations.pb.h"
#include "testing/testutil.h"

namespace zb::binarylog {
namespace {

Time At(int64_t s) { return Time(std::chrono::seconds(s)); }

// Without the framework's start-up, a write has to fail with an error that names the missing call,
// and it must leave no file behind.
TEST(BinaryLogUninitialised, FileCreationFailsEveryTime) {
  std::string tmpl = zb::testutil::TempBase() + "/binarylog_uninit_XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so it needs the writable tmpl
  // and not a temporary or a literal.
  const std::string dir = mkdtemp(tmpl.data());
  // Both temporary-directory variables lead to the fresh directory, so a file created there by
  // mistake is caught by the is_empty check at the end.
  ASSERT_FALSE(platform::Setenv("TEST_TMPDIR", dir));
  ASSERT_FALSE(platform::Setenv("TMPDIR", dir));
  auto log = New(0);
  ASSERT_TRUE(log->header().has_value());
  // The second round shows that the first failure leaves the log in the same state: the next write
  // tries again and gets the same text.
  for (int i = 0; i < 2; ++i) {
    Error err = log->Write(1, 2, 3, "m", "t", At(10));
    EXPECT_EQ(err.message(), "log: Create called before zunderby.Init");
  }
  // After failed writes there is nothing to flush, which counts as success, and the name stays
  // empty.
  EXPECT_FALSE(log->Flush());
  EXPECT_EQ(log->Filename(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(BinaryLogUninitialised, AgentSwitchedOnWritesNothing) {
  // The flag outlives this test, so its old value is put back for the tests that run afterwards.
  const bool saved = ToCaskelFlag()->load();
  ToCaskelFlag()->store(true);
  auto log = New(0);
  // With the flag on, the log has no header, and the same Write that fails in the test above
  // returns no error.
  EXPECT_FALSE(log->header().has_value());
  EXPECT_FALSE(log->Write(1, 2, 3, "m", "t", At(10)));
  EXPECT_FALSE(log->Flush());
  ToCaskelFlag()->store(saved);
}

TEST(BinaryLogUninitialisedDeathTest, EnvironmentSwitchesTheAgentOn) {
  // The child starts afresh with the variable set, as the tool would.
  ASSERT_FALSE(platform::Setenv("DEFAULT_BINARYINFO_TO_CASKEL", "true"));
  // The results reach the parent only as the exit status: 0 when the flag read true and both calls
  // returned no error, otherwise 1.
  EXPECT_EXIT(
      {
        bool ok = ToCaskelFlag()->load();
        auto log = New(0);
        ok = ok && !log->Write(0, 1, 2, "entry", "rpc_logentry", At(10)) && !log->Flush();
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ASSERT_FALSE(platform::Unsetenv("DEFAULT_BINARYINFO_TO_CASKEL"));
  EXPECT_FALSE(ToCaskelFlag()->load());
}

TEST(BinaryLogSchemas, RegisteredWithTheirOptions) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindFileByName("file/logging/blog.proto"), nullptr);
  EXPECT_NE(pool->FindFileByName("file/logging/blog_records.proto"), nullptr);
  for (const char* name : {"BinaryLogEntry", "BinaryLogEntry.Header",
                           "BinaryLogEntry.Header.SocketInfo", "file.logging.BinaryLogRecords"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  const auto* entry = BinaryLogEntry::descriptor();
  // The options are read through the extensions declared in the annotations header.
  EXPECT_EQ(
      entry->FindFieldByName("EmbeddedMessage")->options().GetExtension(quelmar::semantic_type),
      quelmar::ST_THIRD_PARTY_DATA);
  const auto* host_ip = BinaryLogEntry::Header::descriptor()->FindFieldByName("HostIP");
  EXPECT_EQ(host_ip->options().GetExtension(quelmar::semantic_type), quelmar::ST_IP_ADDRESS);
  EXPECT_TRUE(host_ip->options().GetExtension(quelmar::qualifier).is_zunderby());
  EXPECT_EQ(entry->FindFieldByName("header")->number(), 5);

  // Required fields: an entry needs its time, a header its three texts.
  BinaryLogEntry e;
  // A missing required field fails at any depth: the bare entry fails, passes with its time, and
  // fails again once an incomplete header is attached.
  EXPECT_FALSE(prototext::Marshal(e).ok());
  e.set_timestamp(1.5);
  EXPECT_TRUE(prototext::Marshal(e).ok());
  e.mutable_header()->set_commandline("x");
  EXPECT_FALSE(prototext::Marshal(e).ok());
}

}  // namespace
}  // namespace zb::binarylog
