// quorvel-tap as its users run it: end to end through the real bridge (what
// `pub` sends into the masters' port comes out of `sub` on both subscriber
// ports, exactly, and at once), its stop conditions and pacing, `stats` to
// its summary, the JSON and time-stamped forms, `bench`, a tap started before
// its bridge, the bounds on what it keeps and reads, a reader that goes away, and every refusal
// with its one line and exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel_version.h"
#include "raw_peer.hpp"
#include "relaying_bridge.hpp"
#include "tap/forms.hpp"

namespace test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The tap of this build, or the one QUORVEL_TAP names, run through the
// command line in QUORVEL_TAP_PREFIX (split at spaces) if that is set:
// QUORVEL_TAP_PREFIX=wine and QUORVEL_TAP=<path>/quorvel-tap.exe run the
// Windows build under Wine. The prefix that may run the bridge is not the
// tap's.
std::string TapPath() {
  const char* chosen = std::getenv("QUORVEL_TAP");
  return chosen && *chosen ? chosen : QUORVEL_TAP_PATH;
}

std::vector<std::string> TapPrefix() {
  std::vector<std::string> words;
  const char* prefix = std::getenv("QUORVEL_TAP_PREFIX");
  std::stringstream in(prefix ? prefix : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool TapRunsThroughPrefix() {
  return !TapPrefix().empty();
}

BridgeProcess Tap(std::vector<std::string> args, std::string input = {}) {
  return BridgeProcess(SpawnOptions{.path = TapPath(),
                                    .args = std::move(args),
                                    .prefix = TapPrefix(),
                                    .input = std::move(input)});
}

// The system's own words for a refused connection end the line; another
// system (Windows, or Wine) words them its own way, so there only what comes
// before them is compared, and that some words follow.
constexpr std::string_view kRefusedWords = "Connection refused\n";

void ExpectTapErr(const std::string& err, const std::string& expected) {
  if (!TapRunsThroughPrefix() || !expected.ends_with(kRefusedWords)) {
    EXPECT_EQ(err, expected);
    return;
  }
  const std::string before = expected.substr(0, expected.size() - kRefusedWords.size());
  EXPECT_TRUE(err.starts_with(before) && err.size() > before.size() + 1 && err.ends_with("\n") &&
              err.find('\n') + 1 == err.size())
      << err;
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
  const Joined joined = wait_until_subscribed({
      .receivers = taps.size(),
      .probe =
          [&](int n) {
            send_message(master, {"probe", std::to_string(n)});
          },
      .reached =
          [&](std::size_t i) { return taps[i]->out().find(kProbeLine) != std::string::npos; },
      .stop =
          [&] {
            if (!bridge.running()) return bridge.report();
            for (auto* tap : taps)
              if (!tap->running()) return "a tap ended: \"" + tap->err() + "\"";
            return std::string();
          },
      .pace = 20ms * static_cast<int>(taps.size()),
      .deadline = kDeadline,
  });
  if (joined) return ::testing::AssertionSuccess();
  if (!joined.stopped.empty()) return ::testing::AssertionFailure() << joined.stopped;
  return ::testing::AssertionFailure() << "no probe reached every tap in time";
}

// Sends `probe` from a ZeroMQ master every 20 ms until `seen()` holds (a
// tap has printed it, or has had what it waits for and ended), or the
// deadline passes: the slow-joiner wait where the tap's output is the check.
void ProbeUntil(zmq::socket_t& master, const Frames& probe, const std::function<bool()>& seen) {
  (void)wait_until_subscribed({
      .receivers = 1,
      .probe = [&](int) { send_message(master, probe); },
      .reached = [&](std::size_t) { return seen(); },
      .pace = 20ms,
      .deadline = kDeadline,
  });
}

// Waits, when made, until an earlier test's bridge has let go of the ports.
struct PortsFreed {
  PortsFreed() { EXPECT_TRUE(ports_freed()); }
};

class TapThroughTheBridge : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bridge_.wait_banner()); }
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

  // Made before the bridge, which would otherwise be found holding its own
  // ports.
  PortsFreed ports_freed_;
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
  ProbeUntil(master, {"TICK", "1"}, [&] { return !sub.running(); });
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
  if (bridge_runs_through_prefix()) GTEST_SKIP() << kKilledUnderWine;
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
  ProbeUntil(master, {"EURUSD", "BUY"},
             [&] { return stats.out().find("top \"EURUSD\"") != std::string::npos; });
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
  const std::uint16_t refused = unused_port();
  std::vector<std::string> args;
  for (const auto& arg : GetParam().args) args.push_back(WithPort(arg, refused));
  auto tap = Tap(args, GetParam().input);
  EXPECT_EQ(ExitStatus(tap), GetParam().status);
  ExpectTapErr(tap.err(), WithPort(GetParam().line, refused));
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
        Refusal{"BenchWithoutRateCountAndTopic",
                {"bench", "--rate", "100"},
                {},
                "quorvel-tap: bench needs --rate, --count and --topic: every subscriber whose "
                "prefix matches the topic, a dashboard included, receives the test stream (see "
                "quorvel-tap bench --help)\n",
                2},
        Refusal{"LineLongerThanItsBound",
                {"pub", "--max-size", "10"},
                "EURUSD\n" + std::string(31, 'x') + "\n",
                "quorvel-tap: line 2: longer than 30 bytes (3 times --max-size)\n",
                1,
                "Receive error: EOF"},
        Refusal{"LineOfAMessagePastItsBound",
                {"pub", "--max-size", "10"},
                "0123456789 | A\n",
                "quorvel-tap: line 1: a message of more than 10 bytes (--max-size raises the "
                "bound)\n",
                1,
                "Receive error: EOF"},
        Refusal{"RawMessagePastItsBound",
                {"pub", "--raw", "--max-size", "10"},
                "\0\0\0\x01\0\0\0\x0b"
                "0123456789A"s,
                "quorvel-tap: malformed raw input at byte 4: a message of more than 10 bytes\n",
                1,
                "Receive error: EOF"},
        Refusal{"MalformedLine",
                {"pub"},
                "EURUSD\n0xZZ\n",
                "quorvel-tap: line 2: frame 1: \"0xZZ\" is not hex (0x and then two hex digits "
                "per byte)\n",
                1,
                "Receive error: EOF"}));

