/*
 * Drives the fake service through a real client channel on loopback, in plain text. One test plays
 * a script to its error and checks the recorded call; the other lets the script run out and checks
 * that the call outlives the client's half-close. Each sends a request before receiving, because
 * the handler runs no step until it has one.
 */
#include "testing/e2e/fake_logging.h"

#include <gtest/gtest.h>

#include "api/zunderby/logging/v2/loggingpb/logging_client.h"
#include "platform/context.h"
#include "platform/grpc/client.h"

namespace zb::e2e {
namespace {

using namespace std::chrono_literals;
namespace logv2 = ::zunderby::logging::v2;

logv2::TailLogEntriesResponse Resp(const std::string& payload) {
  logv2::TailLogEntriesResponse r;
  r.add_entries()->set_text_payload(payload);
  return r;
}

TEST(FakeLoggingService, RunsItsScriptAndRecordsTheCall) {
  FakeLoggingService svc;
  // The count of 2 is answered by two Recv calls below; the third meets the scripted error.
  svc.SetScript({TailStep::Send(Resp("a"), 2), TailStep::Sleep(10ms),
                 TailStep::EndWithError(rpcstack::Code::kInternal, "boom")});
  auto port = svc.StartInsecure();
  ASSERT_TRUE(port.ok()) << port.error().message();
  auto ch = rpcstack::Channel::Dial("127.0.0.1:" + std::to_string(*port),
                                    grpc::InsecureChannelCredentials());
  ASSERT_TRUE(ch.ok());
  auto client = loggingpb::NewLoggingServiceV2Client(*ch);
  auto ctx =
      rpcstack::AppendToOutgoingContext(platform::Background(), {{"x-zund-api-client", "k/v"}});
  auto s = client->TailLogEntries(ctx);
  ASSERT_TRUE(s.ok());
  logv2::TailLogEntriesRequest req;
  req.add_resource_names("projects/p");
  // An Error is true when something failed, so ASSERT_FALSE asserts success.
  ASSERT_FALSE((*s)->Send(req));
  for (int i = 0; i < 2; ++i) {
    auto r = (*s)->Recv();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)->entries(0).text_payload(), "a");
  }
  auto end = (*s)->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "rpc error: code = Internal desc = boom");

  ASSERT_TRUE(svc.WaitForCalls(1, 5s));
  // The client has already received the final status, and the handler records the request before
  // its first step, so this snapshot is complete.
  auto calls = svc.Calls();
  EXPECT_EQ(calls[0].path, "/zunderby.logging.v2.LoggingServiceV2/TailLogEntries");
  EXPECT_EQ(calls[0].metadata["x-zund-api-client"], std::vector<std::string>{"k/v"});
  ASSERT_EQ(calls[0].requests.size(), 1u);
  EXPECT_EQ(calls[0].requests[0].resource_names(0), "projects/p");
  svc.Stop();
}

TEST(FakeLoggingService, HoldsTheCallAndSeesTheHalfClose) {
  FakeLoggingService svc;
  svc.SetScript({TailStep::Send(Resp("x"))});
  auto port = svc.StartInsecure();
  ASSERT_TRUE(port.ok());
  auto ch = rpcstack::Channel::Dial("127.0.0.1:" + std::to_string(*port),
                                    grpc::InsecureChannelCredentials());
  ASSERT_TRUE(ch.ok());
  auto client = loggingpb::NewLoggingServiceV2Client(*ch);
  auto s = client->TailLogEntries(platform::Background());
  ASSERT_TRUE(s.ok());
  // Even an empty request will do, since the handler only needs one to arrive.
  ASSERT_FALSE((*s)->Send(logv2::TailLogEntriesRequest()));
  ASSERT_TRUE((*s)->Recv().ok());
  ASSERT_FALSE((*s)->CloseSend());
  // The half-close is recorded on the server's thread, so the test has to wait for it before
  // looking.
  ASSERT_TRUE(svc.WaitForClientEnd(0, 5s));
  EXPECT_TRUE(svc.Calls()[0].half_closed);
  EXPECT_FALSE(svc.Calls()[0].ended) << "the call stays open after the half-close";
  (*ch)->Close();
  svc.Stop();
  // This relies on the handler having returned by the time Stop does.
  EXPECT_TRUE(svc.Calls()[0].ended);
}

}  // namespace
}  // namespace zb::e2e
