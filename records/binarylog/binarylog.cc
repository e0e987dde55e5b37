/*
 * Turns each Log::Write into two messages, a header entry and the record itself, and hands both to
 * a RecordWriter, which emits the header only when it opens a new file or batch. New picks the
 * writer once, from the flags, the hooks and the environment. The disk writer opens its file on
 * the first record and closes it at the size limit; the agent writer gathers records in memory and
 * sends them as one message. Flags, hooks and header strings live in one process-wide Package that
 * Init fills, so Init has to run before New.
 */
#include "records/binarylog/binarylog.h"

#include <unistd.h>

#include <mutex>

#include "base/build/build.h"
#include "env/envaddr/envaddr.h"
#include "env/ipaddress/ipaddress.h"
#include "env/localip/localip.h"
#include "file/logging/blog_records.pb.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "platform/strconv.h"
#include "records/binarylog/logfiles.h"
#include "records/globalpid/globalpid.h"
#include "records/processinfo/processinfo.h"

namespace zb::binarylog {
namespace {

using platform::Errorf;
using platform::Result;

// Process-wide state, written by Init and the two hook setters and read without a lock. Both flag
// pointers are null until Init registers the flags, and New dereferences to_caskel at once.
struct Package {
  std::atomic<bool>* to_caskel = nullptr;
  flag::Locked<std::string>* blog_dir = nullptr;
  std::string command_line;
  std::string build_time;
  std::string build_info;
  // Stays in place when the host name lookup in Init fails, so log headers still carry a host
  // name.
  std::string hostname = "unknown host";
  BinaryLogsToCaskelHook to_caskel_hook;
  NewBinaryLogSinkHook new_sink_hook;
};

// The object is never deleted, so a log used while static objects are destroyed at exit can still
// reach it.
Package& P() {
  static Package* p = new Package();
  return *p;
}

// The default hook. The flag decides first; the environment variable counts only when the flag is
// off and envaddr is enabled.
bool BinaryLogCaskelEnabled() {
  if (P().to_caskel->load()) return true;
  if (envaddr::Enabled()) return EnvBool("ZUNDERBY_DISKLESS_MODE", false);
  return false;
}

// The default until an agent client is plugged in. Its error makes New warn and fall back to the
// null writer.
Result<std::shared_ptr<EnvSink>> NoBinaryLogSinkHook(std::string_view,
                                                     const perftools::tracing::ProcessInfo&) {
  return platform::NewError("caskel binary logs hooks are not installed");
}

// Serialises `entry` and writes it as one record; both failures unchanged.
// `write_failed` tells the two apart: only a failed write leaves the record
// writer unusable.
Error WriteEntry(recordio::Writer* w, const BinaryLogEntry& entry, bool* write_failed = nullptr) {
  Result<std::string> bytes = prototext::Marshal(entry);
  // A marshal failure returns before anything reaches the writer and leaves *write_failed
  // untouched, so the caller has to set it to false beforehand.
  if (!bytes.ok()) return bytes.error();
  Result<size_t> n = w->WriteRecord(*bytes);
  if (!n.ok() && write_failed != nullptr) *write_failed = true;
  return n.ok() ? Error() : n.error();
}

// A file is open exactly while fd_ is not negative; fd_, sink_ and w_ are set up and torn down
// together. filename_ outlives the file, so the last name can still be asked for after a rotation.
class RecordIOWriter : public RecordWriter {
 public:
  explicit RecordIOWriter(int severity) : severity_(severity) {}
  ~RecordIOWriter() override { CloseFile(); }

