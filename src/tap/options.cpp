// Parses `quorvel-tap COMMAND [OPTION]... [ADDRESS]` in the usual style:
// long options as "--name value" or "--name=value", "-h" for "--help", "--"
// before an address that starts with a dash. Every refusal names the argument
// and points at the help of the command it was given to.
#include "tap/options.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace tap {
namespace {

using zmtp::Error;
using zmtp::quote;

// Far beyond any useful run, and small enough that the milliseconds fit.
constexpr double kMaxSeconds = 1e9;

constexpr std::string_view kFormsText =
    "Each message is one line: its frames in order, separated by \" | \".\n"
    "A frame is written as text when it is printable UTF-8, and otherwise in\n"
    "hex as 0x followed by two digits per byte (0x alone is an empty frame).\n"
    "A text frame that begins with 0x, contains \" | \", begins with \"| \" or\n"
    "ends with \" |\" is written in hex too, so every line reads back exactly.\n";

constexpr std::string_view kRawText =
    "The raw form (--raw) is binary, for programs: each message is its number\n"
    "of frames as 4 bytes, big-endian, then each frame as its length in 4\n"
    "bytes, big-endian, followed by its bytes; at most 16 MiB per message.\n";

constexpr std::string_view kExitText =
    "Exit status:\n"
    "  0  done: --count reached, input used up, --seconds over, or Ctrl+C\n"
    "  1  error: bad address, refused connection, wrong peer, malformed input\n"
    "  2  the command line is wrong\n"
    "  3  sub only: no message within --timeout\n";

std::string overview() {
  std::string text =
      "Usage: quorvel-tap COMMAND [OPTION]... [ADDRESS]\n"
      "Watch or feed a ZeroMQ PUB/SUB port (ZMTP 3.0, NULL mechanism), such as\n"
      "the ports of Quorvel Router Bridge.\n"
      "\n"
      "Commands:\n"
      "  sub    print each message a PUB port publishes (default tcp://127.0.0.1:5569)\n"
      "  stats  count messages, bytes and busiest topics once a second\n"
      "         (default tcp://127.0.0.1:5569)\n"
      "  pub    publish messages read from standard input to a SUB port\n"
      "         (default tcp://127.0.0.1:5567)\n"
      "\n"
      "ADDRESS is tcp://HOST:PORT. Is a trade passing the bridge? In one terminal:\n"
      "  quorvel-tap sub tcp://127.0.0.1:5568\n"
      "then trade on the master, or send a test message (it reaches every slave):\n"
      "  echo 'TEST | quorvel-tap | hello' | quorvel-tap pub\n"
      "\n"
      "  -h, --help     show this help (or a command's: quorvel-tap sub --help)\n"
      "      --version  show the version\n"
      "\n";
  text.append(kFormsText).append("\n").append(kRawText).append("\n").append(kExitText);
  return text;
}

std::string sub_help() {
  std::string text =
      "Usage: quorvel-tap sub [OPTION]... [ADDRESS]\n"
      "Connect to a PUB port as a subscriber and write each message it publishes\n"
      "to standard output, one line per message. ADDRESS is tcp://HOST:PORT; the\n"
      "default, tcp://127.0.0.1:5569, is the bridge's dashboard port (5568 is the\n"
      "slaves' port). A lost connection is dialled again until it is back.\n"
      "\n"
      "  --topic PREFIX  only messages whose first frame begins with PREFIX; may be\n"
      "                  given more than once (default: every message)\n"
      "  --hex           write every frame in hex\n"
      "  --raw           write the binary raw form instead of lines\n"
      "  --count N       stop after N messages\n"
      "  --timeout S     stop when S seconds (decimals allowed) pass without a message\n"
      "  -h, --help      show this help\n"
      "\n";
  text.append(kFormsText).append("\n").append(kRawText).append("\n").append(kExitText);
  return text;
}

std::string stats_help() {
  std::string text =
      "Usage: quorvel-tap stats [OPTION]... [ADDRESS]\n"
      "Connect to a PUB port as a subscriber to every message and, once a second,\n"
      "write the messages and bytes per second of that second, the totals, and the\n"
      "five busiest topics (first frames, at most 64 bytes of each) with their\n"
      "counts so far. Bytes are those of the frames' contents. Ends with a summary\n"
      "line on Ctrl+C or after --seconds. ADDRESS is tcp://HOST:PORT; the default\n"
      "is tcp://127.0.0.1:5569, the bridge's dashboard port.\n"
      "\n"
      "  --seconds S  stop after S seconds (decimals allowed)\n"
      "  -h, --help   show this help\n"
      "\n";
  text.append(kExitText);
  return text;
}

std::string pub_help() {
  std::string text =
      "Usage: quorvel-tap pub [OPTION]... [ADDRESS]\n"
      "Connect to a SUB port as a publisher, wait until the peer has subscribed,\n"
      "then publish each message read from standard input and exit at its end.\n"
      "ADDRESS is tcp://HOST:PORT; the default, tcp://127.0.0.1:5567, is the\n"
      "bridge's masters' port, from which every subscriber of 5568 and 5569\n"
      "receives the message.\n"
      "\n"
      "  --raw       read the binary raw form instead of lines\n"
      "  --rate N    publish at most N messages per second (decimals allowed)\n"
      "  -h, --help  show this help\n"
      "\n";
  text.append(kFormsText)
      .append("A line feed ends each line; a carriage return before it is dropped.\n\n")
      .append(kRawText)
      .append("\n")
      .append(kExitText);
  return text;
}

std::string see_help(std::optional<Command> command) {
  std::string text = " (see quorvel-tap ";
  if (command) text.append(command_name(*command)).append(" ");
  return text.append("--help)");
}

Error usage(std::string text, std::optional<Command> command) {
  return Error(Error::Kind::failure, text.append(see_help(command)));
}

std::optional<Command> command_named(std::string_view name) {
  if (name == "sub") return Command::sub;
  if (name == "stats") return Command::stats;
  if (name == "pub") return Command::pub;
  return std::nullopt;
}

enum class Takes { nothing, value };

// The options each command accepts, and whether they take a value.
std::optional<Takes> option_of(Command command, std::string_view name) {
  if (name == "help" || name == "version") return Takes::nothing;
  switch (command) {
    case Command::sub:
      if (name == "hex" || name == "raw") return Takes::nothing;
      if (name == "topic" || name == "count" || name == "timeout") return Takes::value;
      break;
    case Command::stats:
      if (name == "seconds") return Takes::value;
      break;
    case Command::pub:
      if (name == "raw") return Takes::nothing;
      if (name == "rate") return Takes::value;
      break;
  }
  return std::nullopt;
}

// A decimal number above zero and at most `max`, or nothing.
std::optional<double> positive_number(std::string_view text, double max) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || stop != end || !std::isfinite(value) || value <= 0 || value > max)
    return std::nullopt;
  return value;
}

