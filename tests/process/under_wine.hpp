// What the tests of the Windows build under Wine share.
#pragma once

#include <cstdlib>
#include <string>

namespace test {

inline std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A Linux path as Wine's drive Z: shows it.
inline std::string windows_path(const std::string& path) {
  std::string windows = "Z:" + path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

}  // namespace test
