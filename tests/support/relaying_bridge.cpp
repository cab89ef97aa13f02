// The process tests' peers and set-up (see relaying_bridge.hpp). ZeroMQ
// sockets are made with linger 0 so that a test never hangs closing its
// context on a bridge that is already gone.
#include "relaying_bridge.hpp"

#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <zmq_addon.hpp>

namespace test {
namespace {

// Supplies a bridge under test with its peers and shows when it relays: launch() puts a process in
// place, join() connects the sockets, and probes then go from the master through the bridge until
// each subscriber has read one of the current round. Only then can a test count on its own
// messages arriving. Probes still queued at that point are told apart by their first frame, this
// word, and passed over by receives_exactly(), so a test's own message must not begin with such a
// frame. Failures come back as assertion results that carry the reason.
constexpr std::string_view kProbe = "probe";

// Must run before connect(): ZeroMQ applies most socket options only to connections made
// afterwards, and the monitor has to be in place to see the first connected event.
void apply(zmq::socket_t& socket, const PeerOptions& options) {
  socket.set(zmq::sockopt::linger, 0);
  if (options.host.starts_with("[")) socket.set(zmq::sockopt::ipv6, 1);
  if (options.heartbeats) {
    socket.set(zmq::sockopt::heartbeat_ivl, 500);
    socket.set(zmq::sockopt::heartbeat_timeout, 1500);
  }
  if (!options.monitor.empty()) {
    zmq_socket_monitor(socket.handle(), options.monitor.c_str(),
                       ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED);
  }
}

std::string address(const PeerOptions& options, std::uint16_t port) {
  return "tcp://" + options.host + ":" + std::to_string(port);
}

// Keeps frame boundaries and binary content unambiguous in failure texts by escaping quotes,
// backslashes and bytes outside printable ASCII: a frame holding a quote and a newline is shown as
// "\x22\x0A".
std::string show(const Frames& msg) {
  std::string text = "[";
  for (std::size_t i = 0; i < msg.size(); ++i) {
    if (i) text += ", ";
    text += "\"";
    // As a signed char, 0x80 would widen to FFFFFF80 when formatted and be cut to \xFF by the
    // buffer.
    for (unsigned char c : msg[i]) {
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        text += static_cast<char>(c);
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        text += hex;
      }
    }
    text += "\"";
  }
  return text + "]";
}

bool is_probe(const Frames& msg) {
  return !msg.empty() && msg[0] == kProbe;
}

}  // namespace

ListeningPeer::ListeningPeer(zmq::context_t& ctx, zmq::socket_type type, std::uint16_t port)
    : socket(ctx, type) {
  socket.set(zmq::sockopt::linger, 0);
  socket.bind("tcp://127.0.0.1:" + (port ? std::to_string(port) : std::string("*")));
  const std::string bound = socket.get(zmq::sockopt::last_endpoint);
  this->port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
}

zmq::socket_t connect_master(zmq::context_t& ctx, const PeerOptions& options) {
  zmq::socket_t socket(ctx, zmq::socket_type::pub);
  apply(socket, options);
  socket.connect(address(options, kMasterPort));
  return socket;
}

zmq::socket_t connect_subscriber(zmq::context_t& ctx, std::uint16_t port,
                                 const PeerOptions& options) {
  zmq::socket_t socket(ctx, zmq::socket_type::sub);
  apply(socket, options);
  // A SUB socket receives nothing until it has a subscription; set before connect(), it is sent as
  // soon as the link is up.
  socket.set(zmq::sockopt::subscribe, "");
  socket.connect(address(options, port));
  return socket;
}

void send_message(zmq::socket_t& socket, const Frames& msg) {
  for (std::size_t i = 0; i < msg.size(); ++i) {
    // The flag joins the frames into one message, which arrives whole or not at all; an empty
    // `msg` sends nothing.
    auto flags = i + 1 < msg.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
    socket.send(zmq::buffer(msg[i]), flags);
  }
}

