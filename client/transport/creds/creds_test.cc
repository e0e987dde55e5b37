/*
 * Tests the credential lookup end to end against loopback servers, with settings like those of a
 * real tool. The fixture clears the environment variables that could interfere, points the lookup
 * at a temporary home and turns metadata detection off, so each test switches on just the source
 * it needs. The fake servers return fixed, distinct tokens ("exchanged", "md", "imp-tok"), and the
 * token text therefore shows which route produced it. Handlers run on server threads, so what they
 * record is guarded by a mutex or is atomic.
 */
#include "client/transport/creds/creds.h"

#include <atomic>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/certs/client/testdata/certgen.h"
#include "client/transport/internaloption/internaloption.h"
#include "platform/deployment.h"
#include "platform/oauth2_testhelper.h"
#include "platform/os.h"

namespace zb::creds {
namespace {

using certtest::ScopedEnv;
using certtest::TempDir;
using platform::Result;
using platform::testhelper::LoopbackServer;

// The order matters: the first test joins these with spaces and compares the whole claims text.
std::vector<std::string> LoggingScopes() {
  std::string host(platform::deployment::kScopesHost);
  return {host + "/auth/cloud-platform", host + "/auth/cloud-platform.read-only",
          host + "/auth/logging.admin", host + "/auth/logging.read", host + "/auth/logging.write"};
}

// The settings the tail tool dials with (its gRPC dial options aside).
transport::internal::DialSettings ToolSettings() {
  // Only defaults are set here, leaving Scopes, Audiences and the explicit credential fields for
  // each test to fill in.
  transport::internal::DialSettings ds;
  for (const auto& o :
       {transport::internaloption::WithDefaultEndpoint("logging.zunderbyapis.com:443"),
        transport::internaloption::WithDefaultMTLSEndpoint("logging.mtls.zunderbyapis.com:443"),
        transport::internaloption::WithDefaultAudience("https://logging.zunderbyapis.com/"),
        transport::internaloption::WithDefaultScopes(LoggingScopes()),
        transport::internaloption::EnableJwtWithScope(true)}) {
    o->Apply(&ds);
  }
  return ds;
}

// A loopback token endpoint that counts the exchanges it serves.
struct TokenServer {
  LoopbackServer srv;
  // Atomic because the handler adds to it on a server thread while the test thread reads it. Zero
  // hits proves that a token was made locally.
  std::atomic<int> hits{0};
  std::mutex mu;
  std::string last_body;
  TokenServer() {
    srv.server().Post("/token", [this](const httplib::Request& r, httplib::Response& w) {
      ++hits;
      {
        // The lock covers only the copy of the body. Tests take the same mutex before they read
        // last_body.
        std::lock_guard<std::mutex> lk(mu);
        last_body = r.body;
      }
      // The text "exchanged" is not a JWT, so a test can tell this route from the self-signed one
      // by the token alone.
      w.set_content(R"({"access_token":"exchanged","token_type":"Bearer","expires_in":3600})",
                    "application/json");
    });
    // The route is registered before the server starts, so the first request already finds it.
    srv.Start();
  }
};

// Shared setup for the lookup tests: a temporary home, a token server and a Lookup that finds
// nothing until a test gives it something to find.
class CredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "ZUNDERBY_APPLICATION_CREDENTIALS"}) {
      // A proxy setting could divert the loopback requests, and a credentials variable from the
      // surrounding shell would change what the default lookup finds. The overrides are kept in
      // envs_ so that they last for the whole test.
      envs_.push_back(std::make_unique<ScopedEnv>(v, nullptr));
    }
    lookup_.defaults.home = home_.path();
    // Reporting no provider keeps the default lookup away from the metadata server. Tests that
    // want it replace this hook.
    lookup_.defaults.metadata.on_provider = [] { return false; };
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string p = home_.File(name);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p) << text;
    return p;
  }

  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  TempDir home_;
  Lookup lookup_;
  TokenServer tokens_;
};

