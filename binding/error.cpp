#include "binding/error.hpp"
#include "binding/fallible.hpp"

#include <array>

namespace vantri_node::binding {

namespace {

constexpr std::array<std::string_view, 23> kStatusNames{
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

ErrorStatus status_from(napi_status status) noexcept {
  const auto n = static_cast<std::uint32_t>(status);
  return n < kStatusNames.size() ? static_cast<ErrorStatus>(n) : ErrorStatus::Unknown;
}

std::string_view status_name(ErrorStatus status) noexcept {
  const auto n = static_cast<std::uint32_t>(status);
  return n < kStatusNames.size() ? kStatusNames[n] : std::string_view{"Unknown"};
}

Error::Error(ErrorStatus status, std::string reason)
    : data_(std::make_unique<Data>(Data{std::move(reason), nullptr, status})) {}

Error Error::script_exception(napi_value exception) {
  Error e(ErrorStatus::GenericFailure, std::string{});
  e.data_->exception = exception;
  return e;
}

Error Error::coded(std::string code, std::string reason) {
  Error e(ErrorStatus::GenericFailure, std::move(reason));
  e.data_->code = std::move(code);
  return e;
}

std::string_view Error::code() const noexcept {
  return data_->code.empty() ? status_name(status()) : std::string_view{data_->code};
}

std::string Error::display() const {
  std::string out{code()};
  if (!reason().empty()) {
    out += ", ";
    out += reason();
  }
  return out;
}

namespace {
// A host that refuses with a pending exception is stopping this script (a
// worker being terminated, say): nothing runs on to mistake the call for a
// success, so there is nothing to end.
bool thrown(napi_status status) noexcept { return status == napi_ok || status == napi_pending_exception; }
}  // namespace

void throw_error(napi_env env, Error error) noexcept {
  if (error.status() == ErrorStatus::PendingException) return;

  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) {
    fatal("throw_error", "Check exception status failed");
  }
  // The exception already pending is the one the script sees.
  if (pending) return;

  // The script's own exception is thrown as it is, Error object or not:
  // a script must see what its own code threw.
  if (napi_value own = error.exception()) {
    if (!thrown(napi_throw(env, own))) fatal("throw_error", "Throwing the script's own exception failed");
    return;
  }

  // NUL-terminated either way: a status name is a literal, an own code a std::string.
  const std::string_view name = error.code();
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value exception = nullptr;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) == napi_ok &&
      napi_create_string_utf8(env, error.reason().data(), error.reason().size(), &message) == napi_ok &&
      fallible::create_error(env, code, message, &exception) == napi_ok && napi_throw(env, exception) == napi_ok) {
    return;
  }
  // The error could not be made (the host is out of memory, say): the host's
  // own path makes the same error from C strings (status names are string
  // literals, so they end in NUL; nothing is allocated here), and if even that
  // fails a failure must not pass for success.
  if (!thrown(fallible::throw_error(env, name.data(), error.reason().c_str()))) {
    fatal("throw_error", "An error could not be thrown");
  }
}

void fatal(std::string_view location, std::string_view message) noexcept {
  napi_fatal_error(location.data(), location.size(), message.data(), message.size());
}

}  // namespace vantri_node::binding
