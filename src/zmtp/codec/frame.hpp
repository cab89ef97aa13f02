// Incremental decoder of ZMTP 3.0 frames into messages. It is fed whatever
// bytes the network delivered, in chunks of any size, and gives the same
// result whether a message arrives in one piece or byte by byte. Each frame is
// read in up to three pieces (the two header bytes, the seven further size
// bytes of a long frame, the body); where the stream ends relative to those
// pieces decides between "EOF" and "unexpected EOF".
//
// A message whose bytes are all in the input at hand (the common case: many
// small messages per read) is, when its headers are already in the
// canonical form, a slice of the buffer the input lies in; otherwise it is
// copied once, straight into its WireMessage.
// One that arrives over several inputs is assembled in the decoder's own
// block, which grows only with the bytes actually received, whatever size a
// header announced, and is let grow in place (realloc: for large blocks the
// system moves pages rather than bytes), so what was received is not copied
// again; a large message then becomes its WireMessage in that very block,
// while a small one is copied out and the block kept for the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "zmtp/codec/error.hpp"
#include "zmtp/codec/frame_header.hpp"
#include "zmtp/codec/message.hpp"

namespace zmtp {

class MessageDecoder {
 public:
  enum class State { partial, complete, failed };

  // The common case, a message whose bytes are all in `input` while no
  // message is part-way: decodes it straight into `into` and returns how
  // many bytes it took, the decoder left ready for the next. `buffer` keeps
  // the input's bytes alive and unchanged: a message already in the
  // canonical form is then a slice of them instead of a copy. 0, with
  // nothing consumed and `into` untouched, when it is not all there or would
  // touch a bound: feed_pieces() then takes the input.
  std::size_t feed_whole(std::span<const std::uint8_t> input, const WireRef& buffer, Message& into);
  // The other case, frame by frame through the decoder's own block:
  // consumes bytes from `input` until one message is complete (state()
  // complete, take_message()), the stream is found broken, or the input is
  // used up; returns how many were consumed.
  std::size_t feed_pieces(std::span<const std::uint8_t> input);

  // Subscribers may send anything besides their subscriptions, and none of it
  // is used. Messages that cannot be subscriptions (more than one frame, or a
  // first byte other than 0x00 and 0x01) are then kept only up to `limit`
  // bytes; past that their bytes are read and dropped, and take_message()
  // yields a message without frames. Subscriptions are always kept whole.
  void drop_non_subscriptions_beyond(std::size_t limit) noexcept { drop_limit_ = limit; }
  // A message that is kept may be at most `limit` bytes in its wire form: a
  // longer one fails the stream with "zmtp: message larger than <limit>
  // bytes" as soon as its bytes pass the limit, before they are stored.
  void limit_kept_size(std::size_t limit) noexcept { size_limit_ = limit; }

  State state() const noexcept { return state_; }
  // The finished message, after state() == complete; the decoder starts afresh.
  Message take_message();
  // Why decoding stopped, after state() == failed.
  const Error& error() const { return *error_; }
  // The failure a stream that ends here stands for: "EOF" where a piece was
  // due to begin, "unexpected EOF" inside a piece.
  Error end_of_stream() const;

 private:
  enum class Piece : std::uint8_t { header, long_size, body };

  bool between_messages() const noexcept {
    return piece_ == Piece::header && header_have_ == 0 && frames_seen_ == 0;
  }
  // The whole message at the start of `input`, decoded in one go into
  // `into`, whatever its headers: the bytes it took, or 0 (nothing
  // consumed) if it is not all there or would touch a bound, for the
  // piecewise path to take it.
  std::size_t decode_whole(std::span<const std::uint8_t> input, const WireRef& buffer,
                           Message& into);
  void start_body();
  // Appends to the message being assembled, growing its block.
  void append(const std::uint8_t* bytes, std::size_t size);
  void reserve(std::size_t size);
  // Before `more` bytes are stored: stops storing a message that can no
  // longer be a subscription and has grown past the drop limit, or fails one
  // that is kept and would pass the size limit. False once failed.
  bool keep_within_bounds(std::uint64_t more);
  // The assembly block goes back, whatever it is made of.
  void release_assembly() noexcept;

  State state_ = State::partial;
  Piece piece_ = Piece::header;
  std::uint8_t header_[kMaxHeaderSize] = {};
  std::size_t header_have_ = 0;
  std::uint64_t body_size_ = 0;
  std::uint64_t body_have_ = 0;
  // The message being assembled: its wire form from `kAssemblyOffset` of a
  // block, so that the block can become the WireMessage. The block is from
  // std::malloc while small and from the page source (pages.hpp) once larger
  // than the message pool's largest class, as the message it becomes would be.
  struct Assembly {
    Assembly() = default;
    Assembly(const Assembly&) = delete;
    Assembly& operator=(const Assembly&) = delete;
    ~Assembly();
    std::uint8_t* block = nullptr;
    std::size_t capacity = 0;  // bytes of wire form the block has room for
    std::size_t size = 0;
    bool mapped = false;
  };
  Assembly building_;
  std::size_t frames_seen_ = 0;  // of the message being read
  bool command_ = false;         // some frame of it carried COMMAND
  std::size_t drop_limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t size_limit_ = std::numeric_limits<std::size_t>::max();
  bool maybe_subscription_ = true;
  bool dropping_ = false;
  std::optional<Error> error_;
};

inline std::size_t MessageDecoder::feed_whole(std::span<const std::uint8_t> input,
                                              const WireRef& buffer, Message& into) {
  if (state_ != State::partial || !between_messages()) return 0;
  if (buffer) {
    // Most messages are a few short frames in the form this side writes
    // (flags 0 or MORE), well within the bounds: a slice of the buffer,
    // found with one look at each header.
    const std::size_t have = input.size();
    std::size_t at = 0, frames = 0;
    for (;;) {
      if (have - at < kShortHeaderSize) return 0;
      const std::uint8_t flags = input[at];
      if (flags > kFlagMore) break;  // long, or a command
      at += kShortHeaderSize + input[at + 1];
      if (at > have) return 0;
      ++frames;
      if (flags & kFlagMore) continue;
      // Within both bounds, whatever the message is; near one, it is left
      // to decode_whole().
      if (at > std::min(drop_limit_, size_limit_)) break;
      into.assign_slice(buffer, input.first(at), frames);
      return at;
    }
  }
  return decode_whole(input, buffer, into);
}

}  // namespace zmtp
