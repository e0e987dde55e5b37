// The tests read the deprecated fields the code still writes.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "records/processinfo/processinfo.h"

#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/zunderby/testinit.h"
#include "platform/os.h"
#include "records/globalpid/globalpid.h"

namespace zb::processinfo {
namespace {

using ipaddress::ParseIP;

double UnixSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A complete set of inputs that each test changes where it needs to. Addresses and the task handle
// stay empty, so the record has neither addresses nor a cluster group unless a test adds them.
Inputs Sample() {
  Inputs in;
  in.process_id = 0x1122334455667788;
  // 1500 ms is 1.5 s, which a double holds exactly, so the test can compare with EXPECT_EQ.
  in.start_time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  in.args = {"/bin/tailwick", "-projectId", "p1"};
  in.hostname = "abcdef12";
  in.user = "";
  in.euid = 4242;
  in.build_time = 1700000000;
  in.changelist = "1234";
  in.label = "";
  in.depot_path = "//depot/main";
  in.target = "//cmd/tailwick:tailwick";
  in.builder = "builder@buildhost:/src";
  return in;
}

// ListFields returns only the fields that are present, ordered by field number. The names
// therefore show presence, not content, and do not depend on the order in which Build sets the
// fields.
std::vector<std::string> SetFields(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::vector<std::string> names;
  for (const auto* f : fields) names.push_back(f->name());
  return names;
}

TEST(ProcessInfo, PlainFieldsAndBuild) {
  auto [pi, problems] = Build(Sample());
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(pi.process_id(), 0x1122334455667788u);
  EXPECT_EQ(pi.process_start_time(), 1.5);
  EXPECT_EQ(pi.executable_name(), "/bin/tailwick");
  EXPECT_EQ(pi.command_line(), "/bin/tailwick -projectId p1");
  EXPECT_EQ(pi.hostname(), "abcdef12");
  EXPECT_TRUE(pi.has_user());  // written even when empty
  EXPECT_EQ(pi.prod_uid(), 4242u);
  EXPECT_EQ(pi.programming_language(), "C++");
  EXPECT_FALSE(pi.has_hivanedata());
  EXPECT_EQ(pi.mappings_size(), 0);

  const auto& bi = pi.build_info();
  // Comparing the whole list also proves absence: one more field set in BuildInfo would fail here.
  EXPECT_EQ(SetFields(bi),
            (std::vector<std::string>{"build_target", "build_timestamp", "build_changelist",
                                      "build_depot_path", "build_label"}));
  EXPECT_EQ(bi.build_target(), "//cmd/tailwick:tailwick");
  EXPECT_EQ(bi.build_timestamp(), 1700000000);
  EXPECT_EQ(bi.build_changelist(), 1234);
  EXPECT_EQ(bi.build_depot_path(), "//depot/main");
  // The sample's label is empty, yet the field is present, because Build sets it without looking
  // at the text.
  EXPECT_TRUE(bi.has_build_label());
  const auto& bd = pi.build_data();
  EXPECT_EQ(bd.timestamp(), 1700000000);
  EXPECT_EQ(bd.changelist(), 1234);
  EXPECT_EQ(bd.target_name(), "//cmd/tailwick:tailwick");
  EXPECT_EQ(bd.build_info(), "builder@buildhost:/src");
  EXPECT_EQ(bd.build_depot_path(), "//depot/main");

  // With no arguments there is no args[0] to read, and the name comes out empty.
  Inputs none = Sample();
  none.args.clear();
  EXPECT_EQ(Build(none).first.executable_name(), "");
}

TEST(ProcessInfo, ChangelistStamp) {
  struct Case {
    const char* stamp;
    int64_t info;
    int32_t data;
  };
  // The two large stamps test the cut to 32 bits: 4294967297 is 2^32 + 1, so 1 is left, and
  // 2147483648 is 2^31, one past INT32_MAX, so it wraps to INT32_MIN. The 64-bit field keeps both
  // as they are.
  for (Case c : {Case{"1234", 1234, 1234}, Case{"12x", 0, 0}, Case{"", 0, 0},
                 Case{"4294967297", 4294967297, 1}, Case{"2147483648", 2147483648, INT32_MIN}}) {
    SCOPED_TRACE(c.stamp);
    Inputs in = Sample();
    in.changelist = c.stamp;
    auto pi = Build(in).first;
    EXPECT_EQ(pi.build_info().build_changelist(), c.info);
    EXPECT_EQ(pi.build_data().changelist(), c.data);
  }
}

TEST(ProcessInfo, Addresses) {
  struct Case {
    const char* name;
    std::vector<ipaddress::IP> ips;
    size_t ip46;
    std::vector<uint32_t> v4;
  };
  // The length is passed because the address contains zero bytes, where a C string would end. This
  // four-byte form and the mapped form below have to give the same number.
  const ipaddress::IP v4_short("\x0a\x00\x00\x01", 4);
  const std::vector<Case> cases = {
      {"v4 and v6", {v4_short, *ParseIP("2001:db8::1")}, 2, {0x0A000001}},
      {"mapped v4", {*ParseIP("::ffff:10.0.0.1")}, 1, {0x0A000001}},
      {"octet order", {*ParseIP("10.1.2.3")}, 1, {0x0A010203}},
      {"v6 only", {*ParseIP("fe80::1"), *ParseIP("2001:db8::2")}, 2, {}},
      {"none", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = Sample();
    in.ips = c.ips;
    auto pi = Build(in).first;
    // The sizes are asserted first, so the loop below cannot index past the end of the record's
    // list.
    ASSERT_EQ(static_cast<size_t>(pi.ip46_address_size()), c.ip46);
    for (size_t i = 0; i < c.ip46; ++i) EXPECT_EQ(pi.ip46_address(i), c.ips[i]);
    EXPECT_EQ(std::vector<uint32_t>(pi.ip_address().begin(), pi.ip_address().end()), c.v4);
  }
}

TEST(ProcessInfo, ClusterTask) {
  Inputs in = Sample();
  in.hivane_cell = "xy";
  in.dorrel_cell = "xy-lock";
  // The parts are the task number, job, user and numeric user id, in that order, as the checks
  // below show.
  in.task_handle = "12.myjob.alice.3456";
  auto [pi, problems] = Build(in);
  EXPECT_TRUE(problems.empty());
  ASSERT_TRUE(pi.has_hivanedata());
  const auto& hd = pi.hivanedata();
  EXPECT_EQ(hd.hivane_cell(), "xy");
  EXPECT_EQ(hd.dorrel_cell(), "xy-lock");
  EXPECT_EQ(hd.hivaneuser(), "alice");
  EXPECT_EQ(hd.jobname(), "myjob");
  EXPECT_EQ(hd.taskid(), 12);
  EXPECT_EQ(hd.taskuid(), 3456);
  EXPECT_EQ(hd.task_handle(), "12.myjob.alice.3456");

  // A handle that does not parse gives one problem text and a group with only the two cells. The
  // handle itself is left out too, and the lock cell is listed although it is now empty.
  in.task_handle = "not a handle";
  in.dorrel_cell = "";
  auto [bad, why] = Build(in);
  ASSERT_EQ(why.size(), 1u);
  EXPECT_NE(why[0].find("does not match"), std::string::npos) << why[0];
  ASSERT_TRUE(bad.has_hivanedata());
  EXPECT_EQ(SetFields(bad.hivanedata()), (std::vector<std::string>{"hivane_cell", "dorrel_cell"}));
}

TEST(ProcessInfo, ThisProcess) {
  (void)flag::Set("syslog_on_start", "false");
  // New needs the global process id, and globalpid::Get ends the process unless the framework has
  // been started.
  zunderby::testinit::Start();
  // New reads the environment when it is called, so both changes come first. Removing the handle
  // keeps the cluster group out even if the test itself runs as a cluster task.
  ASSERT_FALSE(platform::Setenv("USER", "someone"));
  ASSERT_FALSE(platform::Unsetenv("HIVANE_TASK_HANDLE"));
  auto [pi, problems] = New();
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(pi.process_id(), globalpid::Get());
  EXPECT_NE(pi.process_id(), 0u);
  ASSERT_FALSE(platform::ProcessArgs().empty());
  EXPECT_EQ(pi.executable_name(), platform::ProcessArgs()[0]);
  EXPECT_EQ(pi.user(), "someone");
  EXPECT_EQ(pi.prod_uid(), static_cast<uint32_t>(geteuid()));
  EXPECT_FALSE(pi.has_hivanedata());
  // A start time that was never stored would read 0 and fail the lower bound; one taken before
  // this point passes the upper.
  EXPECT_GT(pi.process_start_time(), 1.6e9);
  EXPECT_LE(pi.process_start_time(), UnixSecondsNow());
  EXPECT_EQ(pi.hostname(), NormalizedMachineHostname());
}

}  // namespace
}  // namespace zb::processinfo
