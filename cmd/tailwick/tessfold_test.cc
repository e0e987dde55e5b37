/*
 * Pins the exact text that TessTime gives for ordinary, carrying and extreme timestamps, and which
 * entries formatLogForTessfold turns into lines. The time cases run from one table. The log test
 * builds a response in memory and compares the whole result vector, so a wrong order, an extra
 * line and a missing line all fail.
 */
#include "cmd/tailwick/tessfold.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace zb::tailwick {
namespace {

// The calendar arithmetic must hold across the epoch and at both ends of the
// 64-bit range, where naive day/second splitting overflows.
TEST(TessTime, Table) {
  // The nanos rows exercise the carry: {0, -1} floors to a carry of -1 and lands on 23:59:59 of
  // the day before. INT32_MIN nanos carry -3, which saturates at INT64_MIN, while {INT64_MIN + 1,
  // -1} reaches that minimum by plain addition.
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01 00:00:00"},
      {-1, 0, "1969-12-31 23:59:59"},
      {1614834367, 999999999, "2021-03-04 05:06:07"},
      {0, -1, "1969-12-31 23:59:59"},
      {0, 2000000000, "1970-01-01 00:00:02"},
      {951782400, 0, "2000-02-29 00:00:00"},
      {INT64_MIN, 0, "-292277022657-01-27 08:29:52"},
      {INT64_MIN, INT32_MIN, "-292277022657-01-27 08:29:52"},
      {INT64_MIN + 1, -1, "-292277022657-01-27 08:29:52"},
      {INT64_MAX, 0, "292277026596-12-04 15:30:07"},
      {INT64_MAX, INT32_MAX, "292277026596-12-04 15:30:07"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TessTime(c.seconds, c.nanos), c.want) << c.seconds << " " << c.nanos;
  }
}

TEST(FormatLogForTessfold, PicksTheThreeLogsAndSkipsTheRest) {
  zunderby::logging::v2::TailLogEntriesResponse resp;
  auto add = [&](const char* name) {
    auto* e = resp.add_entries();
    e->set_log_name(name);
    e->mutable_timestamp()->set_seconds(1614834367);
    return e;
  };
  add("projects%2Fstdout")->set_text_payload("out");
  add("projects/p/logs/x%2Fstderr%2Fmore")->set_text_payload("err");
  auto* r = add("a%2Frequests");
  r->mutable_http_request()->set_request_method("GET");
  r->mutable_http_request()->set_status(200);
  r->mutable_http_request()->set_request_url("/a");
  // The last three entries yield no line: no second piece, an unlisted one, and an empty one.
  add("stdout")->set_text_payload("no separator");
  add("a%2Fsyslog")->set_text_payload("other log");
  add("%2F")->set_text_payload("empty piece");
  EXPECT_EQ(formatLogForTessfold(&resp),
            (std::vector<std::string>{"2021-03-04 05:06:07 out", "2021-03-04 05:06:07 err",
                                      "2021-03-04 05:06:07 GET 200 /a"}));
  EXPECT_TRUE(formatLogForTessfold(nullptr).empty());
}

}  // namespace
}  // namespace zb::tailwick
