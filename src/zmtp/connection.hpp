// One accepted TCP stream, from its handshake until it ends. Reads are
// buffered: one read fills a buffer from which many frames are decoded.
// Writes are queued: the queue is drained by gather writes of everything
// pending, each message written whole so that two messages never interleave.
//
// A connection ends one way, once, whatever the cause (end of stream, a
// broken frame, a failed read or write, the handshake's time limit, a peer
// cut off for a bound): end() marks it, closes its socket so that every
// pending and later read and write fails, tells its endpoint, which removes
// it, and, for a member of an endpoint that went past a bound, writes the
// one diagnostic line "dropped peer ...". A failed read or write ends the
// connection itself; nobody else decides.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/write_batching.hpp"

namespace zmtp {

class Connection : public std::enable_shared_from_this<Connection>, public HeldWrite {
 public:
  using WriteDone = std::function<void(const Status&)>;

  Connection(asio::ip::tcp::socket socket, std::size_t read_buffer_size);

  // "[local]->[remote]" as the system's error texts name the stream.
  const std::string& endpoints() const noexcept { return endpoints_; }
  // The peer's address, "127.0.0.1:40312" or "[::1]:40312".
  std::string peer() const;

  // Exactly `size` bytes, for the greeting: "EOF" if none arrived,
  // "unexpected EOF" if some did. The bytes stay valid until the next read.
  asio::awaitable<Result<std::span<const std::uint8_t>>> read_exact(std::size_t size);
  // The next whole message; a failure part-way drops the frames read so far.
  // Once the connection has ended, the end's reason ("read/write on closed
  // connection" if it had none), and nothing more is decoded.
  // `before_waiting`, if given, runs each time the read must wait for the
  // network because no buffered byte is left.
  asio::awaitable<Result<Message>> read_message(const std::function<void()>& before_waiting = {});
  // Bytes already received and not yet decoded.
  bool has_buffered_input() const noexcept { return read_begin_ < read_end_; }
  // See MessageDecoder::drop_non_subscriptions_beyond.
  void drop_non_subscriptions_beyond(std::size_t limit) noexcept {
    decoder_.drop_non_subscriptions_beyond(limit);
  }
  // See MessageDecoder::limit_kept_size.
  void limit_message_size(std::size_t limit) noexcept { decoder_.limit_kept_size(limit); }
  // Makes the read buffer `size` bytes, keeping what it holds. A connection
  // reads its handshake through a small buffer, so that peers that never
  // finish one hold little, and gets its working size once it joins.
  void resize_read_buffer(std::size_t size);
  // Writes bytes directly, bypassing the queue; only before the connection
  // is handed to its endpoint.
  asio::awaitable<Status> write_now(std::span<const std::uint8_t> bytes);

  // Queues a whole message. `done`, if given, learns how the write went:
  // "read/write on closed connection" at once if the connection has ended,
  // or "error sending frame k/n: ..." if the stream failed at frame k.
  void send(WireRef wire, WriteDone done = {});
  // Queues a reply to the peer (a heartbeat's PONG), unless more than `limit`
  // earlier replies are still unwritten: a peer that does not read what it
  // asks for is not allowed to grow our memory. False then, and nothing queued.
  bool reply(WireRef wire, std::size_t limit);
  // Memory held by messages queued and not yet written.
  std::size_t pending_bytes() const noexcept { return pending_bytes_; }
  // Bounds what a peer that does not keep up makes us hold: past `cap` at
  // any moment it has "fell more than <cap> behind"; holding more than
  // `stalled` while no write has gone through for `deadline` it has
  // "stopped reading with more than <stalled> unwritten". Either ends the
  // connection. The deadline's timer runs only while more than `stalled`
  // is held, so a peer that keeps up costs no timer at all.
  void bound_unwritten(std::size_t stalled, std::chrono::steady_clock::duration deadline,
                       std::size_t cap);

  // The handshake's time limit: once it runs out, the I/O in progress and
  // any later I/O fails with "i/o timeout".
  void arm_deadline(std::chrono::steady_clock::duration limit);
  void disarm_deadline();

  // From now on the connection belongs to the endpoint listening at
  // `address`: a bound passed is told as "dropped peer <peer> on <address>".
  // Before, the handshake's failure is the endpoint's to tell.
  void joined(std::string_view address) { member_of_ = quote(address); }

  // Ends the connection (see above); only the first call does anything.
  // Later reads and writes fail with `reason`, if one is given.
  void end(std::optional<Error> reason = std::nullopt);
  bool ended() const noexcept { return ended_; }
  // Each notice is called once, when the connection ends.
  void on_end(std::function<void()> notice) { end_notices_.push_back(std::move(notice)); }
  // Why it ended, where a failure ended it.
  const std::optional<Error>& end_reason() const noexcept { return end_reason_; }

 private:
  // The failure of a read or write, which ends the connection.
  Error read_failure(const std::error_code& ec, Error end_of_stream);
  Error write_failure(const std::error_code& ec);
  // Writes the queue now if it fills a gather write, else soon (see
  // write_batching.hpp).
  struct Pending;
  // Queues a message or a reply, and writes the queue now or soon.
  void enqueue(Pending pending);
  void flush();
  void write_held() override;
  void write_pending();
  void on_written(const std::error_code& ec, std::size_t written);
  // Past the bounds on what is held, or about to watch for a stall.
  void check_unwritten();
  void watch_for_stall(std::chrono::steady_clock::time_point since);

  asio::ip::tcp::socket socket_;
  std::string endpoints_;
  asio::steady_timer deadline_;

  std::vector<std::uint8_t> read_buffer_;
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;
  MessageDecoder decoder_;

  struct Pending {
    WireRef wire;
    WriteDone done;
    bool reply = false;
  };
  std::deque<Pending> queue_;
  std::vector<asio::const_buffer> gather_;
  std::size_t front_written_ = 0;  // bytes of the first queued message already sent
  std::size_t pending_bytes_ = 0;
  std::size_t stalled_bound_ = SIZE_MAX;
  std::size_t unwritten_cap_ = SIZE_MAX;
  std::chrono::steady_clock::duration write_deadline_{};
  asio::steady_timer stall_timer_;
  bool watching_for_stall_ = false;
  std::chrono::steady_clock::time_point last_progress_;  // while watching
  std::size_t unwritten_replies_ = 0;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  bool deadline_armed_ = false;
  bool expired_ = false;

  bool ended_ = false;
  std::optional<Error> end_reason_;
  std::optional<std::string> member_of_;  // the endpoint's quoted address, once joined
  std::vector<std::function<void()>> end_notices_;
};

}  // namespace zmtp
