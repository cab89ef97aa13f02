// The PUB endpoint: subscribers connect to it and tell it, in the ZMTP 3.0
// form (0x01 or 0x00 + topic), which messages they want. send() only appends
// to the outgoing queue; the delivery, in the second step of the turn of the
// loop (event_loop.hpp), hands the batch of messages sent since the last
// turn to the write queue of every matching subscriber, oldest connection
// first. All subscribers share the batch's bytes.
//
// A subscriber that stops reading must not hold up the others nor grow our
// memory without end: once its unwritten data passes a bound it is dropped.
// Its stream then ends rather than silently missing messages, and it can
// reconnect.
#include <algorithm>
#include <ranges>
#include <span>
#include <unordered_map>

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

// Subscribers send little: subscriptions of some dozen bytes and heartbeats,
// and a subscription longer than the buffer is decoded over several reads.
// So each of thousands of idle subscribers holds a small block of the
// message pool (message.hpp): 512 bytes with its bookkeeping.
constexpr std::size_t kReadBufferSize = 512 - sizeof(WireMessage);

// Messages read from a publisher are slices of the buffer they were read
// into (message.hpp): a subscriber that takes everything queues one run per
// stretch of such a buffer, not one entry per message, and its writes are a
// few large buffers. Messages of their own up to this size (made by the
// program, or assembled from several reads) are copied, once per delivery
// batch, into one buffer that every subscriber of the batch shares, to the
// same end. Larger ones are runs of their own, in the memory they arrived in.
constexpr std::size_t kCopiedMessage = 4096;
// The blocks they are copied into are of ordinary size for the message
// pool, which keeps them for the next batch (message_pool.hpp).
constexpr std::size_t kBatchBlock = 64 * 1024;

// One block of `size` bytes holding `parts`, spans of bytes, one after
// another.
template <class Parts>
WireRef block_of(std::size_t size, Parts&& parts) {
  return WireMessage::make(size, 0, false, [&](std::span<std::uint8_t> into) {
    std::uint8_t* at = into.data();
    for (const std::span<const std::uint8_t> part : parts)
      at = std::copy(part.begin(), part.end(), at);
  });
}

class PubEndpoint final : public Endpoint, public TurnWork, public MessageHandler {
 public:
  PubEndpoint(EventLoop& loop, BackPressure& pressure, std::string identity)
      : Endpoint(loop, "PUB", std::move(identity)), pressure_(pressure) {}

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
      most = std::max(most, subscriber->connection->unwritten_bytes());
    // Sent and not yet delivered to the connections: it will be this turn.
    most += batch_bytes_;
    return most;
  }
  std::size_t subscribed_count() const override {
    return std::count_if(subscribers_.begin(), subscribers_.end(),
                         [](const auto& subscriber) { return !subscriber->topics.empty(); });
  }

  // Subscribers send little (subscriptions and heartbeats): thousands of
  // them wait for input holding no frame but their serve() task's and no
  // buffer each.
  asio::awaitable<void> read(std::shared_ptr<Connection> connection) override {
    return connection->read_each(*this);
  }
  Status received(Connection& connection, const Message& msg) override;
  void deliver() override;

 protected:
  void admit(const std::shared_ptr<Connection>& connection) override;
  void remove(const std::shared_ptr<Connection>& connection, const Error& reason) override;
  void close_connections() override;

 private:
  struct Subscriber {
    std::shared_ptr<Connection> connection;
    TopicSet topics;
    bool counted = false;  // for back-pressure: it holds a subscription
  };
  // Consecutive messages of a batch that lie one after another in memory:
  // a stretch of a buffer they were read into, one large message's own
  // block, or small messages of their own, which delivery copies into a
  // block of the run's size.
  static constexpr std::size_t kToCopy = SIZE_MAX;
  struct Run {
    std::size_t owner;         // in owners_, or kToCopy until delivery copies them
    const std::uint8_t* data;  // once in its memory
    std::size_t size;
    std::uint32_t messages;
    std::size_t first_copied = 0;  // in to_copy_, for a run to copy
  };
  // One message of a batch, where its wire bytes are.
  struct Placed {
    std::size_t owner;
    std::span<const std::uint8_t> bytes;
    std::string_view first_frame;
  };

  std::shared_ptr<PubEndpoint> self() {
    return std::static_pointer_cast<PubEndpoint>(shared_from_this());
  }
  // Copies the runs of small messages into their blocks; place_messages()
  // lays the batch out message by message in placed_, for the subscribers
  // that do not take everything.
  void copy_runs();
  void place_messages();
  // Queues the small messages in matched_ for `connection`, copied into one
  // block.
  void queue_matched(Connection& connection);

  // The batch sent since the last delivery, laid out in runs as it is sent:
  // a message only extends a run or starts one, and the runs hold the
  // references to its memory.
  std::vector<Run> runs_;
  std::vector<WireRef> owners_;  // the memory the runs lie in
  // Where the last run ends, if the next message may extend it: a slice of
  // the buffer it lies in, `open_run_owner_`.
  const std::uint8_t* open_run_end_ = nullptr;
  const WireMessage* open_run_owner_ = nullptr;
  std::vector<Message> to_copy_;
  std::size_t batch_messages_ = 0;
  std::size_t batch_bytes_ = 0;
  std::vector<Placed> placed_;
  std::vector<const Placed*> matched_;  // by one subscriber that filters
  bool delivery_listed_ = false;
  std::int64_t high_water_mark_ = 0;
  BackPressure& pressure_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::unordered_map<const Connection*, std::shared_ptr<Subscriber>> members_;
};

