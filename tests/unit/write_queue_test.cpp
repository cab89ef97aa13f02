// A connection's write queue without a socket: runs queued in order, a run
// extended only by the bytes right after it in the same memory, gathers of
// at most 64 buffers and 512 KiB that a short write takes up from where it
// stopped, messages counted written only once their last byte is, and the
// ring's order kept as it grows and wraps.
#include "zmtp/transport/write_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zmtp/codec/message.hpp"

namespace {

using zmtp::WireMessage;
using zmtp::WireRef;
using zmtp::WriteQueue;

// A block of `size` bytes, byte i holding i % 251.
WireRef block(std::size_t size) {
  std::uint8_t* bytes = nullptr;
  WireRef owner = WireMessage::buffer(size, bytes);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return owner;
}

std::span<const std::uint8_t> slice(const WireRef& owner, std::size_t at, std::size_t size) {
  return owner->bytes().subspan(at, size);
}

// What the queue's next gather writes, as bytes.
std::string gathered(WriteQueue& queue) {
  std::string out;
  for (const auto& buffer : queue.gather())
    out.append(static_cast<const char*>(buffer.data()), buffer.size());
  return out;
}

TEST(WriteQueue, ExtendsARunOnlyWithTheBytesRightAfterItInTheSameMemory) {
  const WireRef a = block(100), b = block(100);
  struct Case {
    const char* name;
    std::span<const std::uint8_t> next;
    bool reply_first;
    bool extends;
  };
  const Case cases[] = {
      {"right after, same memory", slice(a, 10, 10), false, true},
      {"a gap", slice(a, 11, 10), false, false},
      {"before it", slice(a, 0, 10), false, false},
      {"other memory", slice(b, 10, 10), false, false},
      {"after a reply", slice(a, 10, 10), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteQueue queue;
    queue.push(a, slice(a, 0, 10), 1, c.reply_first);
    const WireRef& owner =
        c.next.data() >= b->bytes().data() && c.next.data() < b->bytes().data() + b->bytes().size()
            ? b
            : a;
    EXPECT_EQ(queue.extend(owner, c.next, 1), c.extends);
    EXPECT_EQ(queue.runs(), 1u);
    EXPECT_EQ(queue.queued_messages(), c.extends ? 2u : 1u);
  }
}

TEST(WriteQueue, AShortWriteIsTakenUpWhereItStoppedAndMessagesCountOnceWhole) {
  const WireRef owner = block(3000);
  WriteQueue queue;
  queue.push(owner, slice(owner, 0, 1000), 2, false);
  const WireRef pong = block(10);
  queue.push(pong, pong->bytes(), 1, true);  // a reply between them
  ASSERT_FALSE(queue.extend(owner, slice(owner, 1000, 2000), 3));
  queue.push(owner, slice(owner, 1000, 2000), 3, false);
  const std::string whole = gathered(queue);
  ASSERT_EQ(whole.size(), 3010u);
  EXPECT_EQ(queue.unwritten_replies(), 1u);

  std::string written;
  const std::size_t steps[] = {1, 998, 1, 5, 5, 1, 1999};
  const std::uint64_t messages_after[] = {0, 0, 2, 2, 3, 3, 6};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    written += gathered(queue).substr(0, steps[i]);
    queue.took(steps[i]);
    EXPECT_EQ(queue.written_messages(), messages_after[i]);
  }
  EXPECT_EQ(written, whole);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.unwritten_bytes(), 0u);
  EXPECT_EQ(queue.unwritten_replies(), 0u);
}

TEST(WriteQueue, AGatherHoldsAtMost64BuffersAndHalfAMebibyte) {
  struct Case {
    std::size_t runs, run_size, buffers, bytes;
  };
  const Case cases[] = {
      {65, 100, 64, 6400},
      {3, 300 * 1024, 2, 512 * 1024},
      {1, 2 * 1024 * 1024, 1, 512 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.runs) + " runs of " + std::to_string(c.run_size));
    WriteQueue queue;
    std::vector<WireRef> owners;
    for (std::size_t i = 0; i < c.runs; ++i) {
      owners.push_back(block(c.run_size));
      queue.push(owners.back(), owners.back()->bytes(), 1, false);
    }
    EXPECT_EQ(queue.gather().size(), c.buffers);
    EXPECT_EQ(queue.gathered_bytes(), c.bytes);
    // Once it is written, the next gather starts right where it ended.
    queue.took(c.bytes);
    const std::size_t left = c.runs * c.run_size - c.bytes;
    if (left > 0) {
      EXPECT_EQ(static_cast<std::uint8_t>(gathered(queue).front()), c.bytes % c.run_size % 251);
    }
  }
}

TEST(WriteQueue, KeepsItsOrderAsItGrowsAndWraps) {
  WriteQueue queue;
  std::vector<WireRef> owners;
  std::string expected;
  std::size_t next = 0;
  // Queued three at a time and written two at a time: the ring wraps while
  // it grows.
  const auto push = [&] {
    std::uint8_t* bytes = nullptr;
    owners.push_back(WireMessage::buffer(1, bytes));
    bytes[0] = static_cast<std::uint8_t>('a' + next++ % 26);
    expected += static_cast<char>(bytes[0]);
    queue.push(owners.back(), owners.back()->bytes(), 1, false);
  };
  std::string written;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 3; ++i) push();
    written += gathered(queue).substr(0, 2);
    queue.took(2);
  }
  while (!queue.empty()) {
    written += gathered(queue);
    queue.took(queue.gathered_bytes());
  }
  EXPECT_EQ(written, expected);
  EXPECT_EQ(queue.written_messages(), 600u);
}

TEST(WriteQueue, KeepsOnlyWhatTheLastGatherPointsInto) {
  WriteQueue queue;
  std::vector<WireRef> owners;
  for (int i = 0; i < 100; ++i) {
    owners.push_back(block(10));
    queue.push(owners.back(), owners.back()->bytes(), 1, i % 2 == 0);
  }
  ASSERT_EQ(queue.gather().size(), 64u);
  queue.keep_gathered();
  EXPECT_EQ(queue.runs(), 64u);
  EXPECT_EQ(queue.unwritten_replies(), 32u);
  EXPECT_EQ(queue.unwritten_bytes(), 64 * (10 + WriteQueue::kRunOverhead));
  // What was let go is no longer held by the queue.
  EXPECT_TRUE(owners.back().unique());
  EXPECT_FALSE(owners.front().unique());
}

}  // namespace
