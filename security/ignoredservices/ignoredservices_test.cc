/*
 * Checks the flag's default, its usage text and how setting it changes the list that
 * IgnoredServices exposes. Init must have run before the test body.
 */
#include "security/ignoredservices/ignoredservices.h"

#include <gtest/gtest.h>

namespace zb::ignoredservices {
namespace {

TEST(IgnoredServices, FlagDefaultAndSetting) {
  flag::Flag* f = flag::Lookup("rpc_security_policy_ignored_services");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value,
            "BackendRPC,ByteStreamService,VeltrumService,ErrorReportService,FrontEndStreamService,"
            "HealthCheckService,HTTPOverRPC,HTTPService,ServerStatus,Drassel,DrasselQuery,"
            "WebChannelService");
  EXPECT_EQ(f->usage,
            "Services ignored when applying RpcSecurityPolicy. Requests are processed without a "
            "ValidatedSecurity, as if RpcSecurityPolicy were not enabled.");
  // The default is checked before the Set calls below, which replace it.
  EXPECT_EQ(IgnoredServices()->load().size(), 12u);

  ASSERT_FALSE(flag::Set("rpc_security_policy_ignored_services", ""));
  EXPECT_EQ(IgnoredServices()->load(), std::vector<std::string>{""});
  // Empty items are kept, so "A,,B" gives three entries and String can join them back unchanged.
  ASSERT_FALSE(flag::Set("rpc_security_policy_ignored_services", "A,,B"));
  EXPECT_EQ(IgnoredServices()->load(), (std::vector<std::string>{"A", "", "B"}));
  EXPECT_EQ(f->value->String(), "A,,B");
}

}  // namespace
}  // namespace zb::ignoredservices
