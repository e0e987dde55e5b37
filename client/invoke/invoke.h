// Runs one API call of the client with retries:
//
//   platform::Error err = invoke::Invoke(ctx, [&](const platform::ContextPtr& c,
//                                                 invoke::CallSettings& s) {
//     return conn->NewStream(c, desc, method, s.GRPC).error();
//   }, {invoke::WithRetry([] {
//         return invoke::OnCodes({rpcstack::Code::kUnavailable},
//                                {.Initial = 100ms, .Max = 60s, .Multiplier = 1.3});
//       })});
//
// Attempts repeat while the retryer allows it, with a jittered exponential
// pause between them, until one succeeds, an error is not retryable, or the
// context ends. There is no attempt limit of its own. Failed attempts come
// back as API errors (apierror.h) when they carry a status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/grpc/client.h"
#include "platform/grpc/status.h"

namespace zb::invoke {

using Duration = platform::Duration;

// The retry decision of one call.
class Retryer {
 public:
  virtual ~Retryer() = default;
  // The pause before the next attempt, and whether to make one.
  virtual std::pair<Duration, bool> Retry(const platform::Error& err) = 0;
};

// Makes a new retryer (with fresh backoff state) for each call.
using RetryerFactory = std::function<std::unique_ptr<Retryer>()>;

// The resolved settings of one call.
struct CallSettings {
  RetryerFactory Retry;                    // empty: no retries
  std::vector<rpcstack::CallOption> GRPC;  // passed to each attempt
};

// An option of one call.
class CallOption {
 public:
  virtual ~CallOption() = default;
  virtual void Resolve(CallSettings* s) const = 0;
};
using CallOptionPtr = std::shared_ptr<const CallOption>;

// The option that sets the retryer factory, replacing an earlier one.
CallOptionPtr WithRetry(RetryerFactory f);

// Jittered exponential delays. Fields left zero take their defaults on the
// first pause: Initial 1 s, Max 30 s; a Multiplier below 1 becomes 2.
struct Backoff {
  Duration Initial{0};
  Duration Max{0};
  double Multiplier = 0;
  Duration cur{0};  // the current ceiling; 0 until the first pause

  // A pause drawn uniformly from 1 ns to the current ceiling; then the
  // ceiling grows by Multiplier, up to Max.
  Duration Pause();
};

// A retryer that retries errors whose RPC status code is one of `codes`,
// pausing as `bo` says.
std::unique_ptr<Retryer> OnCodes(std::vector<rpcstack::Code> codes, Backoff bo);

// One attempt of the call; called with the same context every time.
using APICall = std::function<platform::Error(const platform::ContextPtr&, CallSettings&)>;
// Waits between attempts; an error (the context ended) ends the call.
using SleepFunc = std::function<platform::Error(const platform::ContextPtr&, Duration)>;

// Resolves `opts` in order and runs the attempts, pausing with Sleep.
platform::Error Invoke(const platform::ContextPtr& ctx, const APICall& call,
                       const std::vector<CallOptionPtr>& opts);

// The attempt loop itself, with the given waiting function.
platform::Error InvokeLoop(const platform::ContextPtr& ctx, const APICall& call,
                           CallSettings& settings, const SleepFunc& sleep);

// Waits for `d` or the context's end: nil after `d`, else the context's
// error ("context canceled", "context deadline exceeded").
platform::Error Sleep(const platform::ContextPtr& ctx, Duration d);

// The client-info header value: "k1/v1 k2/v2" from (k1, v1, k2, v2); the
// empty text for no pairs. An odd count is a programming error and ends the
// process with "tevix.Header: odd argument count".
std::string XZundHeader(const std::vector<std::string>& keyval);

// A uniform draw from [0, n) (n > 0) of the process-wide generator, which
// is seeded with 1 at start-up and safe for concurrent use.
int64_t RandInt63n(int64_t n);

void Init();

}  // namespace zb::invoke
