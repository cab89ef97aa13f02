// Frames on the wire: what a master may send, what receive() makes of it, the
// bytes a subscriber gets when that message is forwarded, and where a
// master's stream may end: "EOF" between pieces, "unexpected EOF" inside one,
// and never a partial message.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;
using test::RawPeer;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A master and a subscriber, both raw, with the test relaying between the
// two endpoints as the bridge does.
struct Relay {
  zmtp::Socket sub = test::listening(true);
  zmtp::Socket pub = test::listening(false);
  test::Inbox inbox{sub};

  RawPeer master() {
    RawPeer peer(sub.port());
    peer.handshake_as("PUB");
    EXPECT_EQ(peer.read(3), bytes({0x00, 0x01, 0x01}));  // told to send everything
    return peer;
  }
};

TEST(Framing, MessagesReachTheSubscriberFrameForFrameInCanonicalForm) {
  struct Case {
    const char* name;
    std::string master_sends;
    std::vector<std::string> frames;
    std::string subscriber_gets;
  };
  const std::string a255(255, 'a'), b256(256, 'b');
  const std::vector<Case> cases = {
      {"empty body", RawPeer::frame(""), {""}, bytes({0x00, 0x00})},
      {"255-byte body", RawPeer::frame(a255), {a255}, bytes({0x00, 0xFF}) + a255},
      {"256-byte body",
       RawPeer::frame(b256),
       {b256},
       bytes({0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x00}) + b256},
      {"empty frames kept in place",
       RawPeer::message({"", "x", ""}),
       {"", "x", ""},
       bytes({0x01, 0x00, 0x01, 0x01, 'x', 0x00, 0x00})},
      {"long form for five bytes",
       RawPeer::frame("hello", 0, true),
       {"hello"},
       bytes({0x00, 0x05}) + "hello"},
      {"flag bits 3 to 7 ignored",
       bytes({0xF9, 0x01, 'a', 0xF8, 0x01, 'b'}),
       {"a", "b"},
       bytes({0x01, 0x01, 'a', 0x00, 0x01, 'b'})},
      {"command frames forwarded as ordinary ones",
       bytes({0x05, 0x01, 'a', 0x04, 0x01, 'b'}),
       {"a", "b"},
       bytes({0x01, 0x01, 'a', 0x00, 0x01, 'b'})},
  };

  Relay relay;
  RawPeer master = relay.master();
  RawPeer subscriber = test::joined_subscriber(relay.pub);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    master.send(c.master_sends);
    auto received = relay.inbox.next();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, test::ok(c.frames));
    EXPECT_TRUE(relay.pub.send(received->message));
    EXPECT_EQ(subscriber.read(c.subscriber_gets.size()), c.subscriber_gets);
  }
  EXPECT_TRUE(subscriber.silent_for(100ms));
}

// A master's burst is handed on ten messages at a time, and subscribers'
// writes wait while the rest of it is handed on. A burst that stops part-way
// through a message must still arrive whole and at once, at a subscriber
// whose only message came first as well.
TEST(Framing, ABurstThatStopsInsideAMessageIsHandedOnAndWrittenAtOnce) {
  using Frames = std::vector<std::string>;
  Relay relay;
  RawPeer master = relay.master();
  RawPeer first_only(relay.pub.port()), the_rest(relay.pub.port());
  for (auto [peer, topic] : {std::pair{&first_only, "A"}, std::pair{&the_rest, "B"}}) {
    peer->handshake_as("SUB");
    peer->subscribe(topic);
    peer->subscribe("P");
  }
  ASSERT_TRUE(test::catch_up(relay.pub, {&first_only, &the_rest}, "P"));

  constexpr int kRest = 200;
  std::string burst = RawPeer::message({"A", "first"});
  for (int i = 0; i < kRest; ++i) burst += RawPeer::message({"B", std::to_string(i)});
  master.send(burst + RawPeer::frame("A", 0x01));  // the rest of this one never comes
  for (int i = 0; i < kRest + 1; ++i) {
    auto received = relay.inbox.next();
    ASSERT_TRUE(received) << "message " << i << " was not handed on";
    EXPECT_TRUE(relay.pub.send(received->message));
  }
  auto next_past_probes = [](RawPeer& peer) {
    for (;;) {
      auto frames = peer.read_message();
      if (!frames || frames->at(0) != "P") return frames;
    }
  };
  EXPECT_EQ(next_past_probes(first_only), (Frames{"A", "first"}));
  for (int i = 0; i < kRest; ++i)
    ASSERT_EQ(next_past_probes(the_rest), (Frames{"B", std::to_string(i)}));
  EXPECT_FALSE(relay.inbox.next(200ms));
}

