/*
 * Runs the metadata client against real HTTP servers on loopback and the detection against
 * scripted probes. Most tests start a FakeServer, give it a handler, point the host variable at it
 * through HostEnv, and then compare both the results and the requests the server recorded. The
 * detection tests use After() to fix when each probe answers and what it says, and check elapsed
 * time to show that slow probes are abandoned. ProjectID() and OnBrastow() keep process-wide
 * state, so the tests that touch them depend on being the first to do so.
 */
#include "client/metadata/metadata.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/chan.h"
#include "platform/os.h"

namespace zb::metadata {
namespace {

using namespace std::chrono_literals;

// A loopback metadata server that records what it receives.
class FakeServer {
 public:
  struct Seen {
    std::string path, flavor, user_agent;
    // Tells a missing header from one sent with an empty value; flavor is empty in both cases.
    bool has_flavor = false;
  };

  FakeServer() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&, httplib::Response&)> h;
      {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back({req.path, req.get_header_value("Metadata-Flavor"),
                         req.get_header_value("User-Agent"), req.has_header("Metadata-Flavor")});
        // The handler is copied under the lock and called after it is released, so a handler that
        // blocks does not hold up seen(), Handle() or other requests.
        h = handler_;
      }
      h(req, res);
    });
    // Binding happens before the thread starts, so port_ is already set when Host() is first
    // called.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the loop runs would be lost, and the join would hang.
    for (int i = 0; i < 2000 && !srv_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~FakeServer() {
    // The listening loop must be told to end before the join, which would otherwise wait forever.
    srv_.stop();
    thread_.join();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  void Handle(std::function<void(const httplib::Request&, httplib::Response&)> h) {
    std::lock_guard<std::mutex> lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<Seen> seen() {
    // Returns a copy, because server threads may still append to seen_ while the caller goes
    // through the result.
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Until Handle() is called, requests get an empty answer.
  std::function<void(const httplib::Request&, httplib::Response&)> handler_ =
      [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); };
};

// Points the metadata host variable at `host` for the life of the object.
class HostEnv {
 public:
  explicit HostEnv(const std::string& host) {
    EXPECT_FALSE(platform::Setenv(kMetadataHostEnv, host));
  }
  // Removes the variable instead of restoring an earlier value, so two of these objects must not
  // overlap: the first to end would clear it for both.
  ~HostEnv() { EXPECT_FALSE(platform::Unsetenv(kMetadataHostEnv)); }
};

TEST(Client, RequestPathAndHeaders) {
  FakeServer srv;
  srv.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Etag", "e-17");
    // The blank in front and the newline behind make trimmed and untrimmed reads differ, and the
    // echoed path shows which URL was requested.
    res.set_content(" answer for " + req.path + "\n", "text/plain");
  });
  HostEnv env(srv.Host());
  EXPECT_EQ(MetadataHost(), srv.Host());

  auto r = Get("instance/zone");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, " answer for /computeMetadata/v1/instance/zone\n");  // not trimmed

  // Leading slashes are removed before the URL is built.
  auto e = DefaultClient().GetETag("///instance/zone");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->first, " answer for /computeMetadata/v1/instance/zone\n");
  EXPECT_EQ(e->second, "e-17");

  auto t = DefaultClient().GetTrimmed("/instance/zone");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "answer for /computeMetadata/v1/instance/zone");

  auto seen = srv.seen();
  // One request each from Get, GetETag and GetTrimmed; their different leading slashes must all
  // end in the same path.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/computeMetadata/v1/instance/zone");
    EXPECT_EQ(s.flavor, "Zunderby");
    EXPECT_EQ(s.user_agent, "plovet-cpp/0.1");
  }
}

TEST(Client, ErrorTexts) {
  FakeServer srv;
  srv.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/missing")) {
      res.status = 404;
      res.set_content("no such key", "text/plain");
    } else {
      res.status = 500;
      res.set_content("oops", "text/plain");
    }
  });
  HostEnv env(srv.Host());

  auto nf = Get("//instance/missing");
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error().message(), "metadata: Brastow metadata \"instance/missing\" not defined");
  ASSERT_NE(nf.error().As<NotDefinedError>(), nullptr);

  auto ie = Get("instance/broken");
  ASSERT_FALSE(ie.ok());
  EXPECT_EQ(ie.error().message(), "compute: Received 500 `oops`");
  const Error* me = ie.error().As<Error>();
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->Code(), 500);
  EXPECT_EQ(me->ResponseMessage(), "oops");
}

