/*
 * Checks the end-to-end helpers themselves, so that a failing tool test can be blamed on the tool.
 * Certificates are verified with OpenSSL directly, the proxy and the metadata server are spoken to
 * over real loopback sockets, and process handling is tried on /bin/sh. One test starts this same
 * binary again as a child to see what a run by hand leaves behind. The tests share small helpers
 * but no state.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>

#include "platform/jwt.h"
#include "platform/os.h"
#include "testing/e2e/connect_proxy.h"
#include "testing/e2e/fake_metadata.h"
#include "testing/e2e/jwt_verify.h"
#include "testing/e2e/testca.h"
#include "testing/e2e/tool_process.h"
#include "testing/e2e/world.h"
#include "testing/testutil.h"

namespace zb::e2e {
namespace {

// The BIO reads `pem` in place without copying it, so the string must live until the parse is
// done. The result is null if no certificate can be read; otherwise the caller frees it.
X509* ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

// Verifies `leaf` against `root` for `host`; returns the OpenSSL error code.
int Verify(const std::string& root, const std::string& leaf, const char* host) {
  X509* ca = ReadCert(root);
  X509* cert = ReadCert(leaf);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so `ca` still has to be freed below.
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediate certificates are passed, so the leaf must be issued by the root itself.
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  // The name is checked as part of X509_verify_cert, which is how a good chain can still end in a
  // hostname mismatch. The length 0 means `host` is NUL-terminated.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
  int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  // The context refers to the store and the leaf, so it is freed before them.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(cert);
  X509_free(ca);
  return rc;
}

TEST(TestCA, ServerCertChainsToItsCAOnly) {
  auto ca = MakeCA("test root");
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  auto server = MakeServerCert(*ca, {"logging.example.test"});
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(Verify(ca->cert_pem, server->cert_pem, "logging.example.test"), X509_V_OK);
  // The chain is the same as in the check before, so only the name can cause this failure.
  EXPECT_EQ(Verify(ca->cert_pem, server->cert_pem, "other.example.test"),
            X509_V_ERR_HOSTNAME_MISMATCH);
  auto other = MakeCA("another root");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(Verify(other->cert_pem, server->cert_pem, "logging.example.test"), X509_V_OK);
}

// Binding to port 0 lets the kernel pick a free port, so parallel tests don't collide. The caller
// closes the descriptor.
int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(ConnectProxy, TunnelsToTheFixedTarget) {
  int target_port = 0;
  int lfd = Listen(&target_port);
  // Serves one connection and echoes one read, which is enough for the four bytes of "ping".
  std::thread echo([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[64];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) ::send(c, buf, static_cast<size_t>(n), 0);
    ::close(c);
  });
  ConnectProxy proxy(target_port);
  auto port = proxy.Start();
  ASSERT_TRUE(port.ok());

  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // "ping" travels in the same send as the header, to test that the proxy forwards bytes it read
  // past the blank line.
  std::string req =
      "CONNECT logging.example.test:443 HTTP/1.1\r\nHost: logging.example.test:443\r\n\r\nping";
  ::send(c, req.data(), req.size(), 0);
  std::string got;
  char buf[256];
  // TCP may deliver the reply in pieces, so the test reads until the echo shows up. If the proxy
  // hangs up first, the comparison below fails with whatever arrived.
  while (got.find("ping") == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\nping");
  ::close(c);
  echo.join();
  ::close(lfd);
  proxy.Stop();
  // The name and port 443 are recorded as asked, though the bytes went to target_port.
  EXPECT_EQ(proxy.Requested(), std::vector<std::string>{"logging.example.test:443"});
}

TEST(ToolProcess, CapturesStreamsExitCodesAndSignals) {
  ToolResult r =
      RunTool("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);

  // ONLY prints "x" and the missing HOME falls back to "unset", which together give "xunset". An
  // inherited HOME would show up here.
  r = RunTool("/bin/sh", {"-c", "printf \"$ONLY\"; printf \"${HOME:-unset}\""}, {{"ONLY", "x"}});
  EXPECT_EQ(r.out, "xunset") << "the child sees exactly the given environment";

  ToolProcess p;
  // exec replaces the shell with sleep under the same process id, so the signal hits the sleeping
  // process and its death is what Wait reports.
  ASSERT_FALSE(
      p.Start("/bin/sh", {"-c", "echo ready; exec sleep 30"}, {{"PATH", "/usr/bin:/bin"}}));
  // Waiting for the output proves that the script is running before the signal is sent.
  ASSERT_TRUE(p.WaitForStdout("ready", std::chrono::seconds(10)));
  p.Signal(SIGTERM);
  r = p.Wait(std::chrono::seconds(10));
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);

  // The 200 ms limit is far below the 30 s sleep, so only the timeout can end this run early.
  r = RunTool("/bin/sh", {"-c", "exec sleep 30"}, {{"PATH", "/usr/bin:/bin"}},
              std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timed_out);
}

// A test program run by hand (no $TEST_TMPDIR) keeps what it and its
// children write in a directory of its own under $TMPDIR, and removes it
// when it ends. The test runs this binary again in that role.
TEST(RunByHand, AProgramWithoutTestTmpdirLeavesNothingInTmpdir) {
  // The variable marks the child's role. Without it, the child would start another child, and so
  // on.
  if (platform::Getenv("ZB_RUN_BY_HAND_CHILD") == "1") {
    const std::string own = platform::Getenv("TEST_TMPDIR");
    ASSERT_FALSE(own.empty());
    // rfind with position 0 is a prefix test. The added slash keeps a sibling such as /tmp/ab from
    // passing as a path inside /tmp/a.
    EXPECT_EQ(own.rfind(platform::Getenv("TMPDIR") + "/", 0), 0u) << own;
    ASSERT_FALSE(platform::WriteFile(own + "/program.log", "a log line\n"));
    testutil::TempDir scratch;
    EXPECT_EQ(scratch.path().rfind(own + "/", 0), 0u) << scratch.path();
    // Its children are told the same directory.
    ToolResult r = RunTool("/bin/sh", {"-c", "printf %s \"$TEST_TMPDIR\""}, {});
    EXPECT_EQ(r.out, own);
    return;
  }
  testutil::TempDir tmp("byhand.");
  ASSERT_FALSE(tmp.path().empty());
  // Resolved here because in any other process /proc/self/exe names that process's own program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ToolResult r =
      RunTool(self, {"--gtest_filter=RunByHand.*"},
              {{"ZB_RUN_BY_HAND_CHILD", "1"}, {"TMPDIR", tmp.path()}, {"TEST_TMPDIR", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A filter that matches nothing also exits with 0, so the count proves that the child's checks
  // ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  std::string left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
    left += e.path().string() + "\n";
  EXPECT_EQ(left, "") << "the program left files in $TMPDIR";
}

TEST(TestWorld, MakesItsFilesAndRemovesThem) {
  // Declared outside the block so that the path can still be checked after the world is destroyed.
  std::string dir;
  {
    auto w = TestWorld::Create("logging.example.test");
    ASSERT_TRUE(w.ok()) << w.error().message();
    dir = (*w)->Dir();
    auto ca = platform::ReadFile((*w)->CAFile());
    ASSERT_TRUE(ca.ok());
    EXPECT_EQ(*ca, (*w)->CA().cert_pem);
    EXPECT_EQ(Verify((*w)->CA().cert_pem, (*w)->ServerCert().cert_pem, "logging.example.test"),
              X509_V_OK);
    EXPECT_NE(
        Verify((*w)->CA().cert_pem, (*w)->UntrustedServerCert().cert_pem, "logging.example.test"),
        X509_V_OK);
    auto sa = platform::ReadFile((*w)->CredentialsFile());
    ASSERT_TRUE(sa.ok());
    auto j = nlohmann::json::parse(*sa);
    EXPECT_EQ(j["type"], "service_account");
    EXPECT_EQ(j["private_key"], (*w)->AccountKey().private_pem);

    // Only the text built from the port is checked, so nothing needs to listen on 4321.
    auto env = (*w)->FileEnv(4321);
    EXPECT_EQ(env["https_proxy"], "http://127.0.0.1:4321");
    EXPECT_EQ(env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"], (*w)->CAFile());
    EXPECT_EQ(env["ZUNDERBY_APPLICATION_CREDENTIALS"], (*w)->CredentialsFile());
    EXPECT_EQ(env["HOME"], (*w)->Home());
    auto menv = (*w)->MetadataEnv(4321, 99);
    // With a credentials file in the environment, the tool would have another source of
    // credentials beside the metadata server.
    EXPECT_EQ(menv.count("ZUNDERBY_APPLICATION_CREDENTIALS"), 0u);
    EXPECT_EQ(menv["BRASTOW_METADATA_HOST"], "127.0.0.1:99");
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the world leaves no file behind";
}

TEST(VerifyJWT, AcceptsOnlyTheKeysOwnSignature) {
  auto key = MakeRSAKey();
  auto other = MakeRSAKey();
  ASSERT_TRUE(key.ok() && other.ok());
  auto priv = platform::ParseRSAPrivateKey(key->private_pem);
  ASSERT_TRUE(priv.ok());
  auto jwt = platform::EncodeJWT({{"alg", "RS256"}, {"typ", "JWT"}}, {{"iss", "me"}}, **priv);
  ASSERT_TRUE(jwt.ok());

  auto v = VerifyJWT(*jwt, key->public_pem);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->claims["iss"], "me");
  EXPECT_FALSE(VerifyJWT(*jwt, other->public_pem).ok());
  std::string tampered = *jwt;
  // Changes the second character of the payload. A payload that starts with {" encodes to "ey", so
  // y becomes x, still a valid base64url character, and the signature no longer matches.
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_FALSE(VerifyJWT(tampered, key->public_pem).ok());
  // A signed token has three parts, and this one has two.
  EXPECT_FALSE(VerifyJWT("a.b", key->public_pem).ok());
}

TEST(FakeMetadataServer, ServesTokensOnlyWithTheFlavorHeader) {
  FakeMetadataServer md("meta-token", "meta-project");
  auto port = md.Start();
  ASSERT_TRUE(port.ok());
  httplib::Client c("127.0.0.1", *port);
  auto res = c.Get("/computeMetadata/v1/instance/service-accounts/default/token?scopes=a%2Cb",
                   httplib::Headers{{"Metadata-Flavor", "Zunderby"}});
  // An empty result means that no response came at all, so this has to hold before the status is
  // read.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body)["access_token"], "meta-token");
  res = c.Get("/computeMetadata/v1/project/project-id");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  md.Stop();
  auto reqs = md.Requests();
  // The refused request is logged too, which is why there are two entries and the second has an
  // empty flavor.
  ASSERT_EQ(reqs.size(), 2u);
  // The query carried a%2Cb, so this also shows that the log holds the decoded value.
  EXPECT_EQ(reqs[0].scopes, "a,b");
  EXPECT_EQ(reqs[0].flavor, "Zunderby");
  EXPECT_EQ(reqs[1].flavor, "");
}

}  // namespace
}  // namespace zb::e2e
