// The bridge under descriptor limits: a soft limit below the subscribers it
// serves is raised to the hard one at start-up, and when the hard limit
// itself runs out, accepting pauses with one line, every peer already there
// is served on, and the ports serve again as soon as descriptors are free.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>
#include <zmq.hpp>

#include "raw_peer.hpp"
#include "relaying_bridge.hpp"

namespace test {
namespace {

// The bridge run under `soft`:`hard` descriptors, through prlimit(1).
RelayOptions limited(unsigned soft, unsigned hard) {
  RelayOptions options;
  options.spawn.prefix = {"prlimit",
                          "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--"};
  return options;
}

// This process holds a descriptor per peer too.
void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Descriptors, MoreSubscribersThanTheSoftLimitAreAllServed) {
  if (bridge_runs_through_prefix()) GTEST_SKIP() << "the limit is set through prlimit(1)";
  constexpr std::size_t kSubscribers = 1'100;
  allow_descriptors(kSubscribers + 200);
  RelayingBridge relay(limited(1024, 4096));
  ASSERT_TRUE(relay.start());
  std::vector<RawPeer> subscribers;
  subscribers.reserve(kSubscribers);
  for (std::size_t i = 0; i < kSubscribers; ++i) {
    subscribers.emplace_back(kSlavesPort);
    // The bridge greets every connection it has taken: one past the soft
    // limit would wait in the backlog, ungreeted.
    ASSERT_FALSE(subscribers.back().handshake_as("SUB").empty()) << "subscriber " << i;
  }
  relay.bridge().pump();
  EXPECT_EQ(relay.bridge().err(), "");
  EXPECT_TRUE(relay.bridge().running());
}

TEST(Descriptors, RunningOutPausesAcceptingWithOneLineAndServesAgainOnceFreed) {
  if (bridge_runs_through_prefix()) GTEST_SKIP() << "the limit is set through prlimit(1)";
  RelayingBridge relay(limited(48, 48));
  ASSERT_TRUE(relay.start());
  auto& bridge = relay.bridge();
  {
    // Far more than the bridge may hold: the rest wait in the backlog.
    std::vector<RawPeer> flood;
    for (int i = 0; i < 80; ++i) flood.emplace_back(kDashPort);
    const std::string line =
        "zmtp: could not accept a connection on \"tcp://*:5569\": Too many open files; "
        "accepting again once one closes";
    ASSERT_TRUE(bridge.wait_err_lines(1)) << bridge.err();
    EXPECT_EQ(bridge.err_lines().front(), line);
    // The peers already joined are served all the while.
    EXPECT_TRUE(relay.await_relay());
  }
  // The flood has gone: its connections fail their handshakes, and the
  // port takes a new subscriber again.
  zmq::context_t context;
  auto later = connect_subscriber(context, kDashPort);
  EXPECT_TRUE(await_relay(bridge, relay.master(), {&later}));
  EXPECT_TRUE(bridge.running());
  for (const auto& text : bridge.err_lines())
    EXPECT_TRUE(text.starts_with("zmtp: could not accept a connection on ") ||
                text.starts_with("zmtp: could not open a ZMTP connection with "))
        << text;
}

}  // namespace
}  // namespace test
