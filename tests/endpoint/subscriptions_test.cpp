// The SUB endpoint seen from its masters: the subscription messages it
// writes (at every change, and the whole list, in byte order, whenever a
// master joins), the options it takes, and the receive side: messages of
// several masters arrive whole and in each master's order, and a master that
// nobody reads from is held back by TCP rather than losing anything.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;
using test::RawPeer;

std::string subscription(char action, std::string_view topic) {
  std::string body(1, action);
  body.append(topic);
  return RawPeer::frame(body);
}
const std::string kAll = subscription('\x01', "");

TEST(SubEndpoint, EachJoiningMasterMakesEveryMasterHearTheSubscriptionAgain) {
  auto sub = test::listening(true);
  std::vector<RawPeer> masters;
  for (int joined = 1; joined <= 3; ++joined) {
    SCOPED_TRACE(joined);
    masters.emplace_back(sub.port());
    masters.back().handshake_as("PUB");
    for (auto& master : masters) EXPECT_EQ(master.read(3), kAll);
  }
  for (auto& master : masters) EXPECT_TRUE(master.silent_for(200ms));
}

TEST(SubEndpoint, SetOptionWritesToEveryMasterAndJoinersHearTheListInByteOrder) {
  auto sub = test::listening(true);
  std::vector<RawPeer> masters;
  masters.emplace_back(sub.port());
  masters[0].handshake_as("PUB");
  ASSERT_EQ(masters[0].read(3), kAll);

  struct Change {
    const char* name;
    const char* topic;
    char action;
  };
  // Every change is written, whether or not it changes the list.
  const Change changes[] = {{"SUBSCRIBE", "AB", '\x01'},
                            {"SUBSCRIBE", "AB", '\x01'},
                            {"UNSUBSCRIBE", "ZZ", '\x00'},
                            {"SUBSCRIBE", "B", '\x01'}};
  for (const auto& change : changes) {
    SCOPED_TRACE(std::string(change.name) + " " + change.topic);
    ASSERT_TRUE(sub.set_option(change.name, std::string(change.topic)));
    const std::string expected = subscription(change.action, change.topic);
    EXPECT_EQ(masters[0].read(expected.size()), expected);
  }

  // The list is now "", "AB", "B"; every master hears all of it again.
  masters.emplace_back(sub.port());
  masters[1].handshake_as("PUB");
  const std::string list = kAll + subscription('\x01', "AB") + subscription('\x01', "B");
  for (auto& master : masters) EXPECT_EQ(master.read(list.size()), list);

  ASSERT_TRUE(sub.set_option("UNSUBSCRIBE", std::string("AB")));
  for (auto& master : masters) EXPECT_EQ(master.read(5), subscription('\x00', "AB"));
  masters.emplace_back(sub.port());
  masters[2].handshake_as("PUB");
  const std::string shorter = kAll + subscription('\x01', "B");
  for (auto& master : masters) EXPECT_EQ(master.read(shorter.size()), shorter);
  for (auto& master : masters) EXPECT_TRUE(master.silent_for(200ms));
}

// A master that reads nothing (its socket buffers full of a long list it
// never takes) holds up no other master: each master that joins after it is
// relayed at once, and every master, the stuck one included, is still told
// the whole list at each join, in order.
TEST(SubEndpoint, AMasterThatStopsReadingHoldsUpNoLaterMaster) {
  auto sub = test::listening(true);
  // A list of 4 MiB: more than every buffer between the endpoint and a
  // master whose receive window is 4 KiB.
  std::string list = kAll;
  for (int name = 0; name < 64; ++name) {
    const std::string topic = std::to_string(100 + name) + std::string(64 * 1024, 't');
    ASSERT_TRUE(sub.set_option("SUBSCRIBE", topic));
    list += subscription('\x01', topic);
  }
  RawPeer stuck(sub.port(), "127.0.0.1", 4096);
  stuck.handshake_as("PUB");
  // It has joined once its list begins to arrive; it reads nothing more.
  ASSERT_TRUE(test::wait_readable(stuck.fd(), 5s));

  test::Inbox inbox(sub);
  std::vector<RawPeer> masters;
  for (int joined = 2; joined <= 3; ++joined) {
    SCOPED_TRACE(joined);
    masters.emplace_back(sub.port());
    masters.back().handshake_as("PUB");
    const std::string message = "from master " + std::to_string(joined);
    masters.back().send(RawPeer::message({message}));
    // The send time limit is minutes; a master held up by the stuck one
    // would not be relayed within these seconds.
    EXPECT_EQ(inbox.next(5s), test::ok({message}));
  }
  // Each later master hears the list at its own join and at each later one;
  // the stuck master, once it reads, finds the list of every join in turn.
  // (Compared as a whole: a difference of megabytes is not worth printing.)
  auto hears_the_list = [&](RawPeer& master, int times) {
    for (int i = 0; i < times; ++i)
      if (master.read(list.size(), 20s) != list) return false;
    return true;
  };
  EXPECT_TRUE(hears_the_list(masters[0], 2));
  EXPECT_TRUE(hears_the_list(masters[1], 1));
  EXPECT_TRUE(hears_the_list(stuck, 3));
  for (auto& master : masters) EXPECT_TRUE(master.silent_for(200ms));
  EXPECT_TRUE(stuck.silent_for(200ms));
}

