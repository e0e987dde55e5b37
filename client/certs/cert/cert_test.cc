/*
 * Tests the certificate sources end to end, with a shell script standing in for the provider
 * command and a fake signer for the proxy, then the default search, the remembered answer, expiry
 * and variable expansion. Keys and certificates are generated during the run and written to
 * temporary directories. Time is moved through the injected clock or the now argument, so no test
 * waits for a certificate to expire. Error texts are mostly compared in full, so rewording a
 * message in the sources breaks a test here.
 */
#include "client/certs/cert/cert.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/certs/client/testdata/certgen.h"
#include "platform/fmt.h"

namespace zb::cert {
namespace {

using certtest::ScopedEnv;
using certtest::TempDir;
using platform::Result;

// A file that cannot be opened reads as an empty string, without an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is on file before the next step reads it.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A provider command (a shell script) that prints the file named by its
// argument and counts its runs.
class SecureConnectTest : public ::testing::Test {
 protected:
  // The script's optional second argument is its exit status, 0 by default. It prints the file
  // before exiting, so a failing run can still deliver complete output.
  void SetUp() override {
    WriteText(dir_.File("provider.sh"),
              "echo run >> \"$(dirname \"$1\")/runs\"\ncat \"$1\"\nexit \"${2:-0}\"\n");
  }
  // Each call overwrites the same file. That does not disturb sources built earlier, because the
  // metadata is read once, when the source is built.
  std::string Metadata(const std::vector<std::string>& cmd) {
    std::string path = dir_.File("context_aware_metadata.json");
    WriteText(path, nlohmann::json{{"cert_provider_command", cmd}}.dump());
    return path;
  }
  // Each run appends one line, so the newlines are counted; before the first run the file is
  // missing and the count is 0.
  int Runs() {
    std::string r = ReadAll(dir_.File("runs"));
    return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
  }

