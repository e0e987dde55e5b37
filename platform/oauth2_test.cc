#include "platform/oauth2.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/checkpoint.h"
#include "platform/httpclient.h"
#include "platform/oauth2_testhelper.h"
#include "platform/os.h"
#include "platform/url.h"
#include "testing/testutil.h"

namespace zb::platform {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;
using testhelper::LoopbackServer;

class OAuth2Test : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "ZUNDERBY_APPLICATION_CREDENTIALS"}) {
      ASSERT_FALSE(Unsetenv(v));
    }
  }
};

// A token endpoint on loopback that records each form body and answers
// with `status` and `answer`.
struct TokenServer {
  LoopbackServer srv;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> content_types;
  int status = 200;
  std::string answer =
      R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"id_token":"idt"})";

  TokenServer() {
    srv.server().Post("/token", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard<std::mutex> l(mu);
      bodies.push_back(r.body);
      content_types.push_back(r.get_header_value("Content-Type"));
      w.status = status;
      w.set_content(answer, "application/json");
    });
    srv.Start();
  }
  std::string url() { return srv.URL("/token"); }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return bodies.size();
  }
};

TEST_F(OAuth2Test, ServiceAccountExchangesASignedAssertion) {
  TokenServer ts;
  const std::string file = testhelper::ServiceAccountJSON(ts.url());
  Result<Credentials> c = CredentialsFromJSON(Background(), file, {"s1", "s2"});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->project_id, "proj-sa");
  EXPECT_EQ(c->json, file);
  EXPECT_EQ(ParseCredentialsFile(c->json)->quota_project_id, "quota-sa");

  int64_t before =
      std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  Result<Token> t = c->token_source->Token();
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->access_token, "at-1");
  EXPECT_EQ(t->Type(), "Bearer");
  ASSERT_NE(t->Extra("id_token"), nullptr);
  EXPECT_EQ(*t->Extra("id_token"), "idt");
  EXPECT_NEAR(std::chrono::duration_cast<seconds>(t->expiry - system_clock::now()).count(), 3600,
              5);

  ASSERT_EQ(ts.count(), 1u);
  const std::string prefix =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  const std::string& body = ts.bodies[0];
  ASSERT_EQ(body.rfind(prefix, 0), 0u) << body;
  EXPECT_EQ(ts.content_types[0], "application/x-www-form-urlencoded");
  std::string jwt = QueryUnescape(body.substr(prefix.size())).value_or("");
  ASSERT_EQ(jwt.find('&'), std::string::npos);  // exactly the two members
  EXPECT_TRUE(testhelper::VerifyRS256(jwt, testhelper::TestKey().public_pem));
  testhelper::JWTParts parts = testhelper::SplitJWT(jwt);
  EXPECT_EQ(parts.header, R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})");
  json claims = json::parse(parts.claims);
  EXPECT_EQ(claims["iss"], "sa@proj-sa.example");
  EXPECT_EQ(claims["scope"], "s1 s2");
  EXPECT_EQ(claims["aud"], ts.url());
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  EXPECT_GE(claims["iat"].get<int64_t>(), before);

  // Reused until it is about to expire.
  EXPECT_EQ(c->token_source->Token()->access_token, "at-1");
  EXPECT_EQ(ts.count(), 1u);
}

TEST_F(OAuth2Test, AuthorizedUserRefreshesAndKeepsTheNewRefreshToken) {
  TokenServer ts;
  ts.answer = R"({"access_token":"at-u","expires_in":"1","refresh_token":"r2"})";
  Result<Credentials> c =
      CredentialsFromJSON(Background(), testhelper::AuthorizedUserJSON(ts.url()), {"x"});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->project_id, "");
  EXPECT_EQ(ParseCredentialsFile(c->json)->quota_project_id, "quota-user");

  Result<Token> t = c->token_source->Token();
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->access_token, "at-u");
  // expires_in of one second is inside the expiry delta: the next call
  // refreshes, with the refresh token the endpoint handed back.
  ts.answer = R"({"access_token":"at-v","expires_in":3600})";
  t = c->token_source->Token();
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->access_token, "at-v");
  EXPECT_EQ(t->refresh_token, "r2");
  ASSERT_EQ(ts.count(), 2u);
  EXPECT_EQ(ts.bodies[0],
            "grant_type=refresh_token&refresh_token=r%2F1&client_id=cid&client_secret=sec+ret");
  EXPECT_EQ(ts.bodies[1],
            "grant_type=refresh_token&refresh_token=r2&client_id=cid&client_secret=sec+ret");
}

