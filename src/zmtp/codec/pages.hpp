// Memory in whole pages straight from the system, and the C library's heap
// given back. A block from the heap that is let go stays with the process
// whenever anything younger sits above it, so large blocks of different
// lifetimes (a slow subscriber's backlog beside the messages passing on)
// would keep the process at its peak long after the backlog is gone. Pages
// of their own go back the moment they are let go.
//
// The codec asks for its pages here; how the system gives them is the
// platform's (platform/pages_posix.cpp, platform/pages_windows.cpp), linked
// with the codec.
#pragma once

#include <cstddef>

namespace zmtp::platform {

// `size` bytes of writable memory in pages of its own; nullptr if the
// system has none to give.
void* map_pages(std::size_t size) noexcept;
// The same bytes in `size` bytes of pages (`size` larger than `old_size`),
// perhaps moved; nullptr, with `memory` as it was, if they cannot grow.
void* grow_pages(void* memory, std::size_t old_size, std::size_t size) noexcept;
// The pages past the first `size` bytes go back to the system; the block
// is `size` bytes long from then on.
void shrink_pages(void* memory, std::size_t old_size, std::size_t size) noexcept;
// A block from map_pages() or grow_pages(), `size` bytes long, goes back.
void unmap_pages(void* memory, std::size_t size) noexcept;

// Free memory that the C library's heap still holds goes back to the
// system, where the library can do that; elsewhere it does nothing.
void release_free_heap() noexcept;

}  // namespace zmtp::platform
