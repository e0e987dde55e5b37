/*
 * Tests the signer client at three levels: whole runs of Cred, Sign and Close against a fake
 * signer process, the record codec on bytes in memory, and the RPC client over bare pipes.
 * SignerTest writes a key, a certificate and a configuration into a temporary directory, and the
 * "fail" setting in that configuration picks how the fake signer misbehaves. Its request log shows
 * which calls got through and in what order. RPCTest has no child process: the test holds the far
 * ends of both pipes and reads requests and writes answers itself, which lets it choose the order
 * of events.
 */
#include "client/certs/client/client.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/certs/client/codec.h"
#include "client/certs/client/rpc.h"
#include "client/certs/client/testdata/certgen.h"
#include "client/certs/util/util.h"
#include "platform/os.h"

namespace zb::certs::client {
namespace {

using certtest::GenKey;
using certtest::NoChildren;
using certtest::TempDir;
using platform::Result;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// A signer configuration for the fake signer with a fresh key of `kind`
// and a self-signed certificate for it.
class SignerTest : public ::testing::Test {
 protected:
  // Keeps the generated key and the certificate's DER in the fixture, so that a test can compare
  // them with what came back through the signer. A second call in the same test overwrites the
  // files and both fields.
  std::string WriteConfig(const std::string& kind, const std::string& fail = "") {
    key_ = GenKey(kind);
    std::string cert_pem = certtest::SelfSignedPEM(key_.get(), "signer test");
    cert_der_ = certtest::CertDER(cert_pem);
    // Each unnamed ofstream is destroyed at the end of its statement, which flushes and closes the
    // file before the signer is started to read it.
    std::ofstream(dir_.File("key.pem")) << certtest::KeyPEM(key_.get());
    std::ofstream(dir_.File("chain.pem")) << cert_pem;
    // The double braces matter: nlohmann::json turns a list into an object only when its elements
    // are all pairs that begin with a string.
    nlohmann::json cfg = {{"libs", {{"ecp", FAKE_SIGNER}}},
                          {"fake",
                           {{"key", dir_.File("key.pem")},
                            {"chain", dir_.File("chain.pem")},
                            {"log", log()},
                            {"fail", fail}}}};
    std::string path = dir_.File("certificate_config.json");
    std::ofstream(path) << cfg.dump();
    return path;
  }
  std::string log() const { return dir_.File("requests.log"); }

  TempDir dir_;
  certtest::PKey key_;
  std::string cert_der_;
};

TEST_F(SignerTest, StartsAsksChainThenKeyAndSigns) {
  std::string cfg = WriteConfig("rsa2048");
  Result<std::shared_ptr<Key>> key = Cred(cfg);
  ASSERT_TRUE(key.ok()) << key.error().message();
  Key& k = **key;
  EXPECT_EQ(k.CertificateChain(), std::vector<std::string>{cert_der_});
  EXPECT_EQ(k.PublicDER(), certtest::PublicDER(key_.get()));
  EXPECT_EQ(k.type(), Key::Type::kRSA);

  std::string digest = Sha256("hello");
  Result<std::string> sig = k.Sign(digest, SignerOpts::ForHash(Hash::kSHA256));
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_TRUE(certtest::VerifyDigest(k.Public(), digest, *sig, EVP_sha256()));

  sig = k.Sign(digest, SignerOpts::PSS(32, Hash::kSHA256));
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_TRUE(certtest::VerifyDigest(k.Public(), digest, *sig, EVP_sha256(), /*pss=*/true, 32));

  // Concurrent handshakes each get the answer to their own request.
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock, and they are read only
  // after the joins.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string d = Sha256("msg " + std::to_string(t) + "/" + std::to_string(i));
        Result<std::string> s = k.Sign(d, SignerOpts::ForHash(Hash::kSHA256));
        // Verifying against this thread's own digest is what catches a mix-up: a signature meant
        // for another thread's message would not count.
        if (s.ok() && certtest::VerifyDigest(k.Public(), d, *s, EVP_sha256())) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(8, 5));

  std::string calls = ReadAll(log());
  // Cuts the log at the first Sign entry, so what remains is exactly the start-up traffic: the
  // chain request, then the key request.
  EXPECT_EQ(calls.substr(0, calls.find("EnterpriseCertSigner.Sign")),
            "EnterpriseCertSigner.CertificateChain\nEnterpriseCertSigner.Public\n");

