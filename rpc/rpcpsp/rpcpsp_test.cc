/*
 * Takes the factory slot from empty to installed, then sends route queries through ClientData to a
 * fake support that has a route for descriptor 3 only.
 */
#include "rpc/rpcpsp/rpcpsp.h"

#include <gtest/gtest.h>

namespace zb::rpcpsp {
namespace {

class fakeSupport : public ClientSupport {
 public:
  std::pair<bool, platform::Error> HasPSPRoute(int fd) override {
    // True beside an error on purpose, so that CheckPSPRoute has a value to discard.
    if (fd < 0) return {true, platform::NewError("bad descriptor")};
    return {fd == 3, platform::Error()};
  }
};

TEST(PSP, FactorySlot) {
  // Has to come before the factory is installed, since the slot is shared by the whole process.
  auto [none, err] = NewClientSupport();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.message(), "psp client support not registered");

  SetClientSupportFactory([] {
    return std::make_pair(std::shared_ptr<ClientSupport>(std::make_shared<fakeSupport>()),
                          platform::Error());
  });
  auto [s, err2] = NewClientSupport();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(err2);
  ClientData d{2, s};
  EXPECT_EQ(d.CheckPSPRoute(3), std::make_pair(true, platform::Error()));
  EXPECT_FALSE(d.CheckPSPRoute(4).first);
  auto [ok, e] = d.CheckPSPRoute(-1);
  EXPECT_FALSE(ok);  // false whatever the support said, with its error
  EXPECT_EQ(e.message(), "bad descriptor");
}

}  // namespace
}  // namespace zb::rpcpsp
