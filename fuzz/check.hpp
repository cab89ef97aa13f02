// What the fuzz targets share: a check that stops the run with a readable
// report, so that libFuzzer keeps the input that broke a property.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline void require_equal(std::string_view got, std::string_view want, std::string_view what) {
  if (got != want) fail(what, "got:  " + std::string(got) + "\nwant: " + std::string(want));
}

}  // namespace fuzz
