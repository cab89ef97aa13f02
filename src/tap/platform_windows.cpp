// The tap on Windows. An interactive console gets text as UTF-16 through
// WriteConsoleW and gives it through ReadConsoleW, so UTF-8 shows and is read
// whatever the console's code page; a pipe or file gets and gives the bytes
// unchanged through WriteFile and ReadFile, so `--raw` is binary-safe. Ctrl+C,
// Ctrl+Break and the console's closing set the stop flag through a console
// control handler. Standard input cannot be waited on by the loop (a console
// or an anonymous pipe has no overlapped reads), so a thread of its own
// reads it, one read per request, and wakes the loop with a post when the
// read is done. bench's receivers are this program started again with the
// same arguments, told their part by an environment variable, over
// anonymous pipes on their standard input and output.
// Asio first: it includes Winsock 2, which must come before windows.h.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
// clang-format off
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// clang-format on

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "tap/platform.hpp"
#include "zmtp/zmtp.hpp"

namespace tap::platform {

namespace {

// Names a receiver's part: "<address index> <run>".
constexpr wchar_t kReceiverVariable[] = L"QUORVEL_TAP_RECEIVER";

volatile std::sig_atomic_t* stop_flag = nullptr;

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (stop_flag != nullptr) *stop_flag = 1;
      return TRUE;
    default:
      return FALSE;
  }
}

HANDLE handle_of(Channel channel) {
  return reinterpret_cast<HANDLE>(channel);
}

Channel channel_of(HANDLE handle) {
  return reinterpret_cast<Channel>(handle);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const auto size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const auto size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

bool broken(DWORD error) {
  // Wine reports a Unix pipe without a reader as not connected.
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

// Writes all of `bytes` to `handle`: characters to a console, bytes elsewhere.
DWORD write_handle(HANDLE handle, std::string_view bytes) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  if (is_console(handle)) {
    const std::wstring text = wide(bytes);
    DWORD written = 0;
    if (!::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
      return ::GetLastError();
    return ERROR_SUCCESS;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return ::GetLastError();
    bytes.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

}  // namespace

void prepare_console() {
  zmtp::ignore_broken_pipes();
  // The tap's own writes bypass the C runtime, but nothing that does use it
  // may turn a line feed into "\r\n", nor read one back as two bytes.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

void catch_stop(volatile std::sig_atomic_t& flag) {
  stop_flag = &flag;
  ::SetConsoleCtrlHandler(on_control, TRUE);
}

int finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::ExitProcess(static_cast<UINT>(status));
}

void end_now(int status) {
  finish(status);
}

void write_error(std::string_view line) {
  (void)write_handle(::GetStdHandle(STD_ERROR_HANDLE), line);
}

Written write_out(std::string_view bytes) {
  const DWORD error = write_handle(::GetStdHandle(STD_OUTPUT_HANDLE), bytes);
  if (error == ERROR_SUCCESS) return {};
  if (broken(error)) return {.ok = false, .reader_gone = true, .error = {}};
  return {.ok = false,
          .reader_gone = false,
          .error = std::system_category().message(static_cast<int>(error))};
}

bool out_reader_gone() {
  // A write of nothing to a pipe whose reader has gone fails; to a file, a
  // console or a live pipe it does nothing.
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) != FILE_TYPE_PIPE)
    return false;
  DWORD written = 0;
  return !::WriteFile(out, "", 0, &written, nullptr) && broken(::GetLastError());
}

// Shared by the loop's thread and the reading thread, which may outlive the
// tap's use of it: it reads on while blocked in the system.
struct Shared {
  std::mutex mutex;
  std::condition_variable wanted_changed;
  std::size_t wanted = 0;  // a read of this many bytes is asked for
  bool completed = false;
  bool ended = false;
  std::string data;
  asio::io_context* loop = nullptr;  // none once the tap no longer reads
};

namespace {

// One read of standard input: bytes from a pipe or file, UTF-8 from a
// console; empty at its end (Ctrl+Z at the start of a console line ends it).
std::optional<std::string> read_input(HANDLE in, std::size_t size) {
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::nullopt;
  if (is_console(in)) {
    std::wstring text(std::max<std::size_t>(size / 3, 1), L'\0');
    DWORD got = 0;
    if (!::ReadConsoleW(in, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
        got == 0 || text[0] == L'\x1a')
      return std::nullopt;
    return narrow(std::wstring_view(text.data(), got));
  }
  std::string bytes(size, '\0');
  DWORD got = 0;
  if (!::ReadFile(in, bytes.data(), static_cast<DWORD>(size), &got, nullptr) || got == 0)
    return std::nullopt;
  bytes.resize(got);
  return bytes;
}

void reader(std::shared_ptr<Shared> shared) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    std::size_t size = 0;
    {
      std::unique_lock lock(shared->mutex);
      shared->wanted_changed.wait(lock, [&] { return shared->wanted > 0 || !shared->loop; });
      if (!shared->loop) return;
      size = shared->wanted;
    }
    auto got = read_input(in, size);
    std::lock_guard lock(shared->mutex);
    shared->wanted = 0;
    shared->completed = true;
    shared->ended = !got;
    if (got) shared->data = std::move(*got);
    // Wakes the loop's wait; the handler itself has nothing to do.
    if (shared->loop) asio::post(*shared->loop, [] {});
    if (shared->ended) return;
  }
}

}  // namespace

struct Stdin::State {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  bool started = false;
  bool pending = false;
};

Stdin::Stdin() : state_(std::make_unique<State>()) {
  state_->shared->loop = &loop_context();
}

