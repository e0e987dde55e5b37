// The client side of the RPC stack: a connection interface that bindings
// call, its implementation over one gRPC channel, client streams and call
// options.
//
//   auto ch = rpcstack::Channel::Dial("127.0.0.1:8443", grpc::InsecureChannelCredentials());
//   if (!ch.ok()) return ch.error();
//   Resp resp;
//   Error err = (*ch)->Invoke(ctx, "/pkg.Svc/Get", req, &resp, {rpcstack::WaitForReady(true)});
//
//   auto s = (*ch)->NewStream(ctx, desc.streams[0], "/pkg.Svc/Chat", {});
//   (*s)->SendMsg(req);
//   (*s)->CloseSend();
//   for (;;) {
//     Error e = (*s)->RecvMsg(&resp);
//     if (e == platform::ErrEOF()) break;   // orderly end
//     if (e) return e;                      // a StatusError (status.h)
//   }
//
// Every failure of a call is a StatusError. Ending the call's context
// cancels the call: the result is then kCanceled "context canceled" or
// kDeadlineExceeded "context deadline exceeded".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/grpc/desc.h"
#include "platform/grpc/metadata.h"
#include "platform/grpc/status.h"
#include "platform/result.h"

namespace grpc {
class ClientContext;
}

namespace zb::rpcstack {

// What the call options of one call resolve to.
struct CallInfo {
  Metadata metadata;  // sent besides the context's outgoing metadata
  std::shared_ptr<grpc::CallCredentials> credentials;             // per-call credentials
  std::optional<std::chrono::system_clock::time_point> deadline;  // besides the context's
  std::optional<bool> wait_for_ready;
  Metadata* header_out = nullptr;   // unary calls: receives the header
  Metadata* trailer_out = nullptr;  // unary calls: receives the trailer
  // Last-resort adjustments of the gRPC call, applied after everything else.
  // They must leave the call's credentials alone (use PerRPCCredentials):
  // the stack adds a marker of its own to them that tells when the call
  // has gone out.
  std::vector<std::function<void(grpc::ClientContext*)>> adjust;
};

// One per-call option: it writes into the call's CallInfo. Options apply in
// order; later ones win where they overlap.
using CallOption = std::function<void(CallInfo*)>;

CallOption WithMetadata(Metadata md);
// Per-call credentials (for example a bearer-token plug-in); the stack asks
// them for metadata before the call goes out, and their failure fails the call.
CallOption PerRPCCredentials(std::shared_ptr<grpc::CallCredentials> creds);
CallOption WithDeadline(std::chrono::system_clock::time_point deadline);
CallOption WaitForReady(bool wait);
CallOption Header(Metadata* out);
CallOption Trailer(Metadata* out);
CallOption AdjustClientContext(std::function<void(grpc::ClientContext*)> fn);

// Decodes one received message from its wire bytes, which live only for the
// call.
using WireDecoder = absl::FunctionRef<platform::Error(std::string_view wire)>;

// The client side of one streaming call. One task may send while another
// receives; two tasks may not send (or receive) at the same time.
class ClientStream {
 public:
  // An unfinished call is cancelled when its stream is destroyed.
  virtual ~ClientStream() = default;
  // The header the server sent; waits for it. Empty when the call ended
  // without one (a failure answered with its status alone).
  virtual platform::Result<Metadata> Header() = 0;
  // The trailer; complete once RecvMsg has returned an error.
  virtual Metadata Trailer() = 0;
  // Closes the sending side. Waits (at most a second) until gRPC has taken
  // the half-close for sending, so that closing the channel next does not
  // drop it unsent.
  virtual platform::Error CloseSend() = 0;
  virtual platform::ContextPtr Context() = 0;
  // Sends one message. platform::ErrEOF() when the call has already ended
  // (its status comes from RecvMsg) -- no error at all for a stream whose
  // description says the client does not stream; a status error when `m`
  // cannot be encoded.
  virtual platform::Error SendMsg(const google::protobuf::Message& m) = 0;
  // Fills `m` with the next message; platform::ErrEOF() itself at an orderly
  // end, the call's status error otherwise.
  virtual platform::Error RecvMsg(google::protobuf::Message* m) = 0;
  // Hands the next message's wire bytes to `decode` instead of filling a
  // message; otherwise as RecvMsg. An error of `decode` fails the call as a
  // message that cannot be decoded does (kInternal "grpc: failed to
  // unmarshal the received message: <its text>"). A stream that cannot hand
  // out bytes answers kUnimplemented and stays usable.
  virtual platform::Error RecvWire(WireDecoder decode);
  // Ends the call at once (the server sees a cancellation); idempotent.
  virtual void Cancel() = 0;
};

// What a binding calls: a single channel or a pool of channels.
class Connection {
 public:
  virtual ~Connection() = default;
  // One unary call on `method` ("/pkg.Svc/Method"); fills `resp`.
  virtual platform::Error Invoke(platform::ContextPtr ctx, std::string_view method,
                                 const google::protobuf::Message& req,
                                 google::protobuf::Message* resp,
                                 const std::vector<CallOption>& opts) = 0;
  // Starts a streaming call; nothing is sent yet but the call's header.
  // Waits until the call has gone out (its connection and its per-call
  // credentials are ready). The error is what a failed start reports (a
  // closed channel, a context that has ended, bad metadata, no connection,
  // a failed per-call credential: kUnavailable with the credential's text).
  virtual platform::Result<std::unique_ptr<ClientStream>> NewStream(
      platform::ContextPtr ctx, const StreamDesc& desc, std::string_view method,
      const std::vector<CallOption>& opts) = 0;
};

// A Connection over one gRPC channel.
class Channel final : public Connection, public std::enable_shared_from_this<Channel> {
 public:
  // Creates a channel to `target` after the dial checkpoint has allowed the
  // address ("tcp" and the target's host:port, "unix" and the path for a
  // unix: target). The channel connects lazily.
  static platform::Result<std::shared_ptr<Channel>> Dial(
      std::string target, std::shared_ptr<grpc::ChannelCredentials> creds,
      const grpc::ChannelArguments& args = grpc::ChannelArguments());

  ~Channel() override;

  platform::Error Invoke(platform::ContextPtr ctx, std::string_view method,
                         const google::protobuf::Message& req, google::protobuf::Message* resp,
                         const std::vector<CallOption>& opts) override;
  platform::Result<std::unique_ptr<ClientStream>> NewStream(
      platform::ContextPtr ctx, const StreamDesc& desc, std::string_view method,
      const std::vector<CallOption>& opts) override;

  // Cancels every call in flight; later calls fail with kCanceled
  // "grpc: the client connection is closing". A second Close gives that error.
  platform::Error Close();

  const std::string& Target() const { return target_; }
  const std::shared_ptr<grpc::Channel>& GrpcChannel() const { return channel_; }

  struct Impl;

 private:
  Channel(std::string target, std::shared_ptr<grpc::Channel> ch);

  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Impl> impl_;
};

// The address the dial checkpoint is asked about for a gRPC target, as
// (network, address): "dns:///h:1" and "h:1" give ("tcp", "h:1"),
// "unix:/p" gives ("unix", "/p").
std::pair<std::string, std::string> DialAddress(std::string_view target);

// The error of a call on a closed channel.
const platform::Error& ErrClientConnClosing();

}  // namespace zb::rpcstack