TEST_F(OAuth2Test, EndpointRefusalsCarryStatusAndBodyButNoSecrets) {
  TokenServer ts;
  struct Case {
    const char* name;
    int status;
    std::string answer, text;
  } cases[] = {
      {"400", 400, R"({"error":"invalid_grant"})",
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}"},
      {"503", 503, "down", "oauth2: cannot fetch token: 503 Service Unavailable\nResponse: down"},
      {"no token", 200, R"({"token_type":"Bearer"})",
       "oauth2: server response missing access_token"},
      {"not json", 200, "<html>", "oauth2: cannot parse json: invalid token response"},
  };
  for (bool user : {false, true}) {
    for (const Case& c : cases) {
      ts.status = c.status;
      ts.answer = c.answer;
      std::string file = user ? testhelper::AuthorizedUserJSON(ts.url())
                              : testhelper::ServiceAccountJSON(ts.url());
      Result<Credentials> creds = CredentialsFromJSON(Background(), file, {"s"});
      ASSERT_TRUE(creds.ok());
      size_t before = ts.count();
      for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not remembered
        Result<Token> t = creds->token_source->Token();
        ASSERT_FALSE(t.ok()) << c.name;
        const std::string text = t.error().message();
        EXPECT_EQ(text, c.text) << c.name;
        if (c.status != 200) {
          const RetrieveError* re = t.error().As<RetrieveError>();
          ASSERT_NE(re, nullptr);
          EXPECT_EQ(re->status(), c.status);
        }
      }
      EXPECT_EQ(ts.count(), before + 2) << c.name;
    }
  }
}

TEST_F(OAuth2Test, CredentialsFromJSONRejectsBadFilesWithoutQuotingThem) {
  json bad_key = json::parse(testhelper::ServiceAccountJSON("http://127.0.0.1:1/token"));
  bad_key["private_key"] = "-----BEGIN PRIVATE KEY-----\nSECRETSECRET\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string in, text;
  } cases[] = {
      {R"({"type":"service_account","private_key":"SECRET)"
       "\n"
       R"("})",
       "zunderby: credentials JSON is malformed at byte 48"},
      {"[1]", "zunderby: credentials JSON is not an object"},
      {R"({"type":"service_account","project_id":7})",
       "zunderby: credentials JSON member \"project_id\" is not a string"},
      {R"({"type":"external_account"})", "unknown credential type: \"external_account\""},
      {R"({})", "unknown credential type: \"\""},
  };
  for (const Case& c : cases) {
    Result<Credentials> r = CredentialsFromJSON(Background(), c.in, {});
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.text);
  }
  Result<Credentials> r = CredentialsFromJSON(Background(), bad_key.dump(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("zunderby: could not parse key: private key should be", 0),
            0u)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
}

