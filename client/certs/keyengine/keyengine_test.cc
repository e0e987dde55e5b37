// End to end: a TLS server that requires a client certificate accepts one
// whose private key stays in the (fake) certificate signer, presented by
// libgrpc through the engine reference.
#include "client/certs/keyengine/keyengine.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/certs/cert/cert.h"
#include "client/certs/client/testdata/certgen.h"
#include "platform/os.h"

#if defined(ZB_TSAN_HANDOFFS)
#include <sanitizer/tsan_interface.h>
#endif

namespace zb::certs::keyengine {
namespace {

using certtest::TempDir;

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Answers every method with OK and remembers the client certificate's
// common name.
class PeerRecorder : public grpc::CallbackGenericService {
 public:
  // The common name is stored before the reply is finished, so a caller that has its status back
  // can read cn() and see this call's value. When the certificate lists several common names the
  // last one is kept, and a call without one leaves the earlier value in place.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& v : ctx->auth_context()->FindPropertyValues("x509_common_name")) {
        cn_ = std::string(v.data(), v.size());
      }
    }
    // gRPC makes the reactor on one of its threads and ends it on another,
    // ordered by locks the race detector cannot see; say so in its builds.
    class Done : public grpc::ServerGenericBidiReactor {
     public:
      Done() {
        // The call is answered without reading the request or writing a message; the status alone
        // ends it.
        Finish(grpc::Status::OK);
#if defined(ZB_TSAN_HANDOFFS)
        __tsan_release(this);
#endif
      }
      void OnDone() override {
#if defined(ZB_TSAN_HANDOFFS)
        __tsan_acquire(this);
#endif
        // OnDone is the last callback gRPC makes on a reactor, so the object made with new in
        // CreateReactor can be freed here and no earlier.
        delete this;
      }
    };
    return new Done;
  }
  std::string cn() {
    std::lock_guard<std::mutex> l(mu_);
    return cn_;
  }

 private:
  std::mutex mu_;
  std::string cn_;
};

// Makes one blocking unary call with an empty request. The deadline bounds the wait in Next, so a
// handshake that never completes ends as a failed status after 30 seconds instead of hanging the
// test.
grpc::Status CallOnce(const std::shared_ptr<grpc::Channel>& ch) {
  grpc::GenericStub stub(ch);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::ByteBuffer req, resp;
  auto call = stub.PrepareUnaryCall(&ctx, "/probe.Probe/Call", req, &cq);
  call->StartCall();
  grpc::Status st;
  // Finish is the one operation queued, so the tag's value is arbitrary and is not looked at
  // afterwards.
  call->Finish(&resp, &st, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Next returns true for a failed call as well; the outcome of the call is in st.
  EXPECT_TRUE(cq.Next(&tag, &ok));
  // A completion queue must be shut down and then drained until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return st;
}

TEST(KeyEngine, ServerAcceptsACertificateWhoseKeyStaysInTheSigner) {
  for (const char* kind : {"rsa2048", "ec"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    certtest::PKey client_key = certtest::GenKey(kind);
    // The certificate is self-signed, so the same PEM text serves as the client's chain and as the
    // root the server trusts.
    const std::string client_chain = certtest::SelfSignedPEM(client_key.get(), "signer-client");
    WriteText(dir.File("key.pem"), certtest::KeyPEM(client_key.get()));
    WriteText(dir.File("chain.pem"), client_chain);
    const std::string cfg = dir.File("certificate_config.json");
    // "libs.ecp" names the signer program to start; the paths under "fake" tie it to this round's
    // temporary directory, from which the log is read back at the end.
    WriteText(cfg, nlohmann::json{{"libs", {{"ecp", FAKE_SIGNER}}},
                                  {"fake",
                                   {{"key", dir.File("key.pem")},
                                    {"chain", dir.File("chain.pem")},
                                    {"log", dir.File("signer.log")}}}}
                       .dump());
    auto src = cert::NewEnterpriseCertificateProxySource(cfg);
    ASSERT_TRUE(src.ok()) << src.error().message();
    auto c = (*src)(cert::CertificateRequest{});
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_NE(c->signer, nullptr);
    auto ref = KeyReference(c->signer);
    ASSERT_TRUE(ref.ok()) << ref.error().message();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test for "engine:zbsigner:".
    EXPECT_EQ(ref->rfind(std::string("engine:") + kEngineID + ":", 0), 0u) << *ref;
    EXPECT_EQ(*KeyReference(c->signer), *ref);  // one registration per signer

    certtest::PKey server_key = certtest::GenKey("rsa2048");
    const std::string server_cert = certtest::SelfSignedPEM(server_key.get(), "probe.test");
    // The server demands a client certificate and verifies it, so the handshake cannot succeed
    // unless the signer produced a valid signature for the key in the chain.
    grpc::SslServerCredentialsOptions sopts(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    sopts.pem_root_certs = client_chain;
    sopts.pem_key_cert_pairs.push_back({certtest::KeyPEM(server_key.get()), server_cert});
    PeerRecorder svc;
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. The number is written to port during
    // BuildAndStart, so it must not be read before that.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(sopts), &port);
    builder.RegisterCallbackGenericService(&svc);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);

    grpc::SslCredentialsOptions copts;
    copts.pem_root_certs = server_cert;
    copts.pem_cert_chain = c->ChainPEM();
    // The reference takes the place of PEM key text, so the channel is never handed the private
    // key itself.
    copts.pem_private_key = *ref;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("probe.test");
    auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                        grpc::SslCredentials(copts), args);
    const grpc::Status st = CallOnce(ch);
    EXPECT_TRUE(st.ok()) << st.error_code() << ": " << st.error_message();
    EXPECT_EQ(svc.cn(), "signer-client");
    auto log = platform::ReadFile(dir.File("signer.log"));
    ASSERT_TRUE(log.ok());
    // The log entry shows that the signer was asked to sign, which an accepted connection alone
    // would not prove.
    EXPECT_NE(log->find("Sign"), std::string::npos) << *log;
    server->Shutdown();
  }
}

TEST(KeyEngine, RefusesWhatItCannotPresent) {
  // A null signer must come back as an error result, before anything is registered for it.
  EXPECT_EQ(KeyReference(nullptr).error().message(), "keyengine: no signer");
}

}  // namespace
}  // namespace zb::certs::keyengine
