// The logging service's registered descriptors over the internal RPC
// system: calls and streams from this process, whose client finds each
// method and stream in the registry, reach the test implementation served
// by the test server in a process of its own.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/zunderby/logging/v2/loggingrpc/loggingrpc.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "platform/context.h"
#include "platform/deployment.h"
#include "platform/fmt.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "testing/logcapture.h"

namespace zb::loggingrpc {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace twoprocess = ::zb::rpctesting::twoprocess;
using twoprocess::Eventually;
using twoprocess::Text;

// The test server with the logging service's test implementation.
struct server : twoprocess::serverProcess {
  server() : serverProcess({"-logging"}, "loggingrpc_testserver") {}
};

// A channel whose calls find each method in the registry.
struct channel : twoprocess::channel {
  using twoprocess::channel::channel;
  rpc::Client client() { return twoprocess::channel::client(nullptr); }
};

const rpc::MethodDesc* Registered(const std::string& service, const std::string& method) {
  const rpc::ServiceDesc* sd = rpc::LookupServiceDesc(service);
  if (!sd) return nullptr;
  for (const rpc::MethodDesc& m : sd->Methods) {
    if (m.MethodName == method) return &m;
  }
  return nullptr;
}

std::pair<rpc::CallRef, platform::Error> Call(rpc::Client& c, const std::string& method,
                                              const google::protobuf::Message& req,
                                              google::protobuf::Message* reply) {
  rpc::ClientCallDesc d;
  d.MethodName = method;
  d.Request = &req;
  d.Reply = reply;
  return c.InternalCall(platform::Background(), d);
}

TEST(LoggingOverRPCTest, UnaryMethodsReachTheImplementation) {
  server srv;
  {
    // No security level: served on a channel without security.
    channel ch(srv.addr, "");
    rpc::Client c = ch.client();
    logv2::ListLogViewsRequest req;
    req.set_parent("projects/p");
    logv2::ListLogViewsResponse reply;
    auto [call, err] = Call(c, "/LoggingServiceV2.ListLogViews", req, &reply);
    ASSERT_EQ(Text(err), "OK");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->md, Registered("LoggingServiceV2", "ListLogViews"));
    EXPECT_EQ(call->md, Registered("zunderby.logging.v2.LoggingServiceV2", "ListLogViews"));
    ASSERT_EQ(reply.available_views_size(), 1);
    EXPECT_EQ(reply.available_views(0).name(), "projects/p");
    EXPECT_EQ(reply.available_views(0).description(), "encrypted=false");
    EXPECT_TRUE(reply.complete());
  }
  {
    // PRIVACY_AND_INTEGRITY: the call goes encrypted under the test protocol.
    channel ch(srv.addr, "loopback_test");
    rpc::Client c = ch.client();
    logv2::ListLogsRequest req;
    req.set_parent("projects/p");
    logv2::ListLogsResponse reply;
    auto [call, err] = Call(c, "/LoggingServiceV2.ListLogs", req, &reply);
    ASSERT_EQ(Text(err), "OK");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->md, Registered("LoggingServiceV2", "ListLogs"));
    EXPECT_TRUE(call->encrypted);
    EXPECT_THAT(reply.log_names(), ElementsAre("projects/p/logs/served", "encrypted=true"));
  }
  {
    // An operation the implementation does not serve fails on the server
    // with its text, and the call reports it.
    channel ch(srv.addr, "");
    rpc::Client c = ch.client();
    logv2::ListResourceKeysRequest req;
    logv2::ListResourceKeysResponse reply;
    auto [call, err] = Call(c, "/LoggingServiceV2.ListResourceKeys", req, &reply);
    EXPECT_THAT(Text(err), HasSubstr("not served by the test implementation"));
  }
}

// The services linked in without an implementation answer their methods as
// unknown, and the server goes on.
TEST(LoggingOverRPCTest, ServicesWithoutAnImplementationAnswerUnknownMethod) {
  server srv;
  for (rpc::ServiceDesc* sd : {&AnalyticsServiceDesc(), &ConfigServiceV2Desc(),
                               &BillingServiceDesc(), &MetricsServiceV2Desc()}) {
    SCOPED_TRACE(sd->FullName);
    ASSERT_FALSE(sd->Methods.empty());
    const rpc::MethodDesc& m = sd->Methods.front();
    channel ch(srv.addr, "loopback_test");
    rpc::Client c = ch.client();
    std::unique_ptr<google::protobuf::Message> req(m.ArgumentType->New());
    std::unique_ptr<google::protobuf::Message> reply(m.ResultType->New());
    auto [call, err] = Call(c, "/" + sd->ServiceName + "." + m.MethodName, *req, reply.get());
    auto [st, found] = status::FromError(err);
    ASSERT_TRUE(found && st) << Text(err);
    EXPECT_EQ(st->code, rpcstatus::kNoSuchMethod) << Text(err);
    EXPECT_THAT(st->msg, HasSubstr("no such method: "));
    EXPECT_THAT(st->msg, HasSubstr(m.MethodName));
  }
  channel ch(srv.addr, "");
  rpc::Client c = ch.client();
  logv2::ListLogViewsRequest req;
  req.set_parent("projects/p");
  logv2::ListLogViewsResponse reply;
  auto [call, err] = Call(c, "/LoggingServiceV2.ListLogViews", req, &reply);
  EXPECT_EQ(Text(err), "OK");
}

