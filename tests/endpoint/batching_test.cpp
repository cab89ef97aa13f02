// Writes held back while a reader hands on a burst: they go out as soon as a
// reader has handed on what it held, even while another reader still holds
// input. With several busy masters the readers may never all let go at once.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "zmtp/transport/write_batching.hpp"

namespace {

TEST(WriteBatching, HeldWritesGoOutWhenAnyReaderLetsGo) {
  asio::io_context io;
  zmtp::WriteBatching batching(io);
  zmtp::InputHold first(batching), second(batching);
  struct Writer : zmtp::HeldWrite {
    int written = 0;
    void write_held() override { ++written; }
  };
  auto writer = std::make_shared<Writer>();
  int& flushed = writer->written;
  // Runs what was posted; the context stops whenever it runs out of work.
  auto run_posted = [&] {
    io.restart();
    io.poll();
  };
  first.hold();
  second.hold();
  batching.flush_after_input(writer);
  run_posted();
  EXPECT_EQ(flushed, 0) << "went out while every reader held input";
  first.release();
  run_posted();
  EXPECT_EQ(flushed, 1);
  EXPECT_TRUE(batching.input_held());
  second.release();
  run_posted();
  EXPECT_EQ(flushed, 1);
  EXPECT_FALSE(batching.input_held());
}

}  // namespace
