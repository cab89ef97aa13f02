#include "zmtp/codec/frame.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace zmtp {
namespace {
// Room reserved for a body before its bytes arrive. Enough for any trade
// message in one go; a larger frame grows as its bytes come in.
constexpr std::uint64_t kInitialBodyReserve = 64 * 1024;
// The assembly buffer is kept between messages so that a stream of trade
// messages allocates nothing but the messages themselves; after a message
// larger than this it is let go, so that one huge message does not pin its
// size for the life of the connection.
constexpr std::size_t kKeptAssemblyCapacity = 64 * 1024;
}  // namespace

std::size_t MessageDecoder::feed(std::span<const std::uint8_t> input) {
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
        if (!dropping_)
          building_.insert(building_.end(), input.data() + used, input.data() + used + take);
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
  if (!keep_within_bounds(kMaxHeaderSize)) return;
  if (dropping_) {
    if (body_size_ == 0) {
      piece_ = Piece::header;
      header_have_ = 0;
      if (!more) state_ = State::complete;
    }
    return;
  }
  if (flags & kFlagCommand) command_ = true;
  std::uint8_t header[kMaxHeaderSize];
  auto header_size = encode_frame_header(more ? kFlagMore : 0, body_size_, header);
  auto& bytes = building_;
  // Grow geometrically: reserving exactly what each frame needs would copy
  // the whole message again for every frame of a many-frame message.
  const std::size_t needed = bytes.size() + header_size + std::min(body_size_, kInitialBodyReserve);
  if (needed > bytes.capacity()) bytes.reserve(std::max(needed, 2 * bytes.capacity()));
  bytes.insert(bytes.end(), header, header + header_size);
  if (body_size_ == 0) {
    piece_ = Piece::header;
    header_have_ = 0;
    if (!more) state_ = State::complete;
  }
}

bool MessageDecoder::keep_within_bounds(std::uint64_t more) {
  if (dropping_) return true;
  const std::uint64_t size = building_.size() + more;
  if (!maybe_subscription_ && size > drop_limit_) {
    dropping_ = true;
    building_.clear();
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
  if (!std::exchange(dropping_, false))
    message = Message(WireMessage::copy(building_, frames, command));
  building_.clear();
  if (building_.capacity() > kKeptAssemblyCapacity) building_ = {};
  return message;
}

Error MessageDecoder::end_of_stream() const {
  const bool inside_piece = piece_ == Piece::body ? body_have_ > 0 : header_have_ > 0;
  // A long frame's header is complete at 2 bytes; the next piece starts empty.
  if (piece_ == Piece::long_size && header_have_ == 2) return errors::eof();
  return inside_piece ? errors::unexpected_eof() : errors::eof();
}

}  // namespace zmtp
