// OAuth2 tokens and token sources.
//
//   std::shared_ptr<TokenSource> ts = ReuseTokenSource(std::nullopt, exchange);
//   Result<Token> t = ts->Token();      // fetched once, then reused
//   if (t.ok()) header = t->Type() + " " + t->access_token;
//
// A token's text is a secret: nothing here logs or prints it, and neither
// may callers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zb::platform {

using Clock = std::function<std::chrono::system_clock::time_point()>;
// The wall clock; used wherever a Clock is left empty.
std::chrono::system_clock::time_point SystemNow();

// A token counts as expired this long before its expiry, so that a request
// that starts with it does not reach the service with a stale token.
inline constexpr std::chrono::seconds kTokenExpiryDelta{10};

struct Token {
  std::string access_token;
  // "Bearer" when empty (see Type).
  std::string token_type;
  // Only the exchanges that hand one out fill it.
  std::string refresh_token;
  // The zero time point means the token never expires.
  std::chrono::system_clock::time_point expiry{};
  // Other members of the response that carried the token, and markers a
  // source adds (the metadata source names itself here).
  std::map<std::string, nlohmann::json> extra;

  // The type for an Authorization header: token_type with the usual
  // capitalisation of "bearer", "mac" and "basic", "Bearer" when empty.
  std::string Type() const;
  // The extra member `key`, or nullptr.
  const nlohmann::json* Extra(const std::string& key) const;
  // Present and not expired (kTokenExpiryDelta before expiry counts as
  // expired) at `now`.
  bool Valid(std::chrono::system_clock::time_point now) const;
  bool Valid() const { return Valid(SystemNow()); }
};

// Hands out tokens. Implementations are safe for concurrent use.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<zb::platform::Token> Token() = 0;
};

// Always the same token.
std::shared_ptr<TokenSource> StaticTokenSource(Token token);

// Hands out `initial` (when given) or the last token fetched from `src`
// while it is valid, and asks `src` for a new one only when it is about to
// expire. Concurrent callers wait for one fetch. A failed fetch is returned
// and not remembered. `clock` decides validity (SystemNow when empty).
std::shared_ptr<TokenSource> ReuseTokenSource(std::optional<Token> initial,
                                              std::shared_ptr<TokenSource> src, Clock clock = {});

}  // namespace zb::platform
