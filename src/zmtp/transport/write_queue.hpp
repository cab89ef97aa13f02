// A connection's write queue, without its socket: runs of bytes queued whole
// (a message, or consecutive messages of one batch in memory they share), in
// order; what to write next, as one gather of a few large buffers; and what
// a write took, from where the last one stopped, so that two messages never
// interleave. It grows to the longest queue seen and keeps that room when it
// empties (up to a bound), so that queueing allocates nothing in a steady
// stream, bursts included.
#pragma once

#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zmtp/codec/message.hpp"

namespace zmtp {

class WriteQueue {
 public:
  // Asio writes at most this many buffers per system call anyway.
  static constexpr std::size_t kMaxGather = 64;
  // A write offers the kernel at most this much: as much as a socket buffer
  // takes at once on a fast link, so that a burst leaves in a few large
  // writes while no single one holds the loop for long.
  static constexpr std::size_t kMaxWriteBytes = 512 * 1024;
  // What a queued run keeps in memory beside its bytes: its place in the
  // queue. The bounds on a slow peer are bounds on memory.
  static constexpr std::size_t kRunOverhead = sizeof(void*) * 5;

  // Queues `bytes`, `messages` whole messages inside the memory `owner`
  // keeps alive, as a run of its own.
  void push(WireRef owner, std::span<const std::uint8_t> bytes, std::uint32_t messages, bool reply);
  // Bytes that continue the last run (in the same memory, right after it,
  // and no reply) extend it; false, and nothing queued, if they do not.
  bool extend(const WireRef& owner, std::span<const std::uint8_t> bytes, std::uint32_t messages) {
    if (count_ == 0) return false;
    Run& last = at(count_ - 1);
    if (last.reply || last.owner != owner || last.data + last.size != bytes.data()) return false;
    last.size += bytes.size();
    last.messages += messages;
    unwritten_ += bytes.size();
    queued_messages_ += messages;
    return true;
  }

  // The next write, from where the last one stopped: at most kMaxGather
  // buffers and kMaxWriteBytes, one buffer per run from the front. Stays as
  // it is until the next gather(), so a write in flight may point into it.
  std::span<const asio::const_buffer> gather();
  // The bytes of the last gather.
  std::size_t gathered_bytes() const noexcept { return gathered_; }
  // `written` bytes from the front went out.
  void took(std::size_t written);
  // On close with a write in flight: only the runs the last gather points
  // into stay.
  void keep_gathered();
  // Everything goes, the room for it too: the connection is ending.
  void clear();

  bool empty() const noexcept { return count_ == 0; }
  std::size_t runs() const noexcept { return count_; }
  // Memory held by what is queued and not yet written, its bookkeeping
  // included.
  std::size_t unwritten_bytes() const noexcept { return unwritten_; }
  std::size_t unwritten_replies() const noexcept { return unwritten_replies_; }
  // Whole messages queued and written so far, replies included.
  std::uint64_t queued_messages() const noexcept { return queued_messages_; }
  std::uint64_t written_messages() const noexcept { return written_messages_; }

 private:
  struct Run {
    WireRef owner;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t messages = 0;  // whole messages that end in it
    bool reply = false;
  };
  Run& at(std::size_t i) noexcept { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  const Run& at(std::size_t i) const noexcept { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  void let_go(Run& run) noexcept;

  // A ring whose size is a power of two.
  std::vector<Run> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t front_written_ = 0;  // bytes of the first run already sent
  std::vector<asio::const_buffer> gather_;
  std::size_t gathered_ = 0;
  std::size_t unwritten_ = 0;
  std::size_t unwritten_replies_ = 0;
  std::uint64_t queued_messages_ = 0;
  std::uint64_t written_messages_ = 0;
};

}  // namespace zmtp
