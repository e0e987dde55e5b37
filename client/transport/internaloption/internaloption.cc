/*
 * Builds the options that carry an API's defaults. Each factory pairs a value with a small
 * function that assigns it to one field of DialSettings, and Make wraps the pair in a shared,
 * immutable option. No record is touched until Apply runs that function, and because it assigns, a
 * later option for the same field replaces the earlier value.
 */
#include "client/transport/internaloption/internaloption.h"

#include <functional>

#include "platform/init.h"

namespace zb::transport::internaloption {
namespace {

// One option kind: the value it carries and how it lands in the settings.
template <class T>
class ValueOption final : public transport::option::ClientOption {
 public:
  using Setter = void (*)(transport::internal::DialSettings*, const T&);
  ValueOption(T v, Setter set) : v_(std::move(v)), set_(set) {}
  // Hands the setter a const reference, so the stored value survives and one option can fill many
  // records.
  void Apply(transport::internal::DialSettings* s) const override { set_(s, v_); }

 private:
  T v_;
  // A plain function pointer, so a setter cannot capture anything; all it needs must arrive
  // through v_.
  Setter set_;
};

// Setter is a nested type and takes no part in deduction, which is what lets a captureless lambda
// convert to it here.
template <class T>
transport::option::ClientOptionPtr Make(T v, typename ValueOption<T>::Setter set) {
  return std::make_shared<ValueOption<T>>(std::move(v), set);
}

}  // namespace

transport::option::ClientOptionPtr WithDefaultEndpoint(std::string url) {
  return Make<std::string>(std::move(url), [](transport::internal::DialSettings* s,
                                              const std::string& v) { s->DefaultEndpoint = v; });
}

transport::option::ClientOptionPtr WithDefaultMTLSEndpoint(std::string url) {
  return Make<std::string>(std::move(url),
                           [](transport::internal::DialSettings* s, const std::string& v) {
                             s->DefaultMTLSEndpoint = v;
                           });
}

transport::option::ClientOptionPtr WithDefaultAudience(std::string audience) {
  return Make<std::string>(
      std::move(audience),
      [](transport::internal::DialSettings* s, const std::string& v) { s->DefaultAudience = v; });
}

transport::option::ClientOptionPtr WithDefaultScopes(std::vector<std::string> scopes) {
  // The option keeps its own copy, and each Apply copies again, so neither
  // the caller's list nor a record's changes reach another record.
  return Make<std::vector<std::string>>(
      std::move(scopes), [](transport::internal::DialSettings* s,
                            const std::vector<std::string>& v) { s->DefaultScopes = v; });
}

transport::option::ClientOptionPtr EnableJwtWithScope(bool enable) {
  return Make<bool>(enable, [](transport::internal::DialSettings* s, const bool& v) {
    // Writes false as well as true, so a later option can switch the setting off again.
    s->EnableJwtWithScope = v;
  });
}

void Init() {
  ZB_INIT_ONCE({ zb::transport::option::Init(); });
}

}  // namespace zb::transport::internaloption
