// The MSI's custom actions: the parts of the install that Windows Installer's
// own tables cannot say (the tables the package's build tool writes have no
// row for a service's recovery settings, a firewall rule, or a check of an
// address list). Windows Installer loads this library from the package's
// Binary table and calls one entry point per action; nothing of it is
// installed.
//
//   PlanInstall         immediate, before anything changes: checks MASTERS,
//                       READERS and the install folder, and hands the
//                       deferred actions their data; a refusal ends the
//                       install with nothing changed
//   SetFirewallRules    deferred, as LocalSystem: makes the two allow rules
//                       say what its data says (an empty list: no rule);
//                       the same entry point undoes itself on rollback with
//                       the rules as they were
//   SetServiceRecovery  deferred: restart 5 s after any failure, including a
//                       stop with an error (a port that could not be bound)
//
// Every line goes to the installer's log ("msiexec /l*v"), a refusal as an
// error, which an interactive install shows in a message box.
#include <windows.h>
// After windows.h, which they build on; initguid.h makes netfw.h define the
// class identifiers here.
#include <initguid.h>
#include <msi.h>
#include <msiquery.h>
#include <netfw.h>

#include <string>
#include <string_view>
#include <vector>

#include "installer/address_list.hpp"

namespace {

constexpr wchar_t kServiceName[] = L"QuorvelBridge";
constexpr wchar_t kInstallFolderName[] = L"Quorvel Router Bridge\\";
constexpr wchar_t kRuleGroup[] = L"Quorvel Router Bridge";
// Recovery as the service has always had it: restarted 5 s after each
// failure, the count of failures forgotten after a day.
constexpr DWORD kRestartDelayMs = 5000;
constexpr DWORD kFailureCountResetSeconds = 86400;

struct FirewallRule {
  const wchar_t* name;
  const wchar_t* ports;
  const wchar_t* description;
};
constexpr FirewallRule kMastersRule{L"Quorvel bridge masters", L"5567",
                                    L"The masters that may publish trades to the bridge."};
constexpr FirewallRule kReadersRule{L"Quorvel bridge readers", L"5568,5569",
                                    L"The slaves and dashboards that may read every trade."};

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        size);
  return result;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
  return result;
}

// A text Windows Installer hands out in two calls, `call(buffer, &size)`:
// the first for its size, the second for the text; empty if either fails.
template <class Call>
std::wstring two_call_text(Call call) {
  DWORD size = 0;
  wchar_t none[1] = L"";
  if (call(none, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(++size, L'\0');
  if (call(value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  return two_call_text(
      [&](wchar_t* into, DWORD* size) { return ::MsiGetPropertyW(install, name, into, size); });
}

// A formatted text such as "[#quorvel_bridge.exe]" (a file's target path).
std::wstring formatted(MSIHANDLE install, const wchar_t* text) {
  PMSIHANDLE record = ::MsiCreateRecord(0);
  ::MsiRecordSetStringW(record, 0, text);
  return two_call_text(
      [&](wchar_t* into, DWORD* size) { return ::MsiFormatRecordW(install, record, into, size); });
}

std::wstring target_path(MSIHANDLE install, const wchar_t* folder) {
  return two_call_text(
      [&](wchar_t* into, DWORD* size) { return ::MsiGetTargetPathW(install, folder, into, size); });
}

// One line in the installer's log. The text goes in as a field, never as
// the template, so that brackets in an address are not read as properties.
void say(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
  PMSIHANDLE record = ::MsiCreateRecord(1);
  ::MsiRecordSetStringW(record, 0, L"Quorvel Router Bridge: [1]");
  ::MsiRecordSetStringW(record, 1, text.c_str());
  ::MsiProcessMessage(install, INSTALLMESSAGE(kind | (kind == INSTALLMESSAGE_ERROR ? MB_OK : 0)),
                      record);
}

UINT fail(MSIHANDLE install, const std::wstring& text) {
  say(install, INSTALLMESSAGE_ERROR, text);
  return ERROR_INSTALL_FAILURE;
}

std::wstring system_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring result = size ? std::wstring(text, size) : std::wstring();
  ::LocalFree(text);
  while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r' ||
                             result.back() == L' ' || result.back() == L'.'))
    result.pop_back();
  wchar_t code_text[32];
  ::swprintf(code_text, 32, L"error 0x%08lX", static_cast<unsigned long>(code));
  return result.empty() ? code_text : result + L" (" + code_text + L")";
}

// The deferred firewall action's data: the program, then the masters and
// the readers, one per line (no address holds a line feed).
std::wstring firewall_data(const std::wstring& program, const std::wstring& masters,
                           const std::wstring& readers) {
  return program + L"\n" + masters + L"\n" + readers;
}

std::vector<std::wstring> lines(const std::wstring& text) {
  std::vector<std::wstring> result;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(L'\n', start);
    result.push_back(text.substr(start, end - start));
    if (end == std::wstring::npos) return result;
    start = end + 1;
  }
}

