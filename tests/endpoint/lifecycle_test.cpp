// The life of an endpoint and its connections: listen addresses and their
// failures, the options every accepted connection gets, handshakes that run
// side by side under a time limit, the one line a failed handshake writes,
// and subscribers that come and go, or break off mid-frame, while messages
// flow to the ones that stay.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "endpoint_support.hpp"
#include "ports.hpp"
#include "zmtp/endpoints/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using test::RawPeer;
using Frames = std::vector<std::string>;

TEST(Listen, AddressesAreResolvedOrRefusedWithTheirOwnText) {
  auto taken = test::listening(false);
  const std::string in_use = test::tcp(taken.port());
  const std::string port = std::to_string(taken.port());
  struct Case {
    std::string address;
    std::string failure;     // empty: listens
    std::string connect_to;  // where a peer then reaches it
  };
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1:0", "", "127.0.0.1"},
      {"tcp://[::1]:0", "", "::1"},
      {"tcp://*:0", "", "127.0.0.1"},  // every interface, IPv4 peers too
      {"tcp://a://b", "zmtp: invalid address", ""},
      {"udp://x:1", "zmtp: unknown transport \"udp\"", ""},
      {"tcp://nocolon", "address nocolon: missing port in address", ""},
      // Another listener's port is never shared, whatever options both set.
      {in_use,
       "zmtp: could not listen to \"" + in_use + "\": listen tcp 127.0.0.1:" + port +
           ": bind: Address already in use",
       ""},
  };
  test::StderrCapture quiet;  // peers that hang up after the greeting
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.connect_to == "::1" && !test::has_ipv6_loopback()) continue;  // no IPv6 here
    auto socket = zmtp::Socket::make_pub();
    ASSERT_TRUE(socket);
    const auto listened = socket->listen(c.address);
    if (!c.failure.empty()) {
      ASSERT_FALSE(listened);
      EXPECT_EQ(listened.error().text(), c.failure);
      continue;
    }
    ASSERT_TRUE(listened) << listened.error().text();
    ASSERT_NE(socket->port(), 0);
    RawPeer peer(socket->port(), c.connect_to);
    EXPECT_EQ(peer.read(64), RawPeer::greeting());
  }
}

TEST(Lifecycle, AcceptedConnectionsHaveNagleOffKeepAliveAndAnUnacknowledgedLimitSet) {
  test::StderrCapture quiet;  // peers that hang up after the greeting
  for (bool sub : {true, false}) {
    SCOPED_TRACE(sub ? "SUB endpoint" : "PUB endpoint");
    auto endpoint = test::listening(sub);
    RawPeer peer(endpoint.port());
    // The greeting goes out after the options are set.
    ASSERT_EQ(peer.read(64), RawPeer::greeting());
    const auto fd = test::accepted_fd(peer, endpoint.port());
    ASSERT_TRUE(fd);
    auto option = [&](int level, int name) {
      int value = -1;
      socklen_t size = sizeof value;
      EXPECT_EQ(::getsockopt(*fd, level, name, &value, &size), 0);
      return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 9);
    // Data in flight to a vanished peer ends it when keep-alive would.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 150'000);
  }
}

// A peer that takes the greeting and hangs up writes exactly one line. A
// second, different failure afterwards shows that no other line came first.
TEST(Lifecycle, APeerThatConnectsAndClosesWritesExactlyOneLine) {
  auto pub = test::listening(false);
  test::StderrCapture capture;
  {
    RawPeer peer(pub.port());
    ASSERT_EQ(peer.read(64), RawPeer::greeting());
  }
  ASSERT_TRUE(capture.wait_for_lines(1));
  RawPeer marker(pub.port());
  marker.send(RawPeer::greeting(2, 0));
  ASSERT_TRUE(capture.wait_for_lines(2));
  const std::string greetings =
      "zmtp: could not exchange greetings: zmtp: could not recv greeting: ";
  EXPECT_EQ(
      test::lines_of(capture.text()),
      (std::vector<std::string>{
          test::handshake_line(greetings + "could not read ZMTP greeting: EOF"),
          test::handshake_line(greetings + "invalid ZMTP version (got=[2 0], want=[3 0]): zmtp: "
                                           "invalid greeting received")}));
}

