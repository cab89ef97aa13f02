// The tap's waits. Each runs the messaging layer's loop in slices of at most
// kSlice, so that Ctrl+C (which the loop's own wait does not see) ends it
// promptly, but for the wait for a dial's first attempt, which lasts as long
// as the attempt. Standard input is read through the loop (platform.hpp says
// how on each system). This is the one file that reaches the layer's loop.
#include "tap/loop.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "tap/options.hpp"
#include "tap/platform.hpp"
#include "zmtp/zmtp.hpp"

namespace tap {

volatile std::sig_atomic_t stop_requested = 0;

asio::io_context& loop_context() {
  return zmtp::io_context();
}

// Ctrl+C and SIGTERM end the loops at their next look instead of the process
// at once, so that `stats` can write its summary and `pub` its last messages.
void catch_stop_signals() {
  platform::catch_stop(stop_requested);
}

void error_line(std::string_view text) {
  std::string line = "quorvel-tap: ";
  line.append(text).append("\n");
  platform::write_error(line);
}

int fail(std::string_view text) {
  error_line(text);
  return 1;
}

bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (stop_requested || Clock::now() >= deadline) return false;
    const auto slice_end = std::min(deadline, Clock::now() + kSlice);
    if (zmtp::run_until(done, slice_end)) return true;
  }
}

void turn() {
  // Handlers already queued, and the system's events of this moment, run
  // before the marker does.
  bool reached = false;
  asio::post(zmtp::io_context(), [&reached] { reached = true; });
  (void)zmtp::run_until([&reached] { return reached; }, Clock::time_point::max());
}

LoopInput::LoopInput(std::function<bool()> keep_waiting)
    : input_(std::make_unique<platform::Stdin>()), keep_waiting_(std::move(keep_waiting)) {}

LoopInput::~LoopInput() = default;

LoopInput::int_type LoopInput::underflow() {
  // What was sent from the input read so far goes out before the wait.
  turn();
  input_->start(buffer_.size());
  run_until([&] { return input_->done() || !keep_waiting_(); }, Clock::time_point::max());
  if (!input_->done()) {
    // The loop must not run on to the read's completion: what it would run
    // meanwhile (a line about the lost peer, say) is no longer wanted.
    input_->abandon();
    return traits_type::eof();
  }
  if (!keep_waiting_()) return traits_type::eof();
  const std::size_t got = input_->take(buffer_.data());
  if (got == 0) return traits_type::eof();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
  return traits_type::to_int_type(buffer_[0]);
}

bool Output::write(std::string_view bytes) {
  const auto written = platform::write_out(bytes);
  if (written.ok) return true;
  status_ = written.reader_gone ? 0 : fail("cannot write standard output: " + written.error);
  return false;
}

bool Output::gone() {
  const auto now = Clock::now();
  if (now - last_look_ < kSlice) return false;
  last_look_ = now;
  return platform::out_reader_gone();
}

zmtp::Status dial(zmtp::Socket& socket, const std::string& address) {
  if (auto started = socket.connect(address); !started) return started;
  // As long as the attempt takes: it is bounded by the layer's handshake
  // limit, and Ctrl+C is seen once it is over.
  (void)zmtp::run_until([&] { return socket.first_attempt().has_value(); },
                        Clock::time_point::max());
  return *socket.first_attempt();
}

zmtp::Status connect_waiting(zmtp::Socket& socket, const std::string& address,
                             std::optional<std::chrono::milliseconds> wait) {
  const auto deadline = Clock::now() + wait.value_or(std::chrono::milliseconds(0));
  // One attempt at a host that does not answer lasts as long as the layer's
  // handshake limit (10 s), and the layer's loop holds the tap meanwhile: an
  // attempt still going at the deadline ends the tap from inside that wait,
  // as --wait says. Between attempts the last failure is the answer.
  auto attempting = std::make_shared<bool>(false);
  std::optional<asio::steady_timer> give_up;
  if (wait) {
    give_up.emplace(zmtp::io_context(), deadline);
    give_up->async_wait([address, attempting](const std::error_code& cancelled) {
      if (cancelled || !*attempting) return;
      error_line("no answer from " + zmtp::quote(address) + " before --wait ran out");
      platform::end_now(kExitError);
    });
  }
  for (;;) {
    *attempting = true;
    auto connected = dial(socket, address);
    *attempting = false;
    if (connected) return connected;
    // A target that is starting or restarting may refuse, close or answer
    // oddly for a moment: whatever failed is tried again until the deadline.
    if (!wait || stop_requested || Clock::now() >= deadline) return connected;
    run_until([] { return false; }, std::min(deadline, Clock::now() + zmtp::redial_pause()));
    if (stop_requested || Clock::now() >= deadline) return connected;
  }
}

}  // namespace tap
