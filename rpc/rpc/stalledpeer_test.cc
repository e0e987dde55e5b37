// Calls on a connection whose peer has stopped reading. The test server's
// process is paused, so the client's socket fills, frames queue behind the
// one being written, and the waits go on until something gives up. Every
// call must still end at its deadline, the process's timers and the
// connection's health checks must go on meanwhile, and once the peer reads
// again new calls succeed and nothing is left behind.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "env/connfd/connfd.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/fmt.h"
#include "platform/timer.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpctesting/clientconn_testutil.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpctest/testservice.pb.h"

namespace zb::rpc {
namespace testutil = ::zb::rpctesting::testutil;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Sanitizer builds run several times slower: their slack grows, the
// deadlines stay as they are.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
// How long after its deadline a call may end.
constexpr milliseconds kLate = milliseconds(250) * kSlowdown;
// How late an after-function may run.
constexpr milliseconds kTimerLate = milliseconds(50) * kSlowdown;
// How long the callers of one test may take in all before the test gives up
// on them (and lets the peer read, so that they can end).
constexpr seconds kCallersLimit = seconds(15) * kSlowdown;

using twoprocess::Eventually;

// Entries of a /proc/self directory: threads (task) or descriptors (fd).
int Entries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) n++;
  return n;
}

// How one call ended.
struct outcome {
  int64_t code = -1;  // the status code; 0 for OK, -1 for an error without one
  std::string text;
  Clock::duration late{};  // after its deadline (negative: before it)
};

struct failFastOption : CallOption {
  platform::Error before(Call* c) override {
    c->userFailFast = kFailFastTrue;
    return platform::Error();
  }
  void after(Call*) override {}
};

// Callers on threads of their own, each making `rounds` calls and then more
// while `more` holds.
class callers {
 public:
  using callFunc = std::function<outcome(int caller, int round)>;
  ~callers() { Join(); }

  void Run(int n, int rounds, callFunc call, const std::atomic<bool>* more = nullptr) {
    for (int i = 0; i < n; i++) {
      running_++;
      threads_.emplace_back([this, i, rounds, call, more] {
        for (int r = 0; r < rounds || (more && more->load()); r++) {
          outcome o = call(i, r);
          std::lock_guard<std::mutex> l(mu_);
          done_.push_back(std::move(o));
        }
        running_--;
      });
    }
  }
  bool WaitFor(Clock::duration limit) {
    return Eventually([&] { return running_.load() == 0; }, limit);
  }
  int Running() const { return running_.load(); }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<outcome> Outcomes() {
    std::lock_guard<std::mutex> l(mu_);
    return done_;
  }

 private:
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<outcome> done_;
};

// Every call ended with DEADLINE_EXCEEDED, and no later than kLate after its
// deadline.
void ExpectEndedAtTheirDeadlines(const std::vector<outcome>& all, size_t atLeast) {
  EXPECT_GE(all.size(), atLeast);
  int wrong = 0;
  Clock::duration latest = Clock::duration::min();
  std::string firstWrong;
  for (const outcome& o : all) {
    latest = std::max(latest, o.late);
    if (o.code != rpcstatus::kDeadlineExceeded && wrong++ == 0) firstWrong = o.text;
  }
  EXPECT_EQ(wrong, 0) << "calls that did not end with DEADLINE_EXCEEDED, the first: " << firstWrong;
  EXPECT_LE(latest, kLate) << "the latest call ended "
                           << std::chrono::duration_cast<milliseconds>(latest).count()
                           << " ms after its deadline";
}

// A fail-fast call ends at its deadline at the latest, with whatever status.
void ExpectEndedByTheirDeadlines(const std::vector<outcome>& all) {
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].code, 0) << all[0].text;
  EXPECT_LE(all[0].late, kLate) << all[0].text;
}

class StalledPeerTest : public ::testing::Test {
 protected:
  struct callSpec {
    size_t bytes = 16;
    bool failFast = false;
    // A deadline of the caller's own context; none: the channel's timeout,
    // which the call's deadline timer carries.
    std::optional<platform::Duration> parent;
  };

