// The SUB endpoint: publishers connect to it and it hands their messages,
// whole and in arrival order, to receive() through a queue of ten. It tells
// every publisher its subscription list in the ZMTP 3.0 form (0x01 + topic):
// when the list changes, and again, topic by topic in ascending byte order,
// each time a publisher joins. Writing subscriptions, joining and removing
// are serialised: no publisher joins or leaves while such writes are out.
// receive() drives the event loop until the queue has an item.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "zmtp/codec/command.hpp"
#include "zmtp/event_loop.hpp"
#include "zmtp/patterns.hpp"
#include "zmtp/receive_queue.hpp"
#include "zmtp/write_batching.hpp"

namespace zmtp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One read takes in up to this much of a publisher's stream: a burst of
// trade messages is decoded from a few large reads.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// The longest that writing to the publishers may take.
constexpr std::chrono::seconds kSendTimeLimit{300};

WireRef subscription_message(std::uint8_t action, std::string_view topic) {
  std::string frame(1, static_cast<char>(action));
  frame += topic;
  const std::string_view view = frame;
  return Message::from_frames({view}).shared_wire();
}

class SubEndpoint final : public Endpoint {
 public:
  explicit SubEndpoint(std::string identity) : Endpoint("SUB", std::move(identity)) {}

  Status set_option(std::string_view name, const OptionValue& value) override;
  Result<Message> receive() override {
    event_loop().run_until([this] { return queue_.ready(); });
    return queue_.pop();
  }
  Result<std::optional<Message>> receive_until(
      std::chrono::steady_clock::time_point deadline) override {
    if (!event_loop().run_until([this] { return queue_.ready(); }, deadline))
      return std::optional<Message>();
    auto msg = queue_.pop();
    if (!msg) return std::move(msg).error();
    return std::optional<Message>(std::move(*msg));
  }
  Status send(const Message& msg) override;
  std::size_t connection_count() const override { return publishers_.size(); }

 protected:
  void join(std::shared_ptr<Connection> connection) override;
  Status close_connections() override;

 private:
  using Task = std::function<asio::awaitable<void>()>;

  std::shared_ptr<SubEndpoint> self() {
    return std::static_pointer_cast<SubEndpoint>(shared_from_this());
  }
  // Runs tasks one at a time, in order; removals wait until none runs.
  void run_exclusive(Task task);
  asio::awaitable<void> run_tasks();
  void remove(const std::shared_ptr<Connection>& connection);
  asio::awaitable<void> read_publisher(std::shared_ptr<Connection> connection);
  // Writes one message to every publisher at once and waits for all, or for
  // the time limit; the first failure, if any.
  asio::awaitable<Status> write_to_all(WireRef wire);
  // Runs `write` exclusively and the event loop until it has finished.
  Status write_exclusive(std::function<asio::awaitable<Status>()> write);

  ReceiveQueue queue_;
  // Waited on by write_to_all(); each publisher's write progress wakes it.
  asio::steady_timer write_progress_{io_context()};
  std::set<std::string, std::less<>> subscriptions_;
  std::vector<std::shared_ptr<Connection>> publishers_;
  std::deque<Task> tasks_;
  bool running_task_ = false;
  std::vector<std::shared_ptr<Connection>> removals_waiting_;
  bool had_publisher_ = false;
};

void SubEndpoint::run_exclusive(Task task) {
  tasks_.push_back(std::move(task));
  if (!running_task_) {
    running_task_ = true;
    asio::co_spawn(io_context(), run_tasks(), asio::detached);
  }
}

asio::awaitable<void> SubEndpoint::run_tasks() {
  auto keep = self();
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    co_await task();
  }
  running_task_ = false;
  for (auto& connection : std::exchange(removals_waiting_, {})) remove(connection);
}

void SubEndpoint::remove(const std::shared_ptr<Connection>& connection) {
  if (running_task_) {
    removals_waiting_.push_back(connection);
    return;
  }
  std::erase(publishers_, connection);
  connection_count_changed(publishers_.size());
}

void SubEndpoint::join(std::shared_ptr<Connection> connection) {
  run_exclusive([this, connection]() -> asio::awaitable<void> {
    if (closed_) co_return;
    connection->on_end([weak = std::weak_ptr(self()), leaving = std::weak_ptr(connection)] {
      // The notice may come from inside a write's completion: remove after it.
      asio::post(io_context(), [weak, leaving] {
        auto endpoint = weak.lock();
        auto connection = leaving.lock();
        if (endpoint && connection) endpoint->remove(connection);
      });
    });
    connection->on_write_progress([weak = std::weak_ptr(self())] {
      if (auto endpoint = weak.lock()) endpoint->write_progress_.cancel();
    });
    if (connection->ended()) co_return;
    // A master's messages may be of any size; the queue and TCP bound them.
    connection->limit_message_size(std::numeric_limits<std::size_t>::max());
    connection->resize_read_buffer(kReadBufferSize);
    publishers_.push_back(connection);
    connection_count_changed(publishers_.size());
    had_publisher_ = true;
    asio::co_spawn(io_context(), read_publisher(connection), asio::detached);
    for (const auto& topic : subscriptions_) {
      auto subscribe = subscription_message(1, topic);
      (void)co_await write_to_all(std::move(subscribe));
    }
  });
}

