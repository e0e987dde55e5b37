// The trace queue, the agent writer and the trace-file writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/flag/flag.h"
#include "base/zunderby/zunderby.h"
#include "perftools/tracing/internal/caskel_log_entry.pb.h"
#include "perftools/tracing/proto/trace_log_entry_metadata.pb.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "records/globalpid/globalpid.h"
#include "records/recordio/reader.h"
#include "tracing/trace/internal.h"
#include "tracing/trace/testutil.h"

namespace zb::trace {
namespace {

namespace fs = std::filesystem;
using internal::RecordQueue;
using internal::WriterTiming;
using perftools::tracing::CaskelLogEntry;
using perftools::tracing::TraceLogEntryMetadata;
using testutil::LogCapture;
using testutil::TempDir;

// Finds the extension by its name in the message descriptor, the form in which BuildRecord and
// WriteRecord are told what kind of payload they wrap. FindExtensionByName gives null for a name
// it does not know.
const google::protobuf::FieldDescriptor* TraceRecordExt() {
  return TraceRecord::descriptor()->FindExtensionByName("message_set_extension");
}

// Sets both ids, because a record that lacks global_id is refused before it reaches the queue.
TraceRecord SomeRecord() {
  TraceRecord r;
  r.set_rpc_id(1);
  r.set_global_id(2);
  return r;
}

// Hands the sentinel to the writer and waits for its acknowledgement.
void Sync(const std::shared_ptr<RecordQueue>& q) {
  // The sentinel travels through the same queue as the records, so its acknowledgement means the
  // writer has already taken everything sent before it. A failed ASSERT here leaves Sync but not
  // the calling test.
  ASSERT_TRUE(q->Send(internal::FlushSentinel()));
  // A receive that yields no value counts as a failure too, through value_or(false).
  ASSERT_TRUE(internal::FlushAck()->Recv().value_or(false));
}

TEST(Queue, RecordLayoutAndRequiredFields) {
  auto rec = internal::BuildRecord(TraceRecordExt(), SomeRecord());
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  MessageSet ms;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on such a call checks for
  // success.
  ASSERT_FALSE(prototext::Unmarshal(*rec, &ms));
  const auto& md = ms.GetExtension(TraceLogEntryMetadata::message_set_extension);
  EXPECT_EQ(md.global_process_id(), globalpid::Get());
  // The stamp is taken inside BuildRecord, a little before this clock reading, hence a tolerance
  // of 5 seconds instead of equality.
  EXPECT_NEAR(md.timestamp(), internal::UnixSeconds(std::chrono::system_clock::now()), 5);
  EXPECT_EQ(ms.GetExtension(TraceRecord::message_set_extension).global_id(), 2u);

  TraceRecord incomplete;
  incomplete.set_rpc_id(1);
  auto bad = internal::BuildRecord(TraceRecordExt(), incomplete);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("global_id"), std::string::npos) << bad.error().message();

