// The stream wrappers of LoggingServiceV2: what a stream handler hands to
// the server's stream operation. One wrapper type per stream, each holding
// the handler's context and the core stream of the call and nothing else,
// and each offering all three stream interface families of its stream: the
// internal one (which brings the core stream's own operations), the
// gRPC-shaped one and the gRPC binding's. The wrappers keep the names of
// the internal interfaces they implement; the namespace tells them apart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <google/protobuf/message.h>

#include "api/zunderby/logging/v2/loggingpb/logging_server.h"
#include "api/zunderby/logging/v2/loggingrpc/logging_rpc.h"
#include "base/log/log.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/grpc/metadata.h"
#include "platform/result.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpcbind/rpcbind.h"

namespace zb::loggingrpc::internal {

// The operations every wrapper offers, for a stream that sends R; `Ifaces`
// are the stream interfaces it implements. Nothing here locks: whether the
// operations may run concurrently is the core stream's affair.
template <class R, class... Ifaces>
class StreamWrapper : public rpcbind::StreamArg, public Ifaces... {
 public:
  StreamWrapper(platform::ContextPtr ctx, rpc::Stream* stream)
      : ctx(std::move(ctx)), stream(stream) {}
  StreamWrapper(const StreamWrapper&) = delete;
  StreamWrapper& operator=(const StreamWrapper&) = delete;

  platform::ContextPtr Context() override { return ctx; }
  platform::Error Send(const R& m) override { return stream->SendProto(m); }
  platform::Error NonBlockingSend(const R& m) override { return stream->NonBlockingSendProto(m); }

  // The gRPC binding's untyped operations. A reference cannot be anything
  // but a message; a null target for RecvMsg is the one misuse left.
  platform::Error SendMsg(const google::protobuf::Message& m) override {
    return stream->SendProto(m);
  }
  platform::Error RecvMsg(google::protobuf::Message* m) override {
    if (m == nullptr) log::Fatalf("interface conversion: nil is not a protocol-buffer message");
    return stream->RecvProto(m);
  }
  // The internal RPC protocol carries no header or trailer metadata: what a
  // server written for the gRPC stack sets there is dropped, and nothing is
  // sent.
  platform::Error SetHeader(const rpcstack::Metadata&) override { return {}; }
  platform::Error SendHeader(const rpcstack::Metadata&) override { return {}; }
  void SetTrailer(const rpcstack::Metadata&) override {}

  // The core stream's operations, passed through.
  void Abort(const platform::Error& err) override { stream->Abort(err); }
  void AddRecvQuota(int64_t n) override { stream->AddRecvQuota(n); }
  platform::Error CloseSend() override { return stream->CloseSend(); }
  bool IsQuotaBytes() const override { return stream->IsQuotaBytes(); }
  platform::Error NonBlockingSendProto(const google::protobuf::Message& m) override {
    return stream->NonBlockingSendProto(m);
  }
  std::tuple<rpctypes::Peer, std::optional<rpctypes::NetAddr>, bool> Peer() const override {
    return stream->Peer();
  }
  platform::Error RecvProto(google::protobuf::Message* m) override { return stream->RecvProto(m); }
  platform::Error SendProto(const google::protobuf::Message& m) override {
    return stream->SendProto(m);
  }
  std::pair<int64_t, bool> SendQuota() const override { return stream->SendQuota(); }
  void SetRecvQuotaUpdateThreshold(int64_t n) override { stream->SetRecvQuotaUpdateThreshold(n); }

  const platform::ContextPtr ctx;
  rpc::Stream* const stream;
};

// A wrapper of a stream on which both sides stream: it also receives Qs.
template <class R, class Q, class... Ifaces>
class BidiStreamWrapper : public StreamWrapper<R, Ifaces...> {
 public:
  using StreamWrapper<R, Ifaces...>::StreamWrapper;
  platform::Result<std::unique_ptr<Q>> Recv() override {
    auto m = std::make_unique<Q>();
    if (platform::Error err = this->stream->RecvProto(m.get())) return err;
    return m;
  }
};

// Streams of the same kind and types (ReadLogEntries and
// ReadLogEntriesLegacy) have interfaces with the same operations, so an
// operation written against one stream's interfaces takes its twin's
// wrapper too: each wrapper implements the interfaces of every stream of
// its kind and types, not only of its own.
template <class... T>
struct Types {};
template <class A, class B>
struct Join;
template <class... A, class... B>
struct Join<Types<A...>, Types<B...>> {
  using type = Types<A..., B...>;
};

struct KindS {};
struct KindB {};

// One stream of the service: its kind, its types and its three interfaces.
template <class K, class Q, class R, class... I>
struct StreamEntry {};

// The interfaces of every stream among `Entries` of kind K with types Q, R.
template <class K, class Q, class R, class... Entries>
struct InterfacesOf {
  using type = Types<>;
};
template <class K, class Q, class R, class K2, class Q2, class R2, class... I, class... Entries>
struct InterfacesOf<K, Q, R, StreamEntry<K2, Q2, R2, I...>, Entries...> {
  using rest = typename InterfacesOf<K, Q, R, Entries...>::type;
  using type =
      std::conditional_t<std::is_same_v<K, K2> && std::is_same_v<Q, Q2> && std::is_same_v<R, R2>,
                         typename Join<Types<I...>, rest>::type, rest>;
};

#define ZB_X(S, K, Q, R)                                                       \
  , StreamEntry<Kind##K, Q, R, ::zb::loggingrpc::LoggingServiceV2_##S##Server, \
                ::zb::loggingrpc::GRPCLoggingServiceV2_##S##Server,            \
                ::zb::loggingpb::LoggingServiceV2_##S##Server>
template <class K, class Q, class R>
using StreamInterfaces = typename InterfacesOf<K, Q, R ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)>::type;
#undef ZB_X

template <class K, class Q, class R, class List = StreamInterfaces<K, Q, R>>
struct WrapperBase;
template <class Q, class R, class... I>
struct WrapperBase<KindS, Q, R, Types<I...>> {
  using type = StreamWrapper<R, I...>;
};
template <class Q, class R, class... I>
struct WrapperBase<KindB, Q, R, Types<I...>> {
  using type = BidiStreamWrapper<R, Q, I...>;
};

#define ZB_X(S, K, Q, R)                                                               \
  class LoggingServiceV2_##S##Server final : public WrapperBase<Kind##K, Q, R>::type { \
    using Base = WrapperBase<Kind##K, Q, R>::type;                                     \
                                                                                       \
   public:                                                                             \
    using Base::Base;                                                                  \
  };
ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X

}  // namespace zb::loggingrpc::internal
