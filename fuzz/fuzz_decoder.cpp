// The incremental frame decoder, as a connection drives it through its read
// buffer. One input is one byte stream from a peer. It is read in one chunk,
// byte by byte and in chunks of sizes drawn from the input itself; each must give the messages, the
// failure or the end-of-stream text of a plain reading of the whole stream at once. Every message's
// wire form must be canonical: what we would encode for its frames, and unchanged when decoded
// again. The byte-by-byte and chunked decodings run under bounds drawn from the input, most often a
// byte either side of one of its messages' size: a kept message of more than the size bound fails
// the stream, one that cannot be a subscription is dropped past the drop bound, exactly where a
// plain count of its bytes says.
//
// The plain reading keeps its frames as views into the input, and each
// message's wire form is checked against them in one walk over its bytes:
// nothing is copied per message, so the run's time goes to the decoder.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "models.hpp"
#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/message_pool.hpp"
#include "zmtp/codec/read_buffer.hpp"

namespace {

using fuzz::Bytes;
using fuzz::Reading;

// The sizes a connection reads through: a master's buffer, a subscriber's.
constexpr std::size_t kPublisherBuffer =
    zmtp::message_pool::kLargestPooled - sizeof(zmtp::WireMessage);
constexpr std::size_t kSubscriberBuffer = 512 - sizeof(zmtp::WireMessage);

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
void check_access(const zmtp::Message& msg, std::span<const std::string_view> frames, Fail fail) {
  const std::vector<std::string_view> listed = msg.frames();
  if (!std::equal(listed.begin(), listed.end(), frames.begin(), frames.end()))
    fail("frames() differs from the wire form");
  // frame(i) walks the headers up to i: the first, a middle and the last
  // frame cover it without a walk per frame.
  for (const std::size_t i : {std::size_t{0}, frames.size() / 2, frames.size() - 1})
    if (msg.frame(i) != frames[i]) fail("frame(i) differs from frames()");
  // Decoding our own wire form gives the same frames back, without the mark.
  const auto wire = msg.wire();
  zmtp::ReadBuffer again(wire.size());
  std::memcpy(again.room_for_read().data(), wire.data(), wire.size());
  again.filled(wire.size());
  zmtp::Message copy;
  if (!again.next_message(copy)) fail("wire form is no message");
  if (again.has_input()) fail("wire form not consumed whole");
  if (copy.command()) fail("COMMAND set on the wire");
  if (copy.wire().size() != wire.size() ||
      !std::equal(wire.begin(), wire.end(), copy.wire().begin()))
    fail("wire form changes when decoded again");
}

// Bounds on what a decoder keeps; none by default.
struct Bounds {
  std::size_t size = std::numeric_limits<std::size_t>::max();
  std::size_t drop = std::numeric_limits<std::size_t>::max();
};

// What a decoding must give: the plain reading's first `count` messages,
// each kept or dropped (a message without frames), then `end`.
struct Expected {
  std::size_t count = 0;
  std::vector<char> dropped;  // per message of the plain reading
  std::string end;
  bool past_bound = false;  // `end` is a bound's failure
};

// One message's bytes counted as the bounds count them: each frame's header
// in the form it is kept in (2 bytes, 9 from 256 bytes of body), then the
// body's bytes that came. It may be a subscription while it is one frame
// whose body begins with 0 or 1.
struct Count {
  const Bounds& bounds;
  std::uint64_t bytes = 0;
  bool maybe_subscription = true;
  bool dropping = false;

