// Start-up of the real binary: the banner, the single fatal line and exit
// status 1 when a port cannot be bound or the random source fails, a second
// bridge beside a running one, a restart while the killed run's connections
// are still closing, the hold before the first message is relayed, and a
// standard output that cannot be written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "raw_peer.hpp"
#include "relaying_bridge.hpp"

namespace test {
namespace {

// The preloaded libraries, as the build placed them.
const std::string kBindLogShim = QUORVEL_BIND_LOG_SHIM;
const std::string kGetrandomShim = QUORVEL_GETRANDOM_SHIM;

// What the bridge writes after the date and time when `port` is taken.
// The system's own words end the line: strerror's here, and whatever the
// system says when the bridge runs through a prefix (Windows under Wine).
::testing::AssertionResult is_port_taken_message(const std::string& message, std::uint16_t port) {
  std::string p = std::to_string(port);
  const std::string start = "Could not listen on port " + p +
                            ": zmtp: could not listen to \"tcp://*:" + p +
                            "\": listen tcp 0.0.0.0:" + p + ": bind: ";
  const bool worded =
      message.size() > start.size() &&
      (bridge_runs_through_prefix() || message.substr(start.size()) == std::strerror(EADDRINUSE));
  if (message.starts_with(start) && worded) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << message << "\" is not the port-taken line of " << p;
}

constexpr std::string_view kNoShims =
    "preloaded libraries cannot reach a bridge started through QUORVEL_BRIDGE_PREFIX";

::testing::AssertionResult exited_with_one(const std::optional<int>& status) {
  if (!status) return ::testing::AssertionFailure() << "still running at the deadline";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 1) return ::testing::AssertionSuccess();
  if (WIFEXITED(*status)) {
    return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(*status);
  }
  return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(*status);
}

// The file the bind_log shim writes: the ports the bridge tried to bind.
class BindLog {
 public:
  BindLog() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = ::testing::TempDir() + "quorvel-binds-" + std::to_string(::getpid()) + "-" + name;
    std::remove(path_.c_str());
  }
  ~BindLog() { std::remove(path_.c_str()); }

  std::string env() const { return "QUORVEL_BIND_LOG=" + path_; }

  // In order of the attempts; a retry of the same port (another address
  // family, say) counts once.
  std::vector<int> ports() const {
    std::vector<int> ports;
    std::ifstream in(path_);
    for (int port; in >> port;) {
      if (ports.empty() || ports.back() != port) ports.push_back(port);
    }
    return ports;
  }

 private:
  std::string path_;
};

struct ArgsCase {
  std::string name;
  std::vector<std::string> args;
  friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

class Banner : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(Banner, IsExactOnStdoutWithNothingOnStderrAndTheBridgeRelays) {
  RelayingBridge relay({.spawn = {.args = GetParam().args}});
  ASSERT_TRUE(relay.start());

  auto& bridge = relay.bridge();
  bridge.pump();
  EXPECT_EQ(bridge.out(), kBanner);
  EXPECT_EQ(bridge.err(), "");
  EXPECT_TRUE(bridge.running());
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Banner,
                         ::testing::Values(ArgsCase{"NoArguments", {}},
                                           ArgsCase{"ArgumentsIgnored",
                                                    {"--help", "-p", "6000", "tcp://*:7000"}}),
                         [](const auto& info) { return info.param.name; });

// `port` held by another program of the bridge's own system: a plain
// listener here, or, for a bridge run through a prefix (the Windows build
// under Wine), the Windows program named by QUORVEL_PORT_HOLDER.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port) {
    if (!bridge_runs_through_prefix()) {
      linux_.emplace(port);
      return;
    }
    windows_.emplace(SpawnOptions{.path = windows_holder(), .args = {std::to_string(port)}});
    windows_->wait_until([&] { return windows_->out().starts_with("holding "); });
  }
  bool holding() { return linux_ ? linux_->holding() : windows_->out().starts_with("holding "); }
  std::string report() { return windows_ ? windows_->report() : "cannot hold the port"; }

  static std::string windows_holder() {
    const char* path = std::getenv("QUORVEL_PORT_HOLDER");
    return path ? path : "";
  }

 private:
  std::optional<PortHolder> linux_;
  std::optional<BridgeProcess> windows_;
};