std::optional<Frames> receive_message(zmq::socket_t& socket, std::chrono::milliseconds wait) {
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  // The poll alone bounds the wait. ZeroMQ makes a message readable only when all its frames are
  // in, so the read below need not block.
  if (zmq::poll(&item, 1, wait) == 0) return std::nullopt;
  std::vector<zmq::message_t> parts;
  if (!zmq::recv_multipart(socket, std::back_inserter(parts), zmq::recv_flags::dontwait)) {
    return std::nullopt;
  }
  Frames msg;
  for (auto& part : parts) msg.push_back(part.to_string());
  return msg;
}

namespace {

// Probes until every subscriber has one; `gone` says why to give up early.
// Each call's probes carry a round of their own: the bridge holds its first
// messages back for a moment after start-up and then relays a burst of
// probes, and one left over from an earlier round would say nothing about a
// master connected since (whose PUB drops what it sends until the bridge's
// subscription reaches it).
::testing::AssertionResult probe_until_relayed(const std::function<std::string()>& gone,
                                               zmq::socket_t& master,
                                               const std::vector<zmq::socket_t*>& subscribers,
                                               std::chrono::milliseconds deadline) {
  // Kept across calls: the first probe of the second call is {"probe", "0", "2"}, which no probe
  // of the first call can match.
  static int rounds = 0;
  const std::string round = std::to_string(++rounds);
  std::string stray;  // a message other than a probe, which ends the wait
  const Joined joined = wait_until_subscribed({
      .receivers = subscribers.size(),
      .probe =
          [&](int n) {
            send_message(master, {std::string(kProbe), std::to_string(n), round});
          },
      .reached =
          [&](std::size_t i) {
            // Throws away probes of earlier rounds, waiting up to 50 ms for each further message.
            // It stops at the first match, so later probes of this round can stay queued.
            while (auto msg = receive_message(*subscribers[i], 50ms)) {
              if (!is_probe(*msg)) {
                if (stray.empty())
                  stray = "subscriber " + std::to_string(i) + " received " + show(*msg) +
                          " instead of a probe";
                // Leaves the subscriber on the waiting list, so `stop` is asked again, even after
                // the deadline, and reports the stray.
                return false;
              }
              if (msg->size() == 3 && (*msg)[2] == round) return true;
            }
            return false;
          },
      .stop = [&] { return stray.empty() ? gone() : stray; },
      .deadline = deadline,
  });
  if (joined) return ::testing::AssertionSuccess();
  if (!joined.stopped.empty()) return ::testing::AssertionFailure() << joined.stopped;
  auto failure = ::testing::AssertionFailure() << "no probe relayed in time to subscriber(s)";
  for (std::size_t i : joined.waiting) failure << " " << i;
  return failure;
}

}  // namespace

::testing::AssertionResult await_relay(BridgeProcess& bridge, zmq::socket_t& master,
                                       const std::vector<zmq::socket_t*>& subscribers,
                                       std::chrono::milliseconds deadline) {
  // An empty string means go on; once the bridge has ended, its report becomes the failure text.
  return probe_until_relayed(
      [&bridge] { return bridge.running() ? std::string() : bridge.report(); }, master, subscribers,
      deadline);
}

::testing::AssertionResult await_relay(zmq::socket_t& master,
                                       const std::vector<zmq::socket_t*>& subscribers,
                                       std::chrono::milliseconds deadline) {
  return probe_until_relayed([] { return std::string(); }, master, subscribers, deadline);
}

