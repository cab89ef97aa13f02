// The baseline: the Quorvel bridge written in a few lines on the public ZeroMQ
// library, so that the benchmark can put our figures beside what libzmq does
// with the same job. A SUB bound on 5567 and subscribed to everything, two PUBs
// bound on 5568 (slaves) and 5569 (dashboard), every high-water mark at 0 so
// that nothing is dropped, and a loop that receives each frame and sends it on
// to both PUBs with the same MORE flag, so every message goes out whole, frame
// for frame. It exists only for the benchmark and is never shipped.
//
// QUORVEL_BASELINE_IO_THREADS=n gives its context n I/O threads (libzmq's
// default is one), for the fan-out workload on several cores.
#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void* make_socket(void* ctx, int type, const char* address) {
  void* socket = zmq_socket(ctx, type);
  const int zero = 0;
  zmq_setsockopt(socket, ZMQ_SNDHWM, &zero, sizeof zero);
  zmq_setsockopt(socket, ZMQ_RCVHWM, &zero, sizeof zero);
  zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof zero);
  if (zmq_bind(socket, address) != 0) {
    std::fprintf(stderr, "baseline-bridge: cannot bind %s: %s\n", address,
                 zmq_strerror(zmq_errno()));
    std::exit(1);
  }
  return socket;
}

}  // namespace

int main() {
  void* ctx = zmq_ctx_new();
  // The benchmark connects up to about a thousand subscribers; libzmq's default
  // of 1023 sockets per context would be too tight with the three of our own.
  zmq_ctx_set(ctx, ZMQ_MAX_SOCKETS, 8192);
  if (const char* io_threads = std::getenv("QUORVEL_BASELINE_IO_THREADS"))
    zmq_ctx_set(ctx, ZMQ_IO_THREADS, std::atoi(io_threads));

  void* frontend = make_socket(ctx, ZMQ_SUB, "tcp://*:5567");
  zmq_setsockopt(frontend, ZMQ_SUBSCRIBE, "", 0);
  void* slaves = make_socket(ctx, ZMQ_PUB, "tcp://*:5568");
  void* dash = make_socket(ctx, ZMQ_PUB, "tcp://*:5569");

  std::fputs("Quorvel Router Bridge Active.\n", stdout);
  std::fputs("Routing Master trades (5567) \u2500\u2500> Slaves (5568) and Dashboard (5569)...\n",
             stdout);
  std::fflush(stdout);

  zmq_msg_t frame;
  zmq_msg_t copy;
  zmq_msg_init(&frame);
  zmq_msg_init(&copy);
  for (;;) {
    if (zmq_msg_recv(&frame, frontend, 0) < 0) {
      if (zmq_errno() == EINTR) continue;
      std::fprintf(stderr, "baseline-bridge: receive: %s\n", zmq_strerror(zmq_errno()));
      return 1;
    }
    const int more = zmq_msg_more(&frame) ? ZMQ_SNDMORE : 0;
    // zmq_msg_copy shares the frame's storage (a reference count), as our
    // bridge shares one message between both endpoints.
    zmq_msg_copy(&copy, &frame);
    zmq_msg_send(&frame, slaves, more);
    zmq_msg_send(&copy, dash, more);
  }
}
