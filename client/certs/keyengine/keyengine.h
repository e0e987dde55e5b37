// Private keys that stay in an external signer, presented by the gRPC
// transport. libgrpc loads a private key given as "engine:<id>:<key-id>"
// through OpenSSL's engine interface; this package registers an in-process
// engine whose keys carry the signer's public half and whose sign
// operations ask the signer's Sign for the signature.
//
//   Result<std::string> ref = keyengine::KeyReference(cert.signer);
//   opts.pem_private_key = *ref;   // "engine:zbsigner:1"
//
// Keys are kept for the life of the process; each reference names one.
#pragma once

#include <memory>
#include <string>

#include "client/certs/client/client.h"
#include "platform/result.h"

namespace zb::certs::keyengine {

// The engine's id, the <id> of a key reference.
inline constexpr const char* kEngineID = "zbsigner";

// Registers `signer` (RSA or ECDSA) and gives the reference that makes
// libgrpc present it. Fails for a public key of another type or one that
// does not parse.
platform::Result<std::string> KeyReference(std::shared_ptr<client::Signer> signer);

void Init();

}  // namespace zb::certs::keyengine
