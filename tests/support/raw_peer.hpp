// A peer made of a plain TCP socket, for tests and benchmarks that must see
// or send exact bytes: greetings, READY commands, frames cut at any point,
// a subscriber that stops reading. It dials (RawPeer) or is accepted by a
// plain listener (RawListener), so it can stand on either side of a
// connection. Every read and every write has a deadline and waits through
// wait_for() (see wait.hpp), so a test fails instead of hanging, and a
// library running in the test's own process keeps running while the peer
// waits. Also the builders and the parser of ZMTP 3.0 bytes, and a capture
// of this process's standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wait.hpp"

namespace test {

class RawPeer {
 public:
  // Connects to 127.0.0.1 (or `host`, IPv4 or IPv6 literal) at `port`;
  // throws if it cannot. A `receive_buffer` (bytes) other than 0 is set
  // before connecting, so that the TCP window stays that small.
  explicit RawPeer(std::uint16_t port, const std::string& host = "127.0.0.1",
                   int receive_buffer = 0);
  RawPeer(RawPeer&& other) noexcept;
  RawPeer& operator=(RawPeer&&) = delete;
  ~RawPeer() { close(); }

  // Takes over a connected socket (an accepted one, say) and makes it
  // non-blocking.
  static RawPeer adopt(int fd);

  int fd() const { return fd_; }
  // Hands the socket over to the caller, who closes it; the peer keeps none.
  int release();
  void close();
  // Sends a reset instead of an orderly close.
  void reset();

  // Sends all of `bytes`, waiting while the socket's buffer is full; throws
  // if the connection fails or the buffer stays full for `deadline`.
  void send(std::string_view bytes, std::chrono::milliseconds deadline = 10s);

  // Up to `size` bytes; fewer when the stream ends or the deadline passes.
  std::string read(std::size_t size, std::chrono::milliseconds deadline = 10s);

  // Why the last read came back short: empty if its deadline passed, else
  // "closed" (an orderly end of the stream) or the socket's error text.
  const std::string& ending() const { return ending_; }

  // True once the other side has closed (or reset) the connection; data
  // before the end is skipped.
  bool closed_by_peer(std::chrono::milliseconds deadline = 10s);

  // No byte arrives within `window` (and the connection stays open).
  bool silent_for(std::chrono::milliseconds window);

  // Ends our side of the stream while still reading: the endpoint sees the
  // stream end wherever our last byte left it, and we can watch its reaction.
  void shutdown_write();

  // Everything the endpoint sends until it closes the connection; nullopt if
  // it is still open at the deadline.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds deadline = 20s);

  // Our own port, which is the remote port the endpoint sees.
  std::uint16_t local_port() const;

  // A subscription message in the ZMTP 3.0 form, as a subscriber sends it.
  void subscribe(std::string_view topic);
  void cancel(std::string_view topic);

  // ---- ZMTP pieces ----

  static std::string greeting(std::uint8_t major = 3, std::uint8_t minor = 0,
                              std::string_view mechanism = "NULL", std::uint8_t as_server = 0);
  // One frame: flags, short or long size, body.
  static std::string frame(std::string_view body, std::uint8_t flags = 0, bool force_long = false);
  // The head of a frame of `size` body bytes: flags (with LONG when the size
  // needs it) and the size, 2 or 9 bytes.
  static std::string frame_head(std::uint64_t size, std::uint8_t flags = 0,
                                bool force_long = false);
  static std::string property(std::string_view name, std::string_view value);
  // The body of a READY command holding `properties` (already encoded).
  static std::string ready_body(std::string_view properties);
  static std::string ready(std::string_view socket_type);
  // A message of ordinary frames, MORE on all but the last.
  static std::string message(const std::vector<std::string>& frames);

  // Greets, says READY as `socket_type`, and reads the endpoint's greeting
  // and READY (64 + 76 bytes). Returns those 140 bytes.
  std::string handshake_as(std::string_view socket_type);

  // Greets, reads the other side's greeting, says READY as `socket_type` and
  // reads the other side's READY command, whatever its length: any ZMTP 3.0
  // endpoint, not only ours. Throws with the reason if a step fails.
  void join_as(std::string_view socket_type, std::chrono::milliseconds deadline = 10s);

  // Why the last read came back short, as a phrase: "read timed out",
  // "connection closed" or "recv: " and the socket's error.
  std::string short_read() const;

  // One frame as it came: its flags (MORE 0x01, command 0x04) and its body.
  struct Frame {
    std::uint8_t flags = 0;
    std::string body;
    bool more() const { return flags & 0x01; }
    bool command() const { return flags & 0x04; }
  };
  // Where a frame stands at the start of bytes read so far: its flags, the
  // length of its head (2 or 9) and of its body.
  struct FrameAt {
    std::uint8_t flags = 0;
    std::size_t head = 0;
    std::uint64_t size = 0;
    std::uint64_t whole() const { return head + size; }
    bool more() const { return flags & 0x01; }
    bool command() const { return flags & 0x04; }
  };
  // The frame at the start of `bytes` once its head is all there (its body
  // may not be yet: compare whole() with what is there); nullopt before.
  // For readers that parse a stream straight out of their own buffer.
  static std::optional<FrameAt> frame_at(std::string_view bytes);
  // The next frame; nullopt on the end of the stream or at the deadline.
  std::optional<Frame> read_frame(std::chrono::milliseconds deadline = 10s);

  // Reads one whole message of ordinary frames; nullopt on EOF or deadline.
  std::optional<std::vector<std::string>> read_message(std::chrono::milliseconds deadline = 10s);

 private:
  RawPeer() = default;

  int fd_ = -1;
  std::string ending_;
};

// A plain TCP listener on loopback, for tests and benchmarks that play the
// server: what they accept is a RawPeer, which greets and reads as a dialled
// one does (ZMTP greets from both sides at once, so join_as() serves too).
class RawListener {
 public:
  // On 127.0.0.1:`port`, 0 for one the system picks; throws if it cannot.
  // A `receive_buffer` other than 0 is what accepted sockets start with.
  explicit RawListener(std::uint16_t port = 0, int receive_buffer = 0, int backlog = 1024);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The listening socket (non-blocking), for a program that accepts on an
  // event loop of its own.
  int fd() const { return fd_; }
  // The next connection, or nullopt once `until` has passed.
  std::optional<RawPeer> accept(Clock::time_point until);
  std::optional<RawPeer> accept(std::chrono::milliseconds deadline = 10s) {
    return accept(Clock::now() + deadline);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port nobody listens on: bound by the system and closed again.
std::uint16_t unused_port();

// Captures what this process writes to standard error (the layer's
// diagnostic lines) while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  const std::string& text();
  // Waits until the captured text holds `count` lines.
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds deadline = 20s);

 private:
  int pipe_[2];
  int saved_;
  std::string text_;
};

}  // namespace test
