#include "rpc/rpc/health.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <algorithm>
#include <optional>

#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "platform/fmt.h"
#include "platform/safehtml.h"

namespace zb::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr platform::Duration kMinDelay = seconds(1);
constexpr platform::Duration kJitter = milliseconds(100);
constexpr platform::Duration kGrid = milliseconds(10);

std::string LastReadText(healthTime t) {
  return platform::InstantText(absl::FromChrono(t), absl::LocalTimeZone());
}

}  // namespace

// The timer callback may run while the owner is being destroyed, so it holds
// the state by a weak reference, and everything it touches lives here.
struct healthChecker::core {
  std::mutex mu;
  int version = 0;
  platform::Duration failureDelay{0};
  healthTime lastV4Request{};
  healthTime lastV5Request{};
  healthCheckable* conn = nullptr;
  std::function<void()> onUnreachable;
  platform::TimerHandle timer;
  bool closed = false;
  status::StatusPtr status;
  acmrandom::Rand rand{1};
  healthTime when{};
  int idx = 0;
  Clock clock;

  healthTime Now() const { return clock ? clock() : std::chrono::system_clock::now(); }

  void Defaults() {
    if (version == 0) version = 4;
    if (failureDelay == platform::Duration::zero()) failureDelay = kDefaultFailureDelay;
  }

  // With mu held.
  std::pair<platform::Duration, status::StatusPtr> Check(healthTime now);
  void Arm(platform::Duration d, const std::weak_ptr<core>& self);
  // One timer round: check, re-arm, record and act on a timeout.
  void Tick(const std::shared_ptr<core>& self);
};

void healthChecker::core::Arm(platform::Duration d, const std::weak_ptr<core>& self) {
  if (timer) {
    timer.Reset(d);
    return;
  }
  timer = platform::AfterFunc(d, [self] {
    if (auto c = self.lock()) c->Tick(c);
  });
}

void healthChecker::core::Tick(const std::shared_ptr<core>& self) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> l(mu);
    // A closed checker's clock and connection may be gone already.
    if (closed) return;
    auto [delay, st] = Check(Now());
    if (delay != platform::Duration::zero()) Arm(delay, self);
    if (st) {
      status = st;
      action = onUnreachable;
    }
  }
  if (action) action();
}

std::pair<platform::Duration, status::StatusPtr> healthChecker::core::Check(healthTime now) {
  if (closed || conn == nullptr) return {platform::Duration::zero(), nullptr};
  Defaults();
  healthState st = conn->healthCheckState();
  healthTime lastWrite = st.LastWrite;
  if (lastV4Request > lastWrite) lastWrite = lastV4Request;

  std::optional<healthTime> wake;
  auto passed = [&](healthTime deadline) {
    if (deadline <= now) return true;
    if (!wake || deadline < *wake) wake = deadline;
    return false;
  };
  auto timedOut = [&] {
    return status::StatusPtr(std::make_shared<status::Status>(
        rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
        platform::Sprintf("RPC connection timed out: FDD %s, last read %s",
                          platform::DurationString(failureDelay), LastReadText(st.LastRead))));
  };

  if (version == 5) {
    // A read since the probe went out answers it. The stamps are whole
    // seconds, so a read within the probe's second counts. Without this, a
    // delay shorter than the probe's 10 s would let the answer go unseen
    // and end a healthy connection.
    if (lastV5Request != healthTime{} &&
        st.LastRead >= std::chrono::floor<std::chrono::seconds>(lastV5Request)) {
      lastV5Request = healthTime{};
    }
    if (passed(st.LastRead + failureDelay)) {
      if (lastV5Request == healthTime{}) {
        if (auto v = log::V(2)) v.Infof("%v: health check v5 sending check", conn->String());
        conn->sendHealthCheck(RPC_Request::HEALTH_CHECK_REQUEST);
        lastV5Request = now;
      }
      if (passed(lastV5Request + kHealthCheckV5Timeout)) {
        if (auto v = log::V(2)) v.Infof("%v: health check v5 timeout", conn->String());
        return {platform::Duration::zero(), timedOut()};
      }
    } else {
      lastV5Request = healthTime{};
    }
  } else {
    if (passed(st.LastRead + failureDelay)) {
      if (auto v = log::V(2)) {
        v.Infof("%v: health check V4 timeout: FDD %v delay %v", conn->String(),
                platform::DurationString(failureDelay),
                platform::DurationString(now - st.LastRead));
      }
      return {platform::Duration::zero(), timedOut()};
    }
    if (passed(lastWrite + failureDelay / 2)) {
      if (auto v = log::V(2)) v.Infof("%v: health check V4 sending status", conn->String());
      conn->sendHealthCheck(RPC_Request::HEALTH_CHECK);
      lastV4Request = now;
      passed(now + failureDelay / 2);
    }
  }

  platform::Duration delay = wake ? std::chrono::duration_cast<platform::Duration>(*wake - now)
                                  : platform::Duration::zero();
  if (delay < kMinDelay) delay = kMinDelay;
  delay += platform::Duration(rand.Uniform(static_cast<int32_t>(kJitter.count())));
  // Round the absolute wake-up time to the grid; rounding down may not take
  // the delay below its floor.
  const int64_t grid = kGrid.count();
  const int64_t nowNs =
      std::chrono::duration_cast<platform::Duration>(now.time_since_epoch()).count();
  int64_t at = nowNs + delay.count();
  int64_t rounded = (at + grid / 2) / grid * grid;
  if (rounded - nowNs < kMinDelay.count()) rounded += grid;
  return {platform::Duration(rounded - nowNs), nullptr};
}