class Bstr {
 public:
  explicit Bstr(const std::wstring& text) : value_(::SysAllocString(text.c_str())) {}
  ~Bstr() { ::SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return value_; }

 private:
  BSTR value_;
};

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Makes one rule say what it should: every rule of that name goes, and a new
// one is made unless the list is empty. An empty string on success, else
// what failed.
std::wstring set_rule(INetFwRules* rules, const FirewallRule& wanted, const std::wstring& program,
                      const std::wstring& addresses) {
  const Bstr name(wanted.name);
  // Remove takes one rule of the name at a time; another program may have
  // made a second of the same name, which must not be left admitting others.
  for (int left = 64; left > 0; --left) {
    ComPtr<INetFwRule> existing;
    if (FAILED(rules->Item(name, existing.out())) || !existing.get()) break;
    if (const HRESULT hr = rules->Remove(name); FAILED(hr))
      return L"could not remove the rule \"" + std::wstring(wanted.name) + L"\": " +
             system_text(static_cast<DWORD>(hr));
  }
  if (addresses.empty()) return {};
  ComPtr<INetFwRule> rule;
  HRESULT hr = ::CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                  reinterpret_cast<void**>(rule.out()));
  const Bstr description(wanted.description), group(kRuleGroup), application(program),
      ports(wanted.ports), remote(addresses);
  if (SUCCEEDED(hr)) hr = rule->put_Name(name);
  if (SUCCEEDED(hr)) hr = rule->put_Description(description);
  if (SUCCEEDED(hr)) hr = rule->put_Grouping(group);
  if (SUCCEEDED(hr)) hr = rule->put_ApplicationName(application);
  if (SUCCEEDED(hr)) hr = rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP);
  if (SUCCEEDED(hr)) hr = rule->put_LocalPorts(ports);
  if (SUCCEEDED(hr)) hr = rule->put_RemoteAddresses(remote);
  if (SUCCEEDED(hr)) hr = rule->put_Direction(NET_FW_RULE_DIR_IN);
  if (SUCCEEDED(hr)) hr = rule->put_Action(NET_FW_ACTION_ALLOW);
  if (SUCCEEDED(hr)) hr = rule->put_Profiles(NET_FW_PROFILE2_ALL);
  if (SUCCEEDED(hr)) hr = rule->put_Enabled(VARIANT_TRUE);
  if (SUCCEEDED(hr)) hr = rules->Add(rule.get());
  if (FAILED(hr))
    return L"could not make the rule \"" + std::wstring(wanted.name) + L"\": " +
           system_text(static_cast<DWORD>(hr));
  return {};
}

std::wstring set_rules(const std::wstring& program, const std::wstring& masters,
                       const std::wstring& readers) {
  ComPtr<INetFwPolicy2> policy;
  HRESULT hr = ::CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_INetFwPolicy2, reinterpret_cast<void**>(policy.out()));
  ComPtr<INetFwRules> rules;
  if (SUCCEEDED(hr)) hr = policy->get_Rules(rules.out());
  if (FAILED(hr))
    return L"could not open Windows Firewall's rules: " + system_text(static_cast<DWORD>(hr));
  if (auto failed = set_rule(rules.get(), kMastersRule, program, masters); !failed.empty())
    return failed;
  return set_rule(rules.get(), kReadersRule, program, readers);
}

