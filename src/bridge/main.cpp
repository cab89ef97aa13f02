// Quorvel Router Bridge: binds the masters' port and the two subscriber
// ports, then forwards every message from the masters, unchanged, to the
// slaves and to the dashboard. It runs until the process is ended. On
// Windows the same program is also the service, when the service control
// manager starts it.
#include <chrono>
#include <string>

#include "zmtp/log/console.hpp"
#include "zmtp/service.hpp"
#include "zmtp/zmtp.hpp"

namespace {

// After a restart the masters' PUB sockets hand over at once what they queued
// while the bridge was down, and whatever the bridge relays before a
// subscriber has reconnected is lost to that subscriber. ZeroMQ peers dial
// again every 100 ms by default, plus up to as much again at random: in the
// restart trials of docs/operating.md every peer was back within 190 ms of
// the banner. Half a second is over twice that, yet delays only what arrives
// during it, once, at start-up. Meanwhile the layer accepts, handshakes and
// reads subscriptions, and the masters' messages wait in the receive queue
// and in TCP.
constexpr std::chrono::milliseconds kStartupHold{500};

// One log line, then the process ends at once: nothing is closed or unwound.
[[noreturn]] void fatal(const std::string& message) {
  zmtp::fatal_line(message);
}

zmtp::Socket make_or_die(zmtp::Result<zmtp::Socket> made) {
  if (!made) fatal(made.error().text());
  return std::move(made).value();
}

// Start-up and the forwarding loop, which never returns.
int relay() {
  zmtp::Socket frontend = make_or_die(zmtp::Socket::make_sub());
  if (auto listening = frontend.listen("tcp://*:5567"); !listening)
    fatal("Could not listen on port 5567: " + listening.error().text());
  if (auto subscribed = frontend.set_option("SUBSCRIBE", std::string()); !subscribed)
    fatal("Could not set subscribe option: " + subscribed.error().text());

  zmtp::Socket backendSlaves = make_or_die(zmtp::Socket::make_pub());
  if (auto listening = backendSlaves.listen("tcp://*:5568"); !listening)
    fatal("Could not listen on port 5568: " + listening.error().text());

  zmtp::Socket backendDash = make_or_die(zmtp::Socket::make_pub());
  if (auto listening = backendDash.listen("tcp://*:5569"); !listening)
    fatal("Could not listen on port 5569: " + listening.error().text());
  zmtp::report_running();

  zmtp::print_line("Quorvel Router Bridge Active.");
  zmtp::print_line("Routing Master trades (5567) ──> Slaves (5568) and Dashboard (5569)...");
  zmtp::run_for(kStartupHold);

  for (;;) {
    auto msg = frontend.receive();
    if (!msg) {
      zmtp::log_line("Receive error: " + msg.error().text());
      continue;
    }
    if (auto sent = backendSlaves.send(*msg); !sent)
      zmtp::log_line("Failed to forward to Slaves: " + sent.error().text());
    if (auto sent = backendDash.send(*msg); !sent)
      zmtp::log_line("Failed to forward to Dashboard: " + sent.error().text());
  }
}

}  // namespace

int main() {
  return zmtp::run_as_service_or_console(relay);
}
