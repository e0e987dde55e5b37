/*
 * Carries work between the project's types and gRPC's: messages become byte buffers and back,
 * statuses convert both ways, and outgoing metadata is checked before gRPC sees it. Decode is a
 * thin wrapper that supplies its own scratch space to DecodeWire, where both kinds of decoding
 * meet. Separately, a process-wide queue and one detached thread destroy references handed over by
 * ReleaseOutsideReactions. Encoding, decoding and metadata failures come back as kInternal status
 * errors.
 */
#include "platform/grpc/internal.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fmt.h"
#include "platform/prototext/codec.h"

namespace zb::rpcstack::internal {

namespace {

struct ReleaseQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<void>> refs;

  void Loop() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return !refs.empty(); });
      std::shared_ptr<void> ref = std::move(refs.front());
      refs.pop_front();
      // Destructors run unlocked: they may release more.
      l.unlock();
      // Dropped explicitly while unlocked. Left to the end of the iteration, the destructor would
      // run with `mu` held and deadlock if it queued another reference.
      ref.reset();
      l.lock();
    }
  }
};

ReleaseQueue& Releases() {
  static ReleaseQueue* q = [] {
    // Never deleted, because the detached thread uses the queue until the process ends.
    auto* q = new ReleaseQueue;
    std::thread([q] { q->Loop(); }).detach();
    return q;
  }();
  return *q;
}

}  // namespace

void StartReleaseThread() { (void)Releases(); }

void ReleaseOutsideReactions(std::shared_ptr<void> ref) {
  if (!ref) return;
  ReleaseQueue& q = Releases();
  {
    std::lock_guard<std::mutex> l(q.mu);
    // Moved, not copied: a copy left in `ref` could be the last reference and run the destructor
    // on the caller's thread.
    q.refs.push_back(std::move(ref));
  }
  q.cv.notify_one();
}

platform::Error Encode(const google::protobuf::Message& m, grpc::ByteBuffer* out) {
  auto bytes = prototext::Marshal(m);
  if (!bytes.ok()) {
    return NewStatusError(Code::kInternal,
                          "grpc: error while marshaling: " + bytes.error().message());
  }
  grpc::Slice slice(std::move(*bytes));
  *out = grpc::ByteBuffer(&slice, 1);
  return {};
}

platform::Error DecodeWire(const grpc::ByteBuffer& in, std::vector<grpc::Slice>* slices,
                           std::string* flat,
                           absl::FunctionRef<platform::Error(std::string_view)> decode) {
  std::string_view data;
  // An invalid buffer leaves `data` empty, and `decode` still runs on it, as for a message of zero
  // bytes.
  if (in.Valid()) {
    if (!in.Dump(slices).ok()) {
      return UnmarshalError("unreadable buffer");
    }
    if (slices->size() == 1) {
      data = std::string_view(reinterpret_cast<const char*>((*slices)[0].begin()),
                              (*slices)[0].size());
    } else {
      flat->clear();
      for (const auto& s : *slices)
        flat->append(reinterpret_cast<const char*>(s.begin()), s.size());
      data = *flat;
    }
  }
  platform::Error err = decode(data);
  // Cleared only after `decode` returns, since `data` may point into the single slice. The decoder
  // must not keep the view.
  slices->clear();
  if (err) {
    return UnmarshalError(err.message());
  }
  return {};
}

platform::Error Decode(const grpc::ByteBuffer& in, google::protobuf::Message* m) {
  std::vector<grpc::Slice> slices;
  std::string flat;
  return DecodeWire(in, &slices, &flat,
                    [m](std::string_view data) { return prototext::Unmarshal(data, m); });
}

// The cast keeps the number, so Code and grpc::StatusCode must number their codes alike.
Status FromGrpc(const grpc::Status& s) {
  return Status(static_cast<Code>(s.error_code()), s.error_message(), s.error_details());
}

grpc::Status ToGrpc(const Status& s) {
  if (s.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(s.code()), s.message(), s.details());
}

// A carried status wins over a context error; the fallback is the status FromError made for an
// error without one.
Status StatusForHandlerError(const platform::Error& err) {
  auto [s, ok] = FromError(err);
  if (ok) return s;
  if (err.Is(platform::ErrCanceled()) || err.Is(platform::ErrDeadlineExceeded())) {
    return FromContextError(err);
  }
  return s;
}

namespace {

bool ValidKeyChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Stops at the first bad entry. Keys must already be lowered: "X-Id" fails on its "X".
platform::Error ValidateMetadata(const Metadata& md) {
  for (const auto& [k, vs] : md) {
    if (k.empty()) return NewStatusError(Code::kInternal, "there is an empty key in the header");
    for (char c : k) {
      if (!ValidKeyChar(c)) {
        return NewStatusError(
            Code::kInternal,
            platform::Sprintf("header key %q contains illegal characters not in [0-9a-z-_.]", k));
      }
    }
    // Binary values may hold any byte, but their keys have passed the checks above.
    if (EndsWith(k, "-bin")) continue;
    for (const auto& v : vs) {
      for (unsigned char c : v) {
        // Space (0x20) and "~" (0x7E) pass; a tab (0x09) or a UTF-8 byte such as 0xC3 fails.
        if (c < 0x20 || c > 0x7E) {
          return NewStatusError(
              Code::kInternal,
              platform::Sprintf("header key %q contains value with non-printable ASCII characters",
                                k));
        }
      }
    }
  }
  return {};
}

}  // namespace zb::rpcstack::internal
