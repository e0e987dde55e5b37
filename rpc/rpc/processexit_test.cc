// A process that makes calls ends while the core's detached threads (the
// dialer, the connection's reader and writer, timers) still run; it must end
// cleanly every time. The client fuzz target's replay of one seed is such a
// process: it dials the test server, makes one call and returns.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/e2e/tool_process.h"

namespace zb::rpc {
namespace {

TEST(ProcessExit, AClientProcessEndsCleanlyWhileTheCoresThreadsRun) {
  const std::string replay = e2e::BuildDir() + "/fuzz/rpc_rpc_client_fuzz";
  const std::string seed = std::string(ZB_CLIENT_CORPUS) + "/plain_echo_reply";
  // An exit that tears libraries down under those threads crashes in about
  // one run in five.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    e2e::ToolResult r =
        e2e::RunTool(replay, {seed}, {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.term_signal, 0) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("replayed 1 inputs"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace zb::rpc
