/*
 * Supplies the process-wide clock that series read when given no other, built on first use, and a
 * once-only logging setup.
 */
#include "observe/timeseries/timeseries.h"

#include "platform/init.h"

namespace zb::timeseries {
namespace {

class WallClock final : public Clock {
 public:
  absl::Time Time() const override { return absl::Now(); }
};

}  // namespace

const Clock& DefaultClock() {
  static const WallClock* clock = new WallClock();
  return *clock;
}

void Init() {
  ZB_INIT_ONCE({ zb::log::Init(); });
}

}  // namespace zb::timeseries
