// The layer's endpoints against ordinary ZeroMQ sockets: messages cross
// frame for frame, and each side accepts only the socket types it pairs with.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> receive_all(zmq::socket_t& socket, std::chrono::milliseconds deadline) {
  return test::zmq_receive(socket, deadline).value_or(std::vector<std::string>{});
}

void send_all(zmq::socket_t& socket, const std::vector<std::string>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i)
    socket.send(zmq::buffer(frames[i]),
                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

struct Pairing {
  zmq::socket_type master;
  zmq::socket_type subscriber;
  const char* name;
};

void PrintTo(const Pairing& pairing, std::ostream* os) {
  *os << pairing.name;
}

class InteropPairs : public testing::TestWithParam<Pairing> {};

// The test relays by hand, as the bridge's loop does: receive on the SUB
// endpoint, send on the PUB endpoint.
TEST_P(InteropPairs, MessagesCrossFromMasterThroughBothEndpointsFrameForFrame) {
  auto sub = test::listening(true);
  auto pub = test::listening(false);
  test::Inbox inbox(sub);

  zmq::context_t context;
  zmq::socket_t master(context, GetParam().master);
  master.set(zmq::sockopt::linger, 0);
  master.connect(test::tcp(sub.port()));
  zmq::socket_t slave(context, GetParam().subscriber);
  slave.set(zmq::sockopt::linger, 0);
  if (GetParam().subscriber == zmq::socket_type::sub)
    slave.set(zmq::sockopt::subscribe, "");
  else
    send_all(slave, {std::string(1, '\x01')});  // an XSUB subscribes by message
  slave.connect(test::tcp(pub.port()));

  auto relay = [&](std::chrono::milliseconds deadline) {
    auto received = inbox.next(deadline);
    if (received && received->error.empty()) {
      EXPECT_TRUE(pub.send(received->message));
    }
    return received;
  };

  // Until both ends have joined and subscribed, messages may be lost: probe
  // until one comes through, then flush what is in flight behind a marker.
  ASSERT_TRUE(test::wait_until_subscribed({
      .receivers = 1,
      .probe =
          [&](int) {
            send_all(master, {"probe"});
            while (relay(20ms)) {
            }
          },
      .reached = [&](std::size_t) { return !receive_all(slave, 20ms).empty(); },
      .deadline = 40s,
  }));
  send_all(master, {"sync"});
  for (;;) {
    auto relayed = relay(20s);
    ASSERT_TRUE(relayed);
    if (relayed->frames == std::vector<std::string>{"sync"}) break;
  }
  for (;;) {
    auto frames = receive_all(slave, 20s);
    ASSERT_FALSE(frames.empty());
    if (frames == std::vector<std::string>{"sync"}) break;
  }

  const std::vector<std::vector<std::string>> messages = {
      {"EURUSD", "buy 1.0"},
      {"topic", "", "middle", ""},
      {std::string(255, 'a'), std::string(256, 'b'), std::string(70000, 'c')},
      {""},
  };
  for (const auto& frames : messages) send_all(master, frames);
  for (const auto& frames : messages) {
    auto received = relay(20s);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, test::ok(frames));
  }
  for (const auto& frames : messages) EXPECT_EQ(receive_all(slave, 20s), frames);
}

INSTANTIATE_TEST_SUITE_P(
    Interop, InteropPairs,
    testing::Values(Pairing{zmq::socket_type::pub, zmq::socket_type::sub, "PUB_and_SUB"},
                    Pairing{zmq::socket_type::xpub, zmq::socket_type::xsub, "XPUB_and_XSUB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Interop, SocketTypesThatDoNotPairAreRefusedWithTheCompatibilityText) {
  struct Case {
    zmq::socket_type type;
    const char* name;
    bool sub;
  };
  const Case cases[] = {
      {zmq::socket_type::req, "REQ", true},
      {zmq::socket_type::dealer, "DEALER", false},
      {zmq::socket_type::push, "PUSH", true},
  };
  auto sub = test::listening(true);
  auto pub = test::listening(false);
  zmq::context_t context;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StderrCapture capture;
    zmq::socket_t peer(context, c.type);
    peer.set(zmq::sockopt::linger, 0);
    peer.connect(test::tcp(c.sub ? sub.port() : pub.port()));
    // The peer reconnects and is refused again; any of its lines will do.
    const std::string expected =
        test::handshake_line("zmtp: peer=\"" + std::string(c.name) + "\" not compatible with \"" +
                             (c.sub ? "SUB" : "PUB") + "\"");
    const bool seen = test::eventually([&] {
      for (const auto& line : test::lines_of(capture.text()))
        if (line == expected) return true;
      return false;
    });
    EXPECT_TRUE(seen) << capture.text();
  }
}

}  // namespace