// A FIFO in a fresh directory, for feeding a tap one line at a time.
class Fifo {
 public:
  Fifo() {
    char dir[] = "/tmp/quorvel-tap-XXXXXX";
    dir_ = ::mkdtemp(dir) ? dir : "";
    path_ = dir_ + "/input";
    ::mkfifo(path_.c_str(), 0600);
  }
  ~Fifo() {
    close();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }
  // Opens the writing end once the tap has opened the reading end.
  bool open() {
    const auto end = Clock::now() + kDeadline;
    while (fd_ < 0 && Clock::now() < end) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) pause_for(10ms);
    }
    return fd_ >= 0;
  }
  void write(std::string_view text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// The tap with standard input from `file`, through the shell.
BridgeProcess TapReading(const std::string& file, const std::string& args) {
  std::string command = "exec";
  for (const auto& word : TapPrefix()) command += " " + word;
  command += " " + TapPath() + " " + args + " < " + file;
  return BridgeProcess(SpawnOptions{.path = "/bin/sh", .args = {"-c", command}, .prefix = {}});
}

TEST_F(TapThroughTheBridge, PubSendsEachLineAsItIsRead) {
  auto sub = Tap({"sub", "tcp://127.0.0.1:5568"});
  auto master = connect_master(ctx_);
  ++masters_left_;  // when the test ends
  ASSERT_TRUE(AwaitTapsSubscribed(bridge_, master, {&sub}));

  // Each line must come out of the bridge while the writer still holds back
  // the next, as a slow writer (one trade a second) does.
  Fifo fifo;
  auto pub = TapReading(fifo.path(), "pub");
  ASSERT_TRUE(fifo.open());
  for (const std::string line : {"TRADE | 1", "TRADE | 2", "TRADE | 3"}) {
    fifo.write(line + "\n");
    EXPECT_TRUE(sub.wait_until([&] { return AfterProbes(sub.out()).ends_with(line + "\n"); }, 10s))
        << "not relayed while the input stayed open: \"" << line << "\"; sub printed \""
        << AfterProbes(sub.out()) << "\"";
  }
  fifo.close();
  EXPECT_EQ(ExitStatus(pub), 0);
  ++masters_left_;
  EXPECT_EQ(pub.err(), "");
  EXPECT_EQ(AfterProbes(sub.out()), "TRADE | 1\nTRADE | 2\nTRADE | 3\n");
  EXPECT_EQ(StopWithCtrlC(sub), 0);
}

TEST_F(TapThroughTheBridge, PubDoesNotOfferToRaiseABoundAtItsMost) {
  // Too large for the harness's input pipe: from a file.
  char dir[] = "/tmp/quorvel-tap-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/input";
  std::ofstream(file) << std::string(tap::kMaxRawMessageBytes + 1, 'x') << "\n";
  auto pub = TapReading(file, "pub");
  EXPECT_EQ(ExitStatus(pub), 1);
  ++masters_left_;
  EXPECT_EQ(pub.err(),
            "quorvel-tap: line 1: a message of more than 16777216 bytes (the most pub sends)\n");
  std::filesystem::remove_all(dir);
}

TEST_F(TapThroughTheBridge, SubAndStatsEndWhenTheirReaderHasGone) {
  // No message flows: the tap must notice without writing (sub), or at its
  // next line (stats, every second). A Windows tap looks with a write of
  // nothing, which fails on a Windows pipe without a reader; Wine hands it to
  // write(2), which Linux answers without looking at the reader, so under
  // Wine only the line's write is seen to fail.
  std::vector<const char*> commands = {"sub", "stats"};
  if (TapRunsThroughPrefix()) commands = {"stats"};
  for (const char* command : commands) {
    BridgeProcess tap(SpawnOptions{.path = TapPath(),
                                   .args = {command},
                                   .stdout_mode = StdoutMode::broken_pipe,
                                   .prefix = TapPrefix()});
    EXPECT_EQ(ExitStatus(tap), 0) << command;
    EXPECT_EQ(tap.err(), "") << command;
  }
}

TEST_F(TapThroughTheBridge, JsonAndTimestamps) {
  auto json = Tap({"sub", "--json", "--timestamps", "--topic", "EURUSD"});
  auto lines = Tap({"sub", "--timestamps", "--topic", "EURUSD"});
  auto master = connect_master(ctx_);
  ++masters_left_;  // when the test ends
  ProbeUntil(master, {"EURUSD", "probe"},
             [&] { return !json.out().empty() && !lines.out().empty(); });
  ASSERT_FALSE(json.out().empty() || lines.out().empty());
  send_message(master, {"EURUSD", "caf\xc3\xa9 \"1\"\n", "\x00\xff"s, ""});
  // The tap runs in the harness's time zone (kZone), five and a half hours
  // east of UTC: a stamp with another offset, or one cut to hours, is wrong.
  static_assert(kZoneOffsetSeconds == 5 * 3600 + 30 * 60);
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+05:30)";
  const std::regex json_line(
      "\\{\"time\":\"" + stamp +
      R"("\,"frames":\[\{"text":"EURUSD"\},\{"text":"caf\xc3\xa9 \\"1\\"\\n"\},)"
      R"(\{"base64":"AP8="\},\{"text":""\}\]\}\n)");
  const std::regex text_line(stamp + R"( EURUSD \| 0x636166c3a9202231220a \| 0x00ff \| \n)");
  EXPECT_TRUE(json.wait_until([&] { return json.out().find("AP8=") != std::string::npos; }));
  EXPECT_TRUE(lines.wait_until([&] { return lines.out().find("0x00ff") != std::string::npos; }));
  const auto last_line = [](const std::string& out) {
    const auto start = out.rfind('\n', out.size() - 2);
    return out.substr(start == std::string::npos ? 0 : start + 1);
  };
  EXPECT_TRUE(std::regex_match(last_line(json.out()), json_line)) << json.out();
  EXPECT_TRUE(std::regex_match(last_line(lines.out()), text_line)) << lines.out();
  EXPECT_EQ(StopWithCtrlC(json), 0);
  EXPECT_EQ(StopWithCtrlC(lines), 0);
}