  // WriteRecord logs the failure and queues nothing.
  auto q = platform::make_chan<std::string>(internal::kQueueCapacity);
  // WriteRecord takes no queue argument and uses the process-wide one, so the test installs its
  // own and has to put back null at the end.
  internal::SetQueueForTest(q);
  LogCapture cap;
  internal::WriteRecord(TraceRecordExt(), incomplete);
  EXPECT_EQ(cap.Matching("writeRecord: ").size(), 1u);
  EXPECT_EQ(q->Len(), 0u);
  internal::SetQueueForTest(nullptr);
}

TEST(Queue, FullQueueDropsCountsAndWarnsOncePerSecond) {
  auto q = platform::make_chan<std::string>(internal::kQueueCapacity);
  internal::SetQueueForTest(q);
  auto now = rate::Clock::now();
  rate::Sometimes& limiter = internal::DropWarning();
  // The limiter reads this local variable by reference, so the test can move time by hand. The
  // hook must be removed before the function returns.
  limiter.Now = [&now] { return now; };
  // Brings the shared limiter and the drop counter back to a fresh state, so that the first drop
  // below warns whatever ran earlier in the process.
  limiter.count = 0;
  limiter.last.reset();
  internal::DroppedRecords() = 0;

  LogCapture cap;
  // With room for 100 records, the 101st is dropped and gives the first warning, with a count of
  // 1.
  for (int i = 0; i < 101; ++i) internal::WriteRecord(TraceRecordExt(), SomeRecord());
  EXPECT_EQ(q->Len(), 100u);
  // These three drops fall within the same second and are merely counted. The drop at 999 ms is
  // also silent; the one at 1000 ms warns and reports 3 + 1 + 1 = 5, which shows that a warning
  // sets the count back to zero.
  for (int i = 0; i < 3; ++i) internal::WriteRecord(TraceRecordExt(), SomeRecord());
  now += std::chrono::milliseconds(999);
  internal::WriteRecord(TraceRecordExt(), SomeRecord());
  now += std::chrono::milliseconds(1);
  internal::WriteRecord(TraceRecordExt(), SomeRecord());
  EXPECT_EQ(cap.Matching("Traces queue is full"),
            (std::vector<std::string>{"W Traces queue is full; dropped 1 trace records",
                                      "W Traces queue is full; dropped 5 trace records"}));
  limiter.Now = nullptr;
  internal::SetQueueForTest(nullptr);
}

// Without a queue, WriteRecord must leave the handler uninstalled; with one, it installs the
// handler and queues the record. Flush blocks until the sentinel is acknowledged, so the writer
// thread has to be started before it. Closing the queue afterwards ends the writer and lets join
// return. The child reports its checks through the exit status, since expectations recorded there
// would not reach the parent.
TEST(QueueDeathTest, FlushHandlerJoinsWithTheFirstQueuedRecord) {
  // A fresh process: the handler state is process-wide.
  EXPECT_EXIT(
      {
        internal::SetFlushHandlerInstalledForTest(false);
        internal::WriteRecord(TraceRecordExt(), SomeRecord());  // no queue
        bool ok = !internal::FlushHandlerInstalled() && internal::Queue() == nullptr;
        auto q = platform::make_chan<std::string>(internal::kQueueCapacity);
        internal::SetQueueForTest(q);
        internal::WriteRecord(TraceRecordExt(), SomeRecord());
        ok = ok && internal::FlushHandlerInstalled() && q->Len() == 1;
        // The framework's flush now waits for a writer's acknowledgement.
        std::thread writer([q] { internal::CaskelWriter(internal::ProcessInfo(), q); });
        zunderby::Flush();
        q->Close();
        writer.join();
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A transport that records what it is given.
struct FakeSink : internal::TraceSink {
  // Lives apart from the sink because the writer owns the sink and uses it on its own thread. The
  // test holds a second reference, so the messages outlive each transport, and mu guards them
  // while a writer runs.
  struct Shared {
    std::mutex mu;
    std::vector<CaskelLogEntry> sent;
    std::vector<std::string> type_urls;
    int creations = 0;
  };
  explicit FakeSink(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  // Runs on the writer's thread. The payload is decoded directly from the Any's bytes, and
  // type_url is stored beside it at the same index for a separate check.
  platform::Result<int> Send(const google::protobuf::Any& msg, Time) override {
    CaskelLogEntry e;
    EXPECT_FALSE(prototext::Unmarshal(msg.value(), &e));
    std::lock_guard<std::mutex> l(s->mu);
    s->sent.push_back(e);
    s->type_urls.push_back(msg.type_url());
    return 0;
  }
  std::shared_ptr<Shared> s;
};

// Runs CaskelWriter on a thread for the length of a scope.
class AgentWriter {
 public:
  // The default tick of one hour keeps the timer out of a test, so a batch leaves through its size
  // or a sentinel.
  explicit AgentWriter(WriterTiming t = {.caskel_tick = std::chrono::hours(1)})
      : q_(platform::make_chan<std::string>(internal::kQueueCapacity)),
        thread_([this, t] { internal::CaskelWriter(internal::ProcessInfo(), q_, t); }) {}
  // Closing the queue is what makes the writer return. Joining first would wait forever, and
  // skipping the join would end the program when thread_ is destroyed.
  ~AgentWriter() {
    q_->Close();
    thread_.join();
  }
  const std::shared_ptr<RecordQueue>& q() const { return q_; }

 private:
  // Must stay declared before thread_: members are built in this order, and the thread reads q_ as
  // soon as it starts.
  std::shared_ptr<RecordQueue> q_;
  std::thread thread_;
};

TEST(AgentWriter, BatchesBySizeSentinelAndTick) {
  // Set before a writer starts, because the first message on each new transport carries this
  // record.
  internal::SetProcessInfoRecord("PROCESS-INFO");
  auto shared = std::make_shared<FakeSink::Shared>();
  // The factory is called from the writer's thread, so the creation count is changed under the
  // lock. Each call returns a new sink over the same shared state.
  internal::SetNewTraceSink([shared](std::string_view channel, const internal::ProcessInfo&)
                                -> platform::Result<std::unique_ptr<internal::TraceSink>> {
    EXPECT_EQ(channel, "/orvel/traces");
    std::lock_guard<std::mutex> l(shared->mu);
    ++shared->creations;
    return std::unique_ptr<internal::TraceSink>(new FakeSink(shared));
  });
  // Returns a copy made under the lock, so the assertions can inspect it while the writer goes on.
  auto sent = [&] {
    std::lock_guard<std::mutex> l(shared->mu);
    return shared->sent;
  };
  {
    AgentWriter w;
    const std::string rec(5000, 'r');
    ASSERT_TRUE(w.q()->Send(rec));
    ASSERT_TRUE(w.q()->Send(rec));
    // 10000 bytes: below the threshold, nothing leaves yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(w.q()->Send(rec));  // 15000 > 10240
    Sync(w.q());                    // empty batch now: the sentinel adds no send
    std::vector<CaskelLogEntry> got = sent();
    // The process record travels alone as message 0, and the three 5000-byte records follow
    // together as message 1.
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].serialized_message_set_size(), 1);
    EXPECT_EQ(got[0].serialized_message_set(0), "PROCESS-INFO");
    EXPECT_EQ(got[1].serialized_message_set_size(), 3);
    ASSERT_TRUE(w.q()->Send("small"));
    // Five bytes are far below the size threshold, so it is the sentinel that pushes this batch
    // out.
    Sync(w.q());
    got = sent();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].serialized_message_set(0), "small");
    EXPECT_EQ(shared->type_urls[2], "type.googleapis.com/perftools.tracing.CaskelLogEntry");
  }
  {
    AgentWriter w({.caskel_tick = std::chrono::milliseconds(20)});
    ASSERT_TRUE(w.q()->Send("ticked"));
    // Polls for at most 200 * 10 ms = 2 s instead of sleeping for a fixed time. Three messages
    // exist already; the new writer adds its process record and then the ticked batch, making
    // five.
    for (int i = 0; i < 200 && sent().size() < 5; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<CaskelLogEntry> got = sent();
    ASSERT_EQ(got.size(), 5u);  // a new writer opens its own transport first
    EXPECT_EQ(got[4].serialized_message_set(0), "ticked");
  }
  // One transport per writer, reused for all its batches. Both writers are joined by now, so the
  // count can be read without the lock.
  EXPECT_EQ(shared->creations, 2);
  // The hook is process-wide; the next test depends on the default one being back.
  internal::SetNewTraceSink(nullptr);
}

// The first record makes the writer try the transport, fail and log once. The second is discarded
// without another attempt or message, yet each sentinel is still acknowledged, or Sync would hang.
TEST(AgentWriter, DefaultHooksRefuseOnceThenDropSilently) {
  LogCapture cap;
  {
    AgentWriter w;
    Sync(w.q());  // nothing to send: the transport is not even tried
    EXPECT_TRUE(cap.Matching("caskel").empty());
    ASSERT_TRUE(w.q()->Send("one"));
    Sync(w.q());
    ASSERT_TRUE(w.q()->Send("two"));
    Sync(w.q());
  }
  EXPECT_EQ(
      cap.Matching("caskel"),
      std::vector<std::string>{"E Failed to create caskel transport; disabling caskel tracing: "
                               "caskel tracing hooks are not installed"});
}

// ---- Trace files.

class TraceDir {
 public:
  // Writes a serialized configuration and points the config_file flag at it, keeping the old flag
  // value for the destructor. The configuration lies beside base_dir, not in it, so it does not
  // count among the trace files.
  TraceDir(int max_files, int max_mb) {
    config_.set_version(1);
    config_.set_base_dir(dir_.path() + "/traces");
    config_.set_max_file_size_mb(max_mb);
    config_.set_max_active_files(max_files);
    fs::create_directory(config_.base_dir());
    auto bytes = prototext::Marshal(config_);
    EXPECT_TRUE(bytes.ok());
    EXPECT_FALSE(platform::WriteFile(dir_.path() + "/config", *bytes));
    saved_ = internal::F().config_file->load();
    internal::F().config_file->store(dir_.path() + "/config");
    internal::SetProcessInfoRecord("PI");
  }
  // Closing the descriptors releases their locks. The flag is restored here, before dir_ is
  // destroyed as a member.
  ~TraceDir() {
    for (int fd : held_) ::close(fd);
    internal::F().config_file->store(saved_);
  }
  const perftools::tracing::TraceConfig& config() const { return config_; }
  std::string File(int n) const { return config_.base_dir() + "/traces." + std::to_string(n); }
  void Make(int n, size_t size) {
    std::string data(size, 'x');
    ASSERT_FALSE(platform::WriteFile(File(n), data));
  }
  // Holds a write lock on file n as another owner would (an open-file
  // lock conflicts with this process's own record locks).
  void HoldLock(int n) {
    int fd = ::open(File(n).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Zeroed so that start and length are 0, which locks the whole file, and so that l_pid is 0,
    // as F_OFD_SETLK requires. A write lock also needs the descriptor open for writing.
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0);
    // Kept open on purpose: an open-file lock vanishes when its last descriptor is closed.
    held_.push_back(fd);
  }
  // A file that cannot be read or parsed is reported as a failure and gives an empty list, so
  // callers must check the size before indexing.
  std::vector<std::string> Records(const std::string& path) const {
    auto data = platform::ReadFile(path);
    EXPECT_TRUE(data.ok());
    auto recs = recordio::ReadRecords(data.ok() ? *data : "");
    EXPECT_TRUE(recs.ok()) << (recs.ok() ? "" : recs.error().message());
    return recs.ok() ? *recs : std::vector<std::string>{};
  }

 private:
  TempDir dir_;
  perftools::tracing::TraceConfig config_;
  std::string saved_;
  std::vector<int> held_;
};

TEST(TraceFiles, HealthOfTheDirectory) {
  {
    TraceDir d(2, 1);
    for (int i = 0; i < 3; ++i) d.Make(i, 10);
    EXPECT_EQ(internal::PomrandHealthy(d.config()).message(), "too many active files (3 > 2)");
    EXPECT_EQ(internal::OpenLog().error().message(),
              "pomrand is unhealthy: too many active files (3 > 2)");
  }
  {
    // The total allowance is max_files times the size limit, here 2 * 1048576 = 2097152 bytes. Two
    // full files reach it exactly, and reaching it is already unhealthy.
    TraceDir d(2, 1);
    d.Make(0, 1048576);
    d.Make(1, 1048576);
    EXPECT_EQ(internal::PomrandHealthy(d.config()).message(),
              "total size of log files too big (2097152 > 2097152)");
  }
  {
    // The total is 2 MiB of an allowed 4 MiB, so the directory is healthy. File 0 is over the 1
    // MiB limit and file 1 is locked, which leaves numbers 2 and 3.
    TraceDir d(4, 1);
    d.Make(0, 1048576 * 3 / 2);
    d.Make(1, 1048576 / 2);
    d.HoldLock(1);
    EXPECT_FALSE(internal::PomrandHealthy(d.config()));
    auto opened = internal::OpenLog();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(opened->name == d.File(2) || opened->name == d.File(3)) << opened->name;
    EXPECT_EQ(opened->max_size, 1048576);
    struct stat st;
    ASSERT_EQ(::stat(opened->name.c_str(), &st), 0);
    // The mode is compared exactly, so permission bits removed by the process umask would fail the
    // test.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ::close(opened->fd);
  }
  {
    TraceDir d(4, 1);
    // Four files of 100 bytes pass both health checks, so the error below comes from finding no
    // file that can be locked.
    for (int i = 0; i < 4; ++i) {
      d.Make(i, 100);
      d.HoldLock(i);
    }
    EXPECT_EQ(internal::OpenLog().error().message(), "maximum number of files already in use");
  }
  {
    // Sizes from the shared configuration: non-positive values are an
    // unhealthy configuration, and huge ones do not wrap around.
    struct Case {
      int max_files, max_mb;
      const char* want;  // "" for healthy
    };
    // The lowest int is written as a subtraction because 2147483648 does not fit in an int. In the
    // last case the allowance is about 2^31 * 2^31 * 2^20 = 2^82 bytes, beyond 64 bits, and must
    // still compare as larger than 10 bytes.
    const Case cases[] = {
        {0, 1, "max_active_files must be positive (0)"},
        {-3, 1, "max_active_files must be positive (-3)"},
        {2, 0, "max_file_size_mb must be positive (0)"},
        {2, -2147483647 - 1, "max_file_size_mb must be positive (-2147483648)"},
        {2147483647, 2147483647, ""},
    };
    for (const Case& c : cases) {
      TraceDir d(c.max_files, c.max_mb);
      d.Make(0, 10);
      // An Error without a failure has an empty message, which is how the healthy case matches.
      EXPECT_EQ(internal::PomrandHealthy(d.config()).message(), c.want)
          << c.max_files << " " << c.max_mb;
      if (*c.want != '\0') {
        EXPECT_EQ(internal::OpenLog().error().message(),
                  std::string("pomrand is unhealthy: ") + c.want);
      }
    }
  }
  {
    // Anything but a regular file of this user's in the shared directory is
    // passed over: a FIFO would block the open for good.
    TraceDir d(4, 1);
    ASSERT_EQ(::mkfifo(d.File(0).c_str(), 0666), 0);
    ASSERT_EQ(::mkdir(d.File(1).c_str(), 0777), 0);
    d.Make(2, 100);
    const bool root = ::geteuid() == 0;
    // Only root can give a file away. As root, file 2 belongs to another user and is passed over
    // for 3; otherwise it stays the caller's own and is reused.
    if (root) {
      ASSERT_EQ(::chown(d.File(2).c_str(), 65534, 65534), 0);
    }
    auto opened = internal::OpenLog();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_NE(opened->name, d.File(0));
    EXPECT_NE(opened->name, d.File(1));
    EXPECT_EQ(opened->name, d.File(root ? 3 : 2));
    // The descriptor handed back must be in blocking mode and must close on exec, so that child
    // programs do not inherit it and its lock.
    const int fl = ::fcntl(opened->fd, F_GETFL);
    EXPECT_EQ(fl & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(opened->fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(opened->fd);
  }
  {
    // Config problems come back unchanged.
    TraceDir d(1, 1);
    // Nothing exists at this path yet, so the first attempt reports ENOENT; the write below then
    // supplies a configuration that is present but incomplete.
    internal::F().config_file->store(d.File(9));
    auto missing = internal::OpenLog();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().errno_value(), ENOENT);
    ASSERT_FALSE(platform::WriteFile(d.File(9), "\x08\x01"));  // version only
    EXPECT_NE(internal::OpenLog().error().message().find("required fields"), std::string::npos);
  }
}

// The file counterpart of AgentWriter. Both timers are an hour long, so neither a tick nor a
// second attempt at opening a file happens during a test.
class FileWriter {
 public:
  FileWriter()
      : q_(platform::make_chan<std::string>(internal::kQueueCapacity)), thread_([this] {
          internal::PomrandWriter(
              q_, {.pomrand_tick = std::chrono::hours(1), .retry = std::chrono::hours(1)});
        }) {}
  ~FileWriter() { Stop(); }
  // May be called early to finish the files before reading them. The destructor calls it again,
  // and joinable() then skips the second join.
  void Stop() {
    q_->Close();
    if (thread_.joinable()) thread_.join();
  }
  const std::shared_ptr<RecordQueue>& q() const { return q_; }

 private:
  std::shared_ptr<RecordQueue> q_;
  std::thread thread_;
};

TEST(TraceFiles, ReusedFileGetsAnotherHeaderRecord) {
  TraceDir d(2, 1);
  {
    // Builds a valid record file holding one old record. Flush comes before data() is read, so
    // that buffered bytes are in the sink.
    recordio::StringSink sink;
    auto w = recordio::NewWriter(&sink);
    ASSERT_TRUE(w->WriteRecord("old").ok());
    ASSERT_FALSE(w->Flush());
    ASSERT_FALSE(platform::WriteFile(d.File(0), sink.data()));
  }
  // Declared after d and so destroyed first: the thread is gone before the directory and the flag
  // value are.
  FileWriter w;
  ASSERT_TRUE(w.q()->Send("span-1"));
  ASSERT_TRUE(w.q()->Send("span-2"));
  Sync(w.q());
  EXPECT_EQ(d.Records(d.File(0)), (std::vector<std::string>{"old", "PI", "span-1", "span-2"}));
}

TEST(TraceFiles, RollsPastTheSizeLimit) {
  TraceDir d(4, 1);
  FileWriter w;
  // Each record is 300001 bytes with its digit. Three make 900003, below 1048576; the fourth
  // brings 1200004, so the fifth goes to a new file.
  const std::string big(300000, 'b');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.q()->Send(big + std::to_string(i)));
  Sync(w.q());
  // Joins the writer, so no file is still being written while the directory is read.
  w.Stop();
  std::vector<std::vector<std::string>> files;
  for (const auto& e : fs::directory_iterator(d.config().base_dir()))
    files.push_back(d.Records(e.path()));
  ASSERT_EQ(files.size(), 2u);
  // Directory order is unspecified, so the files are told apart by their number of records,
  // largest first.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  ASSERT_EQ(files[0].size(), 5u);  // PI and four records: 1.2 MB > 1 MiB
  EXPECT_EQ(files[0][0], "PI");
  EXPECT_EQ(files[0][4], big + "3");
  EXPECT_EQ(files[1], (std::vector<std::string>{"PI", big + "4"}));
}

TEST(TraceFiles, NoFileDropsWithWarningsAndStillAcknowledges) {
  TraceDir d(1, 1);
  internal::F().config_file->store(d.File(9));  // no configuration
  (void)platform::Setenv("HIVANE_TASK_HANDLE", "3.job.user.7");
  rate::Sometimes& limiter = internal::DropWarning();
  // Without this reset, a warning from an earlier test within the last second could silence the
  // one expected here.
  limiter.count = 0;
  limiter.last.reset();
  internal::DroppedRecords() = 0;
  LogCapture cap;
  {
    FileWriter w;
    ASSERT_TRUE(w.q()->Send("lost"));
    // Returns only if the sentinel is acknowledged with no file open; otherwise a flush would hang
    // whenever tracing has nowhere to write.
    Sync(w.q());
  }
  (void)platform::Unsetenv("HIVANE_TASK_HANDLE");
  // One line although both a record and a sentinel came through: the next attempt is an hour away.
  EXPECT_EQ(cap.Matching("Failed loading config").size(), 1u);
  EXPECT_EQ(cap.Matching("Failed loading config")[0].substr(0, 2), "W ");  // in a task: a warning
  EXPECT_EQ(cap.Matching("No trace log file"),
            std::vector<std::string>{"W No trace log file; dropped 1 trace records"});
}

}  // namespace
}  // namespace zb::trace
