// Failures are values: an Error carries the exact text a peer, the log or the
// caller sees, and the one thing the code decides by it: a peer that went
// past a bound is cut off with a diagnostic line, while any other failure
// ends its connection quietly.
// Every text the layer produces is defined in error.cpp.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zmtp {

// The layer's own texts start with this; nested errors repeat it per layer.
inline constexpr std::string_view kPrefix = "zmtp: ";

class Error {
 public:
  enum class Kind : std::uint8_t {
    failure,  // anything else: a refusal, a lost stream, a time limit...
    limit,    // a peer went past one of the bounds on what it may make us hold
  };

  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // An empty failure, only as room for one to come (a coroutine's result).
  Error() = default;

  const std::string& text() const noexcept { return text_; }
  Kind kind() const noexcept { return kind_; }

  // "zmtp: <context>: <this text>". The kind is kept, so a bound passed
  // inside another failure is still told as one.
  Error wrap(std::string_view context) &&;
  // "<context>: <this text>", for the few contexts that carry no prefix.
  Error wrap_plain(std::string_view context) &&;

 private:
  Kind kind_ = Kind::failure;
  std::string text_;
};

// Result<T> holds a T or an Error; Result<void> (alias Status) holds nothing
// or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const noexcept { return state_.index() == 0; }
  bool ok() const noexcept { return state_.index() == 0; }

  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error& error() & { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }
  const Error& error() const& { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  explicit operator bool() const noexcept { return !error_; }
  bool ok() const noexcept { return !error_; }

  Error& error() & { return *error_; }
  Error&& error() && { return std::move(*error_); }
  const Error& error() const& { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// Go-style %q: the text in double quotes, with quotes, backslashes and
// unprintable bytes escaped.
std::string quote(std::string_view text);

// Every text of the layer, in one place.
namespace errors {
Error eof();             // "EOF"
Error unexpected_eof();  // "unexpected EOF"
Error overflow();        // "zmtp: overflow"
Error timed_out();       // "i/o timeout"
Error closed_connection();
Error bad_property();
Error pub_cannot_receive();
Error invalid_address();
Error unknown_transport(std::string_view name);
Error random_source(std::string_view reason);

// Bounds on what a peer may make us hold
Error message_too_large(std::size_t limit);  // "zmtp: message larger than <limit> bytes"
Error stopped_reading(std::size_t bound);
Error fell_behind(std::size_t bound);
Error unread_replies(std::size_t bound);
Error topics_too_large(std::size_t bound);

// Greeting
Error invalid_greeting();  // "zmtp: invalid greeting received"
Error invalid_signature_header();
Error invalid_signature_footer();
Error invalid_version(std::uint8_t major, std::uint8_t minor);
// "peer speaks an older ZMTP (revision <r>, want 3.0): zmtp: invalid greeting received"
Error older_protocol(std::uint8_t revision);
Error unsupported_mechanism();
Error invalid_server_flag();

// NULL handshake and READY
Error invalid_frame();
Error invalid_length_command();
Error invalid_command_name();
Error incompatible_peer(std::string_view peer_type, std::string_view own_type);
Error unknown_peer_type(std::string_view peer_type, std::string_view own_type);
Error missing_peer_type(std::string_view own_type);
}  // namespace errors

}  // namespace zmtp
