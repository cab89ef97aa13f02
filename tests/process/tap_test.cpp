// quorvel-tap as its users run it: end to end through the real bridge (what
// `pub` sends into the masters' port comes out of `sub` on both subscriber
// ports, exactly), its stop conditions and pacing, `stats` to its summary, and
// every refusal with its one line and exit status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "relaying_bridge.hpp"
#include "tap/forms.hpp"

namespace test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The tap of this build, run directly: the prefix that may run the bridge
// (under Wine, say) is not the tap's.
BridgeProcess Tap(std::vector<std::string> args, std::string input = {}) {
  return BridgeProcess(SpawnOptions{
      .path = QUORVEL_TAP_PATH, .args = std::move(args), .prefix = {}, .input = std::move(input)});
}

// The exit status, or -1 (with a failure) if the process did not exit by itself.
int ExitStatus(BridgeProcess& process) {
  const auto status = process.wait_exit();
  if (!status) {
    ADD_FAILURE() << "still running at the deadline; stderr: \"" << process.err() << "\"";
    return -1;
  }
  if (!WIFEXITED(*status)) {
    ADD_FAILURE() << "ended by " << process.status_text() << "; stderr: \"" << process.err()
                  << "\"";
    return -1;
  }
  return WEXITSTATUS(*status);
}

int StopWithCtrlC(BridgeProcess& process) {
  ::kill(process.pid(), SIGINT);
  return ExitStatus(process);
}

constexpr std::string_view kProbeLine = "probe | ";

// The output of a `sub` without the probe lines that came before the messages
// under test.
std::string AfterProbes(const std::string& out) {
  std::string rest;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with(kProbeLine)) rest += line + "\n";
  return rest;
}

// Sends probes from a ZeroMQ master until every tap has printed one: from
// then on each tap's subscription has reached the bridge.
::testing::AssertionResult AwaitTapsSubscribed(BridgeProcess& bridge, zmq::socket_t& master,
                                               const std::vector<BridgeProcess*>& taps) {
  const auto end = Clock::now() + kDeadline;
  for (int n = 0; Clock::now() < end; ++n) {
    send_message(master, {"probe", std::to_string(n)});
    bool all = true;
    if (!bridge.running()) return ::testing::AssertionFailure() << bridge.report();
    for (auto* tap : taps) {
      pause_for(20ms);
      if (!tap->running())
        return ::testing::AssertionFailure() << "a tap ended: \"" << tap->err() << "\"";
      all = all && tap->out().find(kProbeLine) != std::string::npos;
    }
    if (all) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no probe reached every tap in time";
}

class TapThroughTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for_free_ports());
    ASSERT_TRUE(bridge_.wait_banner());
  }
  // Every tap `pub` that has ended is a master that left: one line each, and
  // nothing else.
  void TearDown() override {
    bridge_.wait_err_lines(masters_left_, 5s);
    pause_for(100ms);
    const auto lines = bridge_.err_lines();
    EXPECT_EQ(lines.size(), masters_left_) << bridge_.err();
    for (const auto& line : lines) {
      std::string message;
      EXPECT_TRUE(parse_log_line(line, message));
      EXPECT_EQ(message, "Receive error: EOF");
    }
  }

  BridgeProcess bridge_;
  std::size_t masters_left_ = 0;
  zmq::context_t ctx_;
};

TEST_F(TapThroughTheBridge, PubLinesComeOutOfSubOnBothPortsExactly) {
  auto slaves = Tap({"sub", "tcp://127.0.0.1:5568"});
  auto dash = Tap({"sub"});
  auto master = connect_master(ctx_);
  ++masters_left_;  // when the test ends
  ASSERT_TRUE(AwaitTapsSubscribed(bridge_, master, {&slaves, &dash}));

  // Text frames, an empty frame, binary in hex, a lone empty frame.
  const std::string lines =
      "EURUSD | BUY | 1.08500 | 0.10\n"
      "GBPUSD |  | CLOSE\n"
      "0x00ff01 | caf\xc3\xa9\n"
      "\n";
  auto pub = Tap({"pub"}, lines);
  EXPECT_EQ(ExitStatus(pub), 0);
  ++masters_left_;
  EXPECT_EQ(pub.out(), "");
  EXPECT_EQ(pub.err(), "");

  for (auto* sub : {&slaves, &dash}) {
    EXPECT_TRUE(sub->wait_until([&] { return AfterProbes(sub->out()).size() >= lines.size(); }));
    EXPECT_EQ(AfterProbes(sub->out()), lines);
    EXPECT_EQ(StopWithCtrlC(*sub), 0);
    EXPECT_EQ(sub->err(), "");
  }
}

