// Start-up of the real binary: the banner, the single fatal line and exit
// status 1 when a port cannot be bound or the random source fails, a second
// bridge beside a running one, a restart while the killed run's connections
// are still closing, and a standard output that cannot be written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "bridge_process.hpp"
#include "peers.hpp"

namespace quorvel::test {
namespace {

// What the bridge writes after the date and time when `port` is taken.
// The system's own words end the line: strerror's here, and whatever the
// system says when the bridge runs through a command (Windows under Wine).
::testing::AssertionResult IsPortTakenMessage(const std::string& message, std::uint16_t port) {
  std::string p = std::to_string(port);
  const std::string start = "Could not listen on port " + p +
                            ": zmtp: could not listen to \"tcp://*:" + p +
                            "\": listen tcp 0.0.0.0:" + p + ": bind: ";
  const bool worded =
      message.size() > start.size() &&
      (BridgeRunsThroughCommand() || message.substr(start.size()) == std::strerror(EADDRINUSE));
  if (message.starts_with(start) && worded) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << message << "\" is not the port-taken line of " << p;
}

constexpr std::string_view kNoShims =
    "preloaded libraries cannot reach a bridge started through QUORVEL_BRIDGE_COMMAND";

::testing::AssertionResult ExitedWithOne(const std::optional<int>& status) {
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
  ASSERT_TRUE(BridgePortsFree());
  BridgeProcess bridge({.args = GetParam().args});
  ASSERT_TRUE(bridge.wait_banner());

  zmq::context_t ctx;
  auto master = ConnectMaster(ctx);
  auto slaves = ConnectSubscriber(ctx, kSlavesPort);
  auto dash = ConnectSubscriber(ctx, kDashPort);
  ASSERT_TRUE(AwaitRelay(bridge, master, {&slaves, &dash}));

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

class PortTaken : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(PortTaken, OneFatalLineExitOneNoBannerAndLaterPortsNeverTried) {
  if (BridgeRunsThroughCommand()) GTEST_SKIP() << kNoShims;
  const std::uint16_t port = GetParam();
  ASSERT_TRUE(BridgePortsFree());
  PortHolder holder(port);
  ASSERT_TRUE(holder.holding());

  BindLog binds;
  BridgeProcess bridge({.preload = {BindLogShimPath()}, .env = {binds.env()}});
  EXPECT_TRUE(ExitedWithOne(bridge.wait_exit()));

  EXPECT_EQ(bridge.out(), "");
  auto lines = bridge.err_lines();
  ASSERT_EQ(lines.size(), 1u) << bridge.err();
  EXPECT_EQ(bridge.err(), lines[0] + "\n");
  std::string message;
  ASSERT_TRUE(ParseLogLine(lines[0], message));
  EXPECT_TRUE(IsPortTakenMessage(message, port));

  // Start-up stops at the taken port: the ports before it were bound in
  // order, the ones after it never tried.
  std::vector<int> tried;
  for (int p = kMasterPort; p <= port; ++p) tried.push_back(p);
  EXPECT_EQ(binds.ports(), tried);
}

INSTANTIATE_TEST_SUITE_P(EachPort, PortTaken,
                         ::testing::Values(kMasterPort, kSlavesPort, kDashPort),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(SecondBridge, FailsOnTheMasterPortAndLeavesTheFirstRelaying) {
  ASSERT_TRUE(BridgePortsFree());
  BridgeProcess first;
  ASSERT_TRUE(first.wait_banner());

  BridgeProcess second;
  EXPECT_TRUE(ExitedWithOne(second.wait_exit()));
  EXPECT_EQ(second.out(), "");
  auto lines = second.err_lines();
  ASSERT_EQ(lines.size(), 1u) << second.err();
  std::string message;
  ASSERT_TRUE(ParseLogLine(lines[0], message));
  EXPECT_TRUE(IsPortTakenMessage(message, kMasterPort));

  zmq::context_t ctx;
  auto master = ConnectMaster(ctx);
  auto slaves = ConnectSubscriber(ctx, kSlavesPort);
  auto dash = ConnectSubscriber(ctx, kDashPort);
  ASSERT_TRUE(AwaitRelay(first, master, {&slaves, &dash}));
  first.pump();
  EXPECT_EQ(first.out(), kBanner);
  EXPECT_EQ(first.err(), "");
}

TEST(Restart, BindsAllPortsWhileTheKilledRunsConnectionsAreClosing) {
  ASSERT_TRUE(BridgePortsFree());
  // The peers outlive both runs and reconnect by themselves.
  zmq::context_t ctx;
  auto master = ConnectMaster(ctx);
  auto slaves = ConnectSubscriber(ctx, kSlavesPort);
  auto dash = ConnectSubscriber(ctx, kDashPort);
  {
    BridgeProcess first;
    ASSERT_TRUE(first.wait_banner());
    ASSERT_TRUE(AwaitRelay(first, master, {&slaves, &dash}));
    // Killed with a joined connection on every port: their sockets on the
    // bridge's side linger in FIN_WAIT and TIME_WAIT on 5567 to 5569.
    first.kill_and_reap();
  }
  BridgeProcess second;
  ASSERT_TRUE(second.wait_banner());
  ASSERT_TRUE(AwaitRelay(second, master, {&slaves, &dash}));
  second.pump();
  EXPECT_EQ(second.out(), kBanner);
  EXPECT_EQ(second.err(), "");
}

TEST(RandomSource, FailureIsOneFatalLineAndNoPortIsBound) {
  if (BridgeRunsThroughCommand()) GTEST_SKIP() << kNoShims;
  BindLog binds;
  BridgeProcess bridge({.preload = {GetrandomShimPath(), BindLogShimPath()}, .env = {binds.env()}});
  EXPECT_TRUE(ExitedWithOne(bridge.wait_exit()));

  EXPECT_EQ(bridge.out(), "");
  auto lines = bridge.err_lines();
  ASSERT_EQ(lines.size(), 1u) << bridge.err();
  EXPECT_EQ(bridge.err(), lines[0] + "\n");
  std::string message;
  ASSERT_TRUE(ParseLogLine(lines[0], message));
  EXPECT_TRUE(message.starts_with("cannot generate random data for UUID: ")) << message;
  // The system's failure is passed on in its own words.
  EXPECT_NE(message.find(std::strerror(EIO)), std::string::npos) << message;
  EXPECT_EQ(binds.ports(), std::vector<int>{});
}

class UnwritableStdout : public ::testing::TestWithParam<StdoutMode> {};

TEST_P(UnwritableStdout, BannerIsDroppedSilentlyAndTheBridgeRelays) {
  ASSERT_TRUE(BridgePortsFree());
  BridgeProcess bridge({.stdout_mode = GetParam()});

  // No banner to wait for: relaying shows that start-up went past it.
  zmq::context_t ctx;
  auto master = ConnectMaster(ctx);
  auto slaves = ConnectSubscriber(ctx, kSlavesPort);
  auto dash = ConnectSubscriber(ctx, kDashPort);
  ASSERT_TRUE(AwaitRelay(bridge, master, {&slaves, &dash}));
  Send(master, {"after", "banner"});
  EXPECT_TRUE(ReceivesExactly(slaves, {{"after", "banner"}}));
  EXPECT_TRUE(ReceivesExactly(dash, {{"after", "banner"}}));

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
}  // namespace quorvel::test
