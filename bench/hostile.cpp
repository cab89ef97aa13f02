// quorvel-hostile: what a hostile peer can make a bridge hold. For each
// pattern (peers that connect and say nothing, heartbeats never read, a
// subscription or a READY of a huge declared size, many huge topics) it
// starts the bridge afresh on its fixed ports, reads its resident set
// (VmRSS/VmHWM) before the attack, while it lasts and after the peers have
// gone, and tells whether the bridge cut the peer off and what it wrote on
// standard error. Every pattern is bounded in bytes and in time and talks
// only to 127.0.0.1, so a bridge that bounds nothing is measured too: the
// same patterns run against a second binary, and one table shows both.
//
//   quorvel-hostile --bridge PATH --before PATH [--only TEXT]
//
// --only runs just the patterns whose name contains TEXT ("idle").
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "bridge_process.hpp"
#include "ports.hpp"
#include "raw_peer.hpp"

namespace {

using test::BridgeProcess;
using test::Clock;
using test::Memory;
using test::RawPeer;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The longest a flood goes on: past it the bridge is taken to hold what it
// has read, whatever it would do with more.
constexpr auto kFloodTime = 10s;
// The bridge lets a silent peer go after its handshake limit of 10 s; a
// little more shows whether it did.
constexpr auto kSilentWatch = 12s;
// A small window keeps the bridge's answers in the bridge: the kernel takes
// a few KiB on our side and the rest stays unwritten there.
constexpr int kSmallReceiveBuffer = 4096;

// What one pattern did to one bridge.
struct Outcome {
  Memory before;  // after the banner, before the first peer
  Memory during;  // while the peers were still there
  Memory after;   // after they had gone and the bridge settled
  std::size_t connections = 0;
  std::uint64_t sent = 0;  // bytes the bridge took from a flooding peer
  bool cut_off = false;
  std::string how;                 // when or after how much it cut the peer off
  std::vector<std::string> lines;  // what it wrote on standard error meanwhile
  std::string trouble;             // a run that could not be carried out
};

struct Pattern {
  std::string name;
  std::function<void(BridgeProcess&, Outcome&)> attack;
};

std::string seconds_since(Clock::time_point start) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s",
                std::chrono::duration<double>(Clock::now() - start).count());
  return text;
}

// `count` peers that connect to `port` and never send a byte.
void silent_peers(std::uint16_t port, std::size_t count, BridgeProcess& bridge, Outcome& out) {
  std::vector<RawPeer> peers;
  peers.reserve(count);
  const auto start = Clock::now();
  try {
    while (peers.size() < count) peers.emplace_back(port);
  } catch (const std::exception& e) {
    out.trouble = std::string(e.what()) + " after " + std::to_string(peers.size()) + " peers";
  }
  out.connections = peers.size();
  if (peers.empty()) return;
  // The bridge accepts from its backlog as fast as it can; let it catch up
  // with the last connections before reading its memory.
  test::pause_for(1s);
  out.during = bridge.memory();
  const auto watch =
      std::chrono::duration_cast<std::chrono::milliseconds>(start + kSilentWatch - Clock::now());
  // Past the bound on handshakes in progress the first ones go at once; the
  // last one shows the handshake's limit.
  out.cut_off = peers.back().closed_by_peer(std::max(watch, 0ms));
  out.how = out.cut_off ? "after " + seconds_since(start) + " (the handshake's limit)"
                        : "not within " + seconds_since(start);
}

// `count` subscribers that join `port`, subscribe to everything and then
// neither read nor send: what each costs the bridge while it waits.
void idle_subscribers(std::uint16_t port, std::size_t count, BridgeProcess& bridge, Outcome& out) {
  std::vector<RawPeer> peers;
  peers.reserve(count);
  try {
    while (peers.size() < count) {
      peers.emplace_back(port);
      peers.back().send(RawPeer::greeting() + RawPeer::ready("SUB") +
                        std::string("\x00\x01\x01", 3));
    }
    // The bridge's greeting and READY: each has joined.
    for (auto& peer : peers) peer.read(64);
  } catch (const std::exception& e) {
    out.trouble = std::string(e.what()) + " after " + std::to_string(peers.size()) + " peers";
  }
  out.connections = peers.size();
  test::pause_for(2s);
  out.during = bridge.memory();
  out.how = "kept (they are subscribers)";
}

