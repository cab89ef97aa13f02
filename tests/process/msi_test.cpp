// The Windows Installer package under Wine, installed with `msiexec /qn` as a
// fleet tool would: it puts the programs under Program Files, registers the
// event source, and starts the service, which relays between Linux peers;
// an upgrade from an older version keeps the service and its firewall
// rules' addresses; an install refused for its addresses changes nothing and
// leaves the installed version running; `msiexec /x` takes everything away
// and frees the ports. Runs only where scripts/test-windows.sh asks for it:
// QUORVEL_WINE_SERVICE=1, the packages in QUORVEL_MSI and QUORVEL_MSI_OLDER,
// their product codes in QUORVEL_MSI_PRODUCT_CODE and
// QUORVEL_MSI_OLDER_PRODUCT_CODE.
//
// Wine's Windows Firewall keeps no rules, so what the firewall action did is
// read from the installer's log, where the action writes each rule it sets.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "relaying_bridge.hpp"
#include "under_wine.hpp"

namespace test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kService = "QuorvelBridge";
constexpr std::string_view kSettingsKey = "HKLM\\SOFTWARE\\Quorvel Router Bridge";
constexpr std::string_view kEventSourceKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuorvelBridge";
constexpr std::string_view kUninstallKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Installing under Wine takes some seconds: files, services, custom actions.
constexpr auto kInstallDeadline = 180s;

std::filesystem::path program_folder() {
  std::string prefix = environment("WINEPREFIX");
  if (prefix.empty()) prefix = environment("HOME") + "/.wine";
  return std::filesystem::path(prefix) / "drive_c/Program Files/Quorvel Router Bridge";
}

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome wine(std::vector<std::string> args, std::chrono::milliseconds deadline = kDeadline) {
  BridgeProcess run({.path = "wine", .args = std::move(args), .prefix = {}});
  Outcome outcome;
  const auto status = run.wait_exit(deadline);
  if (status && WIFEXITED(*status)) outcome.status = WEXITSTATUS(*status);
  outcome.out = run.out();
  return outcome;
}

struct Msiexec {
  int status = -1;
  std::string log;  // the installer's verbose log
};

// msiexec /qn with `action` ("/i", "/x") on `package`, and its log.
Msiexec msiexec(const std::string& action, const std::string& package,
                std::vector<std::string> properties = {}) {
  const auto log_path = std::filesystem::temp_directory_path() /
                        ("quorvel-msi-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(log_path);
  std::vector<std::string> args = {"msiexec", action, windows_path(package),
                                   "/qn",     "/l*v", windows_path(log_path.string())};
  args.insert(args.end(), properties.begin(), properties.end());
  Msiexec result;
  result.status = wine(args, kInstallDeadline).status;
  std::ifstream in(log_path);
  std::ostringstream text;
  text << in.rdbuf();
  result.log = text.str();
  return result;
}

// What `reg query` shows of a key; empty if there is no such key.
std::string registry(std::string_view key) {
  const auto query = wine({"reg", "query", std::string(key)});
  return query.status == 0 ? query.out : "";
}

std::string service_state() {
  return wine({"sc", "query", std::string(kService)}).out;
}

bool running() {
  return service_state().find("RUNNING") != std::string::npos;
}

std::string new_package() {
  return environment("QUORVEL_MSI");
}
std::string older_package() {
  return environment("QUORVEL_MSI_OLDER");
}

bool installed(const char* product_code_variable) {
  return !registry(std::string(kUninstallKey) + environment(product_code_variable)).empty();
}

// A message from a Linux master reaches a Linux subscriber on 5568 (and the
// dashboard's port) through the service.
::testing::AssertionResult relays() {
  zmq::context_t ctx;
  auto master = connect_master(ctx);
  auto slaves = connect_subscriber(ctx, kSlavesPort);
  auto dash = connect_subscriber(ctx, kDashPort);
  if (auto ready = await_relay(master, {&slaves, &dash}); !ready) return ready;
  send_message(master, {"EURUSD", "", "buy 1.0"});
  if (auto got = receives_exactly(slaves, {{"EURUSD", "", "buy 1.0"}}); !got) return got;
  return receives_exactly(dash, {{"EURUSD", "", "buy 1.0"}});
}

std::string rule_line(std::string_view rule, std::string_view says) {
  std::string line = "Quorvel Router Bridge: set firewall rule \"";
  line.append(rule).append("\": ").append(says);
  return line;
}

class MsiUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (environment("QUORVEL_WINE_SERVICE") != "1" || new_package().empty())
      GTEST_SKIP() << "needs scripts/test-windows.sh (QUORVEL_WINE_SERVICE=1, QUORVEL_MSI)";
    remove_both();
    ASSERT_TRUE(ports_freed());
  }
  void TearDown() override {
    if (environment("QUORVEL_WINE_SERVICE") == "1" && !new_package().empty()) remove_both();
  }
  // Whichever of the two a failed test left installed.
  static void remove_both() {
    for (const auto& package : {new_package(), older_package()}) {
      if (!package.empty()) msiexec("/x", package);
    }
  }
};