asio::awaitable<void> SubEndpoint::read_publisher(std::shared_ptr<Connection> connection) {
  auto keep = self();
  // While this reader has decoded input at hand, the writes it causes wait
  // for the rest of it (write_batching.hpp).
  InputHold hold(event_loop().batching());
  const std::function<void()> release_input = [&] { hold.release(); };
  for (;;) {
    auto msg = co_await connection->read_message(release_input);
    if (closed_ || !msg) hold.release();
    if (closed_) co_return;
    if (!msg) {
      // The connection has ended; its failure is the receiver's to see.
      // Arguments of co_await are kept in named variables: GCC 12 may
      // destroy a temporary there twice.
      ReceiveQueue::Item failure{Message(), std::move(msg).error()};
      co_await queue_.push(std::move(failure));
      co_return;
    }
    if (auto context = ping_context(*msg)) {
      answer_ping(*connection, *context);
      continue;
    }
    if (is_pong(*msg)) continue;
    ReceiveQueue::Item item{std::move(*msg), std::nullopt};
    if (connection->has_buffered_input()) hold.hold();
    if (!queue_.try_push(item)) co_await queue_.push(std::move(item));
  }
}

asio::awaitable<Status> SubEndpoint::write_to_all(WireRef wire) {
  // Each publisher numbers what it queues and counts what it has written
  // whole; the writes are finished when every count has reached its number.
  struct Target {
    std::shared_ptr<Connection> connection;
    std::uint64_t number;  // 0: not queued, the connection had ended
  };
  std::vector<Target> targets;
  for (const auto& connection : publishers_)
    targets.push_back({connection, connection->send(wire)});
  // The failure of a write not (yet) finished, if it has failed.
  const auto failure = [](const Target& target) -> std::optional<Error> {
    const auto& connection = *target.connection;
    if (target.number != 0 && connection.written_messages() >= target.number) return std::nullopt;
    if (target.number != 0 && connection.broken_message() == target.number)
      return connection.broken_message_failure();
    if (target.number == 0 || connection.ended()) return errors::closed_connection();
    return std::nullopt;
  };
  const auto finished = [&](const Target& target) {
    return failure(target) || target.connection->written_messages() >= target.number;
  };
  const auto deadline = std::chrono::steady_clock::now() + kSendTimeLimit;
  while (!std::all_of(targets.begin(), targets.end(), finished)) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Woken by any publisher's progress (join()), or at the time limit.
    write_progress_.expires_at(deadline);
    co_await write_progress_.async_wait(use_tuple);
  }
  for (const auto& target : targets)
    if (auto failed = failure(target)) co_return *failed;
  for (const auto& target : targets)
    if (!finished(target)) co_return errors::deadline_exceeded();
  co_return Status{};
}

Status SubEndpoint::write_exclusive(std::function<asio::awaitable<Status>()> write) {
  std::optional<Status> result;
  run_exclusive([&]() -> asio::awaitable<void> { result = co_await write(); });
  event_loop().run_until([&] { return result.has_value(); });
  return std::move(*result);
}

Status SubEndpoint::set_option(std::string_view name, const OptionValue& value) {
  std::uint8_t action;
  if (name == "SUBSCRIBE")
    action = 1;
  else if (name == "UNSUBSCRIBE")
    action = 0;
  else
    return errors::bad_property();
  const auto* topic = std::get_if<std::string>(&value);
  if (!topic) return errors::bad_property();
  return write_exclusive([&]() -> asio::awaitable<Status> {
    if (action == 1)
      subscriptions_.emplace(*topic);
    else if (auto found = subscriptions_.find(*topic); found != subscriptions_.end())
      subscriptions_.erase(found);
    co_return co_await write_to_all(subscription_message(action, *topic));
  });
}

Status SubEndpoint::send(const Message& msg) {
  if (msg.empty()) return {};
  // Wait, within the time limit, for a first publisher to send to.
  const auto deadline = std::chrono::steady_clock::now() + kSendTimeLimit;
  if (!event_loop().run_until([&] { return had_publisher_ || closed_; }, deadline) ||
      !had_publisher_)
    return errors::deadline_exceeded();
  return write_exclusive(
      [&]() -> asio::awaitable<Status> { co_return co_await write_to_all(msg.shared_wire()); });
}

Status SubEndpoint::close_connections() {
  queue_.close();
  for (auto& connection : std::exchange(publishers_, {})) connection->end();
  return {};
}

}  // namespace

std::shared_ptr<Endpoint> make_sub_endpoint(std::string identity) {
  return std::make_shared<SubEndpoint>(std::move(identity));
}

}  // namespace zmtp