TEST(Options, EachEndpointTakesOnlyItsOwnNamesWithValuesOfTheirType) {
  struct Case {
    bool sub;
    const char* name;
    zmtp::OptionValue value;
    bool accepted;
  };
  const Case cases[] = {
      {true, "SUBSCRIBE", std::string("x"), true},  {true, "UNSUBSCRIBE", std::string("x"), true},
      {true, "subscribe", std::string("x"), false}, {true, "SUBSCRIBE ", std::string("x"), false},
      {true, "SUBSCRIBE", std::int64_t{1}, false},  {true, "HWM", std::int64_t{1}, false},
      {false, "HWM", std::int64_t{5}, true},        {false, "HWM", std::int64_t{0}, true},
      {false, "HWM", std::string("5"), false},      {false, "hwm", std::int64_t{5}, false},
      {false, "SUBSCRIBE", std::string(""), false},
  };
  auto sub = test::listening(true);
  auto pub = test::listening(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sub ? "SUB " : "PUB ") + c.name);
    auto result = (c.sub ? sub : pub).set_option(c.name, c.value);
    EXPECT_EQ(result.ok(), c.accepted);
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error().text(), "zmtp: bad property");
    }
  }
}

// Two ordinary publishers send three-frame messages as fast as they can;
// every message must come out of receive() whole, and each publisher's in
// the order it sent them.
TEST(SubEndpoint, MessagesOfConcurrentMastersArriveWholeAndInEachMastersOrder) {
  constexpr int kMessages = 3000;
  auto sub = test::listening(true);
  test::Inbox inbox(sub);
  zmq::context_t context;
  std::array<zmq::socket_t, 2> masters{zmq::socket_t(context, zmq::socket_type::pub),
                                       zmq::socket_t(context, zmq::socket_type::pub)};
  for (auto& master : masters) {
    master.set(zmq::sockopt::linger, 0);
    master.set(zmq::sockopt::sndhwm, 0);  // the publisher itself must drop nothing
    master.connect(test::tcp(sub.port()));
  }
  auto payload = [](int id, int seq) {
    return std::string(seq % 5 == 0 ? 300 : 5 + seq % 17, static_cast<char>('a' + id));
  };

  // A publisher sends nothing until it has our subscription: probe each.
  std::array<bool, 2> joined{};
  ASSERT_TRUE(test::wait_until_subscribed({
      .receivers = 2,
      .probe =
          [&](int) {
            for (int id = 0; id < 2; ++id)
              if (!joined[id]) masters[id].send(zmq::buffer("probe" + std::to_string(id)));
            while (auto received = inbox.next(20ms))
              if (received->frames.size() == 1 && received->frames[0].starts_with("probe"))
                joined[received->frames[0].back() - '0'] = true;
          },
      .reached = [&](std::size_t id) { return joined[id]; },
  }));

  std::vector<std::jthread> senders;
  for (int id = 0; id < 2; ++id)
    senders.emplace_back([&, id] {
      for (int seq = 0; seq < kMessages; ++seq) {
        masters[id].send(zmq::buffer(std::to_string(id)), zmq::send_flags::sndmore);
        masters[id].send(zmq::buffer(std::to_string(seq)), zmq::send_flags::sndmore);
        masters[id].send(zmq::buffer(payload(id, seq)));
      }
    });

  std::array<int, 2> next{};
  while (next[0] + next[1] < 2 * kMessages) {
    auto received = inbox.next();
    ASSERT_TRUE(received) << "missing after " << next[0] << " and " << next[1];
    const auto& frames = received->frames;
    if (frames.size() == 1 && frames[0].starts_with("probe")) continue;  // late probes
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_TRUE(frames[0] == "0" || frames[0] == "1") << frames[0];
    const int id = frames[0][0] - '0';
    ASSERT_EQ(frames[1], std::to_string(next[id]));
    ASSERT_EQ(frames[2], payload(id, next[id]));
    ++next[id];
  }
}