::testing::AssertionResult ports_freed(std::chrono::milliseconds deadline) {
  if (wait_for_free_ports(deadline)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the fixed ports are held: " << port_holders();
}

::testing::AssertionResult receives_exactly(zmq::socket_t& subscriber,
                                            const std::vector<Frames>& expected) {
  // `i` advances only on a match, so a skipped probe uses up no expected message. Each read has a
  // kDeadline of its own, and nothing is read past the last expected message.
  for (std::size_t i = 0; i < expected.size();) {
    auto msg = receive_message(subscriber, kDeadline);
    if (!msg) {
      return ::testing::AssertionFailure()
             << "message " << i << " " << show(expected[i]) << " never arrived";
    }
    if (is_probe(*msg)) continue;  // sent before the messages under test
    if (*msg != expected[i]) {
      return ::testing::AssertionFailure()
             << "message " << i << ": expected " << show(expected[i]) << ", got " << show(*msg);
    }
    ++i;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult parse_log_line(std::string_view line, std::string& message) {
  // "YYYY/MM/DD HH:MM:SS " with every field at a fixed place.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // The length test comes first and keeps the loop from reading past the end of a short line. In
  // the shape a 'd' stands for a digit, and other characters for themselves.
  bool shaped = line.size() >= kShape.size();
  for (std::size_t i = 0; shaped && i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    shaped = kShape[i] == 'd' ? digit : line[i] == kShape[i];
  }
  if (!shaped) {
    return ::testing::AssertionFailure()
           << "\"" << line << "\" is not \"YYYY/MM/DD HH:MM:SS message\"";
  }
  // Relies on the shape check having proved these characters to be digits: "07" at 11 gives 0 * 10
  // + 7 = 7.
  auto field = [&](std::size_t at, std::size_t len) {
    int value = 0;
    for (std::size_t i = at; i < at + len; ++i) value = value * 10 + (line[i] - '0');
    return value;
  };
  std::tm stamp{};
  stamp.tm_year = field(0, 4) - 1900;
  stamp.tm_mon = field(5, 2) - 1;
  stamp.tm_mday = field(8, 2);
  stamp.tm_hour = field(11, 2);
  stamp.tm_min = field(14, 2);
  stamp.tm_sec = field(17, 2);
  // Worked out before timegm(), which normalises the fields in place: hour 25 would turn into hour
  // 1 of the next day. Second 60 allows for a leap second.
  bool in_range = stamp.tm_mon >= 0 && stamp.tm_mon <= 11 && stamp.tm_mday >= 1 &&
                  stamp.tm_mday <= 31 && stamp.tm_hour <= 23 && stamp.tm_min <= 59 &&
                  stamp.tm_sec <= 60;
  // The stamp read as if it were UTC, against the zone's wall clock now.
  long printed = static_cast<long>(::timegm(&stamp));
  // Both sides carry the zone's offset, so their difference is the age of the line: up to 300
  // seconds old or 60 ahead passes.
  long local_now = static_cast<long>(std::time(nullptr)) + kZoneOffsetSeconds;
  if (!in_range || printed < local_now - 300 || printed > local_now + 60) {
    return ::testing::AssertionFailure()
           << "\"" << line << "\" is not stamped with the local time of " << kZone;
  }
  message = std::string(line.substr(kShape.size()));
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RelayingBridge::start() {
  if (auto launched = launch(); !launched) return launched;
  return join();
}

::testing::AssertionResult RelayingBridge::launch() {
  // The previous bridge is let go only after this wait, so it must have ended already; while it
  // held the ports, the wait would run its full 120 seconds.
  if (!wait_for_free_ports(120s))
    return ::testing::AssertionFailure() << "another process keeps ports 5567-5569 bound";
  bridge_.reset();
  bridge_.emplace(options_.spawn);
  if (options_.banner && !bridge_->wait_banner())
    return ::testing::AssertionFailure() << "no banner: " << bridge_->report();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RelayingBridge::join() {
  // An unconnected socket tests false. Peers from an earlier join() are kept across a new
  // launch(), as ZeroMQ reconnects them by itself.
  if (!master_) master_ = connect_master(ctx, options_.master_peer);
  if (options_.slaves && !slaves_)
    slaves_ = connect_subscriber(ctx, kSlavesPort, options_.slaves_peer);
  if (options_.dash && !dash_) dash_ = connect_subscriber(ctx, kDashPort, options_.dash_peer);
  return await_relay();
}

::testing::AssertionResult RelayingBridge::await_relay() {
  // The qualifier reaches the free function, which this member's name hides. launch() must have
  // put a bridge in place first.
  return test::await_relay(*bridge_, master_, subscribers());
}

// Call await_relay() before sending anything that must arrive; its new round number rules out
// probes relayed from the old master.
void RelayingBridge::reconnect_master() {
  master_.close();
  master_ = connect_master(ctx, options_.master_peer);
}

// The order gives the numbers in failure texts: subscriber 0 is the slaves socket if connected,
// otherwise the dashboard's.
std::vector<zmq::socket_t*> RelayingBridge::subscribers() {
  std::vector<zmq::socket_t*> connected;
  for (auto* socket : {&slaves_, &dash_})
    if (*socket) connected.push_back(socket);
  return connected;
}

}  // namespace test
