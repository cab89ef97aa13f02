// The tap's command line: which command, its options and its address, the
// help for each command and the exit statuses they document. Parsing is pure
// (arguments in, options or one complete error line out), so the whole
// command-line surface is tested without a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zmtp/codec/error.hpp"

namespace tap {

// Exit statuses, the same for every command.
inline constexpr int kExitDone = 0;     // count reached, input used up, time up or Ctrl+C
inline constexpr int kExitError = 1;    // address, connection, peer or input refused
inline constexpr int kExitUsage = 2;    // the command line itself is wrong
inline constexpr int kExitTimeout = 3;  // sub: nothing came within --timeout

inline constexpr std::string_view kProgram = "quorvel-tap";
// The bridge's dashboard port, where watching disturbs no slave, and the
// masters' port, where a published message reaches every subscriber.
inline constexpr std::string_view kDefaultSubAddress = "tcp://127.0.0.1:5569";
inline constexpr std::string_view kDefaultPubAddress = "tcp://127.0.0.1:5567";
// Where bench receives its stream by default: the slaves' and the dashboard's port.
inline constexpr std::string_view kDefaultBenchAddresses[] = {"tcp://127.0.0.1:5568",
                                                              "tcp://127.0.0.1:5569"};

// The largest message kept or read by default: well under the 32 MiB that a
// publisher lets a peer leave unread before cutting it off.
inline constexpr std::uint64_t kDefaultMaxSize = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxMaxSize = 1024 * 1024 * 1024;
// bench keeps one latency per message and receiver: bounded by this count.
inline constexpr std::uint64_t kMaxBenchCount = 1'000'000;
inline constexpr double kMaxBenchRate = 1'000'000;
inline constexpr std::uint64_t kMaxBenchSize = 1024 * 1024;

enum class Command { sub, stats, pub, bench };

std::string_view command_name(Command command);

struct Options {
  Command command = Command::sub;
  std::string address;
  // sub: the prefixes to subscribe to; none given means every message.
  std::vector<std::string> topics;
  bool hex = false;                                  // sub
  bool raw = false;                                  // sub, pub
  std::optional<std::uint64_t> count;                // sub
  std::optional<std::chrono::milliseconds> timeout;  // sub
  std::optional<std::chrono::milliseconds> seconds;  // stats
  std::optional<double> rate;                        // pub, bench: messages per second
  bool timestamps = false;                           // sub
  bool json = false;                                 // sub, stats
  std::uint64_t max_size = kDefaultMaxSize;          // sub, pub
  std::optional<std::chrono::milliseconds> wait;     // sub, stats, pub: for a refused first dial
  // bench: where it receives (address: where it publishes), its payload.
  std::vector<std::string> addresses;
  std::uint64_t size = 0;
};

struct Invocation {
  enum class Action { run, help, version };
  Action action = Action::run;
  // For help: the command whose help is wanted; none for the overview.
  std::optional<Command> help_for;
  Options options;
};

// `arguments` excludes the program name. A failure's text is the whole line
// to print after "quorvel-tap: ", ending with where to find the help.
zmtp::Result<Invocation> parse_arguments(std::span<const std::string_view> arguments);

// The overview (no command) or one command's help, each ending in a line feed.
std::string help_text(std::optional<Command> command);
// "quorvel-tap <version>".
std::string version_text();

}  // namespace tap
