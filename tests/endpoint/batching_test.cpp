// Writes held back while a reader hands on a burst: they go out as soon as a
// reader has handed on what it held, even while another reader still holds
// input. With several busy masters the readers may never all let go at once.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <future>

#include "zmtp/io_thread.hpp"
#include "zmtp/write_batching.hpp"

namespace {

using namespace std::chrono_literals;

// Runs `task` on the I/O thread, where the batching state lives, and waits.
template <class Task>
void on_io_thread(Task task) {
  std::promise<void> done;
  asio::post(zmtp::io_context(), [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(WriteBatching, HeldWritesGoOutWhenAnyReaderLetsGo) {
  zmtp::InputHold first, second;
  std::promise<void> flushed;
  on_io_thread([&] {
    first.hold();
    second.hold();
    zmtp::flush_after_input([&] { flushed.set_value(); });
  });
  on_io_thread([&] { first.release(); });
  EXPECT_EQ(flushed.get_future().wait_for(10s), std::future_status::ready);
  on_io_thread([&] { second.release(); });
  on_io_thread([] {});  // runs after any flush posted meanwhile
}

}  // namespace
