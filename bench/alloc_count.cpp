// quorvel-alloc-count: a preload that counts a process's heap allocations, so
// the benchmark can say how many a bridge makes per relayed message. It
// stands in front of the C library's malloc, calloc, realloc and the aligned
// forms (operator new reaches them through malloc) and counts every call in a
// 64-bit counter that lives in a file mapped shared: QUORVEL_ALLOC_COUNT
// names the file, which the benchmark creates and maps too, so it reads the
// count at any moment without a signal, a thread or a system call in the
// measured process. Calls made before the file is mapped (the loader's, the
// C library's start-up) are counted aside and added once it is.
//
//   LD_PRELOAD=libquorvel-alloc-count.so QUORVEL_ALLOC_COUNT=/tmp/count bridge
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<std::uint64_t> early{0};
std::atomic<std::uint64_t>* shared = nullptr;

inline void count() {
  std::atomic<std::uint64_t>* counter = shared;
  (counter != nullptr ? counter : &early)->fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void map_counter() {
  const char* path = std::getenv("QUORVEL_ALLOC_COUNT");
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (page == MAP_FAILED) return;
  auto* counter = static_cast<std::atomic<std::uint64_t>*>(page);
  counter->fetch_add(early.load());
  shared = counter;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
  count();
  return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
