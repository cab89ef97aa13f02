#include "zmtp/codec/pages.hpp"

#include <atomic>
#include <cstdlib>

namespace zmtp {
namespace {

void* heap_map(std::size_t size) noexcept {
  return std::malloc(size);
}

void* heap_grow(void* memory, std::size_t, std::size_t size) noexcept {
  return std::realloc(memory, size);
}

// A heap block cannot give its tail back in place: it keeps its size.
void heap_shrink(void*, std::size_t, std::size_t) noexcept {}

void heap_unmap(void* memory, std::size_t) noexcept {
  std::free(memory);
}

constexpr PageSource heap_pages{heap_map, heap_grow, heap_shrink, heap_unmap};

// Set by the first install or the first large block, whichever comes first,
// on whichever thread that happens.
std::atomic<const PageSource*> in_use{nullptr};

}  // namespace

bool install_page_source(const PageSource& source) noexcept {
  const PageSource* expected = nullptr;
  return in_use.compare_exchange_strong(expected, &source) || expected == &source;
}

const PageSource& page_source() noexcept {
  const PageSource* source = in_use.load(std::memory_order_acquire);
  if (source) return *source;
  const PageSource* expected = nullptr;
  in_use.compare_exchange_strong(expected, &heap_pages);
  return expected ? *expected : heap_pages;
}

}  // namespace zmtp
