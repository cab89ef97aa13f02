// One accepted TCP stream, from its handshake until it is removed. Reads are
// buffered: one read fills a buffer from which many frames are decoded.
// Writes are queued: the queue is drained by gather writes of everything
// pending, each message written whole so that two messages never interleave.
// The closed mark is set once, atomically, by the first failure that shows
// the peer is gone; only that setting sends the close notice.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/message.hpp"

namespace zmtp {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using WriteDone = std::function<void(const Status&)>;

  Connection(asio::ip::tcp::socket socket, std::size_t read_buffer_size);

  asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // Exactly `size` bytes, for the greeting: "EOF" if none arrived,
  // "unexpected EOF" if some did. The bytes stay valid until the next read.
  asio::awaitable<Result<std::span<const std::uint8_t>>> read_exact(std::size_t size);
  // The next whole message; a failure part-way drops the frames read so far.
  // `before_waiting`, if given, runs each time the read must wait for the
  // network because no buffered byte is left.
  asio::awaitable<Result<Message>> read_message(const std::function<void()>& before_waiting = {});
  // Bytes already received and not yet decoded.
  bool has_buffered_input() const noexcept { return read_begin_ < read_end_; }
  // See MessageDecoder::drop_non_subscriptions_beyond.
  void drop_non_subscriptions_beyond(std::size_t limit) noexcept {
    decoder_.drop_non_subscriptions_beyond(limit);
  }
  // Writes bytes directly, bypassing the queue; only before the connection
  // is handed to its endpoint.
  asio::awaitable<Status> write_now(std::span<const std::uint8_t> bytes);

  // Queues a whole message. `done`, if given, learns how the write went:
  // "read/write on closed connection" at once if the mark is set, or
  // "error sending frame k/n: ..." if the stream failed at frame k.
  void send(std::shared_ptr<const WireMessage> wire, WriteDone done = {});
  // Memory held by messages queued and not yet written.
  std::size_t pending_bytes() const noexcept { return pending_bytes_; }
  // Of that, what was queued since a write last went through: it keeps
  // growing only while the peer takes nothing.
  std::size_t queued_since_progress() const noexcept { return queued_since_progress_; }

  // Sets the closed mark if `failure` shows the peer gone (end of stream, or
  // a network failure that is not a time-out).
  void note_failure(const Error& failure);
  // Sets the mark unconditionally, e.g. for a subscriber that fell too far behind.
  void drop();
  bool closed() const noexcept { return closed_mark_.load(std::memory_order_acquire); }
  // Called once, on the I/O thread, when the mark is set.
  void on_closed(std::function<void()> notice) { close_notice_ = std::move(notice); }
  // Closes the TCP connection; pending and later writes then fail.
  void close_socket();

  // Cancels the I/O in progress so that it fails with "i/o timeout".
  void expire();

 private:
  bool set_closed_mark() noexcept {
    return !closed_mark_.exchange(true, std::memory_order_acq_rel);
  }
  Error read_failure(const std::error_code& ec, Error end_of_stream) const;
  Error write_failure(const std::error_code& ec) const;
  // Writes the queue now if it fills a gather write, else soon (see
  // write_batching.hpp).
  void flush();
  void write_pending();
  void on_written(const std::error_code& ec, std::size_t written);

  asio::ip::tcp::socket socket_;
  std::string endpoints_;  // "local->remote", for the system's error texts

  std::vector<std::uint8_t> read_buffer_;
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;
  MessageDecoder decoder_;

  struct Pending {
    std::shared_ptr<const WireMessage> wire;
    WriteDone done;
  };
  std::deque<Pending> queue_;
  std::vector<asio::const_buffer> gather_;
  std::size_t front_written_ = 0;  // bytes of the first queued message already sent
  std::size_t pending_bytes_ = 0;
  std::size_t queued_since_progress_ = 0;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  bool expired_ = false;

  std::atomic<bool> closed_mark_{false};
  std::function<void()> close_notice_;
};

}  // namespace zmtp