  // False once the message fails the size bound.
  bool add(std::uint64_t more) {
    if (dropping) return true;
    bytes += more;
    if (!maybe_subscription && bytes > bounds.drop) {
      dropping = true;
      return true;
    }
    return bytes <= bounds.size;
  }
  // A frame of `size` bytes, `present` of which came, beginning with `first`.
  bool add_frame(bool first_frame, bool more, std::uint64_t size, std::uint64_t present,
                 std::uint8_t first) {
    if (!first_frame || more) maybe_subscription = false;
    if (!add(size > 255 ? 9 : 2)) return false;
    if (first_frame && present > 0 && first > 1) maybe_subscription = false;
    return add(present);
  }
};

// The plain reading under `bounds`, the messages it has whole and then the
// message the stream ends inside, read from the bytes left.
void expect(const Reading& plain, Bytes data, const Bounds& bounds, Expected& out) {
  out.count = plain.messages();
  out.dropped.assign(plain.messages(), 0);
  out.end = plain.end;
  out.past_bound = false;
  const auto fail = [&](std::size_t at_message) {
    out.count = at_message;
    out.end = "zmtp: message larger than " + std::to_string(bounds.size) + " bytes";
    out.past_bound = true;
  };
  for (std::size_t i = 0; i < plain.messages(); ++i) {
    const auto frames = plain.message(i);
    Count count{bounds};
    for (std::size_t k = 0; k < frames.size(); ++k) {
      const auto first = frames[k].empty() ? 0 : static_cast<std::uint8_t>(frames[k][0]);
      if (!count.add_frame(k == 0, k + 1 < frames.size(), frames[k].size(), frames[k].size(),
                           first))
        return fail(i);
    }
    out.dropped[i] = count.dropping;
  }
  Count count{bounds};
  std::size_t at = plain.messages() > 0 ? plain.stream_ends.back() : 0;
  for (bool first_frame = true;; first_frame = false) {
    if (data.size() - at < 2) return;
    const std::uint8_t flags = data[at];
    const std::size_t header = flags & 0x02 ? 9 : 2;
    if (data.size() - at < header) return;
    std::uint64_t size = 0;
    for (std::size_t b = 1; b < header; ++b) size = size << 8 | data[at + b];
    if (size >> 63) return;  // an overflow comes first
    at += header;
    const std::uint64_t present = std::min<std::uint64_t>(size, data.size() - at);
    if (!count.add_frame(first_frame, flags & 0x01, size, present, present > 0 ? data[at] : 0))
      return fail(plain.messages());
    if (present < size || !(flags & 0x01)) return;
    at += size;
  }
}

// Decodes `data` under `bounds` as a connection reads it: reads of the
// sizes `next_chunk` picks (at most what the buffer has room for) into a
// read buffer of `buffer_size` bytes, each message taken as soon as it is
// whole. The last few messages are held on, as a subscriber's queue holds
// them, so that the buffer they lie in stays in use and the next read goes
// after them, or into a fresh buffer. Each message and the way the stream
// ends are checked against `want`; `deep` asks for the deeper
// checks of every message.
template <class Chunker>
void decode(Bytes data, std::string_view way, const Reading& plain, const Bounds& bounds,
            const Expected& want, bool deep, std::size_t buffer_size, Chunker next_chunk) {
  zmtp::ReadBuffer buffer(buffer_size);
  buffer.limit_message_size(bounds.size);
  buffer.drop_non_subscriptions_beyond(bounds.drop);
  std::array<zmtp::Message, 4> held;
  std::size_t taken = 0;
  // Texts for a report are made only when a check fails.
  const auto fail = [&](std::string_view what) {
    fuzz::fail(what, std::string(way) + ", message " + std::to_string(taken + 1));
  };
  const auto finish = [&](const zmtp::Error& end) {
    if (taken == want.count && end.text() == want.end &&
        (end.kind() == zmtp::Error::Kind::limit) == want.past_bound)
      return;
    fuzz::fail("a decoding differs from the plain reading",
               std::string(way) + ": " + std::to_string(taken) + " messages, \"" + end.text() +
                   (end.kind() == zmtp::Error::Kind::limit ? "\" (a bound)" : "\"") +
                   "; plain reading: " + std::to_string(want.count) + " messages, \"" + want.end +
                   "\"; bounds " + std::to_string(bounds.size) + ", " +
                   std::to_string(bounds.drop));
  };
  while (!data.empty()) {
    const auto room = buffer.room_for_read();
    const std::size_t size = std::min({next_chunk(), data.size(), room.size()});
    std::memcpy(room.data(), data.data(), size);
    buffer.filled(size);
    data = data.subspan(size);
    for (zmtp::Message msg; buffer.next_message(msg);) {
      if (taken >= want.count) fail("a message the plain reading does not have");
      if (want.dropped[taken]) {
        if (!msg.empty()) fail("a message past the drop bound kept");
      } else {
        const auto frames = plain.message(taken);
        if (msg.size() < 1) fail("a message without frames");
        if (msg.size() != frames.size()) fail("a message with other frames");
        if (msg.command() != static_cast<bool>(plain.commands[taken]))
          fail("COMMAND mark differs from the plain reading");
        if (!is_canonical_wire(msg.wire(), frames)) fail("wire form is not canonical");
        if (deep) check_access(msg, frames, fail);
      }
      held[taken % held.size()] = std::move(msg);
      ++taken;
    }
    if (buffer.failure()) return finish(*buffer.failure());
  }
  finish(buffer.end_of_stream());
}

// Bounds a byte either side of the size of one of the stream's messages (or
// of 64 bytes), or none; a drop bound never above the size bound, as on a
// subscriber's port.
Bounds draw_bounds(const Reading& plain, std::uint64_t hash) {
  const auto near = [&](std::uint64_t h) {
    const std::size_t i = h % (plain.messages() + 1);
    const std::size_t size = i < plain.messages() ? fuzz::canonical_size(plain.message(i)) : 64;
    return size - 1 + (h >> 16) % 3;
  };
  Bounds bounds;
  switch (hash % 4) {
    case 1:
      bounds.size = near(hash >> 2);
      break;
    case 2:
      bounds.drop = near(hash >> 2);
      break;
    case 3:
      bounds.size = near(hash >> 2);
      bounds.drop = std::min(bounds.size, near(hash >> 32));
      break;
  }
  return bounds;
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
  static Expected unbounded, bounded;
  expect(plain, data, Bounds{}, unbounded);

  // The whole stream in one read, as far as a master's buffer takes it.
  decode(data, "one chunk", plain, Bounds{}, unbounded, true, kPublisherBuffer,
         [&] { return data.size(); });

  std::uint64_t state = fnv1a(data);
  const Bounds bounds = draw_bounds(plain, state);
  expect(plain, data, bounds, bounded);
  decode(data, "byte by byte", plain, bounds, bounded, false, kSubscriberBuffer,
         [] { return std::size_t{1}; });

  // splitmix64 over a hash of the input: varied chunkings, reproducible, into
  // a buffer of a size drawn too.
  const std::size_t buffer_size = 64 + (state >> 48) % 1024;
  decode(data, "random chunks", plain, bounds, bounded, false, buffer_size, [&] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    return static_cast<std::size_t>(1 + z % ((z >> 40) % 4 == 0 ? 600 : 12));
  });
  return 0;
}
