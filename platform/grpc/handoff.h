// gRPC passes our objects between its threads with synchronisation that a
// race detector cannot see (the installed library is not built for one).
// These state the same hand-offs in ThreadSanitizer builds, on the object
// that is handed over (the call, its completion state, the server): HandOff
// before an object goes to gRPC (starting an operation, finishing a call,
// making a plug-in), TakeBack where gRPC gives it back (every reaction, a
// completion, a plug-in's use). Elsewhere they compile to nothing.
#pragma once

#if defined(ZB_RPCSTACK_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace zb::rpcstack::internal {

#if defined(ZB_RPCSTACK_TSAN)
inline void HandOff(const void* p) {
  if (p != nullptr) __tsan_release(const_cast<void*>(p));
}
inline void TakeBack(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#else
inline void HandOff(const void*) {}
inline void TakeBack(const void*) {}
#endif

// Wraps a call into gRPC from our side (starting an operation, finishing or
// cancelling a call, making a channel or a server): hands `p` over first,
// and keeps the detector out of the call itself. gRPC's inline code then
// fills its own state (tags, operation sets, the call's arena) that its
// threads read before any reaction of ours could take anything back; only
// the library's accesses on our thread go unseen, never ours, as reactions
// never run inside such a call.
class IntoGrpc {
 public:
  explicit IntoGrpc(const void* p = nullptr) {
    HandOff(p);
#if defined(ZB_RPCSTACK_TSAN)
    __tsan_ignore_thread_begin();
#endif
  }
  ~IntoGrpc() {
#if defined(ZB_RPCSTACK_TSAN)
    __tsan_ignore_thread_end();
#endif
  }
  IntoGrpc(const IntoGrpc&) = delete;
  IntoGrpc& operator=(const IntoGrpc&) = delete;
};

}  // namespace zb::rpcstack::internal
