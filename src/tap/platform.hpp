// What the tap needs from the operating system, one interface for POSIX
// (platform_posix.cpp) and Windows (platform_windows.cpp): the standard
// streams as a console program uses them (UTF-8 text on a console, bytes
// unchanged on a pipe or file, a reader that has gone), Ctrl+C, standard
// input read without stopping the messaging layer's loop, the local time with
// its offset, and bench's receiver processes with the pipes to them.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asio {
class io_context;
}

namespace tap {

// The messaging layer's event loop, which standard input is waited on
// through; loop.cpp is the one place that reaches it.
asio::io_context& loop_context();

namespace platform {

// Once, before anything is read or written: no line end is translated on any
// standard stream, and a write to a pipe whose reader has gone fails instead
// of ending the process.
void prepare_console();

// Ctrl+C (and SIGTERM, or the console's Ctrl+Break and close) sets `flag`
// instead of ending the process.
void catch_stop(volatile std::sig_atomic_t& flag);

// Ends the process with `status` once main's work is done. On Windows the
// process ends there and then: the C++ runtime's teardown of the layer's loop
// would wait for every overlapped operation to end, and a send that a peer
// which stopped reading never takes, or that Wine never reports as
// cancelled, would hold the process for ever; the system ends them with the
// process. Elsewhere it returns `status` for main to return.
int finish(int status);
// Ends the process with `status` there and then, from anywhere, its standard
// streams flushed: for a wait that the layer's loop holds and the tap has
// given up on.
[[noreturn]] void end_now(int status);

// A whole line on standard error in one write; dropped if it cannot be written.
void write_error(std::string_view line);

// Writes all of `bytes` to standard output: on an interactive console as
// characters (the bytes are UTF-8), anywhere else unchanged.
struct Written {
  bool ok = true;
  bool reader_gone = false;  // a pipe whose reader has gone
  std::string error;         // otherwise, why it failed
};
Written write_out(std::string_view bytes);
// Whether standard output is a pipe whose reader has gone (or a terminal that
// has hung up), found without writing anything to it.
bool out_reader_gone();

// Standard input, read through the layer's loop: start() begins a read,
// done() (asked after the loop's events) says whether it has completed, and
// take() gives what it read, nothing at the end of the input. A read that is
// not taken may be left pending; the input is not read again after that.
class Stdin {
 public:
  Stdin();
  ~Stdin();
  Stdin(const Stdin&) = delete;
  Stdin& operator=(const Stdin&) = delete;

  void start(std::size_t size);
  bool done() const;
  // Copies what the read gave into `buffer` (at most the size given to
  // start); 0 at the end of the input or on an error.
  std::size_t take(char* buffer);
  // Gives up a read that has not completed.
  void abandon();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `when` in the local time zone, and that zone's offset from UTC then.
struct LocalTime {
  std::tm fields{};
  std::chrono::seconds offset{0};
};
LocalTime local_time(std::time_t when);

// This process's id, for telling runs apart.
std::uint64_t process_id();

// A pipe end: a descriptor, or a HANDLE.
using Channel = std::intptr_t;
inline constexpr Channel kNoChannel = -1;

// A receiver process of bench as its parent holds it: the pipe that tells it
// everything was sent (closed then) and the pipe of its reports.
struct Receiver {
  std::intptr_t process = -1;
  Channel control = kNoChannel;  // the parent's writing end
  Channel report = kNoChannel;   // the parent's reading end
};

// The receiver's own body: its reading end of the control pipe and its
// writing end of the report pipe; returns the receiver's exit status.
using ReceiverBody = std::function<int(Channel control, Channel report)>;

// Starts the receiver of address `index`. On POSIX it is forked and runs
// `body`; on Windows it is the same program started again with the same
// arguments, which finds itself through receiver_role() and runs the body
// there, its control pipe on standard input and its report pipe on standard
// output.
std::optional<Receiver> start_receiver(std::size_t index, const std::string& run,
                                       const ReceiverBody& body);

// In a receiver started again (Windows): its address index and run, and the
// pipes, else nothing.
struct ReceiverRole {
  std::size_t index = 0;
  std::string run;
  Channel control = kNoChannel;
  Channel report = kNoChannel;
};
std::optional<ReceiverRole> receiver_role();

// Whether the writing end of `control` has been closed (the receiver side;
// never waits).
bool closed_by_writer(Channel control);
void write_all(Channel channel, std::string_view text);
// Waits at most `wait` until one of `reports` has something to read (or has
// ended); for each, whether reading it now does not wait.
std::vector<bool> wait_readable(std::span<const Channel> reports, std::chrono::milliseconds wait);
// What `channel` holds now, at most `size` bytes; 0 once it has ended.
std::size_t read_some(Channel channel, char* buffer, std::size_t size);
void close_channel(Channel& channel);
// Waits for the receiver to end and lets go of it.
void reap(Receiver& receiver);

}  // namespace platform
}  // namespace tap