std::wstring describe(const FirewallRule& rule, const std::wstring& addresses) {
  std::wstring text = L"firewall rule \"" + std::wstring(rule.name) + L"\": ";
  if (addresses.empty()) return text + L"none (only this machine reaches TCP " + rule.ports + L")";
  return text + L"TCP " + rule.ports + L" from " + addresses;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall PlanInstall(MSIHANDLE install) {
  const std::wstring program = formatted(install, L"[#quorvel_bridge.exe]");
  const std::wstring old_masters = property(install, L"REMEMBERED_MASTERS");
  const std::wstring old_readers = property(install, L"REMEMBERED_READERS");
  if (property(install, L"REMOVE") == L"ALL") {
    ::MsiSetPropertyW(install, L"RemoveFirewallRules", firewall_data(program, L"", L"").c_str());
    ::MsiSetPropertyW(install, L"RemoveFirewallRulesUndo",
                      firewall_data(program, old_masters, old_readers).c_str());
    return ERROR_SUCCESS;
  }

  std::vector<std::string> refusals;
  // Program Files admits only administrators to write: anywhere else the
  // folder's inherited permissions may let an ordinary user plant a DLL that
  // the service, running as LocalService, would load.
  const std::wstring folder = target_path(install, L"BridgeFolder");
  const std::wstring expected = property(install, L"ProgramFiles64Folder") + kInstallFolderName;
  if (::CompareStringOrdinal(folder.c_str(), -1, expected.c_str(), -1, TRUE) != CSTR_EQUAL) {
    refusals.push_back("the program is installed in " + utf8(expected) + " only, not in " +
                       utf8(folder) +
                       ": elsewhere its folder's permissions could let others "
                       "plant a DLL the service loads");
  }
  // A property not given keeps the addresses of the installed version.
  std::wstring masters = property(install, L"MASTERS");
  std::wstring readers = property(install, L"READERS");
  if (masters.empty()) masters = old_masters;
  if (readers.empty()) readers = old_readers;
  const auto checked_masters = installer::check_address_list("MASTERS", utf8(masters));
  const auto checked_readers = installer::check_address_list("READERS", utf8(readers));
  for (const auto* checked : {&checked_masters, &checked_readers})
    refusals.insert(refusals.end(), checked->refusals.begin(), checked->refusals.end());
  if (!refusals.empty()) {
    std::string text = "nothing was installed or changed: ";
    for (std::size_t i = 0; i < refusals.size(); ++i) text += (i ? "; " : "") + refusals[i];
    return fail(install, wide(text));
  }

  masters = wide(checked_masters.addresses);
  readers = wide(checked_readers.addresses);
  ::MsiSetPropertyW(install, L"MASTERS", masters.c_str());
  ::MsiSetPropertyW(install, L"READERS", readers.c_str());
  ::MsiSetPropertyW(install, L"SetFirewallRules", firewall_data(program, masters, readers).c_str());
  ::MsiSetPropertyW(install, L"SetFirewallRulesUndo",
                    firewall_data(program, old_masters, old_readers).c_str());
  say(install, INSTALLMESSAGE_INFO, L"planned " + describe(kMastersRule, masters));
  say(install, INSTALLMESSAGE_INFO, L"planned " + describe(kReadersRule, readers));
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall SetFirewallRules(MSIHANDLE install) {
  const auto data = lines(property(install, L"CustomActionData"));
  if (data.size() != 3) return fail(install, L"the firewall action was given no rules");
  const bool com = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  const std::wstring failed = set_rules(data[0], data[1], data[2]);
  if (com) ::CoUninitialize();
  if (!failed.empty()) return fail(install, failed);
  say(install, INSTALLMESSAGE_INFO, L"set " + describe(kMastersRule, data[1]));
  say(install, INSTALLMESSAGE_INFO, L"set " + describe(kReadersRule, data[2]));
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall SetServiceRecovery(MSIHANDLE install) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager)
    return fail(install, L"could not open the service manager: " + system_text(::GetLastError()));
  // Restarting is a start: the manager asks for that right as well.
  SC_HANDLE service = ::OpenServiceW(manager, kServiceName, SERVICE_CHANGE_CONFIG | SERVICE_START);
  std::wstring failed;
  bool counts_error_stops = true;
  if (!service) {
    failed = L"could not open the service: " + system_text(::GetLastError());
  } else {
    SC_ACTION restart[3];
    for (auto& action : restart) action = {SC_ACTION_RESTART, kRestartDelayMs};
    SERVICE_FAILURE_ACTIONSW actions{};
    actions.dwResetPeriod = kFailureCountResetSeconds;
    actions.cActions = 3;
    actions.lpsaActions = restart;
    // A stop with an exit code other than 0 counts as a failure too.
    SERVICE_FAILURE_ACTIONS_FLAG on_error_stop{TRUE};
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
      failed = L"could not set the service's recovery: " + system_text(::GetLastError());
    } else if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                        &on_error_stop)) {
      // Every Windows the bridge runs on knows the setting; a system that
      // does not (Wine) still restarts the service after a crash.
      const DWORD error = ::GetLastError();
      if (error != ERROR_INVALID_LEVEL) {
        failed = L"could not set the service's recovery after an error stop: " + system_text(error);
      } else {
        counts_error_stops = false;
      }
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  if (!failed.empty()) return fail(install, failed);
  say(install, counts_error_stops ? INSTALLMESSAGE_INFO : INSTALLMESSAGE_WARNING,
      counts_error_stops
          ? L"service recovery: restarted 5 s after every failure, including a stop with an error"
          : L"service recovery: restarted 5 s after a crash; this system cannot count a stop "
            L"with an error as a failure");
  return ERROR_SUCCESS;
}
