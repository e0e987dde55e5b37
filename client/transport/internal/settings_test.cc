/*
 * Tests the settings record from two sides: a table of hand-edited records goes through Validate,
 * and lists of client options are applied to fresh records whose fields are then read back. The
 * table compares exact message texts, and since Validate reports the first rule broken, a row that
 * breaks several rules also fixes their order. Small helpers supply non-null handles, a
 * certificate callback and a realistic option list, so nothing here dials a channel or fetches a
 * token.
 */
#include "client/transport/internal/settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/transport/internaloption/internaloption.h"
#include "client/transport/option/option.h"

namespace zb::transport::internal {
namespace {

// Gives the TokenSource field something non-null to hold. A call to Token would return an error,
// so no test here can come to depend on a token's content.
class FakeTokenSource final : public platform::TokenSource {
 public:
  platform::Result<platform::Token> Token() override { return platform::NewError("unused"); }
};

// The rules only ask whether a pool or a channel is set: a non-null handle
// that owns nothing stands for one (no gRPC channel is made, so no gRPC
// threads start).
template <class T>
std::shared_ptr<T> SomeHandle() {
  // Each T gets its own static int, so the address stays valid until the process ends and two
  // handles of one type compare equal.
  static int dummy;
  // The aliasing constructor pairs an empty owner with a non-null pointer: the handle tests as
  // true, yet has no reference count and runs no deleter. It also works for ConnPool, which
  // settings.h only declares. The pointer really leads to an int, so it must never be
  // dereferenced.
  return std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(&dummy));
}
std::shared_ptr<transport::ConnPool> SomePool() { return SomeHandle<transport::ConnPool>(); }
std::shared_ptr<rpcstack::Channel> SomeChannel() { return SomeHandle<rpcstack::Channel>(); }

// A std::function tests as set once it holds a callable, so the lambda alone fills
// ClientCertSource. The certificate it would return has an empty chain and an empty key.
CertSource SomeCertSource() {
  return [](const CertificateRequest&) -> platform::Result<ClientCertificate> {
    return ClientCertificate{};
  };
}

// The tail tool's default options.
std::vector<transport::option::ClientOptionPtr> TailOptions() {
  // One do-nothing callback goes into the list twice. What matters is that the record ends up with
  // a present list of two entries, which the tail test counts and later sets against a certificate
  // source.
  auto noop = [](GRPCDialConfig*) {};
  return {transport::internaloption::WithDefaultEndpoint("logging.zunderbyapis.com:443"),
          transport::internaloption::WithDefaultMTLSEndpoint("logging.mtls.zunderbyapis.com:443"),
          transport::internaloption::WithDefaultAudience("https://logging.zunderbyapis.com/"),
          transport::internaloption::WithDefaultScopes({"s1", "s2"}),
          transport::internaloption::EnableJwtWithScope(),
          transport::option::WithGRPCDialOption(noop),
          transport::option::WithGRPCDialOption(noop)};
}

// Starts from a default record, so the result depends on the options and their order alone. It
// does not validate, which lets a test inspect or change the record before it calls Validate
// itself.
DialSettings Apply(const std::vector<transport::option::ClientOptionPtr>& opts) {
  DialSettings ds;
  for (const auto& o : opts) o->Apply(&ds);
  return ds;
}

// To add a row, give an edit to a default record and the exact text of the first rule it breaks.
// When two rules are broken on purpose, the row guards the order of the checks, so moving a check
// in Validate can fail rows whose own rule is untouched.
TEST(DialSettings, ValidationRulesInOrder) {
  using Edit = std::function<void(DialSettings&)>;
  const std::string kNoAuth =
      "options.WithoutAuthentication is incompatible with any option that provides credentials";
  const std::string kMultiple = "multiple credential options provided";
  // These objects are shared by the rows, whose lambdas capture them by reference. That works
  // because the edits run inside this test, while the locals are still alive.
  auto ts = std::make_shared<FakeTokenSource>();
  auto creds = std::make_shared<const platform::Credentials>();
  auto http = std::make_shared<platform::HttpClient>();
  auto channel = SomeChannel();
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"empty", [](DialSettings&) {}, ""},
      {"no auth with API key",
       [](DialSettings& d) {
         d.NoAuth = true;
         d.APIKey = "k";
       },
       kNoAuth},
      {"no auth with token source",
       [&](DialSettings& d) {
         d.NoAuth = true;
         d.TokenSource = ts;
       },
       kNoAuth},
      {"no auth with credentials file",
       [](DialSettings& d) {
         d.NoAuth = true;
         d.CredentialsFile = "/f.json";
       },
       kNoAuth},
      {"no auth with credentials",
       [&](DialSettings& d) {
         d.NoAuth = true;
         d.Credentials = creds;
       },
       kNoAuth},
      {"no auth with credentials JSON passes",
       [](DialSettings& d) {
         // Unlike the other credential fields tried with NoAuth, the JSON text is not counted by
         // that rule, so this record is valid.
         d.NoAuth = true;
         d.CredentialsJSON = "{}";
       },
       ""},
      {"no auth wins over later rules: API key with an HTTP client",
       [&](DialSettings& d) {
         d.NoAuth = true;
         d.APIKey = "k";
         // The client and the channel would break a rule of their own; the expected text shows
         // that the NoAuth rule is tested before it.
         d.HTTPClient = http;
         d.GRPCConn = channel;
       },
       kNoAuth},
      {"scopes with audiences",
       [](DialSettings& d) {
         d.Scopes = {"s"};
         d.Audiences = {"a"};
       },
       "WithScopes is incompatible with WithAudience"},
      {"scopes and audiences win over several sources",
       [&](DialSettings& d) {
         d.Scopes = {"s"};
         d.Audiences = {"a"};
         // Two credential sources would give the "multiple" message by themselves, so this row
         // holds the scopes rule ahead of the count of sources.
         d.APIKey = "k";
         d.Credentials = creds;
       },
       "WithScopes is incompatible with WithAudience"},
      {"token source with credentials file passes",
       [&](DialSettings& d) {
         // This pair is the exception to the rule of one credential source. The next row adds an
         // API key to the same pair and is refused, so the exception covers exactly these two and
         // not a third.
         d.TokenSource = ts;
         d.CredentialsFile = "/f.json";
       },
       ""},
      {"token source with credentials file and a third source",
       [&](DialSettings& d) {
         d.TokenSource = ts;
         d.CredentialsFile = "/f.json";
         d.APIKey = "k";
       },
       kMultiple},
      {"API key with token source",
       [&](DialSettings& d) {
         d.APIKey = "k";
         d.TokenSource = ts;
       },
       kMultiple},
      {"credentials with empty JSON (present)",
       [&](DialSettings& d) {
         d.Credentials = creds;
         // Assigning an empty string still engages the optional. Presence is what counts as a
         // source, so a check on the text's length would miss this conflict.
         d.CredentialsJSON = "";
       },
       kMultiple},
      {"file with JSON",
       [](DialSettings& d) {
         d.CredentialsFile = "/f";
         d.CredentialsJSON = "{}";
       },
       kMultiple},
      {"credentials with API key",
       [&](DialSettings& d) {
         d.Credentials = creds;
         d.APIKey = "k";
       },
       kMultiple},
      {"internal credentials take part in no rule",
       [&](DialSettings& d) {
         // If these credentials were counted, the API key beside them would make two sources and
         // the row would fail.
         d.InternalCredentials = creds;
         d.APIKey = "k";
         d.NoAuth = false;
       },
       ""},
      {"channel with pool",
       [&](DialSettings& d) {
         d.GRPCConn = channel;
         d.GRPCConnPool = SomePool();
       },
       "WithGRPCConn is incompatible with WithConnPool"},
      {"HTTP client with pool",
       [&](DialSettings& d) {
         d.HTTPClient = http;
         d.GRPCConnPool = SomePool();
         // With the client, the pool and the channel all set, three pairings conflict. The channel
         // with the pool is reported, so that pair is checked before the HTTP client's rules.
         d.GRPCConn = channel;
       },
       "WithGRPCConn is incompatible with WithConnPool"},
      {"HTTP client with pool alone",
       [&](DialSettings& d) {
         d.HTTPClient = http;
         d.GRPCConnPool = SomePool();
       },
       "WithHTTPClient is incompatible with WithConnPool"},
      {"HTTP client with channel",
       [&](DialSettings& d) {
         d.HTTPClient = http;
         d.GRPCConn = channel;
       },
       "WithHTTPClient is incompatible with WithGRPCConn"},
      {"HTTP client with an empty dial option list",
       [&](DialSettings& d) {
         d.HTTPClient = http;
         // Makes the list present with no entries. The rule asks whether the optional is engaged,
         // so even zero dial options conflict with an HTTP client.
         d.GRPCDialOpts.emplace();
         // Breaks the later quota project rule too, which keeps the dial option rule in front of
         // it.
         d.QuotaProject = "q";
       },
       "WithHTTPClient is incompatible with gRPC dial options"},
      {"HTTP client with quota project",
       [&](DialSettings& d) {
         d.HTTPClient = http;
         d.QuotaProject = "q";
         // A second conflict, placed so that the quota project has to be reported before the
         // request reason.
         d.RequestReason = "r";
       },
       "WithHTTPClient is incompatible with QuotaProject"},
      {"HTTP client with request reason",
       [&](DialSettings& d) {
         d.HTTPClient = http;
         d.RequestReason = "r";
         // The certificate source conflicts with the HTTP client as well, but the request reason
         // comes first.
         d.ClientCertSource = SomeCertSource();
       },
       "WithHTTPClient is incompatible with RequestReason"},
      {"HTTP client with cert source",
       [&](DialSettings& d) {
         d.HTTPClient = http;
         d.ClientCertSource = SomeCertSource();
       },
       "WithHTTPClient is incompatible with WithClientCertSource"},
      {"cert source with pool size",
       [](DialSettings& d) {
         d.ClientCertSource = SomeCertSource();
         // There is no HTTP client here: asking for a pool of 2 is enough to count as a gRPC
         // setting.
         d.GRPCConnPoolSize = 2;
       },
       "WithClientCertSource is currently only supported for HTTP. gRPC settings are incompatible"},
      {"cert source with channel",
       [&](DialSettings& d) {
         d.ClientCertSource = SomeCertSource();
         d.GRPCConn = channel;
       },
       "WithClientCertSource is currently only supported for HTTP. gRPC settings are incompatible"},
      {"cert source with pool",
       [](DialSettings& d) {
         d.ClientCertSource = SomeCertSource();
         d.GRPCConnPool = SomePool();
       },
       "WithClientCertSource is currently only supported for HTTP. gRPC settings are incompatible"},
      {"cert source alone passes", [](DialSettings& d) { d.ClientCertSource = SomeCertSource(); },
       ""},
      {"impersonation without scopes",
       [](DialSettings& d) { d.ImpersonationConfig = ImpersonateConfig{.Target = "sa@p"}; },
       "WithImpersonatedCredentials requires scopes being provided"},
      {"impersonation with the record's scopes passes",
       [](DialSettings& d) {
         d.ImpersonationConfig = ImpersonateConfig{.Target = "sa@p"};
         // The impersonation config has no scopes of its own, so those of the record satisfy the
         // rule; either place will do.
         d.Scopes = {"s"};
       },
       ""},
      {"impersonation with its own scopes passes",
       [](DialSettings& d) {
         d.ImpersonationConfig = ImpersonateConfig{.Target = "sa@p", .Scopes = {"s"}};
       },
       ""},
  };
  for (const Case& c : cases) {
    // A new record for each row keeps one row's edits from leaking into the next.
    DialSettings d;
    c.edit(d);
    // A valid record must give a nil error, whose message is expected to be empty, so one
    // comparison serves passing and failing rows.
    EXPECT_EQ(d.Validate().message(), c.want) << c.name;
    // Skipping validation accepts everything.
    d.SkipValidation = true;
    // An Error converts to true on failure. The same broken record is validated again, so only the
    // flag can account for the change.
    EXPECT_FALSE(d.Validate()) << c.name;
  }
}