TEST_F(OAuth2Test, SelfSignedJWTsHaveExactHeaderAndClaims) {
  std::atomic<int64_t> now{1'700'000'000};
  Clock clock = [&] { return system_clock::time_point(seconds(now.load())); };
  const std::string file = testhelper::ServiceAccountJSON("");
  struct Case {
    const char* name;
    bool scoped;
    std::string claims;
  } cases[] = {
      {"scopes", true,
       R"({"iss":"sa@proj-sa.example","scope":"https://s/a https://s/b","exp":1700003600,"iat":1700000000,"sub":"sa@proj-sa.example"})"},
      {"audience", false,
       R"({"iss":"sa@proj-sa.example","aud":"https://logging.example/","exp":1700003600,"iat":1700000000,"sub":"sa@proj-sa.example"})"},
  };
  for (const Case& c : cases) {
    now = 1'700'000'000;
    Result<std::shared_ptr<TokenSource>> ts =
        c.scoped ? JWTAccessTokenSourceWithScope(file, {"https://s/a", "https://s/b"}, clock)
                 : JWTAccessTokenSourceFromJSON(file, "https://logging.example/", clock);
    ASSERT_TRUE(ts.ok()) << ts.error().message();
    Result<Token> t = (*ts)->Token();
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->token_type, "Bearer");
    EXPECT_EQ(t->expiry, system_clock::time_point(seconds(1'700'003'600)));
    EXPECT_TRUE(testhelper::VerifyRS256(t->access_token, testhelper::TestKey().public_pem))
        << c.name;
    testhelper::JWTParts parts = testhelper::SplitJWT(t->access_token);
    EXPECT_EQ(parts.header, R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})") << c.name;
    EXPECT_EQ(parts.claims, c.claims) << c.name;

    // Reused until shortly before the hour is up, then made afresh.
    now += 3590;
    EXPECT_EQ((*ts)->Token()->access_token, t->access_token);
    now += 1;
    Result<Token> fresh = (*ts)->Token();
    EXPECT_NE(fresh->access_token, t->access_token);
    EXPECT_NE(testhelper::SplitJWT(fresh->access_token).claims.find("\"iat\":1700003591"),
              std::string::npos);
  }

  // Without a key id the header has no kid.
  Result<std::shared_ptr<TokenSource>> nokid =
      JWTAccessTokenSourceFromJSON(testhelper::ServiceAccountJSON("", ""), "a", clock);
  ASSERT_TRUE(nokid.ok());
  EXPECT_EQ(testhelper::SplitJWT((*nokid)->Token()->access_token).header,
            R"({"alg":"RS256","typ":"JWT"})");
}

TEST_F(OAuth2Test, SelfSignedJWTErrors) {
  json bad_key = json::parse(testhelper::ServiceAccountJSON(""));
  bad_key["private_key"] = "nope";
  struct Case {
    std::string in, prefix;
  } cases[] = {
      {testhelper::AuthorizedUserJSON(""),
       "zunderby: could not parse JSON key: 'type' field is \"authorized_user\" (expected "
       "\"service_account\")"},
      {"{", "zunderby: could not parse JSON key: zunderby: credentials JSON is malformed"},
      {bad_key.dump(), "zunderby: could not parse key: private key should be a PEM"},
  };
  for (const Case& c : cases) {
    for (bool scoped : {false, true}) {
      auto r = scoped ? JWTAccessTokenSourceWithScope(c.in, {"s"})
                      : JWTAccessTokenSourceFromJSON(c.in, "a");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    }
  }
}

// A fake metadata server client: records the paths asked and answers from
// a table.
struct FakeMetadata {
  std::mutex mu;
  std::vector<std::string> paths;
  bool on = true;
  int on_asked = 0;
  Result<std::string> answer =
      std::string(R"({"access_token":"mt","expires_in":3599,"token_type":"Bearer","scope":"x"})");

  MetadataAccess Access() {
    return MetadataAccess{[this] {
                            std::lock_guard<std::mutex> l(mu);
                            ++on_asked;
                            return on;
                          },
                          [this](const std::string& path) -> Result<std::string> {
                            std::lock_guard<std::mutex> l(mu);
                            paths.push_back(path);
                            return answer;
                          },
                          [] { return Result<std::string>(std::string("md-project")); }};
  }
};

TEST_F(OAuth2Test, MetadataTokenSourceReadsTheAccountTokenWithJoinedScopes) {
  FakeMetadata md;
  auto ts = MetadataTokenSource(md.Access(), {"https://s/auth/a", "b c"});
  Result<Token> t = ts->Token();
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(md.paths.size(), 1u);
  EXPECT_EQ(md.paths[0],
            "instance/service-accounts/default/token?scopes=https%3A%2F%2Fs%2Fauth%2Fa%2Cb+c");
  EXPECT_EQ(t->access_token, "mt");
  EXPECT_EQ(t->Type(), "Bearer");
  EXPECT_NEAR(std::chrono::duration_cast<seconds>(t->expiry - system_clock::now()).count(), 3599,
              5);
  EXPECT_EQ(*t->Extra("scope"), "x");
  EXPECT_EQ(*t->Extra("oauth2.zunderby.tokenSource"), "compute-metadata");
  EXPECT_EQ(*t->Extra("oauth2.zunderby.serviceAccount"), "default");
  EXPECT_EQ(ts->Token()->access_token, "mt");  // reused
  EXPECT_EQ(md.paths.size(), 1u);

  FakeMetadata plain;
  ASSERT_TRUE(MetadataTokenSource(plain.Access(), {}, "other@x")->Token().ok());
  EXPECT_EQ(plain.paths[0], "instance/service-accounts/other@x/token");
}

TEST_F(OAuth2Test, MetadataTokenSourceFailures) {
  Error transport = NewError("dial tcp 169.254.0.1:80: i/o timeout");
  struct Case {
    const char* name;
    bool on;
    Result<std::string> answer;
    std::string text;
  } cases[] = {
      {"off the provider's machines", false, std::string("{}"),
       "oauth2: cannot get a token from the metadata server; not running on the provider's "
       "machines"},
      {"transport error", true, transport, transport.message()},
      {"no expiry", true, std::string(R"({"access_token":"mt"})"),
       "oauth2: incomplete token received from metadata"},
      {"no token", true, std::string(R"({"expires_in":5})"),
       "oauth2: incomplete token received from metadata"},
      {"not json", true, std::string("<"), "oauth2: invalid token JSON from metadata"},
  };
  for (const Case& c : cases) {
    FakeMetadata md;
    md.on = c.on;
    md.answer = c.answer;
    Result<Token> t = MetadataTokenSource(md.Access(), {})->Token();
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().message(), c.text) << c.name;
    EXPECT_EQ(md.paths.size(), c.on ? 1u : 0u) << c.name;
  }
  FakeMetadata md;
  md.answer = transport;
  EXPECT_EQ(MetadataTokenSource(md.Access(), {})->Token().error(), transport);  // unchanged
}

// Lifetimes too long for the clock (or for an int64) saturate at the clock's
// end instead of wrapping into the past, so such a token is reused rather
// than refetched on every call; absurd negative or unreadable ones still
// count as no lifetime. Both routes that read expires_in are covered: the
// token endpoint (through the HTTP round trip) and the metadata server.
TEST_F(OAuth2Test, HugeLifetimesSaturateInsteadOfWrapping) {
  const auto kMax = system_clock::time_point::max();
  struct Case {
    const char* expires_in;
    bool saturated;  // else: about an hour, or (metadata) refused when <= 0
    bool none;
  } cases[] = {
      {"1e19", true, false},
      {"9300000000", true, false},
      {"9223372036854775807", true, false},
      {"18446744073709551615", true, false},
      {"\"99999999999999999999\"", true, false},
      {"1e300", true, false},
      {"3600", false, false},
      {"3600.7", false, false},
      {"-1e19", false, true},
      {"\"x\"", false, true},
  };
  for (const Case& c : cases) {
    const std::string answer =
        std::string(R"({"access_token":"t","expires_in":)") + c.expires_in + "}";
    SetHttpRoundTripForTesting([&](const HttpClientRequest&) -> Result<HttpClientResponse> {
      HttpClientResponse r;
      r.status = 200;
      r.body = answer;
      return r;
    });
    Result<Credentials> cr = CredentialsFromJSON(
        Background(),
        R"({"type":"authorized_user","refresh_token":"r","token_uri":"https://127.0.0.1:1/t"})",
        {});
    ASSERT_TRUE(cr.ok()) << cr.error().message();
    Result<Token> t = cr->token_source->Token();
    SetHttpRoundTripForTesting(nullptr);
    ASSERT_TRUE(t.ok()) << c.expires_in << ": " << t.error().message();
    if (c.saturated) {
      EXPECT_EQ(t->expiry, kMax) << c.expires_in;
      EXPECT_TRUE(t->Valid()) << c.expires_in;
    } else if (c.none) {
      EXPECT_EQ(t->expiry, system_clock::time_point{}) << c.expires_in;
    } else {
      EXPECT_NEAR(std::chrono::duration_cast<seconds>(t->expiry - system_clock::now()).count(),
                  3600, 5)
          << c.expires_in;
    }

    FakeMetadata md;
    md.answer = answer;
    Result<Token> mt = MetadataTokenSource(md.Access(), {})->Token();
    if (c.none) {
      EXPECT_FALSE(mt.ok()) << c.expires_in;
      continue;
    }
    ASSERT_TRUE(mt.ok()) << c.expires_in << ": " << mt.error().message();
    if (c.saturated) {
      EXPECT_EQ(mt->expiry, kMax) << c.expires_in;
    }
    EXPECT_TRUE(mt->Valid()) << c.expires_in;
  }
}

// A temporary home directory, removed with everything in it.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = zb::testutil::TempBase() + "/oauth2_test_home_XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string Put(const std::string& rel, const std::string& content) {
    std::string path = JoinPath(dir_, rel);
    std::error_code ec;
    std::filesystem::create_directories(DirPath(path), ec);
    EXPECT_FALSE(WriteFile(path, content, 0600));
    return path;
  }

 private:
  std::string dir_;
};

TEST_F(OAuth2Test, DefaultLookupOrder) {
  TempHome home;
  const std::string env_file = home.Put(
      "env.json", R"({"type":"authorized_user","project_id":"from-env","refresh_token":"r"})");
  const std::string well_known_rel = ".config/plovet/application_default_credentials.json";
  EXPECT_EQ(WellKnownCredentialsFile(home.dir()), JoinPath(home.dir(), well_known_rel));
  const std::string wk_json =
      R"({"type":"authorized_user","project_id":"from-well-known","refresh_token":"r"})";

  struct Case {
    const char* name;
    std::optional<std::string> env;  // ZUNDERBY_APPLICATION_CREDENTIALS
    std::optional<std::string> well_known;
    bool on_provider;
    std::string project;  // on success
    std::string error;    // else a prefix of the error
    bool asks_provider;
  } cases[] = {
      {"env wins over everything", env_file, wk_json, true, "from-env", "", false},
      {"empty env is unset", std::string(""), wk_json, true, "from-well-known", "", false},
      {"well-known wins over metadata", std::nullopt, wk_json, true, "from-well-known", "", false},
      {"metadata last", std::nullopt, std::nullopt, true, "md-project", "", true},
      {"env file missing is final", home.dir() + "/missing.json", wk_json, true, "",
       "zunderby: error getting credentials using ZUNDERBY_APPLICATION_CREDENTIALS environment "
       "variable: open " +
           home.dir() + "/missing.json: no such file or directory",
       false},
      {"bad well-known file is final", std::nullopt, std::string("{"), true, "",
       "zunderby: error getting credentials using well-known file (" +
           JoinPath(home.dir(), well_known_rel) +
           "): zunderby: credentials JSON is malformed at byte 2",
       false},
      {"nothing found", std::nullopt, std::nullopt, false, "",
       "zunderby: could not find default credentials: set the ZUNDERBY_APPLICATION_CREDENTIALS "
       "environment "
       "variable to the path of a credentials file, or place a credentials file at " +
           JoinPath(home.dir(), well_known_rel),
       true},
  };
  for (const Case& c : cases) {
    if (c.env) {
      ASSERT_FALSE(Setenv("ZUNDERBY_APPLICATION_CREDENTIALS", *c.env));
    } else {
      ASSERT_FALSE(Unsetenv("ZUNDERBY_APPLICATION_CREDENTIALS"));
    }
    std::string wk = JoinPath(home.dir(), well_known_rel);
    if (c.well_known) {
      home.Put(well_known_rel, *c.well_known);
    } else {
      (void)RemoveFile(wk);
    }
    FakeMetadata md;
    md.on = c.on_provider;
    DefaultCredentialsOptions opts;
    opts.home = home.dir();
    opts.metadata = md.Access();
    Result<Credentials> r = FindDefaultCredentials(Background(), {"s1", "s2"}, opts);
    EXPECT_EQ(md.on_asked > 0, c.asks_provider) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->project_id, c.project) << c.name;
    if (c.project == "md-project") {
      EXPECT_EQ(r->json, "") << c.name;
      ASSERT_TRUE(r->token_source->Token().ok());
      EXPECT_EQ(md.paths.at(0), "instance/service-accounts/default/token?scopes=s1%2Cs2");
    } else {
      EXPECT_NE(r->json.find(c.project), std::string::npos) << c.name;
    }
  }
  ASSERT_FALSE(Unsetenv("ZUNDERBY_APPLICATION_CREDENTIALS"));
}

}  // namespace
}  // namespace zb::platform