  // The server with `args`, a channel to it whose calls get `timeout`, and
  // one call through, so that the connection is up.
  void Start(std::vector<std::string> args, platform::Duration timeout) {
    srv = std::make_unique<twoprocess::serverProcess>(std::move(args));
    cc = twoprocess::NewChannel(srv->addr, "", std::make_shared<testutil::testBalancer>(), timeout);
    client.ClientInit(cc.get(), LookupServiceDesc("TestService"));
    ASSERT_TRUE(Eventually([&] { return Do({}).code == 0; }, seconds(20)));
  }

  void TearDown() override {
    // A paused server would hold the channel's close up.
    if (srv) srv->Resume();
    if (cc) (void)cc->Close();
    srv.reset();
  }

  outcome Do(const callSpec& s) {
    rpctest::EchoRequest req;
    req.set_text(std::string(s.bytes, 'x'));
    rpctest::EchoResponse reply;
    ClientCallDesc d;
    d.MethodName = "/TestService.Echo";
    d.Request = &req;
    d.Reply = &reply;
    if (s.failFast) d.CallOptions = {std::make_shared<failFastOption>()};
    platform::ContextPtr ctx = platform::Background();
    platform::CancelFunc cancel;
    platform::Duration limit = cc->timeout;
    if (s.parent) {
      std::tie(ctx, cancel) = platform::WithTimeout(ctx, *s.parent);
      limit = *s.parent;
    }
    const auto start = Clock::now();
    auto [call, err] = client.InternalCall(ctx, d);
    outcome o;
    o.late = Clock::now() - (start + limit);
    if (cancel) cancel();
    if (!err) {
      o.code = 0;
      o.text = "OK";
      return o;
    }
    auto [st, found] = status::FromError(err);
    if (!found || !st) {
      o.text = "not a status: " + err.message();
      return o;
    }
    o.code = st->code;
    o.text = platform::Sprintf("%d %s", st->code, st->msg);
    return o;
  }

  // The channel's current transport connection, or none.
  std::shared_ptr<rpc::conn> Conn() {
    std::shared_ptr<netAddrConn> nc;
    {
      std::lock_guard<std::mutex> l(cc->mu);
      auto it = cc->infos.find(srv->addr);
      if (it != cc->infos.end() && it->second) nc = it->second->nc;
    }
    if (!nc || nc->rLock()) return nullptr;
    std::shared_ptr<rpc::conn> c = nc->conn;
    nc->rUnlock();
    return c;
  }

  // Pauses the server after making the connection's send buffer small, so
  // that a few KiB fill what would otherwise take megabytes.
  void Stall() {
    std::shared_ptr<rpc::conn> c = Conn();
    ASSERT_TRUE(c);
    auto fd = connfd::FromConn(c->socketConn());
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    sock = *fd;
    const int small = 16 << 10;
    ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    srv->Pause();
  }

  // Bytes the paused peer has not taken from the socket.
  int Unsent() {
    int n = 0;
    return ::ioctl(sock, SIOCOUTQ, &n) == 0 ? n : -1;
  }

  // Starts one caller whose request the socket cannot hold and waits until
  // the socket is full: every frame after it waits for room.
  void Fill(callers& c, int rounds, const std::atomic<bool>* more = nullptr) {
    c.Run(
        1, rounds, [this](int, int) { return Do({.bytes = 1 << 20}); }, more);
    ASSERT_TRUE(Eventually([&] { return Unsent() >= 16 << 10; }, seconds(10)))
        << "the socket never filled: " << Unsent();
  }

  // Waits for the callers. Past the limit the server is resumed, which lets
  // a call stuck on the paused peer go on, so that the test fails instead
  // of hanging.
  void AwaitCallers(callers& c, Clock::duration limit = kCallersLimit) {
    if (!c.WaitFor(limit)) {
      ADD_FAILURE() << c.Running() << " callers still in their calls after "
                    << std::chrono::duration_cast<seconds>(limit).count() << " s";
      srv->Resume();
    }
    c.Join();
  }

