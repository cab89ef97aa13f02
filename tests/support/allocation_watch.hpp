// An allocation watch for the cases that bound memory or count allocations:
// a test program that links allocation_watch.cpp replaces the global
// allocator (operator new and, where the C library lets a program replace
// them, malloc, calloc, realloc and aligned_alloc) with one that counts, while
// a watch is alive, the blocks asked for on the thread that made the watch,
// and the largest. Other threads (a test's peers) are not counted.
#pragma once

#include <cstddef>

namespace test {

// Records from its making to its end; the counts stay readable after it.
class AllocationWatch {
 public:
  AllocationWatch();
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;
};

// What the last watch saw.
std::size_t allocations();
std::size_t largest_allocation();

// Whether the C library's allocator is watched: not under the sanitizers,
// which bring their own (there only operator new is).
bool watches_malloc();

}  // namespace test