healthChecker::healthChecker() : c_(std::make_shared<core>()) {}

healthChecker::~healthChecker() { Close(); }

void healthChecker::SetClock(Clock clock) {
  std::lock_guard<std::mutex> l(c_->mu);
  c_->clock = std::move(clock);
}

void healthChecker::Start(healthCheckable* conn, std::function<void()> onUnreachable) {
  std::lock_guard<std::mutex> l(c_->mu);
  if (c_->closed) return;
  c_->Defaults();
  c_->conn = conn;
  c_->onUnreachable = std::move(onUnreachable);
  const healthTime now = c_->Now();
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Rand keeps the low 31 bits, that is the value modulo 2^31, and turns the
  // two fixed points into 1.
  c_->rand.Reset(static_cast<int32_t>(static_cast<uint64_t>(ns) & 0x7fffffffu));
  auto [delay, st] = c_->Check(now);
  if (st) {
    // Already silent for too long: let the timer report it at once, outside
    // this lock, as a later check would.
    delay = platform::Duration::zero();
  }
  c_->Arm(delay, c_);
}

void healthChecker::tick() { c_->Tick(c_); }

std::pair<platform::Duration, status::StatusPtr> healthChecker::check(healthTime now) {
  std::lock_guard<std::mutex> l(c_->mu);
  return c_->Check(now);
}

void healthChecker::Close() {
  std::lock_guard<std::mutex> l(c_->mu);
  c_->closed = true;
  if (c_->timer) c_->timer.Stop();
}

void healthChecker::SetFailureDelay(const RPC_FailureDetectionDelayOption* option) {
  std::lock_guard<std::mutex> l(c_->mu);
  if (option == nullptr || c_->closed) return;
  c_->Defaults();
  if (option->fdd() > 0) {
    // The peer's number is unbounded; beyond a day it would only switch
    // checking off, and beyond the clock's range it cannot be converted.
    const double fdd = std::min(option->fdd(), static_cast<double>(kMaxFailureDelay.count()));
    c_->failureDelay = seconds(static_cast<int64_t>(fdd));
  }
  if (c_->failureDelay < kMinFailureDelay) c_->failureDelay = kMinFailureDelay;
  c_->version = option->health_check_version() == 5 ? 5 : 4;
  // A pending timer fires at once so that the next check uses the new
  // settings.
  if (c_->timer && c_->timer.Stop()) c_->timer.Reset(platform::Duration::zero());
}

RPC_FailureDetectionDelayOption healthChecker::FailureDelay() {
  std::lock_guard<std::mutex> l(c_->mu);
  c_->Defaults();
  RPC_FailureDetectionDelayOption o;
  o.set_fdd(std::chrono::duration<double>(c_->failureDelay).count());
  o.set_health_check_version(c_->version);
  return o;
}

status::StatusPtr healthChecker::Status() {
  std::lock_guard<std::mutex> l(c_->mu);
  return c_->status;
}

}  // namespace zb::rpc
