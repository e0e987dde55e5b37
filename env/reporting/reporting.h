// Reports parses of namespaced production host names to the node agent,
// without ever making the parsing code wait. The chain, outermost first:
//
//   LimitedReporter            passes names on while the agent's limit is non-zero
//   NonBlockingParseReporter   captures the caller's stack; builds the record in
//                              a background task, at most 64 at a time
//   NonBlockingUsageReporter   a queue of 1048576 records drained by one task
//                              per processor; a full queue drops the record
//   HivaneletReporter          encodes the record and sends one datagram
//
// At start-up, when HIVANE_TASK_HANDLE is set, SetUp is queued with the
// framework's start-up registry; it builds the chain and installs it as the
// host-name parser's reporter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/prodhostname/prodhostname.h"
#include "env/userspacemonitor/userspacemonitor.h"
#include "platform/chan.h"
#include "production/machine_locality/proto/prodhostname.pb.h"

namespace zb::reporting {

using ProdHostnameUsage = production::machine_locality::ProdHostnameUsage;
using ProdHostnameParseReporter = prodhostname::ParseReporter;

class ProdHostnameUsageReporter {
 public:
  virtual ~ProdHostnameUsageReporter() = default;
  virtual void ReportUsage(const ProdHostnameUsage& record) = 0;
};

// Passes a name on only while the limit reads non-zero.
class LimitedReporter final : public ProdHostnameParseReporter {
 public:
  LimitedReporter(std::shared_ptr<const userspacemonitor::Limit> limit,
                  std::shared_ptr<ProdHostnameParseReporter> reporter)
      : Limit(std::move(limit)), Reporter(std::move(reporter)) {}
  void ReportParsed(std::string_view name) override;

  const std::shared_ptr<const userspacemonitor::Limit> Limit;
  const std::shared_ptr<ProdHostnameParseReporter> Reporter;
};

// Builds the usage record of a parse in a background task: the name, the
// time and the stack of the code that called ReportParsed.
class NonBlockingParseReporter final : public ProdHostnameParseReporter {
 public:
  static constexpr int32_t kMaxInFlight = 64;
  static constexpr int kMaxFrames = 32;

  explicit NonBlockingParseReporter(std::shared_ptr<ProdHostnameUsageReporter> usage,
                                    int32_t max_in_flight = kMaxInFlight)
      : MaxInFlight(max_in_flight), UsageReporter(std::move(usage)) {}
  // Waits for the background tasks under way.
  ~NonBlockingParseReporter() override;

  // Never waits: drops the name while MaxInFlight records are being built.
  void ReportParsed(std::string_view name) override;
  // Records being built now.
  int32_t InFlight() const { return inFlight.load(std::memory_order_acquire); }

  const int32_t MaxInFlight;
  const std::shared_ptr<ProdHostnameUsageReporter> UsageReporter;

 private:
  void Build(const std::string& name, const std::vector<uintptr_t>& pcs);

  std::atomic<int32_t> inFlight{0};
};

// Hands records to background consumers without waiting.
class NonBlockingUsageReporter final : public ProdHostnameUsageReporter {
 public:
  static constexpr size_t kQueueSize = 1048576;

  // Prefer NewNonBlockingUsageReporter.
  NonBlockingUsageReporter(std::shared_ptr<ProdHostnameUsageReporter> child, size_t capacity,
                           unsigned consumers);
  // Closes the queue: the consumers deliver what it holds, then end.
  ~NonBlockingUsageReporter() override;

  // Queues the record, or drops and counts it when the queue is full.
  void ReportUsage(const ProdHostnameUsage& record) override;
  // Records dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<platform::Chan<ProdHostnameUsage>> ch_;
  std::atomic<uint64_t> dropped_{0};
};

// The queue of kQueueSize records and one consumer task per processor.
std::shared_ptr<NonBlockingUsageReporter> NewNonBlockingUsageReporter(
    std::shared_ptr<ProdHostnameUsageReporter> child);

// Sends each record to the node agent as the payload of a UserspaceData.
class HivaneletReporter final : public ProdHostnameUsageReporter {
 public:
  HivaneletReporter(int usm_fd, std::string task_handle,
                    std::string socket_path = std::string(userspacemonitor::kSocketPath))
      : usmFd(usm_fd), taskHandle(std::move(task_handle)), socketPath(std::move(socket_path)) {}
  // Failures go to standard error, one line per record.
  void ReportUsage(const ProdHostnameUsage& record) override;

  const int usmFd;
  const std::string taskHandle;
  const std::string socketPath;
};

// The stack-trace text of return addresses, innermost first: one line
// "<file>:<line>(<function>)" per frame, inlined calls as frames of their own.
std::string StackTraceText(const std::vector<uintptr_t>& pcs);

// Builds the chain over the node agent's socket and limit file and installs
// it as the host-name parser's reporter, unless the limit reads 0 now.
// Failures print one line on standard error and leave reporting off.
void SetUp(const std::string& task_handle,
           const std::string& socket_path = std::string(userspacemonitor::kSocketPath),
           const std::string& limit_path = userspacemonitor::LimitPath());

// Queues SetUp with the task handle when HIVANE_TASK_HANDLE is set.
void Init();

}  // namespace zb::reporting