TEST(LoggingOverRPCTest, AnEncryptedMethodOnAnInsecureChannelSendsNothing) {
  server srv;
  channel ch(srv.addr, "");
  rpc::Client c = ch.client();
  // The connection is up and has carried a call before.
  {
    logv2::ListLogViewsRequest req;
    logv2::ListLogViewsResponse reply;
    ASSERT_EQ(Text(Call(c, "/LoggingServiceV2.ListLogViews", req, &reply).second), "OK");
  }
  const int requests = srv.Count("type0");
  ASSERT_GE(requests, 1);

  testutil::LogCapture logs;
  logv2::ListLogsRequest req;
  req.set_parent("projects/p");
  logv2::ListLogsResponse reply;
  auto [call, err] = Call(c, "/LoggingServiceV2.ListLogs", req, &reply);
  const std::string secReq(platform::deployment::kRPCSecurityRequiredMessage);
  EXPECT_EQ(Text(err), platform::Sprintf("%d %s", rpcstatus::kClientError, secReq));
  EXPECT_EQ(reply.log_names_size(), 0);
  const std::vector<std::string> lines = logs.Matching("cannot encrypt packet for ");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(lines[0], "E cannot encrypt packet for " + srv.addr + ": RPC::CLIENT_ERROR: " + secReq);
  EXPECT_EQ(srv.Count("type0"), requests);
}

// The responses of a stream up to its end: "<log name>|<text>|<resume token>"
// per response, then "EOF" or the error's status.
template <class R>
std::vector<std::string> Drain(rpc::Stream* s) {
  std::vector<std::string> out;
  for (;;) {
    R r;
    platform::Error err = s->RecvProto(&r);
    if (err == platform::ErrEOF()) {
      out.push_back("EOF");
      return out;
    }
    if (err) {
      out.push_back(Text(err));
      return out;
    }
    std::string line;
    for (const auto& e : r.entries()) line += e.log_name() + "|" + e.text_payload();
    if constexpr (std::is_same_v<R, logv2::ReadLogEntriesResponse>) line += "|" + r.resume_token();
    out.push_back(line);
  }
}

TEST(LoggingOverRPCTest, StreamsReachTheImplementation) {
  server srv;
  channel ch(srv.addr, "loopback_test");
  rpc::Client c = ch.client();
  {
    // Both ways: each request is answered before the next goes out.
    auto [s, err] =
        c.NewStream(platform::Background(), "/LoggingServiceV2.TailLogEntries", nullptr, {});
    ASSERT_EQ(Text(err), "OK");
    ASSERT_TRUE(s);
    for (int i = 0; i < 3; ++i) {
      logv2::TailLogEntriesRequest q;
      q.add_resource_names("projects/p");
      q.set_filter(platform::Sprintf("severity>=%d", i));
      ASSERT_EQ(Text(s->SendProto(q)), "OK");
      logv2::TailLogEntriesResponse r;
      ASSERT_EQ(Text(s->RecvProto(&r)), "OK");
      ASSERT_EQ(r.entries_size(), 1);
      EXPECT_EQ(r.entries(0).log_name(), "projects/p");
      EXPECT_EQ(r.entries(0).text_payload(), platform::Sprintf("severity>=%d", i));
    }
    ASSERT_EQ(Text(s->CloseSend()), "OK");
    EXPECT_THAT(Drain<logv2::TailLogEntriesResponse>(s.get()), ElementsAre("|eof after 3", "EOF"));
  }
  {
    // One request, a stream of responses.
    auto [s, err] =
        c.NewStream(platform::Background(), "/LoggingServiceV2.ReadLogEntries", nullptr, {});
    ASSERT_EQ(Text(err), "OK");
    ASSERT_TRUE(s);
    logv2::ReadLogEntriesRequest q;
    q.add_resource_names("projects/p");
    q.set_max_entries(3);
    ASSERT_EQ(Text(s->SendProto(q)), "OK");
    ASSERT_EQ(Text(s->CloseSend()), "OK");
    EXPECT_THAT(Drain<logv2::ReadLogEntriesResponse>(s.get()),
                ElementsAre("projects/p||0", "projects/p||1", "projects/p||2", "EOF"));
  }
  // Both sides closed: the calls are over before the channel goes.
  EXPECT_TRUE(Eventually([&] { return ch.Active() == 0; }));
}

}  // namespace
}  // namespace zb::loggingrpc
