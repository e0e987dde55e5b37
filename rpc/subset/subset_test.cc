/*
 * Checks the algorithm registry and the identity derived from the environment. The identity tests
 * set variables and call ComputeDefaults directly, because the public getters return only what
 * Init stored. Registered names stay for the life of the process, so each test uses its own.
 */
#include "rpc/subset/subset.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/testutil.h"

namespace zb::subset {
namespace {

using testutil::ScopedEnv;

class Fixed final : public Subsetter {
 public:
  std::vector<int64_t> Subset(const Params&) const override { return {4}; }
};

TEST(Registry, LooksUpByName) {
  EXPECT_EQ(Lookup("test.none"), nullptr);
  Register("test.fixed", [] { return std::make_unique<Fixed>(); });
  const Factory* f = Lookup("test.fixed");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ((*f)()->Subset({}), std::vector<int64_t>{4});
}

TEST(RegistryDeathTest, ANameIsRegisteredOnce) {
  // Both calls run in the death test's child process, so the parent's registry never gets this
  // name.
  EXPECT_DEATH(
      {
        Register("test.twice", [] { return std::make_unique<Fixed>(); });
        Register("test.twice", [] { return std::make_unique<Fixed>(); });
      },
      "subset.Register: duplicate test.twice");
}

TEST(Defaults, JobIdentityFromTheTaskHandle) {
  ScopedEnv handle("HIVANE_TASK_HANDLE", "12.Web.Front.alice.3456");
  ScopedEnv cell("HIVANE_CELL", "QX");
  ScopedEnv locality("LOCKSERVICE_LOCALITY", "ab");
  // The expected path has the cell and job name in lower case and leaves out the task number.
  const std::string hns = "/hns/ab/hivane/qx/hns/alice/web.front";
  const internal::Defaults d = internal::ComputeDefaults();
  EXPECT_EQ(d.frontendIndex, 12);
  EXPECT_EQ(d.frontendID, static_cast<int64_t>(
                              adler32(1, reinterpret_cast<const Bytef*>(hns.data()), hns.size())));
  // Every task of the job agrees.
  ScopedEnv other("HIVANE_TASK_HANDLE", "3.Web.Front.alice.3456");
  // Only the task number changed, from 12 to 3, so the hashed path is the same.
  EXPECT_EQ(internal::ComputeDefaults().frontendID, d.frontendID);
}

TEST(Defaults, RandomIdentityWithoutATask) {
  for (const char* handle : {static_cast<const char*>(nullptr), "not a handle"}) {
    ScopedEnv h("HIVANE_TASK_HANDLE", handle);
    const internal::Defaults a = internal::ComputeDefaults();
    // Without a usable handle the index keeps its default.
    EXPECT_EQ(a.frontendIndex, 0);
    EXPECT_GE(a.frontendID, 0);
    // Drawn afresh: two draws a nanosecond apart or more differ (a clash
    // of 63-bit draws is not a real risk).
    EXPECT_NE(internal::ComputeDefaults().frontendID, a.frontendID);
  }
}

}  // namespace
}  // namespace zb::subset
