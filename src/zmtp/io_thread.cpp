#include "zmtp/io_thread.hpp"

#include <asio/executor_work_guard.hpp>
#include <thread>

#include "zmtp/console.hpp"

namespace zmtp {
namespace {

class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(context_)) {
    ignore_broken_pipes();
    thread_ = std::thread([this] { context_.run(); });
  }
  ~IoThread() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

 private:
  // One thread drives it: Asio may then skip its internal locking.
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

asio::io_context& io_context() {
  static IoThread io;
  return io.context();
}

}  // namespace zmtp
