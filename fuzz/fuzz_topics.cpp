// The topic set. One input is a run of operations on one set: subscribe,
// cancel, match, or a message handed to apply() that may or may not be a
// subscription. Each op is an opcode byte, a length byte and that many topic
// bytes, either as given or folded onto a four-byte alphabet so that topics
// share and split prefixes often. After every op the set must agree with a
// plain set of strings; at the end its memory figure must equal that of the
// same topics added afresh, and fall back to the empty set's once every topic
// is cancelled. Topics are views of the input (or folded in a small
// buffer), so an op copies nothing but what the sets themselves keep.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "check.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/topics.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;

// A plain set of strings; a frame matches when one of its prefixes is held.
struct Model {
  std::set<std::string, std::less<>> topics;
  bool matches(std::string_view frame) const {
    for (std::size_t length = 0; length <= frame.size(); ++length)
      if (topics.find(frame.substr(0, length)) != topics.end()) return true;
    return false;
  }
  void insert(std::string_view topic) {
    if (topics.find(topic) == topics.end()) topics.emplace(topic);
  }
  void erase(std::string_view topic) {
    if (auto found = topics.find(topic); found != topics.end()) topics.erase(found);
  }
};

// Reads the op's topic bytes from the front of `data`: a view of the input,
// or the folded bytes in `folded`.
std::string_view take_bytes(Bytes& data, std::uint8_t opcode, char (&folded)[8]) {
  if (data.empty()) return {};
  std::size_t length = data.front();
  data = data.subspan(1);
  const bool fold = (opcode & 0x08) == 0;
  if (fold) length %= 8;
  length = std::min(length, data.size());
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), length);
  data = data.subspan(length);
  if (!fold) return bytes;
  static constexpr char kAlphabet[] = {'a', 'b', '\x00', '\xff'};
  for (std::size_t i = 0; i < length; ++i)
    folded[i] = kAlphabet[static_cast<unsigned char>(bytes[i]) % 4];
  return {folded, length};
}

void check_counts(const zmtp::TopicSet& topics, const Model& model) {
  if (topics.size() != model.topics.size())
    fuzz::fail("size() differs from the plain set",
               std::to_string(topics.size()) + " / " + std::to_string(model.topics.size()));
  fuzz::require(topics.empty() == model.topics.empty(), "empty() differs from the plain set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  Bytes data(raw, size);
  zmtp::TopicSet topics;
  const std::size_t empty_bytes = topics.held_bytes();
  Model model;
  while (!data.empty()) {
    const std::uint8_t opcode = data.front();
    data = data.subspan(1);
    char folded[8];
    const std::string_view bytes = take_bytes(data, opcode, folded);
    switch (opcode & 0x03) {
      case 0:
        topics.add(bytes);
        model.insert(bytes);
        break;
      case 1:
        topics.remove(bytes);
        model.erase(bytes);
        break;
      case 2: {
        const bool want = model.matches(bytes);
        fuzz::require(topics.matches(bytes) == want, "matches(frame) differs from the plain set",
                      bytes);
        const bool more_frames = opcode & 0x10;
        const auto msg = more_frames ? zmtp::Message::from_frames({bytes, "body"})
                                     : zmtp::Message::from_frames({bytes});
        fuzz::require(topics.matches(msg) == want, "matches(message) differs from matches(frame)",
                      bytes);
        break;
      }
      case 3: {
        // A frame as a peer might send it: a subscription only when alone,
        // non-empty and led by 0x01 or 0x00.
        const bool more_frames = opcode & 0x10;
        const auto msg = more_frames ? zmtp::Message::from_frames({bytes, ""})
                                     : zmtp::Message::from_frames({bytes});
        const bool subscription =
            !more_frames && !bytes.empty() && static_cast<unsigned char>(bytes[0]) <= 1;
        fuzz::require(topics.apply(msg) == subscription, "apply() took the wrong messages", bytes);
        if (subscription && bytes[0] == 1) model.insert(bytes.substr(1));
        if (subscription && bytes[0] == 0) model.erase(bytes.substr(1));
        break;
      }
    }
    check_counts(topics, model);
  }

  zmtp::TopicSet fresh;
  for (const std::string& topic : model.topics) fresh.add(topic);
  if (topics.held_bytes() != fresh.held_bytes())
    fuzz::fail("held_bytes() differs from the same topics added afresh",
               std::to_string(topics.held_bytes()) + " / " + std::to_string(fresh.held_bytes()));
  for (const std::string& topic : model.topics) {
    fuzz::require(topics.matches(topic), "a held topic does not match itself", topic);
    topics.remove(topic);
  }
  fuzz::require(topics.empty() && topics.size() == 0, "topics left after cancelling all");
  if (topics.held_bytes() != empty_bytes)
    fuzz::fail("memory kept after cancelling all",
               std::to_string(topics.held_bytes()) + " / " + std::to_string(empty_bytes));
  return 0;
}
