// Relaying in steady state allocates nothing per message: a master floods
// the SUB endpoint (so its readers keep waiting for room in the receive
// queue and are resumed from receive()), and every message is forwarded to
// subscribers of a PUB endpoint, as the bridge does. The program replaces the
// allocator (the test kit's allocation watch) to count the calls made on the
// relaying thread while it relays; it is its own test program so that no
// other test runs with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_watch.hpp"
#include "endpoint_support.hpp"

namespace {

// Reads everything a subscriber is sent until its connection closes,
// counting the bytes.
void drain(int fd, std::atomic<std::size_t>& received) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) <= 0) return;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    received += static_cast<std::size_t>(n);
  }
}

// The master writes in bursts, each taken in whole by every subscriber
// before the next, so that no burst leaves a longer backlog than the first,
// which the subscribers only begin to read once it is all relayed: the
// message blocks and queue slots that a backlog needs are all made in the
// warm-up, however slowly the subscribers' threads run on a busy machine.
// Messages of 1 KiB fill the master's reads sixteen times as often: each
// read that waits for the network counts. A hundred subscribers make a
// hundred write queues, each with its own backlog.
TEST(SteadyState, RelayingAllocatesNothingPerMessage) {
  if (!test::watches_malloc()) GTEST_SKIP() << "the sanitizer's allocator is not watched";
  constexpr std::size_t kBurst = 1'000;
  constexpr std::size_t kWarmUpBursts = 5;
  constexpr std::size_t kBursts = kWarmUpBursts + 50;
  struct Case {
    std::size_t subscribers;
    std::size_t body;
  };
  for (const Case c : {Case{1, 64}, Case{20, 64}, Case{100, 64}, Case{1, 1024}}) {
    const std::size_t subscribers = c.subscribers;
    const std::string frame = test::RawPeer::frame(std::string(c.body, 'm'));
    SCOPED_TRACE(std::to_string(subscribers) + " subscribers, " + std::to_string(c.body) +
                 "-byte messages");
    auto frontend = test::listening(true);
    auto backend = test::listening(false);
    test::RawPeer master(frontend.port());
    master.join_as("PUB");
    std::vector<test::RawPeer> peers;
    for (std::size_t i = 0; i < subscribers; ++i) {
      peers.emplace_back(backend.port());
      peers.back().handshake_as("SUB");
      peers.back().subscribe("");
    }
    std::vector<test::RawPeer*> all;
    for (auto& peer : peers) all.push_back(&peer);
    ASSERT_TRUE(test::catch_up(backend, all));

    std::vector<std::atomic<std::size_t>> received(subscribers);
    auto taken = [&](std::size_t messages) {
      for (const auto& bytes : received)
        if (bytes.load() < messages * frame.size()) return false;
      return true;
    };
    std::string burst;
    for (std::size_t i = 0; i < kBurst; ++i) burst += frame;
    // Far more than the receive queue holds: the master's reader waits for
    // room after nearly every message.
    std::thread writer([&] {
      for (std::size_t i = 0; i < kBursts; ++i) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (i > 0 && !taken(i * kBurst) && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        master.send(burst, std::chrono::seconds(30));
      }
    });

    std::vector<std::thread> readers;
    std::optional<test::AllocationWatch> watch;
    std::size_t relayed = 0;
    for (; relayed < kBursts * kBurst; ++relayed) {
      if (relayed == kBurst)
        for (std::size_t i = 0; i < subscribers; ++i)
          readers.emplace_back(drain, all[i]->fd(), std::ref(received[i]));
      if (relayed == kWarmUpBursts * kBurst) watch.emplace();
      auto msg = frontend.receive_for(std::chrono::seconds(30));
      if (!msg || !*msg || !backend.send(**msg)) break;
    }
    watch.reset();
    writer.join();
    EXPECT_EQ(relayed, kBursts * kBurst);
    // A few for the loop's own bookkeeping; none per message.
    constexpr std::size_t kCounted = (kBursts - kWarmUpBursts) * kBurst;
    EXPECT_LE(test::allocations(), kCounted / 100)
        << test::allocations() << " allocations for " << kCounted << " messages";
    EXPECT_TRUE(backend.close());
    for (auto& reader : readers) reader.join();
  }
}

