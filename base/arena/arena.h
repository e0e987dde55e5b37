// A handle on a bulk allocator: objects and lists allocated in it are all
// released at once by Free. The decoder allocates the messages and texts it
// makes in the arena when a message is created in one:
//
//   arena::Arena a;
//   auto* m = a.New<util::StatusProto>();
//   prototext::Unmarshal(bytes, m);   // sub-messages land in the arena too
//   ...
//   a.Free();                         // m and everything in it are gone
//
// An arena belongs to one thread at a time. Using it after Free is a
// programming error and ends the process.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

namespace zb::arena {

class Arena {
 public:
  Arena() : a_(std::make_unique<google::protobuf::Arena>()) {}

  // A new zeroed (value-initialised) object of type T in the arena. A schema
  // message is created as the runtime's arena message, so that what decoding
  // adds to it is allocated in the arena as well.
  template <class T>
  T* New() {
    google::protobuf::Arena* a = Live();
    if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
      return google::protobuf::Arena::CreateMessage<T>(a);
    } else {
      return google::protobuf::Arena::Create<T>(a);
    }
  }

  // Points `list` at new zeroed storage for n elements in the arena.
  template <class T>
  void Slice(std::span<T>* list, size_t n) {
    static_assert(std::is_trivially_destructible_v<T>,
                  "arena lists hold trivially destructible elements");
    T* p = google::protobuf::Arena::CreateArray<T>(Live(), n);
    for (size_t i = 0; i < n; ++i) new (p + i) T();
    *list = std::span<T>(p, n);
  }

  // Releases the arena and every object in it at once.
  void Free() { a_.reset(); }
  bool freed() const { return a_ == nullptr; }

  // The runtime's arena, for code that creates messages itself; null after
  // Free.
  google::protobuf::Arena* get() const { return a_.get(); }

 private:
  google::protobuf::Arena* Live();

  std::unique_ptr<google::protobuf::Arena> a_;
};

void Init();

}  // namespace zb::arena
