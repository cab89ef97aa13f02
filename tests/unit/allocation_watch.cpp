// The test program's allocator, counting while an AllocationWatch is alive.
// malloc and realloc are watched too where glibc lets them be replaced: the
// decoder's assembly uses them.
#include "allocation_watch.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> allocations_seen{0};
std::atomic<std::size_t> largest_seen{0};

void note_allocation(std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  allocations_seen.fetch_add(1, std::memory_order_relaxed);
  std::size_t seen = largest_seen.load(std::memory_order_relaxed);
  while (size > seen && !largest_seen.compare_exchange_weak(seen, size)) {
  }
}
}  // namespace

// The sanitizers bring their own malloc: there only operator new is watched.
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#if defined(__GLIBC__) && !defined(UNDER_SANITIZER)
#define WATCHES_MALLOC 1
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_realloc(void* memory, std::size_t size);
extern "C" void* malloc(std::size_t size) {
  note_allocation(size);
  return __libc_malloc(size);
}
extern "C" void* realloc(void* memory, std::size_t size) {
  note_allocation(size);
  return __libc_realloc(memory, size);
}
#else
#define WATCHES_MALLOC 0
#endif

// GCC cannot see that this new and delete pair up, and warns about free().
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (!WATCHES_MALLOC) note_allocation(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace test {

AllocationWatch::AllocationWatch() {
  allocations_seen = 0;
  largest_seen = 0;
  watching = true;
}

AllocationWatch::~AllocationWatch() {
  watching = false;
}

std::size_t allocations() {
  return allocations_seen.load();
}

std::size_t largest_allocation() {
  return largest_seen.load();
}

}  // namespace test
