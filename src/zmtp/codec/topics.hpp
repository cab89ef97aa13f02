// A subscriber's topics and the matching of messages against them. A topic
// matches every message whose first frame begins with it, byte for byte; the
// empty topic matches everything. Subscribing twice and cancelling once
// leaves the topic cancelled: the set keeps no counts.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "zmtp/codec/message.hpp"

namespace zmtp {

class TopicSet {
 public:
  void add(std::string_view topic) {
    if (topics_.emplace(topic).second) held_ += topic.size() + kPerTopic;
  }
  void remove(std::string_view topic) {
    if (auto it = topics_.find(topic); it != topics_.end()) {
      held_ -= it->size() + kPerTopic;
      topics_.erase(it);
    }
  }
  // Memory the topics hold, about.
  std::size_t held_bytes() const noexcept { return held_; }
  bool empty() const noexcept { return topics_.empty(); }

  bool matches(std::string_view first_frame) const {
    // Sorted order puts the empty topic first: the subscribe-to-all case ends here.
    for (const auto& topic : topics_)
      if (first_frame.starts_with(topic)) return true;
    return false;
  }
  bool matches(const Message& msg) const { return !msg.empty() && matches(msg.frame(0)); }

  // Applies a subscription message: one non-empty frame starting with 0x01
  // (subscribe) or 0x00 (cancel), followed by the topic. Returns false, and
  // changes nothing, for any other message.
  bool apply(const Message& msg) {
    if (msg.size() != 1) return false;
    const std::string_view frame = msg.frame(0);
    if (frame.empty() || static_cast<unsigned char>(frame[0]) > 1) return false;
    if (frame[0] == 1)
      add(frame.substr(1));
    else
      remove(frame.substr(1));
    return true;
  }

 private:
  static constexpr std::size_t kPerTopic = 64;  // a set node and a string
  std::set<std::string, std::less<>> topics_;
  std::size_t held_ = 0;
};

}  // namespace zmtp
