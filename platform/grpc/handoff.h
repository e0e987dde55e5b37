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
inline void HandOff(const void* p) { __tsan_release(const_cast<void*>(p)); }
inline void TakeBack(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
#else
inline void HandOff(const void*) {}
inline void TakeBack(const void*) {}
#endif

}  // namespace zb::rpcstack::internal