// With nobody calling receive(), the queue fills, the endpoint stops reading
// and TCP holds the master back; once receiving resumes every message comes
// out, in order.
TEST(SubEndpoint, AMasterNobodyReadsFromIsHeldBackAndLosesNothing) {
  constexpr int kMessages = 8192;  // 32 MiB: more than every buffer on the way
  auto sub = test::listening(true);
  RawPeer master(sub.port());
  master.handshake_as("PUB");
  ASSERT_EQ(master.read(3), kAll);

  auto frames_of = [](int seq) {
    std::string body(4096, static_cast<char>('a' + seq % 26));
    return std::vector<std::string>{"seq " + std::to_string(seq), body};
  };
  std::string stream;
  for (int seq = 0; seq < kMessages; ++seq) stream += RawPeer::message(frames_of(seq));

  // Write until the stream has made no progress for half a second.
  std::size_t offset = 0;
  while (offset < stream.size()) {
    const auto sent = ::send(master.fd(), stream.data() + offset, stream.size() - offset,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      offset += static_cast<std::size_t>(sent);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    if (!test::wait_writable(master.fd(), 500ms)) break;
  }
  ASSERT_LT(offset, stream.size()) << "nothing held the master back";

  test::Inbox inbox(sub);
  for (int seq = 0; seq < kMessages; ++seq) {
    // The rest of the stream goes in as the endpoint makes room for it.
    while (offset < stream.size()) {
      const auto sent = ::send(master.fd(), stream.data() + offset, stream.size() - offset,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent <= 0) {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK)
            << "the endpoint closed the master's connection";
        break;
      }
      offset += static_cast<std::size_t>(sent);
    }
    auto received = inbox.next();
    ASSERT_TRUE(received) << "message " << seq << " never came";
    ASSERT_EQ(*received, test::ok(frames_of(seq)));
  }
}

}  // namespace

namespace {

// A master streams a message of 512 MiB, one frame, in 1 MiB writes. Another
// master's messages meanwhile reach the receiver one after another, none
// waiting behind the large one for long (its assembly never copies what was
// received again, and its reader lets the loop turn between reads); then the
// large one arrives whole.
TEST(SubEndpoint, AMastersHugeMessageHoldsUpNoOtherMaster) {
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kChunks = 512;
  auto sub = test::listening(true);
  RawPeer large(sub.port()), other(sub.port());
  large.handshake_as("PUB");
  other.handshake_as("PUB");
  std::atomic<bool> streaming{true};
  std::jthread streamer([&] {
    std::string header("\x02", 1);
    for (int shift = 56; shift >= 0; shift -= 8)
      header += static_cast<char>((std::uint64_t{kChunk * kChunks} >> shift) & 0xFF);
    large.send(header, 60s);
    const std::string chunk(kChunk, 'L');
    for (std::size_t i = 0; i < kChunks; ++i) large.send(chunk, 60s);
    streaming = false;
  });
  auto longest = std::chrono::steady_clock::duration::zero();
  std::optional<zmtp::Message> whole;
  int ticks = 0;
  while (!whole) {
    if (streaming) other.send(RawPeer::message({"tick " + std::to_string(ticks)}));
    const auto asked = std::chrono::steady_clock::now();
    for (;;) {
      auto received = sub.receive_for(60s);
      ASSERT_TRUE(received) << received.error().text();
      ASSERT_TRUE(*received) << "nothing within a minute";
      auto msg = std::move(**received);
      if (msg.size() == 1 && msg.frame(0).size() == kChunk * kChunks) {
        whole = std::move(msg);
        break;
      }
      ASSERT_EQ(msg.frame(0), "tick " + std::to_string(ticks));
      longest = std::max(longest, std::chrono::steady_clock::now() - asked);
      ++ticks;
      break;
    }
  }
  const auto body = whole->frame(0);
  EXPECT_EQ(body.find_first_not_of('L'), std::string_view::npos);
  EXPECT_GT(ticks, 0);
  // A tick waits for a few reads of the large message at most: milliseconds.
  // Copying what was received again as the message grows held them up for
  // more than a second. (The sanitizer's realloc always copies, so not there.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(longest, 500ms) << ticks << " ticks";
#endif
}

}  // namespace
