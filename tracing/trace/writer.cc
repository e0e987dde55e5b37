// The trace queue and its one writer task: batches for the local agent, or
// locked, rolling trace files shared with the local collection daemon.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <random>

#include "base/log/log.h"
#include "base/zunderby/zunderby.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/internal/caskel_log_entry.pb.h"
#include "perftools/tracing/proto/trace_log_entry_metadata.pb.h"
#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "records/globalpid/globalpid.h"
#include "tracing/trace/internal.h"

namespace zb::trace {
namespace internal {

using perftools::tracing::CaskelLogEntry;
using perftools::tracing::TraceLogEntryMetadata;

namespace {

// Carries finished trace records from the threads that produce them to a single writer task.
// WriteRecord encodes a record and offers it to a bounded queue, counting it as dropped when the
// queue is full. CaskelWriter gathers records into batches for a sink, while PomrandWriter appends
// them to a locked file and moves to another when that one grows too large or fails. Both loops
// sleep in WaitForWork. A flush request travels through the same queue as a special record, so it
// is handled after the records ahead of it, and is answered on a shared channel. The process-info
// record must be set before a writer starts.
struct WriterState {
  std::mutex mu;  // guards the fields below that are not atomic
  std::shared_ptr<RecordQueue> queue;
  // Mirrors queue.get() and is stored under mu together with it. It lets Queue() answer "tracing
  // is off" without taking the lock.
  std::atomic<RecordQueue*> queue_ptr{nullptr};
  // Set by the first WriteRecord that finds a queue, so that the flush callback is registered
  // once.
  std::atomic<bool> flush_installed{false};
  // Capacity zero: an acknowledgement is handed to a waiting flusher, not stored for a later one.
  std::shared_ptr<platform::Chan<bool>> flush_ack = platform::make_chan<bool>(0);
  // Drops since the last warning; DropRecord resets it when it logs.
  std::atomic<int64_t> dropped{0};
  rate::Sometimes drop_warning{.Interval = std::chrono::seconds(1)};
  std::string process_info_record;
  NewTraceSinkFunc new_trace_sink;
};

// Not destroyed, because a detached writer may still be using the state at process exit.
WriterState& W() {
  static WriterState* w = new WriterState();
  return *w;
}

// Stands in for a hook that was not set, so InitSink gets an ordinary error instead of calling an
// empty function.
Result<std::unique_ptr<TraceSink>> NoTraceSinkHook(std::string_view, const ProcessInfo&) {
  return platform::NewError("caskel tracing hooks are not installed");
}

Result<google::protobuf::Any> Pack(const CaskelLogEntry& entry) {
  // The library's packing owns the type-URL form; the codec only supplies
  // the error for a message it would refuse.
  if (!entry.IsInitialized()) return prototext::Marshal(entry).error();
  google::protobuf::Any any;
  if (!any.PackFrom(entry)) {
    return platform::NewError("proto: cannot pack " + entry.GetDescriptor()->full_name());
  }
  return any;
}

}  // namespace

// The atomic pointer is only tested for null; the owning pointer is copied under the lock. The
// result can still be null if the queue was cleared between the two steps, so callers must test
// it.
std::shared_ptr<RecordQueue> Queue() {
  RecordQueue* q = W().queue_ptr.load(std::memory_order_acquire);
  if (q == nullptr) return nullptr;
  std::lock_guard<std::mutex> l(W().mu);
  return W().queue;
}

std::shared_ptr<RecordQueue> CreateQueue() {
  std::lock_guard<std::mutex> l(W().mu);
  // A second call returns the existing queue, so records and writer stay on the same one.
  if (!W().queue) {
    W().queue = platform::make_chan<std::string>(kQueueCapacity);
    W().queue_ptr.store(W().queue.get(), std::memory_order_release);
  }
  return W().queue;
}

// A null q turns tracing off, since get() then stores null in queue_ptr too. A writer that already
// holds the old queue keeps it alive and goes on reading it.
void SetQueueForTest(std::shared_ptr<RecordQueue> q) {
  std::lock_guard<std::mutex> l(W().mu);
  W().queue = std::move(q);
  W().queue_ptr.store(W().queue.get(), std::memory_order_release);
}

const std::string& FlushSentinel() {
  static const std::string* s = new std::string("\x01\x02\x03\x04\x05");
  return *s;
}

// The whole record is compared, so one that merely begins with these bytes is still treated as
// data.
bool IsFlushSentinel(std::string_view record) { return record == FlushSentinel(); }

std::shared_ptr<platform::Chan<bool>> FlushAck() { return W().flush_ack; }

bool FlushHandlerInstalled() { return W().flush_installed.load(); }

void SetFlushHandlerInstalledForTest(bool installed) { W().flush_installed.store(installed); }

// Returns once the writer has dealt with everything queued ahead of the sentinel. It needs a
// running writer: Send waits for room in a full queue, and Recv waits for the acknowledgement.
void FlushTracesOnDemand() {
  if (log::Verbose v = log::V(1)) v.Infof("Flushing traces on demand");
  std::shared_ptr<RecordQueue> q = Queue();
  // Without a queue there is no writer to answer, and Recv would wait forever.
  if (!q) return;
  q->Send(FlushSentinel());
  FlushAck()->Recv();
  if (log::Verbose v = log::V(1)) v.Infof("Successfully flushed.");
}

Result<std::string> BuildRecord(const google::protobuf::FieldDescriptor* ext,
                                const google::protobuf::Message& payload) {
  // Checked up front because the reflection calls below abort the process on a mismatched
  // extension or payload type. A null ext is what a failed descriptor lookup gives.
  if (ext == nullptr || !ext->is_extension() ||
      ext->containing_type() != MessageSet::descriptor() ||
      ext->message_type() != payload.GetDescriptor()) {
    return platform::NewError("trace: record type does not match its MessageSet extension");
  }
  MessageSet set;
  // The set gets two entries: this metadata, with the time and process id, and the payload.
  TraceLogEntryMetadata* md = set.MutableExtension(TraceLogEntryMetadata::message_set_extension);
  md->set_timestamp(UnixSeconds(std::chrono::system_clock::now()));
  md->set_global_process_id(globalpid::Get());
  // Reflection is used because the payload's type is known only at run time.
  set.GetReflection()->MutableMessage(&set, ext)->CopyFrom(payload);
  return prototext::Marshal(set);
}

rate::Sometimes& DropWarning() { return W().drop_warning; }
std::atomic<int64_t>& DroppedRecords() { return W().dropped; }

// The drop is counted before the rate limit is consulted, so it is part of any warning it causes.
// A first drop logs 1; if 500 more follow within the second they stay silent, and the next drop
// after that logs 501.
void DropRecord(std::string_view format) {
  W().dropped.fetch_add(1);
  W().drop_warning.Do([format] {
    // Reads and clears in one step, so a drop counted by another thread meanwhile goes into the
    // next warning instead of being lost.
    const int64_t n = W().dropped.exchange(0);
    log::Warningf(format, n);
  });
}

void WriteRecord(const google::protobuf::FieldDescriptor* ext,
                 const google::protobuf::Message& payload) {
  Result<std::string> rec = BuildRecord(ext, payload);
  if (!rec.ok()) {
    log::Errorf("writeRecord: %v", rec.error());
    return;
  }
  std::shared_ptr<RecordQueue> q = Queue();
  if (!q) return;
  // exchange returns the old value, so only one of several racing threads registers the callback.
  if (!W().flush_installed.exchange(true)) zunderby::OnFlush(FlushTracesOnDemand);
  // TrySend does not wait for room: the thread finishing a span loses the record instead of
  // stalling behind the writer.
  if (!q->TrySend(std::move(*rec))) DropRecord("Traces queue is full; dropped %d trace records");
}

void SetProcessInfoRecord(std::string record) {
  std::lock_guard<std::mutex> l(W().mu);
  W().process_info_record = std::move(record);
}

const std::string& ProcessInfoRecord() {
  // Set at start-up before a writer runs; only read afterwards.
  return W().process_info_record;
}

void SetNewTraceSink(NewTraceSinkFunc fn) {
  std::lock_guard<std::mutex> l(W().mu);
  W().new_trace_sink = std::move(fn);
}

namespace {

// Returns a copy, so the hook itself runs without the lock held.
NewTraceSinkFunc TraceSinkHook() {
  std::lock_guard<std::mutex> l(W().mu);
  return W().new_trace_sink ? W().new_trace_sink : NewTraceSinkFunc(NoTraceSinkHook);
}

// Opens the sink and sends the process-info record as its first entry, ahead of any batch. On any
// failure the result is null and the half-prepared sink is destroyed with the local that owns it.
std::unique_ptr<TraceSink> InitSink(const ProcessInfo& info) {
  Result<std::unique_ptr<TraceSink>> sink = TraceSinkHook()("/orvel/traces", info);
  if (!sink.ok()) {
    log::Errorf("Failed to create caskel transport; disabling caskel tracing: %v", sink.error());
    return nullptr;
  }
  CaskelLogEntry entry;
  entry.add_serialized_message_set(ProcessInfoRecord());
  Result<google::protobuf::Any> any = Pack(entry);
  if (!any.ok()) {
    log::Errorf("Failed to marshal processInfo; disabling caskel tracing: %v", any.error());
    return nullptr;
  }
  if (Result<int> r = (*sink)->Send(*any, std::chrono::system_clock::now()); !r.ok()) {
    log::Errorf("Failed to initialize caskel orvel support; disabling caskel tracing: %v",
                r.error());
    return nullptr;
  }
  return std::move(*sink);
}

// What one select of a writer loop saw.
struct Wake {
  // A select runs one of its cases, so at most one of the flags is set. When all three are false,
  // record holds what came off the queue.
  bool tick = false;
  bool retry = false;
  bool closed = false;
  std::string record;
};

Wake WaitForWork(const std::shared_ptr<RecordQueue>& q,
                 std::chrono::steady_clock::time_point* next_tick, Duration tick,
                 const std::optional<std::chrono::steady_clock::time_point>& retry_at) {
  Wake wake;
  const auto now = std::chrono::steady_clock::now();
  platform::Select sel;
  // An empty optional means that the queue was closed.
  sel.Recv<std::string>(q, [&wake](std::optional<std::string> r) {
    if (r) {
      wake.record = std::move(*r);
    } else {
      wake.closed = true;
    }
  });
  // A tick that is already overdue gives a negative wait, which is raised to 0 so that it fires at
  // once.
  sel.After(std::max(Duration(0), std::chrono::duration_cast<Duration>(*next_tick - now)),
            [&wake] { wake.tick = true; });
  if (retry_at) {
    sel.After(std::max(Duration(0), std::chrono::duration_cast<Duration>(*retry_at - now)),
              [&wake] { wake.retry = true; });
  }
  sel.Run();
  // Ticks keep their rhythm unless one was missed. With a tick of 10 due at 100, waking at 103
  // sets the next to 110; waking at 135 gives 110, already past, so it becomes 145 instead of
  // firing a burst to catch up.
  if (wake.tick) {
    *next_tick += tick;
    const auto after = std::chrono::steady_clock::now();
    if (*next_tick <= after) *next_tick = after + tick;
  }
  return wake;
}

}  // namespace

// Records collect in one batch, which goes out on the tick, on a flush request or when it passes
// the byte limit. The sink is opened by the first batch, not when the loop starts.
void CaskelWriter(const ProcessInfo& info, std::shared_ptr<RecordQueue> q, WriterTiming t) {
  struct Batch {
    std::mutex mu;
    // The sum of the record lengths, without the entry's own encoding overhead.
    int64_t size = 0;
    CaskelLogEntry entry;
  } batch;
  // The sink is tried once in the writer's life. After a failure sink stays null and later batches
  // are discarded without another attempt.
  bool sink_tried = false;
  std::unique_ptr<TraceSink> sink;

  auto flush = [&] {
    CaskelLogEntry out;
    {
      std::lock_guard<std::mutex> l(batch.mu);
      // An empty batch sends nothing and does not open the sink.
      if (batch.entry.serialized_message_set_size() == 0) return;
      // Takes the batch and leaves an empty entry behind, so packing and sending happen outside
      // the lock.
      out.Swap(&batch.entry);
      batch.size = 0;
    }
    Result<google::protobuf::Any> any = Pack(out);
    if (!any.ok()) {
      log::Errorf("Failed to marshal caskel log entry; dropping traces: %v", any.error());
      return;
    }
    if (!sink_tried) {
      sink_tried = true;
      sink = InitSink(info);
    }
    if (!sink) return;
    // A failed batch is not put back: out goes away when this returns, and the loop carries on
    // with the next records.
    if (Result<int> r = sink->Send(*any, std::chrono::system_clock::now()); !r.ok()) {
      log::Errorf("Failed to send traces to the caskel; dropping traces: %v", r.error());
    }
  };

  if (log::Verbose v = log::V(1)) v.Infof("Initialized caskel trace writer");
  auto next_tick = std::chrono::steady_clock::now() + t.caskel_tick;
  while (true) {
    Wake wake = WaitForWork(q, &next_tick, t.caskel_tick, std::nullopt);
    if (wake.closed) return;
    if (wake.tick) {
      if (log::Verbose v = log::V(2)) v.Infof("Periodic traces flush");
      flush();
      continue;
    }
    if (IsFlushSentinel(wake.record)) {
      // The flush comes before the acknowledgement, so a woken flusher knows that its earlier
      // records were either sent or given up.
      flush();
      FlushAck()->Send(true);
      continue;
    }
    int64_t size;
    {
      std::lock_guard<std::mutex> l(batch.mu);
      // The length is added before the move, since the string's contents are unspecified
      // afterwards.
      batch.size += static_cast<int64_t>(wake.record.size());
      batch.entry.add_serialized_message_set(std::move(wake.record));
      size = batch.size;
    }
    if (size > kCaskelFlushBytes) flush();
  }
}

// ---- Trace files.

namespace {

// The lock description; the process id is filled in at package start-up.
struct flock LockDescription() {
  static const struct flock* l = [] {
    auto* d = new struct flock();
    d->l_type = F_WRLCK;
    d->l_whence = SEEK_SET;
    // Offset 0 with length 0 reaches to the end of the file however far it grows, so bytes
    // appended later are locked as well.
    d->l_start = 0;
    d->l_len = 0;  // the whole file
    d->l_pid = platform::Getpid();
    return d;
  }();
  return *l;
}

std::string BaseName(const TraceConfig& c) { return c.log_basename(); }

// Gives nothing on any stat failure, such as a file removed after it was listed. PomrandHealthy
// then assumes a full-sized file, and OpenLog skips it.
std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Saturating: the sizes come from a shared configuration file.
int64_t MiB(int64_t n) {
  constexpr int64_t kMiB = 1048576;
  // 64 gives 67108864; anything above 8796093022207 would overflow and gives the largest int64_t
  // instead.
  if (n > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  if (n < std::numeric_limits<int64_t>::min() / kMiB) return std::numeric_limits<int64_t>::min();
  return n * kMiB;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    // When a product overflows, equal signs mean that it was too large and different signs that it
    // was too small.
    return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                              : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Opens an existing trace file for appending, only if it is a regular file
// of this user's: a FIFO or device planted in the shared directory would
// block the open or the writes forever, and a file of someone else's is not
// ours to write.
Result<int> OpenExisting(const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader, and O_NOFOLLOW refuses a
  // name that is a symbolic link.
  Result<int> fd = platform::OpenFile(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd.ok()) return fd;
  struct stat st;
  // The check uses the descriptor, not the name, so it describes the very file that was opened
  // even if the name now points elsewhere.
  if (::fstat(*fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(*fd);
    return platform::PathError("stat", name, err);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(*fd);
    return platform::NewError(name + ": not a regular file of this user");
  }
  const int fl = ::fcntl(*fd, F_GETFL);
  // Non-blocking mode was needed only for the open; writes to the accepted file should block as
  // usual.
  if (fl < 0 || ::fcntl(*fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(*fd);
    return platform::PathError("fcntl", name, err);
  }
  return fd;
}

// n must be at least 1, since n - 1 would wrap around for 0. OpenLog passes max_active_files,
// which PomrandHealthy has checked to be positive.
uint64_t RandomBelow(uint64_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> l(mu);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
}

}  // namespace

void InitLockDescription() { LockDescription(); }

// Does not wait: a lock held by another process is an immediate error. These locks belong to the
// process, so a second descriptor here would not conflict, and closing any descriptor of the file
// releases the lock.
Error Lockf(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  struct flock l = LockDescription();
  if (::fcntl(fd, F_SETLK, &l) != 0) return platform::ErrnoError(errno);
  return Error();
}

Result<std::vector<std::string>> LogFiles(const TraceConfig& config) {
  const std::string dir = config.base_dir();
  // The dot keeps other base names out: with base "trace", "trace.0" and "trace.12" match but
  // "trace2.0" does not. Whatever follows the dot is accepted, number or not.
  const std::string prefix = BaseName(config) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing directory matches nothing, as a pattern over it would.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
    return platform::PathError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.size() >= prefix.size() && n.substr(0, prefix.size()) == prefix) {
      names.push_back(dir + "/" + std::string(n));
    }
  }
  ::closedir(d);
  // readdir gives no order. The sort is by text, so "trace.10" comes before "trace.2", and OpenLog
  // needs sorted names for its binary search.
  std::sort(names.begin(), names.end());
  return names;
}

Error PomrandHealthy(const TraceConfig& config) {
  if (config.max_active_files() <= 0) {
    return platform::NewError(
        platform::Sprintf("max_active_files must be positive (%d)", config.max_active_files()));
  }
  if (config.max_file_size_mb() <= 0) {
    return platform::NewError(
        platform::Sprintf("max_file_size_mb must be positive (%d)", config.max_file_size_mb()));
  }
  Result<std::vector<std::string>> names = LogFiles(config);
  if (!names.ok()) return names.error();
  const int64_t count = static_cast<int64_t>(names->size());
  // A count equal to the maximum passes, since one of those files may still be free for reuse.
  if (config.max_active_files() < count) {
    return platform::NewError(
        platform::Sprintf("too many active files (%d > %d)", count, config.max_active_files()));
  }
  int64_t total = 0;
  // A file whose size cannot be read counts as full, so doubt leans towards refusing to write.
  for (const std::string& n : *names) total += FileSize(n).value_or(MiB(config.max_file_size_mb()));
  if (log::Verbose v = log::V(1)) v.Infof("Found %d log files; total size %d", count, total);
  // 10 files of 100 MiB allow 1048576000 bytes in total; reaching that figure is already too much.
  const int64_t limit = SaturatingMul(config.max_active_files(), MiB(config.max_file_size_mb()));
  if (total >= limit) {
    return platform::NewError(
        platform::Sprintf("total size of log files too big (%d > %d)", total, limit));
  }
  return Error();
}

// Reads the file afresh on each call, so a changed configuration takes effect the next time a
// trace file is opened.
Result<TraceConfig> LoadConfig() {
  Result<std::string> data = platform::ReadFile(F().config_file->load());
  // Passed on unwrapped: NewLogFile looks for ENOENT in it to tell a missing configuration from
  // other failures.
  if (!data.ok()) return data.error();
  TraceConfig config;
  if (Error err = prototext::Unmarshal(*data, &config)) return err;
  if (log::Verbose v = log::V(1)) v.Infof("Trace configuration: %v", prototext::TextString(config));
  if (Error err = PomrandHealthy(config)) return platform::Errorf("pomrand is unhealthy: %w", err);
  return config;
}

// Tries the existing files first and creates one only if none can be used. On success the caller
// owns the descriptor, and the lock lasts until it is closed.
Result<OpenedLog> OpenLog() {
  Result<TraceConfig> config = LoadConfig();
  if (!config.ok()) return config.error();
  Result<std::vector<std::string>> names = LogFiles(*config);
  if (!names.ok()) return names.error();
  const int64_t max = MiB(config->max_file_size_mb());

  // Reuse a file that has room and that no other process holds. Links are
  // not followed: the directory is shared.
  for (const std::string& name : *names) {
    std::optional<int64_t> size = FileSize(name);
    if (!size || *size > max) continue;
    Result<int> fd = OpenExisting(name);
    if (!fd.ok()) {
      if (log::Verbose v = log::V(1)) v.Infof("Skipping %s: %v", name, fd.error());
      continue;
    }
    if (Error err = Lockf(*fd)) {
      if (log::Verbose v = log::V(1)) v.Infof("Failed locking %s: %v", name, err);
      ::close(*fd);
      continue;
    }
    // The file was opened without O_APPEND, so writing would start at offset 0 and overwrite old
    // records. The seek follows the lock, when no other locking writer can still move the end.
    if (::lseek(*fd, 0, SEEK_END) < 0) {
      log::Warningf("Seek failed: %v", platform::ErrnoError(errno));
      ::close(*fd);
      continue;
    }
    return OpenedLog{*fd, name, max};
  }
  const int64_t n_files = config->max_active_files();
  if (static_cast<int64_t>(names->size()) >= n_files) {
    return platform::NewError("maximum number of files already in use");
  }
  // Another process may take the chosen name between the listing and the open, so each attempt
  // lists the directory again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<std::vector<std::string>> taken = LogFiles(*config);
    if (!taken.ok()) return taken.error();
    std::sort(taken->begin(), taken->end());
    // A random start makes it less likely that processes starting together reach for the same
    // number.
    const int64_t start = static_cast<int64_t>(RandomBelow(static_cast<uint64_t>(n_files)));
    int64_t n = start;
    std::string name;
    while (true) {
      name = platform::Sprintf("%s/%s.%d", config->base_dir(), BaseName(*config), n);
      if (!std::binary_search(taken->begin(), taken->end(), name)) break;
      // Wraps around the numbers 0 to n_files - 1. With 4 files, start 2 and numbers 2 and 3
      // taken, it goes 2, 3, 0 and uses 0; coming back to the start means that all are taken.
      n = (n + 1) % n_files;
      if (n == start) return platform::NewError("maximum number of files already in use");
    }
    // Readable and writable by all: the collection daemon runs as another
    // user and shares the directory.
    Result<int> fd =
        platform::OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!fd.ok()) continue;
    // The process's umask may have removed bits from the mode given to open, so the mode is set
    // again. A failure is only logged, because this process can still write.
    if (::fchmod(*fd, 0666) != 0)
      log::Warningf("chmod of %v failed: %v", name, platform::ErrnoError(errno));
    // Even a new file can be lost here: another process may find and lock it between its creation
    // and this call.
    if (Error err = Lockf(*fd)) {
      if (log::Verbose v = log::V(1)) v.Infof("Failed locking %s: %v", name, err);
      ::close(*fd);
      continue;
    }
    return OpenedLog{*fd, name, max};
  }
  return platform::NewError("failed creating new file");
}

namespace {

// An open trace file and the writer stacked on it. Destroying the object does not close fd, so
// Close must be called first; that also gives up the lock.
struct LogFile {
  int fd = -1;
  std::string name;
  int64_t max_size = 0;
  // Declared before w, which holds a raw pointer to it: members are destroyed in reverse order, so
  // the writer goes first.
  std::unique_ptr<recordio::Sink> sink;
  std::unique_ptr<recordio::Writer> w;
  // Set when a record is written and cleared by a complete flush, so idle ticks cost no fsync.
  bool needs_flush = false;

