/*
 * Runs a call in a loop, turns failures into API errors and asks a retryer whether to go on and
 * how long to pause first. Invoke resolves the options into one CallSettings, from which
 * InvokeLoop makes the retryer at the first failure that may be retried. OnCodes supplies a
 * retryer that matches status codes and takes its pauses from a Backoff, which draws from one
 * mutex-guarded generator. Backoff state lives in the retryer, so sharing one between calls would
 * mix their ceilings.
 */
#include "client/invoke/invoke.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <string_view>

#include "client/invoke/apierror/apierror.h"
#include "platform/exit.h"
#include "platform/grpc/init.h"
#include "platform/init.h"

namespace zb::invoke {
namespace {

using namespace std::chrono_literals;

class RetryerOption final : public CallOption {
 public:
  explicit RetryerOption(RetryerFactory f) : f_(std::move(f)) {}
  void Resolve(CallSettings* s) const override { s->Retry = f_; }

 private:
  RetryerFactory f_;
};

class BoRetryer final : public Retryer {
 public:
  BoRetryer(std::vector<rpcstack::Code> codes, Backoff bo)
      : backoff_(bo), codes_(std::move(codes)) {}

  std::pair<Duration, bool> Retry(const platform::Error& err) override {
    auto [st, ok] = rpcstack::FromError(err);
    if (!ok) return {Duration(0), false};
    if (std::find(codes_.begin(), codes_.end(), st.code()) == codes_.end()) {
      return {Duration(0), false};
    }
    // Drawn after the code has matched, so a refused error does not advance the ceiling.
    return {backoff_.Pause(), true};
  }

 private:
  Backoff backoff_;
  std::vector<rpcstack::Code> codes_;
};

// A missing or untrusted certificate authority is permanent. Two wordings
// of that failure are recognised: the classic verifier text, and the one
// gRPC over OpenSSL reports ("certificate verify failed").
bool IsUnknownAuthority(const std::string& msg) {
  return msg.find("x509: certificate signed by unknown authority") != std::string::npos ||
         msg.find("certificate verify failed") != std::string::npos;
}

struct Generator {
  std::mutex mu;
  std::mt19937_64 rng{1};
};

Generator& TheGenerator() {
  // Allocated once and never deleted, so draws stay valid while static objects are destroyed at
  // exit.
  static Generator* g = new Generator();
  return *g;
}

}  // namespace

int64_t RandInt63n(int64_t n) {
  if (n <= 0) return 0;
  Generator& g = TheGenerator();
  std::lock_guard<std::mutex> lk(g.mu);
  // Both bounds are inclusive, hence n - 1. The early return above keeps the range from being
  // empty, which the distribution does not allow.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(g.rng);
}

CallOptionPtr WithRetry(RetryerFactory f) { return std::make_shared<RetryerOption>(std::move(f)); }

Duration Backoff::Pause() {
  if (Initial == Duration(0)) Initial = 1s;
  if (cur == Duration(0)) cur = Initial;
  if (Max == Duration(0)) Max = 30s;
  if (!(Multiplier >= 1)) Multiplier = 2;  // also catches NaN
  // A negative Initial would make the draw's range empty.
  const int64_t step = std::max<int64_t>(cur.count(), 1);
  // RandInt63n gives 0 to step - 1, so adding 1 yields 1 to step: a 100 ms ceiling gives 1 to
  // 100,000,000 ns.
  const Duration d(1 + RandInt63n(step));
  // Compared in floating point first: the product can pass the 64-bit range
  // before it passes Max.
  const double next = static_cast<double>(cur.count()) * Multiplier;
  if (next >= static_cast<double>(Max.count())) {
    cur = Max;
  } else {
    cur = Duration(static_cast<int64_t>(next));
  }
  return d;
}

std::unique_ptr<Retryer> OnCodes(std::vector<rpcstack::Code> codes, Backoff bo) {
  return std::make_unique<BoRetryer>(std::move(codes), bo);
}

platform::Error Sleep(const platform::ContextPtr& ctx, Duration d) {
  const platform::ContextPtr c = ctx ? ctx : platform::Background();
  // Nothing to wait for, but a context that has already ended is still reported.
  if (d <= Duration(0)) return c->Err();
  if (c->WaitFor(d)) return c->Err();
  return platform::Error();
}

platform::Error InvokeLoop(const platform::ContextPtr& ctx, const APICall& call,
                           CallSettings& settings, const SleepFunc& sleep) {
  std::unique_ptr<Retryer> retryer;
  for (;;) {
    platform::Error err = call(ctx, settings);
    if (!err) return platform::Error();
    // Tested before the conversion and the retryer: this failure can carry a retryable code such
    // as Unavailable, and the caller gets the original error unwrapped.
    if (IsUnknownAuthority(err.message())) return err;
    if (auto ae = apierror::FromError(err)) err = apierror::AsError(*ae);
    if (!settings.Retry) return err;
    if (!retryer) {
      retryer = settings.Retry();
      if (!retryer) return err;
    }
    auto [pause, again] = retryer->Retry(err);
    if (!again) return err;
    // The error of the wait replaces that of the last attempt.
    if (platform::Error serr = sleep(ctx, pause)) return serr;
  }
}

platform::Error Invoke(const platform::ContextPtr& ctx, const APICall& call,
                       const std::vector<CallOptionPtr>& opts) {
  // One object serves all attempts by reference, so a change the call makes to it carries over to
  // the next attempt.
  CallSettings settings;
  for (const CallOptionPtr& o : opts) {
    if (o) o->Resolve(&settings);
  }
  return InvokeLoop(ctx, call, settings, Sleep);
}

std::string XZundHeader(const std::vector<std::string>& keyval) {
  if (keyval.empty()) return "";
  if (keyval.size() % 2 != 0) platform::Fatal("tevix.Header: odd argument count");
  std::string out;
  for (size_t i = 0; i < keyval.size(); i += 2) {
    out += ' ';
    out += keyval[i];
    out += '/';
    out += keyval[i + 1];
  }
  // Drops the leading space. The empty list has returned above, since substr(1) of an empty string
  // throws.
  return out.substr(1);
}

void Init() {
  ZB_INIT_ONCE({
    zb::apierror::Init();
    zb::rpcstack::Init();
    TheGenerator();
  });
}

}  // namespace zb::invoke
