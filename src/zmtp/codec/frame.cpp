#include "zmtp/codec/frame.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "zmtp/codec/message_pool.hpp"
#include "zmtp/codec/pages.hpp"

namespace zmtp {
namespace {
// Where the wire form starts in an assembly block: room for the
// WireMessage's own fields, so that the block can become the message.
constexpr std::size_t kAssemblyOffset = sizeof(WireMessage);
// Room reserved for a body before its bytes arrive. Enough for any trade
// message in one go; a larger frame grows as its bytes come in.
constexpr std::uint64_t kInitialBodyReserve = 64 * 1024;
// The assembly block is kept between messages so that messages split
// between two reads allocate nothing but their pooled block; a message
// larger than this leaves in its assembly block, as the message itself.
constexpr std::size_t kKeptAssemblyCapacity = 64 * 1024;
}  // namespace

MessageDecoder::Assembly::~Assembly() {
  if (mapped)
    page_source().unmap(block, kAssemblyOffset + capacity);
  else
    std::free(block);
}

void MessageDecoder::release_assembly() noexcept {
  if (building_.mapped)
    page_source().unmap(building_.block, kAssemblyOffset + building_.capacity);
  else
    std::free(building_.block);
  building_.block = nullptr;
  building_.capacity = 0;
  building_.mapped = false;
}

void MessageDecoder::reserve(std::size_t size) {
  if (size <= building_.capacity) return;
  // Grow geometrically: reserving exactly what each frame needs would
  // reallocate once per frame of a many-frame message.
  const std::size_t capacity = std::max(size, 2 * building_.capacity);
  const std::size_t had = kAssemblyOffset + building_.capacity;
  const std::size_t wanted = kAssemblyOffset + capacity;
  void* grown = nullptr;
  if (building_.mapped) {
    grown = page_source().grow(building_.block, had, wanted);
  } else if (wanted > message_pool::kLargestPooled) {
    grown = page_source().map(wanted);
    if (grown && building_.block) {
      std::memcpy(static_cast<std::uint8_t*>(grown) + kAssemblyOffset,
                  building_.block + kAssemblyOffset, building_.size);
      std::free(building_.block);
    }
    if (grown) building_.mapped = true;
  } else {
    grown = std::realloc(building_.block, wanted);
  }
  if (!grown) throw std::bad_alloc();
  building_.block = static_cast<std::uint8_t*>(grown);
  building_.capacity = capacity;
}

void MessageDecoder::append(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return;
  reserve(building_.size + size);
  std::memcpy(building_.block + kAssemblyOffset + building_.size, bytes, size);
  building_.size += size;
}

std::size_t MessageDecoder::decode_whole(std::span<const std::uint8_t> input, const WireRef& buffer,
                                         Message& into) {
  // The same bounds, in the same order, as the piecewise path checks them;
  // anything that would touch one is left to that path.
  std::size_t at = 0, size = 0, frames = 0;
  bool command = false, maybe_subscription = true;
  bool canonical = true;  // every header as this side would write it
  const auto within = [&](std::uint64_t total) {
    return (maybe_subscription || total <= drop_limit_) && total <= size_limit_;
  };
  for (;;) {
    if (input.size() - at < kShortHeaderSize) return 0;
    const std::uint8_t flags = input[at];
    const std::size_t header = frame_header_size(flags);
    if (input.size() - at < header) return 0;
    const std::uint64_t body = decode_frame_size(input.subspan(at, header));
    if (body > input.size() - at - header) return 0;  // not all here (or overflow)
    if (++frames > 1 || (flags & kFlagMore)) maybe_subscription = false;
    size += canonical_header_size(body);
    if (!within(size)) return 0;
    if (body > 0) {
      if (frames == 1 && input[at + header] > 1) maybe_subscription = false;
      if (!within(std::uint64_t{size} + body)) return 0;
      size += body;
    }
    if (flags & kFlagCommand) command = true;
    if ((flags & ~kFlagMore) != (body > 255 ? kFlagLong : 0)) canonical = false;
    at += header + body;
    if (!(flags & kFlagMore)) break;
  }
  if (canonical && buffer) {
    into.assign_slice(buffer, input.first(at), frames);
    return at;
  }
  into = Message(WireMessage::make(size, frames, command, [&](std::span<std::uint8_t> out) {
    std::uint8_t* to = out.data();
    for (std::size_t from = 0; from < at;) {
      const std::uint8_t flags = input[from];
      const std::size_t header = frame_header_size(flags);
      const std::uint64_t body = decode_frame_size(input.subspan(from, header));
      to += encode_frame_header(flags & kFlagMore, body, to);
      if (body > 0) std::memcpy(to, input.data() + from + header, body);
      to += body;
      from += header + body;
    }
  }));
  return at;
}

std::size_t MessageDecoder::feed_pieces(std::span<const std::uint8_t> input) {
  if (state_ != State::partial) return 0;
  std::size_t used = 0;
  while (used < input.size()) {
    switch (piece_) {
      case Piece::header:
      case Piece::long_size: {
        const std::size_t want = piece_ == Piece::header ? kShortHeaderSize : kMaxHeaderSize;
        const std::size_t take = std::min(want - header_have_, input.size() - used);
        std::copy_n(input.data() + used, take, header_ + header_have_);
        header_have_ += take;
        used += take;
        if (header_have_ < want) break;
        if (piece_ == Piece::header && (header_[0] & kFlagLong)) {
          piece_ = Piece::long_size;
          break;
        }
        body_size_ = decode_frame_size(std::span(header_, want));
        if (piece_ == Piece::long_size) {
          if (body_size_ >> 63) {
            state_ = State::failed;
            error_ = errors::overflow();
            return used;
          }
        }
        start_body();
        if (state_ != State::partial) return used;
        break;
      }
      case Piece::body: {
        const std::uint64_t take =
            std::min<std::uint64_t>(body_size_ - body_have_, input.size() - used);
        if (frames_seen_ == 1 && body_have_ == 0 && take > 0 && input[used] > 1)
          maybe_subscription_ = false;
        if (!keep_within_bounds(take)) return used;
        if (!dropping_) append(input.data() + used, take);
        body_have_ += take;
        used += take;
        if (body_have_ == body_size_) {
          piece_ = Piece::header;
          header_have_ = 0;
          if (!(header_[0] & kFlagMore)) {
            state_ = State::complete;
            return used;
          }
        }
        break;
      }
    }
  }
  // A header that completed with an empty body may have finished the message.
  return used;
}

// Writes the frame's canonical header and moves on to its body; a frame with
// an empty body is finished at once.
void MessageDecoder::start_body() {
  const std::uint8_t flags = header_[0];
  const bool more = flags & kFlagMore;
  body_have_ = 0;
  piece_ = Piece::body;
  if (++frames_seen_ > 1 || more) maybe_subscription_ = false;
  // The bounds count the header this frame is kept with, whatever form it
  // arrived in, so that a message of exactly a bound's size is kept.
  std::uint8_t header[kMaxHeaderSize];
  const auto header_size = encode_frame_header(more ? kFlagMore : 0, body_size_, header);
  if (!keep_within_bounds(header_size)) return;
  if (dropping_) {
    if (body_size_ == 0) {
      piece_ = Piece::header;
      header_have_ = 0;
      if (!more) state_ = State::complete;
    }
    return;
  }
  if (flags & kFlagCommand) command_ = true;
  reserve(building_.size + header_size + std::min(body_size_, kInitialBodyReserve));
  append(header, header_size);
  if (body_size_ == 0) {
    piece_ = Piece::header;
    header_have_ = 0;
    if (!more) state_ = State::complete;
  }
}

bool MessageDecoder::keep_within_bounds(std::uint64_t more) {
  if (dropping_) return true;
  const std::uint64_t size = building_.size + more;
  if (!maybe_subscription_ && size > drop_limit_) {
    dropping_ = true;
    building_.size = 0;
    return true;
  }
  if (size <= size_limit_) return true;
  state_ = State::failed;
  error_ = errors::message_too_large(size_limit_);
  return false;
}

Message MessageDecoder::take_message() {
  assert(state_ == State::complete);
  state_ = State::partial;
  const std::size_t frames = std::exchange(frames_seen_, 0);
  const bool command = std::exchange(command_, false);
  maybe_subscription_ = true;
  Message message;
  const std::size_t size = std::exchange(building_.size, 0);
  if (!std::exchange(dropping_, false)) {
    if (size <= kKeptAssemblyCapacity) {
      message = Message(WireMessage::copy(
          std::span<const std::uint8_t>(building_.block + kAssemblyOffset, size), frames, command));
    } else {
      // The block becomes the message: no byte of it is copied again.
      void* block = std::exchange(building_.block, nullptr);
      const std::size_t had = kAssemblyOffset + std::exchange(building_.capacity, 0);
      std::uint8_t kind = message_pool::kUnpooled;
      if (std::exchange(building_.mapped, false)) {
        page_source().shrink(block, had, kAssemblyOffset + size);
        kind = message_pool::kMapped;
      } else if (void* fitted = std::realloc(block, kAssemblyOffset + size)) {
        block = fitted;
      }
      message = Message(WireMessage::adopt(block, kind, size, frames, command));
    }
  }
  if (building_.capacity > kKeptAssemblyCapacity) release_assembly();
  return message;
}

Error MessageDecoder::end_of_stream() const {
  const bool inside_piece = piece_ == Piece::body ? body_have_ > 0 : header_have_ > 0;
  // A long frame's header is complete at 2 bytes; the next piece starts empty.
  if (piece_ == Piece::long_size && header_have_ == 2) return errors::eof();
  return inside_piece ? errors::unexpected_eof() : errors::eof();
}

}  // namespace zmtp
