// Back-pressure from the subscribers to the masters: while every subscriber
// that is being fed is far behind, the masters are not read, so a master
// faster than all of them is slowed down by TCP instead of the queues
// growing until every subscriber is cut; but a subscriber that keeps up
// keeps the masters read, however far behind another one is.
#include "zmtp/endpoints/back_pressure.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMessage = 1024;        // body bytes
constexpr std::size_t kMessages = 48 * 1024;  // 48 MiB, twelve times the back-pressure bound

// Reads what a subscriber is sent until `expected` bytes came or it was cut
// off, at most `rate` bytes a second (0: as fast as it can).
class Reader {
 public:
  Reader(int fd, std::size_t expected, std::size_t rate)
      : thread_([=, this] { run(fd, expected, rate); }) {}
  std::size_t received() const { return received_.load(); }
  bool done() const { return done_.load(); }
  bool cut_off() const { return cut_off_.load(); }
  void join() { thread_.join(); }

 private:
  void run(int fd, std::size_t expected, std::size_t rate) {
    struct Done {
      std::atomic<bool>& done;
      ~Done() { done = true; }
    } done{done_};
    std::vector<char> buffer(64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    while (received_ < expected) {
      if (rate > 0) {
        const auto due = start + std::chrono::microseconds(received_ * 1'000'000 / rate);
        std::this_thread::sleep_until(due);
      }
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 30'000) <= 0) return;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        cut_off_ = true;
        return;
      }
      received_ += static_cast<std::size_t>(n);
    }
  }

  std::atomic<std::size_t> received_{0};
  std::atomic<bool> cut_off_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Relay {
  zmtp::Socket frontend = test::listening(true);
  zmtp::Socket backend = test::listening(false);
  test::RawPeer master{frontend.port()};
  std::vector<test::RawPeer> subscribers;

  explicit Relay(std::size_t count) {
    master.join_as("PUB");
    for (std::size_t i = 0; i < count; ++i) {
      // Small windows: what a subscriber has not read stays queued here.
      subscribers.emplace_back(backend.port(), "127.0.0.1", 64 * 1024);
      subscribers.back().handshake_as("SUB");
      subscribers.back().subscribe("");
    }
  }
  std::vector<test::RawPeer*> all() {
    std::vector<test::RawPeer*> peers;
    for (auto& peer : subscribers) peers.push_back(&peer);
    return peers;
  }
  // Relays `count` messages as the bridge does; the most the endpoint held
  // unsent for a subscriber meanwhile.
  std::size_t relay(std::size_t count) {
    std::size_t most = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto msg = frontend.receive_for(30s);
      if (!msg || !*msg) break;
      (void)backend.send(**msg);
      most = std::max(most, backend.unsent_bytes());
    }
    return most;
  }
  // One of the burst's messages on the wire.
  static std::string frame() { return test::RawPeer::frame(std::string(kMessage, 'm')); }
  // The master sends the whole burst as fast as the bridge takes it.
  void flood() {
    std::string burst;
    for (std::size_t i = 0; i < 1024; ++i) burst += frame();
    for (std::size_t i = 0; i < kMessages / 1024; ++i) master.send(burst, 60s);
  }
  // Runs the loop until `readers` are done, so that what was sent last
  // goes out too.
  void finish(const std::vector<const Reader*>& readers) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until &&
           !std::all_of(readers.begin(), readers.end(),
                        [](const Reader* reader) { return reader->done(); }))
      zmtp::run_for(10ms);
  }
};

TEST(BackPressure, SubscribersAllSlowerThanTheMasterSlowTheMasterDownAndNobodyIsCut) {
  Relay relay(2);
  ASSERT_TRUE(test::catch_up(relay.backend, relay.all()));
  std::thread master([&] { relay.flood(); });
  const std::size_t expected = kMessages * Relay::frame().size();
  // Both read at about 16 MiB/s, far slower than the master can send.
  Reader first(relay.subscribers[0].fd(), expected, 16 << 20);
  Reader second(relay.subscribers[1].fd(), expected, 16 << 20);
  const std::size_t most = relay.relay(kMessages);
  relay.finish({&first, &second});
  master.join();
  first.join();
  second.join();
  EXPECT_EQ(first.received(), expected);
  EXPECT_EQ(second.received(), expected);
  EXPECT_FALSE(first.cut_off() || second.cut_off());
  // Held near the bound, not the whole burst.
  EXPECT_LT(most, 2 * zmtp::kBehind + (1 << 20)) << most << " bytes held for one subscriber";
}

TEST(BackPressure, ASubscriberThatKeepsUpKeepsTheMasterReadWhileAnotherFallsBehind) {
  Relay relay(2);
  ASSERT_TRUE(test::catch_up(relay.backend, relay.all()));
  std::thread master([&] { relay.flood(); });
  const std::size_t expected = kMessages * Relay::frame().size();
  Reader fast(relay.subscribers[0].fd(), expected, 0);
  // The other one takes nothing: it falls behind by all of it.
  const std::size_t most = relay.relay(kMessages);
  relay.finish({&fast});
  master.join();
  fast.join();
  EXPECT_EQ(fast.received(), expected);
  EXPECT_GT(most, expected / 2) << "the stalled subscriber held the master back";
}

}  // namespace

// Nobody here takes everything: a subscriber that has stopped reading on one
// topic is the only one behind, and the one on another topic, with nothing
// queued, keeps the master read. Its message is relayed at once, not when
// the patience with the stalled one runs out.
TEST(BackPressure, ASubscriberStalledOnOneTopicDelaysNobodyOnAnother) {
  zmtp::Socket frontend = test::listening(true);
  zmtp::Socket backend = test::listening(false);
  test::RawPeer master(frontend.port());
  master.join_as("PUB");
  test::RawPeer stalled(backend.port(), "127.0.0.1", 4 * 1024);
  stalled.handshake_as("SUB");
  stalled.subscribe("E");
  test::RawPeer reader(backend.port());
  reader.handshake_as("SUB");
  reader.subscribe("G");
  ASSERT_TRUE(test::catch_up(backend, {&stalled}, "E-probe"));
  ASSERT_TRUE(test::catch_up(backend, {&reader}, "G-probe"));

  // Far more for the stalled one than the back-pressure bound, far less
  // than the bounds that cut it off, then the trade.
  constexpr int kLarge = 20;
  const auto burst_began = std::chrono::steady_clock::now();
  std::thread sender([&] {
    const std::string large = test::RawPeer::message({"E", std::string(1 << 20, 'e')});
    for (int i = 0; i < kLarge; ++i) master.send(large, 60s);
    master.send(test::RawPeer::message({"G", "trade"}), 60s);
  });
  int relayed = 0;
  bool trade_relayed = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!trade_relayed && std::chrono::steady_clock::now() < until) {
    auto msg = frontend.receive_for(100ms);
    if (!msg || !*msg) continue;
    (void)backend.send(**msg);
    ++relayed;
    trade_relayed = (*msg)->frame(0) == "G";
  }
  sender.join();
  ASSERT_TRUE(trade_relayed) << relayed << " messages relayed";
  zmtp::run_for(10ms);
  const auto trade = reader.read_message(10s);
  const auto received = std::chrono::steady_clock::now();
  ASSERT_TRUE(trade);
  EXPECT_EQ(*trade, (std::vector<std::string>{"G", "trade"}));
  // Well short of the patience with a subscriber that holds the master back.
  const auto took = received - burst_began;
  EXPECT_LT(took, zmtp::kHoldPatience / 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms from the burst's start";
  EXPECT_EQ(backend.connections(), 2u) << "nobody is cut off";
}