// Sends `head`, then the pieces `next` gives, until `total` bytes, the
// flood's time, or the bridge ending the connection; then reads the memory
// and whether the connection was ended.
void flood(RawPeer& peer, std::string_view head, const std::function<std::string_view()>& next,
           std::uint64_t total, BridgeProcess& bridge, Outcome& out) {
  out.connections = 1;
  const auto start = Clock::now();
  const auto until = start + kFloodTime;
  std::string failure;
  try {
    peer.send(head);
    out.sent = head.size();
    while (out.sent < total && Clock::now() < until) {
      const auto piece = next();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      try {
        peer.send(piece, std::clamp(left, 1ms, 1000ms));
      } catch (const std::exception& e) {
        // A full buffer until the flood's time is up: the bridge stopped
        // reading, but kept the connection.
        if (std::string_view(e.what()).find("no room") == std::string_view::npos) throw;
        continue;
      }
      out.sent += piece.size();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  out.during = bridge.memory();
  out.cut_off = peer.closed_by_peer(2s);
  const auto mib = std::to_string(out.sent / kMiB);
  out.how = out.cut_off ? "after " + mib + " MiB, " + seconds_since(start)
                        : mib + " MiB sent in " + seconds_since(start) + ", still connected";
  if (!failure.empty() && !out.cut_off) out.trouble = failure;
}

std::string big_endian64(std::uint64_t value) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}

// A ZMTP PING with no time-to-live and no context, as heartbeats send it.
std::string ping() {
  return RawPeer::frame(std::string("\x04PING\x00\x00", 7), 0x04);
}

// Heartbeats as fast as the bridge reads them, their answers never read.
void ping_flood(std::uint16_t port, std::string_view socket_type, BridgeProcess& bridge,
                Outcome& out) {
  RawPeer peer(port, "127.0.0.1", kSmallReceiveBuffer);
  peer.handshake_as(socket_type);
  std::string pings;
  while (pings.size() < 64 * 1024) pings += ping();
  flood(
      peer, {}, [&] { return std::string_view(pings); }, 64 * kMiB, bridge, out);
}

// One long frame of `declared` bytes from a peer of `socket_type` (after its
// greeting only, when `command` is set: the READY itself is the frame), of
// which at most `sent` bytes are sent.
void huge_frame(std::uint16_t port, std::string_view socket_type, bool command,
                std::uint64_t declared, std::uint64_t sent, BridgeProcess& bridge, Outcome& out) {
  RawPeer peer(port);
  std::string head;
  if (command) {
    peer.send(RawPeer::greeting());
    head.assign(1, '\x06').append(big_endian64(declared)).append("\x05READY");
    head.append(RawPeer::property("Socket-Type", socket_type));
  } else {
    peer.handshake_as(socket_type);
    head.assign(1, '\x02').append(big_endian64(declared)).append("\x01");
  }
  const std::string filler(kMiB, 'q');
  flood(
      peer, head, [&] { return std::string_view(filler); }, sent, bridge, out);
}

// `count` subscriptions to distinct topics of `size` bytes each.
void huge_topics(std::uint16_t port, std::size_t count, std::size_t size, BridgeProcess& bridge,
                 Outcome& out) {
  RawPeer peer(port);
  peer.handshake_as("SUB");
  std::string topic(size, 't');
  std::string message;
  std::size_t made = 0;
  flood(
      peer, {},
      [&]() -> std::string_view {
        const auto number = std::to_string(made++) + ":";
        std::copy(number.begin(), number.end(), topic.begin());
        message = RawPeer::frame("\x01" + topic);
        return message;
      },
      count*(size + 10), bridge, out);
}

// Starts `path`, runs `pattern` against it, and stops it.
Outcome run(const std::string& path, const Pattern& pattern) {
  Outcome out;
  if (!test::wait_for_free_ports(60s)) {
    out.trouble = "the fixed ports stayed taken";
    return out;
  }
  BridgeProcess bridge(test::SpawnOptions{.path = path});
  if (!bridge.wait_banner(10s)) {
    out.trouble = "no banner: " + bridge.report();
    return out;
  }
  test::pause_for(500ms);  // the allocator and the threads settle after start-up
  out.before = bridge.memory();
  const auto lines_before = bridge.err_lines().size();
  try {
    pattern.attack(bridge, out);
  } catch (const std::exception& e) {
    out.trouble = e.what();
  }
  // The peers are gone; the bridge closes its side and may give memory back.
  test::pause_for(2s);
  out.after = bridge.memory();
  const auto lines = bridge.err_lines();
  out.lines.assign(
      lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines_before, lines.size())),
      lines.end());
  if (!bridge.running()) out.trouble += (out.trouble.empty() ? "" : "; ") + bridge.status_text();
  bridge.stop();
  return out;
}

