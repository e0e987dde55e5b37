// Client-certificate sources: the callback the TLS layer asks for a client
// certificate, and the two sources the process can find by itself — the
// enterprise certificate proxy (a signer program that keeps the private key)
// and the secure-connect provider command (prints a certificate and key).
//
//   Result<Source> src = DefaultSource();     // remembered for the process
//   if (src.ok() && *src) {
//     Result<Certificate> c = (*src)(CertificateRequest{});
//   }
//
// A Source that is empty (tests false) means "no source". Private keys are
// secrets: nothing here logs or prints one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/certs/client/client.h"
#include "platform/oauth2_token.h"
#include "platform/result.h"

namespace zb::cert {

void Init();

// What the server asked for in its certificate request; the sources here
// ignore it.
struct CertificateRequest {
  std::vector<std::string> acceptable_cas;  // DER names
};

// A client certificate: the chain and the means to sign with its key.
// Exactly one of private_key_pem and signer is set.
struct Certificate {
  std::vector<std::string> chain;  // DER, leaf first
  // The key in PEM, when this process holds it.
  std::string private_key_pem;
  // The key's signer, when the key stays outside this process.
  std::shared_ptr<certs::client::Signer> signer;

  // The chain as PEM "CERTIFICATE" blocks, leaf first.
  std::string ChainPEM() const;
};

using Source = std::function<platform::Result<Certificate>(const CertificateRequest&)>;

// "certificate source is unavailable": the source's configuration (or the
// signer program) does not exist, or the current user cannot be found.
const platform::Error& ErrCertSourceUnavailable();

// The enterprise certificate proxy with the signer configuration at
// `config_file_path` (empty: the default location). Starts the signer; its
// chain is fixed from then on.
platform::Result<Source> NewEnterpriseCertificateProxySource(std::string_view config_file_path);

// The secure-connect source with the metadata file at `config_file_path`
// (empty: <user database home>/.secureConnect/context_aware_metadata.json).
// Errors: ErrCertSourceUnavailable, read errors unchanged,
// "cert: could not parse JSON in \"<path>\": ...",
// "cert: invalid config in \"<path>\": empty cert_provider_command".
// The certificate is made by running the provider command and kept until
// it expires; `clock` decides expiry (the wall clock when empty).
platform::Result<Source> NewSecureConnectSource(std::string_view config_file_path,
                                                platform::Clock clock = {});

// The default secure-connect metadata path below `home`.
std::string SecureConnectMetadataPathUnder(std::string_view home);

// One search for the default source: the enterprise proxy, then, when that
// is unavailable, the secure-connect source; an empty Source when both are
// unavailable. Empty paths mean the default locations.
platform::Result<Source> FindDefaultSource(std::string_view enterprise_config_path,
                                           std::string_view secure_connect_metadata_path);

// Remembers the first answer of a search (the source or the error) for
// every later call; concurrent first callers wait for the one search.
class RememberedSource {
 public:
  explicit RememberedSource(std::function<platform::Result<Source>()> find)
      : find_(std::move(find)) {}
  platform::Result<Source> Get();

 private:
  std::function<platform::Result<Source>()> find_;
  std::once_flag once_;
  std::optional<platform::Result<Source>> answer_;
};

// The process's default source: FindDefaultSource with the default
// locations, run once.
platform::Result<Source> DefaultSource();

// Whether a certificate counts as expired at `now`: an empty chain or a leaf
// that does not parse counts as expired.
bool IsCertificateExpired(const Certificate& cert, std::chrono::system_clock::time_point now);

// A certificate from a PEM text holding the chain and its private key: every
// "CERTIFICATE" block in order, and the first private key block, which must
// match the leaf's public key.
platform::Result<Certificate> X509KeyPair(std::string_view pem);

// Expands $NAME and ${NAME} from the environment (unset names give ""); a
// "$" before anything that is no name stays, "${}" and an unclosed "${" are
// dropped.
std::string ExpandEnv(std::string_view s);

}  // namespace zb::cert
