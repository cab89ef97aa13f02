// Paces an endpoint's diagnostic lines about peers, so that a flood of peers
// that fail their handshake or are cut off costs a few lines a second rather
// than one each (on Windows the lines go to an Event Log of capped size,
// which a flood would empty of everything else). For each kind of line, the
// first few of a second are written as they are; the rest of that second
// are counted, and one summary line at the end of the second says how many
// there were, for which reasons, and from which peer addresses most of them
// came, so that an operator can block the source.
//
// LogLimiter decides and counts, on the times it is given (tests drive it on
// a fake clock); PacedLog writes its lines and keeps a timer armed while a
// summary is pending, so that the summary comes even if the flood stops.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zmtp {

enum class PeerLine : std::uint8_t {
  failed_handshake,  // "could not open a ZMTP connection with ..."
  dropped_peer,      // "dropped peer ... on ..."
};

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<void(std::string_view)>;

  // Lines of one kind written as they are in each second; a real endpoint
  // sees a handful of failures at most in a second (peers that reconnect
  // after a restart), so these are written whole.
  static constexpr std::size_t kLinesPerSecond = 5;
  // What a summary lists: the commonest reasons and the busiest addresses.
  static constexpr std::size_t kReasonsShown = 3;
  static constexpr std::size_t kPeersShown = 3;
  // What a second's counts may hold, whatever a flood from many addresses
  // sends: distinct reasons and distinct addresses beyond these are counted
  // in the total only.
  static constexpr std::size_t kReasonsKept = 8;
  static constexpr std::size_t kPeersKept = 256;
  // A reason is the innermost text of an error, which may quote what a peer
  // sent (its socket type): kept to this many bytes in a summary.
  static constexpr std::size_t kReasonBytes = 128;

  explicit LogLimiter(Write write) : write_(std::move(write)) {}

  // A line of `kind` about `peer` ("ip:port" or "[ip6]:port") on the
  // endpoint `address`, for the error text `reason`: `line` is written now,
  // or counted for the summary of this second.
  void line(PeerLine kind, Clock::time_point now, std::string_view address, std::string_view peer,
            std::string_view line, std::string_view reason);
  // When the next summary is due; nothing if none is pending.
  std::optional<Clock::time_point> next_summary() const;
  // Writes the summaries due at `now`.
  void write_due(Clock::time_point now);

 private:
  struct Window {
    std::optional<Clock::time_point> start;  // of the current second
    std::size_t written = 0;
    std::size_t counted = 0;
    std::string address;
    std::vector<std::pair<std::string, std::size_t>> reasons;
    std::unordered_map<std::string, std::size_t> peers;
  };

  void summarise(PeerLine kind, Window& window);

  Write write_;
  Window windows_[2];
};

// An endpoint's paced diagnostic lines (see above), written to the layer's
// diagnostic log.
class PacedLog : public std::enable_shared_from_this<PacedLog> {
 public:
  explicit PacedLog(asio::io_context& io);

  void line(PeerLine kind, std::string_view address, std::string_view peer, std::string_view line,
            std::string_view reason);

 private:
  void arm();

  LogLimiter limiter_;
  asio::steady_timer timer_;
  bool armed_ = false;
};

}  // namespace zmtp
