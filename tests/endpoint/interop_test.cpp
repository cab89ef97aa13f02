// The layer's endpoints against ordinary ZeroMQ sockets: messages cross
// frame for frame, and each side accepts only the socket types it pairs with.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "zmtp/zmtp.hpp"

namespace {

using namespace std::chrono_literals;

std::string tcp(std::uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> receive_all(zmq::socket_t& socket) {
  std::vector<std::string> frames;
  do {
    zmq::message_t part;
    if (!socket.recv(part)) return {};
    frames.push_back(part.to_string());
  } while (socket.get(zmq::sockopt::rcvmore));
  return frames;
}

void send_all(zmq::socket_t& socket, const std::vector<std::string>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i)
    socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore
                                                                 : zmq::send_flags::none);
}

TEST(Interop, MessagesCrossFromPublisherThroughBothEndpointsFrameForFrame) {
  auto sub = zmtp::Socket::make_sub();
  auto pub = zmtp::Socket::make_pub();
  ASSERT_TRUE(sub && pub);
  ASSERT_TRUE(sub->listen("tcp://127.0.0.1:0"));
  ASSERT_TRUE(sub->set_option("SUBSCRIBE", std::string()));
  ASSERT_TRUE(pub->listen("tcp://127.0.0.1:0"));

  zmq::context_t context;
  zmq::socket_t master(context, zmq::socket_type::pub);
  master.connect(tcp(sub->port()));
  zmq::socket_t slave(context, zmq::socket_type::sub);
  slave.set(zmq::sockopt::subscribe, "");
  slave.set(zmq::sockopt::rcvtimeo, 20000);
  slave.connect(tcp(pub->port()));

  // Relay on a thread of our own, as the bridge's loop does.
  std::thread relay([&] {
    for (;;) {
      auto msg = sub->receive();
      if (!msg) return;
      if (msg->size() == 1 && msg->frame(0) == "stop") return;
      (void)pub->send(*msg);
    }
  });

  // Until both ends have joined, messages may be lost: probe until one arrives.
  zmq::socket_t& probe_target = slave;
  probe_target.set(zmq::sockopt::rcvtimeo, 100);
  bool joined = false;
  for (int attempt = 0; attempt < 200 && !joined; ++attempt) {
    send_all(master, {"probe"});
    joined = !receive_all(slave).empty();
  }
  ASSERT_TRUE(joined);
  slave.set(zmq::sockopt::rcvtimeo, 200);
  while (!receive_all(slave).empty()) {
  }
  slave.set(zmq::sockopt::rcvtimeo, 20000);

  const std::vector<std::vector<std::string>> messages = {
      {"EURUSD", "buy 1.0"},
      {"topic", "", "middle", ""},
      {std::string(255, 'a'), std::string(256, 'b'), std::string(70000, 'c')},
      {""},
  };
  for (const auto& frames : messages) send_all(master, frames);
  for (const auto& frames : messages) EXPECT_EQ(receive_all(slave), frames);

  send_all(master, {"stop"});
  relay.join();
}

}  // namespace