// The messages a master sends lie in the buffer its stream was read into.
// A program that keeps them while the stream goes on keeps them as they
// were, each round's last message split between two reads included, and
// forwards them later byte for byte.
TEST(Framing, KeptMessagesStayAsTheyWereWhileTheStreamGoesOn) {
  Relay relay;
  RawPeer master = relay.master();
  RawPeer subscriber = test::joined_subscriber(relay.pub);
  std::vector<std::vector<std::string>> sent;
  std::vector<zmtp::Message> kept;
  for (int round = 0; round < 40; ++round) {
    std::string burst;
    for (int i = 0; i < 30; ++i) {
      sent.push_back({"T" + std::to_string(round), std::string(1 + (round * 31 + i * 97) % 3000,
                                                               static_cast<char>('a' + i % 26))});
      burst += RawPeer::message(sent.back());
    }
    const std::size_t split = burst.size() - 5;
    master.send(burst.substr(0, split));
    for (int i = 0; i < 29; ++i) {
      auto received = relay.inbox.next();
      ASSERT_TRUE(received && received->error.empty());
      kept.push_back(std::move(received->message));
    }
    master.send(burst.substr(split));
    auto received = relay.inbox.next();
    ASSERT_TRUE(received && received->error.empty());
    kept.push_back(std::move(received->message));
  }
  ASSERT_EQ(kept.size(), sent.size());
  std::string expected;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(test::frames_of(kept[i]), sent[i]) << "message " << i;
    EXPECT_TRUE(relay.pub.send(kept[i]));
    expected += RawPeer::message(sent[i]);
  }
  EXPECT_EQ(subscriber.read(expected.size()), expected);
}

// A sparse stream, one message per read, while every message is still held:
// each read goes on in the buffer the last one filled, so the messages lie
// one after another in one buffer instead of keeping a buffer each.
TEST(Framing, ASparseStreamFillsOneBufferWhileItsMessagesAreHeld) {
  Relay relay;
  RawPeer master = relay.master();
  std::vector<zmtp::Message> kept;
  std::set<const zmtp::WireMessage*> buffers;
  for (int i = 0; i < 200; ++i) {
    master.send(RawPeer::message({"T", std::string(100, static_cast<char>('a' + i % 26))}));
    auto received = relay.inbox.next();
    ASSERT_TRUE(received && received->error.empty());
    ASSERT_EQ(received->frames[1], std::string(100, static_cast<char>('a' + i % 26)));
    buffers.insert(received->message.owner().get());
    kept.push_back(std::move(received->message));
  }
  EXPECT_EQ(buffers.size(), 1u);
}

// Each master sends two whole messages and then the start of a third, and
// stops there. receive() gives the two messages, then the failure, once; the
// endpoint stops reading that master and closes its connection.
TEST(Framing, WhereAMastersStreamEndsDecidesBetweenEOFAndUnexpectedEOF) {
  struct Case {
    const char* name;
    std::string tail;
    std::string failure;
    bool ends_stream = true;
  };
  const std::vector<Case> cases = {
      {"between messages", "", "EOF"},
      {"after a frame with MORE", RawPeer::frame("part", 0x01), "EOF"},
      {"after a complete header", bytes({0x00, 0x05}), "EOF"},
      {"after a long frame's first two bytes", bytes({0x02, 0x00}), "EOF"},
      {"inside a header", bytes({0x00}), "unexpected EOF"},
      {"inside a long size", bytes({0x02, 0x00, 0x00, 0x00}), "unexpected EOF"},
      {"inside a body", bytes({0x00, 0x05}) + "he", "unexpected EOF"},
      {"inside a later frame's body", RawPeer::frame("a", 0x01) + bytes({0x00, 0x05}) + "he",
       "unexpected EOF"},
      {"size with the top bit set", bytes({0x02, 0x80, 0, 0, 0, 0, 0, 0, 0}), "zmtp: overflow",
       false},
  };

  Relay relay;
  test::StderrCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer master = relay.master();
    master.send(RawPeer::message({"one"}) + RawPeer::message({"two", "2"}) + c.tail);
    if (c.ends_stream) master.shutdown_write();
    EXPECT_EQ(relay.inbox.next(), test::ok({"one"}));
    EXPECT_EQ(relay.inbox.next(), test::ok({"two", "2"}));
    EXPECT_EQ(relay.inbox.next(), test::failed(c.failure));
    EXPECT_TRUE(master.read_until_closed()) << "the endpoint still holds the connection";
  }
  EXPECT_FALSE(relay.inbox.next(200ms)) << "a failure is reported once, a partial message never";
  EXPECT_EQ(capture.text(), "") << "a joined master's end writes no line";
}

}  // namespace
