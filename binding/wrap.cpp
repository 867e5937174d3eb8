/*
 * Ties native records to script objects, with the EnvState kept as instance data for lookups and
 * clean-up. An instance made from native code starts bare, through the class's stored constructor;
 * attach_header then gives it its record, and finalize_wrapped frees that once the object is gone.
 */
#include "binding/wrap.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace vantri_node::binding {

const EnvState::Constructor* EnvState::find_constructor(const ClassInfo* cls) const noexcept {
  // Classes match by the address of their ClassInfo, not by name.
  for (std::size_t i = 0; i < constructor_count; ++i) {
    if (constructors[i].cls == cls) return &constructors[i];
  }
  return nullptr;
}

bool is_instance_of(napi_env env, napi_value v, const ClassInfo* cls) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return false;
  const EnvState::Constructor* entry = static_cast<const EnvState*>(data)->find_constructor(cls);
  napi_value constructor = nullptr;
  bool result = false;
  return entry != nullptr && entry->ref != nullptr &&
         napi_get_reference_value(env, entry->ref, &constructor) == napi_ok && constructor != nullptr &&
         napi_instanceof(env, v, constructor, &result) == napi_ok && result;
}

Result<EnvState*> env_state(napi_env env) {
  void* data = nullptr;
  if (const napi_status s = napi_get_instance_data(env, &data); s != napi_ok || data == nullptr) [[unlikely]] {
    // A successful call that finds no data must not give an error whose status is napi_ok.
    return Error(s == napi_ok ? napi_generic_failure : s, "The module is not registered in this environment");
  }
  return static_cast<EnvState*>(data);
}

void finalize_wrapped(napi_env, void* data, void* hint) noexcept {
  auto* header = static_cast<WrapHeader*>(data);
  auto* state = static_cast<EnvState*>(hint);
  // The destructor must run before the slot is given back; afterwards header serves only as an
  // address.
  header->cls->destroy(header);
  // With two records live after shutdown, the first call leaves 1 and keeps the state; the second
  // leaves 0 and deletes it.
  state->records.release(header);
  // The environment shut down before this record was collected.
  if (state->environment_gone && state->records.live() == 0) delete state;
}

napi_status attach_header(napi_env env, EnvState& state, napi_value object, WrapHeader* header) {
  const napi_status s = napi_wrap(env, object, header, finalize_wrapped, &state, nullptr);
  // A failed napi_wrap registers no finalizer, so the record has to be freed here.
  if (s != napi_ok) {
    header->cls->destroy(header);
    state.records.release(header);
  }
  return s;
}

Error class_error(napi_status status, std::string_view prefix, const ClassInfo* cls) {
  std::string message{prefix};
  message += cls->type_path;
  message += '`';
  return Error(status, std::move(message));
}

Result<napi_value> new_bare_instance(napi_env env, EnvState& state, const ClassInfo* cls) {
  const EnvState::Constructor* entry = state.find_constructor(cls);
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
  state.constructing = true;
  const napi_status s = napi_new_instance(env, constructor, 0, nullptr, &object);
  // Cleared before the status is checked, so a failed construction cannot leave the flag set for
  // later constructor calls from script.
  state.constructing = false;
  if (s != napi_ok) return class_error(s, "Failed to construct class `", cls);
  return object;
}

}  // namespace vantri_node::binding
