// The PUB endpoint: subscribers connect to it and tell it, in the ZMTP 3.0
// form (0x01 or 0x00 + topic), which messages they want. send() only appends
// to the outgoing queue; the delivery, at the event loop's next turn, hands
// each message to the write queue of every matching subscriber, oldest
// connection first. All subscribers share the message's one encoded buffer.
//
// A subscriber that stops reading must not hold up the others nor grow our
// memory without end: once its unwritten data passes a bound it is dropped.
// Its stream then ends rather than silently missing messages, and it can
// reconnect.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "zmtp/codec/command.hpp"
#include "zmtp/codec/topics.hpp"
#include "zmtp/endpoints/patterns.hpp"

namespace zmtp {
namespace {

// What a subscriber sends besides subscriptions is read and let go; beyond
// this much (heartbeats are a few dozen bytes) it is not even stored, so a
// peer streaming a huge message cannot grow our memory.
constexpr std::size_t kMaxKeptFromSubscriber = 1024;

// What one subscriber may make us hold for its subscriptions. A trade copier
// subscribes to a few symbols or accounts, a topic of some dozen bytes each;
// these bounds are thousands of times that, and still keep a hostile peer
// from holding more than a few MiB.
constexpr std::size_t kMaxSubscriptionSize = 64 * 1024;   // one subscription message
constexpr std::size_t kMaxTopicsHeld = 16 * 1024 * 1024;  // all of its topics together

// Subscribers send little: subscriptions and heartbeats.
constexpr std::size_t kReadBufferSize = 4 * 1024;

class PubEndpoint final : public Endpoint, public DeferredTask {
 public:
  PubEndpoint(EventLoop& loop, std::string identity) : Endpoint(loop, "PUB", std::move(identity)) {}

  Status set_option(std::string_view name, const OptionValue& value) override;
  Result<Message> receive() override { return errors::pub_cannot_receive(); }
  Result<std::optional<Message>> receive_until(std::chrono::steady_clock::time_point) override {
    return errors::pub_cannot_receive();
  }
  Status send(const Message& msg) override;
  std::size_t connection_count() const override { return subscribers_.size(); }
  std::size_t unsent_bytes() const override {
    std::size_t most = 0;
    for (const auto& subscriber : subscribers_)
      most = std::max(most, subscriber->connection->pending_bytes());
    // Sent and not yet delivered to the connections: it will be, next turn.
    for (const auto& msg : outgoing_) most += msg.shared_wire()->bytes().size();
    return most;
  }
  std::size_t subscribed_count() const override {
    return std::count_if(subscribers_.begin(), subscribers_.end(),
                         [](const auto& subscriber) { return !subscriber->topics.empty(); });
  }

 protected:
  void join(std::shared_ptr<Connection> connection) override;
  Status close_connections() override;

 private:
  struct Subscriber {
    std::shared_ptr<Connection> connection;
    TopicSet topics;
  };

  std::shared_ptr<PubEndpoint> self() {
    return std::static_pointer_cast<PubEndpoint>(shared_from_this());
  }
  void run_deferred() override { deliver(); }
  void deliver();
  void remove(const std::shared_ptr<Subscriber>& subscriber);
  // Holds the endpoint from the moment it is spawned (endpoint.hpp).
  asio::awaitable<void> read_subscriptions(std::shared_ptr<PubEndpoint> keep,
                                           std::shared_ptr<Subscriber> subscriber);

  std::vector<Message> outgoing_;
  bool delivery_scheduled_ = false;
  std::int64_t high_water_mark_ = 0;
  std::vector<Message> delivering_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

Status PubEndpoint::set_option(std::string_view name, const OptionValue& value) {
  const auto* mark = std::get_if<std::int64_t>(&value);
  if (name != "HWM" || !mark) return errors::bad_property();
  high_water_mark_ = *mark;
  return {};
}

Status PubEndpoint::send(const Message& msg) {
  if (msg.empty()) return {};  // nothing to put on the wire
  if (high_water_mark_ != 0 && static_cast<std::int64_t>(outgoing_.size()) >= high_water_mark_)
    return {};  // discarded at the high-water mark, silently
  outgoing_.push_back(msg);
  // One delivery per batch: while one is scheduled, later messages join it.
  if (delivery_scheduled_) return {};
  delivery_scheduled_ = true;
  loop_.defer(self());
  return {};
}

void PubEndpoint::deliver() {
  std::swap(outgoing_, delivering_);
  delivery_scheduled_ = false;
  for (const auto& msg : delivering_) {
    for (const auto& subscriber : subscribers_) {
      auto& connection = *subscriber->connection;
      if (connection.ended() || !subscriber->topics.matches(msg)) continue;
      connection.queue(msg.shared_wire());
    }
  }
  delivering_.clear();
  // The batch leaves now, in one gather write per subscriber (or once the
  // readers have handed on the input these deliveries came from).
  for (const auto& subscriber : subscribers_) subscriber->connection->flush();
}

void PubEndpoint::join(std::shared_ptr<Connection> connection) {
  auto subscriber = std::make_shared<Subscriber>(Subscriber{connection, {}});
  connection->on_end(
      [&loop = loop_, weak = std::weak_ptr(self()), leaving = std::weak_ptr(subscriber)] {
        // Never remove in the middle of a delivery or a write's completion.
        asio::post(loop.context(), [weak, leaving] {
          auto endpoint = weak.lock();
          auto subscriber = leaving.lock();
          if (endpoint && subscriber) endpoint->remove(subscriber);
        });
      });
  if (connection->ended()) return;
  connection->drop_non_subscriptions_beyond(kMaxKeptFromSubscriber);
  connection->limit_message_size(kMaxSubscriptionSize);
  connection->resize_read_buffer(kReadBufferSize);
  connection->bound_unwritten(kMaxPendingBytes, kWriteDeadline, kMaxPendingBytesWhileReading);
  subscribers_.push_back(subscriber);
  connection_count_changed(subscribers_.size());
  asio::co_spawn(loop_.context(), read_subscriptions(self(), subscriber), asio::detached);
}

void PubEndpoint::remove(const std::shared_ptr<Subscriber>& subscriber) {
  std::erase(subscribers_, subscriber);
  connection_count_changed(subscribers_.size());
}

asio::awaitable<void> PubEndpoint::read_subscriptions(std::shared_ptr<PubEndpoint> /*keep*/,
                                                      std::shared_ptr<Subscriber> subscriber) {
  auto& connection = *subscriber->connection;
  for (;;) {
    auto msg = co_await connection.read_message();
    if (closed_) co_return;
    if (!msg) co_return;  // gone, broken part-way or past a bound: it has ended
    if (auto context = ping_context(*msg)) {
      answer_ping(connection, *context);
      continue;
    }
    // Anything that is no subscription (a PONG included) is read and let go.
    if (subscriber->topics.apply(*msg) && subscriber->topics.held_bytes() > kMaxTopicsHeld) {
      connection.end(errors::topics_too_large(kMaxTopicsHeld));
      co_return;
    }
  }
}

Status PubEndpoint::close_connections() {
  for (auto& subscriber : std::exchange(subscribers_, {})) subscriber->connection->end();
  return {};
}

}  // namespace

std::shared_ptr<Endpoint> make_pub_endpoint(EventLoop& loop, std::string identity) {
  return std::make_shared<PubEndpoint>(loop, std::move(identity));
}

}  // namespace zmtp
