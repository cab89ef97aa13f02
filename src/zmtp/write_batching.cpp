#include "zmtp/write_batching.hpp"

#include <asio/post.hpp>
#include <utility>
#include <vector>

#include "zmtp/io_thread.hpp"

namespace zmtp {
namespace {

int holders = 0;
std::vector<std::function<void()>> waiting_flushes;

}  // namespace

void InputHold::hold() {
  if (std::exchange(holding_, true)) return;
  ++holders;
}

void InputHold::release() {
  if (!std::exchange(holding_, false)) return;
  --holders;
  // What waited goes out now, even while another reader still holds input:
  // with several busy publishers the readers may never all let go at once.
  for (auto& flush : std::exchange(waiting_flushes, {})) asio::post(io_context(), std::move(flush));
}

bool input_held() {
  return holders > 0;
}

void flush_after_input(std::function<void()> flush) {
  if (holders > 0)
    waiting_flushes.push_back(std::move(flush));
  else
    asio::post(io_context(), std::move(flush));
}

}  // namespace zmtp