  EXPECT_FALSE(k.Close());
  EXPECT_TRUE(NoChildren());
  // The first Close left -1 in place of the pid, so the second fails before it could signal
  // anything.
  EXPECT_EQ(k.Close().message(), "failed to kill signer process: os: process already finished");
  EXPECT_EQ(k.Sign(digest, SignerOpts::ForHash(Hash::kSHA256)).error(), ErrShutdown());
}

// A SHA-256 digest cut to 20 bytes fits no length check for that hash, so signing it works only
// because kNone skips the comparison.
TEST_F(SignerTest, ECDSAKeyIsAcceptedAndOptionsWithoutHashSkipTheLengthCheck) {
  Result<std::shared_ptr<Key>> key = Cred(WriteConfig("ec"));
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ((*key)->type(), Key::Type::kECDSA);
  std::string digest = Sha256("x").substr(0, 20);
  Result<std::string> sig = (*key)->Sign(digest, SignerOpts::ForHash(Hash::kNone));
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_TRUE(certtest::VerifyDigest((*key)->Public(), digest, *sig, nullptr));
}

TEST_F(SignerTest, DigestLengthIsCheckedBeforeAnyRequest) {
  Result<std::shared_ptr<Key>> key = Cred(WriteConfig("rsa2048"));
  ASSERT_TRUE(key.ok()) << key.error().message();
  Result<std::string> sig = (*key)->Sign(std::string(20, 'd'), SignerOpts::ForHash(Hash::kSHA256));
  EXPECT_EQ(sig.error().message(),
            "Digest length of 20 bytes does not match Hash function size of 32 bytes");
  sig = (*key)->Sign(std::string(20, 'd'), SignerOpts::PSS(-1, Hash::kSHA512));
  EXPECT_EQ(sig.error().message(),
            "Digest length of 20 bytes does not match Hash function size of 64 bytes");
  // Only the two start-up requests are logged, which shows that both refused digests stopped
  // inside Sign.
  EXPECT_EQ(ReadAll(log()), "EnterpriseCertSigner.CertificateChain\nEnterpriseCertSigner.Public\n");
}

// Every failure after the start leaves no signer behind: it is killed and
// reaped.
TEST_F(SignerTest, StartUpFailuresStopTheSigner) {
  struct Case {
    std::string kind, fail, want;
  } cases[] = {
      {"rsa1024", "", "RSA modulus size is less than 2048 bits: 1024"},
      {"ed25519", "", "unsupported public key type: ED25519"},
      {"rsa2048", "chain", "failed to retrieve certificate chain: no chain today"},
      {"rsa2048", "public", "failed to retrieve public key: no public key today"},
      {"rsa2048", "badpublic", "failed to parse public key: x509: malformed PKIX public key"},
      {"rsa2048", "exit", "failed to retrieve certificate chain: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.fail);
    // The failures come from different stages. "exit" and "chain" fail the first request and
    // "public" the second, "badpublic" fails parsing, and the two odd key kinds parse but fail the
    // type and size checks: 1024 bits are 128 bytes, below 256.
    Result<std::shared_ptr<Key>> key = Cred(WriteConfig(c.kind, c.fail));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), c.want);
    // A signer that was killed but not waited for would still be a child of this process, so this
    // covers the reaping too.
    EXPECT_TRUE(NoChildren());
  }
}

