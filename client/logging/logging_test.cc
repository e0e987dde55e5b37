/*
 * Checks version parsing, the deadline switch and metadata merging directly, and the client
 * against a logging server in the same process. The fixture starts that server on a local port,
 * dials it and gives the ready channel to NewClient. The server's handlers record the metadata,
 * deadline and list requests they receive under one mutex. A test makes a call and then reads
 * these records through the locking getters.
 */
#include "client/logging/logging.h"
#include "client/logging/logging_internal.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "api/zunderby/logging/v2/loggingpb/logging_server.h"
#include "platform/grpc/server.h"
#include "platform/grpc/status.h"
#include "testing/testutil.h"

namespace zb::logging {
namespace {

using namespace std::chrono_literals;
using platform::ContextPtr;
using platform::Error;

// The cases cover a missing patch number, a full version, a trailing dot, a suffix, a development
// build, a foreign language key, empty text and the form that RuntimeVersionText makes.
TEST(LanguageVersion, Texts) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"cpp1.20", "1.20.0"},     {"cpp1.19.3", "1.19.3"},
      {"cpp1.", "1.0"},          {"cpp1.20-rc1", "1.20.0--rc1"},
      {"devel +abc def", "abc"}, {"go1.20", "UNKNOWN"},
      {"", "UNKNOWN"},           {"cpp12.2.0", "12.2.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(languageVersion(c.text), c.want) << c.text;
}

using EnvVar = ::zb::testutil::ScopedEnv;

TEST(CheckDisableDeadlines, ReadsTheSwitchStrictly) {
  EXPECT_EQ(DisableDeadlineEnvVar(), "ZUNDERBY_API_CPP_EXPERIMENTAL_DISABLE_DEFAULT_DEADLINE");
  {
    // Stands for an unset variable, which reads as false. This differs from the empty string in
    // the last loop, which is a set variable and must fail.
    EnvVar v(DisableDeadlineEnvVar(), nullptr);
    EXPECT_FALSE(*checkDisableDeadlines());
  }
  for (const char* t : {"1", "t", "TRUE", "True"}) {
    EnvVar v(DisableDeadlineEnvVar(), t);
    EXPECT_TRUE(*checkDisableDeadlines()) << t;
  }
  for (const char* f : {"0", "F", "false"}) {
    EnvVar v(DisableDeadlineEnvVar(), f);
    EXPECT_FALSE(*checkDisableDeadlines()) << f;
  }
  // The spelling is strict: "TRUE" and "True" pass above, but "tRUE" does not.
  for (const char* bad : {"", "yes", "tRUE"}) {
    EnvVar v(DisableDeadlineEnvVar(), bad);
    auto r = checkDisableDeadlines();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
    // NewClient fails with it and dials nothing.
    auto c = NewClient(platform::Background(), {});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), r.error().message());
  }
}

TEST(InsertMetadata, AppendsWithoutReplacing) {
  ContextPtr ctx = rpcstack::AppendToOutgoingContext(platform::Background(), {{"a", "1"}});
  // Key "a" starts as "1" in the context and gets "2" from the first map and "3" from the second,
  // in that order; "b" is new and gets a list of its own.
  ctx = insertMetadata(ctx, {{{"a", {"2"}}, {"b", {"x"}}}, {{"a", {"3"}}}});
  EXPECT_EQ(rpcstack::FromOutgoingContext(ctx),
            (rpcstack::Metadata{{"a", {"1", "2", "3"}}, {"b", {"x"}}}));
}

// A ready channel for the client: no endpoint, certificate or credential
// work is done.
class ReadyConn final : public transport::option::ClientOption {
 public:
  explicit ReadyConn(std::shared_ptr<rpcstack::Channel> ch) : ch_(std::move(ch)) {}
  // Shares the channel instead of giving it up, so several clients can be built on the same one.
  void Apply(transport::internal::DialSettings* s) const override { s->GRPCConn = ch_; }

 private:
  std::shared_ptr<rpcstack::Channel> ch_;
};

class LoggingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the handler was
    // accepted.
    ASSERT_FALSE(srv_->SetMethodHandler(
        "DeleteLog",
        loggingpb::DeleteLogFunc([this](ContextPtr ctx, const logv2::DeleteLogRequest&) {
          Seen(ctx);
          return loggingpb::Typed<google::protobuf::Empty>(
              std::make_unique<google::protobuf::Empty>());
        })));
    ASSERT_FALSE(srv_->SetMethodHandler(
        "ListLogs",
        loggingpb::ListLogsFunc([this](ContextPtr ctx, const logv2::ListLogsRequest& r) {
          Seen(ctx);
          std::lock_guard<std::mutex> l(mu_);
          list_requests_.push_back(r);
          auto resp = std::make_unique<logv2::ListLogsResponse>();
          // Pages: [a b] -> [] -> [c], the empty one with a token.
          if (r.page_token().empty()) {
            resp->add_log_names("a");
            resp->add_log_names("b");
            resp->set_next_page_token("p2");
          } else if (r.page_token() == "p2") {
            resp->set_next_page_token("p3");
          } else {
            // Sets no next-page token, which ends the listing.
            resp->add_log_names("c");
          }
          return loggingpb::Typed<logv2::ListLogsResponse>(std::move(resp));
        })));
    server_ = std::make_unique<rpcstack::Server>();
    server_->RegisterService(loggingpb::defaultLoggingServiceV2Desc(), srv_);
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the number comes
    // back as the result.
    auto port = server_->Start("127.0.0.1:0", grpc::InsecureServerCredentials());
    ASSERT_TRUE(port.ok());
    auto ch = rpcstack::Channel::Dial("127.0.0.1:" + std::to_string(*port),
                                      grpc::InsecureChannelCredentials());
    ASSERT_TRUE(ch.ok());
    channel_ = *ch;
    auto c = NewClient(platform::Background(), {std::make_shared<ReadyConn>(*ch)});
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // client_ is null when SetUp stopped early or when the test has already dropped it.
    if (client_) client_->Close();
    server_->Stop();
  }

  void Seen(const ContextPtr& ctx) {
    std::lock_guard<std::mutex> l(mu_);
    // A call without incoming metadata leaves last_md_ as the previous call set it. The deadline
    // is overwritten each time, also with none, and the check of the disabled default relies on
    // that.
    if (const auto* md = rpcstack::FromIncomingContext(ctx)) last_md_ = *md;
    last_deadline_ = ctx->Deadline();
  }

  // The handlers run on the server's threads and hand over through gRPC,
  // which sanitizers cannot see into: every read takes the lock.
  std::vector<logv2::ListLogsRequest> ListRequests() {
    std::lock_guard<std::mutex> l(mu_);
    // Returns a copy made under the lock, so the caller can go through it while handlers add more.
    return list_requests_;
  }
  void ClearListRequests() {
    std::lock_guard<std::mutex> l(mu_);
    list_requests_.clear();
  }
  rpcstack::Metadata LastMd() {
    std::lock_guard<std::mutex> l(mu_);
    return last_md_;
  }
  std::optional<std::chrono::steady_clock::time_point> LastDeadline() {
    std::lock_guard<std::mutex> l(mu_);
    return last_deadline_;
  }

  std::shared_ptr<loggingpb::UnimplementedLoggingServiceV2Server> srv_ =
      std::make_shared<loggingpb::UnimplementedLoggingServiceV2Server>();
  std::unique_ptr<rpcstack::Server> server_;
  std::unique_ptr<Client> client_;
  // Guards last_md_, last_deadline_ and list_requests_, which the handlers write on server
  // threads.
  std::mutex mu_;
  rpcstack::Metadata last_md_;
  std::optional<std::chrono::steady_clock::time_point> last_deadline_;
  // Kept so that a test can build a second client on the same connection.
  std::shared_ptr<rpcstack::Channel> channel_;
  std::vector<logv2::ListLogsRequest> list_requests_;
};

