// Checks a bearer token that the tool sent: an RS256 JSON Web Token signed
// with the test service account's key.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zb::e2e {

struct VerifiedJWT {
  nlohmann::ordered_json header;
  nlohmann::ordered_json claims;
};

// Verifies the signature of `token` with `public_pem` (SubjectPublicKeyInfo)
// and gives its parsed header and claims. Any defect (shape, base64, JSON,
// algorithm, signature) is an error saying which.
platform::Result<VerifiedJWT> VerifyJWT(std::string_view token, const std::string& public_pem);

}  // namespace zb::e2e
