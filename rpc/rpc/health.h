// Connection health checking: notices a peer gone silent.
//
// The checker works from the two activity stamps of a connection (last
// successful read and write, whole seconds) and a failure-detection delay
// (FDD). Version 4 keeps the connection busy with type-1 frames and gives up
// when nothing was read for a whole FDD; version 5 sends one type-5 probe
// after an FDD of silence and gives up when nothing arrives within 10 s of
// it. The server picks version and delay in its channel options; until then
// version 4 with 20 s applies. One one-shot timer per connection, re-armed
// after each check at least 1 s later, with up to 100 ms of jitter, on a
// 10 ms grid of the absolute clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/acmrandom/acmrandom.h"
#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "platform/duration.h"
#include "platform/timer.h"

namespace zb::rpc {

using healthTime = std::chrono::system_clock::time_point;

// What a checked connection reports of its activity.
struct healthState {
  healthTime LastRead;
  healthTime LastWrite;
};

class healthCheckable {
 public:
  virtual ~healthCheckable() = default;
  virtual healthState healthCheckState() = 0;
  // Queues a health-check frame of the type, without payload.
  virtual void sendHealthCheck(RPC_Request::TYPE type) = 0;
  // How log lines name the connection.
  virtual std::string String() const { return "rpc.conn"; }
};

// The delay after which a v5 probe without an answer ends the connection.
inline constexpr platform::Duration kHealthCheckV5Timeout = std::chrono::seconds(10);
inline constexpr platform::Duration kDefaultFailureDelay = std::chrono::seconds(20);
inline constexpr platform::Duration kMinFailureDelay = std::chrono::seconds(2);
// The longest delay a server may ask for.
inline constexpr std::chrono::seconds kMaxFailureDelay = std::chrono::hours(24);

class healthChecker {
 public:
  using Clock = std::function<healthTime()>;

  healthChecker();
  ~healthChecker();
  healthChecker(const healthChecker&) = delete;
  healthChecker& operator=(const healthChecker&) = delete;

  // Begins checking `conn`, which must outlive the checker or its Close.
  // `onUnreachable` runs once, outside the checker's lock, when the
  // connection is declared dead.
  void Start(healthCheckable* conn, std::function<void()> onUnreachable);
  // Stops for good.
  void Close();
  // Applies the server's choice; none changes nothing.
  void SetFailureDelay(const RPC_FailureDetectionDelayOption* option);
  RPC_FailureDetectionDelayOption FailureDelay();
  // The timeout status once the connection was declared dead.
  status::StatusPtr Status();

  // The timer's callback.
  void tick();
  // One check at `now`: the delay until the next check, or a status when the
  // connection is dead (delay 0). The caller holds no lock.
  std::pair<platform::Duration, status::StatusPtr> check(healthTime now);

  // Tests: the clock that stands for the current time.
  void SetClock(Clock clock);

 private:
  struct core;
  std::shared_ptr<core> c_;
};

}  // namespace zb::rpc