  // While `stalled` are in their calls on the paused peer, a fail-fast call
  // ends by its own deadline; then every stalled caller has ended at its
  // deadline (at least `atLeast` of them), and after the resume a call
  // succeeds on `before`: a frame cut off by its caller's deadline was
  // still finished, as the peer reads every frame whole.
  void ExpectDeadlinesThenRecovery(callers& stalled, size_t atLeast,
                                   const std::shared_ptr<rpc::conn>& before) {
    callers ff;
    ff.Run(1, 1, [this](int, int) { return Do({.failFast = true, .parent = seconds(1)}); });
    AwaitCallers(ff);
    AwaitCallers(stalled);
    ExpectEndedAtTheirDeadlines(stalled.Outcomes(), atLeast);
    ExpectEndedByTheirDeadlines(ff.Outcomes());
    srv->Resume();
    EXPECT_TRUE(Eventually([&] { return Do({}).code == 0; }, seconds(20)));
    EXPECT_EQ(Conn(), before);
  }

  std::unique_ptr<twoprocess::serverProcess> srv;
  std::shared_ptr<ClientConn> cc;
  Client client;
  int sock = -1;
};

TEST_F(StalledPeerTest, ManyCallersEndAtTheirDeadlines) {
  ASSERT_NO_FATAL_FAILURE(Start({}, seconds(2)));
  const std::shared_ptr<rpc::conn> before = Conn();
  ASSERT_NO_FATAL_FAILURE(Stall());
  callers all;
  ASSERT_NO_FATAL_FAILURE(Fill(all, 1));
  // Half of them end by the call's own deadline timer, half by the end of
  // the caller's context.
  all.Run(64, 1, [this](int i, int) {
    return Do({.parent = i % 2 ? std::optional<platform::Duration>(seconds(2)) : std::nullopt});
  });
  std::this_thread::sleep_for(milliseconds(500));
  ExpectDeadlinesThenRecovery(all, 65, before);
}

TEST_F(StalledPeerTest, OneCallerWithLargeRequests) {
  ASSERT_NO_FATAL_FAILURE(Start({}, seconds(2)));
  const std::shared_ptr<rpc::conn> before = Conn();
  ASSERT_NO_FATAL_FAILURE(Stall());
  callers one;
  // The first request is cut off by the full socket, the ones after it
  // never get a byte on the wire; the second ends by its caller's context.
  one.Run(1, 3, [this](int, int round) {
    return Do(
        {.bytes = 1 << 20,
         .parent = round == 1 ? std::optional<platform::Duration>(seconds(2)) : std::nullopt});
  });
  std::this_thread::sleep_for(milliseconds(2500));
  ExpectDeadlinesThenRecovery(one, 3, before);
}

