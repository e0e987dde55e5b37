/*
 * Checks that a channel set on the dial test point is handed out by one Chan call and then gone,
 * while the set timeout remains readable and stored timeouts are listed in order.
 */
#include "rpc/testpoints/testpoints.h"

#include <gtest/gtest.h>

namespace zb::testpoints {
namespace {

TEST(ClientDial, ChanIsHandedOutOnceAndTimeoutsAreRecorded) {
  dialTestPoint& tp = ClientDial();
  // These checks need a test point that nothing has set yet.
  EXPECT_EQ(tp.Timeout(), platform::Duration(0));
  EXPECT_EQ(tp.Chan(), nullptr);
  auto ch = platform::make_chan<bool>(1);
  tp.SetChan(ch);
  tp.SetTimeout(std::chrono::seconds(3));
  EXPECT_EQ(tp.Chan(), ch);
  EXPECT_EQ(tp.Chan(), nullptr);
  EXPECT_EQ(tp.Timeout(), std::chrono::seconds(3));
  tp.StoreTimeout(std::chrono::seconds(20));
  tp.StoreTimeout(std::chrono::milliseconds(5));
  EXPECT_EQ(tp.Replaced(), (std::vector<platform::Duration>{std::chrono::seconds(20),
                                                            std::chrono::milliseconds(5)}));
}

}  // namespace
}  // namespace zb::testpoints
