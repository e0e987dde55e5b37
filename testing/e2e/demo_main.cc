// The demo: the tool's main job on loopback only. It makes a test CA, a
// server certificate for the logging host and a service-account file, starts
// a fake logging service that streams sample entries and a CONNECT proxy in
// front of it, then runs the tool twice for a few seconds each: the compact
// layout, then whole responses.
//
//   build/bin/tailwick-demo [path/to/tailwick]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/deployment.h"
#include "platform/write.h"
#include "testing/e2e/connect_proxy.h"
#include "testing/e2e/fake_logging.h"
#include "testing/e2e/tool_process.h"
#include "testing/e2e/world.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace logv2 = ::zunderby::logging::v2;
using namespace std::chrono_literals;
using zb::e2e::TailStep;

namespace zb::loggingpb {
void Init();
}

namespace {

void Say(const std::string& s) { (void)zb::platform::WriteAll(STDOUT_FILENO, s); }

// A few seconds of sample traffic, one response every 250 ms.
std::vector<TailStep> SampleScript() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const char* paths[] = {"/", "/cart", "/checkout", "/api/items?page=2", "/healthz"};
  std::vector<TailStep> steps;
  for (int i = 0; i < 16; ++i) {
    logv2::TailLogEntriesResponse r;
    auto* req = r.add_entries();
    req->set_log_name("projects/demo/logs/frontend%2Frequests");
    req->mutable_timestamp()->set_seconds(now + i);
    req->mutable_http_request()->set_request_method(i % 4 == 3 ? "POST" : "GET");
    req->mutable_http_request()->set_status(i % 7 == 6 ? 500 : 200);
    req->mutable_http_request()->set_request_url(paths[i % 5]);
    auto* out = r.add_entries();
    out->set_log_name(i % 7 == 6 ? "projects/demo/logs/frontend%2Fstderr"
                                 : "projects/demo/logs/frontend%2Fstdout");
    out->mutable_timestamp()->set_seconds(now + i);
    out->set_text_payload(i % 7 == 6 ? "upstream timed out after 30s"
                                     : "served " + std::string(paths[i % 5]));
    auto* sys = r.add_entries();  // not shown in the compact layout
    sys->set_log_name("projects/demo/logs/syslog");
    sys->mutable_timestamp()->set_seconds(now + i);
    sys->set_text_payload("cron ran");
    steps.push_back(TailStep::Send(r));
    steps.push_back(TailStep::Sleep(250ms));
  }
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  zb::loggingpb::Init();
  zb::e2e::EnterPrivateNetwork();  // as root: nothing can leave the machine
  const std::string tool = argc > 1 ? argv[1] : zb::e2e::BuildDir() + "/bin/tailwick";

  auto world = zb::e2e::TestWorld::Create(std::string(zb::platform::deployment::kLoggingHost));
  if (!world.ok()) {
    Say("demo: " + world.error().message() + "\n");
    return 1;
  }
  zb::e2e::FakeLoggingService svc;
  svc.SetScript(SampleScript());
  auto port = svc.Start((*world)->ServerCert());
  if (!port.ok()) {
    Say("demo: " + port.error().message() + "\n");
    return 1;
  }
  zb::e2e::ConnectProxy proxy(*port);
  auto proxy_port = proxy.Start();
  if (!proxy_port.ok()) {
    Say("demo: " + proxy_port.error().message() + "\n");
    return 1;
  }

  int rc = 0;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-projectId", "demo", "-format", "tess", "-process-up-time", "3s"},
        std::vector<std::string>{"-projectId", "demo", "-process-up-time", "2s"}}) {
    std::string line = "$ tailwick";
    for (const auto& a : args) line += " " + a;
    Say(line + "\n");
    zb::e2e::ToolResult r = zb::e2e::RunTool(tool, args, (*world)->FileEnv(*proxy_port), 20s);
    Say(r.out);
    if (!r.err.empty()) Say("[stderr] " + r.err);
    Say("[exit " + std::to_string(r.exit_code) + "]\n\n");
    if (r.exit_code != 0) rc = 1;
  }
  proxy.Stop();
  svc.Stop();
  return rc;
}
