// The blocks that messages live in. A relay makes and lets go of a message
// for every message it passes on; taking each from the allocator costs a
// quarter of the relay's time. Blocks up to 256 KiB come in size classes
// (steps of 64 bytes up to 1 KiB, then four per doubling) and a block let go
// waits on its class's free list for the next message of that class, so a
// steady stream allocates nothing. Each thread keeps its own lists, up to
// 16 MiB of them: a burst's blocks beyond that go back to the allocator.
// Larger blocks come from the page source (pages.hpp): in a program with an
// event loop, the system's pages, which go back to the system when they are
// let go; from the heap, a backlog of large messages would keep the process
// at its peak once it had drained.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zmtp::message_pool {

// Blocks larger than this come from the page source.
// A publisher's read buffer is one (sub_endpoint.cpp).
inline constexpr std::size_t kLargestPooled = 256 * 1024;

inline constexpr std::uint8_t kUnpooled = 0xFF;
inline constexpr std::uint8_t kMapped = 0xFE;

struct Block {
  void* memory;
  // kUnpooled: from std::malloc, back to std::free; kMapped: from the page
  // source, back to it.
  std::uint8_t size_class;
};

// A block of at least `size` bytes.
Block take(std::size_t size);
// A block from take(), one from std::malloc with kUnpooled, or one from
// page_source() with kMapped; `size` is what take() was asked for (the
// block's size for mapped ones).
void give_back(void* memory, std::uint8_t size_class, std::size_t size) noexcept;

// The blocks waiting on this thread's lists go back to the allocator: after
// a backlog has drained they are only its leftovers.
void release_retained() noexcept;

}  // namespace zmtp::message_pool
