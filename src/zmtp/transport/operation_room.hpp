// Room for one Asio operation, kept by whoever starts it. Asio recycles the
// memory of its operations per thread only within one run of the loop, and
// the layer's loop runs one turn at a time (event_loop.hpp): an operation
// started in one turn and finished in another (a read that waits for the
// network, a write the socket cannot take at once) outgrows it, and Asio
// would allocate. Work that is started again and again, one at a time, keeps
// the room for its operation instead, and starting it allocates nothing.
#pragma once

#include <cstddef>
#include <utility>

namespace zmtp {

// Room for one operation at a time. Work that (rarely) asks for a second
// while the first is still there, or for more than the room holds, gets that
// one from the heap.
template <std::size_t Size>
struct OperationRoom {
  alignas(std::max_align_t) unsigned char bytes[Size];
  bool in_use = false;
};

template <class T, std::size_t Size>
struct RoomAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = RoomAllocator<U, Size>;
  };

  explicit RoomAllocator(OperationRoom<Size>* room) noexcept : room(room) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U, Size>& other) noexcept : room(other.room) {}
  T* allocate(std::size_t n) {
    if (!room->in_use && sizeof(T) * n <= Size && alignof(T) <= alignof(std::max_align_t)) {
      room->in_use = true;
      return reinterpret_cast<T*>(room->bytes);
    }
    return static_cast<T*>(::operator new(sizeof(T) * n));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<unsigned char*>(p) == room->bytes)
      room->in_use = false;
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const RoomAllocator<U, Size>& other) const noexcept {
    return room == other.room;
  }

  OperationRoom<Size>* room;
};

}  // namespace zmtp
