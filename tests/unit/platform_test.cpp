// What differs between operating systems, checked on the errors and texts the
// system and Asio really produce: telling that the process has run out of
// descriptors (or buffers, or memory) from other accept failures, and the
// system's own error wording.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "zmtp/codec/pages.hpp"
#include "zmtp/platform/error_text.hpp"
#include "zmtp/platform/pages.hpp"
#include "zmtp/transport/event_loop.hpp"
#include "zmtp/transport/listener.hpp"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// The errors as Asio hands them to an accept handler: in its own category.
TEST(ResourceExhaustion, TellsRunningOutFromOtherAcceptFailures) {
  struct Case {
    const char* name;
    std::error_code ec;
    bool exhausted;
  };
  const Case cases[] = {
      {"out of descriptors", asio::error::no_descriptors, true},
      {"out of buffer space", asio::error::no_buffer_space, true},
      {"out of memory", asio::error::no_memory, true},
      {"peer aborted", asio::error::connection_aborted, false},
      {"peer reset", asio::error::connection_reset, false},
      {"would block", asio::error::would_block, false},
      {"cancelled", asio::error::operation_aborted, false},
      {"end of file", asio::error::eof, false},
      {"no error", std::error_code(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zmtp::is_resource_exhaustion(c.ec), c.exhausted) << c.ec.message();
  }
}

#if !defined(_WIN32)
// Every descriptor under a lowered limit is taken, so the accept of a
// waiting connection fails exactly as it does when the bridge runs out.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(ResourceExhaustion, MatchesWhatAsiosAcceptReportsWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open files; with no descriptor left they
  // report errors of their own. The release build runs this test.
  GTEST_SKIP() << "needs descriptors the sanitizers' checks would take";
#endif
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());  // waits in the listen backlog
  std::error_code ec;
  {
    NoDescriptorsLeft full;
    asio::ip::tcp::socket accepted(io);
    acceptor.accept(accepted, ec);
  }
  ASSERT_EQ(ec, asio::error::no_descriptors) << ec.message();
  EXPECT_TRUE(zmtp::is_resource_exhaustion(ec));
  // With descriptors back, the same connection is accepted.
  asio::ip::tcp::socket accepted(io);
  acceptor.accept(accepted, ec);
  EXPECT_FALSE(ec) << ec.message();
}
#endif

TEST(SystemErrorText, IsOneLineOfTheSystemsWordingOrNamesTheCode) {
  for (const std::error_code ec : {std::error_code(asio::error::address_in_use),
                                   std::error_code(asio::error::connection_refused),
                                   std::error_code(asio::error::access_denied)}) {
    const std::string text = zmtp::platform::system_error_text(ec);
    SCOPED_TRACE(text);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text.back(), ' ');
  }
  // A code the system has no words for is still named by its number.
  const std::error_code unknown(0x3ffe1234, asio::error::get_system_category());
  EXPECT_NE(zmtp::platform::system_error_text(unknown).find(std::to_string(0x3ffe1234)),
            std::string::npos)
      << zmtp::platform::system_error_text(unknown);
  // Not the system's: the category's own text.
  EXPECT_EQ(zmtp::platform::system_error_text(asio::error::eof), "End of file");
}

// A program with an event loop hands the codec the system's pages before its
// first message, and keeps them: a block goes back to the source it came
// from, so no other source is taken afterwards. The pages keep their bytes
// as they grow and shrink.
TEST(Pages, AreTheSystemsInAProgramWithALoopAndKeepTheirBytes) {
  zmtp::EventLoop loop;
  EXPECT_EQ(&zmtp::page_source(), &zmtp::platform::system_pages);
  const zmtp::PageSource other{
      [](std::size_t) noexcept -> void* { return nullptr; },
      [](void*, std::size_t, std::size_t) noexcept -> void* { return nullptr; },
      [](void*, std::size_t, std::size_t) noexcept {}, [](void*, std::size_t) noexcept {}};
  EXPECT_FALSE(zmtp::install_page_source(other));
  EXPECT_TRUE(zmtp::install_page_source(zmtp::platform::system_pages));
  EXPECT_EQ(&zmtp::page_source(), &zmtp::platform::system_pages);

  const auto& pages = zmtp::platform::system_pages;
  constexpr std::size_t kMapped = 1 << 20, kGrown = 3 << 20, kShrunk = 5000;
  auto* bytes = static_cast<std::uint8_t*>(pages.map(kMapped));
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 0xA5, kMapped);
  bytes = static_cast<std::uint8_t*>(pages.grow(bytes, kMapped, kGrown));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], 0xA5);
  EXPECT_EQ(bytes[kMapped - 1], 0xA5);
  bytes[kGrown - 1] = 0x5A;
  pages.shrink(bytes, kGrown, kShrunk);
  EXPECT_EQ(bytes[kShrunk - 1], 0xA5);
  pages.unmap(bytes, kShrunk);
}

}  // namespace