TEST_F(MsiUnderWine, InstallsAServiceThatRelaysAndRemovalLeavesNothing) {
  const auto install =
      msiexec("/i", new_package(), {"MASTERS=127.0.0.1", "READERS=127.0.0.1, ::1"});
  ASSERT_EQ(install.status, 0) << install.log;
  ASSERT_TRUE(eventually(running)) << service_state();
  ASSERT_TRUE(eventually([] { return ports_in_use().size() == 3; }));
  EXPECT_TRUE(relays());

  for (const char* file : {"quorvel-bridge.exe", "quorvel-tap.exe", "README.md", "LICENSE.txt",
                           "THIRD-PARTY-NOTICES.txt"})
    EXPECT_TRUE(std::filesystem::exists(program_folder() / file)) << file;
  // The custom actions' library is used from the package, never installed.
  EXPECT_FALSE(std::filesystem::exists(program_folder() / "quorvel-installer-actions.dll"));
  const auto source = registry(kEventSourceKey);
  EXPECT_NE(source.find("C:\\Program Files\\Quorvel Router Bridge\\quorvel-bridge.exe"),
            std::string::npos)
      << source;
  EXPECT_NE(source.find("0x7"), std::string::npos) << source;
  EXPECT_NE(install.log.find(rule_line("Quorvel bridge masters", "TCP 5567 from 127.0.0.1")),
            std::string::npos)
      << install.log;
  EXPECT_NE(
      install.log.find(rule_line("Quorvel bridge readers", "TCP 5568,5569 from 127.0.0.1,::1")),
      std::string::npos)
      << install.log;
  EXPECT_NE(install.log.find("Quorvel Router Bridge: service recovery: restarted 5 s after"),
            std::string::npos)
      << install.log;

  const auto removal = msiexec("/x", new_package());
  ASSERT_EQ(removal.status, 0) << removal.log;
  EXPECT_TRUE(ports_freed(kDeadline));
  EXPECT_EQ(service_state().find("SERVICE_NAME"), std::string::npos) << service_state();
  EXPECT_FALSE(std::filesystem::exists(program_folder()));
  EXPECT_EQ(registry(kEventSourceKey), "");
  EXPECT_EQ(registry(kSettingsKey), "");
  EXPECT_FALSE(installed("QUORVEL_MSI_PRODUCT_CODE"));
  for (const char* rule : {"Quorvel bridge masters", "Quorvel bridge readers"}) {
    EXPECT_NE(removal.log.find(rule_line(rule, "none")), std::string::npos) << removal.log;
  }
}

TEST_F(MsiUnderWine, UpgradeFromAnOlderVersionKeepsTheServiceAndItsRules) {
  const auto older = msiexec("/i", older_package(), {"MASTERS=127.0.0.1", "READERS=::1"});
  ASSERT_EQ(older.status, 0) << older.log;
  ASSERT_TRUE(eventually(running)) << service_state();

  // No address given: the rules keep those of the installed version.
  const auto upgrade = msiexec("/i", new_package());
  ASSERT_EQ(upgrade.status, 0) << upgrade.log;
  EXPECT_FALSE(installed("QUORVEL_MSI_OLDER_PRODUCT_CODE"));
  EXPECT_TRUE(installed("QUORVEL_MSI_PRODUCT_CODE"));
  ASSERT_TRUE(eventually(running)) << service_state();
  ASSERT_TRUE(eventually([] { return ports_in_use().size() == 3; }));
  EXPECT_TRUE(relays());
  EXPECT_NE(upgrade.log.find(rule_line("Quorvel bridge masters", "TCP 5567 from 127.0.0.1")),
            std::string::npos)
      << upgrade.log;
  EXPECT_NE(upgrade.log.find(rule_line("Quorvel bridge readers", "TCP 5568,5569 from ::1")),
            std::string::npos)
      << upgrade.log;
  const auto settings = registry(kSettingsKey);
  EXPECT_NE(settings.find("127.0.0.1"), std::string::npos) << settings;
}

struct Refusal {
  const char* property;
  const char* says;  // the start of the refusal's text in the log
};

TEST_F(MsiUnderWine, RefusedAddressesChangeNothingAndLeaveTheInstalledVersionRunning) {
  const auto older = msiexec("/i", older_package(), {"MASTERS=127.0.0.1", "READERS=127.0.0.1"});
  ASSERT_EQ(older.status, 0) << older.log;
  ASSERT_TRUE(eventually(running)) << service_state();
  const auto settings = registry(kSettingsKey);

  // The check itself has a table of its own (the unit tests); these show
  // that a refusal ends the install before anything changes.
  const Refusal refusals[] = {
      {"MASTERS=Any", "MASTERS: \"Any\" is a keyword, not an address"},
      {"READERS=0.0.0.0/1,128.0.0.0/1", "READERS: its entries together admit half of all IPv4"},
      {"MASTERS=010.0.0.1", "MASTERS: \"010.0.0.1\": the octet 010 has a leading zero"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.property);
    const auto refused = msiexec("/i", new_package(), {refusal.property});
    // ERROR_INSTALL_FAILURE, as much of it as a Linux exit status holds.
    EXPECT_EQ(refused.status, 1603 & 0xff) << refused.log;
    EXPECT_NE(refused.log.find(std::string("Quorvel Router Bridge: nothing was installed or "
                                           "changed: ") +
                               refusal.says),
              std::string::npos)
        << refused.log;
    EXPECT_EQ(refused.log.find("Quorvel Router Bridge: set firewall rule"), std::string::npos);
    EXPECT_TRUE(installed("QUORVEL_MSI_OLDER_PRODUCT_CODE"));
    EXPECT_FALSE(installed("QUORVEL_MSI_PRODUCT_CODE"));
    EXPECT_TRUE(running()) << service_state();
    EXPECT_EQ(registry(kSettingsKey), settings);
  }
  EXPECT_TRUE(relays());
}

}  // namespace
}  // namespace test