// Wraps a fixed token, so a test can recognise which source was chosen by its text, such as "i",
// "g" or "ts".
std::shared_ptr<platform::TokenSource> Static(const std::string& access_token) {
  platform::Token t;
  t.access_token = access_token;
  return platform::StaticTokenSource(t);
}

// Takes the claims segment from the JWT and parses it without exceptions. The signature is not
// checked here; the first test does that separately.
nlohmann::json Claims(const std::string& jwt) {
  return nlohmann::json::parse(platform::testhelper::SplitJWT(jwt).claims, nullptr, false);
}

// Covers the main route: the environment variable names a key file, the default lookup finds it,
// and the JSON path swaps in a self-signed JWT source.
TEST_F(CredsTest, ServiceAccountFileGivesSelfSignedJWTWithTheToolsScopes) {
  std::string file =
      WriteFile("sa.json", platform::testhelper::ServiceAccountJSON(tokens_.srv.URL("/token")));
  // This local override is undone at the end of the test, before the fixture's own override of the
  // same variable.
  ScopedEnv env("ZUNDERBY_APPLICATION_CREDENTIALS", file.c_str());
  transport::internal::DialSettings ds = ToolSettings();
  Result<platform::Credentials> c = Creds(platform::Background(), &ds, lookup_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->project_id, "proj-sa");
  // The quota project is still readable, which shows that replacing the token source left the JSON
  // in place.
  EXPECT_EQ(QuotaProjectFromCreds(*c), "quota-sa");

  // Taken in whole seconds before the token is made, as the lower reference point for the iat
  // claim.
  int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(platform::SystemNow().time_since_epoch())
          .count();
  Result<platform::Token> tok = c->token_source->Token();
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  const std::string& jwt = tok->access_token;
  auto parts = platform::testhelper::SplitJWT(jwt);
  EXPECT_EQ(parts.header, R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})");
  nlohmann::json claims = Claims(jwt);
  ASSERT_TRUE(claims.contains("iat"));
  int64_t iat = claims["iat"].get<int64_t>();
  // The claim must lie between one second before the reference and 60 seconds after it, which
  // leaves room for rounding and a slow run.
  EXPECT_GE(iat, before - 1);
  EXPECT_LE(iat, before + 60);
  std::string scope;
  // Joins the scopes with single spaces and no leading one, the form expected in the scope claim.
  for (const std::string& s : LoggingScopes()) scope += (scope.empty() ? "" : " ") + s;
  // An ordered_json keeps the members as listed, so comparing its dump checks their order as well
  // as their values. The token must expire 3600 seconds after iat.
  nlohmann::ordered_json want = {{"iss", "sa@proj-sa.example"},
                                 {"scope", scope},
                                 {"exp", iat + 3600},
                                 {"iat", iat},
                                 {"sub", "sa@proj-sa.example"}};
  EXPECT_EQ(parts.claims, want.dump());
  // Verifying with the public key shows that the JWT was signed with the private key from the
  // file.
  EXPECT_TRUE(platform::testhelper::VerifyRS256(jwt, platform::testhelper::TestKey().public_pem));
  EXPECT_EQ(tok->Type(), "Bearer");
  EXPECT_EQ(tokens_.hits.load(), 0);  // made locally, no exchange
}