TEST_F(TapThroughTheBridge, StatsAsJsonWithItsLastPartialSecond) {
  auto stats = Tap({"stats", "--json", "--seconds", "1.5"});
  EXPECT_EQ(ExitStatus(stats), 0);
  EXPECT_EQ(stats.err(), "");
  const std::string zero =
      R"("msgs_per_s":0,"bytes_per_s":0,"total_msgs":0,"total_bytes":0,"top":\[\],"other_topics":0\})";
  const std::regex expected(R"(\{"type":"tick","elapsed_s":1,"interval_s":[0-9.]+,)" + zero + "\n" +
                            R"(\{"type":"tick","elapsed_s":1.5,"interval_s":[0-9.]+,)" + zero +
                            "\n" + R"(\{"type":"summary","elapsed_s":1.5,)" + zero + "\n");
  EXPECT_TRUE(std::regex_match(stats.out(), expected)) << stats.out();
}

TEST_F(TapThroughTheBridge, BenchMeasuresBothPorts) {
  // A dashboard of the public library sees the test stream too, as the help says.
  auto dash = connect_subscriber(ctx_, kDashPort);
  auto bench = Tap({"bench", "--rate", "500", "--count", "200", "--topic", "QUORVEL-BENCH/"});
  EXPECT_EQ(ExitStatus(bench), 0);
  ++masters_left_;
  EXPECT_EQ(bench.err(), "");
  const std::string out = bench.out();
  EXPECT_TRUE(out.starts_with("bench: 200 messages of ")) << out;
  EXPECT_NE(out.find("on \"QUORVEL-BENCH/\" through \"tcp://127.0.0.1:5567\" at 500 msg/s"),
            std::string::npos)
      << out;
  for (const char* port : {"5568", "5569"}) {
    // Every message came, once and in order.
    const std::regex row("(^|\n)tcp://127.0.0.1:" + std::string(port) +
                         R"( +200 +0 +0 +0 +\d+ +\d+ +\d+ +\d+ +\d+\n)");
    EXPECT_TRUE(std::regex_search(out, row)) << port << "\n" << out;
  }
  std::size_t seen = 0;
  while (auto msg = receive_message(dash, 500ms))
    if ((*msg)[0] == "QUORVEL-BENCH/") ++seen;
  EXPECT_GE(seen, 200u);
}

