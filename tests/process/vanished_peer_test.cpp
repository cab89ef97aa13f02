// Peers whose machine vanishes while the bridge has data on its way to them:
// a subscriber that was being sent a steady stream (beside a witness that
// must go on getting every message on time), and a master cut off
// part-way through a message after which another master joined (each join
// writes the subscription to every master, so the vanished one has
// unacknowledged bytes too). Keep-alive never probes a connection with data
// in flight, so both are noticed only when the system gives up on that
// data: in about 150 seconds, as an idle peer is by keep-alive, not in the
// quarter of an hour the system's retransmissions would take.
//
// The peer lives in a network namespace of its own, joined to the bridge's
// by a veth pair; it vanishes when every packet in its namespace is dropped
// (nftables). Each test runs in a namespace of its own too (main() below),
// so that its bridge has the fixed ports to itself and the tests run beside
// the rest of the suite. Both namespaces belong to processes of the test
// alone, so they go with it however it ends. Each case takes about 150
// seconds, which is why CTest runs them in parallel, labelled "slow".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bridge_process.hpp"
#include "raw_peer.hpp"

namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// What the bridge may take to notice, counted from the moment the peer
// vanished: its 150 seconds, and room for a loaded machine.
constexpr auto kNoticedWithin = std::chrono::seconds(160);
// The two ends of the link, in namespaces that only this test can reach.
constexpr const char* kBridgeAddress = "10.77.0.1";
constexpr const char* kPeerAddress = "10.77.0.2";

// Why this process could not have a network namespace of its own, if it
// could not: the tests are then skipped, since they need root.
std::string namespace_refused;

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// A network namespace held by a child process that waits for this one to
// end and ends with it: the namespace, and the veth end inside it, go with
// the child. Sockets are made inside it by entering it on this thread only.
class PeerNamespace {
 public:
  PeerNamespace() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t parent = ::getpid();
    holder_ = ::fork();
    if (holder_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      const char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    if (holder_ < 0 || ::read(ready[0], &ok, 1) != 1 || ok != '1') {
      ::close(ready[0]);
      return;
    }
    ::close(ready[0]);
    own_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    peer_ = ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const std::string in_peer = "nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net ";
    linked_ =
        own_ >= 0 && peer_ >= 0 &&
        run("ip link add qvbridge type veth peer name qvpeer netns " + std::to_string(holder_)) &&
        run(std::string("ip addr add ") + kBridgeAddress + "/30 dev qvbridge") &&
        run("ip link set qvbridge up") &&
        run(in_peer + "ip addr add " + kPeerAddress + "/30 dev qvpeer") &&
        run(in_peer + "ip link set qvpeer up") && run(in_peer + "ip link set lo up");
    in_peer_ = in_peer;
  }

  ~PeerNamespace() {
    if (own_ >= 0) ::close(own_);
    if (peer_ >= 0) ::close(peer_);
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }

  bool linked() const { return linked_; }

  // A raw peer connected from inside the namespace to the bridge's `port`.
  std::optional<RawPeer> connect(std::uint16_t port) {
    if (::setns(peer_, CLONE_NEWNET) != 0) return std::nullopt;
    std::optional<RawPeer> peer;
    try {
      peer.emplace(port, kBridgeAddress);
    } catch (const std::exception&) {
    }
    ::setns(own_, CLONE_NEWNET);
    return peer;
  }

  // From now on nothing enters or leaves the namespace, as if its machine
  // had lost its power: no reset, no close, no answer to a probe.
  bool vanish() {
    return run(in_peer_ +
               "nft 'add table inet vanished; "
               "add chain inet vanished in { type filter hook input priority 0; policy drop; }; "
               "add chain inet vanished out { type filter hook output priority 0; policy drop; }'");
  }

 private:
  pid_t holder_ = -1;
  int own_ = -1, peer_ = -1;
  bool linked_ = false;
  std::string in_peer_;
};

// The bridge's end of the connection from the peer's `port`: the socket's
// inode, from the system's tables of TCP connections (a dual-stack listener's
// connections are in the IPv6 one).
std::optional<std::string> bridge_socket_of(std::uint16_t peer_port) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", peer_port);
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // sl local remote state queues timer retransmits uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (remote.ends_with(wanted)) return inode;
    }
  }
  return std::nullopt;
}

// Whether process `pid` still holds the socket with this inode open.
bool holds_socket(pid_t pid, const std::string& inode) {
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == target) return true;
  }
  return false;
}

class VanishedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespace_refused.empty()) GTEST_SKIP() << namespace_refused;
    ASSERT_TRUE(peer_ns_.linked()) << "could not link a peer namespace (ip, nsenter)";
    ASSERT_TRUE(bridge_.wait_banner()) << bridge_.report();
  }

  std::string seconds_since(Clock::time_point then) {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - then).count()) +
           " s";
  }

  PeerNamespace peer_ns_;
  BridgeProcess bridge_;
};

