// The console on Windows. An interactive console gets the line as UTF-16
// characters through WriteConsoleW, so the box-drawing characters show
// whatever the console's code page; a redirected handle (file, pipe) gets
// the UTF-8 bytes unchanged through WriteFile, with no carriage return added.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "zmtp/platform/console.hpp"

namespace zmtp::platform {

void prepare_console() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The lines bypass the C runtime, but anything that does use it must not
    // turn a line feed into "\r\n" either.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
  });
}

void write_line(Stream stream, std::string_view line) {
  const HANDLE handle =
      ::GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || line.empty()) return;
  const auto size = static_cast<int>(line.size());
  DWORD mode = 0;
  DWORD written = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), size, nullptr, 0);
    if (length <= 0) return;
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, line.data(), size, text.data(), length);
    ::WriteConsoleW(handle, text.data(), static_cast<DWORD>(length), &written, nullptr);
  } else {
    ::WriteFile(handle, line.data(), static_cast<DWORD>(size), &written, nullptr);
  }
  // Any failure drops the line: there is nobody left to tell.
}

std::tm local_time(std::time_t when) {
  std::tm local{};
  ::localtime_s(&local, &when);
  return local;
}

}  // namespace zmtp::platform