TEST_F(TapThroughTheBridge, SubEndsAtAMessagePastItsBounds) {
  struct Case {
    std::vector<std::string> args;
    Frames message;
    std::string line;
  };
  const Case cases[] = {
      // The frames' bytes count, as pub counts them: three more than the bound.
      {{"sub", "--max-size", "1048576"},
       {"BIG", std::string(1 << 20, 'x')},
       "quorvel-tap: gave up on \"tcp://127.0.0.1:5569\": a message of more than 1048576 bytes "
       "(--max-size raises the bound)\n"},
      // Past even the room for every frame's header (9 bytes each for 1000000
      // frames): the layer cuts the connection with its own line, then the
      // tap gives up.
      {{"sub", "--max-size", "1048576"},
       {"BIG", std::string((1 << 20) + 9'000'001, 'x')},
       "zmtp: dropped peer 127.0.0.1:5569 on \"tcp://127.0.0.1:5569\": zmtp: message larger "
       "than 10048576 bytes\n"
       "quorvel-tap: gave up on \"tcp://127.0.0.1:5569\": a message of more than 1048576 bytes "
       "or 1000000 frames (--max-size raises the bound)\n"},

      {{"sub"},
       Frames(1'000'001, ""),
       "quorvel-tap: gave up on \"tcp://127.0.0.1:5569\": a message of 1000001 frames (at most "
       "1000000)\n"},
  };
  auto master = connect_master(ctx_);
  ++masters_left_;  // when the test ends
  for (const auto& c : cases) {
    auto sub = Tap(c.args);
    ASSERT_TRUE(AwaitTapsSubscribed(bridge_, master, {&sub}));
    send_message(master, c.message);
    EXPECT_EQ(ExitStatus(sub), 1);
    EXPECT_EQ(sub.err(), c.line);
  }
}

