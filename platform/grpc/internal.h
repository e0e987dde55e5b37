// Shared pieces of the client and server sides; not for use outside the
// package.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include "platform/error.h"
#include "platform/grpc/handoff.h"
#include "platform/grpc/metadata.h"
#include "platform/grpc/status.h"

namespace zb::rpcstack::internal {

// Drops `ref` on the stack's own release thread, never on the caller's.
// gRPC runs reactions on the threads that poll its shared callback queue;
// when the last channel or server of the process goes, gRPC shuts that queue
// down and joins those threads. A reaction that dropped the last reference
// to a channel would tear the queue down under the very thread polling it,
// and the process would abort there.
void ReleaseOutsideReactions(std::shared_ptr<void> ref);
// Starts the release thread (once; also done on first use).
void StartReleaseThread();

// Encodes through the project's encoder; a failure is a kInternal status
// error "grpc: error while marshaling: <cause>".
platform::Error Encode(const google::protobuf::Message& m, grpc::ByteBuffer* out);
// Decodes without library logging; a failure is a kInternal status error
// "grpc: failed to unmarshal the received message: <cause>".
platform::Error Decode(const grpc::ByteBuffer& in, google::protobuf::Message* m);
// Hands the contiguous bytes of `in` to `decode`: the one slice itself, or
// the slices joined in `flat` (kept by the caller so that its room is
// reused); failures as Decode's.
platform::Error DecodeWire(const grpc::ByteBuffer& in, std::vector<grpc::Slice>* slices,
                           std::string* flat,
                           absl::FunctionRef<platform::Error(std::string_view)> decode);

Status FromGrpc(const grpc::Status& s);
grpc::Status ToGrpc(const Status& s);

// The status a handler's error is sent as: a carried status, a context
// error's status, else kUnknown with the error's text.
Status StatusForHandlerError(const platform::Error& err);

template <class Map>
Metadata FromGrpcMetadata(const Map& m) {
  Metadata md;
  for (const auto& [k, v] : m) {
    md[LowerKey(std::string(k.data(), k.size()))].emplace_back(v.data(), v.size());
  }
  return md;
}

// An error (kInternal) when a key or a text value cannot go on the wire;
// gRPC would otherwise fail the call obscurely or abort.
platform::Error ValidateMetadata(const Metadata& md);

}  // namespace zb::rpcstack::internal
