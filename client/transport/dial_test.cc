/*
 * Exercises DialPool with options that write straight into DialSettings, then checks the pool, the
 * error text or the captured log. Most tests run with the credentials variable pointing at a path
 * that does not exist, so a dial there succeeds only if it needs no lookup; the last test writes a
 * real key file instead. The environment variable and the dial option hook belong to the whole
 * process, so the tests put them back before an assertion can return early.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/transport/dial.h"
#include "client/transport/dial_internal.h"
#include "platform/logger.h"
#include "platform/os.h"
#include "testing/e2e/testca.h"
#include "testing/logcapture.h"

namespace zb::transport {
namespace {

using platform::Error;

// An option that runs `f` on the settings.
class Opt final : public option::ClientOption {
 public:
  explicit Opt(std::function<void(internal::DialSettings*)> f) : f_(std::move(f)) {}
  void Apply(internal::DialSettings* s) const override { f_(s); }

 private:
  std::function<void(internal::DialSettings*)> f_;
};
option::ClientOptionPtr O(std::function<void(internal::DialSettings*)> f) {
  return std::make_shared<Opt>(std::move(f));
}

// No credentials at all, and plain-text transport from a dial option: a
// dial that needs neither.
std::vector<option::ClientOptionPtr> Plain(std::vector<option::ClientOptionPtr> more = {}) {
  std::vector<option::ClientOptionPtr> opts = {
      O([](internal::DialSettings* s) {
        // No test here sends a call, so nothing has to listen at this address.
        s->DefaultEndpoint = "127.0.0.1:1";
        s->NoAuth = true;
      }),
      option::WithGRPCDialOption([](internal::GRPCDialConfig* c) {
        c->transport_credentials = grpc::InsecureChannelCredentials();
      })};
  // Extra options go after the base ones, so a test's own settings stand later in the list than
  // the endpoint and NoAuth.
  opts.insert(opts.end(), more.begin(), more.end());
  return opts;
}

// Credentials cannot be found in this environment: any lookup fails.
class NoCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZUNDERBY_APPLICATION_CREDENTIALS", "/nonexistent/creds.json", 1);
  }
  void TearDown() override { ::unsetenv("ZUNDERBY_APPLICATION_CREDENTIALS"); }
};

// The first two dials can succeed only by skipping the credential search. The third is the
// control: it shows that the search really fails in this fixture.
TEST_F(NoCredentials, ReadyChannelOrPoolIsUsedWithoutAnyLookup) {
  auto ch = rpcstack::Channel::Dial("127.0.0.1:1", grpc::InsecureChannelCredentials());
  ASSERT_TRUE(ch.ok());
  auto pool = DialPool(platform::Background(), {O([&](internal::DialSettings* s) {
                         s->GRPCConn = *ch;
                         s->GRPCConnPoolSize = 4;
                       })});
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  // Four connections were asked for, but one ready channel makes a pool of one.
  EXPECT_EQ((*pool)->Num(), 1);
  // The cast reaches the concrete connection, so the channel can be compared by identity and not
  // only counted.
  auto conn = std::dynamic_pointer_cast<DialedConn>((*pool)->Conn());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Channel(), *ch);

  std::shared_ptr<ConnPool> ready = *pool;
  auto same = DialPool(platform::Background(),
                       {O([&](internal::DialSettings* s) { s->GRPCConnPool = ready; })});
  ASSERT_TRUE(same.ok());
  // Pointer equality: the caller's own pool comes back, not a wrapper around it.
  EXPECT_EQ(*same, ready);

  // Without a ready channel the lookup runs, and its failure is the answer.
  auto failed =
      DialPool(platform::Background(),
               {O([](internal::DialSettings* s) { s->DefaultEndpoint = "127.0.0.1:1"; })});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("ZUNDERBY_APPLICATION_CREDENTIALS"), std::string::npos)
      << failed.error().message();
}

TEST_F(NoCredentials, PoolSizes) {
  struct Case {
    // Sizes below one fall back to a single connection, so 0 and -2 both give 1, while 3 gives
    // three.
    int size, want;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {-2, 1}};
  for (const auto& c : cases) {
    auto pool =
        DialPool(platform::Background(),
                 Plain({O([&](internal::DialSettings* s) { s->GRPCConnPoolSize = c.size; })}));
    ASSERT_TRUE(pool.ok()) << c.size << ": " << pool.error().message();
    EXPECT_EQ((*pool)->Num(), c.want) << c.size;
    EXPECT_FALSE((*pool)->Close());
  }
}

TEST_F(NoCredentials, DialRefusals) {
  struct Case {
    std::vector<option::ClientOptionPtr> opts;
    std::string want;
  } cases[] = {
      {{O([](internal::DialSettings* s) {
         // Validate accepts an HTTP client on its own, so this refusal comes from the dial itself.
         s->DefaultEndpoint = "127.0.0.1:1";
         s->HTTPClient = std::make_shared<platform::HttpClient>();
       })},
       "unsupported HTTP client specified"},
      {{O([](internal::DialSettings* s) {
         // Two credential sources without a token source among them, which Validate counts as a
         // clash.
         s->APIKey = "k";
         s->CredentialsFile = "/x";
       })},
       "multiple credential options provided"},
      // NoAuth and no transport security from the caller's dial options.
      {{O([](internal::DialSettings* s) {
         s->DefaultEndpoint = "127.0.0.1:1";
         s->NoAuth = true;
       })},
       "grpc: no transport security set"},
  };
  for (const auto& c : cases) {
    auto pool = DialPool(platform::Background(), c.opts);
    ASSERT_FALSE(pool.ok()) << c.want;
    EXPECT_EQ(pool.error().message(), c.want);
  }
}

TEST(Dial, HookAndCallerOptionsComeInOrder) {
  std::vector<std::string> order;
  // The hook is a function that returns an option. The inner lambda does the recording, so the
  // test sees the order in which options are applied, not when the hook is asked for one.
  SetDialOptionHookForTesting([&](platform::ContextPtr) -> internal::GRPCDialOption {
    return [&](internal::GRPCDialConfig*) { order.push_back("hook"); };
  });
  auto pool = DialPool(platform::Background(),
                       Plain({option::WithGRPCDialOption(
                           [&](internal::GRPCDialConfig*) { order.push_back("caller"); })}));
  // Cleared before the assertions, since a failed ASSERT returns at once and would leave a hook
  // that refers to the dead `order`.
  SetDialOptionHookForTesting(nullptr);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(order, (std::vector<std::string>{"hook", "caller"}));
  (*pool)->Close();
}

TEST(Dial, APIKeyAloneWarnsAndDialsWithDefaultCredentials) {
  auto key = e2e::MakeRSAKey();
  ASSERT_TRUE(key.ok());
  std::string dir = std::filesystem::temp_directory_path().string() + "/dial-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the file path can be built only after this
  // call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/sa.json";
  nlohmann::json sa = {{"type", "service_account"},
                       {"private_key", key->private_pem},
                       {"client_email", "a@example.test"},
                       {"quota_project_id", "qp"}};
  ASSERT_FALSE(platform::WriteFile(file, sa.dump(), 0600));
  ::setenv("ZUNDERBY_APPLICATION_CREDENTIALS", file.c_str(), 1);

  // Held in an optional so that capture can end at a chosen point, after the lines have been
  // copied out.
  std::optional<testutil::PlatformLogCapture> log;
  log.emplace();
  std::string quota;
  auto pool = DialPool(platform::Background(), {O([](internal::DialSettings* s) {
                         s->DefaultEndpoint = "127.0.0.1:1";
                         s->DefaultScopes = {"https://scope.example.test/a"};
                         s->EnableJwtWithScope = true;
                         s->APIKey = "secret-key";
                       })});
  const std::vector<std::string> lines = log->Lines();
  log.reset();
  ::unsetenv("ZUNDERBY_APPLICATION_CREDENTIALS");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("API keys are not supported for gRPC APIs. Remove the WithAPIKey option "
                          "from your client-creating call."),
            std::string::npos);
  // The warning must not repeat the key's value.
  EXPECT_EQ(lines[0].find("secret-key"), std::string::npos);
  (*pool)->Close();
}

}  // namespace
}  // namespace zb::transport