TEST_F(TapThroughTheBridge, SubReadsWhatPubSendsAtItsMost) {
  // Both count a message's frames' bytes, not the headers the frames have on
  // the wire: a message of pub's most comes out of a sub of the default bound
  // whole, in one frame or in several.
  const std::string most(tap::kMaxRawMessageBytes, 'x');
  const std::string lines =
      most + "\n" + "BIG |  | " + std::string(tap::kMaxRawMessageBytes - 3, 'y') + "\n";
  auto sub = Tap({"sub", "tcp://127.0.0.1:5568"});
  auto master = connect_master(ctx_);
  ++masters_left_;  // when the test ends
  ASSERT_TRUE(AwaitTapsSubscribed(bridge_, master, {&sub}));

  // Too large for the harness's input pipe: from a file.
  char dir[] = "/tmp/quorvel-tap-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/input";
  std::ofstream(file) << lines;
  auto pub = TapReading(file, "pub");
  EXPECT_EQ(ExitStatus(pub), 0);
  ++masters_left_;
  EXPECT_EQ(pub.err(), "");
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(sub.wait_until([&] { return AfterProbes(sub.out()).size() >= lines.size(); }, 20s));
  EXPECT_TRUE(AfterProbes(sub.out()) == lines) << "sub printed " << sub.out().size() << " bytes";
  EXPECT_EQ(StopWithCtrlC(sub), 0);
  EXPECT_EQ(sub.err(), "");
}

TEST(TapWithoutItsBridge, WaitsForTheBridgeWithWait) {
  ASSERT_TRUE(ports_freed());
  // Without a bridge, --wait tries again and then gives up with the refusal.
  auto early = Tap({"sub", "--wait", "0.5"});
  EXPECT_EQ(ExitStatus(early), 1);
  ExpectTapErr(early.err(),
               "quorvel-tap: zmtp: could not dial \"tcp://127.0.0.1:5569\": dial tcp "
               "127.0.0.1:5569: connect: Connection refused\n");

  auto sub = Tap({"sub", "--wait", "60", "--count", "1"});
  pause_for(300ms);
  ASSERT_TRUE(sub.running()) << sub.err();
  BridgeProcess bridge;
  ASSERT_TRUE(bridge.wait_banner());
  zmq::context_t ctx;
  auto master = connect_master(ctx);
  // Its one message is a probe that reached it: it has ended.
  ProbeUntil(master, {"probe", "1"}, [&] { return !sub.running(); });
  EXPECT_EQ(ExitStatus(sub), 0);
  EXPECT_EQ(sub.out(), "probe | 1\n");
  EXPECT_EQ(sub.err(), "");
}

TEST(TapWithoutItsBridge, GivesUpOnAHostThatDoesNotAnswerWhenItsWaitRunsOut) {
  // A listener whose queue of connections is full: the system leaves the
  // next one unanswered, as a host that is away does, and an attempt at it
  // lasts the layer's whole handshake limit (10 s) unless --wait ends it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string target = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  for (const std::string command : {"sub", "pub"}) {
    auto tap = Tap({command, "--wait", "1", target});
    EXPECT_TRUE(tap.wait_until([&] { return !tap.running(); }, 6s))
        << command << " still dialling well past its --wait";
    EXPECT_EQ(ExitStatus(tap), 1);
    EXPECT_EQ(tap.err(), "quorvel-tap: no answer from \"" + target + "\" before --wait ran out\n");
  }
  ::close(filler);
  ::close(listener);
}

