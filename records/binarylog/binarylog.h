// Binary logs: streams of BinaryLogEntry records that a program writes about
// its own work, each carrying an embedded message of any type. A log goes,
// chosen once when it is made, to record files of its severity
// (PROG.HOST.USER.log.BINARY_INFO.<time>.<pid>, rotated at the log's maximum
// file size, each file starting with a header entry), to the local agent in
// batches, or nowhere.
//
//   auto log = binarylog::New(0);  // INFO
//   log->Write(0, trace_id, call_id, entry_bytes, "rpc_logentry", now);
//   log->Flush();
//
// A Log has no lock of its own: callers serialise every call.
#pragma once

#include <google/protobuf/any.pb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "file/logging/blog.pb.h"
#include "perftools/tracing/proto/process_info.pb.h"
#include "platform/error.h"
#include "platform/result.h"
#include "records/recordio/recordio.h"

namespace zb::binarylog {

using platform::Error;
using Time = std::chrono::system_clock::time_point;

// The agent's transport for one sink. Nothing in the framework implements
// it; the hook below is where an agent client plugs in.
class EnvSink {
 public:
  virtual ~EnvSink() = default;
  virtual platform::Result<int64_t> Put(const google::protobuf::Any& msg, Time t) = 0;
};

// Where a log's records go.
class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  virtual Error Flush() = 0;
  // `header` is written first whenever a new file or batch begins.
  virtual Error WriteRecord(const BinaryLogEntry& header, const BinaryLogEntry& entry, Time t) = 0;
};

class Log {
 public:
  Log(std::unique_ptr<RecordWriter> w, std::optional<BinaryLogEntry::Header> header);
  Error Write(uint64_t thread_id, uint64_t transaction_id, uint64_t parent_rpc_id,
              std::string_view embedded_message, std::string_view embedded_type, Time t);
  Error Flush();
  // The last file created, or "" (also for the agent and the null writer).
  std::string Filename() const;

  RecordWriter* writer() const { return w_.get(); }
  const std::optional<BinaryLogEntry::Header>& header() const { return header_; }

 private:
  std::unique_ptr<RecordWriter> w_;
  std::optional<BinaryLogEntry::Header> header_;
};

// Makes the log of a severity (INFO 0, WARNING 1, ERROR 2, FATAL 3); never
// fails. While the framework is not initialised a log meant for the agent
// writes nothing: the agent's process record cannot be made before then.
std::unique_ptr<Log> New(int severity);

// "BINARY_INFO", "BINARY_WARNING", "BINARY_ERROR", "BINARY_FATAL"; "" for
// any other severity.
std::string_view SeverityTag(int severity);

// Seconds since 1970-01-01 UTC with the fraction.
double UnixSeconds(Time t);

// A boolean environment value: unset or empty gives `def`; a malformed value
// is reported ("trace: error parsing NAME=\"value\": ...") and gives `def`.
bool EnvBool(std::string_view name, bool def);
// The same, returning the malformed-value error instead of reporting it.
platform::Result<bool> ParseEnvBool(std::string_view name, bool def);

// Process-wide hooks, set during start-up only; an empty function restores
// the default.
using BinaryLogsToCaskelHook = std::function<bool()>;
using NewBinaryLogSinkHook = std::function<platform::Result<std::shared_ptr<EnvSink>>(
    std::string_view sink_name, const perftools::tracing::ProcessInfo& info)>;
void SetBinaryLogsToCaskelHook(BinaryLogsToCaskelHook h);
void SetNewBinaryLogSinkHook(NewBinaryLogSinkHook h);

// The framework flags `binarylog_to_caskel` and `blog_dir`.
std::atomic<bool>* ToCaskelFlag();
flag::Locked<std::string>* BlogDirFlag();

// The writers, for tests and for callers that pick their own.
std::unique_ptr<RecordWriter> NewRecordIOWriter(int severity);
std::unique_ptr<RecordWriter> NewCaskelWriter(std::shared_ptr<EnvSink> sink, int severity);
std::unique_ptr<RecordWriter> NewNullWriter();

void Init();

}  // namespace zb::binarylog
