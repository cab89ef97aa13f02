// The kit's waits: each of them lets an installed hook run while it waits
// (in slices of at most 1 ms) and sees what the hook made happen, and a send
// to a peer that never reads fails at its deadline, with a hook or without.
// A wait that blocked in the kernel instead would starve a library that runs
// on the waiting thread: here the event comes only from the hook.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "raw_peer.hpp"
#include "wait.hpp"

namespace test {
namespace {

// A raw peer connected to a listener of this process, and the accepted end.
struct Link {
  Link() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("listener");
    peer.emplace(ntohs(address.sin_port));
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Link() {
    peer.reset();
    for (int fd : {accepted, listener})
      if (fd >= 0) ::close(fd);
  }
  void write(std::string_view bytes) const {
    (void)!::send(accepted, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void close_accepted() { ::close(std::exchange(accepted, -1)); }
  // Fills the peer's way out until a send would block.
  void fill_peer_output() const {
    const std::string block(1 << 16, 'f');
    while (::send(peer->fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }

  int listener = -1;
  int accepted = -1;
  std::optional<RawPeer> peer;
};

struct HookCase {
  std::string name;
  std::function<void(Link&)> act;  // what the hook does on its third call
  std::function<bool(Link&)> wait;
};

void PrintTo(const HookCase& c, std::ostream* os) {
  *os << c.name;
}

class EveryWait : public ::testing::TestWithParam<HookCase> {
 protected:
  void TearDown() override { set_wait_hook({}); }
};

TEST_P(EveryWait, RunsTheHookInShortSlicesAndSeesWhatItDid) {
  Link link;
  int calls = 0;
  std::chrono::milliseconds longest{0};
  set_wait_hook([&](std::chrono::milliseconds slice) {
    longest = std::max(longest, slice);
    if (++calls == 3) GetParam().act(link);
  });
  const auto started = Clock::now();
  EXPECT_TRUE(GetParam().wait(link));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_GE(calls, 3);
  EXPECT_LE(longest, kWaitSlice);
}

const std::string kFrame = RawPeer::frame("x");

INSTANTIATE_TEST_SUITE_P(
    Kit, EveryWait,
    ::testing::Values(HookCase{"Read", [](Link& l) { l.write("x"); },
                               [](Link& l) { return l.peer->read(1, 10s) == "x"; }},
                      HookCase{"ReadMessage", [](Link& l) { l.write(kFrame); },
                               [](Link& l) {
                                 return l.peer->read_message(10s) == std::vector<std::string>{"x"};
                               }},
                      HookCase{"SilentFor", [](Link& l) { l.write("x"); },
                               [](Link& l) { return !l.peer->silent_for(10s); }},
                      HookCase{"ClosedByPeer", [](Link& l) { l.close_accepted(); },
                               [](Link& l) { return l.peer->closed_by_peer(10s); }},
                      HookCase{"ReadUntilClosed",
                               [](Link& l) {
                                 l.write("ab");
                                 l.close_accepted();
                               },
                               [](Link& l) { return l.peer->read_until_closed(10s) == "ab"; }},
                      // Unread data makes the close a reset, which the blocked send sees.
                      HookCase{"SendWhenFull", [](Link& l) { l.close_accepted(); },
                               [](Link& l) {
                                 l.fill_peer_output();
                                 try {
                                   l.peer->send("y", 10s);
                                 } catch (const std::runtime_error& e) {
                                   return std::string_view(e.what()).find("no room") ==
                                          std::string_view::npos;
                                 }
                                 return false;
                               }},
                      HookCase{"StderrLines", [](Link&) { std::fputs("a line\n", stderr); },
                               [](Link&) {
                                 StderrCapture capture;
                                 return capture.wait_for_lines(1, 10s);
                               }},
                      HookCase{"Eventually", [](Link& l) { l.write("x"); },
                               [](Link& l) {
                                 return eventually(
                                     [&] {
                                       char c;
                                       return ::recv(l.peer->fd(), &c, 1, MSG_PEEK) == 1;
                                     },
                                     10s);
                               }}),
    [](const auto& info) { return info.param.name; });

class SendDeadline : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { set_wait_hook({}); }
};

TEST_P(SendDeadline, ToAPeerThatNeverReadsFailsInsteadOfBlocking) {
  int calls = 0;
  if (GetParam()) set_wait_hook([&](std::chrono::milliseconds) { ++calls; });
  Link link;
  const auto started = Clock::now();
  EXPECT_THROW(link.peer->send(std::string(64 << 20, 's'), 200ms), std::runtime_error);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(calls > 0, GetParam()) << calls << " calls of the hook";
}

INSTANTIATE_TEST_SUITE_P(Kit, SendDeadline, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Hook" : "NoHook"; });

}  // namespace
}  // namespace test
