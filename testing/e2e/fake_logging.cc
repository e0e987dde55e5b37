/*
 * Plays a fixed list of steps to each tail call and logs what the client sent. A stream
 * interceptor leaves the method path in a thread-local string, then the handler opens a call
 * record, copies the script, waits for the first request and runs the steps. Handlers and the
 * waiting test threads meet in State, whose mutex guards the script and the records and whose
 * condition variable announces changes. SetScript has to come before the call it is meant for.
 */
#include "testing/e2e/fake_logging.h"

#include <grpcpp/security/server_credentials.h>

#include <thread>

#include "api/zunderby/logging/v2/loggingpb/logging_server.h"
#include "platform/error.h"
#include "platform/grpc/server.h"

namespace zb::e2e {

using platform::Error;
using platform::Result;
namespace logv2 = ::zunderby::logging::v2;

TailStep TailStep::Send(logv2::TailLogEntriesResponse r, int64_t count) {
  TailStep s;
  s.kind = Kind::kSend;
  s.response = std::move(r);
  s.count = count;
  return s;
}
TailStep TailStep::Sleep(std::chrono::milliseconds d) {
  TailStep s;
  s.kind = Kind::kSleep;
  s.pause = d;
  return s;
}
TailStep TailStep::EndInOrder() {
  TailStep s;
  s.kind = Kind::kEnd;
  return s;
}
// Passing kOK here ends the call in order, and Run then drops the message.
TailStep TailStep::EndWithError(rpcstack::Code code, std::string message) {
  TailStep s;
  s.kind = Kind::kEnd;
  s.code = code;
  s.message = std::move(message);
  return s;
}

namespace {
// The path of the call this task is serving, set by the interceptor.
std::string& thread_local_path() {
  // One string per thread keeps calls served at the same time from overwriting each other's path.
  // This works because interceptor and handler run on the same thread.
  thread_local std::string path;
  return path;
}
}  // namespace

struct FakeLoggingService::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<TailStep> script;
  // Records are only appended, so an index stays valid for a handler's whole life, while a
  // reference could dangle once the vector grows.
  std::vector<TailCall> calls;
  std::string pending_path;  // set by the interceptor just before the handler

  Error Serve(loggingpb::LoggingServiceV2_TailLogEntriesServer& stream, std::string path) {
    size_t idx;
    std::vector<TailStep> steps;
    {
      std::lock_guard<std::mutex> l(mu);
      idx = calls.size();
      TailCall c;
      c.path = std::move(path);
      if (const rpcstack::Metadata* md = rpcstack::FromIncomingContext(stream.Context())) {
        c.metadata = *md;
      }
      calls.push_back(std::move(c));
      // Run works on this copy without the lock, so a later SetScript affects new calls but not
      // this one.
      steps = script;
      cv.notify_all();
    }
    // The tool sends its one request right after opening the stream.
    auto first = stream.Recv();
    if (!first.ok()) {
      Record(idx, first.error());
      return Error();
    }
    // The request is recorded before any step runs, so a client that has seen a response can rely
    // on its request being in Calls().
    Record(idx, **first);
    Error result = Run(stream, steps, idx);
    std::lock_guard<std::mutex> l(mu);
    calls[idx].ended = true;
    cv.notify_all();
    return result;
  }

  void Record(size_t idx, const logv2::TailLogEntriesRequest& req) {
    std::lock_guard<std::mutex> l(mu);
    calls[idx].requests.push_back(req);
    cv.notify_all();
  }
  void Record(size_t idx, const Error& recv_err) {
    std::lock_guard<std::mutex> l(mu);
    // Only an end-of-stream counts as a half-close. A cancelled call leaves this false, and
    // WaitForClientEnd then depends on `ended`.
    calls[idx].half_closed = recv_err.Is(platform::ErrEOF());
    cv.notify_all();
  }