Status PubEndpoint::set_option(std::string_view name, const OptionValue& value) {
  const auto* mark = std::get_if<std::int64_t>(&value);
  if (name != "HWM" || !mark) return errors::bad_property();
  high_water_mark_ = *mark;
  return {};
}

Status PubEndpoint::send(const Message& msg) {
  if (msg.empty()) return {};  // nothing to put on the wire
  if (high_water_mark_ != 0 && static_cast<std::int64_t>(batch_messages_) >= high_water_mark_)
    return {};  // discarded at the high-water mark, silently
  const auto wire = msg.wire();
  ++batch_messages_;
  batch_bytes_ += wire.size();
  if (wire.data() == open_run_end_ && msg.owner().get() == open_run_owner_) {
    // The next slice of the buffer the last run lies in: the common case.
    Run& last = runs_.back();
    last.size += wire.size();
    ++last.messages;
    open_run_end_ += wire.size();
    return {};  // its delivery is listed
  }
  Run* last = runs_.empty() ? nullptr : &runs_.back();
  open_run_end_ = nullptr;
  if (msg.owns_its_block() && wire.size() <= kCopiedMessage) {
    if (last && last->owner == kToCopy && last->size + wire.size() <= kBatchBlock) {
      last->size += wire.size();
      ++last->messages;
    } else {
      runs_.push_back({kToCopy, nullptr, wire.size(), 1, to_copy_.size()});
    }
    to_copy_.push_back(msg);
  } else {
    owners_.push_back(msg.owner());
    runs_.push_back({owners_.size() - 1, wire.data(), wire.size(), 1});
    open_run_end_ = wire.data() + wire.size();
    open_run_owner_ = msg.owner().get();
  }
  // One delivery per turn: while one is listed, later messages join it.
  if (!std::exchange(delivery_listed_, true)) loop_.deliver_in_turn(self());
  return {};
}

void PubEndpoint::copy_runs() {
  for (auto& run : runs_) {
    if (run.owner != kToCopy) continue;
    auto block = block_of(run.size, std::span(to_copy_).subspan(run.first_copied, run.messages) |
                                        std::views::transform(&Message::wire));
    run.data = block->bytes().data();
    run.owner = owners_.size();
    owners_.push_back(std::move(block));
  }
  to_copy_.clear();
}

void PubEndpoint::place_messages() {
  for (const auto& run : runs_) {
    std::span<const std::uint8_t> rest(run.data, run.size);
    for (std::uint32_t k = 0; k < run.messages; ++k) {
      const auto message = leading_message(rest);
      placed_.push_back({run.owner, rest.first(message.size), message.first_frame});
      rest = rest.subspan(message.size);
    }
  }
}

