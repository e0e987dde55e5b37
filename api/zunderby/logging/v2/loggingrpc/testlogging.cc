// A test implementation of LoggingServiceV2, linked into a build of the test
// server program (loggingrpc_testserver) and switched on with -logging, so
// that calls made through the registered descriptors can be shown to reach
// it from another process; never linked into the tool.
//
// What it answers, so that a test sees the request and its security arrive:
//   ListLogViews    one view named after the parent, described
//                   "encrypted=<t>"
//   ListLogs        the log names "<parent>/logs/served" and "encrypted=<t>"
//   ReadLogEntries  max_entries responses, each with one entry named after
//                   the first resource and a resume token of its index
//   TailLogEntries  one response per request, with one entry named after
//                   the request's first resource whose text is its filter;
//                   when the client closes its side, one more response
//                   whose entry's text is "eof after N", and the end
// Every other operation fails with "not served by the test implementation".
#include <memory>
#include <string>

#include "api/zunderby/logging/v2/loggingrpc/loggingrpc.h"
#include "platform/error.h"
#include "platform/fmt.h"
#include "rpc/rpc/server.h"
#include "rpc/rpcbind/rpcbind.h"
#include "rpc/rpctesting/testservice.h"

namespace zb::loggingrpc {
namespace {

platform::Error Unserved() { return platform::NewError("not served by the test implementation"); }

bool Encrypted(const platform::ContextPtr& ctx) {
  auto [ic, ok] = rpc::Inbound(ctx);
  return ok && ic && ic->Encrypted();
}

// Every operation, unserved; the served ones are overridden below.
class unserved : public LoggingServiceV2Server {
 public:
#define ZB_X(M, Q, R, ...) \
  platform::Error M(const platform::ContextPtr&, const Q&, R*) override { return Unserved(); }
  ZB_LOGGING_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
#define ZB_X_S(S, Q) \
  platform::Error S(const Q&, LoggingServiceV2_##S##Server&) override { return Unserved(); }
#define ZB_X_B(S, Q) \
  platform::Error S(LoggingServiceV2_##S##Server&) override { return Unserved(); }
#define ZB_X(S, K, Q, R) ZB_X_##K(S, Q)
  ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X
#undef ZB_X_S
#undef ZB_X_B
};

class testLogging final : public unserved {
 public:
  platform::Error ListLogViews(const platform::ContextPtr& ctx,
                               const logv2::ListLogViewsRequest& req,
                               logv2::ListLogViewsResponse* resp) override {
    logv2::LogView* v = resp->add_available_views();
    v->set_name(req.parent());
    v->set_description(platform::Sprintf("encrypted=%t", Encrypted(ctx)));
    resp->set_complete(true);
    return {};
  }

  platform::Error ListLogs(const platform::ContextPtr& ctx, const logv2::ListLogsRequest& req,
                           logv2::ListLogsResponse* resp) override {
    resp->add_log_names(req.parent() + "/logs/served");
    resp->add_log_names(platform::Sprintf("encrypted=%t", Encrypted(ctx)));
    return {};
  }

  platform::Error ReadLogEntries(const logv2::ReadLogEntriesRequest& req,
                                 LoggingServiceV2_ReadLogEntriesServer& stream) override {
    const std::string name = req.resource_names_size() > 0 ? req.resource_names(0) : "";
    for (int i = 0; i < req.max_entries(); ++i) {
      logv2::ReadLogEntriesResponse r;
      r.add_entries()->set_log_name(name);
      r.set_resume_token(platform::Sprintf("%d", i));
      if (platform::Error err = stream.Send(r)) return err;
    }
    return {};
  }

  platform::Error TailLogEntries(LoggingServiceV2_TailLogEntriesServer& stream) override {
    for (int received = 0;; ++received) {
      auto req = stream.Recv();
      if (!req.ok()) {
        if (req.error() != platform::ErrEOF()) return req.error();
        logv2::TailLogEntriesResponse last;
        last.add_entries()->set_text_payload(platform::Sprintf("eof after %d", received));
        return stream.Send(last);
      }
      logv2::TailLogEntriesResponse r;
      ::zunderby::logging::v2::LogEntry* e = r.add_entries();
      if ((*req)->resource_names_size() > 0) e->set_log_name((*req)->resource_names(0));
      e->set_text_payload((*req)->filter());
      if (platform::Error err = stream.Send(r)) return err;
    }
  }
};

// Offered by the program's start-up, before its options are parsed.
[[maybe_unused]] const bool kAdded = [] {
  rpctesting::testservice::AddExtra({
      .flag = "logging",
      .usage = "also serve the test implementation of LoggingServiceV2 through its "
               "registered descriptor",
      .start =
          [] {
            Init();
            rpctesting::testservice::SetImplementation(
                &LoggingServiceV2Desc(), rpcbind::Serve(std::make_shared<testLogging>()));
            return platform::Error();
          },
  });
  return true;
}();

}  // namespace
}  // namespace zb::loggingrpc
