#include "zmtp/codec/frame.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace zmtp {
namespace {
// Room reserved for a body before its bytes arrive. Enough for any trade
// message in one go; a larger frame grows as its bytes come in.
constexpr std::uint64_t kInitialBodyReserve = 64 * 1024;
// A trade message (a topic and a body of a hundred bytes or two) fits in the
// first allocation, so a message usually costs one buffer and no regrowth,
// without leaving much of it unused while it waits in write queues.
constexpr std::size_t kInitialMessageReserve = 256;
}  // namespace

std::size_t MessageDecoder::feed(std::span<const std::uint8_t> input) {
  if (state_ != State::partial) return 0;
  std::size_t used = 0;
  while (used < input.size()) {
    switch (piece_) {
      case Piece::header:
      case Piece::long_size: {
        const std::size_t want = piece_ == Piece::header ? 2 : 9;
        const std::size_t take = std::min(want - header_have_, input.size() - used);
        std::copy_n(input.data() + used, take, header_ + header_have_);
        header_have_ += take;
        used += take;
        if (header_have_ < want) break;
        if (piece_ == Piece::header && (header_[0] & kFlagLong)) {
          piece_ = Piece::long_size;
          break;
        }
        if (piece_ == Piece::header) {
          body_size_ = header_[1];
        } else {
          body_size_ = 0;
          for (int i = 1; i <= 8; ++i) body_size_ = (body_size_ << 8) | header_[i];
          if (body_size_ >> 63) {
            state_ = State::failed;
            error_ = errors::overflow();
            return used;
          }
        }
        start_body();
        if (state_ == State::complete) return used;
        break;
      }
      case Piece::body: {
        const std::uint64_t take =
            std::min<std::uint64_t>(body_size_ - body_have_, input.size() - used);
        if (frames_seen_ == 1 && body_have_ == 0 && take > 0 && input[used] > 1)
          maybe_subscription_ = false;
        maybe_drop(take);
        if (!dropping_)
          building_->bytes.insert(building_->bytes.end(), input.data() + used,
                                  input.data() + used + take);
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
  if (!building_) {
    building_ = std::make_shared<WireMessage>();
    building_->bytes.reserve(kInitialMessageReserve);
  }
  const std::uint8_t flags = header_[0];
  const bool more = flags & kFlagMore;
  body_have_ = 0;
  piece_ = Piece::body;
  if (++frames_seen_ > 1 || more) maybe_subscription_ = false;
  maybe_drop(9);
  if (dropping_) {
    if (body_size_ == 0) {
      piece_ = Piece::header;
      header_have_ = 0;
      if (!more) state_ = State::complete;
    }
    return;
  }
  if (flags & kFlagCommand) building_->command = true;
  std::uint8_t header[9];
  auto header_size = WireMessage::encode_header(more ? kFlagMore : 0, body_size_, header);
  auto& bytes = building_->bytes;
  // Grow geometrically: reserving exactly what each frame needs would copy
  // the whole message again for every frame of a many-frame message.
  const std::size_t needed = bytes.size() + header_size + std::min(body_size_, kInitialBodyReserve);
  if (needed > bytes.capacity()) bytes.reserve(std::max(needed, 2 * bytes.capacity()));
  bytes.insert(bytes.end(), header, header + header_size);
  ++building_->frame_count;
  if (body_size_ == 0) {
    piece_ = Piece::header;
    header_have_ = 0;
    if (!more) state_ = State::complete;
  }
}

void MessageDecoder::maybe_drop(std::uint64_t more) {
  if (dropping_ || maybe_subscription_ || building_->bytes.size() + more <= drop_limit_) return;
  dropping_ = true;
  building_ = std::make_shared<WireMessage>();  // lets the stored bytes go
}

Message MessageDecoder::take_message() {
  assert(state_ == State::complete);
  state_ = State::partial;
  frames_seen_ = 0;
  maybe_subscription_ = true;
  const bool dropped = std::exchange(dropping_, false);
  auto message = std::move(building_);
  return dropped ? Message() : Message(std::move(message));
}

Error MessageDecoder::end_of_stream() const {
  const bool inside_piece = piece_ == Piece::body ? body_have_ > 0 : header_have_ > 0;
  // A long frame's header is complete at 2 bytes; the next piece starts empty.
  if (piece_ == Piece::long_size && header_have_ == 2) return errors::eof();
  return inside_piece ? errors::unexpected_eof() : errors::eof();
}

}  // namespace zmtp