// Subscribers that fall behind by a whole burst and catch up before the
// next, at every burst: each write queue fills with thousands of messages
// and empties again, over and over. The room a queue grew to is kept, so
// the next burst is queued without growing it again.
TEST(SteadyState, SubscribersThatFallBehindByEveryBurstAllocateNothing) {
  if (!test::watches_malloc()) GTEST_SKIP() << "the sanitizer's allocator is not watched";
  constexpr std::size_t kSubscribers = 10;
  constexpr std::size_t kBurst = 3'000;
  constexpr std::size_t kWarmUpBursts = 3;
  constexpr std::size_t kBursts = kWarmUpBursts + 20;
  const std::string frame = test::RawPeer::frame(std::string(64, 'm'));
  auto frontend = test::listening(true);
  auto backend = test::listening(false);
  test::RawPeer master(frontend.port());
  master.join_as("PUB");
  std::vector<test::RawPeer> peers;
  for (std::size_t i = 0; i < kSubscribers; ++i) {
    // A small TCP window: what a subscriber does not read stays queued here.
    peers.emplace_back(backend.port(), "127.0.0.1", 4096);
    peers.back().handshake_as("SUB");
    peers.back().subscribe("");
  }
  std::vector<test::RawPeer*> all;
  for (auto& peer : peers) all.push_back(&peer);
  ASSERT_TRUE(test::catch_up(backend, all));
  // And a small send buffer on the endpoint's side, fixed so that the kernel
  // does not grow it: left to itself it grows, now and then far enough to
  // take most of a burst, and the queues stay short.
  for (const auto& peer : peers) {
    const auto fd = test::accepted_fd(peer, backend.port());
    ASSERT_TRUE(fd);
    const int bytes = 4096;
    ASSERT_EQ(::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
  }

  // Each subscriber reads a burst only once it has been relayed whole.
  const std::size_t burst_bytes = kBurst * frame.size();
  std::atomic<std::size_t> released{0};
  std::vector<std::atomic<std::size_t>> received(kSubscribers);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kSubscribers; ++i)
    readers.emplace_back([&, fd = all[i]->fd(), &bytes = received[i]] {
      std::vector<char> buffer(64 * 1024);
      while (bytes.load() < kBursts * burst_bytes) {
        const std::size_t allowed = released.load() * burst_bytes;
        pollfd ready{fd, POLLIN, 0};
        if (bytes.load() >= allowed || ::poll(&ready, 1, 1) == 0) {
          if (bytes.load() >= allowed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        const ssize_t n =
            ::recv(fd, buffer.data(), std::min(buffer.size(), allowed - bytes.load()), 0);
        if (n <= 0) return;
        bytes += static_cast<std::size_t>(n);
      }
    });
  auto taken = [&](std::size_t bursts) {
    for (const auto& bytes : received)
      if (bytes.load() < bursts * burst_bytes) return false;
    return true;
  };
  std::string burst;
  for (std::size_t i = 0; i < kBurst; ++i) burst += frame;
  std::thread writer([&] {
    for (std::size_t i = 0; i < kBursts; ++i) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!taken(i) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      master.send(burst, std::chrono::seconds(30));
    }
  });

  std::optional<test::AllocationWatch> watch;
  std::size_t relayed = 0;
  std::size_t shortest_backlog = SIZE_MAX;
  for (std::size_t b = 0; b < kBursts && relayed == b * kBurst; ++b) {
    if (b == kWarmUpBursts) watch.emplace();
    for (std::size_t m = 0; m < kBurst; ++m, ++relayed) {
      auto msg = frontend.receive_for(std::chrono::seconds(30));
      if (!msg || !*msg || !backend.send(**msg)) break;
    }
    // One more turn of the loop delivers the last of the burst to the queues.
    (void)frontend.receive_for(std::chrono::milliseconds(0));
    // Counted from the bursts the watch sees: during the warm-up the kernel's
    // socket buffers are still growing and may take more of a burst.
    if (b >= kWarmUpBursts) shortest_backlog = std::min(shortest_backlog, backend.unsent_bytes());
    released = b + 1;
  }
  // Let the last burst be written.
  (void)frontend.receive_for(std::chrono::milliseconds(0));
  for (int i = 0; i < 30'000 && !taken(kBursts); ++i) {
    (void)frontend.receive_for(std::chrono::milliseconds(1));
  }
  watch.reset();
  writer.join();
  EXPECT_EQ(relayed, kBursts * kBurst);
  // The subscribers did fall behind: at the end of every counted burst the
  // longest queue held more than the burst's bytes (a queued message holds
  // at least its own), so more than a thousand messages waited in it.
  EXPECT_GT(shortest_backlog, burst_bytes)
      << shortest_backlog << " bytes held by the longest queue, for a burst of " << burst_bytes;
  constexpr std::size_t kCounted = (kBursts - kWarmUpBursts) * kBurst;
  EXPECT_LE(test::allocations(), kCounted / 100)
      << test::allocations() << " allocations for " << kCounted << " messages";
  EXPECT_TRUE(backend.close());
  for (auto& reader : readers) reader.join();
}

}  // namespace
