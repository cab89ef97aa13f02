// What a restart of the bridge costs the subscribers. A libzmq master
// (PUB, connected to 5567) sends one numbered message every 5 ms; a libzmq
// slave (SUB on 5568) and a libzmq dashboard (SUB on 5569) receive. All three
// keep libzmq's defaults: reconnect every 100 ms, send queue of 1000. Once
// both subscribers receive, the bridge is killed at the 300th message, left
// down for a while and started again; the master's PUB queues what it sends meanwhile and hands
// it over the moment it is connected again. Each trial counts, for each
// subscriber, how many of the messages sent while the bridge was down (kill
// to banner) it received, how many it got twice, when each peer was
// connected again (after the banner), and the slowest of the messages sent
// from a second after the banner on, so that a hold before relaying shows
// whether it delays anything later.
//
// quorvel-restart --bridge PATH [--before PATH] [--trials N] [--down S,...]
// runs the trials against each binary (--before: another build, e.g. the
// bridge without its start-up hold) and prints one row per trial and a
// summary per down time. It binds the fixed ports: run it in a network
// namespace of its own (`unshare -n sh -c 'ip link set lo up && ...'`).
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.hpp"
#include "ports.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kInterval = 5ms;  // the master's pace, a busy trading master
// The kill comes at this message, once both subscribers receive: a master's
// queue takes fewer messages during the outage the more it sent just before
// (libzmq counts its high-water mark against messages its peer has not yet
// acknowledged), so every trial and binary must kill at the same point.
constexpr int kKillAt = 300;
constexpr auto kAfter = 2500ms;        // after the banner: reconnects, flush, steady state
constexpr auto kSettled = 1000ms;      // messages sent from here after the banner must be prompt
constexpr auto kDrain = 500ms;         // after the master's last send
constexpr std::size_t kMaxSeq = 8192;  // (warm-up + 10 s down + after) / 5 ms, with room

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Subscriber {
  Subscriber(const char* name, int port) : name(name), port(port) {}
  const char* name;
  int port;
  void* socket = nullptr;
  void* monitor = nullptr;
  std::vector<int> received = std::vector<int>(kMaxSeq, 0);
  std::vector<Clock::time_point> first_at = std::vector<Clock::time_point>(kMaxSeq);
  std::vector<Clock::time_point> connected;  // every ZMQ_EVENT_CONNECTED
  std::atomic<bool> relayed{false};          // has received something
};

// A monitor's PAIR socket for `socket`'s connection events.
void* watch(void* ctx, void* socket, const std::string& name) {
  const std::string address = "inproc://monitor-" + name;
  zmq_socket_monitor(socket, address.c_str(), ZMQ_EVENT_CONNECTED);
  void* pair = zmq_socket(ctx, ZMQ_PAIR);
  zmq_connect(pair, address.c_str());
  return pair;
}

// Reads one event from a monitor: true if it was a connection.
bool read_event(void* monitor) {
  zmq_msg_t frame;
  zmq_msg_init(&frame);
  if (zmq_msg_recv(&frame, monitor, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&frame);
    return false;
  }
  std::uint16_t event = 0;
  std::memcpy(&event, zmq_msg_data(&frame), sizeof event);
  zmq_msg_close(&frame);
  zmq_msg_init(&frame);
  zmq_msg_recv(&frame, monitor, 0);  // the address
  zmq_msg_close(&frame);
  return event == ZMQ_EVENT_CONNECTED;
}

struct Trial {
  int down_messages = 0;  // sent from the kill to the banner
  int got[2] = {0, 0};    // of those, per subscriber
  int duplicates[2] = {0, 0};
  int lost_later[2] = {0, 0};  // sent after the banner, never received
  double master_back_ms = -1;  // connected again, after the banner
  double back_ms[2] = {-1, -1};
  double worst_later_ms = 0;  // slowest message sent from kSettled after the banner
  std::string fault;
};