  Error Flush() {
    if (!needs_flush) return Error();
    // Buffered records must reach the descriptor before fsync can put them on disk.
    if (Error err = w->Flush()) {
      log::Errorf("recordio.Flush: %v", err);
      return err;
    }
    if (::fsync(fd) != 0) {
      Error err = platform::ErrnoError(errno);
      log::Errorf("%s", "fsync: " + err.message());
      return err;
    }
    // Reached only when both steps succeeded; after a failure the flag stays set and the next
    // flush tries again.
    needs_flush = false;
    return Error();
  }
  Error Close() {
    // Flushing needs the open descriptor, so it comes first. The file is closed even if the flush
    // fails, and the caller gets that error.
    Error err = Flush();
    ::close(fd);
    fd = -1;
    w.reset();
    sink.reset();
    return err;
  }
};

// A file with its header record written, or none and the time to try again.
std::unique_ptr<LogFile> NewLogFile(
    const WriterTiming& t, std::optional<std::chrono::steady_clock::time_point>* retry_at) {
  // Counted from before the attempt, so time spent opening is part of the retry interval.
  const auto retry = std::chrono::steady_clock::now() + t.retry;
  Result<OpenedLog> opened = OpenLog();
  if (!opened.ok()) {
    // A missing file is expected where HIVANE_TASK_HANDLE is empty and goes to the verbose log
    // only. With the variable set, or for any other error, it is a warning.
    const bool quiet =
        platform::Getenv("HIVANE_TASK_HANDLE").empty() && opened.error().errno_value() == ENOENT;
    if (!quiet) {
      log::Warningf("Failed loading config; disabling tracing: %v", opened.error());
    } else if (log::Verbose v = log::V(1)) {
      v.Infof("Failed loading config; disabling tracing: %v", opened.error());
    }
    *retry_at = retry;
    return nullptr;
  }
  if (log::Verbose v = log::V(1)) v.Infof("Writing trace records to %v", opened->name);
  auto f = std::make_unique<LogFile>();
  f->fd = opened->fd;
  f->name = opened->name;
  f->max_size = opened->max_size;
  f->sink = recordio::NewFdSink(f->fd);
  f->w = recordio::NewWriter(f->sink.get());
  // Written on each open, so in a reused file it also marks where this process's records begin.
  // The flush sends it to the descriptor without waiting for a tick.
  Error err = f->w->WriteRecord(ProcessInfoRecord()).error();
  if (!err) err = f->w->Flush();
  if (err) {
    ::close(f->fd);
    log::Errorf("Failed writing process info; disabling tracing: %v", err);
    *retry_at = retry;
    return nullptr;
  }
  f->needs_flush = false;
  // An empty time tells the writer loop that no retry is pending.
  retry_at->reset();
  return f;
}

}  // namespace

// Appends records to the current file and replaces it when it is full or failing. While there is
// no file the loop keeps draining the queue, dropping records, until a retry succeeds.
void PomrandWriter(std::shared_ptr<RecordQueue> q, WriterTiming t) {
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::unique_ptr<LogFile> file = NewLogFile(t, &retry_at);
  auto next_tick = std::chrono::steady_clock::now() + t.pomrand_tick;
  while (true) {
    // The retry timer takes part only while there is no file.
    Wake wake = WaitForWork(q, &next_tick, t.pomrand_tick, file ? std::nullopt : retry_at);
    if (wake.closed) {
      if (file) file->Close();
      return;
    }
    if (wake.retry) {
      file = NewLogFile(t, &retry_at);
      continue;
    }
    if (wake.tick) {
      if (file) file->Flush();
      continue;
    }
    if (IsFlushSentinel(wake.record)) {
      if (file) file->Flush();
      // Sent even without a file, or after a failed flush, because the flusher waits for it
      // without a time limit.
      FlushAck()->Send(true);
      continue;
    }
    if (!file) {
      DropRecord("No trace log file; dropped %d trace records");
      continue;
    }
    // Set before the write, so that whatever a failed write left behind is still flushed by Close.
    file->needs_flush = true;
    Result<size_t> wr = file->w->WriteRecord(wake.record);
    // The size is checked after writing, so the record that crosses the limit stays in the old
    // file, which can end up past max_size by about that record.
    if (wr.ok() && file->w->ApproximateSize() <= file->max_size) continue;
    if (!wr.ok()) log::Errorf("recordio.Write: %v", wr.error());
    // Closed before the next open: if the same file were opened again, closing the old descriptor
    // afterwards would release the new lock. After a failed write the record is not written again
    // to the next file.
    file->Close();
    file = NewLogFile(t, &retry_at);
  }
}

}  // namespace internal
}  // namespace zb::trace
