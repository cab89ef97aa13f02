// What the tap's commands share around the messaging layer's event loop,
// which runs only while a call into the layer runs it: waiting for standard
// input with the loop turning (so that a message is written as soon as it is
// sent, not when more input comes), a single turn of the loop, waits on a
// condition, dialling, standard output that notices its reader has gone, and
// the one line per failure.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "zmtp/zmtp.hpp"

namespace tap {

using Clock = std::chrono::steady_clock;

// Set by Ctrl+C and SIGTERM; the loops look at it at least every kSlice.
extern volatile std::sig_atomic_t stop_requested;
inline constexpr std::chrono::milliseconds kSlice{100};

void catch_stop_signals();

// "quorvel-tap: <text>" on standard error, in one write.
void error_line(std::string_view text);
// The same, and the status for an error (1).
int fail(std::string_view text);

// Runs the layer's loop until `done` holds (checked after every event) or
// `deadline` passes; whether `done` holds.
bool run_until(const std::function<bool()>& done, Clock::time_point deadline);
// Runs what is ready in the layer's loop now (written messages, arrived
// bytes), without waiting for anything more.
void turn();

// Standard input as a stream buffer. When it has nothing buffered, it runs
// the layer's loop until a read of it has completed, so that everything sent
// so far goes out meanwhile. `keep_waiting` is
// asked after every event: once false, the input ends there.
namespace platform {
class Stdin;
}

class LoopInput : public std::streambuf {
 public:
  explicit LoopInput(std::function<bool()> keep_waiting);
  ~LoopInput() override;

 protected:
  int_type underflow() override;

 private:
  std::unique_ptr<platform::Stdin> input_;
  std::function<bool()> keep_waiting_;
  std::array<char, 64 * 1024> buffer_;
};

// Standard output, written whole per message so that a reader at the other
// end of a pipe sees each message as soon as it came. A reader that has gone
// away (`quorvel-tap sub | head -1`) ends the tap quietly and successfully.
class Output {
 public:
  // False once writing has failed; `status` then says how to exit.
  bool write(std::string_view bytes);
  // Whether the reader of a pipe (or a terminal) has gone, looked at no more
  // than every kSlice; a command that writes only now and then asks this
  // while it waits.
  bool gone();
  int status() const { return status_; }

 private:
  int status_ = 0;
  Clock::time_point last_look_{};
};

// Dials `address` on `socket` and runs the loop until the first attempt has
// joined or failed (the layer dials in its loop); how it went.
zmtp::Status dial(zmtp::Socket& socket, const std::string& address);

// Dials `address` on `socket`. With `wait`, a first attempt that fails
// (nobody listening yet, no route, a peer that answers oddly while it
// starts) is made again with the layer's redial pauses until `wait` has
// passed; an attempt that has had no answer by then ends the tap with status
// 1 and the line "no answer from ADDRESS before --wait ran out".
zmtp::Status connect_waiting(zmtp::Socket& socket, const std::string& address,
                             std::optional<std::chrono::milliseconds> wait);

}  // namespace tap
