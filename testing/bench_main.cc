/*
 * Runs the registered benchmarks after preparing a temporary directory and the test roots, or ends
 * with status 1 on unrecognized arguments.
 */
#include <benchmark/benchmark.h>

#include "testing/testutil.h"

void zb_test_init_roots();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) zb::testutil::EndProgram(1);
  zb::testutil::OwnTempDirWhenRunByHand(argv[0]);
  zb_test_init_roots();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zb::testutil::EndProgram(0);
}