TEST(TapWithoutItsBridge, RedialsAServerThatBreaksEachConnectionAtAFixedPace) {
  ASSERT_TRUE(ports_freed());
  RawListener server(kDashPort);
  auto sub = Tap({"sub"});
  // Each connection: a complete handshake, then a frame cut short.
  std::vector<RawPeer> accepted;  // open until the end, as a server that lingers
  const auto end = Clock::now() + 3s;
  while (auto peer = server.accept(end)) {
    auto& connection = accepted.emplace_back(std::move(*peer));
    connection.send(RawPeer::greeting() + RawPeer::ready("PUB") +
                    "\x00\x05"
                    "ab"s);
    connection.shutdown_write();
  }
  const std::size_t connections = accepted.size();
  // Pauses of 0.1 to 0.2 s that do not grow: 15 to 30 connections in 3 s
  // (a little fewer on a loaded machine), where doubling pauses make six.
  EXPECT_GE(connections, 11u);
  EXPECT_LE(connections, 31u);
  const std::string lost =
      "zmtp: lost the connection to \"tcp://127.0.0.1:5569\": unexpected EOF; dialling again\n";
  std::string expected;
  for (std::size_t i = 0; i < connections; ++i) expected += lost;
  // The last connection's line may still be on its way when accepting stops.
  (void)sub.wait_until([&] { return sub.err().size() >= expected.size(); }, 2s);
  EXPECT_EQ(StopWithCtrlC(sub), 0);
  EXPECT_EQ(sub.err(), expected);
}

TEST(TapWithoutItsBridge, PubNamesTheAddressItDialledWhenItDropsItsPeer) {
  ASSERT_TRUE(ports_freed());
  // A "bridge" that subscribes, reads nothing more, and asks for heartbeats.
  RawListener server(kMasterPort, 64 * 1024);
  char dir[] = "/tmp/quorvel-tap-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/input";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string frame(15 << 20, 'x');
    const std::vector<std::string_view> frames = {frame};
    for (int i = 0; i < 2; ++i) out << tap::format_raw(frames);
  }
  auto pub = TapReading(file, "pub --raw");
  auto bridge = server.accept(kDeadline);
  ASSERT_TRUE(bridge);
  const int fd = bridge->fd();
  bridge->send(RawPeer::greeting() + RawPeer::ready("SUB") + RawPeer::frame("\x01"));
  // Once the first message fills the system's buffers, the answers to these
  // heartbeats queue behind it: past 1024 of them the peer is dropped.
  ASSERT_TRUE(eventually([&] {
    int readable = 0;
    return ::ioctl(fd, FIONREAD, &readable) == 0 && readable >= 32 * 1024;
  }));
  const std::string ping = RawPeer::frame(std::string("\x04PING\x00\x64", 7), 0x04);
  std::string pings;
  for (int i = 0; i < 1100; ++i) pings += ping;
  bridge->send(pings);
  const std::string reason = "zmtp: left more than 1024 heartbeat replies unread";
  // The layer names the peer it dropped and the address it dials again;
  // pub keeps what it has not written and goes on, until Ctrl+C.
  const std::string lines =
      "zmtp: dropped peer 127.0.0.1:5567 on \"tcp://127.0.0.1:5567\": " + reason +
      "\nzmtp: lost the connection to \"tcp://127.0.0.1:5567\": " + reason + "; dialling again\n";
  EXPECT_TRUE(pub.wait_until([&] { return pub.err().size() >= lines.size(); }));
  EXPECT_EQ(StopWithCtrlC(pub), 0);
  EXPECT_EQ(pub.err(), lines);
  std::filesystem::remove_all(dir);
}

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
      {{"bench", "--help"},
       "Usage: quorvel-tap bench --rate N --count N --topic PREFIX [OPTION]... [ADDRESS]...\n"},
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