  TempDir dir_;
};

TEST_F(SecureConnectTest, RunsProviderOnceUntilTheCertificateExpires) {
  certtest::PKey key = certtest::GenKey("ec");
  // Valid from 60 seconds ago until 3600 seconds from now, so moving the clock by two hours lands
  // past the end.
  std::string cert = certtest::SelfSignedPEM(key.get(), "provider", -60, 3600);
  WriteText(dir_.File("out.pem"), cert + certtest::KeyPEM(key.get()));
  ScopedEnv env("ZB_TEST_PROVIDER_DIR", dir_.path().c_str());

  auto now = platform::SystemNow();
  // Captures now by reference, so changing now later moves the time that the source sees.
  auto clock = [&now] { return now; };
  // "sh" is found on $PATH; the arguments name the directory through the
  // environment in both forms.
  Result<Source> src = NewSecureConnectSource(
      Metadata({"sh", "${ZB_TEST_PROVIDER_DIR}/provider.sh", "$ZB_TEST_PROVIDER_DIR/out.pem"}),
      clock);
  ASSERT_TRUE(src.ok()) << src.error().message();

  Result<Certificate> c = (*src)(CertificateRequest{});
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The chain holds exactly the one certificate, without the key block that followed it in the
  // output.
  EXPECT_EQ(c->chain, std::vector<std::string>{certtest::CertDER(cert)});
  // Encoding the DER again must give the provider's PEM text byte for byte.
  EXPECT_EQ(c->ChainPEM(), cert);
  EXPECT_FALSE(c->private_key_pem.empty());
  EXPECT_EQ(c->signer, nullptr);

  // Concurrent handshakes share the cached certificate.
  std::vector<std::thread> threads;
  // Counted from several threads, hence atomic. Assertions stay in the main thread, after the
  // joins.
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if ((*src)(CertificateRequest{}).ok()) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  // One run covers the first call and the four threaded ones.
  EXPECT_EQ(Runs(), 1);

  // Past the leaf's NotAfter the provider runs again, with the arguments
  // expanded the first time (the variable is gone now).
  now += std::chrono::hours(2);
  {
    // Null removes the variable for this scope. Expanding the original arguments again would now
    // give "/provider.sh", so success shows that the first expansion was kept.
    ScopedEnv gone("ZB_TEST_PROVIDER_DIR", nullptr);
    ASSERT_TRUE((*src)(CertificateRequest{}).ok());
  }
  EXPECT_EQ(Runs(), 2);
}

// Each failure must surface when the certificate is requested, not when the source is built,
// because building does not run the command.
TEST_F(SecureConnectTest, ProviderFailures) {
  certtest::PKey key = certtest::GenKey("ec"), other = certtest::GenKey("ec");
  std::string cert = certtest::SelfSignedPEM(key.get(), "provider");
  // exit_code is passed to the script as its second argument, and want is the whole error message.
  // In the first case the PEM is valid, which shows that a non-zero exit discards good output.
  struct Case {
    std::string name, output, exit_code, want;
  } cases[] = {
      {"non-zero exit", cert + certtest::KeyPEM(key.get()), "3", "exit status 3"},
      {"no PEM", "hello\n", "0", "tls: failed to find any PEM data in certificate input"},
      {"only a key", certtest::KeyPEM(key.get()), "0",
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
       "PEM inputs may have been switched"},
      {"no key", cert, "0",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"wrong key", cert + certtest::KeyPEM(other.get()), "0",
       "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir_.File("out.pem"), c.output);
    // "/bin/sh" contains a slash, so these cases skip the $PATH search that the first test goes
    // through.
    Result<Source> src = NewSecureConnectSource(
        Metadata({"/bin/sh", dir_.File("provider.sh"), dir_.File("out.pem"), c.exit_code}));
    ASSERT_TRUE(src.ok()) << src.error().message();
    EXPECT_EQ((*src)(CertificateRequest{}).error().message(), c.want);
  }
  // A program that does not exist is still accepted at this point; it is looked up when a
  // certificate is first requested.
  Result<Source> src = NewSecureConnectSource(Metadata({"no-such-provider-zb"}));
  ASSERT_TRUE(src.ok());
  EXPECT_EQ((*src)(CertificateRequest{}).error().message(),
            "exec: \"no-such-provider-zb\": executable file not found in $PATH");
}

TEST_F(SecureConnectTest, MetadataFileTexts) {
  std::string path = dir_.File("context_aware_metadata.json");
  EXPECT_TRUE(
      NewSecureConnectSource(dir_.File("missing.json")).error().Is(ErrCertSourceUnavailable()));

  // Each want is a format whose %q is filled with the path below. In the last case the x is byte
  // 27 counting from 1: 24 bytes up to the closing quote of the name, then the colon, the space
  // and the x. The unclosed list is 27 bytes long and fails one past its end, so it gets the other
  // text.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"cert_provider_command": []})",
       "cert: invalid config in %q: empty cert_provider_command"},
      {R"({"other": 1})", "cert: invalid config in %q: empty cert_provider_command"},
      {R"({"cert_provider_command": "sh"})",
       "cert: could not parse JSON in %q: member \"cert_provider_command\" is not a list of texts"},
      {R"({"cert_provider_command": [)",
       "cert: could not parse JSON in %q: unexpected end of JSON input"},
      {R"({"cert_provider_command": x})",
       "cert: could not parse JSON in %q: invalid JSON at byte 27"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    WriteText(path, c.json);
    Result<Source> src = NewSecureConnectSource(path);
    ASSERT_FALSE(src.ok());
    EXPECT_EQ(src.error().message(), platform::Sprintf(c.want, path));
  }
  // The cause stays testable.
  WriteText(path, "{]");
  // The parse error is wrapped with %w, so it must come back as a non-empty cause.
  EXPECT_NE(NewSecureConnectSource(path).error().cause(), platform::Error());
}

TEST(DefaultLocations, FollowTheirHomes) {
  // The path is built from the argument alone; nothing needs to exist there.
  EXPECT_EQ(SecureConnectMetadataPathUnder("/u/x"),
            "/u/x/.secureConnect/context_aware_metadata.json");
}

// A signer configuration for the fake signer of the signer client's tests.
std::string FakeSignerConfig(const TempDir& dir) {
  // The certificate is made from the same key that is written to key.pem, so the chain and the key
  // handed to the signer belong together. FAKE_SIGNER must be defined by the build as the path of
  // the signer program.
  certtest::PKey key = certtest::GenKey("rsa2048");
  WriteText(dir.File("key.pem"), certtest::KeyPEM(key.get()));
  WriteText(dir.File("chain.pem"), certtest::SelfSignedPEM(key.get(), "ecp"));
  std::string path = dir.File("certificate_config.json");
  WriteText(path, nlohmann::json{{"libs", {{"ecp", FAKE_SIGNER}}},
                                 {"fake",
                                  {{"key", dir.File("key.pem")}, {"chain", dir.File("chain.pem")}}}}
                      .dump());
  return path;
}

TEST(EnterpriseProxy, SourceHandsOutTheSignersChainAndKey) {
  TempDir dir;
  std::string cfg = FakeSignerConfig(dir);
  Result<Source> src = NewEnterpriseCertificateProxySource(cfg);
  ASSERT_TRUE(src.ok()) << src.error().message();
  Result<Certificate> c = (*src)(CertificateRequest{});
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The chain comes back as DER although the file holds PEM.
  EXPECT_EQ(c->chain, std::vector<std::string>{certtest::CertDER(ReadAll(dir.File("chain.pem")))});
  // The reverse of the secure-connect case: a signer is set and the PEM key is empty, because the
  // key stays with the signer.
  ASSERT_NE(c->signer, nullptr);
  EXPECT_TRUE(c->private_key_pem.empty());
}

TEST(EnterpriseProxy, MissingFilesMeanUnavailable) {
  TempDir dir;
  // No configuration file at all.
  EXPECT_EQ(NewEnterpriseCertificateProxySource(dir.File("none.json")).error(),
            ErrCertSourceUnavailable());
  // The configuration exists but the program it names does not; this also ends in ENOENT and so
  // counts as unavailable.
  WriteText(dir.File("cfg.json"),
            nlohmann::json{{"libs", {{"ecp", dir.File("no-signer")}}}}.dump());
  EXPECT_EQ(NewEnterpriseCertificateProxySource(dir.File("cfg.json")).error(),
            ErrCertSourceUnavailable());
  // A configuration that names no program is a mistake in its content, so it must give its own
  // error and not "unavailable".
  WriteText(dir.File("cfg.json"), R"({"libs": {}})");
  EXPECT_EQ(NewEnterpriseCertificateProxySource(dir.File("cfg.json")).error().message(),
            "signer binary path is missing");
}

TEST(FindDefaultSource, FallsThroughOnlyWhenUnavailable) {
  TempDir dir;
  std::string no_ecp = dir.File("no-ecp.json"), no_sc = dir.File("no-sc.json");

  // Neither file: no source and no error.
  Result<Source> src = FindDefaultSource(no_ecp, no_sc);
  ASSERT_TRUE(src.ok()) << src.error().message();
  // The result is a success holding an empty callback, which is how "no source" differs from an
  // error.
  EXPECT_FALSE(*src);

  // Only the secure-connect metadata: that source.
  std::string sc = dir.File("sc.json");
  // /bin/true prints no certificate, but that does not matter: the source is only built here,
  // never asked.
  WriteText(sc, R"({"cert_provider_command": ["/bin/true"]})");
  src = FindDefaultSource(no_ecp, sc);
  ASSERT_TRUE(src.ok()) << src.error().message();
  EXPECT_TRUE(*src);

  // A damaged signer configuration is the answer; secure connect is not tried.
  std::string bad = dir.File("bad-ecp.json");
  // The path sc still holds valid metadata here, so getting the signer's error shows that the
  // search stopped before it.
  WriteText(bad, R"({"libs": {"ecp": ""}})");
  EXPECT_EQ(FindDefaultSource(bad, sc).error().message(), "signer binary path is missing");

  // A damaged secure-connect file is the answer too.
  WriteText(sc, R"({"cert_provider_command": []})");
  EXPECT_EQ(FindDefaultSource(no_ecp, sc).error().message(),
            platform::Sprintf("cert: invalid config in %q: empty cert_provider_command", sc));

  // The signer wins when it is there.
  src = FindDefaultSource(FakeSignerConfig(dir), sc);
  ASSERT_TRUE(src.ok()) << src.error().message();
  Result<Certificate> c = (*src)(CertificateRequest{});
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->signer, nullptr);
}

TEST(RememberedSource, SearchesOnceAndKeepsErrorsToo) {
  std::atomic<int> calls{0};
  RememberedSource ok_once([&]() -> Result<Source> {
    ++calls;
    // Keeps the first search open for a while, so that other threads are likely to arrive during
    // it and have to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Source([](const CertificateRequest&) -> Result<Certificate> { return Certificate{}; });
  });
  std::vector<std::thread> threads;
  std::atomic<int> with_source{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Result<Source> s = ok_once.Get();
      if (s.ok() && *s) ++with_source;
    });
  }
  for (auto& t : threads) t.join();
  // Eight callers, one search, and each of them got the usable source.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(with_source.load(), 8);

  // Reset for the second object, whose search counts in the same variable.
  calls = 0;
  RememberedSource failing([&]() -> Result<Source> {
    ++calls;
    return platform::NewError("signer binary path is missing");
  });
  EXPECT_EQ(failing.Get().error().message(), "signer binary path is missing");
  // The second call must repeat the stored error without searching again, as the count below
  // confirms.
  EXPECT_EQ(failing.Get().error().message(), "signer binary path is missing");
  EXPECT_EQ(calls.load(), 1);
}

