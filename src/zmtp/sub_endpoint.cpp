// The SUB endpoint: publishers connect to it and it hands their messages,
// whole and in arrival order, to receive() through a queue of ten. It tells
// every publisher its subscription list in the ZMTP 3.0 form (0x01 + topic):
// when the list changes, and again, topic by topic in ascending byte order,
// each time a publisher joins. Writing subscriptions, joining and removing
// are serialised: no publisher joins or leaves while such writes are out.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <set>

#include "zmtp/codec/command.hpp"
#include "zmtp/patterns.hpp"
#include "zmtp/receive_queue.hpp"
#include "zmtp/write_batching.hpp"

namespace zmtp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The longest that writing to the publishers may take.
constexpr std::chrono::seconds kSendTimeLimit{300};

std::shared_ptr<const WireMessage> subscription_message(std::uint8_t action,
                                                        std::string_view topic) {
  std::string frame(1, static_cast<char>(action));
  frame += topic;
  const std::string_view view = frame;
  return Message::from_frames({view}).shared_wire();
}

class SubEndpoint final : public Endpoint {
 public:
  explicit SubEndpoint(std::string identity) : Endpoint("SUB", std::move(identity)) {}

  Status set_option(std::string_view name, const OptionValue& value) override;
  Result<Message> receive() override { return queue_.pop(); }
  Status send(const Message& msg) override;

 protected:
  void join(std::shared_ptr<Connection> connection) override;
  Status close_connections() override;
  std::size_t read_buffer_size() const override { return 64 * 1024; }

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
  asio::awaitable<Status> write_to_all(std::shared_ptr<const WireMessage> wire);

  ReceiveQueue queue_;
  // Everything below belongs to the I/O thread.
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
  connection->close_socket();
}

void SubEndpoint::join(std::shared_ptr<Connection> connection) {
  run_exclusive([this, connection]() -> asio::awaitable<void> {
    if (closed_) co_return;
    connection->on_closed([weak = std::weak_ptr(self()), leaving = std::weak_ptr(connection)] {
      // The notice may come from inside a write's completion: remove after it.
      asio::post(io_context(), [weak, leaving] {
        auto endpoint = weak.lock();
        auto connection = leaving.lock();
        if (endpoint && connection) endpoint->remove(connection);
      });
    });
    if (connection->closed()) co_return;
    publishers_.push_back(connection);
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
  // Messages decoded from one read go into the queue together; the receiver
  // is woken once for them, when this reader stops to wait for the network.
  InputHold hold;
  const std::function<void()> wake_receiver = [&] {
    hold.release();
    queue_.wake_receiver();
  };
  for (;;) {
    auto msg = co_await connection->read_message(wake_receiver);
    if (closed_ || !msg) hold.release();
    if (closed_) co_return;
    if (!msg) {
      connection->note_failure(msg.error());
      connection->close_socket();
      // Arguments of co_await are kept in named variables: GCC 12 may
      // destroy a temporary there twice.
      ReceiveQueue::Item failure{Message(), std::move(msg).error()};
      co_await queue_.push(std::move(failure));
      co_return;
    }
    if (auto context = ping_context(*msg)) {
      connection->send(make_pong(*context));
      continue;
    }
    if (is_pong(*msg)) continue;
    ReceiveQueue::Item item{std::move(*msg), std::nullopt};
    const bool more_at_hand = connection->has_buffered_input();
    if (more_at_hand) hold.hold();
    if (!queue_.try_push(item, more_at_hand)) co_await queue_.push(std::move(item));
  }
}

asio::awaitable<Status> SubEndpoint::write_to_all(std::shared_ptr<const WireMessage> wire) {
  struct Group {
    explicit Group(asio::io_context& io) : timer(io) {}
    std::size_t remaining = 0;
    std::optional<Error> first_failure;
    asio::steady_timer timer;
  };
  auto group = std::make_shared<Group>(io_context());
  for (const auto& connection : publishers_) {
    ++group->remaining;
    connection->send(wire, [group](const Status& result) {
      if (!result && !group->first_failure) group->first_failure = result.error();
      if (--group->remaining == 0) group->timer.cancel();
    });
  }
  if (group->remaining > 0) {
    group->timer.expires_after(kSendTimeLimit);
    co_await group->timer.async_wait(use_tuple);
    if (group->remaining > 0 && !group->first_failure)
      group->first_failure = errors::deadline_exceeded();
  }
  if (group->first_failure) co_return *group->first_failure;
  co_return Status{};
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

  std::promise<Status> result;
  asio::post(io_context(), [&] {
    run_exclusive([&]() -> asio::awaitable<void> {
      if (action == 1)
        subscriptions_.emplace(*topic);
      else if (auto found = subscriptions_.find(*topic); found != subscriptions_.end())
        subscriptions_.erase(found);
      auto change = subscription_message(action, *topic);
      auto written = co_await write_to_all(std::move(change));
      result.set_value(std::move(written));
    });
  });
  return result.get_future().get();
}

Status SubEndpoint::send(const Message& msg) {
  if (msg.empty()) return {};
  std::promise<Status> result;
  asio::post(io_context(), [&] {
    asio::co_spawn(
        io_context(),
        [&]() -> asio::awaitable<void> {
          // Wait, within the time limit, for a first publisher to send to.
          const auto deadline = std::chrono::steady_clock::now() + kSendTimeLimit;
          asio::steady_timer poll(io_context());
          while (!had_publisher_ && !closed_ && std::chrono::steady_clock::now() < deadline) {
            poll.expires_after(std::chrono::milliseconds(50));
            co_await poll.async_wait(use_tuple);
          }
          if (!had_publisher_) {
            result.set_value(errors::deadline_exceeded());
            co_return;
          }
          run_exclusive([&]() -> asio::awaitable<void> {
            auto wire = msg.shared_wire();
            auto written = co_await write_to_all(std::move(wire));
            result.set_value(std::move(written));
          });
        },
        asio::detached);
  });
  return result.get_future().get();
}

Status SubEndpoint::close_connections() {
  queue_.close();
  for (auto& connection : publishers_) connection->close_socket();
  publishers_.clear();
  return {};
}

}  // namespace

std::shared_ptr<Endpoint> make_sub_endpoint(std::string identity) {
  return std::make_shared<SubEndpoint>(std::move(identity));
}

}  // namespace zmtp
