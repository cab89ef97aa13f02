// The tap's system side on Windows' own anonymous pipes (the ones a Windows
// shell makes for `quorvel-tap sub | findstr ...`): standard output gets the
// bytes unchanged, a reader that has gone is noticed with a write of nothing
// and at the next write, and standard input is read through the layer's loop
// to its end, bytes unchanged.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tap/loop.hpp"
#include "tap/platform.hpp"

namespace {

using namespace std::string_literals;

// A pipe put in place of one standard handle while the test runs.
class StandardPipe {
 public:
  explicit StandardPipe(DWORD which) : which_(which), saved_(::GetStdHandle(which)) {
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 0));
    ::SetStdHandle(which_, which_ == STD_INPUT_HANDLE ? read_ : write_);
  }
  ~StandardPipe() {
    ::SetStdHandle(which_, saved_);
    close_reader();
    close_writer();
  }
  void close_reader() {
    if (read_) ::CloseHandle(read_);
    read_ = nullptr;
  }
  void close_writer() {
    if (write_) ::CloseHandle(write_);
    write_ = nullptr;
  }
  std::string read(std::size_t size) {
    std::string bytes(size, '\0');
    DWORD got = 0;
    EXPECT_TRUE(::ReadFile(read_, bytes.data(), static_cast<DWORD>(size), &got, nullptr));
    bytes.resize(got);
    return bytes;
  }
  void write(const std::string& bytes) {
    DWORD written = 0;
    EXPECT_TRUE(
        ::WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
  }

 private:
  DWORD which_;
  HANDLE saved_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

const std::string kBytes = "line\n\r\n\0\xff\x1a end"s;

TEST(TapOnWindowsPipes, StandardOutputGetsTheBytesUnchanged) {
  StandardPipe out(STD_OUTPUT_HANDLE);
  EXPECT_FALSE(tap::platform::out_reader_gone());
  const auto written = tap::platform::write_out(kBytes);
  EXPECT_TRUE(written.ok) << written.error;
  EXPECT_EQ(out.read(kBytes.size()), kBytes);
}

TEST(TapOnWindowsPipes, AReaderThatHasGoneIsNoticedWithoutAndWithAWrite) {
  StandardPipe out(STD_OUTPUT_HANDLE);
  out.close_reader();
  EXPECT_TRUE(tap::platform::out_reader_gone());
  const auto written = tap::platform::write_out("TICK | 1\n");
  EXPECT_FALSE(written.ok);
  EXPECT_TRUE(written.reader_gone) << written.error;
}

TEST(TapOnWindowsPipes, StandardInputIsReadThroughTheLoopToItsEnd) {
  StandardPipe in(STD_INPUT_HANDLE);
  in.write(kBytes);
  in.close_writer();
  std::string got;
  {
    tap::platform::Stdin input;
    char buffer[4096];
    for (;;) {
      input.start(sizeof buffer);
      ASSERT_TRUE(tap::run_until([&] { return input.done(); },
                                 tap::Clock::now() + std::chrono::seconds(10)));
      const std::size_t size = input.take(buffer);
      if (size == 0) break;
      got.append(buffer, size);
    }
  }
  EXPECT_EQ(got, kBytes);
}

}  // namespace