class PortTaken : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(PortTaken, OneFatalLineExitOneNoBannerAndLaterPortsNeverTried) {
  const bool through_prefix = bridge_runs_through_prefix();
  if (through_prefix && HeldPort::windows_holder().empty())
    GTEST_SKIP() << "QUORVEL_PORT_HOLDER names no program to hold the port";
  const std::uint16_t port = GetParam();
  ASSERT_TRUE(ports_freed());
  HeldPort holder(port);
  ASSERT_TRUE(holder.holding()) << holder.report();

  BindLog binds;
  SpawnOptions options;
  if (!through_prefix) options = {.preload = {kBindLogShim}, .env = {binds.env()}};
  BridgeProcess bridge(options);
  EXPECT_TRUE(exited_with_one(bridge.wait_exit())) << bridge.report();

  EXPECT_EQ(bridge.out(), "");
  auto lines = bridge.err_lines();
  ASSERT_EQ(lines.size(), 1u) << bridge.err();
  EXPECT_EQ(bridge.err(), lines[0] + "\n");
  std::string message;
  ASSERT_TRUE(parse_log_line(lines[0], message));
  EXPECT_TRUE(is_port_taken_message(message, port));

  // Start-up stops at the taken port: the ports before it were bound in
  // order, the ones after it never tried. Only the preloaded library sees
  // the attempts, and it cannot reach a bridge run through a prefix.
  if (through_prefix) return;
  std::vector<int> tried;
  for (int p = kMasterPort; p <= port; ++p) tried.push_back(p);
  EXPECT_EQ(binds.ports(), tried);
}

INSTANTIATE_TEST_SUITE_P(EachPort, PortTaken,
                         ::testing::Values(kMasterPort, kSlavesPort, kDashPort),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(SecondBridge, FailsOnTheMasterPortAndLeavesTheFirstRelaying) {
  RelayingBridge relay;
  ASSERT_TRUE(relay.launch());
  auto& first = relay.bridge();

  BridgeProcess second;
  EXPECT_TRUE(exited_with_one(second.wait_exit())) << second.report();
  EXPECT_EQ(second.out(), "");
  auto lines = second.err_lines();
  ASSERT_EQ(lines.size(), 1u) << second.err();
  std::string message;
  ASSERT_TRUE(parse_log_line(lines[0], message));
  EXPECT_TRUE(is_port_taken_message(message, kMasterPort));

  ASSERT_TRUE(relay.join());
  first.pump();
  EXPECT_EQ(first.out(), kBanner);
  EXPECT_EQ(first.err(), "");
}

TEST(Restart, BindsAllPortsWhileTheKilledRunsConnectionsAreClosing) {
  if (bridge_runs_through_prefix()) GTEST_SKIP() << kKilledUnderWine;
  // The peers outlive both runs and reconnect by themselves.
  RelayingBridge relay;
  ASSERT_TRUE(relay.start());
  // Killed with a joined connection on every port: their sockets on the
  // bridge's side linger in FIN_WAIT and TIME_WAIT on 5567 to 5569.
  relay.bridge().kill_and_reap();

  ASSERT_TRUE(relay.launch());
  ASSERT_TRUE(relay.await_relay());
  auto& second = relay.bridge();
  second.pump();
  EXPECT_EQ(second.out(), kBanner);
  EXPECT_EQ(second.err(), "");
}

// After a restart the masters' queues arrive at once, before most
// subscribers are back. The bridge holds the first message back for a moment
// after its banner: a subscriber that joins meanwhile gets the masters' early
// messages, once each and in order, and what follows after them.
TEST(StartupHold, ASubscriberJoiningDuringItGetsTheMastersEarlyMessages) {
  ASSERT_TRUE(ports_freed());
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.wait_banner()) << bridge.report();

  RawPeer master(kMasterPort);
  master.join_as("PUB");
  const std::vector<Frames> early = {{"early", "1"}, {"early", "2"}, {"early", "3"}};
  std::string bytes;
  for (const auto& msg : early) bytes += RawPeer::message(msg);
  // The PONG comes once the bridge has read everything before the PING, so
  // the early messages are in its hands before any subscriber joins.
  bytes += RawPeer::frame(std::string("\x04PING\x00\x64", 7) + "sync", 0x04);
  master.send(bytes);
  for (;;) {
    auto frame = master.read_frame();
    ASSERT_TRUE(frame) << master.short_read() << "; " << bridge.report();
    if (frame->command() && frame->body == "\x04PONGsync") break;
  }

  RawPeer slave(kSlavesPort);
  RawPeer dash(kDashPort);
  for (RawPeer* subscriber : {&slave, &dash}) {
    subscriber->join_as("SUB");
    subscriber->subscribe("");
  }
  const Frames later = {"later", "4"};
  master.send(RawPeer::message(later));

  std::vector<Frames> expected = early;
  expected.push_back(later);
  for (RawPeer* subscriber : {&slave, &dash}) {
    std::vector<Frames> got;
    while (got.size() < expected.size()) {
      auto msg = subscriber->read_message();
      if (!msg) break;
      got.push_back(*msg);
    }
    EXPECT_EQ(got, expected) << subscriber->short_read() << "; " << bridge.report();
    EXPECT_TRUE(subscriber->silent_for(100ms)) << "a message came twice";
  }
  bridge.pump();
  EXPECT_EQ(bridge.out(), kBanner);
  EXPECT_EQ(bridge.err(), "");
}

