#include "binding/frame.hpp"

#include <string>

namespace vantri_node::binding::detail {

Error enum_read_error(const char* enum_name, Error underlying) {
  std::string message = "Failed to convert napi value into enum `";
  message += enum_name;
  message += "`. ";
  message += underlying.display();
  return Error(underlying.status(), std::move(message));
}

Error enum_value_error(const char* enum_name, std::int32_t value) {
  std::string message = "value `";
  message += std::to_string(value);
  message += "` does not match any variant of enum `";
  message += enum_name;
  message += '`';
  return Error(ErrorStatus::InvalidArg, std::move(message));
}

Error unwrap_error(napi_status status, const ClassInfo* cls) {
  std::string message = "Failed to unwrap exclusive reference of `";
  message += cls->name;
  message += "` type from napi value";
  return Error(status == napi_ok ? napi_invalid_arg : status, std::move(message));
}

Error not_constructed_error(const ClassInfo* cls) {
  std::string message = "Class constructor `";
  message += cls->name;
  message += "` cannot be invoked without 'new'";
  return Error(ErrorStatus::InvalidArg, std::move(message));
}

Error refusal_error(const Refusal& refusal) { return Error(ErrorStatus::InvalidArg, refusal.reason); }

Error call_context_error(napi_status status) { return Error(status, "Failed to initialize napi function call."); }

Result<napi_value> new_object(napi_env env) {
  napi_value object = nullptr;
  if (const napi_status s = napi_create_object(env, &object); s != napi_ok) {
    return Error(s, "Failed to create napi object");
  }
  return object;
}

Result<void> set_enum_member(napi_env env, napi_value object, const char* enum_name, const char* member,
                             std::int32_t value) {
  auto number = to_script_i32(env, value);
  if (!number) return std::move(number).error();
  if (const napi_status s = napi_set_named_property(env, object, member, *number); s != napi_ok) {
    std::string message = "Failed to defined enum `";
    message += enum_name;
    message += '`';
    return Error(s, std::move(message));
  }
  return {};
}

}  // namespace vantri_node::binding::detail