// A key file whose member names differ in case from the usual ones still
// gets the self-signed JWT flow, its key and its quota project.
TEST_F(CredsTest, MemberNamesOfAKeyFileMatchUpToCase) {
  nlohmann::json sa =
      nlohmann::json::parse(platform::testhelper::ServiceAccountJSON(tokens_.srv.URL("/token")));
  nlohmann::json renamed = nlohmann::json::object();
  // Copies each member and changes the case of four names only. The values stay the same, so a
  // different outcome could come only from name matching.
  for (auto it = sa.begin(); it != sa.end(); ++it) {
    std::string key = it.key();
    if (key == "type") key = "Type";
    if (key == "quota_project_id") key = "QUOTA_PROJECT_ID";
    if (key == "client_email") key = "Client_Email";
    if (key == "private_key") key = "Private_Key";
    renamed[key] = it.value();
  }
  std::string file = WriteFile("sa_case.json", renamed.dump());
  ScopedEnv env("ZUNDERBY_APPLICATION_CREDENTIALS", file.c_str());
  transport::internal::DialSettings ds = ToolSettings();
  Result<platform::Credentials> c = Creds(platform::Background(), &ds, lookup_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(QuotaProjectFromCreds(*c), "quota-sa");
  Result<platform::Token> tok = c->token_source->Token();
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  // The issuer comes from the renamed "Client_Email" member, so this checks that the platform's
  // key parsing ignores case too.
  EXPECT_EQ(Claims(tok->access_token)["iss"], "sa@proj-sa.example");
  EXPECT_EQ(tokens_.hits.load(), 0);  // made locally, no exchange
}

// The settings allow self-signed JWTs here, but the file's type is not a service account, so the
// token source built by the platform must stay.
TEST_F(CredsTest, AuthorizedUserFileKeepsThePlatformExchange) {
  // The well-known file, found under the lookup's home.
  std::string dir = home_.path() + "/" + std::string(platform::deployment::kConfigDir);
  // An ofstream does not create missing directories, so the configuration directory has to exist
  // first.
  std::filesystem::create_directories(dir);
  std::ofstream(platform::WellKnownCredentialsFile(home_.path()))
      << platform::testhelper::AuthorizedUserJSON(tokens_.srv.URL("/token"));
  transport::internal::DialSettings ds = ToolSettings();
  Result<platform::Credentials> c = Creds(platform::Background(), &ds, lookup_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(QuotaProjectFromCreds(*c), "quota-user");
  Result<platform::Token> tok = c->token_source->Token();
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->access_token, "exchanged");
  std::lock_guard<std::mutex> lk(tokens_.mu);
  // The body is form-encoded: a slash in the refresh token becomes %2F and a space in the client
  // secret becomes a plus sign.
  EXPECT_EQ(tokens_.last_body,
            "grant_type=refresh_token&refresh_token=r%2F1&client_id=cid&client_secret=sec+ret");
}

// Runs one service-account key through different settings to pin down what goes into the JWT, when
// building it fails and when the exchange is used instead.
TEST_F(CredsTest, JWTAudienceAndScopeChoice) {
  std::string sa = platform::testhelper::ServiceAccountJSON(tokens_.srv.URL("/token"));
  struct Case {
    std::string name;
    std::function<void(transport::internal::DialSettings*)> set;
    std::string want_scope, want_aud, want_err;  // empty want_*: member absent
    bool exchanged = false;
  } cases[] = {
      {"caller scopes win over defaults",
       [](auto* ds) {
         // DefaultScopes are still set by ToolSettings, so getting "s1 s2" shows that they are
         // replaced and not merged.
         ds->Scopes = {"s1", "s2"};
       },
       "s1 s2", "", ""},
      {"audiences without scopes: the first audience, even with default scopes",
       [](auto* ds) {
         // The default scopes are still present, so this case also shows that a custom audience
         // skips the scope branch.
         ds->Audiences = {"https://a1/", "https://a2/"};
       },
       "", "https://a1/", ""},
      {"no scopes at all: the default audience", [](auto* ds) { ds->DefaultScopes.clear(); }, "",
       "https://logging.zunderbyapis.com/", ""},
      {"nothing to put in the JWT",
       [](auto* ds) {
         // With scopes and audience both gone, the JWT flow is still chosen by EnableJwtWithScope
         // and then fails for lack of anything to put in.
         ds->DefaultScopes.clear();
         ds->DefaultAudience.clear();
       },
       "", "", "neither scopes or audience are available for the self-signed JWT"},
      {"JWT flow off: the platform's exchange", [](auto* ds) { ds->EnableJwtWithScope = false; },
       "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each case, so one case's changes cannot leak into the next.
    transport::internal::DialSettings ds = ToolSettings();
    ds.CredentialsJSON = sa;
    c.set(&ds);
    Result<platform::Credentials> cr = Creds(platform::Background(), &ds, lookup_);
    if (!c.want_err.empty()) {
      // An unexpected success turns into "" and fails the comparison, without asking a good result
      // for its error.
      EXPECT_EQ(cr.ok() ? "" : cr.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(cr.ok()) << cr.error().message();
    // The JSON must come back unchanged whichever token source was picked.
    EXPECT_EQ(cr->json, sa);
    Result<platform::Token> tok = cr->token_source->Token();
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    if (c.exchanged) {
      EXPECT_EQ(tok->access_token, "exchanged");
      // The exchanged token has no claims to decode, so the case ends here.
      continue;
    }
    nlohmann::json claims = Claims(tok->access_token);
    // A missing member reads as "", which lets an empty expectation mean that the claim must be
    // absent.
    EXPECT_EQ(claims.value("scope", ""), c.want_scope);
    EXPECT_EQ(claims.value("aud", ""), c.want_aud);
  }
}

// Sets several sources at once and then removes the strongest one at a time, checking which source
// takes over.
TEST_F(CredsTest, ExplicitSourcesInOrder) {
  auto internal_creds = std::make_shared<platform::Credentials>(
      platform::Credentials{"internal-proj", Static("i"), ""});
  // Credentials given whole are used as they are, even a service-account key.
  std::string sa = platform::testhelper::ServiceAccountJSON(tokens_.srv.URL("/token"));
  auto given =
      std::make_shared<platform::Credentials>(platform::Credentials{"given-proj", Static("g"), sa});

  transport::internal::DialSettings ds = ToolSettings();
  ds.InternalCredentials = internal_creds;
  ds.Credentials = given;
  // This path would give a read error if it were tried, so success shows that the stronger sources
  // return before the file is opened.
  ds.CredentialsFile = "/nonexistent";
  Result<platform::Credentials> c = Creds(platform::Background(), &ds, lookup_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->project_id, "internal-proj");

  ds.InternalCredentials = nullptr;
  c = Creds(platform::Background(), &ds, lookup_);
  ASSERT_TRUE(c.ok());
  // Token "g" and not a JWT: the key inside these credentials is kept as data and does not start
  // the self-signed flow.
  EXPECT_EQ(c->token_source->Token()->access_token, "g");
  EXPECT_EQ(QuotaProjectFromCreds(*c), "quota-sa");

  ds.Credentials = nullptr;
  std::string missing = home_.File("missing.json");
  ds.CredentialsFile = missing;
  // The platform's file error is kept in full after the prefix added by the lookup.
  EXPECT_EQ(Creds(platform::Background(), &ds, lookup_).error().message(),
            "cannot read credentials file: open " + missing + ": no such file or directory");

  ds.CredentialsFile = WriteFile("bad.json", "{\"type\": 7}");
  // This message comes from the platform's parser, which runs before the lookup inspects the type
  // itself.
  EXPECT_EQ(Creds(platform::Background(), &ds, lookup_).error().message(),
            "zunderby: credentials JSON member \"type\" is not a string");

  // The file has to be cleared because it is tried before TokenSource.
  ds.CredentialsFile.clear();
  ds.TokenSource = Static("ts");
  c = Creds(platform::Background(), &ds, lookup_);
  ASSERT_TRUE(c.ok());
  // Compares pointers: the caller's source is handed back itself, not wrapped. Project and JSON
  // stay empty because a bare token source has neither.
  EXPECT_EQ(c->token_source, ds.TokenSource);
  EXPECT_EQ(c->project_id, "");
  EXPECT_EQ(c->json, "");
}

// Uses the fixture as it stands, with no variable, an empty home and no metadata provider, so the
// default lookup has nowhere left to look.
TEST_F(CredsTest, NoCredentialsAnywhereNamesBothWays) {
  transport::internal::DialSettings ds = ToolSettings();
  Result<platform::Credentials> c = Creds(platform::Background(), &ds, lookup_);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("ZUNDERBY_APPLICATION_CREDENTIALS"), std::string::npos);
}

// Replaces the metadata hooks with local functions, so the default lookup can end at the metadata
// server without any network.
TEST_F(CredsTest, MetadataServerRecordHasNoJSON) {
  std::vector<std::string> paths;
  lookup_.defaults.metadata.on_provider = [] { return true; };
  lookup_.defaults.metadata.get = [&](const std::string& path) -> Result<std::string> {
    paths.push_back(path);
    return std::string(R"({"access_token":"md","token_type":"Bearer","expires_in":3600})");
  };
  lookup_.defaults.metadata.project_id = []() -> Result<std::string> {
    return std::string("md-proj");
  };
  transport::internal::DialSettings ds = ToolSettings();
  // The space and the two entries test the encoding: the scopes are joined with a comma and then
  // escaped, giving a+b%2Cc.
  ds.Scopes = {"a b", "c"};
  Result<platform::Credentials> c = Creds(platform::Background(), &ds, lookup_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->json, "");
  EXPECT_EQ(c->project_id, "md-proj");
  EXPECT_EQ(QuotaProjectFromCreds(*c), "");
  ASSERT_EQ(c->token_source->Token()->access_token, "md");
  // Exactly one request is expected through this hook, since the project comes from a hook of its
  // own.
  EXPECT_EQ(paths,
            std::vector<std::string>{"instance/service-accounts/default/token?scopes=a+b%2Cc"});
}

// The process's own lookup reaches the metadata server through the
// metadata client (the host variable names a loopback server, so nothing is
// probed).
TEST_F(CredsTest, DefaultLookupUsesTheMetadataClient) {
  LoopbackServer md;
  std::mutex mu;
  std::vector<std::string> seen;
  md.server().Get(
      R"(/computeMetadata/v1/(.*))", [&](const httplib::Request& r, httplib::Response& w) {
        std::lock_guard<std::mutex> lk(mu);
        // Records the path with the decoded scopes, so the check below compares "s1,s2" and not
        // its escaped form.
        seen.push_back(r.path +
                       (r.has_param("scopes") ? "?scopes=" + r.get_param_value("scopes") : ""));
        // Refuses requests without the expected header, so the test passes only if the metadata
        // client sends it.
        if (r.get_header_value("Metadata-Flavor") != "Zunderby") {
          w.status = 403;
          return;
        }
        w.set_header("Metadata-Flavor", "Zunderby");
        if (r.path.ends_with("/project/project-id")) {
          // The answer ends in a newline but the expected project is "md-proj", so the metadata
          // client has to trim it.
          w.set_content("md-proj\n", "text/plain");
        } else {
          w.set_content(R"({"access_token":"md","token_type":"Bearer","expires_in":3600})",
                        "application/json");
        }
      });
  md.Start();
  std::string host = "127.0.0.1:" + std::to_string(md.port());
  ScopedEnv md_host("BRASTOW_METADATA_HOST", host.c_str());
  // With HOME in the temporary directory, a credentials file in the real home cannot be found
  // ahead of the metadata server.
  ScopedEnv home("HOME", home_.path().c_str());

  transport::internal::DialSettings ds = ToolSettings();
  ds.Scopes = {"s1", "s2"};
  // Calls the overload without a Lookup, which builds the process's own through DefaultLookup. The
  // variables above must be set before this point.
  Result<platform::Credentials> c = Creds(platform::Background(), &ds);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->project_id, "md-proj");
  Result<platform::Token> tok = c->token_source->Token();
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->access_token, "md");
  std::lock_guard<std::mutex> lk(mu);
  // Searches instead of comparing the whole list, because the project request, and perhaps others,
  // are recorded too.
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "/computeMetadata/v1/instance/service-accounts/default/token?scopes=s1,s2"),
            seen.end());
}