TEST(RandomSource, FailureIsOneFatalLineAndNoPortIsBound) {
  if (bridge_runs_through_prefix()) GTEST_SKIP() << kNoShims;
  BindLog binds;
  BridgeProcess bridge({.preload = {kGetrandomShim, kBindLogShim}, .env = {binds.env()}});
  EXPECT_TRUE(exited_with_one(bridge.wait_exit())) << bridge.report();

  EXPECT_EQ(bridge.out(), "");
  auto lines = bridge.err_lines();
  ASSERT_EQ(lines.size(), 1u) << bridge.err();
  EXPECT_EQ(bridge.err(), lines[0] + "\n");
  std::string message;
  ASSERT_TRUE(parse_log_line(lines[0], message));
  EXPECT_TRUE(message.starts_with("cannot generate random data for UUID: ")) << message;
  // The system's failure is passed on in its own words.
  EXPECT_NE(message.find(std::strerror(EIO)), std::string::npos) << message;
  EXPECT_EQ(binds.ports(), std::vector<int>{});
}

class UnwritableStdout : public ::testing::TestWithParam<StdoutMode> {};

TEST_P(UnwritableStdout, BannerIsDroppedSilentlyAndTheBridgeRelays) {
  // No banner to wait for: relaying shows that start-up went past it.
  RelayingBridge relay({.spawn = {.stdout_mode = GetParam()}, .banner = false});
  ASSERT_TRUE(relay.start());
  send_message(relay.master(), {"after", "banner"});
  EXPECT_TRUE(receives_exactly(relay.slaves(), {{"after", "banner"}}));
  EXPECT_TRUE(receives_exactly(relay.dash(), {{"after", "banner"}}));

  auto& bridge = relay.bridge();
  EXPECT_TRUE(bridge.running()) << bridge.status_text();
  bridge.pump();
  EXPECT_EQ(bridge.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Stdout, UnwritableStdout,
                         ::testing::Values(StdoutMode::closed, StdoutMode::broken_pipe),
                         [](const auto& info) {
                           return info.param == StdoutMode::closed ? "Closed" : "ReaderGone";
                         });

}  // namespace
}  // namespace test