// A subscriber vanishes while the master sends messages of 1 KiB at a steady
// rate (a second parameter): the bridge keeps relaying to a witness
// subscriber, every message in order and none more than a second late,
// while what it wrote to the vanished one waits unacknowledged, and it
// drops the vanished one within the keep-alive time.
class VanishedSubscriber : public VanishedPeer, public ::testing::WithParamInterface<int> {};

TEST_P(VanishedSubscriber, IsDroppedWithinTheKeepAliveTimeWhileAWitnessGetsEveryMessageOnTime) {
  const int per_second = GetParam();
  RawPeer master(kMasterPort);
  master.join_as("PUB");
  RawPeer witness(kSlavesPort);
  witness.join_as("SUB");
  witness.subscribe("");
  auto subscriber = peer_ns_.connect(kSlavesPort);
  ASSERT_TRUE(subscriber);
  subscriber->join_as("SUB");
  subscriber->subscribe("");
  // Messages until the subscriber has one: it is joined and being served.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    master.send(RawPeer::message({"TICK", "before"}));
    served = subscriber->read_message(std::chrono::milliseconds(100)).has_value();
  }
  ASSERT_TRUE(served) << bridge_.report();
  master.send(RawPeer::message({"TICK", "served"}));
  for (;;) {
    const auto probe = witness.read_message();
    ASSERT_TRUE(probe) << "the witness is not served: " << bridge_.report();
    if ((*probe)[1] == "served") break;
  }
  const auto inode = bridge_socket_of(subscriber->local_port());
  ASSERT_TRUE(inode) << "the bridge's end of the subscriber's connection is not in /proc/net/tcp";
  ASSERT_TRUE(holds_socket(bridge_.pid(), *inode));

  ASSERT_TRUE(peer_ns_.vanish());
  const auto vanished = Clock::now();
  const std::string body(1024, 'x');
  const auto interval = std::chrono::microseconds(1'000'000 / per_second);
  bool noticed = false;
  auto next_look = vanished;
  for (int i = 0; !noticed && Clock::now() - vanished < kNoticedWithin; ++i) {
    const auto due = vanished + i * interval;
    std::this_thread::sleep_until(due);
    master.send(RawPeer::message({"TICK", std::to_string(i), body}));
    const auto relayed = witness.read_message(std::chrono::seconds(1));
    ASSERT_TRUE(relayed) << "message " << i << " did not reach the witness within a second, "
                         << seconds_since(vanished)
                         << " after the subscriber vanished: " << bridge_.report();
    ASSERT_EQ((*relayed)[1], std::to_string(i));
    if (Clock::now() >= next_look) {
      next_look += std::chrono::seconds(1);
      noticed = !holds_socket(bridge_.pid(), *inode);
    }
  }
  EXPECT_TRUE(noticed) << "still connected " << seconds_since(vanished) << " after it vanished";
  std::printf("vanished subscriber dropped after %s\n", seconds_since(vanished).c_str());
  EXPECT_TRUE(bridge_.running()) << bridge_.report();
}

INSTANTIATE_TEST_SUITE_P(MessagesASecond, VanishedSubscriber, ::testing::Values(1, 10, 200));

TEST_F(VanishedPeer, AMasterCutOffMidMessageIsNoticedWithinTheKeepAliveTime) {
  auto vanishing = peer_ns_.connect(kMasterPort);
  ASSERT_TRUE(vanishing);
  vanishing->join_as("PUB");
  // The bridge's subscription first, so that nothing of it is in flight.
  ASSERT_EQ(vanishing->read(3), "\x00\x01\x01"s) << bridge_.report();
  // Part of a message: a topic frame, then ten bytes of a 100-byte body.
  vanishing->send("\x01\x04TICK"s + "\x00\x64"s + std::string(10, 'x'));
  ASSERT_TRUE(vanishing->silent_for(std::chrono::milliseconds(200)));

  ASSERT_TRUE(peer_ns_.vanish());
  const auto vanished = Clock::now();
  // Another master joins: the bridge writes the subscription to both.
  RawPeer other(kMasterPort);
  other.join_as("PUB");
  ASSERT_EQ(other.read(3), "\x00\x01\x01"s);

  const bool noticed = bridge_.wait_until(
      [&] {
        for (const auto& line : bridge_.err_lines())
          if (line.find("Receive error: ") != std::string::npos &&
              line.find(kPeerAddress) != std::string::npos)
            return true;
        return false;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kNoticedWithin));
  EXPECT_TRUE(noticed) << "no line for it " << seconds_since(vanished)
                       << " after it vanished: " << bridge_.report();
  std::printf("vanished master noticed after %s\n", seconds_since(vanished).c_str());
  EXPECT_EQ(bridge_.err_lines().size(), 1u) << bridge_.err();
}

}  // namespace
}  // namespace test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread: the namespace is the whole process's, and its
  // bridge's, since children inherit it.
  if (::unshare(CLONE_NEWNET) != 0)
    test::namespace_refused =
        "no network namespace of its own (needs root): " + std::string(std::strerror(errno));
  else if (!test::run("ip link set lo up"))
    test::namespace_refused = "could not bring up the loopback in its own network namespace";
  return RUN_ALL_TESTS();
}
