/*
 * Starts the signer program, fetches its certificate chain and public key, checks the key, and
 * forwards signing requests to it over RPC. Cred works in a fixed order: register the option
 * kinds, launch, ask for the chain, then for the key. Once the Key is out, Sign goes through the
 * RPC client alone, while pid_ decides who ends the process: Close takes the pid and leaves -1,
 * and the destructor kills only when a pid is still there.
 */
#include "client/certs/client/client.h"

#include <signal.h>
#include <sys/wait.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "client/certs/util/util.h"
#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/init.h"

namespace zb::certs::client {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    RegisterSignerOpts();
  });
}

namespace {

// The text a wait status reads as: "exit status 1", "signal: killed".
std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return platform::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    // sigdescr_np gives null for a number it does not know; such a signal is shown by its number
    // instead.
    const char* d = ::sigdescr_np(sig);
    return platform::Sprintf("signal: %s", d ? d : platform::Sprintf("signal %d", sig));
  }
  return platform::Sprintf("wait status %d", status);
}

// Kills and reaps a child we are giving up on.
void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)platform::WaitProcess(pid);
}

}  // namespace

Key::~Key() {
  // Nobody can reach a signer whose key is gone: stop it rather than leave
  // it running unreaped.
  if (pid_ >= 0) KillAndReap(pid_);
  client_.reset();
  if (public_key_) EVP_PKEY_free(public_key_);
}

pid_t Key::pid() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pid_;
}

Result<std::string> Key::Sign(std::string_view digest, const SignerOpts& opts) {
  // With kNone there is no size to compare, so a digest of any length goes on. With kSHA256 a
  // 20-byte digest stops here, because HashSize gives 32.
  if (opts.hash != Hash::kNone) {
    size_t want = HashSize(opts.hash);
    if (digest.size() != want) {
      return Errorf("Digest length of %v bytes does not match Hash function size of %v bytes",
                    digest.size(), want);
    }
  }
  RecordWriter args;
  args.Bytes(digest);
  if (Error e = args.Opts(opts)) return e;
  Result<std::string> body = client_->Call(kSignMethod, args.payload());
  if (!body.ok()) return body.error();
  // The reader only views body, so body must stay alive until Bytes has copied the signature out.
  RecordReader r(*body);
  return r.Bytes();
}

Error Key::Close() {
  pid_t pid;
  {
    // Taking the pid and leaving -1 in one locked step lets just one of two concurrent Close calls
    // kill and wait; the other gets the "already finished" error. The lock is released before the
    // wait, so pid() is not held up.
    std::lock_guard<std::mutex> lk(mu_);
    pid = pid_;
    pid_ = -1;
  }
  if (pid < 0 || ::kill(pid, SIGKILL) != 0) {
    Error cause = pid < 0 ? NewError("os: process already finished") : platform::ErrnoError(errno);
    return Errorf("failed to kill signer process: %w", cause);
  }
  Result<int> status = platform::WaitProcess(pid);
  if (!status.ok()) return Errorf("signer process was not killed: %w", status.error());
  // An unreaped signer that had already exited by itself still accepts the kill, but its status
  // then reads as an exit, for example "exit status 1", and is reported.
  if (!WIFSIGNALED(*status) || WTERMSIG(*status) != SIGKILL) {
    return Errorf("signer process was not killed: %w", NewError(WaitStatusText(*status)));
  }
  Error err = client_->Close();
  if (err && err.message() != "close |0: file already closed") {
    return Errorf("failed to close RPC connection: %w", err);
  }
  return Error();
}

Result<std::shared_ptr<Key>> Cred(std::string_view config_file_path) {
  Init();
  std::string config(config_file_path);
  if (config.empty()) config = certs::util::GetDefaultConfigFilePath();
  Result<std::string> signer = certs::util::LoadSignerBinaryPath(config);
  if (!signer.ok()) return signer.error();

  Result<platform::Process> proc = platform::StartProcess(*signer, {*signer, config});
  if (!proc.ok()) return Errorf("starting enterprise cert signer subprocess: %w", proc.error());

  // The constructor is private and only Cred is a friend, so make_shared could not call it.
  std::shared_ptr<Key> key(new Key());
  key->pid_ = proc->pid;
  key->client_ =
      std::make_unique<RPCClient>(std::make_unique<Connection>(proc->out_fd, proc->in_fd));

  // From here on a failure stops the signer again: nothing would ever
  // reach it, and it would outlive the attempt.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Key>> {
    KillAndReap(proc->pid);
    // The key is destroyed when Cred returns. With -1 here, ~Key does not signal a pid that is
    // already reaped and may belong to another process.
    key->pid_ = -1;
    key->client_->Close();
    return err;
  };

  Result<std::string> chain_body = key->client_->Call(kCertificateChainMethod, "");
  Result<std::vector<std::string>> chain =
      chain_body.ok() ? RecordReader(*chain_body).List()
                      : Result<std::vector<std::string>>(chain_body.error());
  if (!chain.ok()) return fail(Errorf("failed to retrieve certificate chain: %w", chain.error()));
  key->chain_ = std::move(*chain);

  Result<std::string> pub_body = key->client_->Call(kPublicMethod, "");
  Result<std::string> pub = pub_body.ok() ? RecordReader(*pub_body).Bytes() : pub_body;
  if (!pub.ok()) return fail(Errorf("failed to retrieve public key: %w", pub.error()));
  key->public_der_ = *pub;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(pub->data());
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(pub->size()));
  // d2i_PUBKEY moves p past what it parsed, so a p short of the end means trailing bytes, which
  // are refused as well.
  if (pkey == nullptr || p != reinterpret_cast<const unsigned char*>(pub->data()) + pub->size()) {
    if (pkey) EVP_PKEY_free(pkey);
    return fail(
        Errorf("failed to parse public key: %w", NewError("x509: malformed PKIX public key")));
  }
  // From here ~Key frees pkey, so the failures below must not.
  key->public_key_ = pkey;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: {
      // Bits are rounded up to whole bytes: 2048 bits give 256 and pass, while 1024 give 128 and
      // are reported as 128 * 8 = 1024.
      int size = (EVP_PKEY_get_bits(pkey) + 7) / 8;
      if (size < 256) return fail(Errorf("RSA modulus size is less than 2048 bits: %v", size * 8));
      key->type_ = Key::Type::kRSA;
      break;
    }
    case EVP_PKEY_EC: key->type_ = Key::Type::kECDSA; break;
    default: {
      const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(pkey));
      return fail(Errorf("unsupported public key type: %v", std::string(name ? name : "unknown")));
    }
  }
  return key;
}

}  // namespace zb::certs::client
