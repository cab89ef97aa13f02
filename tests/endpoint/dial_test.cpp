// The dialling side against ordinary ZeroMQ sockets: a SUB that dials a
// publisher and a PUB that dials a subscriber exchange messages frame for
// frame, a lost peer is dialled again until it is back (with one line for the
// outage), and a first attempt that fails says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zmq.hpp>

#include "endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;
using Frames = std::vector<std::string>;

// A libzmq socket bound to a loopback port the system picks (or `port`).
struct BoundPeer {
  BoundPeer(zmq::context_t& context, zmq::socket_type type, std::uint16_t port = 0)
      : socket(context, type) {
    socket.set(zmq::sockopt::linger, 0);
    socket.bind(port ? test::tcp(port) : std::string("tcp://127.0.0.1:*"));
    const std::string bound = socket.get(zmq::sockopt::last_endpoint);
    this->port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  }
  zmq::socket_t socket;
  std::uint16_t port;
};

void send_frames(zmq::socket_t& socket, const Frames& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i)
    socket.send(zmq::buffer(frames[i]),
                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

// Publishes `frames` until `sub` receives them: the subscription reaches the
// publisher some time after the connection.
bool received_through(zmq::socket_t& publisher, zmtp::Socket& sub, const Frames& frames) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    send_frames(publisher, frames);
    auto got = sub.receive_for(20ms);
    if (!got) return false;
    if (*got && test::frames_of(**got) == frames) return true;
  }
  return false;
}

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

zmtp::Socket make(bool sub) {
  auto socket = sub ? zmtp::Socket::make_sub() : zmtp::Socket::make_pub();
  if (!socket) throw std::runtime_error(socket.error().text());
  return std::move(*socket);
}

TEST(Dial, ASubReceivesFromThePublisherItDialled) {
  zmq::context_t context;
  BoundPeer publisher(context, zmq::socket_type::pub);
  auto sub = make(true);
  ASSERT_TRUE(sub.set_option("SUBSCRIBE", std::string()));
  ASSERT_TRUE(sub.connect(test::tcp(publisher.port)));
  EXPECT_TRUE(received_through(publisher.socket, sub, {"topic", "", std::string(300, 'x')}));
}

TEST(Dial, APubDeliversToTheSubscriberItDialledByItsTopics) {
  zmq::context_t context;
  BoundPeer subscriber(context, zmq::socket_type::sub);
  subscriber.socket.set(zmq::sockopt::subscribe, "a");
  auto pub = make(false);
  ASSERT_TRUE(pub.connect(test::tcp(subscriber.port)));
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
  auto publisher = std::make_unique<BoundPeer>(context, zmq::socket_type::pub);
  const std::uint16_t port = publisher->port;
  const std::string address = test::tcp(port);
  test::StderrCapture capture;
  auto sub = make(true);
  ASSERT_TRUE(sub.set_option("SUBSCRIBE", std::string()));
  ASSERT_TRUE(sub.connect(address));
  ASSERT_TRUE(received_through(publisher->socket, sub, {"before"}));

  publisher.reset();  // the peer goes away, as a master's departure does...
  const auto departure = sub.receive_for(20s);
  ASSERT_FALSE(departure);
  EXPECT_EQ(departure.error().text(), "EOF");
  // ...and the dialler keeps trying while the port is shut.
  ASSERT_TRUE(capture.wait_for_lines(1));
  test::eventually([] { return false; }, 500ms);
  publisher = std::make_unique<BoundPeer>(context, zmq::socket_type::pub, port);
  ASSERT_TRUE(received_through(publisher->socket, sub, {"after"}));
  EXPECT_EQ(capture.text(),
            "zmtp: lost the connection to \"" + address + "\": EOF; dialling again\n");
}

TEST(Dial, AFailedFirstAttemptSaysWhy) {
  zmq::context_t context;
  BoundPeer other_sub(context, zmq::socket_type::sub);
  // A port that was free a moment ago: nobody listens on it.
  const std::uint16_t closed_port = free_port();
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
    const auto connected = sub.connect(c.address);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), c.failure);
  }
}

}  // namespace
