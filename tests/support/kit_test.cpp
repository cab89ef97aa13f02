// The kit's waits: each of them lets an installed hook run while it waits
// (in slices of at most 1 ms) and sees what the hook made happen, and a send
// to a peer that never reads fails at its deadline, with a hook or without.
// A wait that blocked in the kernel instead would starve a library that runs
// on the waiting thread: here the event comes only from the hook. And the
// raw peer's handshake reads just the other side's handshake.
#include <gtest/gtest.h>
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
    peer.emplace(listener.port());
    auto other_end = listener.accept();
    if (!other_end) throw std::runtime_error("nothing to accept");
    accepted = other_end->release();
  }
  ~Link() {
    peer.reset();
    if (accepted >= 0) ::close(accepted);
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

  RawListener listener;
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

// join_as() reads the other side's READY by its frame, whatever its length,
// and no further: the next frame is still there to read. A side that is no
// ZMTP 3.0 endpoint makes it throw with the step that failed.
struct JoinCase {
  std::string name;
  std::string theirs;   // what the other side has sent
  std::string failure;  // part of the exception's text; empty if it joins
};

void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << c.name;
}

class JoinAs : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinAs, ReadsExactlyTheHandshakeOrSaysWhichStepFailed) {
  const auto& c = GetParam();
  Link link;
  link.write(c.theirs);
  if (c.failure.empty()) {
    link.peer->join_as("SUB", 5s);
    const auto next = link.peer->read_frame(5s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "after");
    return;
  }
  ::shutdown(link.accepted, SHUT_WR);  // ends what it says, still takes what we send
  try {
    link.peer->join_as("SUB", 5s);
    ADD_FAILURE() << "joined";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
  }
}

const std::string kAfter = RawPeer::frame("after");

INSTANTIATE_TEST_SUITE_P(
    Kit, JoinAs,
    ::testing::Values(
        JoinCase{"ShortReady", RawPeer::greeting() + RawPeer::ready("PUB") + kAfter, ""},
        JoinCase{"LongReady",
                 RawPeer::greeting() +
                     RawPeer::frame(RawPeer::ready_body(RawPeer::property("Socket-Type", "PUB") +
                                                        RawPeer::property("Identity",
                                                                          std::string(255, 'i'))),
                                    0x04) +
                     kAfter,
                 ""},
        JoinCase{"OldVersion", RawPeer::greeting(2, 0), "greeting is not ZMTP 3"},
        JoinCase{"NoReady", RawPeer::greeting() + RawPeer::frame("\x05ERROR", 0x04),
                 "did not send READY"},
        JoinCase{"EndsAfterGreeting", RawPeer::greeting(), "READY: connection closed"}),
    [](const auto& info) { return info.param.name; });

// The stream parser that readers of their own buffers share (the bench's
// subscribers, the bursty reader): a head is known only once it is whole,
// and a long size is read in network order, all eight bytes.
TEST(Kit, FrameAtReadsAHeadOnlyOnceItIsWhole) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<RawPeer::FrameAt> expected;
  };
  const std::string long_head = RawPeer::frame_head(0x0102030405060708, 0x01);
  const Case cases[] = {
      {"nothing", "", std::nullopt},
      {"a flags byte alone", std::string(1, '\0'), std::nullopt},
      {"short head, body to come", std::string("\x01\x05", 2), RawPeer::FrameAt{0x01, 2, 5}},
      {"whole short frame", RawPeer::frame("abc", 0x04), RawPeer::FrameAt{0x04, 2, 3}},
      {"long head cut short", long_head.substr(0, 8), std::nullopt},
      {"long head", long_head, RawPeer::FrameAt{0x03, 9, 0x0102030405060708}},
      {"forced long", RawPeer::frame("ab", 0, true), RawPeer::FrameAt{0x02, 9, 2}},
      {"past 255 is long", RawPeer::frame(std::string(256, 'x')), RawPeer::FrameAt{0x02, 9, 256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = RawPeer::frame_at(c.bytes);
    ASSERT_EQ(at.has_value(), c.expected.has_value());
    if (!at) continue;
    EXPECT_EQ(at->flags, c.expected->flags);
    EXPECT_EQ(at->head, c.expected->head);
    EXPECT_EQ(at->size, c.expected->size);
  }
}

}  // namespace
}  // namespace test
