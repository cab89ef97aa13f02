// Parses `quorvel-tap COMMAND [OPTION]... [ADDRESS]` in the usual style:
// long options as "--name value" or "--name=value", "-h" for "--help", "--"
// before an address that starts with a dash. Every refusal names the argument
// and points at the help of the command it was given to.
#include "tap/options.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "quorvel_version.h"

namespace tap {
namespace {

using zmtp::Error;
using zmtp::quote;

// Far beyond any useful run, and small enough that the milliseconds fit. The
// refusals spell it out, so the two must agree.
constexpr double kMaxSeconds = 1e9;

// The shared blocks each end in exactly one line feed, so a caller that appends "\n" after one
// gets a blank line before the next.
constexpr std::string_view kFormsText =
    "Each message is one line: its frames in order, separated by \" | \".\n"
    "A frame is written as text when it is printable UTF-8, and otherwise in\n"
    "hex as 0x followed by two digits per byte (0x alone is an empty frame).\n"
    "A text frame that begins with 0x, contains \" | \", begins with \"| \" or\n"
    "ends with \" |\" is written in hex too, so every line reads back exactly.\n";

// A message of two frames, "A" and an empty one, is thus thirteen bytes: 00 00 00 02, 00 00 00 01,
// 41, 00 00 00 00.
constexpr std::string_view kRawText =
    "The raw form (--raw) is binary, for programs: each message is its number\n"
    "of frames as 4 bytes, big-endian, then each frame as its length in 4\n"
    "bytes, big-endian, followed by its bytes; at most 16 MiB per message.\n";

// The numbers repeat kExitDone, kExitError, kExitUsage and kExitTimeout by hand, so a change to
// those constants must be made here too. bench has a table of its own in bench_help().
constexpr std::string_view kExitText =
    "Exit status:\n"
    "  0  done: --count reached, input used up, --seconds over, or Ctrl+C\n"
    "  1  error: bad address, refused connection, wrong peer, malformed input\n"
    "  2  the command line is wrong\n"
    "  3  sub only: no message within --timeout\n";

// The 16 MiB here is kDefaultMaxSize written out; nothing ties the two together, so they have to
// be changed together.
constexpr std::string_view kBoundsText =
    "A message may hold at most --max-size bytes (16 MiB unless raised) and\n"
    "1000000 frames, its frames' bytes counted alike by every command, so sub\n"
    "reads what pub sends at its most. sub and stats end with status 1 at a\n"
    "larger one; pub refuses one, and a line longer than 3 times --max-size,\n"
    "with status 1.\n";

// An entry of the option list rather than a paragraph: it keeps the list's indentation and is
// appended straight after a command's own options, before -h. bench does not accept --wait, so its
// help leaves this out.
constexpr std::string_view kWaitText =
    "  --wait S        if the first connection fails, try again for up to S\n"
    "                  seconds, pausing as after a lost connection (0.1 to 0.2 s),\n"
    "                  and give up then, also on an attempt still unanswered;\n"
    "                  without it a failed first connection ends the tap with\n"
    "                  status 1\n";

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
      "  bench  measure a running bridge end to end with a test stream of its\n"
      "         own (needs --rate, --count and --topic: see quorvel-tap bench --help)\n"
      "\n"
      "ADDRESS is tcp://HOST:PORT. Is a trade passing the bridge? In one terminal:\n"
      "  quorvel-tap sub tcp://127.0.0.1:5568\n"
      "then trade on the master, or send a test message (it reaches every slave):\n"
      "  echo 'TEST | quorvel-tap | hello' | quorvel-tap pub\n"
      "\n"
      "  -h, --help     show this help (or a command's: quorvel-tap sub --help,\n"
      "                 or quorvel-tap --help sub)\n"
      "      --version  show the version\n"
      "\n";
  // kExitText comes last with nothing after it, which gives the text the single closing line feed
  // that help_text() promises.
  text.append(kFormsText).append("\n").append(kRawText).append("\n").append(kExitText);
  return text;
}

// The sizes and the address in this text are literals that mirror kDefaultMaxSize, kMaxMaxSize and
// kDefaultSubAddress. The options listed must match the sub case of option_of(), which decides
// what is really accepted.
std::string sub_help() {
  std::string text =
      "Usage: quorvel-tap sub [OPTION]... [ADDRESS]\n"
      "Connect to a PUB port as a subscriber and write each message it publishes\n"
      "to standard output, one line per message. ADDRESS is tcp://HOST:PORT; the\n"
      "default, tcp://127.0.0.1:5569, is the bridge's dashboard port (5568 is the\n"
      "slaves' port). A lost connection is dialled again every 0.1 to 0.2 s (a\n"
      "tenth of a second and a random part), refused or not, as ZeroMQ sockets\n"
      "do: after a bridge restart sub is back within the bridge's half-second\n"
      "start-up hold, like the slaves, and sees what the masters queued meanwhile.\n"
      "\n"
      "  --topic PREFIX  only messages whose first frame begins with PREFIX; may be\n"
      "                  given more than once (default: every message)\n"
      "  --hex           write every frame in hex\n"
      "  --raw           write the binary raw form instead of lines\n"
      "  --json          write each message as a JSON object on a line of its own:\n"
      "                  {\"frames\":[{\"text\":\"EURUSD\"},{\"base64\":\"AP8=\"}]}, each\n"
      "                  frame as \"text\" when it is valid UTF-8, else as \"base64\"\n"
      "  --timestamps    begin each line with the local time the message came, to\n"
      "                  the microsecond (2026-12-15T07:24:11.123456+05:30 EURUSD |\n"
      "                  BUY); with --json, as \"time\" (such lines do not read back\n"
      "                  with pub)\n"
      "  --count N       stop after N messages\n"
      "  --timeout S     stop when S seconds (decimals allowed) pass without a message\n"
      "  --max-size B    the largest message kept, in bytes (default 16777216, at\n"
      "                  most 1073741824)\n";
  text.append(kWaitText)
      .append("  -h, --help      show this help\n\n")
      .append(
          "When the reader of standard output goes away (quorvel-tap sub | head -1),\n"
          "sub ends at once with status 0, whether or not messages are flowing.\n\n")
      .append(kFormsText)
      .append("\n")
      .append(kRawText)
      .append("\n")
      .append(kBoundsText)
      .append("\n")
      .append(kExitText);
  return text;
}

// stats accepts neither --raw nor --hex, so the blocks on the two message forms are not part of
// its help.
std::string stats_help() {
  std::string text =
      "Usage: quorvel-tap stats [OPTION]... [ADDRESS]\n"
      "Connect to a PUB port as a subscriber to every message and, once a second,\n"
      "write the messages and bytes per second of that second, the totals, and the\n"
      "five busiest topics (first frames, at most 64 bytes of each) with their\n"
      "counts so far. Bytes are those of the frames' contents. Ends with a summary\n"
      "line on Ctrl+C or after --seconds; a last line before it covers the part\n"
      "of a second since the last full one (\"2.5s: ...\"). ADDRESS is\n"
      "tcp://HOST:PORT; the default is tcp://127.0.0.1:5569, the bridge's\n"
      "dashboard port.\n"
      "\n"
      "  --seconds S     stop after S seconds (decimals allowed)\n"
      "  --json          write each line as a JSON object instead:\n"
      "                  {\"type\":\"tick\",\"elapsed_s\":1,\"interval_s\":1,\"msgs_per_s\":4,\n"
      "                  \"bytes_per_s\":45,\"total_msgs\":4,\"total_bytes\":45,\"top\":\n"
      "                  [{\"topic\":{\"text\":\"EURUSD\"},\"msgs\":3}],\"other_topics\":0},\n"
      "                  and last {\"type\":\"summary\",...} (no interval_s)\n"
      "  --max-size B    the largest message kept, in bytes (default 16777216, at\n"
      "                  most 1073741824)\n";
  text.append(kWaitText)
      .append("  -h, --help      show this help\n\n")
      .append(kBoundsText)
      .append("\n")
      .append(kExitText);
  return text;
}

// Default and maximum of --max-size are the same number here because apply_value() caps pub at
// kDefaultMaxSize, while sub and stats may go up to kMaxMaxSize.
std::string pub_help() {
  std::string text =
      "Usage: quorvel-tap pub [OPTION]... [ADDRESS]\n"
      "Connect to a SUB port as a publisher, wait until the peer has subscribed,\n"
      "then publish each message read from standard input and exit at its end.\n"
      "ADDRESS is tcp://HOST:PORT; the default, tcp://127.0.0.1:5567, is the\n"
      "bridge's masters' port, from which every subscriber of 5568 and 5569\n"
      "receives the message.\n"
      "\n"
      "Each message is sent as soon as it is read. A lost connection is dialled\n"
      "again every 0.1 to 0.2 s, as a ZeroMQ PUB socket does; meanwhile pub keeps\n"
      "what it has read and not yet written (while 4 MiB wait, it reads no\n"
      "further) and sends it, in order and once each, when the peer is back and\n"
      "has subscribed. At the end of the input it waits until everything is\n"
      "written. If a connected peer takes nothing for 10 s, or at the end of the\n"
      "input nothing is written for 10 s, pub ends with status 1 and says how\n"
      "many bytes were not written.\n"
      "\n"
      "pub waits for the subscription of the port it dials, nothing more: the\n"
      "bridge passes a message on to the subscribers connected at that moment.\n"
      "For a test message that is sure to arrive, repeat it until a sub on the\n"
      "far port has it:\n"
      "  yes 'TEST | quorvel-tap | hello' | quorvel-tap pub --rate 2 & repeat=$!\n"
      "  quorvel-tap sub --topic TEST --count 1 --timeout 30 tcp://127.0.0.1:5568\n"
      "  kill $repeat\n"
      "\n"
      "  --raw           read the binary raw form instead of lines\n"
      "  --rate N        publish at most N messages per second (decimals allowed)\n"
      "  --max-size B    the largest message read, in bytes (default and most\n"
      "                  16777216: a publisher cuts off a peer that leaves 32 MiB\n"
      "                  unwritten)\n";
  // The sentence on line feeds follows kFormsText without a blank line, so it reads as the end of
  // that paragraph; it brings its own two line feeds in place of a separate append.
  text.append(kWaitText)
      .append("  -h, --help      show this help\n\n")
      .append(kFormsText)
      .append("A line feed ends each line; a carriage return before it is dropped.\n\n")
      .append(kRawText)
      .append("\n")
      .append(kBoundsText)
      .append("\n")
      .append(kExitText);
  return text;
}

// The limits spelt out below are kMaxBenchRate, kMaxBenchCount and kMaxBenchSize, and the three
// addresses are kDefaultPubAddress and kDefaultBenchAddresses; keep them in step.
std::string bench_help() {
  std::string text =
      "Usage: quorvel-tap bench --rate N --count N --topic PREFIX [OPTION]... [ADDRESS]...\n"
      "Measure a running bridge end to end: publish a bounded, paced test stream\n"
      "to its masters' port and receive it on each ADDRESS (default\n"
      "tcp://127.0.0.1:5568 and tcp://127.0.0.1:5569, the slaves' and the\n"
      "dashboard's ports), then print for each the messages received, lost,\n"
      "reordered and duplicated, the throughput, and the latency from publishing\n"
      "to receiving: p50, p99, p99.9 and max, in microseconds.\n"
      "\n"
      "The test stream goes through the bridge like any trade: EVERY subscriber\n"
      "whose prefix matches its topic receives it too, and a dashboard, which\n"
      "subscribes to the empty prefix, receives all of it. So bench runs only\n"
      "with an explicit rate, count and topic: choose a topic that no slave's\n"
      "prefix matches, and a rate and count your dashboard and slaves can take.\n"
      "Each test message is: the topic, a run number, a sequence number, the\n"
      "time it was sent, and --size bytes of payload. Before the stream, a few\n"
      "warm-up messages (\"warm-up\" as second frame, at most 50 a second for up\n"
      "to 10 s) go out on the same topic until every ADDRESS has one.\n"
      "\n"
      "  --rate N         publish N messages per second (at most 1000000)\n"
      "  --count N        publish N messages (at most 1000000)\n"
      "  --topic PREFIX   the first frame of every test message (not empty)\n"
      "  --size B         bytes of payload per message (default 0, at most 1048576)\n"
      "  --master ADDR    where to publish, as a master does (default\n"
      "                   tcp://127.0.0.1:5567)\n"
      "  -h, --help       show this help\n"
      "\n"
      "Sender and receivers run on this machine, in separate processes, so the\n"
      "latency is that of the bridge and the network between, both ways if the\n"
      "bridge is elsewhere. A receiver that has not had every message 2 s after\n"
      "the last was sent counts the rest as lost.\n"
      "\n"
      "Exit status:\n"
      "  0  the run is measured (losses are in the table, not in the status)\n"
      "  1  error: bad address, refused connection, no warm-up message arrived\n"
      "  2  the command line is wrong\n";
  return text;
}

// With Command::sub this gives " (see quorvel-tap sub --help)", and without a command " (see
// quorvel-tap --help)". The leading space lets it be appended directly to a message.
std::string see_help(std::optional<Command> command) {
  std::string text = " (see quorvel-tap ";
  if (command) text.append(command_name(*command)).append(" ");
  return text.append("--help)");
}

// Builds the refusals of both apply_value() and parse_arguments(); the Error it returns converts
// to the Status of the one and the Result of the other. Pass the bare message without a closing
// full stop or line feed, since the pointer to the help is added behind it.
Error usage(std::string text, std::optional<Command> command) {
  return Error(Error::Kind::failure, text.append(see_help(command)));
}

// The inverse of command_name(): an exact, case-sensitive match, so "Sub" is no command. A new
// command needs an entry in both, and in option_of() and help_text().
std::optional<Command> command_named(std::string_view name) {
  if (name == "sub") return Command::sub;
  if (name == "stats") return Command::stats;
  if (name == "pub") return Command::pub;
  if (name == "bench") return Command::bench;
  return std::nullopt;
}

// Tells the parser whether an option consumes a value, which may be the next argument; a wrong
// entry would therefore also shift how everything after it is read.
enum class Takes { nothing, value };

// The options each command accepts, and whether they take a value.
std::optional<Takes> option_of(Command command, std::string_view name) {
  // Accepted after every command, hence tested before the switch. `name` comes without its dashes
  // and without any "=value" part.
  if (name == "help" || name == "version") return Takes::nothing;
  switch (command) {
    case Command::sub:
      if (name == "hex" || name == "raw" || name == "json" || name == "timestamps")
        return Takes::nothing;
      if (name == "topic" || name == "count" || name == "timeout" || name == "max-size" ||
          name == "wait")
        return Takes::value;
      break;
    case Command::stats:
      if (name == "json") return Takes::nothing;
      if (name == "seconds" || name == "max-size" || name == "wait") return Takes::value;
      break;
    case Command::pub:
      if (name == "raw") return Takes::nothing;
      if (name == "rate" || name == "max-size" || name == "wait") return Takes::value;
      break;
    case Command::bench:
      if (name == "rate" || name == "count" || name == "topic" || name == "size" ||
          name == "master")
        return Takes::value;
      break;
  }
  // Also reached for an option that belongs to another command: "stats --raw" is refused as
  // unknown for stats rather than silently ignored.
  return std::nullopt;
}

// A decimal number above zero and at most `max`, or nothing.
std::optional<double> positive_number(std::string_view text, double max) {
  double value = 0;
  const auto* end = text.data() + text.size();
  // The fixed format takes no exponent: in "1e3" the scan stops at the "e", short of the end, and
  // the text is refused. A leading plus sign or space fails as well, and so does empty text.
  const auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // from_chars also reads "nan" and "inf". NaN compares false with both bounds, so without the
  // isfinite test it would pass as a valid number.
  if (ec != std::errc() || stop != end || !std::isfinite(value) || value <= 0 || value > max)
    return std::nullopt;
  return value;
}

// Stores one option's value in `options`. It expects a name for which option_of() said
// Takes::value, and options.command already set, because the limits depend on the command. A
// repeated option overwrites the earlier value, except that --topic accumulates.
zmtp::Status apply_value(Options& options, std::string_view name, std::string_view value) {
  const auto bad = [&](std::string_view expected) {
    return usage("invalid value " + quote(value) + " for --" + std::string(name) + ": expected " +
                     std::string(expected),
                 options.command);
  };
  // topic, count and rate are looked up by name alone but shared between bench and another
  // command, so their limits have to be chosen by command.
  const bool bench = options.command == Command::bench;
  // A whole number from `low` to `high`.
  const auto whole = [&](std::uint64_t low, std::uint64_t high) -> std::optional<std::uint64_t> {
    // Parsing into an unsigned type refuses "-1" outright. "12k" is refused because the scan stops
    // before the end, and 18446744073709551616, one past the largest 64-bit value, because
    // from_chars reports it as out of range.
    std::uint64_t number = 0;
    const auto* end = value.data() + value.size();
    const auto [stop, ec] = std::from_chars(value.data(), end, number);
    if (ec != std::errc() || stop != end || number < low || number > high) return std::nullopt;
    return number;
  };
  if (name == "topic") {
    // An empty prefix is refused for bench on the next line, so a list that is not empty means
    // that --topic was already given. sub may repeat the option, and may give an empty prefix.
    if (bench && !options.topics.empty()) return usage("bench takes one --topic", options.command);
    if (bench && value.empty()) return bad("a prefix of its own, not empty");
    options.topics.emplace_back(value);
  } else if (name == "master") {
    // For bench, options.address is where it publishes. The addresses it receives on are collected
    // separately by parse_arguments(), so the two cannot overwrite each other.
    options.address = value;
  } else if (name == "count") {
    // For sub the upper bound is the type's own maximum, so just zero and numbers that overflow 64
    // bits are out of range.
    const auto count = whole(1, bench ? kMaxBenchCount : std::numeric_limits<std::uint64_t>::max());
    if (!count)
      return bad(bench ? "a whole number from 1 to " + std::to_string(kMaxBenchCount)
                       : std::string("a whole number above 0"));
    options.count = *count;
  } else if (name == "max-size") {
    // A publisher cuts off a peer that leaves 32 MiB unwritten: pub's own
    // messages stay well below, whatever it may receive.
    const auto most = options.command == Command::pub ? kDefaultMaxSize : kMaxMaxSize;
    // The bound is inclusive: pub accepts 16777216 and refuses 16777217, which sub and stats still
    // accept.
    const auto size = whole(1, most);
    if (!size) return bad("bytes, from 1 to " + std::to_string(most));
    options.max_size = *size;
  } else if (name == "size") {
    // Zero is allowed here, unlike for --max-size: it asks for test messages without payload.
    const auto size = whole(0, kMaxBenchSize);
    if (!size) return bad("bytes, from 0 to " + std::to_string(kMaxBenchSize));
    options.size = *size;
  } else if (name == "rate") {
    // Outside bench the rate borrows kMaxSeconds as its ceiling, so changing that constant also
    // changes what pub accepts and the figure in the message below.
    const auto rate = positive_number(value, bench ? kMaxBenchRate : kMaxSeconds);
    if (!rate)
      return bad(bench ? "messages per second, above 0 and at most 1000000"
                       : "messages per second, a decimal number above 0 and at most 1000000000");
    options.rate = *rate;
  } else {  // timeout, seconds, wait
    // This branch catches every name not handled above. A new option with a value needs its own
    // branch before it, or its value would be read as seconds and stored in options.seconds.
    const auto seconds = positive_number(value, kMaxSeconds);
    if (!seconds) return bad("seconds, a decimal number above 0 and at most 1000000000");
    // Rounding up keeps a tiny value from becoming zero: 0.0004 s is 0.4 ms and is stored as 1 ms,
    // while 2.5 s is 2500 ms. The largest value, 1e9 s, makes 1e12 ms, well within 64 bits.
    const auto limit =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*seconds * 1000)));
    (name == "timeout" ? options.timeout : name == "wait" ? options.wait : options.seconds) = limit;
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
    case Command::bench:
      return "bench";
  }
  // Reached just by a value that is none of the enumerators; the switch has no default, so that a
  // compiler can warn when a new command is not handled.
  return "";
}