TEST_F(SignerTest, ConfigurationErrors) {
  // A missing file keeps its errno, which callers read as "unavailable".
  std::string missing = dir_.File("nope.json");
  Result<std::shared_ptr<Key>> key = Cred(missing);
  EXPECT_EQ(key.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(key.error().errno_value(), ENOENT);

  std::string cfg = dir_.File("noecp.json");
  std::ofstream(cfg) << R"({"libs": {"other": "x"}})";
  EXPECT_EQ(Cred(cfg).error().message(), "signer binary path is missing");
  // Opening the same path again truncates it, so each step sees only its own configuration. An
  // empty "ecp" is treated like an absent one.
  std::ofstream(cfg) << R"({"libs": {"ecp": ""}})";
  EXPECT_EQ(Cred(cfg).error().message(), "signer binary path is missing");

  std::ofstream(cfg) << R"({"libs": {"ecp": ")" << dir_.File("no-signer") << R"("}})";
  key = Cred(cfg);
  EXPECT_EQ(key.error().message(), "starting enterprise cert signer subprocess: fork/exec " +
                                       dir_.File("no-signer") + ": no such file or directory");
  // The errno must survive the wrapping with "%w", not just the text, for callers that look at the
  // number.
  EXPECT_EQ(key.error().errno_value(), ENOENT);

  std::ofstream(cfg) << "{not json";
  EXPECT_FALSE(Cred(cfg).ok());
  EXPECT_TRUE(NoChildren());
}

// The inner block ends the first HOME override before the second begins, so the two do not
// overlap.
TEST(SignerConfigPath, DerivesFromHomeThenUserDatabase) {
  {
    certtest::ScopedEnv home("HOME", "/some/home");
    EXPECT_EQ(certs::util::GetDefaultConfigFilePath(),
              "/some/home/.config/plovet/certificate_config.json");
  }
  certtest::ScopedEnv home("HOME", "");
  Result<std::string> db = certs::util::UserDatabaseHomeDir();
  ASSERT_TRUE(db.ok()) << db.error().message();
  // With HOME empty, the default path must equal the one built from the home directory in the user
  // database.
  EXPECT_EQ(certs::util::GetDefaultConfigFilePath(), certs::util::ConfigFilePathUnder(*db));
}

TEST(Codec, RoundTripsEveryKind) {
  RecordWriter w;
  w.U64(0x0102030405060708ull);
  // A negative value checks that the sign survives the trip through an unsigned 64-bit pattern.
  w.I64(-2);
  // The explicit length 3 keeps the zero byte inside the string; a plain literal would stop at
  // "a".
  w.Bytes(std::string("a\0b", 3));
  w.List({"x", "", "yz"});
  ASSERT_FALSE(w.Opts(SignerOpts::ForHash(Hash::kSHA384)));
  ASSERT_FALSE(w.Opts(SignerOpts::PSS(-1, Hash::kSHA256)));
  // The reader views the writer's own buffer, so w must outlive r and not be written to meanwhile.
  // The reads below follow the order of the writes, and the value_or fallbacks differ from the
  // expected values, so a failed read shows as a mismatch.
  RecordReader r(w.payload());
  EXPECT_EQ(r.U64().value_or(0), 0x0102030405060708ull);
  EXPECT_EQ(r.I64().value_or(0), -2);
  EXPECT_EQ(r.Bytes().value_or(""), std::string("a\0b", 3));
  EXPECT_EQ(r.List().value_or({}), (std::vector<std::string>{"x", "", "yz"}));
  EXPECT_EQ(r.Opts().value_or({}), SignerOpts::ForHash(Hash::kSHA384));
  EXPECT_EQ(r.Opts().value_or({}), SignerOpts::PSS(-1, Hash::kSHA256));
  // Reaching the end shows that the readers together consumed exactly what the writers produced.
  EXPECT_TRUE(r.AtEnd());
}

TEST(Codec, RefusesDamagedInput) {
  RecordWriter w;
  w.Bytes("hello");
  std::string p = w.payload();
  // The record is ten bytes: the tag, four of length and "hello". With the last one cut off, the
  // length still says 5 but only 4 bytes follow.
  EXPECT_EQ(RecordReader(p.substr(0, p.size() - 1)).Bytes().error().message(), "record: truncated");
  EXPECT_EQ(RecordReader(p).U64().error().message(), "record: want \"U\", got \"B\"");
  // A list count larger than its payload could hold is refused before any allocation.
  EXPECT_EQ(RecordReader(std::string("L\xff\xff\xff\xff", 5)).List().error().message(),
            "record: truncated");
  RecordWriter o;
  o.Bytes("OtherOpts");
  // The name is built as a 'B' value behind a hand-written 'O' tag, because RecordWriter::Opts can
  // only write the two known names.
  EXPECT_EQ(RecordReader("O" + o.payload()).Opts().error().message(),
            "record: kind \"OtherOpts\" is not registered");

  std::string buf = Frame("abc");
  // Five of the seven bytes: the whole length field and one byte of payload. The size is known but
  // the frame is incomplete, so the buffer must stay untouched.
  std::string partial = buf.substr(0, 5);
  Result<std::optional<std::string>> f = TakeFrame(&partial);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->has_value());
  EXPECT_EQ(partial.size(), 5u);
  f = TakeFrame(&buf);
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ(**f, "abc");
  EXPECT_TRUE(buf.empty());
  // Only the length field is present, which shows that an oversized length is refused at once
  // instead of waiting for more bytes.
  std::string big("\x7f\xff\xff\xff", 4);
  EXPECT_EQ(TakeFrame(&big).error().message(), "record: frame of 2147483647 bytes is too large");
}

