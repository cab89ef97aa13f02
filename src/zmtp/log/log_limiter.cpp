/*
 * Limits how many log lines about peers are written, and sums up the rest. Each kind of line has
 * its own window: the first lines in it are written at once, later ones only counted by reason and
 * by host. A summary goes out when a line arrives after the window has ended, or when write_due()
 * finds it over. PacedLog feeds the limiter the current time and keeps a timer set while a summary
 * is owed.
 */
#include "zmtp/log/log_limiter.hpp"

#include <algorithm>

#include "zmtp/codec/error.hpp"
#include "zmtp/log/console.hpp"

namespace zmtp {
namespace {

constexpr std::chrono::seconds kWindow{1};

// "10.0.0.5:40312" -> "10.0.0.5", "[::1]:40312" -> "[::1]": a flood from
// one host comes from many ports.
std::string_view host_of(std::string_view peer) {
  const auto colon = peer.rfind(':');
  return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

// The innermost text of a nested error: what ended it, without the layers
// that say where ("... could not read ZMTP greeting: i/o timeout").
std::string_view innermost(std::string_view reason) {
  // The last ": " decides, so "a: b: c" gives "c"; text without one stays whole. The cut to
  // kReasonBytes comes before reasons are compared, so longer ones that differ only after it count
  // as one.
  const auto colon = reason.rfind(": ");
  if (colon != std::string_view::npos) reason.remove_prefix(colon + 2);
  return reason.substr(0, LogLimiter::kReasonBytes);
}

template <class Counts>
std::vector<std::pair<std::string, std::size_t>> busiest(const Counts& counts, std::size_t shown) {
  std::vector<std::pair<std::string, std::size_t>> sorted(counts.begin(), counts.end());
  // The busiest first; among equals, in byte order, so that a summary does
  // not depend on the order of a hash table.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (sorted.size() > shown) sorted.resize(shown);
  return sorted;
}

}  // namespace

void LogLimiter::line(PeerLine kind, Clock::time_point now, std::string_view address,
                      std::string_view peer, std::string_view line, std::string_view reason) {
  auto& window = windows_[static_cast<std::size_t>(kind)];
  // A window begins with its first line, not on a clock second: one opened at 10.3 s takes lines
  // until just before 11.3 s. The old counts must be summarised before this line is handled, or
  // they would run into the new window.
  if (window.start && now >= *window.start + kWindow) {
    if (window.counted > 0) summarise(kind, window);
    window.start.reset();
  }
  if (!window.start) {
    window.start = now;
    window.written = 0;
  }
  if (window.written < kLinesPerSecond) {
    ++window.written;
    write_(line);
    return;
  }
  // Counted even if the tables below are full, so the total stays exact while their size stays
  // bounded.
  ++window.counted;
  window.address = address;
  const auto why = innermost(reason);
  auto known = std::find_if(window.reasons.begin(), window.reasons.end(),
                            [&](const auto& counted) { return counted.first == why; });
  if (known != window.reasons.end())
    ++known->second;
  else if (window.reasons.size() < kReasonsKept)
    window.reasons.emplace_back(why, 1);
  const std::string host(host_of(peer));
  if (auto found = window.peers.find(host); found != window.peers.end())
    ++found->second;
  else if (window.peers.size() < kPeersKept)
    window.peers.emplace(host, 1);
}

std::optional<LogLimiter::Clock::time_point> LogLimiter::next_summary() const {
  std::optional<Clock::time_point> next;
  for (const auto& window : windows_) {
    if (window.counted == 0) continue;
    // A count above zero implies that start is set: line() sets it before counting, and it is
    // reset only once the count is back at zero.
    const auto due = *window.start + kWindow;
    if (!next || due < *next) next = due;
  }
  return next;
}

void LogLimiter::write_due(Clock::time_point now) {
  for (std::size_t kind = 0; kind < std::size(windows_); ++kind) {
    auto& window = windows_[kind];
    if (window.counted == 0 || now < *window.start + kWindow) continue;
    summarise(static_cast<PeerLine>(kind), window);
    window.start.reset();
  }
}

void LogLimiter::summarise(PeerLine kind, Window& window) {
  const auto count = std::to_string(window.counted);
  std::string text =
      kind == PeerLine::failed_handshake
          ? "could not open a ZMTP connection with " + quote(window.address) + ": " + count +
                " more within the second"
          : "dropped " + count + " more peers on " + quote(window.address) + " within the second";
  text += ", for: ";
  std::size_t listed = 0;
  for (const auto& [why, times] : busiest(window.reasons, kReasonsShown)) {
    text += (listed == 0 ? "" : ", ") + std::to_string(times) + " " + quote(why);
    listed += times;
  }
  // Covers reasons beyond those shown and those that found no room in the table: with 120 counted
  // and 100 listed, this adds ", 20 other".
  if (listed < window.counted) text += ", " + std::to_string(window.counted - listed) + " other";
  text += "; busiest peers: ";
  const auto shown = busiest(window.peers, kPeersShown);
  for (std::size_t i = 0; i < shown.size(); ++i)
    text += (i == 0 ? "" : ", ") + shown[i].first + " (" + std::to_string(shown[i].second) + ")";
  // Once the table is full, further hosts may have gone unrecorded, so the number is only a lower
  // bound.
  if (window.peers.size() > shown.size())
    text += ", and " + std::string(window.peers.size() < kPeersKept ? "" : "at least ") +
            std::to_string(window.peers.size() - shown.size()) + " more addresses";
  write_(text);
  window.counted = 0;
  window.reasons.clear();
  window.peers.clear();
}

PacedLog::PacedLog(asio::io_context& io)
    : limiter_([](std::string_view text) { diagnostic_line(text); }), timer_(io) {}

void PacedLog::line(PeerLine kind, std::string_view address, std::string_view peer,
                    std::string_view line, std::string_view reason) {
  // The limiter comes first, so that arm() sees a summary this line has made due.
  limiter_.line(kind, LogLimiter::Clock::now(), address, peer, line, reason);
  arm();
}

void PacedLog::arm() {
  const auto due = limiter_.next_summary();
  // One wait at a time: the handler clears the flag and arms again for whatever is still owed.
  if (armed_ || !due) return;
  armed_ = true;
  timer_.expires_at(*due);
  // The handler's shared pointer keeps this object alive until the wait ends, so it must be owned
  // by a shared_ptr. The error code can be ignored because write_due() checks the time itself.
  timer_.async_wait([self = shared_from_this()](const std::error_code&) {
    self->armed_ = false;
    self->limiter_.write_due(LogLimiter::Clock::now());
    self->arm();
  });
}

}  // namespace zmtp
