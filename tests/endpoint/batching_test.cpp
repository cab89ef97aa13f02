// Writes held back while a reader hands on a burst: they go out as soon as a
// reader has handed on what it held, even while another reader still holds
// input. With several busy masters the readers may never all let go at once.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "zmtp/transport/write_batching.hpp"

namespace {

TEST(WriteBatching, HeldWritesGoOutWhenAnyReaderLetsGo) {
  asio::io_context io;
  zmtp::WriteBatching::Room room;
  zmtp::WriteBatching batching(io, room);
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

// A fan-out: every writer held back goes out once, all in one turn of the
// loop; one that is due again while they write goes out at the next.
TEST(WriteBatching, ManyHeldWritesGoOutInOneTurn) {
  asio::io_context io;
  zmtp::WriteBatching::Room room;
  zmtp::WriteBatching batching(io, room);
  zmtp::InputHold reader(batching);
  struct Writer : zmtp::HeldWrite {
    zmtp::WriteBatching* batching = nullptr;
    int written = 0;
    bool again = false;
    void write_held() override {
      ++written;
      if (std::exchange(again, false)) batching->flush_after_input(self.lock());
    }
    std::weak_ptr<Writer> self;
  };
  std::vector<std::shared_ptr<Writer>> writers(100);
  for (auto& writer : writers) {
    writer = std::make_shared<Writer>();
    writer->batching = &batching;
    writer->self = writer;
  }
  writers.back()->again = true;
  reader.hold();
  for (const auto& writer : writers) batching.flush_after_input(writer);
  reader.release();
  io.restart();
  EXPECT_EQ(io.run_one(), 1u);
  for (const auto& writer : writers) EXPECT_EQ(writer->written, 1);
  io.restart();
  EXPECT_EQ(io.poll(), 1u);
  EXPECT_EQ(writers.back()->written, 2);
  EXPECT_EQ(writers.front()->written, 1);
}

}  // namespace
