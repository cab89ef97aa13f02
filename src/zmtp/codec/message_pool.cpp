/*
 * Serves message blocks from per-thread free lists, which need no lock and are linked through the
 * first bytes of the idle blocks themselves. take() rounds a request up to a size class and pops
 * that class's list, or calls malloc if it is empty. give_back() pushes the block by the class
 * index the caller kept. Requests above kLargestPooled go to the page source instead.
 */
#include "zmtp/codec/message_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "zmtp/codec/pages.hpp"

namespace zmtp::message_pool {
namespace {

constexpr std::size_t kSmallStep = 64;
constexpr std::size_t kSmallClasses = 1024 / kSmallStep;  // 64 .. 1024
// Four classes per doubling from 1 KiB to the largest pooled size.
constexpr std::size_t kClasses = kSmallClasses + 4 * (std::bit_width(kLargestPooled) - 11);
// What one thread keeps on its lists at most.
constexpr std::size_t kMostRetained = 16 * 1024 * 1024;

struct SizeClass {
  std::uint8_t index;
  std::size_t size;
};

// 3000 bytes give power 12, step 512 and k 6: index 21, 3072 bytes. Using size - 1 keeps an exact
// power of two in its own doubling, so 2048 stays 2048.
SizeClass size_class_of(std::size_t size) {
  if (size <= 1024) {
    // Zero bytes count as one, or k - 1 would wrap.
    const std::size_t k = (std::max<std::size_t>(size, 1) + kSmallStep - 1) / kSmallStep;
    return {static_cast<std::uint8_t>(k - 1), k * kSmallStep};
  }
  const auto power = static_cast<std::size_t>(std::bit_width(size - 1));  // size <= 2^power
  const std::size_t step = std::size_t{1} << (power - 3);
  const std::size_t k = (size + step - 1) / step;  // 5 .. 8
  return {static_cast<std::uint8_t>(kSmallClasses + (power - 11) * 4 + (k - 5)), k * step};
}

// Must stay the inverse of size_class_of(), since retained grows by this size and shrinks by that
// one: index 21 gives rel 5, power 12 and 6 * 512 = 3072.
std::size_t size_of_class(std::uint8_t index) {
  if (index < kSmallClasses) return (index + 1) * kSmallStep;
  const std::size_t rel = index - kSmallClasses;
  const std::size_t power = 11 + rel / 4;
  return (5 + rel % 4) * (std::size_t{1} << (power - 3));
}

// Trivially destructible, so that it stays usable while the thread's other
// objects are destroyed; Drain hands its blocks back at the thread's end.
struct FreeLists {
  void* head[kClasses];
  std::size_t retained;
  bool drained;
};
thread_local FreeLists lists;

void free_lists() noexcept {
  for (auto& head : lists.head) {
    while (head) {
      void* next = *static_cast<void**>(head);
      std::free(head);
      head = next;
    }
  }
  lists.retained = 0;
}

struct Drain {
  ~Drain() {
    free_lists();
    lists.drained = true;
  }
};
thread_local Drain drain;

void* allocate(std::size_t size) {
  void* memory = std::malloc(size);
  if (!memory) throw std::bad_alloc();
  return memory;
}

}  // namespace

Block take(std::size_t size) {
  if (size > kLargestPooled) {
    void* memory = page_source().map(size);
    if (!memory) throw std::bad_alloc();
    return {memory, kMapped};
  }
  (void)&drain;  // the thread's lists are drained when it ends
  const auto found = size_class_of(size);
  if (void* head = lists.head[found.index]) {
    lists.head[found.index] = *static_cast<void**>(head);
    lists.retained -= found.size;
    return {head, found.index};
  }
  return {allocate(found.size), found.index};
}

void give_back(void* memory, std::uint8_t size_class, std::size_t size) noexcept {
  if (size_class == kMapped) {
    page_source().unmap(memory, size);
    return;
  }
  // Once Drain has run nothing empties the lists again, so a block let go by a later destructor is
  // freed at once.
  if (size_class == kUnpooled || lists.drained) {
    std::free(memory);
    return;
  }
  const std::size_t class_size = size_of_class(size_class);
  if (lists.retained + class_size > kMostRetained) {
    std::free(memory);
    return;
  }
  *static_cast<void**>(memory) = lists.head[size_class];
  lists.head[size_class] = memory;
  lists.retained += class_size;
}

void release_retained() noexcept {
  if (!lists.drained) free_lists();
}

}  // namespace zmtp::message_pool
