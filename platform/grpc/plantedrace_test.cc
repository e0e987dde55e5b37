// The race detector's suppression file must never hide a race of ours, not
// even one inside a gRPC reaction, where gRPC's own frames sit under ours.
// Each case re-runs this binary with the project's suppression file, plants
// one unsynchronised write pair in code of ours (a reaction, a completion,
// two plain threads) and expects the detector to report it, naming that
// code, and to fail the child. Built only for ThreadSanitizer builds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/client_callback.h>
#include <gtest/gtest.h>

extern "C" char** environ;

namespace {

constexpr const char* kCaseVar = "ZB_PLANTED_RACE";
constexpr int kReportExit = 66;

// The planted pair: one write in the reaction, one on the test's thread.
// The flag is relaxed on purpose: it orders nothing for the detector, so
// the two writes stay unordered for it however the threads actually ran.
// Volatile: a variable never read would lose its writes to the optimiser.
volatile int planted = 0;
std::atomic<bool> reacted{false};

void WriteFromReaction() {
  planted = 1;
  reacted.store(true, std::memory_order_relaxed);
}

void WriteAfterReaction() {
  // Spinning, not sleeping: the sooner the second write follows, the surer
  // the detector still holds the first one's stack.
  while (!reacted.load(std::memory_order_relaxed)) std::this_thread::yield();
  planted = 2;
}

grpc::ByteBuffer Bytes(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

// Echoes each request once and plants its write when the request arrives.
class EchoReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit EchoReactor(bool plant) : plant_(plant) { StartRead(&in_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    if (plant_) WriteFromReaction();
    out_ = in_;
    StartWrite(&out_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartRead(&in_);
  }
  void OnDone() override { delete this; }

 private:
  const bool plant_;
  grpc::ByteBuffer in_, out_;
};

class EchoService final : public grpc::CallbackGenericService {
 public:
  explicit EchoService(bool plant) : plant_(plant) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new EchoReactor(plant_);
  }

 private:
  const bool plant_;
};

struct Loopback {
  explicit Loopback(bool plant_in_server) : service(plant_in_server) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterCallbackGenericService(&service);
    server = b.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  grpc::InsecureChannelCredentials());
    stub = std::make_unique<grpc::GenericStub>(channel);
  }
  ~Loopback() { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  int port = 0;
  EchoService service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
};

// A unary call through the generic stub; `plant` in its completion.
void Unary(Loopback& lb, bool plant) {
  grpc::ClientContext cc;
  grpc::ByteBuffer req = Bytes("x"), resp;
  std::atomic<bool> done{false};
  lb.stub->UnaryCall(&cc, "/planted.Echo/Call", grpc::StubOptions(), &req, &resp,
                     [&](grpc::Status) {
                       if (plant) WriteFromReaction();
                       done.store(true);
                     });
  if (plant) WriteAfterReaction();
  while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The tool's stream shape: one request, then reads until the end; the
// write is planted in the client's OnReadDone.
class TailReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  void Start(grpc::GenericStub& stub) {
    stub.PrepareBidiStreamingCall(&cc_, "/planted.Echo/Tail", grpc::StubOptions(), this);
    req_ = Bytes("x");
    StartWrite(&req_);
    StartRead(&resp_);
    StartCall();
  }
  void OnWriteDone(bool) override { StartWritesDone(); }
  void OnReadDone(bool ok) override {
    if (ok) {
      WriteFromReaction();
      StartRead(&resp_);
    }
  }
  void OnDone(const grpc::Status&) override { done_.store(true); }
  void Wait() {
    while (!done_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  grpc::ClientContext cc_;
  grpc::ByteBuffer req_, resp_;
  std::atomic<bool> done_{false};
};

// Runs one planted case; in the child only.
void RunCase(const std::string& which) {
  if (which == "server-reaction") {
    // The other write is on a thread that does no I/O: the reply's way back
    // to the client orders nothing for it.
    Loopback lb(true);
    std::thread other(WriteAfterReaction);
    Unary(lb, false);
    other.join();
  } else if (which == "client-completion") {
    Loopback lb(false);
    Unary(lb, true);
  } else if (which == "client-stream-read") {
    Loopback lb(false);
    TailReactor r;
    r.Start(*lb.stub);
    WriteAfterReaction();
    r.Wait();
  } else if (which == "plain") {
    std::thread t(WriteFromReaction);
    WriteAfterReaction();
    t.join();
  } else if (which == "status-assignment") {
    // Two threads of ours assigning one status, gRPC's type or not.
    grpc::Status s;
    std::thread a([&] { s = grpc::Status(grpc::StatusCode::CANCELLED, "a"); });
    std::thread b([&] { s = grpc::Status(grpc::StatusCode::UNKNOWN, "b"); });
    a.join();
    b.join();
  } else {
    ADD_FAILURE() << "no case " << which;
  }
}

struct Child {
  int code = -1;  // the exit status, or -1 when killed
  std::string err;
};

// This binary again, with only `which` and the suppression file set.
Child RunChild(const std::string& which) {
  int pipefd[2];
  EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {
      std::string(kCaseVar) + "=" + which,
      "TSAN_OPTIONS=halt_on_error=0:history_size=7:exitcode=" + std::to_string(kReportExit) +
          ":suppressions=" + ZB_TSAN_SUPPRESSIONS,
  };
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TEST_TMPDIR=", 12) == 0 ||
        std::strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0) {
      env.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=PlantedRaceChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  Child c;
  if (rc != 0) {
    ::close(pipefd[0]);
    ADD_FAILURE() << "cannot start the child: " << std::strerror(rc);
    return c;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c.err.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) c.code = WEXITSTATUS(status);
  return c;
}

TEST(PlantedRaceChild, Run) {
  const char* which = std::getenv(kCaseVar);
  if (which == nullptr) GTEST_SKIP() << "runs only as the planted-race test's child";
  RunCase(which);
}

// Whether one data race report of `err` names both `a` and `b`.
bool OneReportNames(const std::string& err, const std::string& a, const std::string& b) {
  const std::string start = "WARNING: ThreadSanitizer: data race";
  for (size_t at = err.find(start); at != std::string::npos; at = err.find(start, at + 1)) {
    size_t end = err.find("SUMMARY: ThreadSanitizer", at);
    const std::string report = err.substr(at, end == std::string::npos ? end : end - at);
    if (report.find(a) != std::string::npos && report.find(b) != std::string::npos) return true;
  }
  return false;
}

TEST(PlantedRaceTest, EveryPlantedRaceIsReportedThroughTheSuppressions) {
  const std::string global = "Location is global '(anonymous namespace)::planted'";
  struct Case {
    std::string which;
    std::string what, where;  // the report must name both
  } cases[] = {
      // Plain threads first: the planted pair itself is seen.
      {"plain", global, "WriteFromReaction"},
      {"server-reaction", global, "OnReadDone"},
      {"client-completion", global, "Unary(Loopback&, bool)::<lambda(grpc::Status)>"},
      {"client-stream-read", global, "OnReadDone"},
      {"status-assignment", "grpc::Status::operator=", "RunCase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    Child child = RunChild(c.which);
    EXPECT_EQ(child.code, kReportExit) << child.err;
    EXPECT_TRUE(OneReportNames(child.err, c.what, c.where)) << child.err;
  }
}

}  // namespace
