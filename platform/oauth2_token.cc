#include "platform/oauth2_token.h"

#include <strings.h>

#include <utility>

namespace zb::platform {

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

std::string Token::Type() const {
  if (strcasecmp(token_type.c_str(), "bearer") == 0 || token_type.empty()) return "Bearer";
  if (strcasecmp(token_type.c_str(), "mac") == 0) return "MAC";
  if (strcasecmp(token_type.c_str(), "basic") == 0) return "Basic";
  return token_type;
}

const nlohmann::json* Token::Extra(const std::string& key) const {
  auto it = extra.find(key);
  return it == extra.end() ? nullptr : &it->second;
}

bool Token::Valid(std::chrono::system_clock::time_point now) const {
  if (access_token.empty()) return false;
  if (expiry == std::chrono::system_clock::time_point{}) return true;
  // An expiry at the clock's very start would wrap when the delta is taken.
  if (expiry < std::chrono::system_clock::time_point::min() + kTokenExpiryDelta) return false;
  return expiry - kTokenExpiryDelta >= now;
}

namespace {

class StaticSource : public TokenSource {
 public:
  explicit StaticSource(zb::platform::Token t) : t_(std::move(t)) {}
  Result<zb::platform::Token> Token() override { return t_; }

 private:
  const zb::platform::Token t_;
};

class ReuseSource : public TokenSource {
 public:
  ReuseSource(std::optional<zb::platform::Token> initial, std::shared_ptr<TokenSource> src,
              Clock clock)
      : t_(std::move(initial)), src_(std::move(src)), clock_(std::move(clock)) {
    if (!clock_) clock_ = &SystemNow;
  }

  Result<zb::platform::Token> Token() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (t_ && t_->Valid(clock_())) return *t_;
    Result<zb::platform::Token> fresh = src_->Token();
    if (!fresh.ok()) return fresh.error();
    t_ = *fresh;
    return fresh;
  }

 private:
  std::mutex mu_;  // held during a fetch, so concurrent callers share it
  std::optional<zb::platform::Token> t_;
  const std::shared_ptr<TokenSource> src_;
  Clock clock_;
};

}  // namespace

std::shared_ptr<TokenSource> StaticTokenSource(Token token) {
  return std::make_shared<StaticSource>(std::move(token));
}

std::shared_ptr<TokenSource> ReuseTokenSource(std::optional<Token> initial,
                                              std::shared_ptr<TokenSource> src, Clock clock) {
  return std::make_shared<ReuseSource>(std::move(initial), std::move(src), std::move(clock));
}

}  // namespace zb::platform
