// A subscriber's backlog of small messages, held while it did not read: once
// the backlog has drained, or its subscriber has gone, what it held goes back
// to the system, and the bridge's resident set returns to within 2 MiB of
// where it stood before, within 2 seconds. A steady stream keeps its spare
// memory: that is part of where it stood.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "raw_peer.hpp"
#include "relaying_bridge.hpp"

namespace test {
namespace {

constexpr std::int64_t kMarginKib = 2 * 1024;
// What the bridge may take to give the memory back, with room for a loaded
// machine.
constexpr auto kGivenBackWithin = std::chrono::milliseconds(2500);
// Messages of a trade's size, by the thousand.
constexpr int kWarmUp = 50'000;
constexpr int kBacklog = 150'000;  // about 16 MB: short of every bound that cuts a subscriber

enum class Ending { drained, closed };

class BacklogMemory : public ::testing::TestWithParam<Ending> {};

// Probes until `peer` has one.
::testing::AssertionResult served(RawPeer& master, RawPeer& peer) {
  for (int i = 0; i < 100; ++i) {
    master.send(RawPeer::message({"probe"}));
    if (peer.read_message(std::chrono::milliseconds(100))) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not relayed to";
}

TEST_P(BacklogMemory, GoesBackOnceTheBacklogHasDrainedOrItsSubscriberHasGone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps what is freed in quarantine";
#endif
  if (bridge_runs_through_prefix()) GTEST_SKIP() << "the Windows heap keeps its own pages";
  RelayingBridge relay;
  ASSERT_TRUE(relay.launch());
  auto& bridge = relay.bridge();
  RawPeer master(kMasterPort);
  master.join_as("PUB");
  RawPeer keeping_up(kSlavesPort);
  keeping_up.join_as("SUB");
  keeping_up.subscribe("");
  ASSERT_TRUE(served(master, keeping_up)) << bridge.report();

  std::atomic<bool> warm{false};
  std::thread reader([&] {
    while (auto msg = keeping_up.read_message(std::chrono::seconds(30))) {
      if ((*msg)[0] == "warm") warm = true;
      if ((*msg)[0] == "end") return;
    }
  });
  const std::string body(100, 't');
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += RawPeer::message({"T", body});
  for (int i = 0; i < kWarmUp / 1000; ++i) master.send(batch);
  master.send(RawPeer::message({"warm"}));
  ASSERT_TRUE(bridge.wait_until([&] { return warm.load(); }));
  std::this_thread::sleep_for(kGivenBackWithin);
  const std::int64_t before = bridge.memory().rss_kib;

  RawPeer backlogged(kSlavesPort, "127.0.0.1", 4 * 1024);
  backlogged.join_as("SUB");
  backlogged.subscribe("");
  ASSERT_TRUE(served(master, backlogged)) << bridge.report();
  for (int i = 0; i < kBacklog / 1000; ++i) master.send(batch);
  master.send(RawPeer::message({"end"}));
  reader.join();
  const std::int64_t held = bridge.memory().rss_kib;
  if (GetParam() == Ending::drained) {
    for (;;) {
      const auto msg = backlogged.read_message(std::chrono::seconds(30));
      ASSERT_TRUE(msg) << "the backlog did not drain: " << bridge.report();
      if ((*msg)[0] == "end") break;
    }
  } else {
    backlogged.close();
  }
  std::this_thread::sleep_for(kGivenBackWithin);
  const std::int64_t after = bridge.memory().rss_kib;
  std::printf("resident: %lld KiB before the backlog, %lld while held, %lld after\n",
              static_cast<long long>(before), static_cast<long long>(held),
              static_cast<long long>(after));
  EXPECT_GT(held, before + 4 * 1024) << "no backlog was held";
  EXPECT_LE(after, before + kMarginKib) << "KiB resident";
  EXPECT_TRUE(bridge.running()) << bridge.report();
}

INSTANTIATE_TEST_SUITE_P(Backlogs, BacklogMemory,
                         ::testing::Values(Ending::drained, Ending::closed), [](const auto& info) {
                           return info.param == Ending::drained ? "Drained" : "Closed";
                         });

}  // namespace
}  // namespace test