Stdin::~Stdin() {
  {
    std::lock_guard lock(state_->shared->mutex);
    state_->shared->loop = nullptr;
  }
  state_->shared->wanted_changed.notify_all();
}

void Stdin::start(std::size_t size) {
  if (state_->pending) return;
  if (!state_->started) {
    // Left to itself: it may be blocked in a read that nothing can end.
    std::thread(reader, state_->shared).detach();
    state_->started = true;
  }
  state_->pending = true;
  {
    std::lock_guard lock(state_->shared->mutex);
    if (state_->shared->ended) {
      state_->shared->completed = true;
      return;
    }
    state_->shared->wanted = size;
  }
  state_->shared->wanted_changed.notify_all();
}

bool Stdin::done() const {
  std::lock_guard lock(state_->shared->mutex);
  return state_->shared->completed;
}

std::size_t Stdin::take(char* buffer) {
  std::lock_guard lock(state_->shared->mutex);
  state_->pending = false;
  state_->shared->completed = false;
  if (state_->shared->ended) return 0;
  const std::size_t size = state_->shared->data.size();
  std::copy(state_->shared->data.begin(), state_->shared->data.end(), buffer);
  state_->shared->data.clear();
  return size;
}

void Stdin::abandon() {
  // The read goes on in its thread; nothing reads its result.
  std::lock_guard lock(state_->shared->mutex);
  state_->shared->loop = nullptr;
  state_->shared->wanted_changed.notify_all();
}

LocalTime local_time(std::time_t when) {
  LocalTime local;
  ::localtime_s(&local.fields, &when);
  // The same fields read as UTC give the offset.
  std::tm copy = local.fields;
  local.offset = std::chrono::seconds(::_mkgmtime(&copy) - when);
  return local;
}

std::uint64_t process_id() {
  return ::GetCurrentProcessId();
}

std::optional<Receiver> start_receiver(std::size_t index, const std::string& run,
                                       const ReceiverBody&) {
  // Only the child's ends are inherited, so a receiver holds no pipe of
  // another and sees its control pipe end when the parent closes it.
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE control_read = nullptr, control_write = nullptr;
  HANDLE report_read = nullptr, report_write = nullptr;
  if (!::CreatePipe(&control_read, &control_write, &inherited, 0)) return std::nullopt;
  if (!::CreatePipe(&report_read, &report_write, &inherited, 0)) {
    ::CloseHandle(control_read);
    ::CloseHandle(control_write);
    return std::nullopt;
  }
  ::SetHandleInformation(control_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(report_read, HANDLE_FLAG_INHERIT, 0);

  wchar_t program[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring command_line = ::GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = control_read;
  startup.hStdOutput = report_write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const std::wstring role = wide(std::to_string(index) + " " + run);
  ::SetEnvironmentVariableW(kReceiverVariable, role.c_str());
  const bool made = length > 0 && length < MAX_PATH &&
                    ::CreateProcessW(program, command_line.data(), nullptr, nullptr, TRUE, 0,
                                     nullptr, nullptr, &startup, &process);
  ::SetEnvironmentVariableW(kReceiverVariable, nullptr);
  ::CloseHandle(control_read);
  ::CloseHandle(report_write);
  if (!made) {
    ::CloseHandle(control_write);
    ::CloseHandle(report_read);
    return std::nullopt;
  }
  ::CloseHandle(process.hThread);
  return Receiver{.process = reinterpret_cast<std::intptr_t>(process.hProcess),
                  .control = channel_of(control_write),
                  .report = channel_of(report_read)};
}

std::optional<ReceiverRole> receiver_role() {
  const char* role = std::getenv("QUORVEL_TAP_RECEIVER");
  if (role == nullptr || *role == '\0') return std::nullopt;
  const std::string text = role;
  const auto space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  ReceiverRole found;
  found.index = std::strtoull(text.substr(0, space).c_str(), nullptr, 10);
  found.run = text.substr(space + 1);
  found.control = channel_of(::GetStdHandle(STD_INPUT_HANDLE));
  found.report = channel_of(::GetStdHandle(STD_OUTPUT_HANDLE));
  return found;
}

bool closed_by_writer(Channel control) {
  DWORD available = 0;
  return !::PeekNamedPipe(handle_of(control), nullptr, 0, nullptr, &available, nullptr) ||
         available > 0;
}

void write_all(Channel channel, std::string_view text) {
  (void)write_handle(handle_of(channel), text);
}

std::vector<bool> wait_readable(std::span<const Channel> reports, std::chrono::milliseconds wait) {
  // An anonymous pipe cannot be waited on: it is looked at every few
  // milliseconds instead, which is all a run's few report lines need.
  const auto end = std::chrono::steady_clock::now() + wait;
  std::vector<bool> ready(reports.size(), false);
  for (;;) {
    bool any = false;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      DWORD available = 0;
      ready[i] =
          !::PeekNamedPipe(handle_of(reports[i]), nullptr, 0, nullptr, &available, nullptr) ||
          available > 0;
      any = any || ready[i];
    }
    if (any || std::chrono::steady_clock::now() >= end) return ready;
    ::Sleep(5);
  }
}

std::size_t read_some(Channel channel, char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(handle_of(channel), buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
  return got;
}

void close_channel(Channel& channel) {
  if (channel != kNoChannel) ::CloseHandle(handle_of(channel));
  channel = kNoChannel;
}

void reap(Receiver& receiver) {
  close_channel(receiver.control);
  close_channel(receiver.report);
  if (receiver.process != -1) {
    const HANDLE process = reinterpret_cast<HANDLE>(receiver.process);
    ::WaitForSingleObject(process, INFINITE);
    ::CloseHandle(process);
  }
  receiver.process = -1;
}

}  // namespace tap::platform
