// Relaying in steady state allocates nothing per message: a master floods
// the SUB endpoint (so its readers keep waiting for room in the receive
// queue and are resumed from receive()), and every message is forwarded to
// subscribers of a PUB endpoint, as the bridge does. The program replaces the
// C library's allocator to count the calls made on the relaying thread while
// it relays; it is its own test program so that no other test runs with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.hpp"

namespace {
thread_local bool watching = false;
std::atomic<std::size_t> allocations{0};
void note_allocation() {
  if (watching) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// The sanitizers bring their own malloc, which is not watched.
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#if defined(__GLIBC__) && !defined(UNDER_SANITIZER)
#define WATCHES_MALLOC 1
// operator new reaches malloc; Asio takes its operations' memory from
// aligned_alloc.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
  note_allocation();
  return __libc_realloc(memory, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
}
#else
#define WATCHES_MALLOC 0
#endif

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
TEST(SteadyState, RelayingAllocatesNothingPerMessage) {
  if (!WATCHES_MALLOC) GTEST_SKIP() << "the sanitizer's allocator is not watched";
  constexpr std::size_t kBurst = 1'000;
  constexpr std::size_t kWarmUpBursts = 5;
  constexpr std::size_t kBursts = kWarmUpBursts + 50;
  const std::string frame = test::RawPeer::frame(std::string(64, 'm'));
  for (const std::size_t subscribers : {1, 20}) {
    SCOPED_TRACE(std::to_string(subscribers) + " subscribers");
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
    std::size_t relayed = 0;
    for (; relayed < kBursts * kBurst; ++relayed) {
      if (relayed == kBurst)
        for (std::size_t i = 0; i < subscribers; ++i)
          readers.emplace_back(drain, all[i]->fd(), std::ref(received[i]));
      if (relayed == kWarmUpBursts * kBurst) {
        allocations = 0;
        watching = true;
      }
      auto msg = frontend.receive_for(std::chrono::seconds(30));
      if (!msg || !*msg || !backend.send(**msg)) break;
    }
    watching = false;
    writer.join();
    EXPECT_EQ(relayed, kBursts * kBurst);
    // A few for the loop's own bookkeeping; none per message.
    constexpr std::size_t kCounted = (kBursts - kWarmUpBursts) * kBurst;
    EXPECT_LE(allocations.load(), kCounted / 100)
        << allocations.load() << " allocations for " << kCounted << " messages";
    EXPECT_TRUE(backend.close());
    for (auto& reader : readers) reader.join();
  }
}

}  // namespace
