// The blocks that messages live in. A relay makes and lets go of a message
// for every message it passes on; taking each from the allocator costs a
// quarter of the relay's time. Blocks up to 128 KiB come in size classes
// (steps of 64 bytes up to 1 KiB, then four per doubling) and a block let go
// waits on its class's free list for the next message of that class, so a
// steady stream allocates nothing. Each thread keeps its own lists, up to
// 16 MiB of them: a burst's blocks beyond that go back to the allocator.
// Larger blocks come from and go back to the allocator directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zmtp::message_pool {

inline constexpr std::uint8_t kUnpooled = 0xFF;

struct Block {
  void* memory;
  std::uint8_t size_class;  // kUnpooled: from std::malloc, back to std::free
};

// A block of at least `size` bytes.
Block take(std::size_t size);
// A block from take(), or one from std::malloc with kUnpooled.
void give_back(void* memory, std::uint8_t size_class) noexcept;

}  // namespace zmtp::message_pool
