// The test program's allocator, counting on the thread of a live
// AllocationWatch. The C library's functions are watched too where glibc lets
// them be replaced: the decoder's assembly uses malloc and realloc, and Asio
// takes its operations' memory from aligned_alloc.
#include "allocation_watch.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool watching = false;
thread_local std::size_t allocations_seen = 0;
thread_local std::size_t largest_seen = 0;

void note_allocation(std::size_t size) {
  if (!watching) return;
  ++allocations_seen;
  if (size > largest_seen) largest_seen = size;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#if defined(__GLIBC__) && !defined(UNDER_SANITIZER)
#define WATCHES_MALLOC 1
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* malloc(std::size_t size) {
  note_allocation(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note_allocation(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
  note_allocation(size);
  return __libc_realloc(memory, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note_allocation(size);
  return __libc_memalign(alignment, size);
}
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
  return allocations_seen;
}

std::size_t largest_allocation() {
  return largest_seen;
}

bool watches_malloc() {
  return WATCHES_MALLOC;
}

}  // namespace test
