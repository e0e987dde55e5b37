// The one main of every test binary: package start-up roots first, then the
// tests. Death tests re-execute the binary because package start-up may have
// started background threads, and forking a threaded process is unsafe.
#include <gtest/gtest.h>

#include "testing/testutil.h"

void zb_test_init_roots();

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zb::testutil::OwnTempDirWhenRunByHand(argv[0]);
  zb_test_init_roots();
  zb::testutil::EndProgram(RUN_ALL_TESTS());
}
