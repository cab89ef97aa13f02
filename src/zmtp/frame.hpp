// Incremental decoder of ZMTP 3.0 frames into messages. It is fed whatever
// bytes the network delivered, in chunks of any size, and gives the same
// result whether a message arrives in one piece or byte by byte. Each frame is
// read in up to three pieces (the two header bytes, the seven further size
// bytes of a long frame, the body); where the stream ends relative to those
// pieces decides between "EOF" and "unexpected EOF". A frame's storage grows
// only with the bytes actually received, whatever size its header announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zmtp/error.hpp"
#include "zmtp/message.hpp"

namespace zmtp {

class MessageDecoder {
 public:
  enum class State { partial, complete, failed };

  // Consumes bytes from `input` until one message is complete, the stream is
  // found broken, or the input is used up; returns how many were consumed.
  std::size_t feed(std::span<const std::uint8_t> input);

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

  void start_body();

  State state_ = State::partial;
  Piece piece_ = Piece::header;
  std::uint8_t header_[9] = {};
  std::size_t header_have_ = 0;
  std::uint64_t body_size_ = 0;
  std::uint64_t body_have_ = 0;
  std::shared_ptr<WireMessage> building_;
  std::optional<Error> error_;
};

}  // namespace zmtp