  Error WriteRecord(const BinaryLogEntry& header, const BinaryLogEntry& entry, Time t) override {
    // The file is created by the first record, not by the constructor, so an unused log leaves no
    // file behind. The directory flag is read at each opening, so a change applies from the next
    // file on.
    if (fd_ < 0) {
      Result<CreatedLog> f = CreateLogFile(SeverityTag(severity_), t, P().blog_dir->load());
      if (!f.ok()) return f.error();
      fd_ = f->fd;
      filename_ = f->name;
      sink_ = recordio::NewFdSink(fd_);
      w_ = recordio::NewWriter(sink_.get());
      if (Error err = WriteEntry(w_.get(), header)) {
        // A file without its header cannot be read back: start over.
        CloseFile();
        return Errorf("binarylog: can't marshal record header: %w", err);
      }
    }
    // Only a failed write closes the file. An entry that can't be marshalled wrote nothing, so the
    // file stays good for the next record.
    bool write_failed = false;
    if (Error err = WriteEntry(w_.get(), entry, &write_failed)) {
      // The record writer refuses everything after a failed write; the next
      // Write starts a new file with its own header.
      if (write_failed) CloseFile();
      return Errorf("binarylog: can't marshal record: %w", err);
    }
    // The size is tested after the write, so the entry that reaches the limit still belongs to
    // this file, which may end up larger than the limit. The next file is opened only when another
    // record arrives.
    if (w_->ApproximateSize() >= MaxLogFileSize()) CloseFile();
    return Error();
  }

  // Between files there is no writer and nothing is buffered, so a flush then succeeds without
  // doing anything.
  Error Flush() override { return w_ ? w_->Flush() : Error(); }

  const std::string& filename() const { return filename_; }

 private:
  // Rotation: whatever fails here is dropped with the file.
  void CloseFile() {
    // Makes a second call harmless, as when the destructor runs after a rotation has already
    // closed the file.
    if (fd_ < 0) return;
    (void)w_->Flush();
    // The order matters: the writer points to the sink and the sink uses the descriptor, so they
    // go in that order, after the flush and before the close.
    w_.reset();
    sink_.reset();
    (void)::fsync(fd_);
    (void)::close(fd_);
    fd_ = -1;
  }

  int severity_;
  std::string filename_;
  int fd_ = -1;
  // Declared before w_ because members are destroyed in reverse order, and the writer mustn't
  // outlive the sink it points to.
  std::unique_ptr<recordio::Sink> sink_;
  std::unique_ptr<recordio::Writer> w_;
};

// Collects records in memory, each batch being a complete record stream with its own header. A
// batch is open while w_ is set, and its entries stay in memory until it passes the size limit or
// Flush is called.
class CaskelWriter : public RecordWriter {
 public:
  CaskelWriter(std::shared_ptr<EnvSink> sink, int severity)
      : sink_(std::move(sink)), severity_(severity) {}

  Error WriteRecord(const BinaryLogEntry& header, const BinaryLogEntry& entry, Time) override {
    if (!w_) {
      b_ = std::make_unique<recordio::StringSink>();
      w_ = recordio::NewWriter(b_.get());
      if (Error err = WriteEntry(w_.get(), header)) {
        return Errorf("binarylog: can't marshal record header: %w", err);
      }
    }
    if (Error err = WriteEntry(w_.get(), entry)) {
      return Errorf("binarylog: can't marshal record: %w", err);
    }
    // Exactly 524288 bytes still waits; one more sends the batch. The sending happens inside this
    // call, so a write can return the error of the whole batch.
    if (w_->ApproximateSize() > 524288) return Flush();
    return Error();
  }

  Error Flush() override {
    if (!w_) return Error();
    if (Error err = w_->Flush()) return Errorf("binarylog: can't flush recordio buffer: %w", err);
    // The bytes are taken after the writer's flush, since before it the writer may still hold some
    // back. The writer is then reset before the buffer it points to.
    std::string bytes = b_->Take();
    w_.reset();
    b_.reset();
    file::logging::BinaryLogRecords recs;
    // An agent batch has no file name to show its severity, so the number travels inside the
    // message.
    recs.set_log_severity(severity_);
    // The C++ runtime keeps the accessors of a CORD-typed proto3 field
    // private; reflection reaches it.
    recs.GetReflection()->SetString(&recs, recs.GetDescriptor()->FindFieldByName("records"),
                                    std::move(bytes));
    // The library's packing owns the type-URL form.
    google::protobuf::Any any;
    if (!any.PackFrom(recs)) {
      return Errorf("binarylog: can't marshal binlog records: %w",
                    platform::NewError("proto: cannot pack " + recs.GetDescriptor()->full_name()));
    }
    // The batch was closed above, so if packing or this call fails its records aren't tried again.
    // The time given is that of sending; each entry keeps its own timestamp.
    Result<int64_t> n = sink_->Put(any, std::chrono::system_clock::now());
    return n.ok() ? Error() : n.error();
  }