TEST_F(TapThroughTheBridge, RawFormPassesAnyBytes) {
  auto sub = Tap({"sub", "--raw", "tcp://127.0.0.1:5568"});
  auto master = connect_master(ctx_);
  ++masters_left_;  // when the test ends
  // In raw output the probe is "probe", "N" in the raw form; look for its bytes.
  const auto end = Clock::now() + kDeadline;
  for (int n = 0; sub.out().find("probe") == std::string::npos && Clock::now() < end; ++n) {
    send_message(master, {"probe", std::to_string(n)});
    pause_for(20ms);
  }
  ASSERT_NE(sub.out().find("probe"), std::string::npos) << "no probe reached the tap";

  const std::vector<tap::Frames> messages = {
      {"EURUSD", "\0\n\r | 0x"s, ""}, {std::string(300, '\xff')}, {"", "", ""}};
  std::string input;
  for (const auto& frames : messages)
    input += tap::format_raw(std::vector<std::string_view>(frames.begin(), frames.end()));
  auto pub = Tap({"pub", "--raw"}, input);
  EXPECT_EQ(ExitStatus(pub), 0);
  ++masters_left_;
  EXPECT_EQ(pub.err(), "");

  std::vector<tap::Frames> got;
  sub.wait_until([&] {
    std::istringstream in(sub.out());
    tap::RawReader reader(in);
    got.clear();
    for (auto next = reader.next(); next && *next; next = reader.next())
      if ((**next)[0] != "probe") got.push_back(**next);
    return got.size() >= messages.size();
  });
  EXPECT_EQ(got, messages);
  EXPECT_EQ(StopWithCtrlC(sub), 0);
}

TEST_F(TapThroughTheBridge, SubStopsAtItsCount) {
  auto sub = Tap({"sub", "--count", "2", "--topic", "TICK"});
  auto master = connect_master(ctx_);
  ++masters_left_;  // when the test ends
  // Ticks until the tap has had its two and ended; the ones before its
  // subscription arrived reach no one.
  const auto end = Clock::now() + kDeadline;
  while (sub.running() && Clock::now() < end) {
    send_message(master, {"TICK", "1"});
    pause_for(20ms);
  }
  EXPECT_EQ(ExitStatus(sub), 0);
  EXPECT_EQ(sub.out(), "TICK | 1\nTICK | 1\n");
  EXPECT_EQ(sub.err(), "");
}

TEST_F(TapThroughTheBridge, SubGivesUpAfterItsTimeout) {
  auto sub = Tap({"sub", "--timeout", "0.3"});
  EXPECT_EQ(ExitStatus(sub), 3);
  EXPECT_EQ(sub.out(), "");
  EXPECT_EQ(sub.err(), "");
}

TEST_F(TapThroughTheBridge, PubPacesItsRate) {
  // Five messages at ten a second: the last goes at least 0.4 s after the first.
  const auto start = Clock::now();
  auto pub = Tap({"pub", "--rate", "10"}, "1\n2\n3\n4\n5\n");
  EXPECT_EQ(ExitStatus(pub), 0);
  ++masters_left_;
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_EQ(pub.err(), "");
}

TEST_F(TapThroughTheBridge, SubCarriesOnAcrossABridgeRestart) {
  auto sub = Tap({"sub", "--topic", "probe"});
  // The master, like the tap, finds the new bridge by itself.
  auto master = connect_master(ctx_);
  ASSERT_TRUE(AwaitTapsSubscribed(bridge_, master, {&sub}));
  bridge_.kill_and_reap();
  BridgeProcess restarted;
  ASSERT_TRUE(restarted.wait_banner());
  const std::size_t before = sub.out().size();
  const auto end = Clock::now() + kDeadline;
  for (int n = 0; sub.out().size() == before && Clock::now() < end; ++n) {
    send_message(master, {"probe", "again"});
    pause_for(20ms);
  }
  EXPECT_TRUE(sub.out().ends_with("probe | again\n")) << sub.out();
  EXPECT_EQ(StopWithCtrlC(sub), 0);
  // One line for the outage, in the layer's words.
  const std::string lost = "zmtp: lost the connection to \"tcp://127.0.0.1:5569\": ";
  EXPECT_TRUE(sub.err().starts_with(lost) && sub.err().ends_with("; dialling again\n") &&
              sub.err().find('\n') + 1 == sub.err().size())
      << sub.err();
}

