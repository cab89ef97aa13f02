// One TCP stream, from its handshake until it ends. Transport carries bytes
// and ends with a reason; what the bytes mean to PUB and SUB is the
// endpoints' (endpoints/).
//
// Reads are buffered: one read fills a buffer from which many frames are
// decoded (codec/read_buffer.hpp). Writes are queued (write_queue.hpp):
// send() and queue_run() only append, and the turn of the loop
// (event_loop.hpp) makes one gather write per connection with output
// pending; what the socket does not take at once is drained as it takes it,
// each message whole so that two messages never interleave
// (connection_writes.cpp).
//
// A connection ends one way: stop(reason), called for a bound passed, a read
// or write that failed, the handshake's time limit or an endpoint that
// closes. The first reason is its end: its reader returns it, and serve()
// (serve.hpp) closes the connection and its endpoint's leave() takes it out
// and writes its line.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/read_buffer.hpp"
#include "zmtp/transport/backlog.hpp"
#include "zmtp/transport/event_loop.hpp"
#include "zmtp/transport/held_completion.hpp"
#include "zmtp/transport/operation_room.hpp"
#include "zmtp/transport/write_queue.hpp"

namespace zmtp {

class Connection;

// What a connection read by read_each() hands each message to, as soon as
// it is decoded.
class MessageHandler {
 public:
  // A failure ends the connection, for that reason.
  virtual Status received(Connection& connection, const Message& message) = 0;

 protected:
  ~MessageHandler() = default;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, EventLoop& loop, std::size_t read_buffer_size);

  // The peer's address, "127.0.0.1:40312" or "[::1]:40312".
  std::string peer() const;
  EventLoop& loop() noexcept { return loop_; }
  // The address this connection was dialled at; empty for an accepted one.
  void dialled_at(std::string address) { dialled_ = std::move(address); }
  const std::string& dialled() const noexcept { return dialled_; }

  // ---- Reading ----

  // Exactly `size` bytes, for the greeting: "EOF" if none arrived,
  // "unexpected EOF" if some did. The bytes stay valid until the next read.
  asio::awaitable<Result<std::span<const std::uint8_t>>> read_exact(std::size_t size);
  // The next whole message, reading as needed; a failure part-way drops the
  // frames read so far.
  asio::awaitable<Result<Message>> read_message();
  // Waits until the network has bytes and reads them into the buffer,
  // after everything buffered before has been decoded; the failure of the
  // read ("EOF" where a piece of a frame was due to begin).
  asio::awaitable<Status> read_more();
  // The next message, into `into`, if it is whole in the buffer, decoded
  // without waiting; false if none is (decode_failure() then tells whether
  // the stream was found broken).
  bool next_buffered_message(Message& into) { return !stop_reason_ && read_.next_message(into); }
  bool has_buffered_input() const noexcept { return read_.has_input(); }
  const std::optional<Error>& decode_failure() const noexcept { return read_.failure(); }
  // Reads the connection until it ends, for a peer that sends little (a
  // subscriber): what is buffered first, then whenever input arrives, each
  // message to `handler`, until a message's failure, a read's or stop() ends
  // it; the reason is then stop_reason(). Its reads are one chain of
  // operations under the one wait of the caller's task: while it waits for
  // input it holds no coroutine of its own and no buffer (where the system
  // lets a socket be waited on without a read in progress); a message
  // part-way is the decoder's.
  asio::awaitable<void> read_each(MessageHandler& handler);

  // For a reader whose buffer the turn decodes: waits until decoded() says
  // that everything buffered has been handed on, or the connection stops.
  // Either posts the reader's completion, so it goes on at the loop's next
  // event, never inside the turn.
  asio::awaitable<void> until_decoded();
  void decoded() { input_wait_.complete(loop_.context()); }

