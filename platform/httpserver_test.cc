/*
 * Runs the loopback server with a real client through its whole life: start, requests that a
 * handler echoes back, an unknown path, then stop.
 */
#include "platform/httpserver.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

TEST(LoopbackHttpServerTest, ServesRealRequests) {
  ServeMux mux;
  mux.Handle("/echo", [](HttpResponseWriter& w, const HttpRequest& r) {
    w.Header().Set("X-Method", r.method);
    // The peer's port changes from run to run, so it is cut off at the colon.
    w.Write("q=" + r.FormValue("q") + " in=" + r.headers.Get("x-in") +
            " peer=" + r.remote_addr.substr(0, r.remote_addr.find(':')));
  });
  LoopbackHttpServer server(mux);
  Result<int> port = server.Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_FALSE(server.Start().ok());

  httplib::Client client("127.0.0.1", *port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  client.set_url_encode(false);  // send the target exactly as written
  // The query decodes to "a b!": the plus becomes a space and %21 an exclamation mark.
  auto res = client.Get("/echo?q=a+b%21", httplib::Headers{{"X-In", "hi"}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "q=a b! in=hi peer=127.0.0.1");
  EXPECT_EQ(res->get_header_value("X-Method"), "GET");
  // The handler sets no content type, so this value is the default.
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto post = client.Post("/echo", "q=posted", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "q=posted in= peer=127.0.0.1");

  auto missing = client.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  server.Stop();
  // A second stop must do nothing.
  server.Stop();
  // A fresh client has no open connection to reuse, so it has to dial the closed port.
  httplib::Client after("127.0.0.1", *port);
  after.set_connection_timeout(2);
  EXPECT_FALSE(after.Get("/echo"));
}

}  // namespace
}  // namespace zb::platform
