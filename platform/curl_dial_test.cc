/*
 * Runs real transfers against a local HTTP server to show that the dial check decides whether
 * libcurl connects. The installed check reads the port to refuse from a global atomic, so one
 * installation serves both a refused and an allowed transfer. Counters for checks and server hits
 * show how far each transfer got.
 */
#include "platform/curl_dial.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/checkpoint.h"

namespace zb::platform {
namespace {

std::atomic<int> g_refused_port{0};
std::atomic<int> g_checks{0};

// libcurl treats a return value other than the number of bytes passed in as a write error and
// aborts the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(CurlDialTest, RefusedDialStopsTheTransfer) {
  ASSERT_FALSE(InstallDialCheck([](std::string_view network, std::string_view address) -> Error {
    ++g_checks;
    if (network == "tcp" && address == "127.0.0.1:" + std::to_string(g_refused_port.load())) {
      return NewError("dial refused by policy");
    }
    return Error();
  }));
  httplib::Server srv;
  std::atomic<int> hits{0};
  srv.Get("/x", [&](const httplib::Request&, httplib::Response& w) {
    ++hits;
    w.set_content("ok", "text/plain");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // From here on the test uses EXPECT, not ASSERT: an early return would destroy a joinable
  // std::thread, which ends the process.
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";

  auto transfer = [&](Error* refused, std::string* body) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Ignores proxy settings from the environment; with a proxy, the check would see the proxy's
    // address instead of the server's.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, body);
    RouteCurlDialsThroughCheckpoint(e, refused);
    CURLcode rc = curl_easy_perform(e);
    curl_easy_cleanup(e);
    return rc;
  };

  g_refused_port = port;
  Error refused;
  std::string body;
  EXPECT_NE(transfer(&refused, &body), CURLE_OK);
  EXPECT_EQ(refused.message(), "dial refused by policy");
  EXPECT_EQ(hits.load(), 0);
  EXPECT_EQ(body, "");
  const int checks = g_checks.load();
  EXPECT_GE(checks, 1);

  g_refused_port = 0;
  // The callback writes the Error on refusal but does not clear it on success, so the first
  // refusal would otherwise still be here.
  refused = Error();
  EXPECT_EQ(transfer(&refused, &body), CURLE_OK);
  EXPECT_FALSE(refused);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(hits.load(), 1);
  EXPECT_GT(g_checks.load(), checks);  // every connection is checked anew

  srv.stop();
  t.join();
}

}  // namespace
}  // namespace zb::platform