TEST(DialSettings, TailOptionsFillTheDefaultsAndPass) {
  DialSettings d = Apply(TailOptions());
  EXPECT_EQ(d.DefaultEndpoint, "logging.zunderbyapis.com:443");
  EXPECT_EQ(d.DefaultMTLSEndpoint, "logging.mtls.zunderbyapis.com:443");
  EXPECT_EQ(d.DefaultAudience, "https://logging.zunderbyapis.com/");
  EXPECT_EQ(d.DefaultScopes, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(d.EnableJwtWithScope);
  // Stops the test here if the list is absent, because the next line dereferences the optional.
  ASSERT_TRUE(d.GRPCDialOpts.has_value());
  EXPECT_EQ(d.GRPCDialOpts->size(), 2u);
  // Two dial options break no rule while neither an HTTP client nor a certificate source is set.
  EXPECT_FALSE(d.Validate());

  // With a client-certificate callback the two dial options are refused.
  d.ClientCertSource = SomeCertSource();
  EXPECT_EQ(d.Validate().message(),
            "WithClientCertSource is currently only supported for HTTP. gRPC settings are "
            "incompatible");
}

TEST(DialSettings, LaterOptionsWinAndDialOptionsAppend) {
  // Filled when the dial options run, not when they are applied: Apply merely stores the
  // callbacks, which hold a reference to this vector.
  std::vector<int> order;
  DialSettings d =
      Apply({transport::internaloption::WithDefaultEndpoint("a:1"),
             transport::option::WithGRPCDialOption([&](GRPCDialConfig*) { order.push_back(1); }),
             transport::internaloption::WithDefaultEndpoint("b:2"),
             transport::option::WithGRPCDialOption([&](GRPCDialConfig*) { order.push_back(2); }),
             transport::internaloption::EnableJwtWithScope(true),
             transport::internaloption::EnableJwtWithScope(false)});
  // Both endpoint options wrote the same field, so "a:1" was replaced by "b:2". The flag went the
  // same way, from true to false.
  EXPECT_EQ(d.DefaultEndpoint, "b:2");
  EXPECT_FALSE(d.EnableJwtWithScope);
  GRPCDialConfig cfg;
  // Runs the stored callbacks on a local config, in list order. The endpoint option between them
  // does not disturb that order, so the result is 1, 2.
  for (const auto& o : *d.GRPCDialOpts) o(&cfg);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DialSettings, ScopesAndAudiences) {
  std::vector<std::string> mine = {"x"};
  auto opt = transport::internaloption::WithDefaultScopes(mine);
  mine.push_back("y");  // does not reach the option
  DialSettings d = Apply({opt});
  EXPECT_EQ(d.DefaultScopes, (std::vector<std::string>{"x"}));
  // Scopes is empty, so the getter falls back to the defaults.
  EXPECT_EQ(d.GetScopes(), (std::vector<std::string>{"x"}));
  d.DefaultScopes.push_back("z");  // does not reach the option either
  // Applying the same option to a second record shows that the "z" pushed into the first one
  // stayed there.
  EXPECT_EQ(Apply({opt}).DefaultScopes, (std::vector<std::string>{"x"}));
  d.Scopes = {"mine"};
  // The record's own scopes replace the defaults as a whole; "x" and "z" are not merged in.
  EXPECT_EQ(d.GetScopes(), (std::vector<std::string>{"mine"}));

  DialSettings a = Apply({transport::internaloption::WithDefaultAudience("def")});
  EXPECT_EQ(a.GetAudience(), "def");
  EXPECT_FALSE(a.HasCustomAudience());
  a.Audiences = {"first", "second"};
  // Of several audiences only the first is returned, and the default "def" no longer plays a part.
  EXPECT_EQ(a.GetAudience(), "first");
  EXPECT_TRUE(a.HasCustomAudience());
}

}  // namespace
}  // namespace zb::transport::internal
