// Pages on Windows: VirtualAlloc'd regions, grown by copying into a larger
// one, shrunk by decommitting their tail; a region goes back whole with
// MEM_RELEASE, whatever its size. The C runtime's heap gives back what it
// can with _heapmin.
#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "zmtp/platform/pages.hpp"

namespace zmtp::platform {
namespace {

constexpr std::size_t kPage = 4096;

std::size_t whole_pages(std::size_t size) {
  return (size + kPage - 1) / kPage * kPage;
}

void* map_pages(std::size_t size) noexcept {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* memory, std::size_t) noexcept {
  ::VirtualFree(memory, 0, MEM_RELEASE);
}

void* grow_pages(void* memory, std::size_t old_size, std::size_t size) noexcept {
  void* grown = map_pages(size);
  if (!grown) return nullptr;
  std::memcpy(grown, memory, std::min(old_size, size));
  unmap_pages(memory, old_size);
  return grown;
}

void shrink_pages(void* memory, std::size_t old_size, std::size_t size) noexcept {
  const std::size_t kept = whole_pages(size), had = whole_pages(old_size);
  if (kept < had) ::VirtualFree(static_cast<char*>(memory) + kept, had - kept, MEM_DECOMMIT);
}

}  // namespace

constinit const PageSource system_pages{map_pages, grow_pages, shrink_pages, unmap_pages};

void release_free_heap() noexcept {
  ::_heapmin();
}

}  // namespace zmtp::platform
