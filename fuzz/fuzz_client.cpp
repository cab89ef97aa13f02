// The client side of a connection: what an endpoint that dials out reads
// from the server it reached. The first input byte picks our own socket type
// (a SUB dialling a publisher, as `quorvel-tap sub` does, or a PUB dialling a
// subscriber, as `quorvel-tap pub` does), the bound on the handshake command
// and the bound past which a PUB drops what cannot be a subscription; the
// rest is the server's stream: its greeting, its READY, then whatever it
// sends once connected.
//
// The stream is read as the dialler reads it, through a connection's read
// buffer: the greeting whole, then the READY under the handshake's bound
// and, re-bounded, everything after it. Each step must agree with the protocol's own
// reading (models.hpp): the greeting's and the READY's refusals, the socket
// types that may meet, the messages and the end of the stream; and each
// message after the handshake must be taken as a PING, a PONG or a
// subscription exactly when it is one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "check.hpp"
#include "models.hpp"
#include "zmtp/codec/command.hpp"
#include "zmtp/codec/frame.hpp"
#include "zmtp/codec/frame_header.hpp"
#include "zmtp/codec/greeting.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/read_buffer.hpp"
#include "zmtp/codec/topics.hpp"

namespace {

using fuzz::Bytes;

// The endpoint's bound on a handshake command.
constexpr std::size_t kMaxHandshakeCommand = 64 * 1024;
bool same_message(const zmtp::Message& msg, std::span<const std::string_view> frames,
                  bool command) {
  if (msg.size() != frames.size() || msg.command() != command) return false;
  std::size_t i = 0;
  for (auto frame : msg.frames())
    if (frame != frames[i++]) return false;
  return true;
}

// A bound of `limit` bytes on a message of `size` bytes in its wire form:
// whether it must hold or must act; `either` where only part of the message
// is known.
enum class Bound { within, past, either };
Bound against(std::size_t size, std::size_t limit) {
  return size > limit ? Bound::past : Bound::within;
}

// The context of a PING as the protocol states it: one command frame, the
// name "PING" after its length byte, a two-byte TTL and at most 16 bytes.
bool expected_ping(std::span<const std::string_view> frames, bool command,
                   std::string_view& context) {
  if (frames.size() != 1 || !command) return false;
  const std::string_view body = frames[0];
  if (!body.starts_with("\x04PING") || body.size() < 7 || body.size() - 7 > 16) return false;
  context = body.substr(7);
  return true;
}

bool expected_pong(std::span<const std::string_view> frames, bool command) {
  return frames.size() == 1 && command && frames[0].starts_with("\x04PONG");
}

// The handshake: false once it has failed or has no more bytes to go on.
// `buffer` holds the whole stream, read at once.
bool handshake(Bytes stream, const std::string& own, zmtp::ReadBuffer& buffer,
               std::size_t ready_limit, const fuzz::Reading& plain) {
  zmtp::Greeting greeting;
  const auto greeting_bytes = buffer.take(greeting.size());
  std::copy(greeting_bytes.begin(), greeting_bytes.end(), greeting.begin());
  const auto parsed = zmtp::parse_greeting(greeting);
  const std::string refusal = fuzz::expected_greeting_refusal(greeting);
  if (!refusal.empty()) {
    fuzz::require(!parsed.ok(), "greeting accepted", refusal);
    fuzz::require_equal(parsed.error().text(), refusal, "greeting refusal text");
    return false;
  }
  fuzz::require(parsed.ok(), "greeting refused", parsed.ok() ? "" : parsed.error().text());

  buffer.limit_message_size(ready_limit);
  const std::size_t after_greeting = stream.size() - greeting.size();
  const bool whole = plain.messages() > 0;
  const Bound bound =
      whole ? against(fuzz::canonical_size(plain.message(0)), ready_limit) : Bound::either;
  zmtp::Message ready;
  if (!buffer.next_message(ready)) {
    if (!buffer.failure()) {
      fuzz::require(!buffer.has_input() && !whole, "READY not taken whole");
      return false;
    }
    if (buffer.failure()->text() == plain.end) {
      fuzz::require(!whole, "READY refused for its framing");
    } else {
      fuzz::require_equal(buffer.failure()->text(),
                          zmtp::errors::message_too_large(ready_limit).text(), "READY refusal");
      fuzz::require(bound != Bound::within, "READY within its bound refused");
    }
    return false;
  }
  const std::size_t used = after_greeting - buffer.buffered().size();
  fuzz::require(whole && used == plain.stream_ends[0], "READY ends elsewhere");
  fuzz::require(bound != Bound::past, "READY past its bound taken");
  fuzz::require(same_message(ready, plain.message(0), plain.commands[0]),
                "READY differs from the plain reading");

  std::string ready_refusal;
  const zmtp::Metadata expected = fuzz::expected_ready(ready, ready_refusal);
  const auto metadata = zmtp::parse_ready(ready);
  if (!ready_refusal.empty()) {
    fuzz::require(!metadata.ok(), "READY accepted", ready_refusal);
    fuzz::require_equal(metadata.error().text(), ready_refusal, "READY refusal text");
    return false;
  }
  fuzz::require(metadata.ok(), "READY refused", metadata.ok() ? "" : metadata.error().text());
  fuzz::require(metadata.value() == expected, "READY metadata differs");
  const auto status = zmtp::check_socket_type(metadata.value(), own);
  const std::string want = fuzz::expected_check(metadata.value(), own);
  if (!want.empty()) {
    fuzz::require(!status.ok(), "incompatible server accepted", want);
    fuzz::require_equal(status.error().text(), want, "socket-type refusal text");
    return false;
  }
  fuzz::require(status.ok(), "compatible server refused", status.ok() ? "" : status.error().text());
  return true;
}

// One message read once connected, the `index`th of the plain reading.
void check_connected(const zmtp::Message& msg, const fuzz::Reading& plain, std::size_t index,
                     bool publisher, std::size_t drop_limit, zmtp::TopicSet& topics,
                     std::set<std::string, std::less<>>& model) {
  const auto frames = plain.message(index);
  const bool command = plain.commands[index];
  const bool may_subscribe =
      frames.size() == 1 && (frames[0].empty() || static_cast<unsigned char>(frames[0][0]) <= 1);
  const Bound bound = publisher && !may_subscribe
                          ? against(fuzz::canonical_size(frames), drop_limit)
                          : Bound::within;
  if (msg.empty()) {
    fuzz::require(bound != Bound::within, "a message kept whole was dropped");
    return;
  }
  fuzz::require(bound != Bound::past, "a message past the drop bound was kept");
  fuzz::require(same_message(msg, frames, command), "a message differs from the plain reading");

  std::string_view context;
  const bool ping = expected_ping(frames, command, context);
  const auto found = zmtp::ping_context(msg);
  fuzz::require(found.has_value() == ping, ping ? "a PING not taken" : "a PING where none is");
  if (ping) {
    fuzz::require(*found == context, "PING context differs");
    const zmtp::Message pong(zmtp::make_pong(context));
    fuzz::require(zmtp::is_pong(pong) && pong.size() == 1 &&
                      pong.frame(0) == "\x04PONG" + std::string(context),
                  "the answer is no PONG with the PING's context");
    return;
  }
  fuzz::require(zmtp::is_pong(msg) == expected_pong(frames, command), "PONG taken wrongly");
  if (!publisher) return;
  // A publisher applies whatever else comes as a subscription, if it is one.
  const bool subscription = may_subscribe && !frames[0].empty();
  fuzz::require(topics.apply(msg) == subscription, "apply() took the wrong messages");
  if (!subscription) return;
  const std::string_view topic = frames[0].substr(1);
  if (frames[0][0] == 1) {
    if (model.find(topic) == model.end()) model.emplace(topic);
  } else if (auto held = model.find(topic); held != model.end()) {
    model.erase(held);
  }
  fuzz::require(topics.size() == model.size(), "topics differ from the plain set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 1 + zmtp::kGreetingSize) return 0;  // the dialler waits for the rest
  const std::uint8_t mode = raw[0];
  const bool publisher = mode & 0x01;
  const std::string own = publisher ? "PUB" : "SUB";
  // The handshake's own bound, or a small one that streams can pass.
  const std::size_t ready_limit = mode & 0x02 ? kMaxHandshakeCommand : (mode >> 2) & 0x3F;
  const std::size_t drop_limit = std::size_t{mode} / 4 * 8;
  const Bytes stream(raw + 1, size - 1);
  const Bytes after_greeting = stream.subspan(zmtp::kGreetingSize);

  static fuzz::Reading plain;
  plain.read(after_greeting);
  // The whole stream in one read: what is left in the buffer shows where
  // each message ended.
  zmtp::ReadBuffer buffer(stream.size());
  const auto room = buffer.room_for_read();
  std::copy(stream.begin(), stream.end(), room.begin());
  buffer.filled(stream.size());
  if (!handshake(stream, own, buffer, ready_limit, plain)) return 0;

  // Connected: a SUB takes messages of any size, a PUB keeps only what may
  // be a subscription past its bound.
  buffer.limit_message_size(std::numeric_limits<std::size_t>::max());
  if (publisher) buffer.drop_non_subscriptions_beyond(drop_limit);
  zmtp::TopicSet topics;
  std::set<std::string, std::less<>> model;
  std::size_t index = 1;
  for (zmtp::Message msg; buffer.next_message(msg); ++index) {
    fuzz::require(index < plain.messages(), "a message the plain reading does not have");
    fuzz::require(after_greeting.size() - buffer.buffered().size() == plain.stream_ends[index],
                  "a message ends elsewhere");
    check_connected(msg, plain, index, publisher, drop_limit, topics, model);
  }
  if (const auto& failure = buffer.failure()) {
    fuzz::require_equal(failure->text(), plain.end, "stream failure differs");
    fuzz::require(index == plain.messages(), "failed with messages left");
    return 0;
  }
  fuzz::require(!buffer.has_input(), "input left undecoded");
  fuzz::require(index == plain.messages(), "messages left at the end");
  fuzz::require_equal(buffer.end_of_stream().text(), plain.end, "end of stream differs");
  return 0;
}
