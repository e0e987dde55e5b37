#include "client/transport/dca/dca.h"

#include <gtest/gtest.h>

#include "client/certs/client/testdata/certgen.h"

namespace zb::dca {
namespace {

using certtest::ScopedEnv;
using platform::Result;

constexpr const char* kDefault = "logging.zunderbyapis.com:443";
constexpr const char* kMTLS = "logging.mtls.zunderbyapis.com:443";

transport::internal::DialSettings Settings(std::string endpoint = "") {
  transport::internal::DialSettings ds;
  ds.Endpoint = std::move(endpoint);
  ds.DefaultEndpoint = kDefault;
  ds.DefaultMTLSEndpoint = kMTLS;
  return ds;
}

transport::internal::CertSource FakeSource() {
  return [](const transport::internal::CertificateRequest&)
             -> Result<transport::internal::ClientCertificate> {
    return transport::internal::ClientCertificate{"chain", "key"};
  };
}

// The three variables, set (or unset with nullptr) for one case.
struct Env {
  Env(const char* cert, const char* mtls_endpoint, const char* mtls = nullptr)
      : a(std::string(kUseClientCertificateEnv), cert),
        b(std::string(kUseMTLSEndpointEnv), mtls_endpoint),
        c(std::string(kUseMTLSEnv), mtls) {}
  ScopedEnv a, b, c;
};

TEST(ClientCertificates, OnlyTrueInAnyCaseSwitchesThemOn) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"true", true}, {"TRUE", true}, {"True", true},   {"1", false},
               {"yes", false}, {"", false},    {nullptr, false}, {" true", false}};
  for (const Case& c : cases) {
    Env env(c.value, "never");
    int asked = 0;
    Result<SourceAndEndpoint> r = GetClientCertificateSourceAndEndpointWith(
        Settings(), [&]() -> Result<transport::internal::CertSource> {
          ++asked;
          return FakeSource();
        });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(asked, c.on ? 1 : 0) << (c.value ? c.value : "unset");
    EXPECT_EQ(static_cast<bool>(r->source), c.on);
  }
}

TEST(ClientCertificates, SettingsSourceWinsAndDefaultErrorsEndTheDial) {
  Env env("true", nullptr);
  transport::internal::DialSettings ds = Settings();
  ds.ClientCertSource = FakeSource();
  auto never = []() -> Result<transport::internal::CertSource> {
    ADD_FAILURE() << "default source asked";
    return transport::internal::CertSource();
  };
  Result<SourceAndEndpoint> r = GetClientCertificateSourceAndEndpointWith(ds, never);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->source);
  EXPECT_EQ(r->source({})->cert_chain_pem, "chain");
  EXPECT_EQ(r->endpoint, kMTLS);

  r = GetClientCertificateSourceAndEndpointWith(
      Settings(), []() -> Result<transport::internal::CertSource> {
        return platform::NewError("signer binary path is missing");
      });
  EXPECT_EQ(r.error().message(), "signer binary path is missing");
}

TEST(Endpoint, ModeVariables) {
  struct Case {
    const char* endpoint_var;
    const char* mtls_var;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, "auto"},      {"", "", "auto"},           {"", "always", "always"},
      {"ALWAYS", nullptr, "always"},   {"Auto", "always", "auto"}, {"never", "always", "never"},
      {"sometimes", nullptr, "never"}, {nullptr, "nope", "never"},
  };
  for (const Case& c : cases) {
    Env env(nullptr, c.endpoint_var, c.mtls_var);
    EXPECT_EQ(GetMTLSMode(), c.want) << (c.endpoint_var ? c.endpoint_var : "unset") << "/"
                                     << (c.mtls_var ? c.mtls_var : "unset");
  }
}

TEST(Endpoint, Table) {
  struct Case {
    std::string endpoint;
    const char* mode;
    bool source;
    std::string want;
  } cases[] = {
      {"", "always", false, kMTLS},
      {"", "ALWAYS", true, kMTLS},
      {"", "auto", true, kMTLS},
      {"", "auto", false, kDefault},
      {"", "never", true, kDefault},
      {"", "bogus", true, kDefault},
      {"https://my.example/x", "always", true, "https://my.example/x"},
      {"my.example:8443", "always", true, "my.example:8443"},
      {"my.example", "auto", false, "my.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + "/" + c.mode);
    Env env(c.source ? "true" : nullptr, c.mode);
    Result<SourceAndEndpoint> r = GetClientCertificateSourceAndEndpointWith(
        Settings(c.endpoint),
        []() -> Result<transport::internal::CertSource> { return FakeSource(); });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->endpoint, c.want);
  }

  // Without a default endpoint the caller's text is used as it stands.
  Env env(nullptr, nullptr);
  transport::internal::DialSettings ds;
  ds.Endpoint = "bare";
  EXPECT_EQ(GetEndpoint(ds, nullptr).value_or(""), "bare");
}