zmtp::Status apply_value(Options& options, std::string_view name, std::string_view value) {
  const auto bad = [&](std::string_view expected) {
    return usage("invalid value " + quote(value) + " for --" + std::string(name) + ": expected " +
                     std::string(expected),
                 options.command);
  };
  if (name == "topic") {
    options.topics.emplace_back(value);
  } else if (name == "count") {
    std::uint64_t count = 0;
    const auto* end = value.data() + value.size();
    const auto [stop, ec] = std::from_chars(value.data(), end, count);
    if (ec != std::errc() || stop != end || count == 0) return bad("a whole number above 0");
    options.count = count;
  } else if (name == "rate") {
    const auto rate = positive_number(value, kMaxSeconds);
    if (!rate) return bad("messages per second, above 0");
    options.rate = *rate;
  } else {  // timeout, seconds
    const auto seconds = positive_number(value, kMaxSeconds);
    if (!seconds) return bad("seconds, above 0");
    const auto limit =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*seconds * 1000)));
    (name == "timeout" ? options.timeout : options.seconds) = limit;
  }
  return {};
}

}  // namespace

std::string_view command_name(Command command) {
  switch (command) {
    case Command::sub:
      return "sub";
    case Command::stats:
      return "stats";
    case Command::pub:
      return "pub";
  }
  return "";
}

zmtp::Result<Invocation> parse_arguments(std::span<const std::string_view> arguments) {
  Invocation invocation;
  if (arguments.empty()) return usage("missing command", std::nullopt);
  const std::string_view first = arguments[0];
  if (first == "--help" || first == "-h") {
    invocation.action = Invocation::Action::help;
    return invocation;
  }
  if (first == "--version") {
    invocation.action = Invocation::Action::version;
    return invocation;
  }
  const auto command = command_named(first);
  if (!command) {
    return usage((first.starts_with("-") ? "unknown option " : "unknown command ") + quote(first),
                 std::nullopt);
  }

  Options& options = invocation.options;
  options.command = *command;
  std::optional<std::string> address;
  bool only_addresses = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const bool looks_like_option = argument.size() > 1 && argument[0] == '-';
    if (only_addresses || !looks_like_option) {
      if (address) return usage("unexpected argument " + quote(argument), *command);
      address.emplace(argument);
      continue;
    }
    if (argument == "--") {
      only_addresses = true;
      continue;
    }
    if (argument == "-h") {
      invocation.action = Invocation::Action::help;
      continue;
    }
    if (!argument.starts_with("--")) return usage("unknown option " + quote(argument), *command);

    std::string_view name = argument.substr(2);
    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const auto takes = option_of(*command, name);
    if (!takes) {
      return usage("unknown option " + quote("--" + std::string(name)) + " for " +
                       std::string(command_name(*command)),
                   *command);
    }
    if (*takes == Takes::nothing) {
      if (value) return usage("option --" + std::string(name) + " takes no value", *command);
      if (name == "help") invocation.action = Invocation::Action::help;
      if (name == "version" && invocation.action != Invocation::Action::help)
        invocation.action = Invocation::Action::version;
      if (name == "hex") options.hex = true;
      if (name == "raw") options.raw = true;
      continue;
    }
    if (!value) {
      if (i + 1 == arguments.size())
        return usage("option --" + std::string(name) + " needs a value", *command);
      value = arguments[++i];
    }
    if (auto applied = apply_value(options, name, *value); !applied)
      return std::move(applied).error();
  }

  if (invocation.action == Invocation::Action::help) {
    invocation.help_for = *command;
    return invocation;
  }
  if (invocation.action == Invocation::Action::version) return invocation;
  if (options.hex && options.raw) return usage("--hex and --raw cannot be used together", *command);
  options.address = address.value_or(
      std::string(*command == Command::pub ? kDefaultPubAddress : kDefaultSubAddress));
  return invocation;
}

std::string help_text(std::optional<Command> command) {
  if (!command) return overview();
  switch (*command) {
    case Command::sub:
      return sub_help();
    case Command::stats:
      return stats_help();
    case Command::pub:
      return pub_help();
  }
  return overview();
}

std::string version_text() {
  return std::string(kProgram).append(" ").append(QUORVEL_VERSION);
}

}  // namespace tap
