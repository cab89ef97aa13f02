// A subscriber's topics and the matching of messages against them. A topic
// matches every message whose first frame begins with it, byte for byte; the
// empty topic matches everything. Subscribing twice and cancelling once
// leaves the topic cancelled: the set keeps no counts.
//
// The topics live in a compressed byte trie (a radix tree): every edge carries
// a run of bytes, and a node marks where a topic ends. Matching walks from the
// root along the first frame and stops at the first node that ends a topic, so
// it costs the length of the frame (at most), however many topics the
// subscriber holds. The walks are loops, not recursion: a subscriber may hold
// topics that nest thousands deep.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zmtp/codec/message.hpp"

namespace zmtp {

class TopicSet {
 public:
  TopicSet() = default;
  TopicSet(TopicSet&& other) noexcept;
  TopicSet& operator=(TopicSet&& other) noexcept;
  // A copy would be a deep walk nobody needs; a subscriber's set only moves.
  TopicSet(const TopicSet&) = delete;
  TopicSet& operator=(const TopicSet&) = delete;
  ~TopicSet();

  void add(std::string_view topic);
  void remove(std::string_view topic);
  bool empty() const noexcept { return size_ == 0; }
  // The number of topics held.
  std::size_t size() const noexcept { return size_; }
  // The memory the set holds, the object itself included: its nodes, their
  // labels and child arrays, each heap block counted as the allocator hands it
  // out (header and rounding included). Kept up to date on every change, so
  // it costs nothing to ask after each subscription.
  std::size_t held_bytes() const noexcept { return sizeof(TopicSet) + heap_bytes_; }

  bool matches(std::string_view first_frame) const;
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
  // One node of the trie. `label` is the run of bytes on the edge into it
  // (empty only at the root); children are sorted by the first byte of their
  // labels, and no two share one. Apart from the root, a node that ends no
  // topic has at least two children: otherwise it is merged with its child.
  struct Node {
    std::string label;
    std::vector<Node> children;
    bool ends = false;
  };

  // The heap bytes a node owns itself: its label (when not held inline) and
  // its child array. Every change to a node is counted as this figure before
  // and after.
  static std::size_t own_bytes(const Node& node) noexcept;
  // Joins a node that ends no topic with its only child.
  void merge_with_only_child(Node& node);
  void release_all() noexcept;

  Node root_;
  std::size_t size_ = 0;
  std::size_t heap_bytes_ = 0;
};

}  // namespace zmtp
