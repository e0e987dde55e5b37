// Binary logs in an initialised framework: files in a temporary directory,
// rotation, the agent's batches and the choice of writer.
#include "records/binarylog/binarylog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file/logging/blog_records.pb.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "records/binarylog/logfiles.h"
#include "records/recordio/reader.h"
#include "testing/testutil.h"

namespace zb::binarylog {
namespace {

namespace fs = std::filesystem;

// Milliseconds since the clock's epoch: At(1500) shows up as 1.5 in an entry's timestamp.
Time At(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// Decodes a whole record stream, whether read from a file or taken from an agent batch. Unreadable
// input marks the test as failed and gives an empty list, so callers check the size before
// indexing.
std::vector<BinaryLogEntry> Entries(const std::string& file_bytes) {
  auto recs = recordio::ReadRecords(file_bytes);
  EXPECT_TRUE(recs.ok()) << recs.error().message();
  std::vector<BinaryLogEntry> out;
  if (!recs.ok()) return out;
  for (const std::string& r : *recs) {
    BinaryLogEntry e;
    EXPECT_FALSE(prototext::Unmarshal(r, &e));
    out.push_back(e);
  }
  return out;
}

using ::zb::testutil::TempDir;

// The regular files (not links) in `dir`, sorted.
std::vector<std::string> Files(const TempDir& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // is_regular_file follows links and is true for a link to a log file, so links have to be
    // ruled out separately.
    if (e.is_regular_file() && !e.is_symlink()) v.push_back(e.path().string());
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Sets the two flags and restores them.
class Flags {
 public:
  // The old values are read in the initialiser list, before the body overwrites them. Objects can
  // therefore be nested, the inner one giving the outer one's settings back.
  Flags(bool to_caskel, std::string blog_dir)
      : caskel_(ToCaskelFlag()->load()), dir_(BlogDirFlag()->load()) {
    ToCaskelFlag()->store(to_caskel);
    BlogDirFlag()->store(std::move(blog_dir));
  }
  ~Flags() {
    ToCaskelFlag()->store(caskel_);
    BlogDirFlag()->store(dir_);
  }

 private:
  bool caskel_;
  std::string dir_;
};

TEST(BinaryLog, FileBeginsWithTheHeaderEntry) {
  TempDir dir;
  Flags flags(false, dir.path());
  auto log = New(0);
  ASSERT_TRUE(log->header().has_value());
  EXPECT_EQ(log->Filename(), "");
  // Making a log creates no file; only the first record does, which is also why the file name is
  // still empty.
  EXPECT_TRUE(Files(dir).empty());

  ASSERT_FALSE(log->Write(7, 0x1111, 0x2222, "payload", "rpc_logentry", At(1500)));
  const std::string name = log->Filename();
  EXPECT_NE(name.find(dir.path() + "/"), std::string::npos) << name;
  EXPECT_NE(name.find(".log.BINARY_INFO."), std::string::npos) << name;
  EXPECT_EQ(Files(dir), std::vector<std::string>{name});
  // The record writer may still hold data back, so the file is complete for reading only after a
  // flush.
  ASSERT_FALSE(log->Flush());

  auto entries = Entries(*platform::ReadFile(name));
  ASSERT_EQ(entries.size(), 2u);
  const BinaryLogEntry& h = entries[0];
  EXPECT_EQ(h.timestamp(), 1.5);
  ASSERT_TRUE(h.has_header());
  // The opening entry carries the timestamp and the header and no record fields, so a reader can
  // tell it from a record.
  EXPECT_FALSE(h.has_threadid() || h.has_transactionid() || h.has_parentrpcid() ||
               h.has_embeddedtype() || h.has_embeddedmessage() || h.has_label());
  EXPECT_EQ(h.header().commandline(), log->header()->commandline());
  EXPECT_FALSE(h.header().commandline().empty());
  // Presence is checked rather than content, since a build may leave these strings empty.
  EXPECT_TRUE(h.header().has_buildtimestamp());
  EXPECT_TRUE(h.header().has_buildinfo());
  EXPECT_FALSE(h.header().hostname().empty());

  const BinaryLogEntry& e = entries[1];
  EXPECT_FALSE(e.has_header());
  EXPECT_EQ(e.timestamp(), 1.5);
  EXPECT_EQ(e.threadid(), 7u);
  EXPECT_EQ(e.transactionid(), 0x1111u);
  EXPECT_EQ(e.parentrpcid(), 0x2222u);
  EXPECT_EQ(e.embeddedtype(), "rpc_logentry");
  EXPECT_EQ(e.embeddedmessage(), "payload");

  // Zero ids and an empty message are still present.
  ASSERT_FALSE(log->Write(0, 0, 0, "", "", At(2000)));
  ASSERT_FALSE(log->Flush());
  entries = Entries(*platform::ReadFile(name));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[2].has_threadid() && entries[2].has_transactionid() &&
              entries[2].has_parentrpcid() && entries[2].has_embeddedtype() &&
              entries[2].has_embeddedmessage());
}

TEST(BinaryLog, RotatesAtTheMaximumSize) {
  TempDir dir;
  Flags flags(false, dir.path());
  // This log opens its first file before the test lowers the limit; the second record then meets
  // the new limit with the file already open.
  auto log = New(2);
  ASSERT_FALSE(log->Write(1, 2, 3, std::string(300, 'a'), "t", At(1000)));
  // The size the file has after the second entry, exactly: header, first
  // entry, second entry.
  const std::string second(300, 'b');
  {
    // A second log writes the same two entries with the same times to a directory of its own. Its
    // file size is then exactly what the first log's file will reach.
    TempDir probe;
    Flags f2(false, probe.path());
    auto p = New(2);
    ASSERT_FALSE(p->Write(1, 2, 3, std::string(300, 'a'), "t", At(1000)));
    ASSERT_FALSE(p->Write(1, 2, 3, second, "t", At(1000)));
    ASSERT_FALSE(p->Flush());
    // The limit equals the expected size, not one byte less, so the test also checks that reaching
    // the limit is enough to rotate.
    SetMaxLogFileSizeForTest(static_cast<int64_t>(fs::file_size(p->Filename())));
  }
  ASSERT_FALSE(log->Write(1, 2, 3, second, "t", At(1000)));
  // The name is still available although the file is closed. No flush is needed before reading,
  // because closing the file has flushed it.
  const std::string first = log->Filename();
  // The file was closed after the entry that reached the limit.
  auto entries = Entries(*platform::ReadFile(first));
  EXPECT_EQ(entries.size(), 3u);
  // The closed file can't take this record, so a new one starts with its own header, stamped 3.0
  // from this record's time.
  ASSERT_FALSE(log->Write(1, 2, 3, "c", "t", At(3000)));
  ASSERT_FALSE(log->Flush());
  const std::string next = log->Filename();
  EXPECT_NE(next, first);
  EXPECT_NE(next.find(".log.BINARY_ERROR."), std::string::npos);
  entries = Entries(*platform::ReadFile(next));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].has_header());
  EXPECT_EQ(entries[0].timestamp(), 3.0);
  EXPECT_EQ(entries[1].embeddedmessage(), "c");
  SetMaxLogFileSizeForTest(0);
}

// A write that fails part-way (here: the file size limit) costs that record
// only; the next Write starts a new file with its header.
TEST(BinaryLogDeathTest, AFailedWriteStartsANewFile) {
  TempDir dir;
  Flags flags(false, dir.path());
  // Runs in a child process, so the lowered limit and the ignored signal don't reach other tests.
  // With SIGXFSZ ignored, writing 1 MiB past the 16384-byte limit returns an error instead of
  // killing the process. The exit codes 3 to 6 name the step that went wrong, and _exit runs no
  // destructors, so the directory and flag objects are unwound only in the parent.
  EXPECT_EXIT(
      {
        auto log = New(0);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit saved;
        ::getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit small = saved;
        small.rlim_cur = 16384;
        ::setrlimit(RLIMIT_FSIZE, &small);
        const bool failed =
            static_cast<bool>(log->Write(1, 2, 3, std::string(1 << 20, 'x'), "t", At(1000)));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        if (!failed) _exit(3);
        const std::string first = log->Filename();
        if (log->Write(1, 2, 3, "after", "t", At(2000)) || log->Flush()) _exit(4);
        const std::string next = log->Filename();
        if (next == first) _exit(5);
        auto entries = Entries(*platform::ReadFile(next));
        if (entries.size() != 2 || !entries[0].has_header() ||
            entries[1].embeddedmessage() != "after")
          _exit(6);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Keeps a copy of each message for later checks. The number returned is arbitrary, as the writer
// only looks at whether the call succeeded.
class FakeSink : public EnvSink {
 public:
  platform::Result<int64_t> Put(const google::protobuf::Any& msg, Time) override {
    puts.push_back(msg);
    return int64_t{1};
  }
  std::vector<google::protobuf::Any> puts;
};

TEST(BinaryLog, AgentBatches) {
  auto sink = std::make_shared<FakeSink>();
  std::string sink_name;
  perftools::tracing::ProcessInfo seen;
  // The hook captures local variables by reference, so it has to be taken out again before they go
  // out of scope.
  SetNewBinaryLogSinkHook(
      [&](std::string_view name,
          const perftools::tracing::ProcessInfo& pi) -> platform::Result<std::shared_ptr<EnvSink>> {
        sink_name = std::string(name);
        seen = pi;
        return std::shared_ptr<EnvSink>(sink);
      });
  Flags flags(true, "");
  // The sink is requested while the log is made, so the name and process record can be checked
  // before anything is written.
  auto log = New(1);
  EXPECT_EQ(sink_name, "/binary_info");
  EXPECT_NE(seen.process_id(), 0u);
  EXPECT_EQ(log->Filename(), "");

  ASSERT_FALSE(log->Write(1, 2, 3, "small", "t", At(1000)));
  // The small entry stays in memory, far below the batch limit.
  EXPECT_TRUE(sink->puts.empty());
  // One entry that pushes the batch above 512 KiB ships it at once.
  ASSERT_FALSE(log->Write(1, 2, 3, std::string(524288, 'x'), "t", At(2000)));
  // The payload alone is 524288 bytes, so with the header, the small entry and the framing the
  // batch is over the limit and goes out without a flush.
  ASSERT_EQ(sink->puts.size(), 1u);
  ASSERT_FALSE(log->Write(1, 2, 3, "after", "t", At(3000)));
  ASSERT_FALSE(log->Flush());
  // The write after the automatic send opened a second batch, which is far too small to go by
  // itself and needs the explicit flush.
  ASSERT_EQ(sink->puts.size(), 2u);
  EXPECT_FALSE(log->Flush());  // nothing open: nothing sent
  EXPECT_EQ(sink->puts.size(), 2u);

  std::vector<size_t> counts;
  for (const auto& any : sink->puts) {
    EXPECT_EQ(any.type_url(), "type.googleapis.com/file.logging.BinaryLogRecords");
    file::logging::BinaryLogRecords recs;
    ASSERT_FALSE(prototext::Unmarshal(any.value(), &recs));
    // Matches the severity passed to New above.
    EXPECT_EQ(recs.log_severity(), 1);
    auto entries = Entries(
        recs.GetReflection()->GetString(recs, recs.GetDescriptor()->FindFieldByName("records")));
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries[0].has_header());
    counts.push_back(entries.size());
  }
  // The first batch holds the header, "small" and the large entry, which makes 3; the second holds
  // a new header and "after", which makes 2.
  EXPECT_EQ(counts, (std::vector<size_t>{3, 2}));
  // An empty function brings back the default hook, which the next test relies on.
  SetNewBinaryLogSinkHook(nullptr);
}

// With the flag on and no agent client, the default sink hook fails and the log writes nothing. A
// directory is set as well, to show that no file is written in its place.
TEST(BinaryLog, DefaultHooksGiveTheNullWriter) {
  TempDir dir;
  Flags flags(true, dir.path());
  auto log = New(0);
  EXPECT_FALSE(log->header().has_value());
  // An Error is true when something failed, so expecting false here means that writing to a
  // disabled log succeeds.
  EXPECT_FALSE(log->Write(1, 2, 3, "m", "t", At(1000)));
  EXPECT_FALSE(log->Flush());
  EXPECT_EQ(log->Filename(), "");
  EXPECT_TRUE(Files(dir).empty());
}

TEST(BinaryLog, DisklessMode) {
  TempDir dir;
  Flags flags(false, dir.path());
  ASSERT_FALSE(platform::Setenv("ZUNDERBY_DISKLESS_MODE", "true"));
  ASSERT_FALSE(platform::Setenv("HIVANE_TASK_HANDLE", "1.job.user.2"));
  // With both variables set there is neither disk nor agent; the missing header shows that the
  // null writer was chosen.
  EXPECT_FALSE(New(0)->header().has_value());
  ASSERT_FALSE(platform::Unsetenv("HIVANE_TASK_HANDLE"));
  // Diskless mode is still on, but without the task handle disk counts as available again. No file
  // appears, as nothing is written.
  EXPECT_TRUE(New(0)->header().has_value());
  ASSERT_FALSE(platform::Unsetenv("ZUNDERBY_DISKLESS_MODE"));
}

TEST(BinaryLog, EnvBoolValues) {
  const char* kVar = "BINARYLOG_TEST_BOOL";
  struct Case {
    const char* value;  // nullptr: unset
    bool def, want;
  };
  // For the values that parse, the default is the opposite of the wanted result, so returning the
  // default by mistake would fail. Only the unset and empty values expect the default back.
  for (Case c : {Case{nullptr, true, true}, Case{"", false, false}, Case{"1", false, true},
                 Case{"True", false, true}, Case{"TRUE", false, true}, Case{"f", true, false},
                 Case{"False", true, false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ASSERT_FALSE(platform::Setenv(kVar, c.value));
    else
      ASSERT_FALSE(platform::Unsetenv(kVar));
    auto b = ParseEnvBool(kVar, c.def);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, c.want);
  }
  // "yes" isn't among the spellings the parser accepts. The strict form returns the error, while
  // EnvBool below reports it and gives the default.
  ASSERT_FALSE(platform::Setenv(kVar, "yes"));
  auto bad = ParseEnvBool(kVar, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "trace: error parsing BINARYLOG_TEST_BOOL=\"yes\": strconv.ParseBool: parsing \"yes\": "
            "invalid syntax");
  EXPECT_FALSE(EnvBool(kVar, false));
  ASSERT_FALSE(platform::Unsetenv(kVar));
}

TEST(BinaryLog, SeverityTagsAndTime) {
  EXPECT_EQ(SeverityTag(0), "BINARY_INFO");
  EXPECT_EQ(SeverityTag(1), "BINARY_WARNING");
  EXPECT_EQ(SeverityTag(2), "BINARY_ERROR");
  EXPECT_EQ(SeverityTag(3), "BINARY_FATAL");
  EXPECT_EQ(SeverityTag(4), "");
  EXPECT_EQ(UnixSeconds(At(1500)), 1.5);
  // Exact equality holds because the whole seconds and the fraction are converted apart and then
  // added, just as in the expected value.
  EXPECT_EQ(UnixSeconds(Time(std::chrono::nanoseconds(1700000000123456789))),
            1700000000.0 + 0.123456789);
}

}  // namespace
}  // namespace zb::binarylog
