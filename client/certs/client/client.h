// The certificate-signer client: starts the signer program named by the
// signer configuration and speaks to it over its standard input and output
// (the record codec of codec.h, the RPC client of rpc.h). The private key
// never leaves the signer; the Key asks it to sign.
//
//   Result<std::shared_ptr<Key>> key = Cred("");   // default configuration
//   if (key.ok()) chain = (*key)->CertificateChain();
//
// The signer runs with one argument, the configuration path, and with this
// process's standard error. Nothing here logs a digest, a signature or a key.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/certs/client/codec.h"
#include "client/certs/client/rpc.h"
#include "platform/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zb::certs::client {

// Registers the signer option kinds with the record codec.
void Init();

// A private key held elsewhere: its public half and a sign operation over a
// digest made by the caller.
class Signer {
 public:
  virtual ~Signer() = default;
  // The public key in PKIX DER form.
  virtual const std::string& PublicDER() const = 0;
  virtual platform::Result<std::string> Sign(std::string_view digest, const SignerOpts& opts) = 0;
};

// The signer-backed private key made by Cred. Safe for concurrent Sign
// calls: each waits for its own answer.
class Key : public Signer {
 public:
  enum class Type { kRSA, kECDSA };

  ~Key() override;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The chain in DER as the signer gave it, leaf first.
  const std::vector<std::string>& CertificateChain() const { return chain_; }
  const std::string& PublicDER() const override { return public_der_; }
  // The parsed public key, owned by the Key.
  EVP_PKEY* Public() const { return public_key_; }
  Type type() const { return type_; }
  pid_t pid() const;

  // When the options name a hash, a digest of another length fails with
  // "Digest length of N bytes does not match Hash function size of M bytes"
  // before anything reaches the signer.
  platform::Result<std::string> Sign(std::string_view digest, const SignerOpts& opts) override;

  // Kills the signer, reaps it and closes the pipes. Errors:
  // "failed to kill signer process: %w", "signer process was not killed: %w",
  // "failed to close RPC connection: %w".
  platform::Error Close();

 private:
  friend platform::Result<std::shared_ptr<Key>> Cred(std::string_view);
  Key() = default;

  mutable std::mutex mu_;  // guards pid_
  pid_t pid_ = -1;
  std::unique_ptr<RPCClient> client_;
  EVP_PKEY* public_key_ = nullptr;
  std::string public_der_;
  Type type_ = Type::kRSA;
  std::vector<std::string> chain_;
};

// Starts the signer named by the configuration at `config_file_path`
// (empty: GetDefaultConfigFilePath()), asks it for the chain and the public
// key and checks the key: RSA of at least 2048 bits, or ECDSA. Errors:
// those of LoadSignerBinaryPath unchanged,
// "starting enterprise cert signer subprocess: %w",
// "failed to retrieve certificate chain: %w",
// "failed to retrieve public key: %w", "failed to parse public key: %w",
// "RSA modulus size is less than 2048 bits: N", "unsupported public key type: T".
// A signer that started but failed a later step is killed and reaped.
platform::Result<std::shared_ptr<Key>> Cred(std::string_view config_file_path);

}  // namespace zb::certs::client