void PubEndpoint::queue_matched(Connection& connection) {
  if (matched_.empty()) return;
  const auto parts = matched_ | std::views::transform(&Placed::bytes);
  std::size_t bytes = 0;
  for (const auto part : parts) bytes += part.size();
  auto block = block_of(bytes, parts);
  connection.queue_run(block, block->bytes(), static_cast<std::uint32_t>(matched_.size()));
  matched_.clear();
}

void PubEndpoint::deliver() {
  delivery_listed_ = false;
  if (runs_.empty()) return;
  copy_runs();
  for (const auto& subscriber : subscribers_) {
    auto& connection = *subscriber->connection;
    if (connection.stopping() || subscriber->topics.empty()) continue;
    if (subscriber->topics.matches(std::string_view())) {
      // It takes everything: a run per stretch of shared memory.
      for (const auto& run : runs_)
        connection.queue_run(owners_[run.owner], {run.data, run.size}, run.messages);
    } else {
      // The topics that begin each message's first frame are looked up.
      // A message that matches is queued where it lies if it takes a
      // quarter or more of that memory; others are copied into a block of
      // their own: a subscriber that takes a few messages of each read
      // keeps no more than four times what it has queued.
      if (placed_.empty()) place_messages();
      for (const auto& placed : placed_) {
        if (!subscriber->topics.matches(placed.first_frame)) continue;
        if (placed.bytes.size() * 4 < owners_[placed.owner]->bytes().size()) {
          matched_.push_back(&placed);
          continue;
        }
        queue_matched(connection);
        connection.queue_run(owners_[placed.owner], placed.bytes, 1);
      }
      queue_matched(connection);
    }
  }
  placed_.clear();
  runs_.clear();
  open_run_end_ = nullptr;
  owners_.clear();
  batch_messages_ = batch_bytes_ = 0;
}

void PubEndpoint::admit(const std::shared_ptr<Connection>& connection) {
  auto subscriber = std::make_shared<Subscriber>(Subscriber{connection, {}});
  connection->drop_non_subscriptions_beyond(kMaxKeptFromSubscriber);
  connection->limit_message_size(kMaxSubscriptionSize);
  connection->resize_read_buffer(kReadBufferSize);
  connection->bound_unwritten(kPeerBounds);
  subscribers_.push_back(subscriber);
  members_.emplace(connection.get(), std::move(subscriber));
  connection_count_changed(subscribers_.size());
}

void PubEndpoint::remove(const std::shared_ptr<Connection>& connection, const Error&) {
  if (const auto member = members_.find(connection.get());
      member != members_.end() && member->second->counted)
    pressure_.no_longer_counts(*connection);
  members_.erase(connection.get());
  std::erase_if(subscribers_,
                [&](const auto& subscriber) { return subscriber->connection == connection; });
  connection_count_changed(subscribers_.size());
}

Status PubEndpoint::received(Connection& connection, const Message& msg) {
  const auto member = members_.find(&connection);
  if (member == members_.end()) return errors::closed_connection();
  Subscriber& subscriber = *member->second;
  if (auto context = ping_context(msg)) {
    answer_ping(connection, *context);
    return {};
  }
  // Anything that is no subscription (a PONG included) is read and let go.
  if (!subscriber.topics.apply(msg)) return {};
  if (subscriber.topics.held_bytes() > kMaxTopicsHeld)
    return errors::topics_too_large(kMaxTopicsHeld);
  if (subscriber.counted == subscriber.topics.empty()) {
    subscriber.counted = !subscriber.counted;
    if (subscriber.counted)
      pressure_.counts(connection);
    else
      pressure_.no_longer_counts(connection);
  }
  return {};
}

void PubEndpoint::close_connections() {
  for (const auto& subscriber : subscribers_)
    subscriber->connection->stop(errors::closed_connection());
}

}  // namespace

std::shared_ptr<Endpoint> make_pub_endpoint(EventLoop& loop, BackPressure& pressure,
                                            std::string identity) {
  return std::make_shared<PubEndpoint>(loop, pressure, std::move(identity));
}

}  // namespace zmtp
