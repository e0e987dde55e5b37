/*
 * Turns parses of namespaced host names into usage records and sends them over a socket without
 * holding up the parser. SetUp builds the chain and installs its head: LimitedReporter checks the
 * limit, NonBlockingParseReporter takes the stack and starts a thread to build the record,
 * NonBlockingUsageReporter queues it, and HivaneletReporter sends it from a consumer thread.
 * Parses beyond MaxInFlight and records that meet a full queue are dropped. Set-up and sending
 * errors go to standard error and do not reach the parser.
 */
#include "env/reporting/reporting.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/stackdump/stackdump.h"
#include "base/zunderby/zunderby.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "platform/write.h"

namespace zb::reporting {
namespace {

// Messages of this package go to standard error as they stand.
template <class... A>
void Complain(std::string_view format, const A&... args) {
  (void)platform::WriteAll(2, platform::Sprintf(format, args...));
}

}  // namespace

void LimitedReporter::ReportParsed(std::string_view name) {
  // Read on every call, so 0 stops the work before a stack is taken or a thread started.
  if (Limit->GetLimit() == 0) return;
  Reporter->ReportParsed(name);
}

NonBlockingParseReporter::~NonBlockingParseReporter() {
  // Builder threads are detached and use this object, so it can't go until each has given back its
  // slot.
  while (inFlight.load(std::memory_order_acquire) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Kept out of line so that the trace, which skips a fixed number of frames, starts at the right
// caller.
__attribute__((noinline)) void NonBlockingParseReporter::ReportParsed(std::string_view name) {
  // A cheap early exit; the fetch_add below decides. With MaxInFlight 4 and 3 running, two callers
  // can both pass here, then get 4 and 5, and the second backs out.
  if (inFlight.load(std::memory_order_relaxed) >= MaxInFlight) return;
  if (inFlight.fetch_add(1, std::memory_order_acq_rel) + 1 > MaxInFlight) {
    inFlight.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  // From this operation's caller on.
  std::vector<uintptr_t> pcs = stackdump::CallerPC(1);
  if (pcs.size() > static_cast<size_t>(kMaxFrames)) pcs.resize(kMaxFrames);
  try {
    // The thread owns a copy of the name, as the view may not outlive this call.
    std::thread([this, n = std::string(name), pcs = std::move(pcs)] { Build(n, pcs); }).detach();
  } catch (const std::system_error&) {
    // No thread started, so no Done will give the slot back; a lost slot would make the destructor
    // wait forever.
    inFlight.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void NonBlockingParseReporter::Build(const std::string& name, const std::vector<uintptr_t>& pcs) {
  // The last touch of this object, on every way out: the destructor waits for it.
  struct Done {
    std::atomic<int32_t>* n;
    ~Done() { n->fetch_sub(1, std::memory_order_acq_rel); }
  } done{&inFlight};
  ProdHostnameUsage record;
  record.set_parsing_hostname(name);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  record.mutable_timestamp()->set_seconds(secs.count());
  // The part past the whole seconds: 12.5 s gives 12 and 500000000.
  record.mutable_timestamp()->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
  record.set_stack_trace(StackTraceText(pcs));
  UsageReporter->ReportUsage(record);
}

NonBlockingUsageReporter::NonBlockingUsageReporter(std::shared_ptr<ProdHostnameUsageReporter> child,
                                                   size_t capacity, unsigned consumers)
    : ch_(platform::make_chan<ProdHostnameUsage>(capacity)) {
  for (unsigned i = 0; i < consumers; ++i) {
    // The threads hold the channel and the child, not this object, so they can outlive it. With
    // more than one consumer the child gets calls from several threads at once.
    std::thread([ch = ch_, child] {
      while (auto record = ch->Recv()) child->ReportUsage(*record);
    }).detach();
  }
}

// Closing lets the consumers' loops end; it does not wait for them.
NonBlockingUsageReporter::~NonBlockingUsageReporter() { ch_->Close(); }

void NonBlockingUsageReporter::ReportUsage(const ProdHostnameUsage& record) {
  if (!ch_->TrySend(record)) dropped_.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<NonBlockingUsageReporter> NewNonBlockingUsageReporter(
    std::shared_ptr<ProdHostnameUsageReporter> child) {
  // hardware_concurrency may return 0, which would leave the queue without a consumer.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return std::make_shared<NonBlockingUsageReporter>(std::move(child),
                                                    NonBlockingUsageReporter::kQueueSize, n);
}

void HivaneletReporter::ReportUsage(const ProdHostnameUsage& record) {
  auto payload = prototext::Marshal(record);
  if (!payload.ok()) {
    Complain("proto.Marshal(%s): %v\n", prototext::TextString(record), payload.error());
    return;
  }
  hivane::UserspaceData data;
  data.set_task_handle(taskHandle);
  data.set_payload(std::move(*payload));
  if (platform::Error err = userspacemonitor::SendMessages(usmFd, data, socketPath)) {
    Complain("userspacemonitor.SendMessages(%d, %s, %q): %v\n", static_cast<int64_t>(usmFd),
             prototext::TextString(data), socketPath, err);
  }
}

void SetUp(const std::string& task_handle, const std::string& socket_path,
           const std::string& limit_path) {
  auto fd = userspacemonitor::OpenSocket(socket_path);
  if (!fd.ok()) {
    Complain("userspacemonitor.OpenSocket(%q): %v\n", socket_path, fd.error());
    return;
  }
  auto limit = userspacemonitor::CreateLimit(limit_path);
  if (!limit.ok()) {
    // The socket stays open, as it would once reporting ran.
    Complain("userspacemonitor.CreateLimit(%q): %v\n", limit_path, limit.error());
    return;
  }
  // With a limit of 0 at this point no reporter is installed, so a later rise is not picked up by
  // this chain.
  if ((*limit)->GetLimit() == 0) return;
  auto sender = std::make_shared<HivaneletReporter>(*fd, task_handle, socket_path);
  auto queue = NewNonBlockingUsageReporter(std::move(sender));
  auto builder = std::make_shared<NonBlockingParseReporter>(std::move(queue));
  // Installed for the life of the process.
  auto* chain = new LimitedReporter(*limit, std::move(builder));
  prodhostname::SetParseReporter(chain);
}

void Init() {
  // Without a task handle no set-up is queued. The handle is copied into the step, which can run
  // after this block has ended.
  ZB_INIT_ONCE({
    platform::Init();
    prototext::Init();
    stackdump::Init();
    zunderby::Init();
    prodhostname::Init();
    if (std::string handle = platform::Getenv("HIVANE_TASK_HANDLE"); !handle.empty()) {
      zunderby::RegisterInit([handle] { SetUp(handle); });
    }
  });
}

}  // namespace zb::reporting
