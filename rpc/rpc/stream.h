// Bidirectional streams: the Stream operations applications and generated
// stream wrappers use, and streamImpl, which queues what the peer sent,
// hands this side's sends to its sender task and keeps the flow-control
// account in tokens (payload bytes or whole messages).
//
// How a stream travels:
//   - A client opens a stream with one RPC_Request of type REQUEST (0) that
//     carries the call's id, method, deadline and the other fields of any
//     request, and whose stream_header holds sequence 0, the initial grants
//     of both directions (initial_client_tokens, initial_server_tokens; -1
//     means that direction is not flow-controlled), message_based_tokens
//     (true when tokens count messages) and pure_control_message, with no
//     payload (openingHeader builds it). The server makes the call and its
//     stream and hands that frame to recvIncoming, which settles flow
//     control at sequence 0.
//   - Client messages then travel as RPC_Request of type STREAM_MESSAGE (4)
//     numbered from 1, server messages as RPC_Response of type 4 numbered
//     from 0. Every message, control messages included, takes the next
//     sequence number of its direction.
//   - The receiving side grants: each message the application takes gives
//     its cost back, and grants gathered up to the update threshold travel
//     in the tokens field of a pure control message.
//   - end_of_data closes the sender's direction; end_of_stream with a status
//     aborts the stream on both sides.
//
// Lock order: on the server the stream's mutex comes before the call's, on
// the client the call's before the stream's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <google/protobuf/message.h>

#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/error.h"
#include "platform/safehtml.h"
#include "rpc/rpc/message.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctypes/rpctypes.h"

namespace zb::rpc {

class Call;

// What applications and stream wrappers see of a stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Ends both directions with a status made from `err` (never none); no
  // effect on a finished stream.
  virtual void Abort(const platform::Error& err) = 0;
  // Grants the peer n more tokens.
  virtual void AddRecvQuota(int64_t n) = 0;
  // Ends this side's sending; returns once the end of data has gone out.
  virtual platform::Error CloseSend() = 0;
  virtual bool IsQuotaBytes() const = 0;
  // Like SendProto, but "not enough tokens" instead of waiting for credit.
  virtual platform::Error NonBlockingSendProto(const google::protobuf::Message& m) = 0;
  // The remote identity and address, and whether they are known.
  virtual std::tuple<rpctypes::Peer, std::optional<rpctypes::NetAddr>, bool> Peer() const = 0;
  // Waits for the next data message and decodes it into `m`; EOF after the
  // last one.
  virtual platform::Error RecvProto(google::protobuf::Message* m) = 0;
  // Queues one message, waiting for credit.
  virtual platform::Error SendProto(const google::protobuf::Message& m) = 0;
  // (tokens, true) when this side's sends are flow-controlled, else (0, false).
  virtual std::pair<int64_t, bool> SendQuota() const = 0;
  virtual void SetRecvQuotaUpdateThreshold(int64_t n) = 0;
};

// The client's send path for a stream message: writes `hdr` (and the
// payload, when given) as an RPC_Request of type STREAM_MESSAGE for the
// call. The client call unit installs it at start-up.
using clientStreamSendFunc = std::function<platform::Error(
    Call* c, const ::rpc::StreamHeader& hdr, std::optional<std::string_view> payload)>;
void SetClientStreamSend(clientStreamSendFunc f);

// What the stream's HTML form shows.
struct flowData {
  int64_t AvailableTokens = 0;
};

class streamImpl final : public Stream, public std::enable_shared_from_this<streamImpl> {
 public:
  // Use newServerStream / newClientStream.
  streamImpl(Call* c, bool isServer);
  ~streamImpl() override;
  streamImpl(const streamImpl&) = delete;
  streamImpl& operator=(const streamImpl&) = delete;

  void Abort(const platform::Error& err) override;
  void AddRecvQuota(int64_t n) override;
  platform::Error CloseSend() override;
  bool IsQuotaBytes() const override { return quotaBytes; }
  platform::Error NonBlockingSendProto(const google::protobuf::Message& m) override {
    return sendProto(m, false);
  }
  std::tuple<rpctypes::Peer, std::optional<rpctypes::NetAddr>, bool> Peer() const override;
  platform::Error RecvProto(google::protobuf::Message* m) override;
  platform::Error SendProto(const google::protobuf::Message& m) override {
    return sendProto(m, true);
  }
  std::pair<int64_t, bool> SendQuota() const override;
  void SetRecvQuotaUpdateThreshold(int64_t n) override;