// The RPC client over a pair of pipes, with the test playing the signer.
class RPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(to_server_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(to_client_, O_CLOEXEC), 0);
    // The client reads from to_client_ and writes to to_server_; the test keeps the opposite ends.
    rpc_ = std::make_unique<RPCClient>(std::make_unique<Connection>(to_client_[0], to_server_[1]));
  }
  void TearDown() override {
    rpc_.reset();
    // Only the test's own ends are closed here, since the other two went to the Connection. A test
    // that closes one early sets it to -1, so that a descriptor number is not closed twice.
    for (int fd : {to_server_[0], to_client_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Reads one request: method and sequence number.
  std::pair<std::string, uint64_t> ReadRequest() {
    Result<std::string> h = ReadFrame(to_server_[0]);
    // The body is read even though it is not used; left in the pipe, it would be taken for the
    // next request's header.
    Result<std::string> b = ReadFrame(to_server_[0]);
    EXPECT_TRUE(h.ok() && b.ok());
    std::string header = h.value_or("");
    RecordReader r(header);
    std::string m = r.Bytes().value_or("");
    return {m, r.U64().value_or(0)};
  }
  void Answer(const std::string& method, uint64_t seq, const std::string& err,
              const std::string& body) {
    RecordWriter h;
    h.Bytes(method);
    h.U64(seq);
    h.Bytes(err);
    RecordWriter b;
    b.Bytes(body);
    // An answer is always two frames. With an error text the second is Frame(""), four zero bytes,
    // so the client still finds a body to read.
    ASSERT_FALSE(
        WriteAll(to_client_[1], Frame(h.payload()) + Frame(err.empty() ? b.payload() : "")));
  }

  int to_server_[2] = {-1, -1};
  int to_client_[2] = {-1, -1};
  std::unique_ptr<RPCClient> rpc_;
};

TEST_F(RPCTest, AnswersMatchRequestsBySequenceNumber) {
  Result<std::string> a = platform::NewError("unset"), b = platform::NewError("unset");
  std::thread ta([&] { a = rpc_->Call("M.A", ""); });
  // Reading the first request before starting the second thread fixes which one is first;
  // otherwise either call could win the race.
  auto first = ReadRequest();
  std::thread tb([&] { b = rpc_->Call("M.B", ""); });
  auto second = ReadRequest();
  // Answer the later request first.
  Answer(second.first, second.second, "", "for " + second.first);
  // The refusal must reach only the first call, though it arrives after the answer to the second.
  Answer(first.first, first.second, "refused", "");
  ta.join();
  tb.join();
  EXPECT_EQ(a.error().message(), "refused");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(RecordReader(*b).Bytes().value_or(""), "for M.B");
}

TEST_F(RPCTest, PeerEndFailsPendingAndLaterCalls) {
  Result<std::string> a = platform::NewError("unset");
  std::thread ta([&] { a = rpc_->Call("M.A", ""); });
  // Waits until the request is in the pipe, so that the close below hits a call that is already
  // waiting for its answer.
  ReadRequest();
  ::close(to_client_[1]);
  to_client_[1] = -1;
  ta.join();
  EXPECT_EQ(a.error(), platform::ErrUnexpectedEOF());
  // The call that was waiting sees the unexpected end; one made afterwards is turned away with
  // ErrShutdown.
  EXPECT_EQ(rpc_->Call("M.B", "").error(), ErrShutdown());
  EXPECT_FALSE(rpc_->Close());
  EXPECT_EQ(rpc_->Close(), ErrShutdown());
}

TEST_F(RPCTest, WriteToAVanishedPeerIsAnErrorNotASignal) {
  ::close(to_server_[0]);
  // With the only read end closed, a write raises SIGPIPE, whose default action would end the test
  // program. The call has to return the broken pipe as an error.
  to_server_[0] = -1;
  Result<std::string> r = rpc_->Call("M.A", "");
  EXPECT_EQ(r.error().message(), "write |1: broken pipe");
}

}  // namespace
}  // namespace zb::certs::client
