#include "binding/wrap.hpp"

#include <string>

namespace vantri_node::binding {

const EnvState::Constructor* EnvState::find_constructor(const ClassInfo* cls) const noexcept {
  for (std::size_t i = 0; i < constructor_count; ++i) {
    if (constructors[i].cls == cls) return &constructors[i];
  }
  return nullptr;
}

Result<EnvState*> env_state(napi_env env) {
  void* data = nullptr;
  if (const napi_status s = napi_get_instance_data(env, &data); s != napi_ok || data == nullptr) [[unlikely]] {
    return Error(s == napi_ok ? napi_generic_failure : s, "The module is not registered in this environment");
  }
  return static_cast<EnvState*>(data);
}

void finalize_wrapped(napi_env, void* data, void*) noexcept {
  auto* header = static_cast<WrapHeader*>(data);
  header->cls->destroy(header);
}

napi_status attach_header(napi_env env, napi_value object, WrapHeader* header) noexcept {
  const napi_status s = napi_wrap(env, object, header, finalize_wrapped, nullptr, nullptr);
  if (s != napi_ok) header->cls->destroy(header);
  return s;
}

Error class_error(napi_status status, std::string_view prefix, const ClassInfo* cls) {
  std::string message{prefix};
  message += cls->type_path;
  message += '`';
  return Error(status, std::move(message));
}

Result<napi_value> new_bare_instance(napi_env env, const ClassInfo* cls) {
  auto state = env_state(env);
  if (!state) return std::move(state).error();
  const EnvState::Constructor* entry = (*state)->find_constructor(cls);
  if (entry == nullptr) {
    std::string message = "Failed to find the constructor of class `";
    message += cls->name;
    message += "` to convert a native record into a napi value";
    return Error(ErrorStatus::InvalidArg, std::move(message));
  }
  napi_value constructor = nullptr;
  if (const napi_status s = napi_get_reference_value(env, entry->ref, &constructor); s != napi_ok || !constructor) {
    return class_error(s == napi_ok ? napi_generic_failure : s, "Failed to get constructor reference of class `", cls);
  }
  napi_value object = nullptr;
  (*state)->constructing = true;
  const napi_status s = napi_new_instance(env, constructor, 0, nullptr, &object);
  (*state)->constructing = false;
  if (s != napi_ok) return class_error(s, "Failed to construct class `", cls);
  return object;
}

}  // namespace vantri_node::binding
