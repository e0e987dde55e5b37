// The /rpcz pages: the statistics of every call this process made or
// served, and the tables of its client channels and server connections;
// and the statistics call hook behind them (callhooks.cc).
#include "base/log/log.h"
#include "observe/help/help.h"
#include "observe/requestz/page.h"
#include "observe/rpcstats/rpcstats.h"
#include "observe/zunderbyhttp/zunderbyhttp.h"
#include "platform/os.h"
#include "rpc/rpc/callhooks.h"
#include "rpc/rpctrace/rpctrace.h"

namespace zb::rpc {

namespace {
// Set once at start-up, before the pages are served.
rpcstats::Manager*& StatsManager() {
  static rpcstats::Manager* m = nullptr;
  return m;
}

rpcstats::Manager* manager() {
  rpcstats::Manager* m = StatsManager();
  return m != nullptr ? m : rpcstats::DefaultManager();
}

bool instrumented() { return enableInstrumentation().load(std::memory_order_relaxed); }
}  // namespace

void ServeRPCz(platform::HttpResponseWriter& w, const platform::HttpRequest&) {
  manager()->RenderStatsPage(w, instrumented());
}

void ServeServices(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  manager()->RenderStatusTable(w, r, platform::BasePath(r.path), instrumented());
}

namespace internal {
void RegisterStatusPages() {
  zunderbyhttp::Handler& h = zunderbyhttp::DefaultHandler();
  h.HandleDebugging("/rpcz", ServeRPCz);
  help::Add("/rpcz", "prints statistics about this server's Plinket RPCs.");
  StatsManager() = rpcstats::DefaultManager();
  // The statistics package stands below the request traces and the per-call
  // trace, so it is told here where the family table and the monitoring
  // address come from.
  rpcstats::SetStatusTableSource(requestz::StatusTableHTML);
  rpcstats::SetMonitorURLSource(rpctrace::MonitorURL);
  h.HandleDebugging("/rpcz/client", ServeServices);
  help::Add("/rpcz/client", "lists active client RPC connections");
  h.HandleDebugging("/rpcz/server", ServeServices);
  help::Add("/rpcz/server", "lists active server RPC connections");
  AddCallHook(monitorsHook);
  AddCallHook(orvelHook);
  AddCallHook(rpczHook);
}
}  // namespace internal

}  // namespace zb::rpc