std::string mib(std::int64_t kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kib) / 1024.0);
  return text;
}

// Markdown table cells: a "|" in a bridge's line would split its cell.
std::string cell(std::string text) {
  for (std::size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2)
    text.replace(at, 1, "\\|");
  return text;
}

void print_row(const std::string& pattern, const std::string& binary, const Outcome& out) {
  const std::int64_t added = out.during.rss_kib - out.before.rss_kib;
  const std::int64_t peak = out.during.hwm_kib - out.before.rss_kib;
  std::string per_connection;
  if (out.connections > 1) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f KiB",
                  static_cast<double>(added) / static_cast<double>(out.connections));
    per_connection = text;
  }
  std::string line = out.lines.empty() ? "(none)" : "`" + out.lines.front() + "`";
  if (out.lines.size() > 1) line += " (" + std::to_string(out.lines.size()) + " lines)";
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", pattern.c_str(), binary.c_str(),
              mib(out.before.rss_kib).c_str(), mib(added).c_str(), mib(peak).c_str(),
              per_connection.c_str(), mib(out.after.rss_kib).c_str(),
              (out.cut_off ? "yes, " + out.how : "no, " + out.how).c_str(),
              cell(out.trouble.empty() ? line : "TROUBLE: " + out.trouble + "; " + line).c_str());
}

int usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "quorvel-hostile: %s\n", why);
  std::fprintf(stderr, "usage: quorvel-hostile --bridge PATH --before PATH [--only TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ours, before, only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bridge" && i + 1 < argc)
      ours = argv[++i];
    else if (arg == "--before" && i + 1 < argc)
      before = argv[++i];
    else if (arg == "--only" && i + 1 < argc)
      only = argv[++i];
    else
      return usage(("unknown argument: " + arg).c_str());
  }
  if (ours.empty() || before.empty()) return usage("both --bridge and --before are needed");

  // Ten thousand peers take ten thousand descriptors here and as many in the
  // bridge, which inherits the limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::vector<Pattern> patterns = {
      {"(a) 10,000 silent peers on 5567",
       [](BridgeProcess& b, Outcome& o) { silent_peers(test::kMasterPort, 10'000, b, o); }},
      {"(b) 2,000 silent peers on 5568",
       [](BridgeProcess& b, Outcome& o) { silent_peers(test::kSlavesPort, 2'000, b, o); }},
      {"(b) 10,000 idle subscribers on 5568",
       [](BridgeProcess& b, Outcome& o) { idle_subscribers(test::kSlavesPort, 10'000, b, o); }},
      {"(c) 64 MiB of PINGs, answers never read, 5567",
       [](BridgeProcess& b, Outcome& o) { ping_flood(test::kMasterPort, "PUB", b, o); }},
      {"(c) 64 MiB of PINGs, answers never read, 5568",
       [](BridgeProcess& b, Outcome& o) { ping_flood(test::kSlavesPort, "SUB", b, o); }},
      {"(d) subscription of 512 MiB declared, 100 MiB sent, 5568",
       [](BridgeProcess& b, Outcome& o) {
         huge_frame(test::kSlavesPort, "SUB", false, 512 * kMiB, 100 * kMiB, b, o);
       }},
      {"(e) 300 topics of 1 MiB, 5568",
       [](BridgeProcess& b, Outcome& o) { huge_topics(test::kSlavesPort, 300, kMiB, b, o); }},
      {"(f) READY of 1 GiB declared, 200 MiB sent, 5567",
       [](BridgeProcess& b, Outcome& o) {
         huge_frame(test::kMasterPort, "PUB", true, 1024 * kMiB, 200 * kMiB, b, o);
       }},
  };

  std::printf(
      "| pattern | bridge | RSS before (MiB) | RSS added (MiB) | peak added (MiB) | "
      "per connection | RSS after the peers left (MiB) | cut off | first line on stderr |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& pattern : patterns) {
    if (pattern.name.find(only) == std::string::npos) continue;
    for (const auto& [name, path] : {std::pair{"ours", ours}, std::pair{"before", before}}) {
      std::fprintf(stderr, "quorvel-hostile: %s against %s\n", pattern.name.c_str(), name);
      const Outcome out = run(path, pattern);
      print_row(pattern.name, name, out);
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nRSS added: VmRSS while the attack's peers were connected, less VmRSS before; peak "
      "added: VmHWM then, less VmRSS before. ours: %s; before: %s\n",
      ours.c_str(), before.c_str());
  return 0;
}
