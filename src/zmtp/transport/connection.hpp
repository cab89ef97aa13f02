// One accepted TCP stream, from its handshake until it ends. Reads are
// buffered: one read fills a buffer from which many frames are decoded
// (connection.cpp). Writes are queued: the queue is drained by gather writes
// of everything pending, each message written whole so that two messages
// never interleave (connection_writes.cpp).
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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/transport/log_limiter.hpp"
#include "zmtp/transport/operation_room.hpp"
#include "zmtp/transport/write_batching.hpp"

namespace zmtp {

class Connection : public std::enable_shared_from_this<Connection>, public HeldWrite {
 public:
  Connection(asio::ip::tcp::socket socket, std::size_t read_buffer_size, WriteBatching& batching);

  // "[local]->[remote]" as the system's error texts name the stream.
  const std::string& endpoints() const noexcept { return endpoints_; }
  // The peer's address, "127.0.0.1:40312" or "[::1]:40312".
  std::string peer() const;

  // ---- Reading ----

  // Exactly `size` bytes, for the greeting: "EOF" if none arrived,
  // "unexpected EOF" if some did. The bytes stay valid until the next read.
  asio::awaitable<Result<std::span<const std::uint8_t>>> read_exact(std::size_t size);
  // The next whole message; a failure part-way drops the frames read so far.
  // Once the connection has ended, the end's reason ("read/write on closed
  // connection" if it had none), and nothing more is decoded.
  // `before_waiting`, if given, runs each time the read must wait for the
  // network because no buffered byte is left.
  asio::awaitable<Result<Message>> read_message(const std::function<void()>& before_waiting = {});
  // The next message if it is whole in the read buffer, decoded without
  // waiting; nothing if it is not (or the connection has ended: a failure
  // to decode ends it, and read_message() then returns the reason).
  std::optional<Message> read_buffered_message();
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

  // ---- Writing ----

  // Writes bytes directly, bypassing the queue; only before the connection
  // is handed to its endpoint.
  asio::awaitable<Status> write_now(std::span<const std::uint8_t> bytes);
  // Queues a whole message and writes it now, unless a reader still holds
  // input whose deliveries will follow (write_batching.hpp). Messages are
  // numbered from 1 in the order queued; the number, or 0 if the connection
  // has ended and nothing was queued.
  std::uint64_t send(WireRef wire);
  // Queues a whole message without writing yet: flush() writes what was
  // queued, so that a batch of deliveries leaves in one gather write.
  void queue(WireRef wire);
  void flush();
  // Queues a reply to the peer (a heartbeat's PONG), unless more than `limit`
  // earlier replies are still unwritten: a peer that does not read what it
  // asks for is not allowed to grow our memory. False then, and nothing queued.
  bool reply(WireRef wire, std::size_t limit);
  // How many queued messages (replies included) have been written whole.
  std::uint64_t written_messages() const noexcept { return written_messages_; }
  // The message the stream broke in, if it broke while writing, with
  // "error sending frame k/n: ..." (k the frame it had reached); the
  // messages queued after it failed as closed.
  std::uint64_t broken_message() const noexcept { return broken_message_; }
  const std::optional<Error>& broken_message_failure() const noexcept { return broken_failure_; }
  // Called whenever messages have been written whole, and when the
  // connection ends; one notice per connection, for whoever waits for writes.
  void on_write_progress(std::function<void()> notice) { write_progress_ = std::move(notice); }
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

  // ---- Time limit and end ----

  // The handshake's time limit: once it runs out, the I/O in progress and
  // any later I/O fails with "i/o timeout".
  void arm_deadline(std::chrono::steady_clock::duration limit);
  void disarm_deadline();

  // From now on the connection belongs to the endpoint listening at
  // `address`: a bound passed is told as "dropped peer <peer> on <address>",
  // through the endpoint's paced `log`. Before, the handshake's failure is
  // the endpoint's to tell.
  void joined(std::string_view address, std::shared_ptr<PacedLog> log) {
    member_of_ = Membership{std::string(address), std::move(log)};
  }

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

  // Queues a message or a reply.
  void enqueue(WireRef wire, bool reply);
  void write_held() override;
  void write_pending();
  void on_written(const std::error_code& ec, std::size_t written);
  // Past the bounds on what is held, or about to watch for a stall.
  void check_unwritten();
  void watch_for_stall(std::chrono::steady_clock::time_point since);

  asio::ip::tcp::socket socket_;
  std::string endpoints_;
  asio::steady_timer deadline_;
  WriteBatching& batching_;

  std::vector<std::uint8_t> read_buffer_;
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;
  MessageDecoder decoder_;
  // Room for the read that waits for the network: it is resumed in a later
  // turn of the loop than the one that started it, so Asio would allocate
  // its state afresh for every read.
  static constexpr std::size_t kReadRoom = 256;
  OperationRoom<kReadRoom> read_room_;

  // The write queue: a ring that grows to the longest queue seen and keeps
  // that room when it empties (up to a bound), so that queueing allocates
  // nothing in a steady stream, bursts included.
  struct Pending {
    WireRef wire;
    bool reply = false;
  };
  Pending& queued(std::size_t i) noexcept { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  void pop_front() noexcept;
  std::vector<Pending> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::vector<asio::const_buffer> gather_;
  // The write in flight's copies of small messages (connection_writes.cpp).
  std::vector<std::uint8_t> staging_;
  std::size_t queued_wire_bytes_ = 0;  // on the wire, of what is queued
  // Room for the one write in flight's own state, which Asio would otherwise
  // allocate per write once several connections write at the same time.
  static constexpr std::size_t kWriteRoom = 512;
  struct WriteHandler;
  OperationRoom<kWriteRoom> write_room_;
  std::size_t front_written_ = 0;  // bytes of the first queued message already sent
  std::size_t pending_bytes_ = 0;
  std::size_t unwritten_replies_ = 0;
  std::uint64_t queued_messages_ = 0;
  std::uint64_t written_messages_ = 0;
  std::uint64_t broken_message_ = 0;
  std::optional<Error> broken_failure_;
  std::function<void()> write_progress_;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  bool deadline_armed_ = false;
  bool expired_ = false;

  std::size_t stalled_bound_ = SIZE_MAX;
  std::size_t unwritten_cap_ = SIZE_MAX;
  std::chrono::steady_clock::duration write_deadline_{};
  asio::steady_timer stall_timer_;
  bool watching_for_stall_ = false;
  std::chrono::steady_clock::time_point last_progress_;  // while watching

  bool ended_ = false;
  std::optional<Error> end_reason_;
  struct Membership {
    std::string address;  // the endpoint's, as it was given
    std::shared_ptr<PacedLog> log;
  };
  std::optional<Membership> member_of_;  // once joined
  std::vector<std::function<void()>> end_notices_;
};

}  // namespace zmtp
