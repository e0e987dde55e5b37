#include "client/transport/internaloption/internaloption.h"

#include <functional>

#include "platform/init.h"

namespace zb::internaloption {
namespace {

// One option kind: the value it carries and how it lands in the settings.
template <class T>
class ValueOption final : public option::ClientOption {
 public:
  using Setter = void (*)(internal::DialSettings*, const T&);
  ValueOption(T v, Setter set) : v_(std::move(v)), set_(set) {}
  void Apply(internal::DialSettings* s) const override { set_(s, v_); }

 private:
  T v_;
  Setter set_;
};

template <class T>
option::ClientOptionPtr Make(T v, typename ValueOption<T>::Setter set) {
  return std::make_shared<ValueOption<T>>(std::move(v), set);
}

}  // namespace

option::ClientOptionPtr WithDefaultEndpoint(std::string url) {
  return Make<std::string>(std::move(url), [](internal::DialSettings* s, const std::string& v) {
    s->DefaultEndpoint = v;
  });
}

option::ClientOptionPtr WithDefaultMTLSEndpoint(std::string url) {
  return Make<std::string>(std::move(url), [](internal::DialSettings* s, const std::string& v) {
    s->DefaultMTLSEndpoint = v;
  });
}

option::ClientOptionPtr WithDefaultAudience(std::string audience) {
  return Make<std::string>(
      std::move(audience),
      [](internal::DialSettings* s, const std::string& v) { s->DefaultAudience = v; });
}

option::ClientOptionPtr WithDefaultScopes(std::vector<std::string> scopes) {
  // The option keeps its own copy, and each Apply copies again, so neither
  // the caller's list nor a record's changes reach another record.
  return Make<std::vector<std::string>>(
      std::move(scopes),
      [](internal::DialSettings* s, const std::vector<std::string>& v) { s->DefaultScopes = v; });
}

option::ClientOptionPtr EnableJwtWithScope(bool enable) {
  return Make<bool>(enable,
                    [](internal::DialSettings* s, const bool& v) { s->EnableJwtWithScope = v; });
}

void Init() {
  ZB_INIT_ONCE({ zb::option::Init(); });
}

}  // namespace zb::internaloption
