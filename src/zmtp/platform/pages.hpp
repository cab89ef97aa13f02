// Memory in whole pages straight from the system, for the codec's large
// blocks (codec/pages.hpp says why they need pages of their own), and the
// C library's heap given back after a peak. The event loop's file installs
// these pages before main.
#pragma once

#include "zmtp/codec/pages.hpp"

namespace zmtp::platform {

// The system's pages: on POSIX anonymous mappings, on Windows VirtualAlloc'd
// regions.
extern const PageSource system_pages;

// Free memory that the C library's heap still holds goes back to the
// system, where the library can do that; elsewhere it does nothing.
void release_free_heap() noexcept;

}  // namespace zmtp::platform
