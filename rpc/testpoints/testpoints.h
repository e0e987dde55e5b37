// Test points inside the dial: a test may set a handshake timeout to use in
// place of the dial's own, and a channel the dial waits on before its
// client handshake. Nothing outside tests sets them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/chan.h"
#include "platform/duration.h"

namespace zb::testpoints {

class dialTestPoint {
 public:
  // The configured handshake timeout; 0 for none.
  platform::Duration Timeout();
  // Records a timeout that the configured one replaced.
  void StoreTimeout(platform::Duration d);
  // The channel, handed out once: later calls give none.
  std::shared_ptr<platform::Chan<bool>> Chan();

  // Tests.
  void SetTimeout(platform::Duration d);
  void SetChan(std::shared_ptr<platform::Chan<bool>> ch);
  std::vector<platform::Duration> Replaced();

 private:
  std::mutex mu_;
  platform::Duration timeout_{0};
  std::shared_ptr<platform::Chan<bool>> ch_;
  std::vector<platform::Duration> replaced_;
};

dialTestPoint& ClientDial();

void Init();

}  // namespace zb::testpoints
