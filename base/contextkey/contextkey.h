// Context keys that print legibly.
//
//   const contextkey::Key<CallInfo> kInboundCall("rpc.InboundCall");
//   ctx = platform::WithValue(ctx, &kInboundCall, info);
//   if (const CallInfo* c = platform::ValueOf(ctx, &kInboundCall)) ...
//
// A key is its object: two keys with the same comment are different keys.
// Keys are therefore neither copied nor moved; make them static objects.
#pragma once

#include <string>

#include "platform/context.h"

namespace zb::contextkey {

template <class T>
class Key : public platform::ContextKey<T> {
 public:
  // `comment` says what the key stands for; it must outlive the key (a
  // literal, as a rule).
  explicit constexpr Key(const char* comment) : platform::ContextKey<T>{comment} {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // "contextkey.Key{<comment>}".
  std::string String() const { return std::string("contextkey.Key{") + this->comment + "}"; }
};

void Init();

}  // namespace zb::contextkey
