// Exported variables: named values (counters and the like) that a server
// publishes once at start-up and then updates in place, shown on /varz; and
// the flag page /flagz with the policy that decides whether a status page
// may change a framework flag at run time.
//
//   varz::Int* errors = new varz::Int();
//   varz::Publish("rpc-binary-log-errors", errors);
//   errors->Add(1);  // from any thread, without a lock
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace zb::varz {

// An exported variable.
class Var {
 public:
  virtual ~Var() = default;
  // The value as the page prints it.
  virtual std::string String() const = 0;
  virtual std::unique_ptr<Var> clone() const = 0;
};

namespace internal {
// Optional: a variable that documents itself for output=htmldoc.
class docer {
 public:
  virtual ~docer() = default;
  virtual std::string Doc() const = 0;
};
}  // namespace internal

// A 64-bit counter; updates are atomic and wrap like two's-complement.
class Int : public Var {
 public:
  void Add(int64_t n) { i_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t v) { i_.store(v, std::memory_order_relaxed); }
  int64_t Get() const { return i_.load(std::memory_order_relaxed); }
  std::string String() const override;
  std::unique_ptr<Var> clone() const override;

 private:
  std::atomic<int64_t> i_{0};
};

struct KeyValue {
  std::string Key;
  Var* Value;
};

// Registers `v` under `name` for the rest of the process (`v` must live as
// long). A name published twice ends the process.
void Publish(std::string_view name, Var* v);

// The page /varz.
void Handler(platform::HttpResponseWriter& w, const platform::HttpRequest& r);
// The page /flagz.
void FlagzHandler(platform::HttpResponseWriter& w, const platform::HttpRequest& r);

// Which status page asks to change a flag.
enum FlagSource : int { kVarz = 0, kFlagz = 1, kServerStatus = 2 };

// Whether `name` may be changed at run time from `source` (0 /varz, 1
// /flagz, 2 the server-status SetFlag operation; any other number skips the
// per-page switch and asks only the two lists).
bool CanChangeFlag(std::string_view name, int source);

// Declares the policy flags, registers /flagz and /varz with their help
// entries.
void Init();

}  // namespace zb::varz
