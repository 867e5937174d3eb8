// Failures as values: every step returns a Result, and the callback frame
// turns a failure into the pending exception in one place.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantri_node::binding {

// The Node-API status numbers; anything the host adds later maps to Unknown.
enum class ErrorStatus : std::uint32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

ErrorStatus status_from(napi_status status) noexcept;
std::string_view status_name(ErrorStatus status) noexcept;

// One pointer wide: a failure's text and status live in a block allocated
// when the failure happens, so that a Result on the success path is a value
// and an empty pointer, cheap to move and to destroy.
class Error {
 public:
  [[gnu::cold]] Error(ErrorStatus status, std::string reason);
  [[gnu::cold]] Error(napi_status status, std::string reason) : Error(status_from(status), std::move(reason)) {}
  // A value that script code threw while we were working for it. It is only
  // ever thrown again inside the callback that caught it, so the handle stays
  // valid and no reference is needed (a reference could not hold a primitive).
  [[gnu::cold]] static Error script_exception(napi_value exception);
  // A failure with a `code` of its own (a system's errno name, the radio's
  // own codes) in place of a status name.
  [[gnu::cold]] static Error coded(std::string code, std::string reason);

  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  ErrorStatus status() const noexcept { return data_->status; }
  const std::string& reason() const noexcept { return data_->reason; }
  // The script's `code`: the own code, or else the status name.
  std::string_view code() const noexcept;
  napi_value exception() const noexcept { return data_->exception; }
  // "Status" or "Status, reason", for errors embedded in another message.
  std::string display() const;

 private:
  struct Data {
    std::string reason;
    napi_value exception = nullptr;
    ErrorStatus status;
    std::string code = {};
  };
  std::unique_ptr<Data> data_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const noexcept { return v_.index() == 0; }
  T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() noexcept { return std::get_if<0>(&v_); }
  Error&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }
  const Error& error() const& noexcept { return *std::get_if<1>(&v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::in_place, std::move(error)) {}
  explicit operator bool() const noexcept { return !error_.has_value(); }
  Error&& error() && noexcept { return std::move(*error_); }
  const Error& error() const& noexcept { return *error_; }

 private:
  std::optional<Error> error_;
};

// Turns the error into the environment's pending exception; an exception that
// is already pending wins over it.
void throw_error(napi_env env, Error error) noexcept;

// Conditions that cannot be reported to the script end the process.
[[noreturn]] void fatal(std::string_view location, std::string_view message) noexcept;

}  // namespace vantri_node::binding