Trial run_trial(const std::string& bridge_path, Clock::duration down) {
  Trial trial;
  std::string why;
  auto start = [&]() -> std::unique_ptr<test::BridgeProcess> {
    if (!test::wait_for_free_ports(30s)) {
      why = "the fixed ports stay taken";
      return nullptr;
    }
    auto bridge = std::make_unique<test::BridgeProcess>(test::SpawnOptions{.path = bridge_path});
    if (!bridge->wait_banner()) {
      why = "no banner: " + bridge->report();
      return nullptr;
    }
    return bridge;
  };
  auto bridge = start();
  if (!bridge) return Trial{.fault = why};

  void* ctx = zmq_ctx_new();
  void* master = zmq_socket(ctx, ZMQ_PUB);
  int zero = 0;
  zmq_setsockopt(master, ZMQ_LINGER, &zero, sizeof zero);
  void* master_monitor = watch(ctx, master, "master");
  zmq_connect(master, "tcp://127.0.0.1:5567");
  Subscriber subs[2] = {{"slave", 5568}, {"dashboard", 5569}};
  for (auto& sub : subs) {
    sub.socket = zmq_socket(ctx, ZMQ_SUB);
    zmq_setsockopt(sub.socket, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(sub.socket, ZMQ_SUBSCRIBE, "", 0);
    sub.monitor = watch(ctx, sub.socket, sub.name);
    zmq_connect(sub.socket, ("tcp://127.0.0.1:" + std::to_string(sub.port)).c_str());
  }

  std::vector<Clock::time_point> sent_at(kMaxSeq);
  std::atomic<int> next_seq{0};
  std::atomic<bool> sending{true};
  std::atomic<bool> receiving{true};
  std::vector<Clock::time_point> master_connected;

  // The master: one message every kInterval, on a fixed schedule.
  std::thread sender([&] {
    auto due = Clock::now();
    while (sending && next_seq < static_cast<int>(kMaxSeq)) {
      const int seq = next_seq;
      const std::string body = std::to_string(seq);
      sent_at[seq] = Clock::now();
      zmq_send(master, body.data(), body.size(), ZMQ_DONTWAIT);
      next_seq = seq + 1;
      due += kInterval;
      std::this_thread::sleep_until(due);
      while (read_event(master_monitor)) master_connected.push_back(Clock::now());
    }
  });
  // Both subscribers and their monitors, on one thread.
  std::thread receiver([&] {
    zmq_pollitem_t items[4] = {{subs[0].socket, 0, ZMQ_POLLIN, 0},
                               {subs[1].socket, 0, ZMQ_POLLIN, 0},
                               {subs[0].monitor, 0, ZMQ_POLLIN, 0},
                               {subs[1].monitor, 0, ZMQ_POLLIN, 0}};
    char buffer[32];
    while (receiving) {
      if (zmq_poll(items, 4, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        Subscriber& sub = subs[i];
        while (read_event(sub.monitor)) sub.connected.push_back(Clock::now());
        int n;
        while ((n = zmq_recv(sub.socket, buffer, sizeof buffer - 1, ZMQ_DONTWAIT)) >= 0) {
          buffer[std::min<int>(n, sizeof buffer - 1)] = '\0';
          const int seq = std::atoi(buffer);
          if (seq < 0 || seq >= static_cast<int>(kMaxSeq)) continue;
          if (sub.received[seq]++ == 0) sub.first_at[seq] = Clock::now();
          sub.relayed = true;
        }
      }
    }
  });

  auto stop_threads = [&] {
    sending = false;
    sender.join();
    std::this_thread::sleep_for(kDrain);
    receiving = false;
    receiver.join();
  };
  auto close_all = [&] {
    zmq_close(master);
    zmq_close(master_monitor);
    for (auto& sub : subs) {
      zmq_close(sub.socket);
      zmq_close(sub.monitor);
    }
    zmq_ctx_term(ctx);
  };

  // Relaying to both before the kill: some message has reached each.
  const bool relaying = test::eventually([&] { return subs[0].relayed && subs[1].relayed; }, 30s) &&
                        test::eventually([&] { return next_seq >= kKillAt; }, 30s);
  if (!relaying) {
    stop_threads();
    close_all();
    return Trial{.fault = "no relay before the kill"};
  }

  bridge->kill_and_reap();
  const int first_down = next_seq;
  std::this_thread::sleep_for(down);
  bridge.reset();
  bridge = start();
  const auto banner = Clock::now();
  const int first_up = next_seq;
  if (!bridge) {
    stop_threads();
    close_all();
    return Trial{.fault = why};
  }
  std::this_thread::sleep_for(kAfter);
  stop_threads();
  const int last = next_seq;

  trial.down_messages = first_up - first_down;
  for (const auto& at : master_connected)
    if (at >= banner - 50ms && trial.master_back_ms < 0) trial.master_back_ms = ms(at - banner);
  for (int i = 0; i < 2; ++i) {
    Subscriber& sub = subs[i];
    for (int s = first_down; s < first_up; ++s) trial.got[i] += sub.received[s] != 0;
    for (int s = 0; s < last; ++s) trial.duplicates[i] += std::max(0, sub.received[s] - 1);
    for (int s = first_up; s < last; ++s) {
      if (sub.received[s] == 0) {
        ++trial.lost_later[i];
      } else if (sent_at[s] >= banner + kSettled) {
        trial.worst_later_ms = std::max(trial.worst_later_ms, ms(sub.first_at[s] - sent_at[s]));
      }
    }
    for (const auto& at : sub.connected)
      if (at >= banner - 50ms && trial.back_ms[i] < 0) trial.back_ms[i] = ms(at - banner);
  }
  close_all();
  return trial;
}

std::vector<double> parse_downs(const std::string& text) {
  std::vector<double> downs;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) downs.push_back(std::atof(item.c_str()));
  return downs;
}

void run_binary(const char* label, const std::string& path, const std::vector<double>& downs,
                int trials) {
  std::printf("\n## %s: %s\n\n", label, path.c_str());
  std::printf(
      "| down | trial | sent while down | slave got | dashboard got | duplicates | lost after "
      "restart | master / slave / dashboard back after banner (ms) | slowest later message "
      "(ms) |\n|---|---|---|---|---|---|---|---|---|\n");
  struct Sum {
    double down;
    int sent = 0, got[2] = {0, 0}, all[2] = {0, 0}, none[2] = {0, 0}, duplicates = 0, lost = 0;
    double worst_back = 0, worst_later = 0;
  };
  std::vector<Sum> sums;
  for (double down : downs) {
    Sum sum{down};
    for (int t = 1; t <= trials; ++t) {
      const Trial r = run_trial(
          path, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(down)));
      if (!r.fault.empty()) {
        std::printf("| %.1f s | %d | fault: %s |\n", down, t, r.fault.c_str());
        std::fflush(stdout);
        continue;
      }
      std::printf("| %.1f s | %d | %d | %d | %d | %d | %d | %.0f / %.0f / %.0f | %.1f |\n", down, t,
                  r.down_messages, r.got[0], r.got[1], r.duplicates[0] + r.duplicates[1],
                  r.lost_later[0] + r.lost_later[1], r.master_back_ms, r.back_ms[0], r.back_ms[1],
                  r.worst_later_ms);
      std::fflush(stdout);
      sum.sent += r.down_messages;
      for (int i = 0; i < 2; ++i) {
        sum.got[i] += r.got[i];
        sum.all[i] += r.got[i] == r.down_messages;
        sum.none[i] += r.got[i] == 0;
        sum.worst_back = std::max(sum.worst_back, r.back_ms[i]);
      }
      sum.duplicates += r.duplicates[0] + r.duplicates[1];
      sum.lost += r.lost_later[0] + r.lost_later[1];
      sum.worst_later = std::max(sum.worst_later, r.worst_later_ms);
    }
    sums.push_back(sum);
  }
  std::printf(
      "\n| down | sent while down (all trials) | slave got | dashboard got | trials slave "
      "all/none | trials dashboard all/none | duplicates | lost after restart | latest "
      "subscriber back (ms) | slowest later message (ms) |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Sum& s : sums) {
    std::printf("| %.1f s | %d | %d | %d | %d/%d | %d/%d | %d | %d | %.0f | %.1f |\n", s.down,
                s.sent, s.got[0], s.got[1], s.all[0], s.none[0], s.all[1], s.none[1], s.duplicates,
                s.lost, s.worst_back, s.worst_later);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bridge, before;
  int trials = 5;
  std::vector<double> downs = {0.5, 2, 10};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bridge")
      bridge = argv[i + 1];
    else if (flag == "--before")
      before = argv[i + 1];
    else if (flag == "--trials")
      trials = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--down")
      downs = parse_downs(argv[i + 1]);
  }
  if (bridge.empty()) {
    std::fprintf(stderr,
                 "usage: quorvel-restart --bridge PATH [--before PATH] [--trials N] "
                 "[--down S,...]\n");
    return 2;
  }
  if (!before.empty()) run_binary("before", before, downs, trials);
  run_binary("bridge", bridge, downs, trials);
  return 0;
}
