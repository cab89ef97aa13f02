// The SUB endpoint: publishers connect to it and it hands their messages,
// whole and in arrival order, to receive() through a queue of ten. It tells
// every publisher its subscription list in the ZMTP 3.0 form (0x01 + topic):
// when the list changes, and again, topic by topic in ascending byte order,
// each time a publisher joins. Each connection writes what is queued for it
// in order, so the order of those messages is fixed when they are queued:
// a join only queues them and never waits for a publisher to take them, so
// one publisher that has stopped reading holds up no later one. set_option()
// and send() only queue too, and return: the turn writes what they queued
// before the loop next waits, and a write that fails later ends its
// connection as any other does.
//
// A publisher's reader reads into its buffer and waits; the first step of
// each turn of the loop (decode) hands the messages buffered by the readers
// waiting in line to the receive queue, as far as there is room, one message
// per reader in turn, and lets a reader read again once its buffer is used
// up. receive() runs turns until the queue has an item.
#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "zmtp/codec/command.hpp"
#include "zmtp/codec/message_pool.hpp"
#include "zmtp/endpoints/patterns.hpp"
#include "zmtp/transport/event_loop.hpp"

namespace zmtp {
namespace {

// One read takes in up to this much of a publisher's stream: a burst of
// trade messages is decoded from a few large reads, and relayed in as few
// large writes. The messages it holds are slices of it and keep it while
// they are queued, so each read may need a fresh one: the size is the
// message pool's largest, which keeps buffers let go for the next reads.
constexpr std::size_t kReadBufferSize = message_pool::kLargestPooled - sizeof(WireMessage);

WireRef subscription_message(std::uint8_t action, std::string_view topic) {
  std::string frame(1, static_cast<char>(action));
  frame += topic;
  const std::string_view view = frame;
  return Message::from_frames({view}).owner();
}

// Where the publishers' readers meet the receiver: a FIFO of at most ten
// items shared by all publishers of a SUB endpoint. Each item is a whole
// message or the failure that ended one connection, so frames of different
// publishers never mix. The readers fill it in the first step of the turn
// of the loop, as far as there is room (decode() below); while it is
// full, what they have read waits in their buffers and they read nothing
// more, so TCP holds their publishers back.
class ReceiveQueue {
 public:
  static constexpr std::size_t kCapacity = 10;

  struct Item {
    Message message;
    std::optional<Error> failure;
  };

  bool full() const noexcept { return count_ >= kCapacity || closed_; }
  // Whether receive() has something to return at once.
  bool ready() const noexcept { return count_ > 0 || closed_; }
  // Only while not full(). A reader decodes straight into the next item's
  // message, which push_next() then adds.
  Message& next_message() noexcept { return items_[tail()].message; }
  void push_next() noexcept { ++count_; }
  void push(Item item) {
    items_[tail()] = std::move(item);
    ++count_;
  }
  // The oldest item, once ready(): "read/write on closed connection" after
  // close().
  Result<Message> pop();
  // Makes pop() fail from now on; what was queued is dropped.
  void close();

 private:
  std::size_t tail() const noexcept {
    const std::size_t at = head_ + count_;
    return at < kCapacity ? at : at - kCapacity;
  }

  // The items: a ring of kCapacity, oldest at `head_`.
  std::array<Item, kCapacity> items_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

Result<Message> ReceiveQueue::pop() {
  if (closed_ || count_ == 0) return errors::closed_connection();
  Item& item = items_[head_];
  head_ = head_ + 1 == kCapacity ? 0 : head_ + 1;
  --count_;
  if (item.failure) {
    Error failure = std::move(*item.failure);
    item.failure.reset();
    return failure;
  }
  return std::move(item.message);  // the slot keeps nothing of it
}

void ReceiveQueue::close() {
  closed_ = true;
  for (std::size_t i = 0; i < count_; ++i) items_[(head_ + i) % kCapacity] = Item{};
  count_ = 0;
}

class SubEndpoint final : public Endpoint, public TurnWork {
 public:
  SubEndpoint(EventLoop& loop, BackPressure& pressure, std::string identity)
      : Endpoint(loop, "SUB", std::move(identity)), pressure_(pressure) {
    loop_.decode_in_turn(this);
  }
  ~SubEndpoint() override { loop_.stop_decoding(this); }

  Status set_option(std::string_view name, const OptionValue& value) override;
  Result<Message> receive() override {
    // What the queue holds is handed out first: the readers refill it a
    // batch at a time, in the next turn.
    if (!queue_.ready()) loop_.run_until([this] { return queue_.ready(); });
    return queue_.pop();
  }
  Result<std::optional<Message>> receive_until(
      std::chrono::steady_clock::time_point deadline) override {
    if (!loop_.run_until([this] { return queue_.ready(); }, deadline))
      return std::optional<Message>();
    auto msg = queue_.pop();
    if (!msg) return std::move(msg).error();
    return std::optional<Message>(std::move(*msg));
  }
  Status send(const Message& msg) override;
  std::size_t connection_count() const override { return publishers_.size(); }

  asio::awaitable<void> read(std::shared_ptr<Connection> connection) override;
  void decode() override;

 protected:
  void admit(const std::shared_ptr<Connection>& connection) override;
  void remove(const std::shared_ptr<Connection>& connection, const Error& reason) override;
  void close_connections() override;

 private:
  // A reader waiting in line with input, or the failure that ended one.
  struct Waiting {
    std::shared_ptr<Connection> connection;
    std::optional<Error> failure;
  };