  // "rpc.streamImpl(<call>)".
  std::string String() const;
  // The "flow" template with the tokens left.
  platform::SafeHtml HTML() const;

  // Stores the remote identity; a second call logs a BUG line and overwrites.
  void initPeer(std::optional<rpctypes::NetAddr> addr, const rpctypes::Peer& p);
  // Takes one incoming message (the stream owns it from here on; `hdr` may
  // be null) and reports whether the receiving side is now closed. On the
  // client the caller holds the call's mutex.
  bool recvIncoming(const ::rpc::StreamHeader* hdr, Message* m);

  // Server: the handler is ready; incoming messages wait until then.
  void setServerReady();
  // Server: the handler returned; the receiving side closes too.
  void serverDone();
  // Waits until the sender task has ended.
  void waitSenderDone();
  bool senderEnded() const;
  // Both directions are closed.
  bool ended() const;

  // The header of the client's opening request.
  ::rpc::StreamHeader openingHeader() const;

  // Abort and flow-control feature bits for the call's feature record.
  rpcstats::PlinketFeature featureBits(bool client) const;

  // Starts the sender task; once, after construction.
  void startSender();

 private:
  struct closeState {
    bool done = false;
    platform::Error err;
    std::condition_variable cond;  // on the stream's mutex
  };
  struct senderCmd {
    enum Kind { kShutdown, kSend, kAddRecvQuota, kSetThreshold, kCloseSend, kAbort };
    Kind kind = kShutdown;
    Message* msg = nullptr;
    int64_t n = 0;
    std::shared_ptr<closeState> close;
    status::StatusPtr st;
  };

  platform::Error sendProto(const google::protobuf::Message& m, bool block);
  platform::Error decode(google::protobuf::Message* m, Message* msg, bool last);
  // With mu held.
  void sendCmd(senderCmd cmd);
  bool finished() const { return sendClosed && recvClosed; }
  void sender();
  // Sends one message of this side; `payload` may be none.
  platform::Error sendOutgoing(::rpc::StreamHeader& hdr, std::optional<std::string_view> payload);
  void addElapsed(platform::Duration* counter, std::chrono::steady_clock::time_point start);

 public:
  // Set before any operation, then only read.
  const bool isServer;
  Call* const call;
  bool quotaBytes = true;
  const google::protobuf::Message* streamType = nullptr;

  mutable std::mutex mu;
  int64_t numSend = 0;
  int64_t numRecv = 0;
  int64_t initialClientTokens = -1;
  int64_t initialServerTokens = -1;
  bool useTokens = false;
  bool peerUseTokens = false;
  rpctypes::Peer peer;
  std::optional<rpctypes::NetAddr> raddr;
  bool peerInited = false;
  status::StatusPtr abortStatus;
  std::deque<Message*> recv;
  bool recvClosed = false;
  std::condition_variable recvCond;
  std::deque<senderCmd> send;
  bool sendClosed = false;
  std::condition_variable sendCond;
  bool senderDone = false;
  std::condition_variable senderCond;
  int64_t tokens = 0;
  std::condition_variable tokenCond;
  bool serverReady = false;
  std::condition_variable serverCond;
  int64_t quotaUpdateThreshold = 0;

 private:
  bool senderStarted_ = false;
};
using streamRef = std::shared_ptr<streamImpl>;

// The status an abort records for `err`: the status it carries; CANCELLED
// or DEADLINE_EXCEEDED for the context errors; otherwise ZERO_APP 1
// "stream aborted: <err>" with canonical code UNKNOWN. No error is a
// caller fault that ends the process.
status::StatusPtr abortStatus(const platform::Error& err);

// Makes the call's stream from its StreamDesc, makes the call own it
// (bidiStream) and starts its sender. The server side starts from the most
// it permits; the client side from what it asks for.
streamRef newServerStream(Call* c, const StreamDesc* sd);
streamRef newClientStream(Call* c, const StreamDesc* sd);

// The client's view of an incoming response as a stream message.
::rpc::StreamHeader streamingResponse(Call* c, const ::RPC_Response& resp);

// Runs a stream handler for a server call whose stream exists: marks the
// stream ready, runs the handler, closes the sending side on success or
// aborts with the handler's error, waits for the sender, then reports the
// end of the server call.
void serverHandler(Call* c, const StreamHandler& h, const std::any& impl);

namespace internal {
// Start-up: prepares the "flow" template.
void PrepareStreamTemplates();
}  // namespace internal

}  // namespace zb::rpc