 private:
  std::shared_ptr<EnvSink> sink_;
  int severity_;
  std::unique_ptr<recordio::StringSink> b_;
  std::unique_ptr<recordio::Writer> w_;
};

class NullWriter : public RecordWriter {
 public:
  // Reports success, so callers can write to a disabled log without a special case.
  Error Flush() override { return Error(); }
  Error WriteRecord(const BinaryLogEntry&, const BinaryLogEntry&, Time) override { return Error(); }
};

Result<std::unique_ptr<RecordWriter>> NewCaskelWriterFromHooks(int severity) {
  // The hook is asked first, so a refusal costs neither a process record nor a sink.
  if (!P().to_caskel_hook()) return platform::NewError("binarylog: can't enable diskless mode");
  // Problems met while building the process record aren't reported and don't stop the log from
  // being made.
  auto [info, problems] = processinfo::New();
  Result<std::shared_ptr<EnvSink>> sink = P().new_sink_hook("/binary_info", info);
  if (!sink.ok()) return sink.error();
  return NewCaskelWriter(std::move(*sink), severity);
}

// Disk is ruled out only when diskless mode is on and a task handle is set. With diskless mode
// alone, files are still written.
bool DiskAvailable() {
  return !(EnvBool("ZUNDERBY_DISKLESS_MODE", false) &&
           !platform::Getenv("HIVANE_TASK_HANDLE").empty());
}

}  // namespace

std::string_view SeverityTag(int severity) {
  switch (severity) {
    case 0: return "BINARY_INFO";
    case 1: return "BINARY_WARNING";
    case 2: return "BINARY_ERROR";
    case 3: return "BINARY_FATAL";
    default: return "";
  }
}

double UnixSeconds(Time t) {
  // Whole seconds and the rest are converted apart because a present-day nanosecond count, about
  // 1.7e18, is beyond the 2^53 up to which a double holds every integer. 1500 ms gives 1 + 0.5 =
  // 1.5; before 1970 both parts are negative, so -1500 ms gives -1.5.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

Result<bool> ParseEnvBool(std::string_view name, bool def) {
  const std::string v = platform::Getenv(name);
  if (v.empty()) return def;
  Result<bool> b = platform::ParseBool(v);
  if (!b.ok()) return Errorf("trace: error parsing %s=%q: %v", name, v, b.error());
  return *b;
}

bool EnvBool(std::string_view name, bool def) {
  Result<bool> b = ParseEnvBool(name, def);
  if (b.ok()) return *b;
  ReportConfigError(b.error().message());
  return def;
}

void SetBinaryLogsToCaskelHook(BinaryLogsToCaskelHook h) {
  // An empty function tests as false, so the stored hook can be called without a check.
  P().to_caskel_hook = h ? std::move(h) : BinaryLogCaskelEnabled;
}
void SetNewBinaryLogSinkHook(NewBinaryLogSinkHook h) {
  P().new_sink_hook = h ? std::move(h) : NoBinaryLogSinkHook;
}

std::atomic<bool>* ToCaskelFlag() { return P().to_caskel; }
flag::Locked<std::string>* BlogDirFlag() { return P().blog_dir; }

std::unique_ptr<RecordWriter> NewRecordIOWriter(int severity) {
  return std::make_unique<RecordIOWriter>(severity);
}
std::unique_ptr<RecordWriter> NewCaskelWriter(std::shared_ptr<EnvSink> sink, int severity) {
  return std::make_unique<CaskelWriter>(std::move(sink), severity);
}
std::unique_ptr<RecordWriter> NewNullWriter() { return std::make_unique<NullWriter>(); }

Log::Log(std::unique_ptr<RecordWriter> w, std::optional<BinaryLogEntry::Header> header)
    : w_(std::move(w)), header_(std::move(header)) {}

Error Log::Write(uint64_t thread_id, uint64_t transaction_id, uint64_t parent_rpc_id,
                 std::string_view embedded_message, std::string_view embedded_type, Time t) {
  // One timestamp serves both messages, so a file's header carries the time of the first record in
  // it.
  const double ts = UnixSeconds(t);
  BinaryLogEntry header;
  header.set_timestamp(ts);
  // The header is built for every record because only the writer knows whether this one starts a
  // new file or batch. Without stored details it holds just the timestamp.
  if (header_) *header.mutable_header() = *header_;
  BinaryLogEntry entry;
  entry.set_timestamp(ts);
  entry.set_threadid(thread_id);
  entry.set_transactionid(transaction_id);
  entry.set_parentrpcid(parent_rpc_id);
  entry.set_embeddedtype(std::string(embedded_type));
  entry.set_embeddedmessage(std::string(embedded_message));
  return w_->WriteRecord(header, entry, t);
}

Error Log::Flush() { return w_->Flush(); }

std::string Log::Filename() const {
  // Only the disk writer has a file name; the cast gives null for every other writer.
  if (auto* f = dynamic_cast<const RecordIOWriter*>(w_.get())) return f->filename();
  return std::string();
}

std::unique_ptr<Log> New(int severity) {
  std::unique_ptr<RecordWriter> w;
  if (P().to_caskel->load()) {
    if (!globalpid::FrameworkInitialized()) {
      // The agent's sink needs the process record, and that needs the
      // global process id, which does not exist before the framework's
      // start-up: a log made then writes nothing.
      VerboseLine("Disabled binary logging.");
      return std::make_unique<Log>(NewNullWriter(), std::nullopt);
    }
    Result<std::unique_ptr<RecordWriter>> cw = NewCaskelWriterFromHooks(severity);
    // A failure leaves w null and leads to the null writer below. Disk isn't tried instead, even
    // when it is available.
    if (!cw.ok()) {
      WarningLine(
          platform::Sprintf("Can't create caskel-backed binary log writer: %v", cw.error()));
    } else {
      w = std::move(*cw);
      VerboseLine("Starting caskel-based binary logging");
    }
  } else if (DiskAvailable()) {
    w = NewRecordIOWriter(severity);
    VerboseLine("Starting disk-based binary logging");
  }
  if (!w) {
    VerboseLine("Disabled binary logging.");
    // A disabled log gets no header, so an empty header() tells it from one that writes.
    return std::make_unique<Log>(NewNullWriter(), std::nullopt);
  }
  BinaryLogEntry::Header h;
  h.set_commandline(P().command_line);
  h.set_buildtimestamp(P().build_time);
  h.set_buildinfo(P().build_info);
  h.set_hostname(P().hostname);
  // The first local address is used. Without one, or when it doesn't convert to 32 bits, the field
  // stays unset.
  localip::IPList ips = localip::LocalIPs();
  if (!ips->empty()) {
    Result<uint32_t> ip = ipaddress::ToUint32(ips->front());
    if (ip.ok()) h.set_hostip(*ip);
  }
  return std::make_unique<Log>(std::move(w), std::move(h));
}

void Init() {
  // The modules used here are initialised before the Package is filled, since that step registers
  // flags, reads the environment and takes the build stamps.
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    build::Init();
    globalpid::Init();
    envaddr::Init();
    localip::Init();
    processinfo::Init();
    recordio::Init();
    prototext::Init();
    LogFilesInit();
    Package& p = P();
    p.to_caskel_hook = BinaryLogCaskelEnabled;
    p.new_sink_hook = NoBinaryLogSinkHook;
    p.to_caskel = flag::Bool(
        "binarylog_to_caskel", EnvBool("DEFAULT_BINARYINFO_TO_CASKEL", false),
        "Should we create a logger to send binary logs to remote logging service in caskel.  "
        "The default is false unless the environment variable DEFAULT_BINARYINFO_TO_CASKEL is "
        "set to true.  The default is planned to become true in a later release.");
    p.blog_dir = flag::String(
        "blog_dir", "",
        "If specified, binary log files are written into this directory instead of the default "
        "logging directory.  BINARY_TRACE files are not affected by this flag.");
    const std::vector<std::string>& args = platform::ProcessArgs();
    for (size_t i = 0; i < args.size(); ++i) {
      // Arguments are joined by one space without quoting, so "prog" and "a b" become "prog a b"
      // and the argument boundaries can't be recovered.
      if (i) p.command_line += ' ';
      p.command_line += args[i];
    }
    p.build_time = build::TimePST();
    p.build_info = build::GetStamps().location;
    if (Result<std::string> h = platform::Hostname(); h.ok()) p.hostname = *h;
  });
}

}  // namespace zb::binarylog
