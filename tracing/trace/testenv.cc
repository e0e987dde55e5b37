// The framework's start-up for the tracing tests, run before any test: log
// lines stay on standard error, and the writer task that start-up chooses
// is recorded instead of run, so that each test drives its own queue and
// writer.
#include <atomic>

#include "base/flag/flag.h"
#include "base/zunderby/testinit.h"
#include "platform/os.h"
#include "tracing/trace/internal.h"
#include "tracing/trace/testenv.h"

namespace zb::trace::testenv {

std::atomic<int> spawned{0};
bool queue_after_startup = false;

void Start() {
  (void)flag::Set("syslog_on_start", "false");
  (void)flag::Set("silent_init", "true");
  (void)flag::Set("logtostderr", "true");
  (void)flag::Set("enable_caskel_trace_logging", "false");
  (void)flag::Set("trace_log_config_file", "/nonexistent/trace_config.proto");
  (void)platform::Unsetenv("ZUNDERBY_DISKLESS_MODE");
  (void)platform::Unsetenv("HIVANE_TASK_HANDLE");
  internal::SetSpawnForTest([](std::function<void()>) { spawned.fetch_add(1); });
  // Test queues never join the framework's flush, which start-up runs a
  // few seconds in.
  internal::SetFlushHandlerInstalledForTest(true);
  zunderby::testinit::Start();
  // Each test decides for itself whether tracing is on.
  queue_after_startup = internal::Queue() != nullptr;
  internal::SetQueueForTest(nullptr);
}

TracingOnScope::TracingOnScope() {
  auto q = platform::make_chan<std::string>(internal::kQueueCapacity);
  internal::SetQueueForTest(q);
  queue_ = q;
}

TracingOnScope::~TracingOnScope() { internal::SetQueueForTest(nullptr); }

}  // namespace zb::trace::testenv