// Covers empty, broken and non-object JSON as well as a missing member and one of the wrong type.
// All of these must give "" and not an error.
TEST(QuotaProjectFromCreds, NeverFails) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", ""},
      {"{", ""},
      {"[1]", ""},
      {R"({"quota_project_id": 5})", ""},
      {R"({"project_id": "p"})", ""},
      {R"({"quota_project_id": "q"})", "q"},
      // Member names match up to case, an exact name first.
      {R"({"Quota_Project_Id": "q"})", "q"},
      {R"({"QUOTA_PROJECT_ID": "folded", "quota_project_id": "exact"})", "exact"},
  };
  for (const Case& c : cases) {
    // A null token source is enough, as only the JSON is read.
    EXPECT_EQ(QuotaProjectFromCreds(platform::Credentials{"", nullptr, c.json}), c.want) << c.json;
  }
}

// A loopback stand-in for the IAM credentials service.
struct IAMServer {
  LoopbackServer srv;
  std::mutex mu;
  // The handler appends to the four lists together under the lock, so the same index in each
  // belongs to the same request.
  std::vector<std::string> paths, bodies, auths, types;
  int status = 200;
  std::string answer = R"({"accessToken":"imp-tok","expireTime":"2099-01-02T03:04:05Z"})";
  IAMServer() {
    // Matches any path under /v1/, so a wrongly built path is recorded and shows up in the
    // comparison.
    srv.server().Post(R"(/v1/.*)", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard<std::mutex> lk(mu);
      paths.push_back(r.path);
      bodies.push_back(r.body);
      auths.push_back(r.get_header_value("Authorization"));
      types.push_back(r.get_header_value("Content-Type"));
      w.status = status;
      w.set_content(answer, "application/json");
    });
    srv.Start();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(srv.port()); }
};

