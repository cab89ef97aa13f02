// quorvel-tap across restarts of the real bridge, as an operator relies on
// it: a `sub` is back within the bridge's start-up hold however long the
// bridge was down, and so sees what the masters queued meanwhile exactly as
// a slave with ZeroMQ's defaults does; and the chain that copies every trade
// from one bridge into another, `sub --raw | pub --raw`, survives a restart
// of either bridge with nothing lost and nothing twice.
//
// The masters keep sending while the bridge is down, but not in the instant
// it is killed: what is on its way then is lost with the bridge whatever the
// peers do, which is not what these tests are about.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relaying_bridge.hpp"

namespace test {
namespace {

using namespace std::chrono_literals;

// A shell command line, for taps with standard input or output redirected.
// Each tap is exec'd, so that the process the harness watches is the tap.
std::unique_ptr<BridgeProcess> Shell(const std::string& command) {
  return std::make_unique<BridgeProcess>(
      SpawnOptions{.path = "/bin/sh", .args = {"-c", command}, .prefix = {}});
}

int ExitStatus(BridgeProcess& process) {
  const auto status = process.wait_exit();
  if (!status || !WIFEXITED(*status)) {
    ADD_FAILURE() << process.status_text() << "; stderr: \"" << process.err() << "\"";
    return -1;
  }
  return WEXITSTATUS(*status);
}

std::string LostLine(std::uint16_t port) {
  return "zmtp: lost the connection to \"tcp://127.0.0.1:" + std::to_string(port) +
         "\": EOF; dialling again\n";
}

// The lines of `out` that begin with `prefix`.
std::vector<std::string> LinesStarting(const std::string& out, std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) lines.push_back(line);
  return lines;
}

// A subscriber of the public library that, like a slave's program, waits in
// a receive all along: its socket takes a new connection and sends its
// subscription again only while a call into it runs, so one that is not
// called during a restart comes back late.
class Collector {
 public:
  // Connects to `address`, or binds it with `bind`, as another bridge's port.
  Collector(zmq::context_t& ctx, std::string address, bool bind = false)
      : socket_(ctx, zmq::socket_type::sub) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::subscribe, "");
    if (bind) {
      socket_.bind(address);
      address_ = socket_.get(zmq::sockopt::last_endpoint);
    } else {
      socket_.connect(address);
      address_ = address;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        auto msg = receive_message(socket_, 20ms);
        if (!msg) continue;
        std::lock_guard lock(mutex_);
        if ((*msg)[0] == "probe")
          probed_ = true;
        else
          got_.push_back(std::move(*msg));
      }
    });
  }
  ~Collector() {
    stop_ = true;
    thread_.join();
  }
  const std::string& address() const { return address_; }
  bool probed() {
    std::lock_guard lock(mutex_);
    return probed_;
  }
  // What came since the last take, probes left out, once `count` have come
  // or nothing more has for a second.
  std::vector<Frames> take(std::size_t count) {
    std::size_t seen = 0;
    auto quiet_since = Clock::now();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (got_.size() != seen) quiet_since = Clock::now();
        seen = got_.size();
        if (seen >= count || Clock::now() - quiet_since >= 1s) return std::exchange(got_, {});
      }
      pause_for(20ms);
    }
  }

 private:
  zmq::socket_t socket_;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool probed_ = false;
  std::vector<Frames> got_;
};

// Kills the bridge, sends from `source` at twenty messages a second for
// `down`, starts a new bridge and sends for half a second more. Every
// message goes into `sent`; `label` and a running number tell them apart.
void RestartWhileSending(std::unique_ptr<BridgeProcess>& bridge, zmq::socket_t& source,
                         std::chrono::milliseconds down, const std::string& label,
                         std::vector<Frames>& sent) {
  const auto send = [&] {
    sent.push_back({"TRADE", label + "-" + std::to_string(sent.size())});
    send_message(source, sent.back());
    pause_for(50ms);
  };
  bridge->kill_and_reap();
  // Every peer has seen its connection end before anything more is sent.
  pause_for(50ms);
  const auto back = Clock::now() + down - 50ms;
  while (Clock::now() < back) send();
  bridge = std::make_unique<BridgeProcess>();
  ASSERT_TRUE(bridge->wait_banner()) << bridge->report();
  for (int i = 0; i < 10; ++i) send();
}

