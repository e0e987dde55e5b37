// Context keys that print legibly.
//
//   const contextkey::Key<CallInfo> kInboundCall("rpc.InboundCall");
//   ctx = platform::WithValue(ctx, &kInboundCall, info);
//   if (const CallInfo* c = platform::ValueOf(ctx, &kInboundCall)) ...
//
// A key is its object: two keys with the same comment are different keys.
// Keys are therefore neither copied nor moved; make them static objects, or
// make them with New when the name is only known at run time.
#pragma once

#include <string>
#include <utility>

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

// A key made at run time (a package's start-up, say) whose comment is `name`.
// The key owns its name and, like every key, lives for the rest of the
// process: each call makes a new, distinct key.
template <class T>
const Key<T>* New(std::string name) {
  struct Owned {
    explicit Owned(std::string n) : name(std::move(n)), key(name.c_str()) {}
    std::string name;  // declared first: the key points into it
    Key<T> key;
  };
  return &(new Owned(std::move(name)))->key;  // never destroyed
}

void Init();

}  // namespace zb::contextkey
