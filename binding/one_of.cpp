/*
 * Classifies a script value through Node-API queries whose answers are cached in optionals,
 * failures included, and words the InvalidArg errors for values that do not fit.
 */
#include "binding/one_of.hpp"

namespace vantri_node::binding::detail {

napi_valuetype Looks::kind() noexcept {
  if (!kind_) {
    napi_valuetype type = napi_undefined;
    kind_ = napi_typeof(env_, v_, &type) == napi_ok ? type : napi_undefined;
  }
  return *kind_;
}

bool Looks::buffer() noexcept {
  if (!buffer_) {
    bool is_view = false;
    buffer_ = napi_is_buffer(env_, v_, &is_view) == napi_ok && is_view;
  }
  return *buffer_;
}

const WrapHeader* Looks::record() noexcept {
  if (!record_) {
    // An engaged null, not an empty optional: every failing path below then counts as answered.
    record_ = nullptr;
    void* data = nullptr;
    auto state = env_state(env_);
    // Unwrapping also succeeds on objects wrapped by other addons, so ownership must be confirmed
    // before the cast.
    if (state && napi_unwrap(env_, v_, &data) == napi_ok && data != nullptr && (*state)->records.owns(data)) {
      record_ = static_cast<const WrapHeader*>(data);
    }
  }
  return *record_;
}

Error names_error(const char* what, std::span<const char* const> names) {
  std::string message = std::string(what) + " must be ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 adds ", " and i = 2 adds " or ".
    if (i > 0) message += i + 1 == names.size() ? " or " : ", ";
    message += names[i] == nullptr ? std::string("null") : "'" + std::string(names[i]) + "'";
  }
  return Error(ErrorStatus::InvalidArg, std::move(message));
}

Error expected_instance(const ClassInfo* cls) {
  return Error(ErrorStatus::InvalidArg, "expected a " + std::string(cls->name));
}

// Unlike record(), this skips the ownership check, so the pointer is never read.
bool holds_any_record(napi_env env, napi_value v) noexcept {
  void* data = nullptr;
  return napi_unwrap(env, v, &data) == napi_ok;
}

}  // namespace vantri_node::binding::detail