// A fresh directory with a FIFO in it, between two taps.
class Fifo {
 public:
  Fifo() {
    char dir[] = "/tmp/quorvel-chain-XXXXXX";
    dir_ = ::mkdtemp(dir) ? dir : "";
    path_ = dir_ + "/trades";
    ::mkfifo(path_.c_str(), 0600);
  }
  ~Fifo() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// `sub --raw FROM | pub --raw TO`, through a FIFO so that each tap is a
// process of its own to watch and stop.
struct Chain {
  Chain(const std::string& from, const std::string& to)
      : pub(Shell("exec " QUORVEL_TAP_PATH " pub --raw " + to + " < " + fifo.path())),
        sub(Shell("exec " QUORVEL_TAP_PATH " sub --raw " + from + " > " + fifo.path())) {}
  // Ctrl+C ends sub, and the end of its output ends pub once pub has written
  // everything.
  void stop() {
    ::kill(sub->pid(), SIGINT);
    EXPECT_EQ(ExitStatus(*sub), 0);
    EXPECT_EQ(ExitStatus(*pub), 0);
  }
  Fifo fifo;
  std::unique_ptr<BridgeProcess> pub;
  std::unique_ptr<BridgeProcess> sub;
};

// Probes from `source` until `far` has one: the whole path is up.
::testing::AssertionResult AwaitPath(zmq::socket_t& source, Collector& far) {
  const auto end = Clock::now() + kDeadline;
  for (int n = 0; Clock::now() < end; ++n) {
    send_message(source, {"probe", std::to_string(n)});
    pause_for(20ms);
    if (far.probed()) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no probe came through";
}

// Each test starts the real bridge, which it restarts as it goes.
class TapAcrossRestarts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bridge_runs_through_prefix()) GTEST_SKIP() << kKilledUnderWine;
    ASSERT_TRUE(ports_freed());
    bridge = std::make_unique<BridgeProcess>();
    ASSERT_TRUE(bridge->wait_banner());
  }

  std::unique_ptr<BridgeProcess> bridge;
  zmq::context_t ctx;
};

TEST_F(TapAcrossRestarts, SubIsBackWithinTheHoldAfterEachOutage) {
  auto master = connect_master(ctx);
  // A slave with ZeroMQ's defaults, for comparison.
  Collector slave(ctx, "tcp://127.0.0.1:5568");
  auto tap = Shell("exec " QUORVEL_TAP_PATH " sub tcp://127.0.0.1:5568");
  ASSERT_TRUE(AwaitPath(master, slave));
  ASSERT_TRUE(tap->wait_until([&] {
    send_message(master, {"probe", "tap"});
    pause_for(20ms);
    return tap->out().find("probe | ") != std::string::npos;
  }));
  slave.take(0);

  // One bridge after another, each down for longer: what the master sent
  // while one was down reaches the tap, in order, once the next is up, as
  // it reaches the slave.
  struct Outage {
    std::chrono::milliseconds down;
  };
  const Outage outages[] = {{300ms}, {1000ms}, {2000ms}, {4000ms}};
  std::vector<Frames> sent;
  std::size_t restarts = 0;
  for (const auto& outage : outages) {
    const std::string label = std::to_string(outage.down.count()) + "ms";
    SCOPED_TRACE("down for " + label);
    const std::size_t before = sent.size();
    RestartWhileSending(bridge, master, outage.down, label, sent);
    ++restarts;
    std::vector<std::string> expected;
    for (const auto& msg : sent) expected.push_back(msg[0] + " | " + msg[1]);
    tap->wait_until([&] { return LinesStarting(tap->out(), "TRADE | ").size() >= sent.size(); },
                    10s);
    EXPECT_EQ(LinesStarting(tap->out(), "TRADE | "), expected);
    const std::vector<Frames> this_round(sent.begin() + static_cast<long>(before), sent.end());
    EXPECT_EQ(slave.take(this_round.size()), this_round);
    if (::testing::Test::HasFailure()) break;
  }
  ::kill(tap->pid(), SIGINT);
  EXPECT_EQ(ExitStatus(*tap), 0);
  std::string lost;
  for (std::size_t i = 0; i < restarts; ++i) lost += LostLine(kSlavesPort);
  EXPECT_EQ(tap->err(), lost);
}

TEST_F(TapAcrossRestarts, ChainSurvivesARestartOfTheBridgeItReadsFrom) {
  auto master = connect_master(ctx);
  // The far side: the masters' port of another bridge.
  Collector far(ctx, "tcp://127.0.0.1:*", true);
  Chain chain("tcp://127.0.0.1:5568", far.address());
  ASSERT_TRUE(AwaitPath(master, far));
  far.take(0);

  std::vector<Frames> sent;
  RestartWhileSending(bridge, master, 1000ms, "a", sent);
  EXPECT_EQ(far.take(sent.size()), sent);
  chain.stop();
  EXPECT_EQ(chain.sub->err(), LostLine(kSlavesPort));
  EXPECT_EQ(chain.pub->err(), "");
}

TEST_F(TapAcrossRestarts, ChainSurvivesARestartOfTheBridgeItWritesTo) {
  // The near side: the slaves' port of another bridge.
  zmq::socket_t source(ctx, zmq::socket_type::pub);
  source.set(zmq::sockopt::linger, 0);
  source.bind("tcp://127.0.0.1:*");
  Collector slave(ctx, "tcp://127.0.0.1:5568");
  Chain chain(source.get(zmq::sockopt::last_endpoint), "tcp://127.0.0.1:5567");
  ASSERT_TRUE(AwaitPath(source, slave));
  slave.take(0);

  // pub keeps what it reads while its bridge is down and sends it once the
  // new bridge has subscribed, within its hold.
  std::vector<Frames> sent;
  RestartWhileSending(bridge, source, 1000ms, "b", sent);
  EXPECT_EQ(slave.take(sent.size()), sent);
  chain.stop();
  EXPECT_EQ(chain.sub->err(), "");
  EXPECT_EQ(chain.pub->err(), LostLine(kMasterPort));
}

}  // namespace
}  // namespace test
