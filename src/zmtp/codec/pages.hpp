// Memory in whole pages for the codec's large blocks: messages over 256 KiB
// and the decoder's assembly of them. A block from the heap that is let go
// stays with the process whenever anything younger sits above it, so large
// blocks of different lifetimes (a slow subscriber's backlog beside the
// messages passing on) would keep the process at its peak long after the
// backlog is gone. Pages of their own go back the moment they are let go.
//
// The codec makes no system calls, so the pages are handed to it: the event
// loop's file installs the system's (platform/pages.hpp) before main in
// every program that has a loop. In programs that have only the codec (the
// fuzzers), large blocks come from the C library's heap.
#pragma once

#include <cstddef>

namespace zmtp {

struct PageSource {
  // `size` bytes of writable memory in a block of its own; nullptr if there
  // is none to give.
  void* (*map)(std::size_t size) noexcept;
  // The same bytes in `size` bytes (`size` larger than `old_size`), perhaps
  // moved; nullptr, with `memory` as it was, if they cannot grow.
  void* (*grow)(void* memory, std::size_t old_size, std::size_t size) noexcept;
  // The block is `size` bytes long from then on, at the same address; what
  // lies past it may go back to the system.
  void (*shrink)(void* memory, std::size_t old_size, std::size_t size) noexcept;
  // A block from map() or grow(), `size` bytes long, goes back.
  void (*unmap)(void* memory, std::size_t size) noexcept;
};

// Makes `source` the codec's pages. Every block goes back to the source it
// came from, so the source is fixed once the first large block has been
// made: true if `source` is the one in use from now on.
bool install_page_source(const PageSource& source) noexcept;

// The pages in use: the installed source, else the heap's.
const PageSource& page_source() noexcept;

}  // namespace zmtp
