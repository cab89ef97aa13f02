// The Windows build as a service, through Wine's service control manager:
// created and started with `sc` as an operator would, it relays from the
// masters' port to both subscriber ports, `sc stop` releases its ports, and
// a port it cannot bind stops it with its service-specific exit code 1 and
// the fatal line as an error event. Runs only where scripts/test-windows.sh
// asks for it (QUORVEL_WINE_SERVICE=1, the .exe in QUORVEL_BRIDGE, the Wine
// prefix already up); Wine writes the Event Log's records to its debug
// channel, which the script sends to the file QUORVEL_WINE_EVENT_LOG when it
// started Wine's services itself (else the records are not checked).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "relaying_bridge.hpp"
#include "under_wine.hpp"

namespace test {
namespace {

constexpr std::string_view kService = "QuorvelBridgeTest";

struct Outcome {
  int status = -1;
  std::string out;
};

// `sc` with `args`, run to its end.
Outcome sc(std::vector<std::string> args) {
  args.insert(args.begin(), "sc");
  BridgeProcess run({.path = "wine", .args = args, .prefix = {}});
  Outcome outcome;
  const auto status = run.wait_exit();
  if (status && WIFEXITED(*status)) outcome.status = WEXITSTATUS(*status);
  outcome.out = run.out();
  return outcome;
}

std::string query() {
  return sc({"query", std::string(kService)}).out;
}

Outcome start_service() {
  return sc({"start", std::string(kService)});
}

bool stopped() {
  return query().find("STOPPED") != std::string::npos;
}

// The lines Wine's Event Log channel holds at `level` ("err", "warn",
// "trace"), as Wine prints their strings.
std::vector<std::string> events(std::string_view level) {
  std::vector<std::string> found;
  std::ifstream in(environment("QUORVEL_WINE_EVENT_LOG"));
  std::string tag = ":";
  tag.append(level).append(":eventlog:ReportEventW ");
  for (std::string line; std::getline(in, line);) {
    if (const auto at = line.find(tag); at != std::string::npos)
      found.push_back(line.substr(at + tag.size()));
  }
  return found;
}

// Whether Wine's Event Log records can be read here: only from a Wine whose
// services the script started itself.
bool events_readable() {
  return !environment("QUORVEL_WINE_EVENT_LOG").empty();
}

bool has_event(std::string_view level, std::string_view text) {
  for (const auto& event : events(level)) {
    if (event.find(text) != std::string::npos) return true;
  }
  return false;
}

class ServiceUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (environment("QUORVEL_WINE_SERVICE") != "1")
      GTEST_SKIP() << "needs scripts/test-windows.sh (QUORVEL_WINE_SERVICE=1)";
    ASSERT_TRUE(ports_freed());
    sc({"delete", std::string(kService)});  // a leftover of an interrupted run
    const auto created = sc({"create", std::string(kService),
                             "binPath=", windows_path(built_bridge_path()), "start=", "demand"});
    ASSERT_EQ(created.status, 0) << created.out;
  }
  void TearDown() override {
    if (environment("QUORVEL_WINE_SERVICE") != "1") return;
    sc({"stop", std::string(kService)});
    eventually(stopped);
    sc({"delete", std::string(kService)});
  }
};

TEST_F(ServiceUnderWine, RelaysFromTheMastersToBothPortsAndStopReleasesThePorts) {
  const auto started = start_service();
  ASSERT_EQ(started.status, 0) << started.out;
  ASSERT_TRUE(eventually([] { return ports_in_use().size() == 3; })) << query();
  EXPECT_NE(query().find("RUNNING"), std::string::npos) << query();

  zmq::context_t ctx;
  auto master = connect_master(ctx);
  auto slaves = connect_subscriber(ctx, kSlavesPort);
  auto dash = connect_subscriber(ctx, kDashPort);
  ASSERT_TRUE(await_relay(master, {&slaves, &dash}));
  send_message(master, {"EURUSD", "", "buy 1.0"});
  EXPECT_TRUE(receives_exactly(slaves, {{"EURUSD", "", "buy 1.0"}}));
  EXPECT_TRUE(receives_exactly(dash, {{"EURUSD", "", "buy 1.0"}}));
  // The banner says the service is up: information, never a warning.
  if (events_readable()) {
    EXPECT_TRUE(has_event("trace", "L\"Quorvel Router Bridge Active.\""));
    EXPECT_TRUE(events("warn").empty());
  }

  // sc's own status is not checked: Wine's control dispatcher answers on a
  // thread of its own and can find the process already gone (sc then says
  // "failed to read pipe"); Windows answers on the dispatcher's thread before
  // the dispatcher returns and the process ends.
  sc({"stop", std::string(kService)});
  EXPECT_TRUE(ports_freed(kDeadline));
  ASSERT_TRUE(eventually(stopped)) << query();
  // Stopped on request, not failed: no exit code for recovery to act on.
  EXPECT_NE(query().find("WIN32_EXIT_CODE    : 0 "), std::string::npos) << query();
}

TEST_F(ServiceUnderWine, PortTakenStopsWithExitCodeOneAndRecordsTheFatalLineAsAnError) {
  PortHolder holder(kSlavesPort);
  ASSERT_TRUE(holder.holding());
  start_service();  // Wine may report the early stop as a failed start

  ASSERT_TRUE(eventually(stopped)) << query();
  const std::string status = query();
  // ERROR_SERVICE_SPECIFIC_ERROR, then the service's own code.
  EXPECT_NE(status.find("WIN32_EXIT_CODE    : 1066 "), std::string::npos) << status;
  EXPECT_NE(status.find("SERVICE_EXIT_CODE  : 1 "), std::string::npos) << status;
  // The port bound before the taken one is released with the process.
  EXPECT_TRUE(eventually([] { return ports_in_use() == std::vector<std::uint16_t>{kSlavesPort}; }));
  if (!events_readable()) return;
  EXPECT_TRUE(eventually([] {
    return has_event("err",
                     "Could not listen on port 5568: zmtp: could not listen to "
                     "\\\"tcp://*:5568\\\": listen tcp 0.0.0.0:5568: bind: ");
  })) << "no error event with the fatal line in "
      << environment("QUORVEL_WINE_EVENT_LOG");
}

}  // namespace
}  // namespace test
