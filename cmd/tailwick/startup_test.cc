// The tool's whole start-up, as main runs it: what it registers on the
// process-wide tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/flag/flag.h"
#include "observe/help/help.h"
#include "platform/http.h"

void zb_tool_init_roots();

namespace zb::tailwick {
namespace {

TEST(Startup, RegistersHelpz) {
  zb_tool_init_roots();
  const std::vector<std::string> patterns = platform::DefaultServeMux().Patterns();
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), "/helpz"), patterns.end());
  const std::vector<help::Entry> entries = help::Entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const help::Entry& e) {
                            return e.URL == "/helpz" && e.Doc == "describes this server's HTTP endpoints.";
                          }),
            1);

  platform::RecordingResponseWriter w;
  platform::DefaultServeMux().ServeHTTP(w, platform::NewHttpRequest("GET", "/helpz"));
  EXPECT_EQ(w.status_code(), 200);
  EXPECT_NE(w.body().find("<a href=\"/helpz\">/helpz</a>"), std::string::npos) << w.body();
}

TEST(Startup, DeclaresThePrivacyAndSecurityPolicyFlags) {
  zb_tool_init_roots();
  struct Want {
    const char* name;
    const char* def;
  } wants[] = {
      {"ddt_rpc_propagation", "false"},
      {"ddt_trace", "false"},
      {"rpc_security_policy_ignored_services",
       "BackendRPC,ByteStreamService,VeltrumService,ErrorReportService,FrontEndStreamService,"
       "HealthCheckService,HTTPOverRPC,HTTPService,ServerStatus,Drassel,DrasselQuery,WebChannelService"},
  };
  for (const Want& w : wants) {
    const flag::Flag* f = flag::Lookup(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->def_value, w.def);
    EXPECT_EQ(f->value->String(), w.def);
  }
}

}  // namespace
}  // namespace zb::tailwick
