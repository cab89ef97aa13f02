// The dialling side against ordinary ZeroMQ sockets: a SUB that dials a
// publisher and a PUB that dials a subscriber exchange messages frame for
// frame, a lost peer is dialled again until it is back (with one line for the
// outage), and a first attempt that fails says why.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "endpoint_support.hpp"
#include "relaying_bridge.hpp"

namespace {

using namespace std::chrono_literals;
using Frames = std::vector<std::string>;

// Publishes `frames` until `sub` receives them: the subscription reaches the
// publisher some time after the connection.
bool received_through(zmq::socket_t& publisher, zmtp::Socket& sub, const Frames& frames) {
  std::string failed;
  return static_cast<bool>(test::wait_until_subscribed({
      .receivers = 1,
      .probe = [&](int) { test::send_message(publisher, frames); },
      .reached =
          [&](std::size_t) {
            auto got = sub.receive_for(20ms);
            if (!got) failed = got.error().text();
            return got && *got && test::frames_of(**got) == frames;
          },
      .stop = [&] { return failed; },
      .deadline = 20s,
  }));
}

zmtp::Socket make(bool sub) {
  auto socket = sub ? zmtp::Socket::make_sub() : zmtp::Socket::make_pub();
  if (!socket) throw std::runtime_error(socket.error().text());
  return std::move(*socket);
}

TEST(Dial, ASubReceivesFromThePublisherItDialled) {
  zmq::context_t context;
  test::ListeningPeer publisher(context, zmq::socket_type::pub);
  auto sub = make(true);
  ASSERT_TRUE(sub.set_option("SUBSCRIBE", std::string()));
  ASSERT_TRUE(test::dialled(sub, test::tcp(publisher.port)));
  EXPECT_TRUE(received_through(publisher.socket, sub, {"topic", "", std::string(300, 'x')}));
}

TEST(Dial, APubDeliversToTheSubscriberItDialledByItsTopics) {
  zmq::context_t context;
  test::ListeningPeer subscriber(context, zmq::socket_type::sub);
  subscriber.socket.set(zmq::sockopt::subscribe, "a");
  auto pub = make(false);
  ASSERT_TRUE(test::dialled(pub, test::tcp(subscriber.port)));
  // libzmq sends its subscriptions when its socket is next used.
  ASSERT_TRUE(test::eventually([&] {
    (void)subscriber.socket.get(zmq::sockopt::events);
    return pub.subscribed_peers() == 1;
  }));
  for (const char* topic : {"a1", "b1", "a2"}) ASSERT_TRUE(pub.send(test::message({topic, "x"})));
  EXPECT_EQ(test::zmq_receive(subscriber.socket), (Frames{"a1", "x"}));
  EXPECT_EQ(test::zmq_receive(subscriber.socket), (Frames{"a2", "x"}));
}

TEST(Dial, ALostPublisherIsDialledAgainWithOneLine) {
  zmq::context_t context;
  auto publisher = std::make_unique<test::ListeningPeer>(context, zmq::socket_type::pub);
  const std::uint16_t port = publisher->port;
  const std::string address = test::tcp(port);
  test::StderrCapture capture;
  auto sub = make(true);
  ASSERT_TRUE(sub.set_option("SUBSCRIBE", std::string()));
  ASSERT_TRUE(test::dialled(sub, address));
  ASSERT_TRUE(received_through(publisher->socket, sub, {"before"}));

  publisher.reset();  // the peer goes away, as a master's departure does...
  const auto departure = sub.receive_for(20s);
  ASSERT_FALSE(departure);
  EXPECT_EQ(departure.error().text(), "EOF");
  // ...and the dialler keeps trying while the port is shut.
  ASSERT_TRUE(capture.wait_for_lines(1));
  test::eventually([] { return false; }, 500ms);
  publisher = std::make_unique<test::ListeningPeer>(context, zmq::socket_type::pub, port);
  ASSERT_TRUE(received_through(publisher->socket, sub, {"after"}));
  EXPECT_EQ(capture.text(),
            "zmtp: lost the connection to \"" + address + "\": EOF; dialling again\n");
}

// A socket closed while a redial's handshake is under way leaves nothing
// behind: the connection in its handshake is closed at once, and one that
// finishes its handshake later does not join a closed socket.
TEST(Dial, ClosingDuringARedialsHandshakeClosesThatConnection) {
  test::RawListener listener;
  std::atomic<int> step{0};
  std::atomic<bool> closed_by_us{false};
  std::thread server([&] {
    auto first = listener.accept();
    if (!first) return;
    first->join_as("PUB");
    step = 1;
    first->close();  // lost: the socket dials again
    auto second = listener.accept();
    if (!second) return;
    // Half a greeting: the redial's handshake is in flight.
    second->send(test::RawPeer::greeting().substr(0, 10));
    step = 2;
    while (step != 3) std::this_thread::sleep_for(1ms);
    // The rest of the handshake, after the close; a connection already
    // closed, with our half greeting unread, may answer with a reset.
    try {
      second->send(test::RawPeer::greeting().substr(10) + test::RawPeer::ready("PUB"));
      closed_by_us = second->closed_by_peer(5s);
    } catch (const std::runtime_error&) {
      closed_by_us = true;
    }
  });
  auto sub = make(true);
  ASSERT_TRUE(test::dialled(sub, test::tcp(listener.port())));
  ASSERT_TRUE(test::eventually([&] { return step == 2; }, 20s));
  ASSERT_TRUE(sub.close());
  step = 3;
  (void)test::eventually([] { return false; }, 1s);
  server.join();
  EXPECT_TRUE(closed_by_us) << "the connection of the redial lived on after close()";
}

// connect() only starts the dialler: the attempt, its handshake included,
// runs while the program runs the loop, and first_attempt() tells the
// outcome once there is one.
TEST(Dial, ConnectReturnsAtOnceAndTheLoopMakesTheFirstAttempt) {
  test::RawListener listener;
  auto sub = make(true);
  ASSERT_TRUE(sub.connect(test::tcp(listener.port())));
  EXPECT_FALSE(sub.first_attempt().has_value());
  pollfd listening{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&listening, 1, 0), 0) << "dialled before the loop ran";

  auto publisher = listener.accept();  // the kit's wait runs the loop
  ASSERT_TRUE(publisher);
  EXPECT_FALSE(sub.first_attempt().has_value()) << "told before the handshake";
  publisher->join_as("PUB");
  ASSERT_TRUE(test::eventually([&] { return sub.first_attempt().has_value(); }));
  EXPECT_TRUE(*sub.first_attempt());
}

TEST(Dial, AFailedFirstAttemptSaysWhy) {
  zmq::context_t context;
  test::ListeningPeer other_sub(context, zmq::socket_type::sub);
  // A port that was free a moment ago: nobody listens on it.
  const std::uint16_t closed_port = test::unused_port();
  const std::string refused = test::tcp(closed_port);
  const std::string same_type = test::tcp(other_sub.port);
  struct Case {
    std::string address;
    std::string failure;
  };
  const Case cases[] = {
      {refused, "zmtp: could not dial \"" + refused + "\": dial tcp 127.0.0.1:" +
                    std::to_string(closed_port) + ": connect: Connection refused"},
      {same_type, "zmtp: could not dial \"" + same_type +
                      "\": zmtp: could not initialize ZMTP connection: zmtp: peer=\"SUB\" not "
                      "compatible with \"SUB\""},
      {"tcp://*:5567", "zmtp: invalid address"},
      {"tcp://127.0.0.1", "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto sub = make(true);
    const auto connected = test::dialled(sub, c.address);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), c.failure);
  }
}

}  // namespace
