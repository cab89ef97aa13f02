// The completion of a wait that the layer ends itself, not the system: a
// reader that waits for the turn to decode its buffer, or a subscriber's
// task that waits for the end of its reads. The waiting task's
// handler is kept in a room (operation_room.hpp) until complete() posts it to
// the loop, where it runs as every other completion does: never inside the
// code that completes it, and without an allocation per wait.
#pragma once

#include <asio/bind_allocator.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "zmtp/transport/operation_room.hpp"

namespace zmtp {

template <std::size_t Size>
class HeldCompletion {
 public:
  HeldCompletion() = default;
  HeldCompletion(const HeldCompletion&) = delete;
  HeldCompletion& operator=(const HeldCompletion&) = delete;
  // A handler never completed goes with its task.
  ~HeldCompletion() { release(nullptr); }

  // Keeps `handler` in `room` until complete().
  template <class Handler>
  void hold(Handler&& handler, OperationRoom<Size>& room) {
    using Kept = std::decay_t<Handler>;
    static_assert(sizeof(Kept) <= Size, "the handler must fit its room");
    RoomAllocator<Kept, Size> allocator(&room);
    Kept* kept = allocator.allocate(1);
    ::new (static_cast<void*>(kept)) Kept(std::forward<Handler>(handler));
    handler_ = kept;
    room_ = &room;
    release_ = [](void* held, OperationRoom<Size>* room, asio::io_context* context) {
      auto* kept = static_cast<Kept*>(held);
      Kept handler(std::move(*kept));
      kept->~Kept();
      RoomAllocator<Kept, Size>(room).deallocate(kept, 1);
      // The room is free again, for the posted operation. The handler's
      // executor is the loop's, where the operation runs: it is called
      // there directly, as Asio calls the handler of an operation on its own
      // executor, with no dispatch of its own to allocate.
      if (context)
        asio::post(*context, asio::bind_allocator(RoomAllocator<void, Size>(room),
                                                  Resume<Kept>{std::move(handler)}));
    };
  }

  // Posts the handler held, if any, to `context`: it runs at the loop's next
  // event.
  void complete(asio::io_context& context) { release(&context); }

 private:
  void release(asio::io_context* context) {
    if (!handler_) return;
    release_(std::exchange(handler_, nullptr), room_, context);
  }

  template <class Handler>
  struct Resume {
    Handler handler;
    void operator()() { std::move(handler)(); }
  };

  void* handler_ = nullptr;
  OperationRoom<Size>* room_ = nullptr;
  // Takes the handler out of its room and posts it (with no context, only
  // destroys it).
  void (*release_)(void*, OperationRoom<Size>*, asio::io_context*) = nullptr;
};

}  // namespace zmtp