TEST(Client, TransportErrorComesBackUnchanged) {
  int port;
  {
    FakeServer srv;  // a port that was just free and is closed again
    port = std::stoi(srv.Host().substr(srv.Host().rfind(':') + 1));
  }
  HostEnv env("127.0.0.1:" + std::to_string(port));
  auto r = Get("instance/id");
  ASSERT_FALSE(r.ok());
  const std::string want =
      "Get \"http://127.0.0.1:" + std::to_string(port) + "/computeMetadata/v1/instance/id\": ";
  // Only the prefix is compared, since the rest of the text is the transport's own description of
  // the failure.
  EXPECT_EQ(r.error().message().substr(0, want.size()), want) << r.error().message();
  EXPECT_EQ(r.error().As<Error>(), nullptr);
}

TEST(CachedValue, CachesOnlyNonEmptySuccess) {
  FakeServer srv;
  std::atomic<int> n{0};
  srv.Handle([&](const httplib::Request&, httplib::Response& res) {
    // Numbers the requests from 0, so the answer depends on how many fetches have reached the
    // server, not on how many calls were made.
    const int i = n++;
    if (i == 0) {
      res.set_content("  \n", "text/plain");  // blanks: stored as empty
    } else if (i == 1) {
      res.status = 503;
      res.set_content("busy", "text/plain");
    } else {
      res.set_content(" proj-7\n", "text/plain");
    }
  });
  HostEnv env(srv.Host());
  CachedValue v("project/project-id", true);
  auto r1 = v.Get(DefaultClient());
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(*r1, "");
  // The blank first answer was not kept, so this call makes request 1 and gets the 503.
  EXPECT_EQ(v.Get(DefaultClient()).error().message(), "compute: Received 503 `busy`");
  // The first round makes request 2 and stores "proj-7"; the other two are served from the cache,
  // which leaves the count at 3.
  for (int i = 0; i < 3; ++i) {
    auto r = v.Get(DefaultClient());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "proj-7");
  }
  EXPECT_EQ(n.load(), 3);

  // The process's project id: same path, cached after the first success.
  n = 2;
  // With the counter set back to 2, this fetch gets "proj-7" and raises it to 3, and the second
  // call must not raise it again. It needs a process in which no earlier ProjectID() call has
  // succeeded, or no request would be made at all.
  auto p1 = ProjectID();
  auto p2 = ProjectID();
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_EQ(*p2, "proj-7");
  EXPECT_EQ(n.load(), 3);
  EXPECT_EQ(srv.seen().back().path, "/computeMetadata/v1/project/project-id");
}

// A file holding `content` that removes itself.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // A writable array, because mkstemp replaces the X characters in place with the name it
    // picked.
    char tmpl[] = "/tmp/client_metadata_test_XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    // Only the name is needed from here on; WriteFile is given the path, not this descriptor.
    close(fd);
    path_ = tmpl;
    EXPECT_FALSE(platform::WriteFile(path_, content));
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Detection, ProductNameHint) {
  struct Case {
    const char* content;
    bool hint;
  };
  // The fourth case shows that the whole trimmed name must match, not just its beginning, and the
  // third that letter case counts.
  const Case cases[] = {{"Zunderby Brastow\n", true},
                        {"  Zunderby\n", true},
                        {"zunderby brastow\n", false},
                        {"Zunderby Brastow 2", false},
                        {"", false}};
  for (const Case& c : cases) {
    TempFile f(c.content);
    EXPECT_EQ(SystemInfoSuggestsBrastow(f.path()), c.hint) << c.content;
  }
  EXPECT_FALSE(SystemInfoSuggestsBrastow("/nonexistent/product_name"));
}

// A probe that answers `v` after `delay`, or false once its context ends.
Detection::Probe After(platform::Duration delay, bool v, std::atomic<int>* calls = nullptr) {
  // Captures by value, so the probe can run after After() has returned. The counter is held by
  // pointer and must outlive the probe; it is atomic because the two probes run on different
  // threads.
  return [=](const platform::ContextPtr& ctx) {
    if (calls) ++*calls;
    // A true result means the context ended during the delay, which is how a cancelled probe stops
    // early.
    if (ctx->WaitFor(delay)) return false;
    return v;
  };
}

