// The protocol read straight from its statement, independent of the codec:
// the oracles the fuzz targets compare the codec with. A stream of frames
// read at once, the refusal a greeting calls for, a READY command's metadata
// and the socket-type check that follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zmtp/codec/command.hpp"
#include "zmtp/codec/error.hpp"
#include "zmtp/codec/greeting.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/titlecase.hpp"

namespace fuzz {

using Bytes = std::span<const std::uint8_t>;

// A whole stream read at once, frame by frame. Frames are views into the
// stream; the buffers are kept from one read to the next.
struct Reading {
  std::vector<std::string_view> frames;  // of every message, in order
  std::vector<std::size_t> firsts;       // per message: the index of its first frame
  std::vector<char> commands;            // per message: some frame carried COMMAND
  std::vector<std::size_t> stream_ends;  // per message: the stream offset past it
  std::string_view end;                  // the failure, or what the end of the stream stands for

  std::size_t messages() const { return firsts.size(); }
  std::span<const std::string_view> message(std::size_t i) const {
    const std::size_t last = i + 1 < firsts.size() ? firsts[i + 1] : frames.size();
    return std::span(frames).subspan(firsts[i], last - firsts[i]);
  }

  void read(Bytes data) {
    frames.clear();
    firsts.clear();
    commands.clear();
    stream_ends.clear();
    std::size_t at = 0;
    const auto left = [&] { return data.size() - at; };
    const auto stop = [&](std::string_view why) {
      // A message cut short is no message.
      if (commands.size() < firsts.size()) {
        frames.resize(firsts.back());
        firsts.pop_back();
      }
      end = why;
    };
    for (;;) {
      firsts.push_back(frames.size());
      bool command = false;
      for (bool more = true; more;) {
        if (left() == 0) return stop("EOF");
        if (left() < 2) return stop("unexpected EOF");
        const std::uint8_t flags = data[at];
        std::uint64_t size = data[at + 1];
        at += 2;
        if (flags & 0x02) {
          if (left() == 0) return stop("EOF");
          if (left() < 7) return stop("unexpected EOF");
          for (int i = 0; i < 7; ++i) size = size << 8 | data[at++];
          if (size >> 63) return stop("zmtp: overflow");
        }
        if (size > 0 && left() == 0) return stop("EOF");
        if (left() < size) return stop("unexpected EOF");
        frames.emplace_back(reinterpret_cast<const char*>(data.data() + at), size);
        at += size;
        command = command || (flags & 0x04);
        more = flags & 0x01;
      }
      commands.push_back(command);
      stream_ends.push_back(at);
    }
  }
};

// The size of our encoding of `frames`: a 2-byte header up to 255 bytes of
// body, a 9-byte one from 256.
inline std::size_t canonical_size(std::span<const std::string_view> frames) {
  std::size_t size = 0;
  for (auto frame : frames) size += (frame.size() > 255 ? 9 : 2) + frame.size();
  return size;
}

// The refusal a whole peer greeting calls for, the checks taken in their
// order; nothing for an accepted greeting.
inline std::string expected_greeting_refusal(const zmtp::Greeting& g) {
  const std::string invalid = ": zmtp: invalid greeting received";
  const std::string recv = "zmtp: could not recv greeting: ";
  if (g[0] != 0xFF) return recv + "invalid ZMTP signature header" + invalid;
  if (g[9] != 0x7F) return recv + "invalid ZMTP signature footer" + invalid;
  if (g[10] < 3)
    return recv + "invalid ZMTP version (got=[" + std::to_string(g[10]) + " " +
           std::to_string(g[11]) + "], want=[3 0])" + invalid;
  std::string mechanism;
  for (std::size_t i = 12; i < 32 && g[i] != 0; ++i) mechanism += static_cast<char>(g[i]);
  if (mechanism != "NULL") return "zmtp: invalid or unsupported security mechanism";
  if (g[32] > 1)
    return "zmtp: could not get peer server flag: zmtp: invalid byte to bool conversion";
  return {};
}

// The peer's first message after the greetings read as its READY command:
// the metadata, or the refusal text in `refusal`.
inline zmtp::Metadata expected_ready(const zmtp::Message& msg, std::string& refusal) {
  using zmtp::Metadata;
  const std::string recv = "zmtp: could not recv metadata from peer: ";
  const std::string unmarshal = recv + "zmtp: could not unmarshal ZMTP recv cmd: ";
  const std::string truncated = "zmtp: could not unmarshal peer metadata: unexpected EOF";
  const auto frames = msg.frames();
  bool command = msg.command();
  if (!command) return refusal = recv + "zmtp: invalid frame", Metadata{};
  if (frames.size() != 1) return refusal = recv + "zmtp: invalid length command", Metadata{};
  std::string_view body = frames[0];
  if (body.empty()) return refusal = unmarshal + "unexpected EOF", Metadata{};
  const std::size_t name_length = static_cast<unsigned char>(body[0]);
  if (name_length > body.size() - 1)
    return refusal = unmarshal + "zmtp: invalid command name", Metadata{};
  if (body.substr(1, name_length) != "READY")
    return refusal = "zmtp: invalid command name", Metadata{};
  body.remove_prefix(1 + name_length);

  Metadata metadata;
  while (!body.empty()) {
    const std::size_t length = static_cast<unsigned char>(body[0]);
    body.remove_prefix(1);
    if (body.size() < length + 4) return refusal = truncated, Metadata{};
    const std::string name = zmtp::title_case(body.substr(0, length));
    body.remove_prefix(length);
    std::size_t value_length = 0;
    for (int i = 0; i < 4; ++i)
      value_length = value_length << 8 | static_cast<unsigned char>(body[i]);
    body.remove_prefix(4);
    if (body.size() < value_length) return refusal = truncated, Metadata{};
    metadata[name] = std::string(body.substr(0, value_length));
    body.remove_prefix(value_length);
  }
  return metadata;
}

// The refusal of a peer announcing `metadata` to a socket of type `own`;
// nothing for a compatible peer.
inline std::string expected_check(const zmtp::Metadata& metadata, const std::string& own) {
  const auto found = metadata.find("Socket-Type");
  if (found == metadata.end())
    return "zmtp: peer announced no Socket-Type, not compatible with \"" + own + "\"";
  const std::string& peer = found->second;
  for (const char* partner : own == "SUB" ? std::vector{"PUB", "XPUB"} : std::vector{"SUB", "XSUB"})
    if (peer == partner) return {};
  for (const char* known :
       {"PAIR", "PUB", "SUB", "XPUB", "XSUB", "PUSH", "PULL", "REQ", "REP", "DEALER", "ROUTER"})
    if (peer == known) return "zmtp: peer=\"" + peer + "\" not compatible with \"" + own + "\"";
  return "zmtp: peer=" + zmtp::quote(peer) + " is no known socket type, not compatible with \"" +
         own + "\"";
}

}  // namespace fuzz