TEST_F(StalledPeerTest, TimersAndHealthChecksGoOn) {
  // The server asks for a failure-detection delay of 2 s; the calls' own
  // deadlines come well before it, while their writes still wait.
  ASSERT_NO_FATAL_FAILURE(Start({"-hasfdd", "-fddms=2000"}, milliseconds(500)));
  std::shared_ptr<rpc::conn> c = Conn();
  ASSERT_TRUE(c);
  ASSERT_NO_FATAL_FAILURE(Stall());
  std::atomic<bool> more{true};
  callers all;
  ASSERT_NO_FATAL_FAILURE(Fill(all, 1, &more));
  all.Run(
      16, 1,
      [this](int i, int) {
        return Do({.parent = i % 2 ? std::optional<platform::Duration>(milliseconds(500))
                                   : std::nullopt});
      },
      &more);

  // An unrelated after-function every 100 ms, each of 50 ms.
  std::atomic<int64_t> worstProbeMs{0};
  std::atomic<int> probes{0};
  std::thread prober([&] {
    while (more.load()) {
      auto fired = std::make_shared<platform::Event>();
      const auto due = Clock::now() + milliseconds(50);
      platform::AfterFunc(milliseconds(50), [fired] { fired->Notify(); });
      platform::Select sel;
      bool ran = false;
      sel.Notified(*fired, [&] { ran = true; });
      sel.After(seconds(2), nullptr);
      sel.Run();
      const int64_t late =
          ran ? std::chrono::duration_cast<milliseconds>(Clock::now() - due).count() : 2000;
      worstProbeMs.store(std::max(worstProbeMs.load(), late));
      probes++;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });

  // The connection is declared dead at the first check at or after the
  // delay past the last read; checks are at most 1 s apart, with up to
  // 100 ms of jitter and 10 ms of rounding.
  status::StatusPtr dead;
  const bool declared = Eventually(
      [&] {
        dead = c->healthChecker.Status();
        return dead != nullptr;
      },
      seconds(10) * kSlowdown);
  const auto at = std::chrono::system_clock::now();
  // Calls go on a little while the channel redials the paused peer.
  std::this_thread::sleep_for(seconds(1));
  more.store(false);
  AwaitCallers(all);
  prober.join();

  ASSERT_TRUE(declared) << "the connection was never declared dead";
  EXPECT_EQ(dead->code, rpcstatus::kUnreachable);
  EXPECT_EQ(dead->msg.rfind("RPC connection timed out: FDD 2s, last read ", 0), 0u) << dead->msg;
  const std::chrono::system_clock::time_point lastRead(
      seconds(static_cast<int64_t>(c->rw->atomicLastRead.load())));
  const auto due = lastRead + seconds(2);
  EXPECT_GE(at, due);
  EXPECT_LE(at, due + milliseconds(1110) + kLate)
      << std::chrono::duration_cast<milliseconds>(at - due).count() << " ms after it was due";

  EXPECT_GE(probes.load(), 5);
  EXPECT_LE(worstProbeMs.load(), kTimerLate.count());
  ExpectEndedAtTheirDeadlines(all.Outcomes(), 17);
}

TEST_F(StalledPeerTest, AfterTheStallCallsSucceedAndNothingIsLeft) {
  ASSERT_NO_FATAL_FAILURE(Start({"-hasfdd", "-fddms=2000"}, milliseconds(500)));
  const int threads = Entries("/proc/self/task");
  const int fds = Entries("/proc/self/fd");
  std::shared_ptr<rpc::conn> c = Conn();
  ASSERT_TRUE(c);
  ASSERT_NO_FATAL_FAILURE(Stall());
  std::atomic<bool> more{true};
  callers all;
  ASSERT_NO_FATAL_FAILURE(Fill(all, 1, &more));
  all.Run(
      8, 1, [this](int, int) { return Do({}); }, &more);
  EXPECT_TRUE(Eventually([&] { return c->healthChecker.Status() != nullptr; }, seconds(10)));
  // With the connection gone and the redial waiting for the paused peer, a
  // fail-fast call fails at once.
  const outcome ff = Do({.failFast = true, .parent = seconds(2)});
  EXPECT_EQ(ff.code, rpcstatus::kUnreachable) << ff.text;
  EXPECT_LE(ff.late, -seconds(2) + kLate) << ff.text;
  more.store(false);
  AwaitCallers(all);
  ExpectEndedAtTheirDeadlines(all.Outcomes(), 9);
  c.reset();

  // The dial the channel started meanwhile finishes once the peer reads.
  srv->Resume();
  EXPECT_TRUE(Eventually([&] { return Do({}).code == 0; }, seconds(20)));
  // Threads that finished a job linger 10 s for the next one.
  EXPECT_TRUE(Eventually(
      [&] { return Entries("/proc/self/task") <= threads && Entries("/proc/self/fd") <= fds; },
      seconds(30)))
      << "threads " << Entries("/proc/self/task") << " (were " << threads << "), descriptors "
      << Entries("/proc/self/fd") << " (were " << fds << ")";
}

}  // namespace
}  // namespace zb::rpc