TEST_F(TapThroughTheBridge, StatsCountsAndSummarisesOnCtrlC) {
  auto stats = Tap({"stats"});
  auto master = connect_master(ctx_);
  ++masters_left_;  // when the test ends
  // Trades until a per-second line shows them.
  const auto end = Clock::now() + kDeadline;
  while (stats.out().find("top \"EURUSD\"") == std::string::npos && Clock::now() < end) {
    send_message(master, {"EURUSD", "BUY"});
    pause_for(20ms);
  }
  ASSERT_NE(stats.out().find("top \"EURUSD\""), std::string::npos) << stats.out();
  EXPECT_EQ(StopWithCtrlC(stats), 0);
  EXPECT_EQ(stats.err(), "");
  std::vector<std::string> lines;
  std::istringstream in(stats.out());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("1s: ")) << lines[0];
  EXPECT_TRUE(lines.back().starts_with("summary: ")) << lines.back();
  EXPECT_NE(lines.back().find("; top \"EURUSD\" "), std::string::npos) << lines.back();
}

TEST_F(TapThroughTheBridge, StatsEndsAfterItsSeconds) {
  auto stats = Tap({"stats", "--seconds", "1.5"});
  EXPECT_EQ(ExitStatus(stats), 0);
  // The half second after the last full one has its line too.
  EXPECT_EQ(stats.out(),
            "1s: 0 msg/s, 0 B/s; total 0 msgs, 0 B; no topics yet\n"
            "1.5s: 0 msg/s, 0 B/s; total 0 msgs, 0 B; no topics yet\n"
            "summary: 0 msgs, 0 B in 1.5 s (0 msg/s, 0 B/s); no topics yet\n");
  EXPECT_EQ(stats.err(), "");
}

// A port nobody listens on: bound by the system and closed again.
std::uint16_t RefusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// "{refused}" in a case stands for a loopback port nobody listens on.
constexpr std::string_view kRefused = "{refused}";

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::string line;  // the whole of the tap's standard error
  int status;
  // What the bridge writes about it: the layer's line, or the message of its
  // own time-stamped line; nothing if empty.
  std::string bridge_line = {};
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

std::string WithPort(std::string text, std::uint16_t port) {
  for (auto at = text.find(kRefused); at != std::string::npos; at = text.find(kRefused))
    text.replace(at, kRefused.size(), std::to_string(port));
  return text;
}

class TapRefuses : public TapThroughTheBridge, public ::testing::WithParamInterface<Refusal> {
 protected:
  void TearDown() override {}  // the bridge's lines are checked by each case
};

TEST_P(TapRefuses, WithOneLineAndItsStatus) {
  const std::uint16_t refused = RefusingPort();
  std::vector<std::string> args;
  for (const auto& arg : GetParam().args) args.push_back(WithPort(arg, refused));
  auto tap = Tap(args, GetParam().input);
  EXPECT_EQ(ExitStatus(tap), GetParam().status);
  EXPECT_EQ(tap.err(), WithPort(GetParam().line, refused));
  EXPECT_EQ(tap.out(), "");

  const std::string& expected = GetParam().bridge_line;
  if (expected.empty()) {
    pause_for(100ms);
    EXPECT_EQ(bridge_.err(), "");
  } else {
    EXPECT_TRUE(bridge_.wait_err_lines(1));
    std::string message = bridge_.err_lines().empty() ? "" : bridge_.err_lines()[0];
    // The bridge's own lines carry the time; the layer's do not.
    if (!expected.starts_with("zmtp: ")) {
      EXPECT_TRUE(parse_log_line(bridge_.err_lines()[0], message));
    }
    EXPECT_EQ(message, expected);
    EXPECT_EQ(bridge_.err_lines().size(), 1u) << bridge_.err();
  }
}

