// Pages on POSIX systems: anonymous private mappings, grown in place or
// moved by mremap where the system has it (Linux), else copied. With glibc,
// its threshold for mapping an allocation of its own is held at 128 KiB:
// glibc otherwise raises it, up to 32 MiB, every time a mapped allocation
// is let go, after which large buffers (a queue's ring, a read buffer) come
// from the heap and fragment it just as large messages would.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "zmtp/platform/pages.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zmtp::platform {
namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t whole_pages(std::size_t size) {
  const std::size_t page = page_size();
  return (size + page - 1) / page * page;
}

#if defined(__GLIBC__)
// Before the first allocation that could be mapped: this runs before main
// wherever the file is linked, and it is linked wherever an event loop
// installs system_pages.
[[maybe_unused]] const bool mapping_threshold_held = [] {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return true;
}();
#endif

void* map_pages(std::size_t size) noexcept {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void unmap_pages(void* memory, std::size_t size) noexcept {
  ::munmap(memory, size);
}

void* grow_pages(void* memory, std::size_t old_size, std::size_t size) noexcept {
#if defined(MREMAP_MAYMOVE)
  void* grown = ::mremap(memory, old_size, size, MREMAP_MAYMOVE);
  return grown == MAP_FAILED ? nullptr : grown;
#else
  void* grown = map_pages(size);
  if (!grown) return nullptr;
  std::memcpy(grown, memory, std::min(old_size, size));
  unmap_pages(memory, old_size);
  return grown;
#endif
}

void shrink_pages(void* memory, std::size_t old_size, std::size_t size) noexcept {
  const std::size_t kept = whole_pages(size), had = whole_pages(old_size);
  if (kept < had) ::munmap(static_cast<char*>(memory) + kept, had - kept);
}

}  // namespace

constinit const PageSource system_pages{map_pages, grow_pages, shrink_pages, unmap_pages};

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace zmtp::platform
