// Test-time certificates: a throwaway CA and a server certificate for the
// host names a test needs. Keys and certificates exist only in memory and in
// the test's temporary directory; nothing here is ever committed.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace zb::e2e {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA certificate with a fresh key.
platform::Result<KeyPair> MakeCA(const std::string& common_name);

// A server certificate for `dns_names` (and 127.0.0.1) signed by `ca`.
platform::Result<KeyPair> MakeServerCert(const KeyPair& ca,
                                         const std::vector<std::string>& dns_names);

struct RsaKey {
  std::string public_pem;   // SubjectPublicKeyInfo
  std::string private_pem;  // PKCS#8
};

// A fresh RSA key, as a service-account credentials file carries one.
platform::Result<RsaKey> MakeRSAKey(int bits = 2048);

}  // namespace zb::e2e
