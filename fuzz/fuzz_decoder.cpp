// The incremental frame decoder. One input is one byte stream from a peer.
// It is decoded in one chunk, byte by byte and in chunks of sizes drawn from
// the input itself; all three must give the same messages, the same failure
// or the same end-of-stream text, and must agree with a plain reading of the
// whole stream at once. Every message's wire form must be canonical: what we
// would encode for its frames, and unchanged when decoded again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/message.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;
using zmtp::MessageDecoder;

struct Received {
  std::vector<std::string> frames;
  bool command = false;
  bool operator==(const Received&) const = default;
};

struct Outcome {
  std::vector<Received> messages;
  std::string end;  // the failure, or what the end of the stream stands for
  bool ends_connection = false;
  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& outcome) {
  std::string out = std::to_string(outcome.messages.size()) + " messages, then \"" + outcome.end +
                    (outcome.ends_connection ? "\" (ends)" : "\" (stays)");
  return out;
}

// The whole stream read at once, frame by frame, as the protocol states it.
Outcome model(Bytes data) {
  Outcome out;
  std::size_t at = 0;
  const auto left = [&] { return data.size() - at; };
  const auto stop = [&](const char* end, bool ends_connection) {
    out.end = end;
    out.ends_connection = ends_connection;
    return out;
  };
  for (;;) {
    Received msg;
    for (bool more = true; more;) {
      if (left() == 0) return stop("EOF", true);
      if (left() < 2) return stop("unexpected EOF", false);
      const std::uint8_t flags = data[at];
      std::uint64_t size = data[at + 1];
      at += 2;
      if (flags & 0x02) {
        if (left() == 0) return stop("EOF", true);
        if (left() < 7) return stop("unexpected EOF", false);
        for (int i = 0; i < 7; ++i) size = size << 8 | data[at++];
        if (size >> 63) return stop("zmtp: overflow", false);
      }
      if (size > 0 && left() == 0) return stop("EOF", true);
      if (left() < size) return stop("unexpected EOF", false);
      msg.frames.emplace_back(reinterpret_cast<const char*>(data.data() + at), size);
      at += size;
      msg.command = msg.command || (flags & 0x04);
      more = flags & 0x01;
    }
    out.messages.push_back(std::move(msg));
  }
}

// Our encoding of a message's frames, written out independently.
std::string canonical_wire(const std::vector<std::string>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const char more = i + 1 < frames.size() ? 0x01 : 0x00;
    const std::uint64_t size = frames[i].size();
    if (size <= 255) {
      out += more;
      out += static_cast<char>(size);
    } else {
      out += static_cast<char>(more | 0x02);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(size >> shift);
    }
    out += frames[i];
  }
  return out;
}

void check_message(const zmtp::Message& msg) {
  fuzz::require(msg.size() >= 1, "a message without frames");
  std::vector<std::string> frames;
  for (auto frame : msg.frames()) frames.emplace_back(frame);
  for (std::size_t i = 0; i < frames.size(); ++i)
    fuzz::require(msg.frame(i) == frames[i], "frame(i) differs from frames()");
  const auto wire = msg.wire();
  fuzz::require_equal(std::string(wire.begin(), wire.end()), canonical_wire(frames),
                      "wire form is not canonical");
  // Decoding our own wire form gives the same frames back, without the mark.
  MessageDecoder again;
  fuzz::require(again.feed(wire) == wire.size(), "wire form not consumed whole");
  fuzz::require(again.state() == MessageDecoder::State::complete, "wire form is no message");
  const zmtp::Message copy = again.take_message();
  fuzz::require(!copy.command(), "COMMAND set on the wire");
  fuzz::require(copy.wire().size() == wire.size() &&
                    std::equal(wire.begin(), wire.end(), copy.wire().begin()),
                "wire form changes when decoded again");
}

// Decodes `data` in pieces whose sizes `next_chunk` picks.
template <class Chunker>
Outcome decode(Bytes data, Chunker next_chunk) {
  MessageDecoder decoder;
  Outcome out;
  while (!data.empty()) {
    Bytes piece = data.first(std::min(next_chunk(), data.size()));
    data = data.subspan(piece.size());
    while (!piece.empty()) {
      const std::size_t used = decoder.feed(piece);
      piece = piece.subspan(used);
      switch (decoder.state()) {
        case MessageDecoder::State::complete: {
          const zmtp::Message msg = decoder.take_message();
          check_message(msg);
          Received received{{}, msg.command()};
          for (auto frame : msg.frames()) received.frames.emplace_back(frame);
          out.messages.push_back(std::move(received));
          break;
        }
        case MessageDecoder::State::failed:
          out.end = decoder.error().text();
          out.ends_connection = decoder.error().ends_connection();
          return out;
        case MessageDecoder::State::partial:
          fuzz::require(used > 0, "decoder made no progress");
          break;
      }
    }
  }
  const zmtp::Error end = decoder.end_of_stream();
  out.end = end.text();
  out.ends_connection = end.ends_connection();
  return out;
}

std::uint64_t fnv1a(Bytes data) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (std::uint8_t b : data) hash = (hash ^ b) * 0x100000001b3;
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  const Bytes data(raw, size);
  const Outcome expected = model(data);

  const Outcome whole = decode(data, [&] { return data.size(); });
  fuzz::require(whole == expected, "one chunk differs from the plain reading",
                describe(whole) + " / " + describe(expected));

  const Outcome bytewise = decode(data, [] { return std::size_t{1}; });
  fuzz::require(bytewise == whole, "byte by byte differs from one chunk",
                describe(bytewise) + " / " + describe(whole));

  // splitmix64 over a hash of the input: varied chunkings, reproducible.
  std::uint64_t state = fnv1a(data);
  const Outcome chunked = decode(data, [&] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    return static_cast<std::size_t>(1 + z % ((z >> 40) % 4 == 0 ? 600 : 12));
  });
  fuzz::require(chunked == whole, "random chunks differ from one chunk",
                describe(chunked) + " / " + describe(whole));
  return 0;
}