const std::string kWrongType = "zmtp: could not initialize ZMTP connection: zmtp: peer=";

INSTANTIATE_TEST_SUITE_P(
    Table, TapRefuses,
    ::testing::Values(
        Refusal{"NoCommand", {}, {}, "quorvel-tap: missing command (see quorvel-tap --help)\n", 2},
        Refusal{"UnknownOption",
                {"sub", "--bogus"},
                {},
                "quorvel-tap: unknown option \"--bogus\" for sub (see quorvel-tap sub --help)\n",
                2},
        Refusal{"UnknownTransport",
                {"sub", "udp://127.0.0.1:5569"},
                {},
                "quorvel-tap: zmtp: unknown transport \"udp\"\n",
                1},
        Refusal{"NoPort",
                {"stats", "tcp://127.0.0.1"},
                {},
                "quorvel-tap: address 127.0.0.1: missing port in address\n",
                1},
        Refusal{"EveryInterface",
                {"pub", "tcp://*:5567"},
                {},
                "quorvel-tap: zmtp: invalid address\n",
                1},
        Refusal{"RefusedPort",
                {"sub", "tcp://127.0.0.1:{refused}"},
                {},
                "quorvel-tap: zmtp: could not dial \"tcp://127.0.0.1:{refused}\": dial tcp "
                "127.0.0.1:{refused}: connect: Connection refused\n",
                1},
        Refusal{"SubOnTheMastersPort",
                {"sub", "tcp://127.0.0.1:5567"},
                {},
                "quorvel-tap: zmtp: could not dial \"tcp://127.0.0.1:5567\": " + kWrongType +
                    "\"SUB\" not compatible with \"SUB\"\n",
                1,
                "zmtp: could not open a ZMTP connection with \"tcp://*:5567\": " + kWrongType +
                    "\"SUB\" not compatible with \"SUB\""},
        Refusal{"PubOnASubscribersPort",
                {"pub", "tcp://127.0.0.1:5568"},
                {},
                "quorvel-tap: zmtp: could not dial \"tcp://127.0.0.1:5568\": " + kWrongType +
                    "\"PUB\" not compatible with \"PUB\"\n",
                1,
                "zmtp: could not open a ZMTP connection with \"tcp://*:5568\": " + kWrongType +
                    "\"PUB\" not compatible with \"PUB\""},
        Refusal{"MalformedRawInput",
                {"pub", "--raw"},
                "garbage",
                "quorvel-tap: malformed raw input at byte 0: a message of 1734439522 frames (at "
                "most 1000000)\n",
                1,
                "Receive error: EOF"},
        Refusal{"CutRawInput",
                {"pub", "--raw"},
                "\0\0\0\x01\0\0\0\x05"
                "ab"s,
                "quorvel-tap: malformed raw input at byte 10: the input ends inside the message "
                "that begins at byte 0\n",
                1,
                "Receive error: EOF"},
        Refusal{"MalformedLine",
                {"pub"},
                "EURUSD\n0xZZ\n",
                "quorvel-tap: line 2: frame 1: \"0xZZ\" is not hex (0x and then two hex digits "
                "per byte)\n",
                1,
                "Receive error: EOF"}));

TEST(TapHelp, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: quorvel-tap COMMAND [OPTION]... [ADDRESS]\n"},
      {{"sub", "--help"}, "Usage: quorvel-tap sub [OPTION]... [ADDRESS]\n"},
      {{"stats", "-h"}, "Usage: quorvel-tap stats [OPTION]... [ADDRESS]\n"},
      {{"pub", "--help"}, "Usage: quorvel-tap pub [OPTION]... [ADDRESS]\n"},
      {{"--version"}, "quorvel-tap " QUORVEL_VERSION "\n"},
  };
  for (const auto& c : cases) {
    auto tap = Tap(c.args);
    EXPECT_EQ(ExitStatus(tap), 0);
    EXPECT_TRUE(tap.out().starts_with(c.starts)) << tap.out();
    EXPECT_EQ(tap.err(), "");
  }
}

}  // namespace
}  // namespace test
