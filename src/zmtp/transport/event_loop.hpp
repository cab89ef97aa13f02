// The layer's event loop and its turn. Every endpoint, connection, handshake
// and reader is a task on one asio::io_context, driven by the thread that
// calls into the layer; but for the system calls of a large turn's writes
// (below), nothing in the layer is shared with another thread, so nothing
// in it takes a lock.
//
// The loop runs only inside run_until(), which the program reaches through
// its own calls: receive(), and zmtp::run_until() / run_for() (zmtp.hpp).
// Nothing else in the layer runs it: set_option(), send() and connect()
// queue their work and return. The one step of the layer's own is the turn,
// which run_until() makes before every wait for events, as Redis's
// beforeSleep:
//   1. readers decode what they hold (the SUB endpoints hand buffered
//      messages to their receive queues, as far as there is room);
//   2. the endpoints deliver what send() queued (PUB fan-out);
//   3. every connection with output pending makes one gather write;
// and then the loop waits for the next event (a read, a socket that takes
// more, a timer, a peer that connects, a reader whose buffer was decoded)
// and runs its handler. What the program queued between two calls, what a
// handler queued and what the condition of run_until() queued are all
// delivered and written before the loop next waits: every wait follows steps
// 2 and 3 in the same pass, with nothing left in their lists. A lone message
// is thus written in the turn that delivers it, and a burst decoded from one
// large read is delivered and written in batches of up to kBatchMessages.
//
// Whether the readers are served in step 1 is their endpoints' to decide
// (back-pressure, endpoints/back_pressure.hpp): a reader left waiting reads
// nothing more, so TCP holds its peer back.
//
// A turn with at least kParallelWrites connections to write spreads the
// system calls of step 3 over writer threads (writer_threads.hpp), one per
// usable CPU beyond this one, started the first time a turn has that many:
// at that fan-out the kernel's send to each subscriber is the cost, and it
// runs in parallel. Everything else about the writes (what they took, the
// buffers they free, the bounds, the drains, a connection's end) stays on
// this thread, after every system call of the turn is done. Below the
// threshold the turn is as above, on one thread. A turn that delivers after
// one that wrote in parallel tells the writer threads a round is likely
// coming, so that they are awake by the time its writes are offered.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace zmtp {

class Connection;

// A turn decodes at most this many messages before it delivers them, so
// that the messages alive between decoding and delivery stay few enough for
// the message pool to hold them from the first burst on; the writes wait for
// up to kBatchesPerWrite such batches, so that a burst still leaves in large
// writes (a 256 KiB read of 64-byte messages in one).
inline constexpr std::size_t kBatchMessages = 1024;
inline constexpr std::size_t kBatchesPerWrite = 4;

// Writes in a round of step 3 from which on the system calls are spread
// over writer threads. Below a few dozen connections handing them over
// costs about what it saves (docs/benchmarks.md, the threshold's sweep).
inline constexpr std::size_t kParallelWrites = 64;

class WriterThreads;

// What an endpoint does in steps 1 and 2 of the turn.
class TurnWork {
 public:
  virtual ~TurnWork() = default;
  // Step 1; the SUB endpoints' readers, within the turn's budget
  // (EventLoop::decode_budget).
  virtual void decode() {}
  // Step 2; the PUB endpoints' fan-out.
  virtual void deliver() {}
};

class EventLoop {
 public:
  EventLoop();
  // What waits for a turn goes while the context is still there.
  ~EventLoop();

  asio::io_context& context() noexcept { return context_; }

  // Runs turns until `done()` holds, checked after the readers have decoded
  // and again after the writes; the same with a deadline, returning whether
  // `done()` holds.
  template <class Done>
  void run_until(Done done) {
    (void)run_until(done, std::chrono::steady_clock::time_point::max());
  }
  template <class Done>
  bool run_until(Done done, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      decode();
      if (done()) return true;
      if (budget_spent_ && ++deferred_batches_ < kBatchesPerWrite) {
        // Input is waiting to be decoded: the batch is delivered and the
        // next one decoded at once; the writes take them together, and
        // other events wait for them (a few hundred microseconds).
        budget_spent_ = false;
        deliver();
        continue;
      }
      deliver();
      write();
      if (done()) return true;
      // A condition may send (the tap's does): that goes out before the wait too.
      while (!deliveries_.empty() || !writes_.empty()) {
        deliver();
        write();
      }
      if (std::exchange(budget_spent_, false)) {
        context_.poll();
        continue;
      }
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        context_.run_one();
      } else {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        context_.run_one_until(deadline);
      }
    }
  }

  // Step 1 runs `work` from now on, until it is taken out (before it goes).
  void decode_in_turn(TurnWork* work) { decoders_.push_back(work); }
  void stop_decoding(TurnWork* work) { std::erase(decoders_, work); }
  // Step 2 of the coming turn runs `work`, once.
  void deliver_in_turn(std::shared_ptr<TurnWork> work) { deliveries_.push_back(std::move(work)); }
  // Step 3 of the coming turn writes `connection`, once.
  void write_in_turn(std::shared_ptr<Connection> connection) {
    writes_.push_back(std::move(connection));
  }

  // Whether step 1 may decode another message for delivery in this turn;
  // decoded() counts one.
  bool decode_budget() {
    if (decoded_ < kBatchMessages) return true;
    budget_spent_ = true;
    return false;
  }
  void decoded() noexcept { ++decoded_; }

 private:
  void decode();
  // Step 2, and step 3 with the judgement of the backlog after it.
  void deliver();
  void write();
  // One round of step 3 on the writer threads, started if need be; false,
  // and nothing written, where there are none.
  bool write_in_parallel();

  // Made before the context and gone after it: the context destroys the
  // tasks still queued at its end, and a SUB endpoint they hold takes
  // itself out of this list as it goes.
  std::vector<TurnWork*> decoders_;  // a SUB endpoint or two
  // One thread drives it: Asio may then skip most of its internal locking.
  asio::io_context context_{1};
  // Keeps run_one() waiting for events when no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::shared_ptr<TurnWork>> deliveries_;
  std::vector<std::shared_ptr<TurnWork>> delivering_;
  std::vector<std::shared_ptr<Connection>> writes_;
  std::vector<std::shared_ptr<Connection>> writing_;
  struct DueWrite;
  std::vector<DueWrite> due_;  // the round's writes, on the writer threads
  std::unique_ptr<WriterThreads> writer_threads_;
  bool writer_threads_chosen_ = false;
  bool last_round_parallel_ = false;  // in the last turn that wrote
  std::size_t decoded_ = 0;           // in this batch
  bool budget_spent_ = false;
  std::size_t deferred_batches_ = 0;  // delivered and not yet written
};

}  // namespace zmtp