// Three peers stall in their handshakes on one endpoint: before greeting,
// inside the greeting, and before READY. Ordinary subscribers on that
// endpoint and on another are served while those still hang; the three then
// get their lines when the time limit runs out.
TEST(Lifecycle, StalledHandshakesDelayNobodyAndTimeOutWithTheirLine) {
  auto stalled_on = test::listening(false);
  auto other = test::listening(false);
  test::StderrCapture capture;
  RawPeer idle(stalled_on.port());
  RawPeer partial(stalled_on.port());
  partial.send(RawPeer::greeting().substr(0, 5));
  RawPeer no_ready(stalled_on.port());
  no_ready.send(RawPeer::greeting());
  const auto started = std::chrono::steady_clock::now();

  zmq::context_t context;
  std::vector<zmq::socket_t> subscribers;
  for (auto* endpoint : {&stalled_on, &other}) {
    auto& subscriber = subscribers.emplace_back(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.connect(test::tcp(endpoint->port()));
  }
  bool served[2] = {false, false};
  EXPECT_TRUE(test::wait_until_subscribed({
      .receivers = 2,
      .probe =
          [&](int) {
            for (int i = 0; i < 2; ++i)
              if (!served[i]) (void)(i == 0 ? stalled_on : other).send(test::message({"probe"}));
          },
      .reached =
          [&](std::size_t i) {
            return served[i] = test::zmq_receive(subscribers[i], 20ms).has_value();
          },
      .deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
          zmtp::kHandshakeTimeLimit - (std::chrono::steady_clock::now() - started)),
  }));
  EXPECT_EQ(capture.text(), "") << "the stalled handshakes ended before the others were served";

  ASSERT_TRUE(capture.wait_for_lines(3, zmtp::kHandshakeTimeLimit + 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, zmtp::kHandshakeTimeLimit - 1s);
  const std::string in_greeting = test::handshake_line(
      "zmtp: could not exchange greetings: zmtp: could not recv greeting: could not read ZMTP "
      "greeting: i/o timeout");
  const std::string before_ready = test::handshake_line(
      "zmtp: could not perform security handshake: zmtp: could not recv metadata from peer: "
      "zmtp: could not read recv cmd: i/o timeout");
  auto lines = test::lines_of(capture.text());
  std::sort(lines.begin(), lines.end());  // the three limits run out together
  EXPECT_EQ(lines, (std::vector<std::string>{in_greeting, in_greeting, before_ready}));
  EXPECT_EQ(idle.read_until_closed(), RawPeer::greeting());
  EXPECT_EQ(partial.read_until_closed(), RawPeer::greeting());
  const auto answered = no_ready.read_until_closed();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->size(), 64u + 76u);
}

// A subscriber whose stream ends inside a frame: the endpoint stops reading
// it and closes the connection at once, writes no line, and the next
// message, which would go to it, reaches the others as usual.
TEST(Lifecycle, ASubscriberEndingMidFrameIsClosedAtOnce) {
  auto pub = test::listening(false);
  test::StderrCapture capture;
  RawPeer breaking(pub.port()), staying(pub.port());
  for (auto* peer : {&breaking, &staying}) {
    peer->handshake_as("SUB");
    peer->subscribe("");
  }
  ASSERT_TRUE(test::catch_up(pub, {&breaking, &staying}));
  breaking.send(
      std::string("\x00\x05"
                  "ab",
                  4));
  breaking.shutdown_write();
  EXPECT_TRUE(breaking.read_until_closed());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pub.send(test::message({std::to_string(i)})));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(staying.read_message(), Frames{std::to_string(i)});
  EXPECT_EQ(capture.text(), "");
}

