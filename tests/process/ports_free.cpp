// The process tests' set-up check: the fixed ports 5567-5569 must be free
// when they start, or every test would wait for them in vain. A bridge held
// by hand (./run.sh in another terminal) is the usual holder, so this fails
// at once with one line that names the holder and what to do. A bridge that
// is just going away (an interrupted run's) gets a moment to go first.
#include <chrono>
#include <cstdio>

#include "ports.hpp"

int main() {
  using namespace std::chrono_literals;
  constexpr auto kGoing = 2s;  // an ended bridge is reaped and its ports closed well within this
  if (test::wait_for_free_ports(kGoing)) return 0;
  const std::string holders = test::port_holders();
  std::printf(
      "The bridge's ports are held: %s. Stop it (e.g. the ./run.sh in another terminal, or "
      "`systemctl stop quorvel-bridge`) and run the tests again, or run them in a network "
      "namespace of their own: unshare -n sh -c 'ip link set lo up && ctest --preset release'\n",
      holders.empty() ? "(no longer)" : holders.c_str());
  return 1;
}
