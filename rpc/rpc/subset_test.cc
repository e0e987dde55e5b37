/*
 * Drives defaultSubsetter through the process-wide flag: its default, another registered name, and
 * two values that must end the process. The fixture saves the flag before each test and puts it
 * back afterwards, so no test sees another's value.
 */
#include "rpc/rpc/subset.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/zunderby/zunderby.h"
#include "rpc/deterministic/deterministic.h"
#include "rpc/rocksteadier/rocksteadier.h"
#include "rpc/rpc/rpc.h"
#include "rpc/subset/subset.h"

namespace zb::rpc {
namespace {

class DefaultSubsetter : public testing::Test {
 protected:
  ~DefaultSubsetter() override { rpc_subsetting_algorithm->store(saved_); }
  std::string saved_ = rpc_subsetting_algorithm->load();
};

TEST_F(DefaultSubsetter, FollowsTheFlag) {
  EXPECT_EQ(saved_, "rocksteadier");
  EXPECT_NE(dynamic_cast<rocksteadier::BalancedSubsetter*>(defaultSubsetter().get()), nullptr);
  rpc_subsetting_algorithm->store("deterministic");
  // Kept in a variable because d points into it; the temporary above lasts only to the end of its
  // statement.
  std::unique_ptr<subset::Subsetter> s = defaultSubsetter();
  auto* d = dynamic_cast<deterministic::BalancedSubsetter*>(s.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->FrontendID, subset::DefaultFrontendID());
}

using DefaultSubsetterDeathTest = DefaultSubsetter;

TEST_F(DefaultSubsetterDeathTest, UnknownNameIsFatal) {
  rpc_subsetting_algorithm->store("random");
  EXPECT_DEATH((void)defaultSubsetter(), "Unknown --rpc_subsetting_algorithm \"random\"");
}

TEST_F(DefaultSubsetterDeathTest, CheckWaitsForTheFrameworkStartUp) {
  // Start-up only queued the check, so a bad value cannot stop the tool;
  // the framework's start-up runs it.
  std::vector<zunderby::InitEntry> queue = zunderby::internal::InitQueue();
  // Matched by the registering file's path, so moving subset.cc means changing this suffix.
  auto it = std::find_if(queue.begin(), queue.end(), [](const zunderby::InitEntry& e) {
    return e.caller_file.ends_with("rpc/rpc/subset.cc");
  });
  ASSERT_NE(it, queue.end());
  it->f();  // the default value passes
  // The queued function reads the flag when it runs, not when it was queued, so this store reaches
  // it.
  rpc_subsetting_algorithm->store("");
  EXPECT_DEATH(it->f(), "Unknown --rpc_subsetting_algorithm \"\"");
}

}  // namespace
}  // namespace zb::rpc