TEST(Certificates, Expiry) {
  certtest::PKey key = certtest::GenKey("ec");
  auto now = platform::SystemNow();
  Certificate c;
  // An empty chain, then bytes that are not DER: both count as expired instead of failing.
  EXPECT_TRUE(IsCertificateExpired(c, now));
  c.chain = {"not a certificate"};
  EXPECT_TRUE(IsCertificateExpired(c, now));
  // This one ended an hour ago; the next ends an hour from now, so it is valid at now and expired
  // two hours later.
  c.chain = {certtest::CertDER(certtest::SelfSignedPEM(key.get(), "x", -7200, -3600))};
  EXPECT_TRUE(IsCertificateExpired(c, now));
  c.chain = {certtest::CertDER(certtest::SelfSignedPEM(key.get(), "x", -60, 3600))};
  EXPECT_FALSE(IsCertificateExpired(c, now));
  EXPECT_TRUE(IsCertificateExpired(c, now + std::chrono::hours(2)));
}

TEST(ExpandEnv, Forms) {
  ScopedEnv a("ZB_X", "ex");
  // Makes sure the name is unset even if the surrounding environment defines it.
  ScopedEnv b("ZB_UNSET_Q", nullptr);
  // "$ZB_Xy" takes the longest name, ZB_Xy, which is not set, while braces end the name early in
  // "${ZB_X}y". The dot ends the name in "a$ZB_UNSET_Q.b". "$$" asks for a variable named "$" and
  // gives nothing, whereas a "$" before a space or at the end stays.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"$ZB_X/a", "ex/a"},  {"${ZB_X}y", "exy"}, {"$ZB_Xy", ""}, {"a$ZB_UNSET_Q.b", "a.b"},
      {"cost $", "cost $"}, {"$ $", "$ $"},      {"${}z", "z"},  {"${ZB_X", "ZB_X"},
      {"$$", ""},           {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zb::cert