// Sockets of this process whose local port is the endpoint's: its listener
// and the connections it holds.
std::size_t sockets_on(std::uint16_t port) {
  std::size_t count = 0;
  for (int fd : test::socket_fds()) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        test::port_of(local) == port)
      ++count;
  }
  return count;
}

// However a subscriber's connection ends, the endpoint lets go of it at once:
// no entry in its connection set and no socket are left, even for a
// subscriber that matches nothing, so that no write to it ever fails.
TEST(Lifecycle, AnEndedSubscriberLeavesNothingBehind) {
  struct Case {
    const char* name;
    void (*leave)(RawPeer&);
  };
  const Case cases[] = {
      {"closes", [](RawPeer& peer) { peer.close(); }},
      {"resets", [](RawPeer& peer) { peer.reset(); }},
      {"breaks off mid-frame",
       [](RawPeer& peer) {
         peer.send(
             std::string("\x00\x05"
                         "ab",
                         4));
         peer.shutdown_write();
       }},
  };
  auto pub = test::listening(false);
  test::StderrCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RawPeer> peers;
    for (int i = 0; i < 3; ++i) {
      auto& peer = peers.emplace_back(pub.port());
      peer.handshake_as("SUB");
      if (i == 1) peer.subscribe("nothing matches this");
    }
    ASSERT_TRUE(test::eventually([&] { return pub.connections() == 3; }));
    for (auto& peer : peers) c.leave(peer);
    EXPECT_TRUE(test::eventually([&] { return pub.connections() == 0; }))
        << pub.connections() << " connections kept";
    EXPECT_TRUE(test::eventually([&] { return sockets_on(pub.port()) == 1; }))
        << sockets_on(pub.port()) << " sockets on the endpoint's port";
  }
  EXPECT_EQ(capture.text(), "");
}

// Subscribers that stay join first; then hundreds come and go (closing,
// resetting, or breaking off mid-frame) while messages keep flowing. Every
// one that stays receives every message in order, and every one that left
// has had its connection closed.
TEST(Lifecycle, SubscribersComeAndGoWhileTheOnesThatStayMissNothing) {
  constexpr int kStaying = 100;
  constexpr int kLeaving = 200;
  auto pub = test::listening(false);
  test::StderrCapture capture;
  std::vector<RawPeer> staying;
  std::vector<RawPeer*> all;
  staying.reserve(kStaying);
  for (int i = 0; i < kStaying; ++i) {
    auto& peer = staying.emplace_back(pub.port());
    peer.handshake_as("SUB");
    peer.subscribe("");
    all.push_back(&peer);
  }
  ASSERT_TRUE(test::catch_up(pub, all));

  int sent = 0;
  auto send_next = [&] { EXPECT_TRUE(pub.send(test::message({"m", std::to_string(sent++)}))); };
  for (int i = 0; i < kLeaving; ++i) {
    RawPeer leaving(pub.port());
    send_next();
    leaving.handshake_as("SUB");
    send_next();
    leaving.subscribe("");
    // It has joined once messages reach it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (leaving.silent_for(5ms)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      send_next();
    }
    switch (i % 3) {
      case 0:
        leaving.close();
        break;
      case 1:
        leaving.reset();
        break;
      default:
        leaving.send(
            std::string("\x00\x05"
                        "ab",
                        4));
        leaving.shutdown_write();
        EXPECT_TRUE(leaving.read_until_closed());
    }
    send_next();
  }
  EXPECT_TRUE(pub.send(test::message({"end"})));

  for (int p = 0; p < kStaying; ++p) {
    SCOPED_TRACE(p);
    for (int seq = 0; seq < sent; ++seq)
      ASSERT_EQ(staying[p].read_message(), (Frames{"m", std::to_string(seq)}));
    ASSERT_EQ(staying[p].read_message(), Frames{"end"});
  }
  EXPECT_TRUE(test::eventually([&] { return sockets_on(pub.port()) == 1 + kStaying; }))
      << sockets_on(pub.port()) << " sockets on the endpoint's port";
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
