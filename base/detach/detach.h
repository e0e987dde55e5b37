// Contexts that outlive their parent.
//
// IgnoreCancel keeps a context's values but drops its deadline and
// cancellation, for work that must go on after the request has ended (an RPC
// cancellation has to be sent although the caller's context is done).
// FromContext makes a fresh detached context that carries over only the values
// whose packages said how (RegisterPreserveFunc): a package may want a child
// of its value rather than the value itself, with a cleanup when the detached
// work ends.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <utility>

#include "platform/context.h"

namespace zb::detach {

// Never ends, has no deadline and no error; values come from `parent`.
// Its String is "detach.IgnoreCancel(<parent's String>)".
platform::ContextPtr IgnoreCancel(platform::ContextPtr parent);

// Given the value held under the function's key, the value for the detached
// context (empty: store nothing) and a cleanup (may be empty) that runs when
// the detached work is finished.
using PreserveFunc = std::function<std::pair<std::any, std::function<void()>>(const std::any&)>;

// Registers the preserve function for `key` (keys compare by address),
// replacing an earlier one. Only during start-up: once FromContext has run,
// registering is a fatal programming error.
void RegisterPreserveFunc(const void* key, PreserveFunc fn);

// The same for a typed key; the function returns std::nullopt to carry
// nothing over.
template <class T>
void RegisterPreserveFunc(
    const platform::ContextKey<T>* key,
    std::function<std::pair<std::optional<T>, std::function<void()>>(const T&)> fn) {
  RegisterPreserveFunc(
      static_cast<const void*>(key),
      [fn = std::move(fn)](const std::any& v) -> std::pair<std::any, std::function<void()>> {
        const T* typed = std::any_cast<T>(&v);
        if (typed == nullptr) return {};
        auto [nv, cleanup] = fn(*typed);
        std::any out;
        if (nv) out = std::move(*nv);
        return {std::move(out), std::move(cleanup)};
      });
}

// A context without deadline or cancellation that holds, for every
// registered key whose value `ctx` holds, what that key's preserve function
// makes of the value. The returned function runs the cleanups; call it once
// when the detached work ends.
std::pair<platform::ContextPtr, std::function<void()>> FromContext(const platform::ContextPtr& ctx);

void Init();

}  // namespace zb::detach