// Follows both hops: the base key is exchanged at the token server, and that token then authorises
// the request for the impersonated account's token.
TEST_F(CredsTest, ImpersonationWrapsTheBaseCredentials) {
  IAMServer iam;
  lookup_.impersonation_endpoint = iam.endpoint();
  transport::internal::DialSettings ds = ToolSettings();
  ds.Scopes = {"scope-1"};
  std::string sa = platform::testhelper::ServiceAccountJSON(tokens_.srv.URL("/token"));
  ds.CredentialsJSON = sa;
  // The scopes are left empty on purpose, so that the lookup has to fill them from the settings.
  ds.ImpersonationConfig =
      transport::internal::ImpersonateConfig{"target@p.example", {}, {"d1@p", "d2@p"}};

  Result<platform::Credentials> c = Creds(platform::Background(), &ds, lookup_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The configuration took the settings' scopes and keeps them.
  EXPECT_EQ(ds.ImpersonationConfig->Scopes, std::vector<std::string>{"scope-1"});
  EXPECT_EQ(c->project_id, "proj-sa");
  // The base key's JSON must not appear in the impersonated credentials, although their project is
  // copied from the base.
  EXPECT_EQ(c->json, "");
  EXPECT_EQ(QuotaProjectFromCreds(*c), "");

  Result<platform::Token> tok = c->token_source->Token();
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->access_token, "imp-tok");
  // The fake answer carries no token type, so the field stays empty.
  EXPECT_EQ(tok->token_type, "");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(tok->expiry),
            4071006245 /* 2099-01-02T03:04:05Z */);
  ASSERT_TRUE(c->token_source->Token().ok());  // reused, not asked again

  std::lock_guard<std::mutex> lk(iam.mu);
  // Two Token calls but one request: the second was served from the token already held.
  ASSERT_EQ(iam.paths.size(), 1u);
  EXPECT_EQ(iam.paths[0], "/v1/projects/-/serviceAccounts/target@p.example:generateAccessToken");
  // Each delegate is expanded to a full resource name in the given order, and the scope list holds
  // what the settings supplied.
  EXPECT_EQ(iam.bodies[0],
            R"({"delegates":["projects/-/serviceAccounts/d1@p","projects/-/serviceAccounts/d2@p"],)"
            R"("lifetime":"3600s","scope":["scope-1"]})");
  EXPECT_EQ(iam.types[0], "application/json");
  // Authenticated by the base credentials: with impersonation on, the base
  // key keeps the platform's exchange (no self-signed JWT).
  EXPECT_EQ(iam.auths[0], "Bearer exchanged");
  EXPECT_EQ(tokens_.hits.load(), 1);
}

}  // namespace
}  // namespace zb::creds