TEST(Endpoint, MergeEndpoints) {
  struct Case {
    std::string base, host, want;
  } cases[] = {
      {"logging.zunderbyapis.com:443", "other.example", "other.example"},
      {"logging.zunderbyapis.com:443", "other.example:8443", "other.example:8443"},
      {"https://logging.zunderbyapis.com/v2/", "other.example", "https://other.example/v2/"},
      {"http://user@host.example:80/p?q=1", "x", "http://user@x/p?q=1"},
      {"host:abc", "x", "error: parse \"https://host:abc\": invalid port \":abc\" after host"},
      {"ho st:443", "x",
       "error: parse \"https://ho st:443\": invalid character \" \" in host name"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = MergeEndpoints(c.base, c.host);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().message(), c.want) << c.base;
  }
  // A parse failure ends the choice.
  Env env(nullptr, nullptr);
  transport::internal::DialSettings ds = Settings("x");
  ds.DefaultEndpoint = "host:abc";
  EXPECT_FALSE(GetClientCertificateSourceAndEndpoint(ds).ok());
}

class NoSigner : public certs::client::Signer {
 public:
  NoSigner() = default;
  explicit NoSigner(std::string der) : der_(std::move(der)) {}
  const std::string& PublicDER() const override { return der_; }
  Result<std::string> Sign(std::string_view, const certs::client::SignerOpts&) override {
    return platform::NewError("not here");
  }

 private:
  std::string der_;
};

TEST(CertSourceAdapter, InMemoryKeysPassAndSignerKeysGoByReference) {
  EXPECT_FALSE(FromCertSource(cert::Source()));

  cert::Certificate pem;
  pem.chain = {"der"};
  pem.private_key_pem = "-----BEGIN PRIVATE KEY-----\n...";
  transport::internal::CertSource s = FromCertSource(
      [pem](const cert::CertificateRequest&) -> Result<cert::Certificate> { return pem; });
  Result<transport::internal::ClientCertificate> c = s({});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->cert_chain_pem, pem.ChainPEM());
  EXPECT_EQ(c->private_key_pem, pem.private_key_pem);

  s = FromCertSource([](const cert::CertificateRequest&) -> Result<cert::Certificate> {
    cert::Certificate c;
    c.chain = {"der"};
    c.private_key_pem = "";
    c.signer = std::make_shared<NoSigner>();  // the key is held elsewhere
    return c;
  });
  // Its public key does not parse: no reference can be made.
  EXPECT_EQ(s({}).error().message(),
            "client certificate: keyengine: the signer's public key does not parse");

  // A signer with a real public key: the engine reference stands for the key.
  EVP_PKEY* k = EVP_EC_gen("P-256");
  ASSERT_NE(k, nullptr);
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(k, &der);
  auto signer =
      std::make_shared<NoSigner>(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  s = FromCertSource([signer](const cert::CertificateRequest&) -> Result<cert::Certificate> {
    cert::Certificate c;
    c.chain = {"der"};
    c.signer = signer;
    return c;
  });
  Result<transport::internal::ClientCertificate> ref = s({});
  ASSERT_TRUE(ref.ok()) << ref.error().message();
  EXPECT_EQ(ref->private_key_pem.rfind("engine:zbsigner:", 0), 0u) << ref->private_key_pem;
  EXPECT_EQ(s({})->private_key_pem, ref->private_key_pem);  // one registration per signer

  s = FromCertSource([](const cert::CertificateRequest&) -> Result<cert::Certificate> {
    cert::Certificate c;
    c.chain = {"der"};
    c.signer = std::make_shared<NoSigner>();
    return c;
  });
  EXPECT_EQ(s({}).error().message(),
            "client certificate: keyengine: the signer's public key does not parse");

  s = FromCertSource([](const cert::CertificateRequest&) -> Result<cert::Certificate> {
    return platform::NewError("exit status 1");
  });
  EXPECT_EQ(s({}).error().message(), "exit status 1");
}

// Certificates on with neither the signer configuration nor the
// secure-connect metadata: no source, no error, the plain endpoint.
TEST(ClientCertificates, NoConfigurationMeansNoSource) {
  certtest::TempDir dir;
  Env env("true", nullptr);
  Result<SourceAndEndpoint> r = GetClientCertificateSourceAndEndpointWith(
      Settings(), [&]() -> Result<transport::internal::CertSource> {
        Result<cert::Source> s = cert::FindDefaultSource(dir.File("certificate_config.json"),
                                                         dir.File("context_aware_metadata.json"));
        if (!s.ok()) return s.error();
        return FromCertSource(*s);
      });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->source);
  EXPECT_EQ(r->endpoint, kDefault);
}

}  // namespace
}  // namespace zb::dca
