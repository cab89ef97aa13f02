// An allocation watch for the cases that bound memory: this test program
// replaces the global allocator (operator new and, where the C library lets
// a program replace them, malloc and realloc) with one that counts, while a
// watch is alive, how many blocks were asked for and the largest.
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

}  // namespace test
