// The topic trie (see topics.hpp): subscribing splits an edge where a new
// topic leaves it, cancelling prunes the leaf and joins a node left with a
// single child, so the tree stays compressed and gives its memory back.
// Child arrays are kept exactly as large as their contents: a node has at most
// 256 children, so growing by one costs no more than the insertion's own move
// of its neighbours, and a subscriber's topics cost no slack.
#include "zmtp/codec/topics.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace zmtp {

namespace {

// What the allocator takes for a block of `n` bytes: glibc's malloc adds an
// 8-byte header, rounds to 16 and hands out no less than 32.
std::size_t block(std::size_t n) {
  return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

unsigned char first_byte(std::string_view bytes) {
  return static_cast<unsigned char>(bytes.front());
}

// Where a child whose label starts with `byte` is, or goes to keep `children`
// sorted.
template <typename Children>
std::size_t slot_for(const Children& children, char byte) {
  const auto wanted = static_cast<unsigned char>(byte);
  const auto it = std::lower_bound(
      children.begin(), children.end(), wanted,
      [](const auto& child, unsigned char b) { return first_byte(child.label) < b; });
  return static_cast<std::size_t>(it - children.begin());
}

// The child whose label starts with `byte`, or the end of `children`.
template <typename Children>
auto find_child(Children& children, char byte) {
  const auto it = children.begin() + static_cast<std::ptrdiff_t>(slot_for(children, byte));
  return it != children.end() && it->label.front() == byte ? it : children.end();
}

// Child arrays change only by building a new array of exactly the new size
// and moving every node over by construction, so that each node's label and
// children travel with it whole. (Assignment would not do: a string assigned
// a short value keeps the buffer it had, so one node's spare room would stay
// behind in another.)
template <typename T>
T& insert_at(std::vector<T>& items, std::size_t index, T item) {
  std::vector<T> grown;
  grown.reserve(items.size() + 1);
  for (std::size_t i = 0; i < index; ++i) grown.push_back(std::move(items[i]));
  grown.push_back(std::move(item));
  for (std::size_t i = index; i < items.size(); ++i) grown.push_back(std::move(items[i]));
  items.swap(grown);
  return items[index];
}

template <typename T>
void erase_at(std::vector<T>& items, std::size_t index) {
  std::vector<T> shrunk;
  shrunk.reserve(items.size() - 1);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (i != index) shrunk.push_back(std::move(items[i]));
  items.swap(shrunk);
}

}  // namespace

TopicSet::TopicSet(TopicSet&& other) noexcept
    : root_(std::exchange(other.root_, Node{})),
      size_(std::exchange(other.size_, 0)),
      heap_bytes_(std::exchange(other.heap_bytes_, 0)) {}

TopicSet& TopicSet::operator=(TopicSet&& other) noexcept {
  if (this != &other) {
    release_all();
    root_ = std::exchange(other.root_, Node{});
    size_ = std::exchange(other.size_, 0);
    heap_bytes_ = std::exchange(other.heap_bytes_, 0);
  }
  return *this;
}

TopicSet::~TopicSet() {
  release_all();
}

void TopicSet::release_all() noexcept {
  // Node by node from a work list: the nodes' own destructors would recurse
  // as deep as the topics nest.
  std::vector<Node> pending = std::exchange(root_.children, {});
  while (!pending.empty()) {
    Node last = std::move(pending.back());
    pending.pop_back();
    for (Node& child : last.children) pending.push_back(std::move(child));
  }
  root_ = Node{};
  size_ = 0;
  heap_bytes_ = 0;
}

std::size_t TopicSet::own_bytes(const Node& node) noexcept {
  // A short label sits inside the string object itself (and so inside its
  // parent's child array), costing nothing more.
  const char* data = node.label.data();
  const auto* object = reinterpret_cast<const char*>(&node.label);
  const bool inline_label = !std::less<const char*>{}(data, object) &&
                            std::less<const char*>{}(data, object + sizeof(node.label));
  return (inline_label ? 0 : block(node.label.capacity() + 1)) +
         block(node.children.capacity() * sizeof(Node));
}

void TopicSet::add(std::string_view topic) {
  Node* node = &root_;
  while (!topic.empty()) {
    const auto it = find_child(node->children, topic.front());
    if (it == node->children.end()) {
      // No topic here shares its next byte: the rest becomes one new leaf.
      heap_bytes_ -= own_bytes(*node);
      const Node& leaf = insert_at(node->children, slot_for(node->children, topic.front()),
                                   Node{std::string(topic), {}, true});
      heap_bytes_ += own_bytes(*node) + own_bytes(leaf);
      ++size_;
      return;
    }
    Node& child = *it;
    const std::size_t common = static_cast<std::size_t>(
        std::mismatch(child.label.begin(), child.label.end(), topic.begin(), topic.end()).first -
        child.label.begin());
    if (common == child.label.size()) {
      node = &child;
      topic.remove_prefix(common);
      continue;
    }
    // The topic leaves the child's edge part-way: the shared bytes become a
    // node of their own, with the rest of the old edge below it and, unless
    // the topic ends right there, the rest of the topic beside it.
    heap_bytes_ -= own_bytes(child);
    Node lower{child.label.substr(common), std::move(child.children), child.ends};
    std::string(child.label, 0, common).swap(child.label);
    child.ends = common == topic.size();
    std::vector<Node> below;
    below.reserve(child.ends ? 1 : 2);
    if (child.ends) {
      below.push_back(std::move(lower));
    } else {
      Node leaf{std::string(topic.substr(common)), {}, true};
      const bool leaf_first = first_byte(leaf.label) < first_byte(lower.label);
      below.push_back(std::move(leaf_first ? leaf : lower));
      below.push_back(std::move(leaf_first ? lower : leaf));
    }
    child.children.swap(below);
    heap_bytes_ += own_bytes(child);
    for (const Node& below : child.children) heap_bytes_ += own_bytes(below);
    ++size_;
    return;
  }
  if (!node->ends) {
    node->ends = true;
    ++size_;
  }
}

void TopicSet::remove(std::string_view topic) {
  Node* parent = nullptr;
  Node* node = &root_;
  std::size_t at = 0;  // the node's place among its parent's children
  while (!topic.empty()) {
    const auto it = find_child(node->children, topic.front());
    if (it == node->children.end() || !topic.starts_with(it->label)) return;  // not held
    topic.remove_prefix(it->label.size());
    parent = node;
    at = static_cast<std::size_t>(it - node->children.begin());
    node = &*it;
  }
  if (!node->ends) return;
  node->ends = false;
  --size_;
  if (parent == nullptr || node->children.size() >= 2) return;  // the root stays as it is
  if (node->children.size() == 1) {
    merge_with_only_child(*node);
    return;
  }
  // A leaf: it goes, and a parent left with one child and no topic of its own
  // joins that child.
  heap_bytes_ -= own_bytes(*parent) + own_bytes(*node);
  erase_at(parent->children, at);
  heap_bytes_ += own_bytes(*parent);
  if (parent != &root_ && !parent->ends && parent->children.size() == 1)
    merge_with_only_child(*parent);
}

void TopicSet::merge_with_only_child(Node& node) {
  heap_bytes_ -= own_bytes(node) + own_bytes(node.children.front());
  Node child = std::move(node.children.front());
  // Sized once, so the joined label holds no spare room.
  std::string label(node.label.size() + child.label.size(), '\0');
  std::copy(child.label.begin(), child.label.end(),
            std::copy(node.label.begin(), node.label.end(), label.begin()));
  node.label.swap(label);
  node.ends = child.ends;
  node.children = std::move(child.children);
  heap_bytes_ += own_bytes(node);
}

bool TopicSet::matches(std::string_view first_frame) const {
  const Node* node = &root_;
  for (;;) {
    if (node->ends) return true;
    if (first_frame.empty()) return false;
    const auto it = find_child(node->children, first_frame.front());
    // Every topic below the child begins with its whole label.
    if (it == node->children.end() || !first_frame.starts_with(it->label)) return false;
    first_frame.remove_prefix(it->label.size());
    node = &*it;
  }
}

}  // namespace zmtp