TEST_F(LoggingClientTest, DeleteLogCarriesHeadersAndTheDefaultDeadline) {
  logv2::DeleteLogRequest req;
  req.set_log_name("projects/p/logs/a b");
  ASSERT_FALSE(client_->DeleteLog(platform::Background(), req));
  EXPECT_EQ(LastMd()["x-zund-request-params"],
            std::vector<std::string>{"log_name=projects%2Fp%2Flogs%2Fa+b"});
  // Checked with ASSERT because the next line indexes the list.
  ASSERT_EQ(LastMd()["x-zund-api-client"].size(), 1u);
  EXPECT_EQ(LastMd()["x-zund-api-client"][0], "cpp/" + languageVersion(RuntimeVersionText()) +
                                                  " gapic/20210805 tevix/2.1.1 grpc/1.51.0-dev");
  ASSERT_TRUE(LastDeadline()) << "60 s when the caller gives none";
  // The default is 60 s; asking for more than 50 s leaves 10 s for a slow run.
  EXPECT_GT(*LastDeadline(), std::chrono::steady_clock::now() + 50s);

  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 20s);
  ASSERT_FALSE(client_->DeleteLog(ctx, req));
  ASSERT_TRUE(LastDeadline());
  // One second above the caller's 20 s allows for small shifts on the way to the server, yet a 60
  // s default put in its place would still fail.
  EXPECT_LT(*LastDeadline(), std::chrono::steady_clock::now() + 21s)
      << "the caller's deadline stays";
  cancel();

  // The switch is read once, in NewClient, so it takes a second client to see it; client_ keeps
  // the setting it was built with.
  EnvVar v(DisableDeadlineEnvVar(), "true");
  auto c = NewClient(platform::Background(), {std::make_shared<ReadyConn>(channel_)});
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->DeleteLog(platform::Background(), req));
  EXPECT_FALSE(LastDeadline()) << "the switch turns the default deadline off";
}

TEST_F(LoggingClientTest, ListLogsPagesThroughEmptyPagesAndLatchesTheEnd) {
  auto it = client_->ListLogs(platform::Background(), logv2::ListLogsRequest());
  std::vector<std::string> got;
  // The end comes as an error from Next, so the loop leaves on the first result that is not ok and
  // checks that it is Done.
  for (;;) {
    auto item = it->Next();
    if (!item.ok()) {
      EXPECT_EQ(item.error(), iterator::Done());
      break;
    }
    got.push_back(*item);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(it->Next().error(), iterator::Done()) << "the end stays";
  // One fetch without a token, one with "p2" and one with "p3". The extra Next after the end must
  // not send a fourth.
  EXPECT_EQ(ListRequests().size(), 3u);
  EXPECT_EQ(LastMd()["x-zund-request-params"], std::vector<std::string>{"parent="});

  ClearListRequests();
  logv2::ListLogsRequest req;
  req.set_page_size(7);
  auto big = client_->ListLogs(platform::Background(), req);
  EXPECT_EQ(big->PageInfo()->MaxSize, 7);
  // Too large for the int32 field, so the fetch has to send the cap instead.
  big->PageInfo()->MaxSize = 3000000000;
  ASSERT_TRUE(big->Next().ok());
  EXPECT_EQ(ListRequests().at(0).page_size(), 2147483647);
  EXPECT_EQ(req.page_size(), 7) << "the caller's request is not changed";

  ClearListRequests();
  auto zero = client_->ListLogs(platform::Background(), req);
  // A size of 0 does not clear the request's own: the fetch still asks for 7.
  zero->PageInfo()->MaxSize = 0;
  ASSERT_TRUE(zero->Next().ok());
  EXPECT_EQ(ListRequests().at(0).page_size(), 7);
}

TEST_F(LoggingClientTest, TailWithACancelledContextFailsAtOnce) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Cancelled before the call, so no attempt can succeed.
  cancel();
  auto start = std::chrono::steady_clock::now();
  auto s = client_->TailLogEntries(ctx);
  ASSERT_FALSE(s.ok());
  // kCanceled is not among the retried codes, so the call should return at once and not wait
  // through backoff pauses.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(rpcstack::CodeOf(s.error()), rpcstack::Code::kCanceled);
  EXPECT_EQ(s.error().message(), "rpc error: code = Canceled desc = context canceled");
}

TEST_F(LoggingClientTest, CallsAfterCloseFail) {
  ASSERT_FALSE(client_->Close());
  auto s = client_->TailLogEntries(platform::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(rpcstack::CodeOf(s.error()), rpcstack::Code::kCanceled);
  // Drops the closed client so that TearDown does not close it a second time.
  client_.reset();
}

}  // namespace
}  // namespace zb::logging
