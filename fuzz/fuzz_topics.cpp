// The topic set. One input is a run of operations on one set: subscribe,
// cancel, match, or a message handed to apply() that may or may not be a
// subscription. Each op is an opcode byte, a length byte and that many topic
// bytes, either as given or folded onto a four-byte alphabet so that topics
// share and split prefixes often. After every op the set must agree with a
// plain list of the topics held; at the end its memory figure must equal that
// of the same topics added afresh, and fall back to the empty set's once every
// topic is cancelled. Topics are views of the input or of its folded copy, so
// an op copies nothing but what the set itself keeps, and the plain list,
// kept from one input to the next, allocates nothing once it has grown.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "zmtp/codec/message.hpp"
#include "zmtp/codec/topics.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;

// The plain model's comparisons are loops: a memcmp call goes through the
// sanitizer's interceptor and libFuzzer's comparison hook, which cost a
// twentieth of the target's time in code that is not under test.
bool byte_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

bool same_bytes(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return x == y; });
}

bool begins_with(std::string_view frame, std::string_view topic) {
  return topic.size() <= frame.size() && same_bytes(frame.substr(0, topic.size()), topic);
}

// A plain list of the topics held, sorted; a frame matches when it begins
// with one of them. Its topics are views of the input or of its folded copy.
struct Model {
  std::vector<std::string_view> topics;
  bool matches(std::string_view frame) const {
    return std::ranges::any_of(
        topics, [frame](std::string_view topic) { return begins_with(frame, topic); });
  }
  void insert(std::string_view topic) {
    const auto at = std::lower_bound(topics.begin(), topics.end(), topic, byte_less);
    if (at == topics.end() || !same_bytes(*at, topic)) topics.insert(at, topic);
  }
  void erase(std::string_view topic) {
    const auto at = std::lower_bound(topics.begin(), topics.end(), topic, byte_less);
    if (at != topics.end() && same_bytes(*at, topic)) topics.erase(at);
  }
};

// Reads the op's topic bytes from the front of `data`: a view of the input,
// or of the same bytes folded in `folded`, which lies beside the input byte for
// byte so that its views stay valid for the whole run.
std::string_view take_bytes(Bytes& data, Bytes input, std::uint8_t opcode, char* folded) {
  if (data.empty()) return {};
  std::size_t length = data.front();
  data = data.subspan(1);
  const bool fold = (opcode & 0x08) == 0;
  if (fold) length %= 8;
  length = std::min(length, data.size());
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), length);
  char* const out = folded + (data.data() - input.data());
  data = data.subspan(length);
  if (!fold) return bytes;
  static constexpr char kAlphabet[] = {'a', 'b', '\x00', '\xff'};
  for (std::size_t i = 0; i < length; ++i)
    out[i] = kAlphabet[static_cast<unsigned char>(bytes[i]) % 4];
  return {out, length};
}

void check_counts(const zmtp::TopicSet& topics, const Model& model) {
  if (topics.size() != model.topics.size())
    fuzz::fail("size() differs from the plain set",
               std::to_string(topics.size()) + " / " + std::to_string(model.topics.size()));
  fuzz::require(topics.empty() == model.topics.empty(), "empty() differs from the plain set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  const Bytes input(raw, size);
  Bytes data = input;
  // Kept from one input to the next, so that neither allocates once grown.
  static std::vector<char> folded;
  static Model model;
  if (folded.size() < size) folded.resize(size);
  model.topics.clear();
  zmtp::TopicSet topics;
  const std::size_t empty_bytes = topics.held_bytes();
  while (!data.empty()) {
    const std::uint8_t opcode = data.front();
    data = data.subspan(1);
    const std::string_view bytes = take_bytes(data, input, opcode, folded.data());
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
  for (const std::string_view topic : model.topics) fresh.add(topic);
  if (topics.held_bytes() != fresh.held_bytes())
    fuzz::fail("held_bytes() differs from the same topics added afresh",
               std::to_string(topics.held_bytes()) + " / " + std::to_string(fresh.held_bytes()));
  for (const std::string_view topic : model.topics) {
    fuzz::require(topics.matches(topic), "a held topic does not match itself", topic);
    topics.remove(topic);
  }
  fuzz::require(topics.empty() && topics.size() == 0, "topics left after cancelling all");
  if (topics.held_bytes() != empty_bytes)
    fuzz::fail("memory kept after cancelling all",
               std::to_string(topics.held_bytes()) + " / " + std::to_string(empty_bytes));
  return 0;
}
