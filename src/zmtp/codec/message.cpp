#include "zmtp/codec/message.hpp"

#include <algorithm>

namespace zmtp {

std::size_t WireMessage::encode_header(std::uint8_t flags, std::uint64_t size, std::uint8_t* out) {
  if (size <= 255) {
    out[0] = flags;
    out[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  out[0] = flags | kFlagLong;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
  return 9;
}

void WireMessage::append_frame(std::string_view body, bool more) {
  std::uint8_t header[9];
  auto header_size = encode_header(more ? kFlagMore : 0, body.size(), header);
  bytes.insert(bytes.end(), header, header + header_size);
  bytes.insert(bytes.end(), body.begin(), body.end());
  ++frame_count;
}

Message Message::from_frames(std::span<const std::string_view> frames, bool command) {
  auto wire = std::make_shared<WireMessage>();
  std::size_t total = 0;
  for (auto frame : frames) total += 9 + frame.size();
  wire->bytes.reserve(total);
  for (std::size_t i = 0; i < frames.size(); ++i)
    wire->append_frame(frames[i], i + 1 < frames.size());
  wire->command = command;
  return Message(std::move(wire));
}

Message Message::from_frames(const std::vector<std::string>& frames, bool command) {
  std::vector<std::string_view> views(frames.begin(), frames.end());
  return from_frames(std::span<const std::string_view>(views), command);
}

namespace {
// The body of the frame whose header starts at `offset`; advances `offset` past it.
std::string_view next_frame(const std::vector<std::uint8_t>& bytes, std::size_t& offset) {
  std::uint8_t flags = bytes[offset];
  std::uint64_t size;
  if (flags & kFlagLong) {
    size = 0;
    for (int i = 1; i <= 8; ++i) size = (size << 8) | bytes[offset + i];
    offset += 9;
  } else {
    size = bytes[offset + 1];
    offset += 2;
  }
  std::string_view body(reinterpret_cast<const char*>(bytes.data()) + offset, size);
  offset += size;
  return body;
}
}  // namespace

std::size_t WireMessage::frame_containing(std::size_t offset) const {
  std::size_t end = 0, frame = 0;
  while (end < bytes.size()) {
    next_frame(bytes, end);
    ++frame;
    if (offset < end) break;
  }
  return std::max<std::size_t>(frame, 1);
}

std::string_view Message::frame(std::size_t index) const {
  std::size_t offset = 0;
  std::string_view body;
  for (std::size_t i = 0; i <= index; ++i) body = next_frame(wire_->bytes, offset);
  return body;
}

std::vector<std::string_view> Message::frames() const {
  std::vector<std::string_view> result;
  result.reserve(size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < size(); ++i) result.push_back(next_frame(wire_->bytes, offset));
  return result;
}

}  // namespace zmtp