  std::shared_ptr<SubEndpoint> self() {
    return std::static_pointer_cast<SubEndpoint>(shared_from_this());
  }
  // Queues one message for every publisher, for the turn's writes.
  void queue_for_all(const WireRef& wire);

  BackPressure& pressure_;
  ReceiveQueue queue_;
  std::deque<Waiting> waiting_;
  std::set<std::string, std::less<>> subscriptions_;
  std::vector<std::shared_ptr<Connection>> publishers_;
  std::size_t max_message_size_ = std::numeric_limits<std::size_t>::max();
};

void SubEndpoint::admit(const std::shared_ptr<Connection>& connection) {
  // A master's messages may be of any size; the queue and TCP bound them.
  // A program that keeps what it receives may set a bound (MAXMSGSIZE).
  connection->limit_message_size(max_message_size_);
  connection->resize_read_buffer(kReadBufferSize);
  // It is sent only subscriptions and heartbeat replies, but a master that
  // has stopped reading would otherwise collect a list at every later join.
  connection->bound_unwritten(kPeerBounds);
  publishers_.push_back(connection);
  connection_count_changed(publishers_.size());
  // Every publisher hears the whole list again. How those writes go changes
  // nothing, so nobody waits for them.
  for (const auto& topic : subscriptions_) queue_for_all(subscription_message(1, topic));
}

asio::awaitable<void> SubEndpoint::read(std::shared_ptr<Connection> connection) {
  // What the handshake left in the buffer comes first.
  if (connection->has_buffered_input()) {
    waiting_.push_back({connection, std::nullopt});
    co_await connection->until_decoded();
  }
  for (;;) {
    if (auto failure = connection->decode_failure()) {
      connection->stop(*failure);
      co_return;
    }
    if (auto read = co_await connection->read_more(); !read) {
      connection->stop(std::move(read).error());
      co_return;
    }
    waiting_.push_back({connection, std::nullopt});
    co_await connection->until_decoded();
  }
}

void SubEndpoint::decode() {
  if (waiting_.empty() || pressure_.holding()) return;
  while (!queue_.full() && !waiting_.empty()) {
    auto& front = waiting_.front();
    if (front.failure) {
      queue_.push({Message(), std::move(front.failure)});
      waiting_.pop_front();
      continue;
    }
    auto& connection = *front.connection;
    if (!loop_.decode_budget()) return;  // the rest after this turn's delivery
    Message& msg = queue_.next_message();
    if (!connection.next_buffered_message(msg)) {
      // Its buffer is used up (or the stream was found broken): its reader
      // goes on.
      connection.decoded();
      waiting_.pop_front();
      continue;
    }
    if (msg.command()) {  // rare: a heartbeat is answered or let go
      const auto context = ping_context(msg);
      if (context) answer_ping(connection, *context);
      if (context || is_pong(msg)) {
        msg = Message();
        continue;
      }
    }
    queue_.push_next();
    loop_.decoded();
    // The next in line goes next; this reader waits behind the others.
    if (waiting_.size() > 1) {
      waiting_.push_back(std::move(front));
      waiting_.pop_front();
    }
  }
}

void SubEndpoint::remove(const std::shared_ptr<Connection>& connection, const Error& reason) {
  std::erase(publishers_, connection);
  connection_count_changed(publishers_.size());
  // What it had read and not yet handed on goes nowhere; its failure is the
  // receiver's to see, behind its last message.
  std::erase_if(waiting_, [&](const Waiting& waiting) { return waiting.connection == connection; });
  if (!closed_) waiting_.push_back({nullptr, reason});
}

void SubEndpoint::queue_for_all(const WireRef& wire) {
  for (const auto& connection : publishers_) connection->send(wire);
}

Status SubEndpoint::set_option(std::string_view name, const OptionValue& value) {
  if (const auto* size = std::get_if<std::int64_t>(&value); name == "MAXMSGSIZE" && size) {
    if (*size <= 0) return errors::bad_property();
    max_message_size_ = static_cast<std::size_t>(*size);
    return {};
  }
  std::uint8_t action;
  if (name == "SUBSCRIBE")
    action = 1;
  else if (name == "UNSUBSCRIBE")
    action = 0;
  else
    return errors::bad_property();
  const auto* topic = std::get_if<std::string>(&value);
  if (!topic) return errors::bad_property();
  if (action == 1)
    subscriptions_.emplace(*topic);
  else if (auto found = subscriptions_.find(*topic); found != subscriptions_.end())
    subscriptions_.erase(found);
  queue_for_all(subscription_message(action, *topic));
  return {};
}

Status SubEndpoint::send(const Message& msg) {
  if (msg.empty()) return {};
  if (closed_) return errors::closed_connection();
  // Like a PUB's message with nobody subscribed, one sent before any
  // publisher has joined reaches no one.
  // A message in a buffer it shares with others gets a block of its own: a
  // connection's queue holds whole blocks.
  queue_for_all(msg.owns_its_block() ? msg.owner()
                                     : WireMessage::copy(msg.wire(), msg.size(), msg.command()));
  return {};
}

void SubEndpoint::close_connections() {
  queue_.close();
  waiting_.clear();
  for (const auto& connection : publishers_) connection->stop(errors::closed_connection());
}

}  // namespace

std::shared_ptr<Endpoint> make_sub_endpoint(EventLoop& loop, BackPressure& pressure,
                                            std::string identity) {
  return std::make_shared<SubEndpoint>(loop, pressure, std::move(identity));
}

}  // namespace zmtp
