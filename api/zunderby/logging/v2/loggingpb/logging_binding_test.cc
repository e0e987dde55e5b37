
/*
 * Exercises the logging service's client stub, server hooks and handler-map server at three
 * levels: over a loopback gRPC server, directly through the service description, and against
 * scripted fakes that record what they are asked to do. kMethods and Callers() drive the tests
 * that cover the whole method set: one gives the order, the other the call for a name. In the
 * fixture tests handlers are set on srv_, the service is registered, Start() dials the chosen
 * port, and calls go through client_ or channel_. Handlers run on server threads there, so what
 * they write for a test body to read is guarded by a mutex.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include "api/zunderby/logging/v2/loggingpb/logging_client.h"
#include "api/zunderby/logging/v2/loggingpb/logging_server.h"
#include "platform/grpc/client.h"
#include "platform/grpc/server.h"
#include "platform/gzip.h"
#include "platform/prototext/codec.h"
#include "testing/capturing_registrar.h"
#include "zunderby/rpc/error_details.pb.h"
#include "zunderby/rpc/status.pb.h"

namespace zb::loggingpb {
namespace {

using platform::ContextPtr;
using platform::Error;
using platform::Result;
using rpcstack::Code;
using rpcstack::CodeOf;
using rpcstack::StatusFromError;
using namespace std::chrono_literals;

// The order matters: PathsAndStreamEntries calls the methods in this order and expects the
// recorded paths, and the stream names among them, in the same order. A name added here needs an
// entry in Callers() too, because the tests look it up with at(), which throws for a missing key.
constexpr const char* kMethods[] = {"DeleteLog",
                                    "WriteLogEntries",
                                    "ListLogEntries",
                                    "ListLogViews",
                                    "ReadLogEntries",
                                    "ReadLogEntriesLegacy",
                                    "StreamingListLogEntries",
                                    "AggregateLogs",
                                    "ListMonitoredResourceDescriptors",
                                    "ListLogs",
                                    "ListResourceKeys",
                                    "ListResourceValues",
                                    "TailLogEntries"};

// Calls one method through the client and gives the call's error: for
// streams, the error of the first receive after any sending is done.
using Caller = std::function<Error(LoggingServiceV2Client&, ContextPtr)>;

// Drops the value and keeps the outcome, so unary calls and stream receives with different
// response types can share one Caller signature. Success becomes an empty Error, which tests as
// false.
template <class T>
Error ErrOf(const Typed<T>& r) {
  return r.ok() ? Error() : r.error();
}

// An open failure is returned as it is; otherwise the outcome of one receive is. The receive is
// needed because a stream can open well and still carry the server's failure, as
// HandlerStatusAndDetailsReachTheClient shows.
template <class S>
Error FirstRecv(Typed<S> s) {
  if (!s.ok()) return s.error();
  return ErrOf((*s)->Recv());
}

// Built once on first use and left allocated, so no destructor runs at exit. The map sorts by
// name, which is not the schema order, so tests walk kMethods and look each name up here instead
// of iterating over the map.
const std::map<std::string, Caller>& Callers() {
  static const auto* m = new std::map<std::string, Caller>{
      {"DeleteLog",
       [](LoggingServiceV2Client& c, ContextPtr ctx) { return ErrOf(c.DeleteLog(ctx, {})); }},
      {"WriteLogEntries",
       [](LoggingServiceV2Client& c, ContextPtr ctx) { return ErrOf(c.WriteLogEntries(ctx, {})); }},
      {"ListLogEntries",
       [](LoggingServiceV2Client& c, ContextPtr ctx) { return ErrOf(c.ListLogEntries(ctx, {})); }},
      {"ListLogViews",
       [](LoggingServiceV2Client& c, ContextPtr ctx) { return ErrOf(c.ListLogViews(ctx, {})); }},
      {"ReadLogEntries", [](LoggingServiceV2Client& c,
                            ContextPtr ctx) { return FirstRecv(c.ReadLogEntries(ctx, {})); }},
      {"ReadLogEntriesLegacy",
       [](LoggingServiceV2Client& c, ContextPtr ctx) {
         return FirstRecv(c.ReadLogEntriesLegacy(ctx, {}));
       }},
      {"StreamingListLogEntries",
       [](LoggingServiceV2Client& c, ContextPtr ctx) {
         // Opening this call takes no request, unlike the server streams above. The handler from
         // SetAll receives before it answers, so without the explicit send below both sides would
         // wait for each other.
         auto s = c.StreamingListLogEntries(ctx);
         if (!s.ok()) return s.error();
         // A send on a call that has already ended gives end of stream;
         // the call's status is what the next receive reports.
         if (Error e = (*s)->Send({}); e && !e.Is(platform::ErrEOF())) return e;
         return ErrOf((*s)->Recv());
       }},
      {"AggregateLogs", [](LoggingServiceV2Client& c,
                           ContextPtr ctx) { return FirstRecv(c.AggregateLogs(ctx, {})); }},
      {"ListMonitoredResourceDescriptors",
       [](LoggingServiceV2Client& c, ContextPtr ctx) {
         return ErrOf(c.ListMonitoredResourceDescriptors(ctx, {}));
       }},
      {"ListLogs",
       [](LoggingServiceV2Client& c, ContextPtr ctx) { return ErrOf(c.ListLogs(ctx, {})); }},
      {"ListResourceKeys", [](LoggingServiceV2Client& c,
                              ContextPtr ctx) { return ErrOf(c.ListResourceKeys(ctx, {})); }},
      {"ListResourceValues", [](LoggingServiceV2Client& c,
                                ContextPtr ctx) { return ErrOf(c.ListResourceValues(ctx, {})); }},
      {"TailLogEntries",
       [](LoggingServiceV2Client& c, ContextPtr ctx) {
         // Same sequence as StreamingListLogEntries: open, send one request, then let the receive
         // report the call's status.
         auto s = c.TailLogEntries(ctx);
         if (!s.ok()) return s.error();
         // A send on a call that has already ended gives end of stream;
         // the call's status is what the next receive reports.
         if (Error e = (*s)->Send({}); e && !e.Is(platform::ErrEOF())) return e;
         return ErrOf((*s)->Recv());
       }},
  };
  return *m;
}

// Sets every method of `srv` to a function that records its name and answers
// with one message.
void SetAll(UnimplementedLoggingServiceV2Server& srv, std::function<void(std::string)> seen) {
  // ASSERT_FALSE needs a function that returns void and leaves only that function. A refused
  // handler is therefore recorded as a failure while SetAll goes on to set the remaining methods.
  auto ok = [](Error e) { ASSERT_FALSE(e) << e.message(); };
  // Each function captures `seen` by value because it is stored in the server and runs after
  // SetAll has returned. The wrapper type must belong to the named method, or SetMethodHandler
  // refuses it.
  ok(srv.SetMethodHandler(
      "DeleteLog", DeleteLogFunc([seen](ContextPtr, const logv2::DeleteLogRequest&) {
        seen("DeleteLog");
        return Typed<google::protobuf::Empty>(std::make_unique<google::protobuf::Empty>());
      })));
  ok(srv.SetMethodHandler(
      "WriteLogEntries",
      WriteLogEntriesFunc([seen](ContextPtr, const logv2::WriteLogEntriesRequest&) {
        seen("WriteLogEntries");
        return Typed<logv2::WriteLogEntriesResponse>(
            std::make_unique<logv2::WriteLogEntriesResponse>());
      })));
  ok(srv.SetMethodHandler(
      "ListLogEntries", ListLogEntriesFunc([seen](ContextPtr, const logv2::ListLogEntriesRequest&) {
        seen("ListLogEntries");
        return Typed<logv2::ListLogEntriesResponse>(
            std::make_unique<logv2::ListLogEntriesResponse>());
      })));
  ok(srv.SetMethodHandler(
      "ListLogViews", ListLogViewsFunc([seen](ContextPtr, const logv2::ListLogViewsRequest&) {
        seen("ListLogViews");
        return Typed<logv2::ListLogViewsResponse>(std::make_unique<logv2::ListLogViewsResponse>());
      })));
  // In a server stream the request has already been received when the function starts, so it can
  // answer at once. Returning the result of Send ends the call: an empty Error closes it normally,
  // a failed send becomes the call's error.
  ok(srv.SetMethodHandler("ReadLogEntries",
                          ReadLogEntriesFunc([seen](const logv2::ReadLogEntriesRequest&,
                                                    LoggingServiceV2_ReadLogEntriesServer& st) {
                            seen("ReadLogEntries");
                            return st.Send({});
                          })));
  ok(srv.SetMethodHandler(
      "ReadLogEntriesLegacy",
      ReadLogEntriesLegacyFunc([seen](const logv2::ReadLogEntriesRequest&,
                                      LoggingServiceV2_ReadLogEntriesLegacyServer& st) {
        seen("ReadLogEntriesLegacy");
        return st.Send({});
      })));
  // With a client stream the function has to receive the request itself. The name is recorded
  // first, so a call counts as having arrived even when that receive fails.
  ok(srv.SetMethodHandler(
      "StreamingListLogEntries",
      StreamingListLogEntriesFunc([seen](LoggingServiceV2_StreamingListLogEntriesServer& st) {
        seen("StreamingListLogEntries");
        auto r = st.Recv();
        if (!r.ok()) return r.error();
        return st.Send({});
      })));
  ok(srv.SetMethodHandler("AggregateLogs",
                          AggregateLogsFunc([seen](const logv2::AggregateLogsRequest&,
                                                   LoggingServiceV2_AggregateLogsServer& st) {
                            seen("AggregateLogs");
                            return st.Send({});
                          })));
  ok(srv.SetMethodHandler(
      "ListMonitoredResourceDescriptors",
      ListMonitoredResourceDescriptorsFunc(
          [seen](ContextPtr, const logv2::ListMonitoredResourceDescriptorsRequest&) {
            seen("ListMonitoredResourceDescriptors");
            return Typed<logv2::ListMonitoredResourceDescriptorsResponse>(
                std::make_unique<logv2::ListMonitoredResourceDescriptorsResponse>());
          })));
  ok(srv.SetMethodHandler(
      "ListLogs", ListLogsFunc([seen](ContextPtr, const logv2::ListLogsRequest&) {
        seen("ListLogs");
        return Typed<logv2::ListLogsResponse>(std::make_unique<logv2::ListLogsResponse>());
      })));
  ok(srv.SetMethodHandler(
      "ListResourceKeys",
      ListResourceKeysFunc([seen](ContextPtr, const logv2::ListResourceKeysRequest&) {
        seen("ListResourceKeys");
        return Typed<logv2::ListResourceKeysResponse>(
            std::make_unique<logv2::ListResourceKeysResponse>());
      })));
  ok(srv.SetMethodHandler(
      "ListResourceValues",
      ListResourceValuesFunc([seen](ContextPtr, const logv2::ListResourceValuesRequest&) {
        seen("ListResourceValues");
        return Typed<logv2::ListResourceValuesResponse>(
            std::make_unique<logv2::ListResourceValuesResponse>());
      })));
  ok(srv.SetMethodHandler("TailLogEntries",
                          TailLogEntriesFunc([seen](LoggingServiceV2_TailLogEntriesServer& st) {
                            seen("TailLogEntries");
                            auto r = st.Recv();
                            if (!r.ok()) return r.error();
                            return st.Send({});
                          })));
}

// --- Against an in-process server ---------------------------------------------

class LoggingBindingTest : public ::testing::Test {
 protected:
  // Serves `srv` under the default name through the RPC stack's table.
  void Serve(std::shared_ptr<rpcstack::UnimplementedService> srv,
             rpcstack::ServerOptions opts = {}) {
    // The options are moved into the server, so interceptors have to be in them before this point.
    server_ = std::make_unique<rpcstack::Server>(std::move(opts));
    // Looking the service up by name and registering through the entry tests the table as well as
    // the binding. A missing entry ends Serve() here, before anything is started, but does not end
    // the calling test.
    auto entry = rpcstack::LookupUnimplementedService(kLoggingServiceV2Name);
    ASSERT_TRUE(entry);
    entry->register_default(*server_, std::move(srv));
    Start();
  }
  void Start() {
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    // The port that Start returns is the one dialled below.
    auto port = server_->Start("127.0.0.1:0", grpc::InsecureServerCredentials());
    ASSERT_TRUE(port.ok()) << port.error().message();
    auto ch = rpcstack::Channel::Dial("127.0.0.1:" + std::to_string(*port),
                                      grpc::InsecureChannelCredentials());
    ASSERT_TRUE(ch.ok());
    // The channel is kept beside the client because RenamedServiceAnswersOnItsOwnPath calls raw
    // paths that the client stub does not use.
    channel_ = *ch;
    client_ = NewLoggingServiceV2Client(channel_);
  }
  // Runs after the test body, whose locals are gone by then. A handler that captures such locals
  // by reference must therefore have finished when the body ends. The client and channel are let
  // go before the server stops, and the check covers a test that ends before a server exists.
  void TearDown() override {
    client_.reset();
    channel_.reset();
    if (server_) server_->Stop(100ms);
  }

  // Shared between the fixture and the server, so a test sets functions on the same object that
  // answers the calls.
  std::shared_ptr<UnimplementedLoggingServiceV2Server> srv_ =
      std::make_shared<UnimplementedLoggingServiceV2Server>();
  std::unique_ptr<rpcstack::Server> server_;
  std::shared_ptr<rpcstack::Channel> channel_;
  std::unique_ptr<LoggingServiceV2Client> client_;
};

// The handler reports two points, entered and request received, so the test can tell an opened
// call from one that has been sent a request.
TEST_F(LoggingBindingTest, TailSendsOneRequestAndReceivesUntilEOF) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, received = false;
  std::string filter;
  ASSERT_FALSE(srv_->SetMethodHandler(
      "TailLogEntries", TailLogEntriesFunc([&](LoggingServiceV2_TailLogEntriesServer& st) -> Error {
        {
          // The lock is held just for the flag. Keeping it across the Recv below would stop the
          // test thread from checking the flags, and so from sending the request that Recv waits
          // for.
          std::lock_guard<std::mutex> l(mu);
          started = true;
          cv.notify_all();
        }
        auto req = st.Recv();
        if (!req.ok()) return req.error();
        {
          std::lock_guard<std::mutex> l(mu);
          received = true;
          filter = (*req)->filter();
        }
        // Two messages with different ids let the client side show that a later receive does not
        // overwrite an earlier result.
        for (const char* id : {"first", "second"}) {
          logv2::TailLogEntriesResponse r;
          r.add_entries()->set_insert_id(id);
          if (Error e = st.Send(r)) return e;
        }
        // An empty Error finishes the call normally, which the client sees as ErrEOF on its third
        // receive.
        return {};
      })));
  Serve(srv_);

  auto tail = client_->TailLogEntries(platform::Background());
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  {
    // The call is open on the server and nothing has been sent.
    std::unique_lock<std::mutex> l(mu);
    // The predicate covers a handler that set the flag before this wait began, when the
    // notification would otherwise be missed. The timeout turns a call that never reaches the
    // server into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return started; }));
    // No race here: the request is sent further down, so `received` cannot be true yet unless
    // opening the call had sent something itself.
    EXPECT_FALSE(received);
  }
  logv2::TailLogEntriesRequest req;
  req.add_resource_names("projects/p");
  req.set_filter("severity>=ERROR");
  ASSERT_FALSE((*tail)->Send(req));

  // Both results are held before either is inspected; comparing `first` right after its own
  // receive would not notice a reused message.
  auto first = (*tail)->Recv();
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = (*tail)->Recv();
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Each Recv gives its own message; the earlier one is unchanged.
  EXPECT_EQ((*first)->entries(0).insert_id(), "first");
  EXPECT_EQ((*second)->entries(0).insert_id(), "second");
  auto end = (*tail)->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), platform::ErrEOF());
  // `filter` was written on a server thread, so it is read under the same mutex.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(filter, "severity>=ERROR");
}

TEST_F(LoggingBindingTest, EveryMethodReachesItsHandler) {
  std::mutex mu;
  // A multiset keeps repeats, so a method whose handler ran twice gives a count of 2 and fails,
  // where a set would hide it.
  std::multiset<std::string> seen;
  SetAll(*srv_, [&](std::string name) {
    std::lock_guard<std::mutex> l(mu);
    seen.insert(std::move(name));
  });
  Serve(srv_);
  // Catches a method added to or dropped from Callers() alone; the loop below would not notice an
  // extra entry.
  ASSERT_EQ(Callers().size(), 13u);
  for (const char* m : kMethods) {
    Error err = Callers().at(m)(*client_, platform::Background());
    EXPECT_FALSE(err) << m << ": " << err.message();
    // Taken after the call has returned, since the handler needs the same mutex to record its
    // name. It records before it answers, so a call that succeeded is already in the set.
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(seen.count(m), 1u) << m;
  }
}

// With no functions set, unary and streaming calls must give the same status. For DeleteLog the
// message is: method "DeleteLog" not implemented. The two bidirectional callers may find the call
// already ended when they send, which is why they let ErrEOF from Send pass and take the status
// from the receive.
TEST_F(LoggingBindingTest, MethodsWithoutFunctionsAnswerUnimplemented) {
  Serve(srv_);
  for (const char* m : kMethods) {
    Error err = Callers().at(m)(*client_, platform::Background());
    EXPECT_EQ(
        StatusFromError(err),
        rpcstack::Status(Code::kUnimplemented, std::string("method \"") + m + "\" not implemented"))
        << m;
  }
}

// Builds the marshaled status that travels as the error's details: an outer status with one packed
// ErrorInfo inside.
std::string DetailsWithErrorInfo() {
  zunderby::rpc::ErrorInfo info;
  info.set_reason("RATE_LIMIT_EXCEEDED");
  info.set_domain("logging.zunderbyapis.com");
  (*info.mutable_metadata())["quota"] = "tail";
  zunderby::rpc::Status st;
  // 8 is the gRPC number for RESOURCE_EXHAUSTED, the same code and message that the test gives to
  // NewStatusError.
  st.set_code(8);
  st.set_message("slow down");
  st.add_details()->PackFrom(info);
  return *prototext::Marshal(st);
}

TEST_F(LoggingBindingTest, HandlerStatusAndDetailsReachTheClient) {
  const std::string details = DetailsWithErrorInfo();
  // Both handlers capture this one Error by reference, so the streaming and the unary call are
  // checked against the same failure.
  const Error failure = rpcstack::NewStatusError(Code::kResourceExhausted, "slow down", details);
  ASSERT_FALSE(srv_->SetMethodHandler(
      "TailLogEntries",
      TailLogEntriesFunc([&](LoggingServiceV2_TailLogEntriesServer&) { return failure; })));
  // The explicit return type is needed: from `return failure` alone the lambda would be deduced to
  // return Error, not the Typed result the handler needs.
  ASSERT_FALSE(srv_->SetMethodHandler(
      "ListLogs", ListLogsFunc([&](ContextPtr, const logv2::ListLogsRequest&)
                                   -> Typed<logv2::ListLogsResponse> { return failure; })));
  Serve(srv_);

  auto tail = client_->TailLogEntries(platform::Background());
  ASSERT_TRUE(tail.ok());  // the server's error arrives on receive
  auto r = (*tail)->Recv();
  ASSERT_FALSE(r.ok());
  auto list = client_->ListLogs(platform::Background(), {});
  ASSERT_FALSE(list.ok());
  // The unary call fails directly and the stream fails on its first receive, yet code, message and
  // details must be equal in both. The details are then unpacked to show that they arrive as a
  // readable message, not just as an equal string.
  for (const Error& err : {r.error(), list.error()}) {
    rpcstack::Status s = StatusFromError(err);
    EXPECT_EQ(s, rpcstack::Status(Code::kResourceExhausted, "slow down", details));
    zunderby::rpc::Status parsed;
    ASSERT_FALSE(prototext::Unmarshal(s.details(), &parsed));
    ASSERT_EQ(parsed.details_size(), 1);
    zunderby::rpc::ErrorInfo info;
    ASSERT_TRUE(parsed.details(0).UnpackTo(&info));
    EXPECT_EQ(info.reason(), "RATE_LIMIT_EXCEEDED");
    EXPECT_EQ(info.metadata().at("quota"), "tail");
  }
}

// --- Registration under another name -------------------------------------------

std::string Gunzip(const std::string& in) {
  // A registered file is small; the bound only guards the test.
  zb::platform::Result<std::string> out = zb::platform::GzipDecompress(in, 1 << 24);
  EXPECT_TRUE(out.ok()) << out.error().message();
  // The failure has been recorded above; the empty string lets the caller go on without reading
  // the value of a failed result.
  return out.ok() ? *out : std::string();
}

using testutil::CapturingRegistrar;

TEST(RenamedRegistrationTest, DescribesTheServiceUnderTheNewName) {
  const auto* original = google::protobuf::DescriptorPool::generated_pool()
                             ->FindFileByName(kLoggingProtoPath)
                             ->FindServiceByName("LoggingServiceV2");
  ASSERT_NE(original, nullptr);
  // The new name is split at its last dot: "ops.tail.v1.Tailer" gives package "ops.tail.v1" and
  // service "Tailer". Without a dot, as in "Tailer", the package is empty and the whole name is
  // the service.
  struct Case {
    const char* name;
    const char* package;
    const char* service;
  } cases[] = {
      {"ops.tail.v1.Tailer", "ops.tail.v1", "Tailer"},
      {"Tailer", "", "Tailer"},
  };
  for (const auto& c : cases) {
    // Stands in for a server and keeps what was registered, so the description can be examined
    // without opening a port.
    CapturingRegistrar reg;
    auto srv = std::make_shared<UnimplementedLoggingServiceV2Server>();
    RegisterLoggingServiceV2ServerWithServiceRenamed(reg, srv, c.name);
    ASSERT_EQ(reg.descs.size(), 1u);
    const rpcstack::ServiceDesc& d = reg.descs[0];
    EXPECT_EQ(d.service_name, c.name);
    // The cast brings both sides to the same base type before the addresses are compared;
    // registration must pass on the caller's object.
    EXPECT_EQ(reg.impls[0].get(), static_cast<rpcstack::Service*>(srv.get()));
    // The pointer form of any_cast gives null for another type instead of throwing, so the
    // assertion below can report it. Here the metadata is a compressed file, while the default
    // description holds the schema's path.
    const std::string* gz = std::any_cast<std::string>(&d.metadata);
    ASSERT_NE(gz, nullptr);

    google::protobuf::FileDescriptorProto fd;
    ASSERT_FALSE(prototext::Unmarshal(Gunzip(*gz), &fd));
    // The file name joins the new and the original service name, so two renamings of one service
    // get different file names: "rename-Tailer-zunderby.logging.v2.LoggingServiceV2" for the
    // second case.
    EXPECT_EQ(fd.name(), std::string("rename-") + c.name + "-zunderby.logging.v2.LoggingServiceV2");
    EXPECT_EQ(fd.package(), c.package);
    // The new file declares no messages and has the original schema as its one dependency, so the
    // request and response types are still those of the original package.
    ASSERT_EQ(fd.dependency_size(), 1);
    EXPECT_EQ(fd.dependency(0), kLoggingProtoPath);
    EXPECT_EQ(fd.syntax(), "proto3");
    EXPECT_EQ(fd.message_type_size(), 0);
    ASSERT_EQ(fd.service_size(), 1);
    // The expected service is the original one with nothing but its name changed. Comparing the
    // marshaled forms covers the methods, their types and their streaming flags together.
    google::protobuf::ServiceDescriptorProto want;
    original->CopyTo(&want);
    want.set_name(c.service);
    EXPECT_EQ(*prototext::Marshal(fd.service(0)), *prototext::Marshal(want)) << c.name;
    // Index 12 is the thirteenth method in schema order, TailLogEntries. The leading dot makes the
    // type name absolute, so it is not looked up relative to the renamed package.
    EXPECT_EQ(fd.service(0).method(12).input_type(), ".zunderby.logging.v2.TailLogEntriesRequest");
  }
}

TEST_F(LoggingBindingTest, RenamedServiceAnswersOnItsOwnPath) {
  std::mutex mu;  // `intercepted` is written on a server thread
  std::vector<std::string> intercepted;
  rpcstack::ServerOptions opts;
  // Set for unary calls only. The stream opened below must leave no entry in `intercepted`, while
  // the DeleteLog call must leave one with the renamed path.
  opts.unary_interceptor = [&](ContextPtr ctx, const google::protobuf::Message& req,
                               const rpcstack::UnaryServerInfo& info,
                               const rpcstack::UnaryHandler& next) {
    {
      std::lock_guard<std::mutex> l(mu);
      intercepted.push_back(info.full_method);
    }
    return next(ctx, req);
  };
  ASSERT_FALSE(srv_->SetMethodHandler(
      "TailLogEntries", TailLogEntriesFunc([](LoggingServiceV2_TailLogEntriesServer& st) {
        logv2::TailLogEntriesResponse r;
        r.add_entries()->set_insert_id("renamed");
        return st.Send(r);
      })));
  // Serve() would register the default name, so this test builds the server itself and then shares
  // Start() with the others. The interceptor has to be in `opts` before they are moved.
  server_ = std::make_unique<rpcstack::Server>(std::move(opts));
  RegisterLoggingServiceV2ServerWithServiceRenamed(*server_, srv_, "ops.tail.v1.Tailer");
  Start();

  // Index 4 counts streams, not methods: TailLogEntries is the last of the five streams. The
  // description gives the streaming directions, while the path passed below decides which service
  // is called.
  const rpcstack::StreamDesc& tail_desc = defaultLoggingServiceV2Desc().streams[4];
  auto s = channel_->NewStream(platform::Background(), tail_desc,
                               "/ops.tail.v1.Tailer/TailLogEntries", {});
  ASSERT_TRUE(s.ok());
  logv2::TailLogEntriesResponse r;
  // The handler sends without receiving first, so the client gets its message without having sent
  // a request.
  ASSERT_FALSE((*s)->RecvMsg(&r));
  EXPECT_EQ(r.entries(0).insert_id(), "renamed");
  EXPECT_EQ((*s)->RecvMsg(&r), platform::ErrEOF());

  google::protobuf::Empty empty;
  Error err = channel_->Invoke(platform::Background(), "/ops.tail.v1.Tailer/DeleteLog",
                               logv2::DeleteLogRequest(), &empty, {});
  // DeleteLog has no function here, hence this code. An unknown service gives the same code, as
  // the end of the test shows, so the path recorded by the interceptor is what proves that the
  // renamed service was reached.
  EXPECT_EQ(CodeOf(err), Code::kUnimplemented);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(intercepted, std::vector<std::string>{"/ops.tail.v1.Tailer/DeleteLog"});
  }

  // The default name is not served by this server.
  auto tail = client_->TailLogEntries(platform::Background());
  // Opening succeeds even for a name the server does not know; the refusal arrives with the first
  // receive.
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(StatusFromError((*tail)->Recv().error()),
            rpcstack::Status(Code::kUnimplemented,
                             "unknown service zunderby.logging.v2.LoggingServiceV2"));
}

// --- The handler-map server ------------------------------------------------------

TEST(HandlerMapTest, SetMethodHandlerChecksNameAndShape) {
  // The methods are called directly on this object, so the checks below involve neither a server
  // nor a connection.
  UnimplementedLoggingServiceV2Server srv;
  auto list = ListLogsFunc([](ContextPtr, const logv2::ListLogsRequest&) {
    auto r = std::make_unique<logv2::ListLogsResponse>();
    r->set_next_page_token("one");
    return Typed<logv2::ListLogsResponse>(std::move(r));
  });
  // The first two cases fail on the name, which is case-sensitive. The others fail on the type
  // held in the any, which must be the method's own wrapper: ReadLogEntriesFunc is refused for
  // ReadLogEntriesLegacy although both methods take the same request type.
  struct Case {
    const char* method;
    std::any fn;
    const char* want;
  } cases[] = {
      {"listlogs", list, "Unknown method name for service \"LoggingServiceV2\": \"listlogs\""},
      {"Nothing", list, "Unknown method name for service \"LoggingServiceV2\": \"Nothing\""},
      {"DeleteLog", list,
       "Invalid handler type for method \"DeleteLog\": zb::loggingpb::ListLogsFunc, want "
       "zb::loggingpb::DeleteLogFunc"},
      {"ReadLogEntriesLegacy",
       ReadLogEntriesFunc([](const logv2::ReadLogEntriesRequest&,
                             LoggingServiceV2_ReadLogEntriesServer&) { return Error(); }),
       "Invalid handler type for method \"ReadLogEntriesLegacy\": "
       "zb::loggingpb::ReadLogEntriesFunc, "
       "want zb::loggingpb::ReadLogEntriesLegacyFunc"},
      {"ListLogs", 42,
       "Invalid handler type for method \"ListLogs\": int, want zb::loggingpb::ListLogsFunc"},
  };
  for (const auto& c : cases) {
    Error err = srv.SetMethodHandler(c.method, c.fn);
    EXPECT_EQ(err.message(), c.want);
  }
  // Nothing was stored by the refused calls.
  EXPECT_EQ(CodeOf(ErrOf(srv.DeleteLog(platform::Background(), {}))), Code::kUnimplemented);
  // ListLogs was refused an int just before, so this also shows that a known name with a wrong
  // type leaves no entry behind.
  EXPECT_EQ(CodeOf(ErrOf(srv.ListLogs(platform::Background(), {}))), Code::kUnimplemented);

  // A later function replaces an earlier one; an empty one counts as none.
  ASSERT_FALSE(srv.SetMethodHandler("ListLogs", list));
  ASSERT_FALSE(
      srv.SetMethodHandler("ListLogs", ListLogsFunc([](ContextPtr, const logv2::ListLogsRequest&) {
                             auto r = std::make_unique<logv2::ListLogsResponse>();
                             r->set_next_page_token("two");
                             return Typed<logv2::ListLogsResponse>(std::move(r));
                           })));
  // Both functions succeed, so the token is what tells them apart: "one" would mean that the first
  // was kept.
  auto got = srv.ListLogs(platform::Background(), {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->next_page_token(), "two");
  // The empty wrapper has the right type and is accepted without an error, yet afterwards the
  // method answers as if nothing had been set. This is how a function is taken away again.
  ASSERT_FALSE(srv.SetMethodHandler("ListLogs", ListLogsFunc()));
  EXPECT_EQ(CodeOf(ErrOf(srv.ListLogs(platform::Background(), {}))), Code::kUnimplemented);
}

// One thread keeps replacing the ListLogs function while another calls it 2000 times. Storing a
// function and running it must therefore work together without locking by the caller.
TEST(HandlerMapTest, ConcurrentSetAndServe) {
  auto srv = std::make_shared<UnimplementedLoggingServiceV2Server>();
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) {
      (void)srv->SetMethodHandler("ListLogs",
                                  ListLogsFunc([i](ContextPtr, const logv2::ListLogsRequest&) {
                                    // `i` is captured by value because the stored function may run
                                    // after the loop has moved on.
                                    auto r = std::make_unique<logv2::ListLogsResponse>();
                                    r->set_next_page_token(std::to_string(i));
                                    return Typed<logv2::ListLogsResponse>(std::move(r));
                                  }));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto r = srv->ListLogs(platform::Background(), {});
    // Unimplemented is a valid answer while the setter has not stored its first function. EXPECT
    // is used because leaving the test early would destroy a thread that is still joinable, which
    // ends the process.
    EXPECT_TRUE(r.ok() || CodeOf(r.error()) == Code::kUnimplemented);
  }
  // The flag must be set before the join, or the setter would loop forever; the join keeps `srv`
  // and `stop` alive until the thread is done with them.
  stop = true;
  setter.join();
}

// --- Hooks and descriptions, without a server ------------------------------------

// A server stream that counts receives and answers them from a script.
struct ScriptedStream : rpcstack::ServerStream {
  ContextPtr Context() override { return platform::Background(); }
  Error SetHeader(const rpcstack::Metadata&) override { return {}; }
  Error SendHeader(const rpcstack::Metadata&) override { return {}; }
  void SetTrailer(const rpcstack::Metadata&) override {}
  Error SendMsg(const google::protobuf::Message&) override { return {}; }
  // Counts the attempt even when it fails, and leaves the message untouched, so a successful
  // receive gives the hook an empty request.
  Error RecvMsg(google::protobuf::Message*) override {
    ++recvs;
    return recv_err;
  }
  int recvs = 0;
  // Empty means that receives succeed; a test sets it to make them fail.
  Error recv_err;
};

TEST(ServiceDescTest, TablesAndHooks) {
  const rpcstack::ServiceDesc& d = defaultLoggingServiceV2Desc();
  EXPECT_EQ(d.service_name, kLoggingServiceV2Name);
  EXPECT_EQ(std::any_cast<std::string>(d.metadata), kLoggingProtoPath);
  std::vector<std::string> unary, streams;
  // The description keeps unary methods and streams in two tables, each in schema order.
  // ListMonitoredResourceDescriptors thus directly follows ListLogViews, with the streams between
  // them left out.
  for (const auto& m : d.methods) unary.push_back(m.method_name);
  EXPECT_EQ(unary,
            (std::vector<std::string>{"DeleteLog", "WriteLogEntries", "ListLogEntries",
                                      "ListLogViews", "ListMonitoredResourceDescriptors",
                                      "ListLogs", "ListResourceKeys", "ListResourceValues"}));
  struct S {
    const char* name;
    bool server, client;
  } want[] = {{"ReadLogEntries", true, false},
              {"ReadLogEntriesLegacy", true, false},
              {"StreamingListLogEntries", true, true},
              {"AggregateLogs", true, false},
              {"TailLogEntries", true, true}};
  // Asserted, not just expected, because the loop indexes five entries. The order is relied on
  // elsewhere: other tests take streams[0] as ReadLogEntries and streams[4] as TailLogEntries.
  ASSERT_EQ(d.streams.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d.streams[i].stream_name, want[i].name);
    EXPECT_EQ(d.streams[i].server_streams, want[i].server) << want[i].name;
    EXPECT_EQ(d.streams[i].client_streams, want[i].client) << want[i].name;
  }
  EXPECT_TRUE(d.handler_type(std::make_shared<UnimplementedLoggingServiceV2Server>().get()));
  // Another service type with the same base, to show that the check looks at the object's real
  // type and not just at the base class.
  struct Other : rpcstack::Service {};
  Other other;
  EXPECT_FALSE(d.handler_type(&other));
}

TEST(ServiceDescTest, EachDescriptionHasItsOwnHook) {
  UnimplementedLoggingServiceV2Server srv;
  ASSERT_FALSE(srv.SetMethodHandler(
      "DeleteLog", DeleteLogFunc([](ContextPtr, const logv2::DeleteLogRequest& r) {
        // Succeeds only for the request the interceptor puts in, so the result tells which request
        // reached the implementation.
        return r.log_name() == "changed"
                   ? Typed<google::protobuf::Empty>(std::make_unique<google::protobuf::Empty>())
                   : Typed<google::protobuf::Empty>(platform::NewError("not changed"));
      })));
  std::string seen;
  // Records the path and passes on a different request, which checks both what the hook tells an
  // interceptor and that it uses the request handed to `next`.
  rpcstack::UnaryServerInterceptor ic = [&](ContextPtr ctx, const google::protobuf::Message&,
                                            const rpcstack::UnaryServerInfo& info,
                                            const rpcstack::UnaryHandler& next) {
    seen = info.full_method;
    logv2::DeleteLogRequest changed;
    changed.set_log_name("changed");
    return next(ctx, changed);
  };
  // Reports success without filling the message, so the decoded request has an empty log_name.
  rpcstack::DecodeFunc dec = [](google::protobuf::Message*) { return Error(); };
  // The two descriptions differ in name and in the type of their metadata. Calling a hook from
  // each shows that the path comes from the description it belongs to: "a.A" gives
  // "/a.A/DeleteLog" and "b.B" gives "/b.B/DeleteLog".
  auto a = generateLoggingServiceV2ServiceDesc("a.A", std::string("x"));
  auto b = generateLoggingServiceV2ServiceDesc("b.B", 7);
  EXPECT_EQ(std::any_cast<int>(b.metadata), 7);
  EXPECT_TRUE(a.methods[0].handler(&srv, platform::Background(), dec, &ic).ok());
  EXPECT_EQ(seen, "/a.A/DeleteLog");
  EXPECT_TRUE(b.methods[0].handler(&srv, platform::Background(), dec, &ic).ok());
  EXPECT_EQ(seen, "/b.B/DeleteLog");

  // Without an interceptor the request goes straight through.
  auto r = a.methods[0].handler(&srv, platform::Background(), dec, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not changed");

  // An interceptor that passes a request of another type is refused.
  rpcstack::UnaryServerInterceptor wrong =
      [](ContextPtr ctx, const google::protobuf::Message&, const rpcstack::UnaryServerInfo&,
         const rpcstack::UnaryHandler& next) { return next(ctx, logv2::ListLogsRequest()); };
  // The hook must check the type of what it gets from `next`, since an interceptor sees nothing
  // more specific than the base Message. The mismatch is reported as an internal error.
  EXPECT_EQ(CodeOf(a.methods[0].handler(&srv, platform::Background(), dec, &wrong).error()),
            Code::kInternal);
}

TEST(ServiceDescTest, WhatHooksReadBeforeTheImplementation) {
  UnimplementedLoggingServiceV2Server srv;
  // -1 means that the implementation did not run, which keeps that apart from running after 0
  // receives.
  int recvs_at_entry = -1;
  ScriptedStream st;
  ASSERT_FALSE(srv.SetMethodHandler("ReadLogEntries",
                                    ReadLogEntriesFunc([&](const logv2::ReadLogEntriesRequest&,
                                                           LoggingServiceV2_ReadLogEntriesServer&) {
                                      recvs_at_entry = st.recvs;
                                      return Error();
                                    })));
  ASSERT_FALSE(srv.SetMethodHandler("TailLogEntries",
                                    TailLogEntriesFunc([&](LoggingServiceV2_TailLogEntriesServer&) {
                                      recvs_at_entry = st.recvs;
                                      return Error();
                                    })));
  const auto& d = defaultLoggingServiceV2Desc();
  EXPECT_FALSE(d.streams[0].handler(&srv, st));  // ReadLogEntries
  // For a server stream the hook receives the single request before it calls the implementation.
  // For TailLogEntries below the count is 0, because the implementation does all the receiving.
  EXPECT_EQ(recvs_at_entry, 1);
  st.recvs = 0;
  EXPECT_FALSE(d.streams[4].handler(&srv, st));  // TailLogEntries
  EXPECT_EQ(recvs_at_entry, 0);

  // A request that cannot be received keeps the implementation from running.
  recvs_at_entry = -1;
  st.recv_err = platform::NewError("broken");
  // The hook returns the receive error unchanged, and the count stays at -1 because the
  // implementation was not entered.
  EXPECT_EQ(d.streams[0].handler(&srv, st), st.recv_err);
  EXPECT_EQ(recvs_at_entry, -1);
  const Error bad = platform::NewError("bad request");
  // The unary counterpart: the request comes from the decode function. DeleteLog has no function
  // here, so getting `bad` back instead of Unimplemented shows that the decode error ended the
  // call first.
  rpcstack::DecodeFunc dec = [&](google::protobuf::Message*) { return bad; };
  EXPECT_EQ(d.methods[0].handler(&srv, platform::Background(), dec, nullptr).error(), bad);
}

// --- The client stub over a scripted connection ----------------------------------

struct ScriptedConn : rpcstack::Connection {
  struct Stream : rpcstack::ClientStream {
    // Holds a plain pointer to the connection, which must outlive its streams; the tests keep the
    // connection in a local for that.
    explicit Stream(ScriptedConn* c) : conn(c) {}
    Result<rpcstack::Metadata> Header() override { return rpcstack::Metadata(); }
    rpcstack::Metadata Trailer() override { return {}; }
    Error CloseSend() override {
      conn->log.push_back("close");
      return conn->close_err;
    }
    ContextPtr Context() override { return platform::Background(); }
    Error SendMsg(const google::protobuf::Message&) override {
      conn->log.push_back("send");
      return conn->send_err;
    }
    Error RecvMsg(google::protobuf::Message* m) override {
      // Running out of replies is the normal end of the stream. With `replies` left empty, the
      // first receive already gives ErrEOF.
      if (conn->next >= conn->replies.size()) return platform::ErrEOF();
      m->Clear();
      // Only ReadLogEntriesResponse gets the scripted id. Any other response type is left cleared
      // but still uses up a reply.
      auto* r = dynamic_cast<logv2::ReadLogEntriesResponse*>(m);
      if (r) r->add_entries()->set_insert_id(conn->replies[conn->next]);
      ++conn->next;
      return {};
    }
    void Cancel() override { conn->log.push_back("cancel"); }
    ScriptedConn* conn;
  };

  Error Invoke(ContextPtr, std::string_view method, const google::protobuf::Message&,
               google::protobuf::Message*, const std::vector<rpcstack::CallOption>&) override {
    paths.emplace_back(method);
    return invoke_err;
  }
  Result<std::unique_ptr<rpcstack::ClientStream>> NewStream(
      ContextPtr, const rpcstack::StreamDesc& desc, std::string_view method,
      const std::vector<rpcstack::CallOption>&) override {
    paths.emplace_back(method);
    stream_names.push_back(desc.stream_name);
    // Checked after the path and the name are recorded, so a failed open still shows where the
    // call was going. No stream exists then, and the log stays empty.
    if (open_err) return open_err;
    return std::unique_ptr<rpcstack::ClientStream>(std::make_unique<Stream>(this));
  }

  std::vector<std::string> paths, stream_names, log;
  // An empty slot means success, so a test sets just the step that is to fail.
  Error invoke_err, open_err, send_err, close_err;
  std::vector<std::string> replies;
  // Belongs to the connection, not to a stream: a second stream would go on where the first one
  // stopped.
  size_t next = 0;
};

TEST(ClientStubTest, PathsAndStreamEntries) {
  auto conn = std::make_shared<ScriptedConn>();
  auto client = NewLoggingServiceV2Client(conn);
  // The results are dropped because only the recorded calls matter; with no replies, every
  // stream's receive gives ErrEOF here.
  for (const char* m : kMethods) (void)Callers().at(m)(*client, platform::Background());
  std::vector<std::string> want;
  for (const char* m : kMethods)
    want.push_back(std::string("/zunderby.logging.v2.LoggingServiceV2/") + m);
  EXPECT_EQ(conn->paths, want);
  // The unary calls go through Invoke and record no stream name, so just the five streams appear,
  // in the order of kMethods.
  EXPECT_EQ(conn->stream_names, (std::vector<std::string>{"ReadLogEntries", "ReadLogEntriesLegacy",
                                                          "StreamingListLogEntries",
                                                          "AggregateLogs", "TailLogEntries"}));
}

TEST(ClientStubTest, OpeningStreams) {
  auto conn = std::make_shared<ScriptedConn>();
  auto client = NewLoggingServiceV2Client(conn);

  // Bidirectional: nothing is sent.
  ASSERT_TRUE(client->TailLogEntries(platform::Background()).ok());
  // The stream from the line above has already been destroyed, so the empty log also shows that
  // dropping it records neither a half-close nor a cancel.
  EXPECT_TRUE(conn->log.empty());

  // Server stream: the request, then the half-close.
  conn->replies = {"a", "b"};
  auto s = client->ReadLogEntries(platform::Background(), {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(conn->log, (std::vector<std::string>{"send", "close"}));
  auto a = (*s)->Recv();
  auto b = (*s)->Recv();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->entries(0).insert_id(), "a");
  EXPECT_EQ((*b)->entries(0).insert_id(), "b");
  // Two replies were scripted, so the third receive reaches the end.
  EXPECT_EQ((*s)->Recv().error(), platform::ErrEOF());

  // Failures come back unchanged, with no stream; the failed stream is cancelled.
  struct Case {
    const char* name;
    // A pointer to member picks the slot to fill, so one loop body serves all three failures. If
    // the send fails, the log is "send", "cancel": the half-close is not tried. If the half-close
    // fails, it is "send", "close", "cancel".
    Error ScriptedConn::*slot;
    std::vector<std::string> log;
  } cases[] = {
      {"open", &ScriptedConn::open_err, {}},
      {"send", &ScriptedConn::send_err, {"send", "cancel"}},
      {"close", &ScriptedConn::close_err, {"send", "close", "cancel"}},
  };
  for (const auto& c : cases) {
    // A new connection for each case keeps the logs and error slots of the cases apart.
    auto cc = std::make_shared<ScriptedConn>();
    const Error err = rpcstack::NewStatusError(Code::kUnavailable, c.name);
    (*cc).*(c.slot) = err;
    auto r = NewLoggingServiceV2Client(cc)->AggregateLogs(platform::Background(), {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), err) << c.name;
    EXPECT_EQ(cc->log, c.log) << c.name;
  }
  const Error unary_err = platform::NewError("no route");
  // The earlier connection can be reused because this slot affects only Invoke, which the streams
  // do not go through.
  conn->invoke_err = unary_err;
  auto u = client->DeleteLog(platform::Background(), {});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), unary_err);
}

}  // namespace
}  // namespace zb::loggingpb
