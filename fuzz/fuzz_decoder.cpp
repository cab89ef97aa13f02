// The incremental frame decoder. One input is one byte stream from a peer.
// It is decoded in one chunk, byte by byte and in chunks of sizes drawn from
// the input itself; each must give the messages, the failure or the
// end-of-stream text of a plain reading of the whole stream at once. Every
// message's wire form must be canonical: what we would encode for its frames,
// and unchanged when decoded again.
//
// The plain reading keeps its frames as views into the input, and each
// message's wire form is checked against them in one walk over its bytes:
// nothing is copied per message, so the run's time goes to the decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "models.hpp"
#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/message.hpp"

namespace {

using fuzz::Bytes;
using fuzz::Reading;
using zmtp::MessageDecoder;

// Walks `wire` as our encoding of `frames` states it: MORE on all but the
// last frame, COMMAND never, the short form up to 255 bytes, then the body.
bool is_canonical_wire(Bytes wire, std::span<const std::string_view> frames) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uint64_t size = frames[i].size();
    const bool is_long = size > 255;
    const std::uint8_t flags = (i + 1 < frames.size() ? 0x01 : 0x00) | (is_long ? 0x02 : 0x00);
    const std::size_t header = is_long ? 9 : 2;
    if (wire.size() - at < header + size || wire[at] != flags) return false;
    std::uint64_t announced = 0;
    for (std::size_t b = 1; b < header; ++b) announced = announced << 8 | wire[at + b];
    if (announced != size) return false;
    at += header;
    if (size > 0 && std::memcmp(wire.data() + at, frames[i].data(), size) != 0) return false;
    at += size;
  }
  return at == wire.size();
}

// The checks on the message API that cost a walk of their own; made in one
// of the decodings, since the others yield the same wire forms. `fail`
// stops the run with the message's place in the stream.
template <class Fail>
void check_access(const zmtp::Message& msg, std::span<const std::string_view> frames,
                  MessageDecoder& again, Fail fail) {
  const std::vector<std::string_view> listed = msg.frames();
  if (!std::equal(listed.begin(), listed.end(), frames.begin(), frames.end()))
    fail("frames() differs from the wire form");
  // frame(i) walks the headers up to i: the first, a middle and the last
  // frame cover it without a walk per frame.
  for (const std::size_t i : {std::size_t{0}, frames.size() / 2, frames.size() - 1})
    if (msg.frame(i) != frames[i]) fail("frame(i) differs from frames()");
  // Decoding our own wire form gives the same frames back, without the mark.
  const auto wire = msg.wire();
  if (again.feed(wire) != wire.size()) fail("wire form not consumed whole");
  if (again.state() != MessageDecoder::State::complete) fail("wire form is no message");
  const zmtp::Message copy = again.take_message();
  if (copy.command()) fail("COMMAND set on the wire");
  if (copy.wire().size() != wire.size() ||
      !std::equal(wire.begin(), wire.end(), copy.wire().begin()))
    fail("wire form changes when decoded again");
}

// Decodes `data` in pieces whose sizes `next_chunk` picks, checking each
// message and the way the stream ends against `plain`. `again`, when given,
// takes the deeper checks of every message.
template <class Chunker>
void decode(Bytes data, std::string_view way, const Reading& plain, MessageDecoder* again,
            Chunker next_chunk) {
  MessageDecoder decoder;
  std::size_t taken = 0;
  // Texts for a report are made only when a check fails.
  const auto fail = [&](std::string_view what) {
    fuzz::fail(what, std::string(way) + ", message " + std::to_string(taken + 1));
  };
  const auto finish = [&](const zmtp::Error& end) {
    // A broken or ended stream is never taken for a bound passed.
    if (taken == plain.messages() && end.text() == plain.end &&
        end.kind() == zmtp::Error::Kind::failure)
      return;
    fuzz::fail("a decoding differs from the plain reading",
               std::string(way) + ": " + std::to_string(taken) + " messages, \"" + end.text() +
                   (end.kind() == zmtp::Error::Kind::limit ? "\" (a bound)" : "\"") +
                   "; plain reading: " + std::to_string(plain.messages()) + " messages, \"" +
                   std::string(plain.end) + "\"");
  };
  while (!data.empty()) {
    Bytes piece = data.first(std::min(next_chunk(), data.size()));
    data = data.subspan(piece.size());
    while (!piece.empty()) {
      const std::size_t used = decoder.feed(piece);
      piece = piece.subspan(used);
      switch (decoder.state()) {
        case MessageDecoder::State::complete: {
          const zmtp::Message msg = decoder.take_message();
          if (taken >= plain.messages()) fail("a message the plain reading does not have");
          const auto frames = plain.message(taken);
          if (msg.size() < 1) fail("a message without frames");
          if (msg.size() != frames.size()) fail("a message with other frames");
          if (msg.command() != static_cast<bool>(plain.commands[taken]))
            fail("COMMAND mark differs from the plain reading");
          if (!is_canonical_wire(msg.wire(), frames)) fail("wire form is not canonical");
          if (again) check_access(msg, frames, *again, fail);
          ++taken;
          break;
        }
        case MessageDecoder::State::failed:
          return finish(decoder.error());
        case MessageDecoder::State::partial:
          if (used == 0) fail("decoder made no progress");
          break;
      }
    }
  }
  finish(decoder.end_of_stream());
}

std::uint64_t fnv1a(Bytes data) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (std::uint8_t b : data) hash = (hash ^ b) * 0x100000001b3;
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  const Bytes data(raw, size);
  static Reading plain;
  plain.read(data);

  MessageDecoder again;
  decode(data, "one chunk", plain, &again, [&] { return data.size(); });
  decode(data, "byte by byte", plain, nullptr, [] { return std::size_t{1}; });

  // splitmix64 over a hash of the input: varied chunkings, reproducible.
  std::uint64_t state = fnv1a(data);
  decode(data, "random chunks", plain, nullptr, [&] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    return static_cast<std::size_t>(1 + z % ((z >> 40) % 4 == 0 ? 600 : 12));
  });
  return 0;
}