  // Runs the steps; a kEnd step's result ends the call. Without one the
  // call stays open until the client (or Stop) ends it.
  Error Run(loggingpb::LoggingServiceV2_TailLogEntriesServer& stream,
            const std::vector<TailStep>& steps, size_t idx) {
    for (const TailStep& s : steps) {
      switch (s.kind) {
        case TailStep::Kind::kSend:
          for (int64_t i = 0; i < s.count; ++i) {
            // A true Error means the send failed, so the rest of the script is dropped. A count of
            // zero or less sends nothing.
            if (stream.Send(s.response)) return platform::ErrCanceled();
          }
          break;
        case TailStep::Kind::kSleep:
          // A true result means the call ended during the pause, so a long sleep doesn't hold up
          // Stop.
          if (stream.Context()->WaitFor(s.pause)) return platform::ErrCanceled();
          break;
        case TailStep::Kind::kEnd:
          // The call is over for the client; let the wait below pass.
          return s.code == rpcstack::Code::kOK ? Error()
                                               : rpcstack::NewStatusError(s.code, s.message);
      }
    }
    // Hold the call open, noting further requests and the half-close, until
    // the client cancels it or the service stops.
    for (;;) {
      auto req = stream.Recv();
      if (!req.ok()) {
        Record(idx, req.error());
        break;
      }
      Record(idx, **req);
    }
    // After a half-close, Recv has nothing more to give but the client can still be reading.
    // Waiting on the context keeps the call open until it is cancelled; returning here would end
    // it at once.
    stream.Context()->Wait();
    return platform::ErrCanceled();
  }
};

FakeLoggingService::FakeLoggingService() : state_(std::make_shared<State>()) {}

FakeLoggingService::~FakeLoggingService() { Stop(); }

void FakeLoggingService::SetScript(std::vector<TailStep> steps) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->script = std::move(steps);
}

Result<int> FakeLoggingService::Start(const KeyPair& cert) { return StartWith(true, &cert); }
Result<int> FakeLoggingService::StartInsecure() { return StartWith(false, nullptr); }

// `cert` is read only when `tls` is true, so the plain-text path may pass null. Its PEM strings
// are copied into the credentials options, so the pair need not outlive this call.
Result<int> FakeLoggingService::StartWith(bool tls, const KeyPair* cert) {
  std::shared_ptr<State> st = state_;
  rpcstack::ServerOptions opts;
  // The handler learns its path from the interceptor, which runs on the
  // call's own task just before it.
  opts.stream_interceptor = [](rpcstack::Service* srv, rpcstack::ServerStream& stream,
                               const rpcstack::StreamServerInfo& info,
                               const rpcstack::StreamHandler& handler) {
    thread_local_path() = info.full_method;
    return handler(srv, stream);
  };
  server_ = std::make_unique<rpcstack::Server>(std::move(opts));
  auto impl = std::make_shared<loggingpb::UnimplementedLoggingServiceV2Server>();
  Error err = impl->SetMethodHandler(
      "TailLogEntries",
      loggingpb::TailLogEntriesFunc([st](loggingpb::LoggingServiceV2_TailLogEntriesServer& s) {
        return st->Serve(s, thread_local_path());
      }));
  if (err) return err;
  server_->RegisterService(loggingpb::defaultLoggingServiceV2Desc(), impl);
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (tls) {
    grpc::SslServerCredentialsOptions o;
    // The pair takes the private key first and the certificate second.
    o.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
    creds = grpc::SslServerCredentials(o);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  return server_->Start("127.0.0.1:0", creds);
}

void FakeLoggingService::Stop() {
  // Before the first start there is no server, and the destructor still comes through here.
  if (server_) server_->Stop(std::chrono::milliseconds(0));
}

std::vector<TailCall> FakeLoggingService::Calls() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->calls;
}

bool FakeLoggingService::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(state_->mu);
  // The predicate is tested before sleeping, so calls that arrived earlier count. On timeout the
  // result is its last value.
  return state_->cv.wait_for(l, timeout, [&] { return state_->calls.size() >= n; });
}

bool FakeLoggingService::WaitForClientEnd(size_t i, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] {
    // The size test comes first because call `i` may not exist yet: for i = 0 at least one record
    // is needed before calls[0] can be read.
    return state_->calls.size() > i && (state_->calls[i].half_closed || state_->calls[i].ended);
  });
}

}  // namespace zb::e2e