// Reads the arguments from left to right and returns the first fault it meets. Checks that involve
// several options wait until the loop is over, so the order in which options are given does not
// matter to them. The result holds its own copies of the text and does not depend on `arguments`
// staying alive.
zmtp::Result<Invocation> parse_arguments(std::span<const std::string_view> arguments) {
  Invocation invocation;
  if (arguments.empty()) return usage("missing command", std::nullopt);
  const std::string_view first = arguments[0];
  if (first == "--help" || first == "-h" || first == "--version") {
    // "--help sub" is sub's help; anything else after them is a mistake to
    // say, not to pass over.
    const bool help = first != "--version";
    invocation.action = help ? Invocation::Action::help : Invocation::Action::version;
    // A command is looked up just after help, so "--version sub" refuses "sub". An unknown name
    // gives nothing here, and "--help foo" is then refused as an unexpected argument below.
    const auto command = help && arguments.size() > 1 ? command_named(arguments[1]) : std::nullopt;
    // The count of arguments used so far is also the index of the first one left over: in "--help
    // sub extra" it is 2, which names "extra".
    const std::size_t taken = command ? 2 : 1;
    if (arguments.size() > taken)
      return usage("unexpected argument " + quote(arguments[taken]), std::nullopt);
    invocation.help_for = command;
    return invocation;
  }
  const auto command = command_named(first);
  if (!command) {
    return usage((first.starts_with("-") ? "unknown option " : "unknown command ") + quote(first),
                 std::nullopt);
  }

  // A reference into the result, so that apply_value() fills it in place. The command is set
  // before the loop because the limits and messages there depend on it.
  Options& options = invocation.options;
  options.command = *command;
  // Gathered apart from the options, since where they belong depends on the command: one goes to
  // options.address, but for bench they go to options.addresses.
  std::vector<std::string> addresses;
  bool only_addresses = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // A lone "-" and an empty argument do not count as options and are taken as addresses.
    const bool looks_like_option = argument.size() > 1 && argument[0] == '-';
    // Tested before "--" below, so after a first "--" everything is an address, a second "--"
    // included.
    if (only_addresses || !looks_like_option) {
      if (!addresses.empty() && *command != Command::bench)
        return usage("unexpected argument " + quote(argument), *command);
      addresses.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      only_addresses = true;
      continue;
    }
    // Parsing goes on after a request for help, so a mistake later in the line is still refused:
    // "sub -h --bogus" is an error and does not show the help.
    if (argument == "-h") {
      invocation.action = Invocation::Action::help;
      continue;
    }
    if (!argument.starts_with("--")) return usage("unknown option " + quote(argument), *command);

    std::string_view name = argument.substr(2);
    // An optional rather than an empty view, because "--topic=" gives an empty value while
    // "--topic" gives none yet and takes the next argument.
    std::optional<std::string_view> value;
    // Just the first equals sign separates: "--topic=a=b" is the option topic with the value
    // "a=b".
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
      // Help wins over version whichever comes first: --help overwrites the action, while
      // --version leaves a help request standing.
      if (name == "version" && invocation.action != Invocation::Action::help)
        invocation.action = Invocation::Action::version;
      if (name == "hex") options.hex = true;
      if (name == "raw") options.raw = true;
      if (name == "json") options.json = true;
      if (name == "timestamps") options.timestamps = true;
      continue;
    }
    if (!value) {
      if (i + 1 == arguments.size())
        return usage("option --" + std::string(name) + " needs a value", *command);
      // The next argument is taken whatever it looks like, so "--topic --hex" subscribes to the
      // prefix "--hex". Advancing `i` keeps the loop from reading the value again as an argument.
      value = arguments[++i];
    }
    if (auto applied = apply_value(options, name, *value); !applied)
      return std::move(applied).error();
  }

  // Answered before the checks below, so "bench --help" works without --rate, --count and --topic,
  // and options that exclude each other do not stand in the way of the help.
  if (invocation.action == Invocation::Action::help) {
    invocation.help_for = *command;
    return invocation;
  }
  if (invocation.action == Invocation::Action::version) return invocation;
  // These checks need not look at the command: option_of() has already refused each flag for a
  // command that lacks it, so a flag that is set belongs here.
  if (options.hex && options.raw) return usage("--hex and --raw cannot be used together", *command);
  // hex and raw together were refused just above, so exactly one of them is set here and the
  // message names the right one.
  if (options.json && (options.hex || options.raw))
    return usage(
        std::string("--json and --") + (options.hex ? "hex" : "raw") + " cannot be used together",
        *command);
  // --timestamps goes with --hex and --json, which write lines; the binary form has no line to
  // begin with a time.
  if (options.timestamps && options.raw)
    return usage("--timestamps and --raw cannot be used together", *command);
  if (*command == Command::bench) {
    // Its stream reaches every matching subscriber, so nothing is assumed.
    if (!options.rate || !options.count || options.topics.empty()) {
      return usage(
          "bench needs --rate, --count and --topic: every subscriber whose prefix matches "
          "the topic, a dashboard included, receives the test stream",
          *command);
    }
    // Empty unless --master gave an address, since addresses without an option name do not touch
    // this field for bench.
    if (options.address.empty()) options.address = kDefaultPubAddress;
    options.addresses = addresses;
    // The defaults apply as a pair when no address was given. A single address replaces both, and
    // bench then receives on that one alone.
    if (options.addresses.empty())
      options.addresses.assign(std::begin(kDefaultBenchAddresses),
                               std::end(kDefaultBenchAddresses));
    return invocation;
  }
  // The loop refused a second address for these commands, so the first is the only one. It is kept
  // as typed: its form is not checked here, and options.addresses stays empty.
  options.address = addresses.empty() ? std::string(*command == Command::pub ? kDefaultPubAddress
                                                                             : kDefaultSubAddress)
                                      : addresses.front();
  return invocation;
}

// Without a command this is the general help, which matches how parse_arguments() leaves help_for
// empty for a plain "--help".
std::string help_text(std::optional<Command> command) {
  if (!command) return overview();
  switch (*command) {
    case Command::sub:
      return sub_help();
    case Command::stats:
      return stats_help();
    case Command::pub:
      return pub_help();
    case Command::bench:
      return bench_help();
  }
  return overview();
}

// Unlike the help texts, this does not end in a line feed.
std::string version_text() {
  return std::string(kProgram).append(" ").append(QUORVEL_VERSION);
}

}  // namespace tap