  // See MessageDecoder::drop_non_subscriptions_beyond.
  void drop_non_subscriptions_beyond(std::size_t limit) noexcept {
    read_.drop_non_subscriptions_beyond(limit);
  }
  // See MessageDecoder::limit_kept_size.
  void limit_message_size(std::size_t limit) noexcept { read_.limit_message_size(limit); }
  // Makes the read buffer `size` bytes, keeping what it holds. A connection
  // reads its handshake through a small buffer, so that peers that never
  // finish one hold little, and gets its working size once it joins.
  void resize_read_buffer(std::size_t size) { read_.resize(size); }

  // ---- Writing ----

  // Writes bytes directly, bypassing the queue; only during the handshake.
  asio::awaitable<Status> write_now(std::span<const std::uint8_t> bytes);
  // Queues a whole message for this turn's writes, unless the connection is
  // stopping.
  void send(WireRef wire);
  // Queues `bytes`, `messages` whole messages inside the memory `owner`
  // keeps alive; bytes that continue the last run queued extend it.
  void queue_run(const WireRef& owner, std::span<const std::uint8_t> bytes, std::uint32_t messages);
  // Queues a reply to the peer (a heartbeat's PONG), unless more than `limit`
  // earlier replies are still unwritten: a peer that does not read what it
  // asks for is not allowed to grow our memory. False then, and nothing queued.
  bool reply(WireRef wire, std::size_t limit);
  // Step 3 of the turn: one gather write of what is queued, as much as the
  // socket takes now; what it does not take is drained as it takes it.
  void write_pending();
  // Step 3 in its two parts, so that a large fan-out's system calls can run
  // on writer threads (writer_threads.hpp) while everything else stays on
  // the forwarding thread. write_due(), on it: whether this listing has a
  // write to make (a connection listed twice makes one). attempt_write(), on
  // any thread: the system call, which reads the queue and touches nothing
  // shared (no reference count, no Asio object, no log). wrote(), on the
  // forwarding thread once every attempt of the turn is over: what
  // write_pending() does with the result.
  struct WriteAttempt {
    std::size_t offered = 0;
    std::optional<std::size_t> taken;  // nothing: no write without waiting here
    std::error_code error;
  };
  bool write_due() noexcept;
  WriteAttempt attempt_write();
  void wrote(const WriteAttempt& attempt);

  // Memory held by what is queued and not yet written.
  std::size_t unwritten_bytes() const noexcept { return queue_.unwritten_bytes(); }

  // Bounds on what a peer that does not keep up makes us hold. Past `cap` at
  // any moment it "fell more than <cap> behind". Holding more than `stalled`
  // it "stopped reading with more than <stalled> unwritten" once it has
  // taken nothing for `deadline`, or nothing for `short_deadline` while
  // `growth` more was queued for it: a reader that takes nothing at all
  // under a fast stream is found long before the cap, and one that pauses
  // between bursts is not.
  struct Bounds {
    std::size_t stalled = SIZE_MAX;
    std::chrono::steady_clock::duration deadline{};
    std::size_t growth = SIZE_MAX;
    std::chrono::steady_clock::duration short_deadline{};
    std::size_t cap = SIZE_MAX;
  };
  void bound_unwritten(const Bounds& bounds) {
    bounds_ = bounds;
    rewatch();
  }
  // Counts this connection in `count` (nullptr: in none) while it holds
  // more than the count's threshold unwritten; a connection that is ending
  // is never counted.
  void count_backlog_in(BacklogCount* count);

  // ---- Time limit and end ----

  // The handshake's time limit: once it runs out, the I/O in progress and
  // any later I/O fails with "i/o timeout".
  void arm_deadline(std::chrono::steady_clock::duration limit);
  void disarm_deadline();

  // The one way a connection ends, for `reason`: a bound passed, a read or
  // write that failed, the handshake's time limit, the endpoint closing. Its
  // reader and writer return the reason. Only the first call counts.
  void stop(Error reason);
  bool stopping() const noexcept { return stop_reason_.has_value(); }
  // Why it ends, once stopping().
  const Error& stop_reason() const noexcept { return *stop_reason_; }
  // After stop(), whose socket is closed by then, as the connection leaves:
  // the queue goes, but for what a write in flight points into, which goes
  // once that write is over.
  void close();

