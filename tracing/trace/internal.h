// The tracing package's inner parts, shared by its files and its tests.
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/rate/rate.h"
#include "perftools/tracing/proto/process_info.pb.h"
#include "perftools/tracing/proto/traceconfig.pb.h"
#include "platform/chan.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/result.h"
#include "platform/safehtml.h"
#include "records/recordio/recordio.h"
#include "tracing/trace/trace.h"

namespace zb::trace::internal {

using perftools::tracing::ProcessInfo;
using perftools::tracing::TraceConfig;
using platform::Duration;
using platform::Error;
using platform::Result;

// ---- Flags (declared at package start-up).
struct Flags {
  std::atomic<uint64_t>* trace_period = nullptr;           // orvel_trace_period
  flag::Locked<std::string>* config_file = nullptr;        // trace_log_config_file
  std::atomic<bool>* enable_caskel = nullptr;              // enable_caskel_trace_logging
  std::atomic<bool>* disable_forced = nullptr;             // disable_forced_tracing
  std::atomic<double>* speculative_probability = nullptr;  // orvel_experimental_...
};
const Flags& F();

// ---- Sampling.
// 0 for p outside (0, 1], else the integer part of 1/p.
uint64_t PeriodOf(double p);
// 0 for period 0, else (2^64 - 1) / period.
uint64_t Threshold(uint64_t period);
inline bool Passes(uint64_t id, uint64_t period) { return id <= Threshold(period); }
// The 15-minute slot of a root's mask, 1 to 240.
uint32_t TimeSlot(Time now);
uint64_t InitiatorIDFromCurrentProcess();

struct Interval {
  uint64_t period = 0;
  Time expiration{};  // the zero value: no override in force
};
// The sampling interval in force; an expired override is replaced by the
// flag's period on the way.
Interval GetInterval();
void StoreInterval(Interval iv);
// Back to "nothing stored", for tests.
void ClearSamplingOverrideForTest();

// The span-id hook; nullptr restores the random one.
void SetNewSpanID(std::function<uint64_t()> gen);
uint64_t NewSpanID();
uint64_t RandomSpanID();
// The clock of spans and the page; nullptr restores the system clock.
void SetClockForTest(std::function<Time()> now);
Time Now();

// Unix seconds with the nanoseconds as the fraction.
double UnixSeconds(Time t);

// The request in the text form of a bad-trace-header warning: the method,
// the path without its query, the peer and the trace header, cut short.
std::string DescribeRequest(const platform::HttpRequest& r);

// The preserve function registered with the detach registry.
std::pair<std::optional<std::shared_ptr<Span>>, std::function<void()>> PreserveSpanOnDetach(
    const std::shared_ptr<Span>& parent);

// ---- The trace queue and its writers.
using RecordQueue = platform::Chan<std::string>;
inline constexpr size_t kQueueCapacity = 100;
inline constexpr int64_t kCaskelFlushBytes = 10240;

// The queue (nullptr: tracing is off).
std::shared_ptr<RecordQueue> Queue();
// Creates the queue; later calls keep the first.
std::shared_ptr<RecordQueue> CreateQueue();
// Tests: replace the queue (nullptr: tracing off again).
void SetQueueForTest(std::shared_ptr<RecordQueue> q);

// The five bytes 01 02 03 04 05.
const std::string& FlushSentinel();
bool IsFlushSentinel(std::string_view record);
std::shared_ptr<platform::Chan<bool>> FlushAck();
bool FlushHandlerInstalled();
// Tests: mark the flush handler installed (so that no test queue joins the
// framework's flush) or not.
void SetFlushHandlerInstalledForTest(bool installed);
void FlushTracesOnDemand();

// The record layout: a MessageSet with the metadata item and `payload`
// under `ext` (an extension of MessageSet).
Result<std::string> BuildRecord(const google::protobuf::FieldDescriptor* ext,
                                const google::protobuf::Message& payload);
void WriteRecord(const google::protobuf::FieldDescriptor* ext,
                 const google::protobuf::Message& payload);

// Counts a dropped record and warns at most once a second with the count.
void DropRecord(std::string_view format);
rate::Sometimes& DropWarning();
std::atomic<int64_t>& DroppedRecords();

void SetProcessInfoRecord(std::string record);
const std::string& ProcessInfoRecord();

// The local agent's transport.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual Result<int> Send(const google::protobuf::Any& msg, Time now) = 0;
};
using NewTraceSinkFunc = std::function<Result<std::unique_ptr<TraceSink>>(std::string_view channel,
                                                                          const ProcessInfo& info)>;
// nullptr restores the default, which refuses.
void SetNewTraceSink(NewTraceSinkFunc fn);

struct WriterTiming {
  Duration caskel_tick = std::chrono::seconds(1);
  Duration pomrand_tick = std::chrono::seconds(60);
  Duration retry = std::chrono::minutes(5);
};
// The writer task bodies. They run until `q` is closed (never, in the
// process's own writer).
void CaskelWriter(const ProcessInfo& info, std::shared_ptr<RecordQueue> q, WriterTiming t = {});
void PomrandWriter(std::shared_ptr<RecordQueue> q, WriterTiming t = {});

// Trace files.
struct OpenedLog {
  int fd = -1;
  std::string name;
  int64_t max_size = 0;
};
Result<OpenedLog> OpenLog();
Result<TraceConfig> LoadConfig();
Result<std::vector<std::string>> LogFiles(const TraceConfig& config);
Error PomrandHealthy(const TraceConfig& config);
Error Lockf(int fd);

// ---- Start-up and the page.
// Package start-up's tables: the tracing-off error, the header key, the
// span types, the lock description.
void InitSpanTables();
void InitLockDescription();
// Tests: run the writer task through `spawn` instead of a thread of its own.
void SetSpawnForTest(std::function<void(std::function<void()>)> spawn);
void StartTraceWriter();
void InitSamplingOverride();
bool CanUsePomrand();
// An environment variable as a boolean; an unset or empty one gives `def`.
Result<bool> EnvBool(std::string_view name, bool def);
// nullptr restores the local agent's own answer.
void SetCaskelTracingEnabled(std::function<bool()> fn);
Error ApplyOverrideRequest(const platform::HttpRequest& r);
const platform::HtmlTemplate& Pages();

}  // namespace zb::trace::internal
