// Result<T>: a value or an error. Fallible operations return one instead of
// throwing.
//
//   Result<int> r = ParseInt("12");
//   if (!r.ok()) return r.error();
//   use(*r);
#pragma once

#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace zb::platform {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (!err_) std::abort();                     // a Result built from a nil error is a bug
  }

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // The value, or `fallback` on error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace zb::platform