 private:
  // A read that failed ends the connection: the reason it ends for.
  Error read_failure(const std::error_code& ec, Error end_of_stream);
  // read_each()'s chain: waits for input, reads what came without waiting
  // (or has it read, on Windows), hands on what is decoded, and at the end
  // stops the connection and resumes the task waiting in read_each().
  void await_input(MessageHandler& handler);
  void input_ready(const std::error_code& ec, MessageHandler& handler);
  void input_read(const std::error_code& ec, std::size_t size, MessageHandler& handler);
  void read_ended(Error reason);
  // What a write's failure stands for ("write tcp ...", or the reason the
  // connection was already ending for).
  Error write_failure(const std::error_code& ec);
  // A failed write: the queue is let go, the writer ends with `failure`.
  void write_failed(const std::error_code& ec);

  void enqueue(WireRef owner, std::span<const std::uint8_t> bytes, std::uint32_t messages,
               bool reply);
  // `written` bytes from the front of the queue went out.
  void took(std::size_t written);
  void drop_queue();
  // Writes the queue as the socket takes it, one write after another, until
  // it is empty or the connection ends; started once the socket is full (on
  // Windows, for every write). A write in flight holds the connection.
  void drain();
  void drained(const std::error_code& ec, std::size_t written);
  // What is unwritten passed watch_above_: the backlog's count, the mark
  // of a large backlog and the bounds have a look.
  void backlog_grew();
  void rewatch() noexcept;
  void set_behind(bool behind) noexcept;
  void check_unwritten();
  void watch_for_stall(std::chrono::steady_clock::time_point since);

  asio::ip::tcp::socket socket_;
  EventLoop& loop_;
  std::string endpoints_;  // "[local]->[remote]" as the system's error texts name the stream
  std::string dialled_;
  std::unique_ptr<asio::steady_timer> deadline_;  // during the handshake
  bool deadline_armed_ = false;

  ReadBuffer read_;
  // Rooms for the operations that wait across turns of the loop, where
  // Asio would allocate their state afresh every time (operation_room.hpp).
  static constexpr std::size_t kRoom = 256;
  OperationRoom<kRoom> read_room_;
  // The reader waiting for the turn to decode its buffer, and its room.
  HeldCompletion<kRoom> input_wait_;
  std::unique_ptr<OperationRoom<kRoom>> input_room_;
  // The task waiting for read_each() to end, once per connection; posted
  // once, so its room is only the handler's.
  static constexpr std::size_t kEndRoom = 64;
  OperationRoom<kEndRoom> read_end_room_;
  HeldCompletion<kEndRoom> read_end_;
  std::unique_ptr<OperationRoom<512>> write_room_;

  WriteQueue queue_;
  bool listed_for_write_ = false;  // in the turn's writes
  bool write_in_flight_ = false;   // being drained: the write points into the queue
  BacklogCount* backlog_ = nullptr;
  bool behind_ = false;  // counted in backlog_
  // It has held a backlog large enough for its memory to be worth giving
  // back to the system once it has drained or gone.
  bool held_large_backlog_ = false;
  std::size_t watch_above_ = 0;

  Bounds bounds_;
  std::unique_ptr<asio::steady_timer> stall_timer_;  // once past the bound
  bool watching_for_stall_ = false;
  std::chrono::steady_clock::time_point last_progress_;  // while watching
  std::size_t queued_since_progress_ = 0;
  std::chrono::steady_clock::time_point took_last_ = std::chrono::steady_clock::now();

  // Why it ends: the first bound passed, failure or close, the one reason
  // its reader and writer return.
  std::optional<Error> stop_reason_;
};

}  // namespace zmtp