TEST(Detection, Decisions) {
  TempFile hint("Zunderby Brastow\n");
  TempFile no_hint("Other Machine\n");
  struct Case {
    const char* name;
    // Points into the TempFile objects above, which must outlive the cases.
    const std::string* file;
    Detection::Probe http, dns;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no hint: a fast DNS failure wins over a later HTTP success", &no_hint.path(),
       After(300ms, true), After(0ms, false), false},
      {"no hint: a fast HTTP success", &no_hint.path(), After(0ms, true), After(300ms, false),
       true},
      {"hint: first true", &hint.path(), After(0ms, true), After(2s, false), true},
      {"hint: false, then true within the wait", &hint.path(), After(0ms, false),
       After(100ms, true), true},
      {"hint: false, then true after the wait", &hint.path(), After(0ms, false), After(2s, true),
       false},
      {"hint: both false", &hint.path(), After(0ms, false), After(50ms, false), false},
  };
  for (const Case& c : cases) {
    // The 500 ms wait lies between the two delays used for a late success: 100 ms is in time, 2 s
    // is not.
    Detection d{
        .http_probe = c.http, .dns_probe = c.dns, .product_name_file = *c.file, .hint_wait = 500ms};
    // The limit of 1500 ms checked below is shorter than the 2 s probes, so waiting for one of
    // them would fail the test.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TestOnBrastow(d), c.want) << c.name;
    // The slow probes are cancelled, never waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.name;
  }
}

TEST(Detection, RealProbesAgainstLoopback) {
  FakeServer srv;
  auto answer_flavor = [&](std::string flavor) {
    // The flavor is copied into the handler, which stays in use after this lambda has returned.
    srv.Handle([flavor](const httplib::Request&, httplib::Response& res) {
      res.set_header("Metadata-Flavor", flavor);
    });
  };
  answer_flavor("Zunderby");
  EXPECT_TRUE(HTTPProbe(platform::Background(), srv.Host()));
  answer_flavor("zunderby");  // letter case counts
  EXPECT_FALSE(HTTPProbe(platform::Background(), srv.Host()));
  auto seen = srv.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/");
  EXPECT_FALSE(seen[0].has_flavor);  // the probe does not say it knows the server
  EXPECT_EQ(seen[0].user_agent, "plovet-cpp/0.1");

  // Only the answer of the probed address counts, not one it redirects to.
  srv.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/") {
      res.set_redirect("/flavoured");
    } else {
      // The redirect's target would pass the check, so following it would turn the expected false
      // into true.
      res.set_header("Metadata-Flavor", "Zunderby");
    }
  });
  EXPECT_FALSE(HTTPProbe(platform::Background(), srv.Host()));
  for (const auto& s : srv.seen()) EXPECT_NE(s.path, "/flavoured");

  // The headers decide; a body that never ends is not read.
  srv.Handle([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Metadata-Flavor", "Zunderby");
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(1024, 'x');
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < end) {
        // A failed write means the client has hung up; returning false ends the body early instead
        // of running for the full 5 s.
        if (!sink.write(chunk.data(), chunk.size())) return false;
        std::this_thread::sleep_for(5ms);
      }
      sink.done();
      return true;
    });
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(HTTPProbe(platform::Background(), srv.Host()));
  // Reading the body to its end would take about 5 s, so finishing within 3 s shows that the
  // headers alone were enough.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);

  // A server that never answers: the cancelled context ends the probe.
  FakeServer stuck;
  platform::Event release;
  // Holds the request open for up to 10 s, well beyond both the 200 ms context and the 5 s limit
  // checked below.
  stuck.Handle([&](const httplib::Request&, httplib::Response&) { release.WaitFor(10s); });
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HTTPProbe(ctx, stuck.Host()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Lets the handler return before the server is destroyed, whose join would otherwise wait out
  // the rest of the 10 s.
  release.Notify();
  cancel();

  // The system resolver answers "localhost" from the hosts file.
  EXPECT_TRUE(DNSProbe(platform::Background(), "localhost", "127.0.0.1"));
  EXPECT_FALSE(DNSProbe(platform::Background(), "localhost", "169.254.169.254"));
  auto [done, stop] = platform::WithCancel(platform::Background());
  stop();
  // The address would match, as the first lookup shows; the context that has already ended is what
  // makes this false.
  EXPECT_FALSE(DNSProbe(done, "localhost", "127.0.0.1"));
}

TEST(Detection, HostVariableDecidesWithoutProbing) {
  // Nothing needs to listen at this address, because detection only checks that the variable is
  // not empty.
  HostEnv env("127.0.0.1:1");
  std::atomic<int> calls{0};
  // Both probes would answer false, so a true result can come only from the variable, and the
  // shared counter shows whether either one ran.
  Detection d{.http_probe = After(0ms, false, &calls), .dns_probe = After(0ms, false, &calls)};
  EXPECT_TRUE(TestOnBrastow(d));
  EXPECT_EQ(calls.load(), 0);
  // The process-wide answer is taken here, with the variable set, and then
  // kept.
  EXPECT_TRUE(OnBrastow());
  // Reaches the same stored answer through OnBrastow(), so no second detection takes place.
  EXPECT_TRUE(Access().on_provider());
}

}  // namespace
}  // namespace zb::metadata
