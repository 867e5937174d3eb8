// The host calls whose failure the module must survive but Node.js never
// shows on its own (running out of memory while an error is made, a class
// that cannot be defined). A test build
// (VANTRI_FAULT_INJECTION) makes them fail on request, named by the
// VANTRI_TEST_FAULTS environment variable: "site" or "site=name", comma
// separated. Other builds call the host directly.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <string_view>

namespace vantri_node::binding::fallible {

#ifdef VANTRI_FAULT_INJECTION
bool fails(std::string_view site, std::string_view name = {}) noexcept;
#else
constexpr bool fails(std::string_view, std::string_view = {}) noexcept { return false; }
#endif

inline napi_status define_class(napi_env env, const char* name, std::size_t length, napi_callback constructor,
                                void* data, std::size_t count, const napi_property_descriptor* properties,
                                napi_value* result) {
  if (fails("define_class", std::string_view(name, length))) return napi_generic_failure;
  return napi_define_class(env, name, length, constructor, data, count, properties, result);
}

inline napi_status create_error(napi_env env, napi_value code, napi_value message, napi_value* result) {
  if (fails("create_error")) return napi_generic_failure;
  return napi_create_error(env, code, message, result);
}

inline napi_status throw_error(napi_env env, const char* code, const char* message) {
  if (fails("throw_error")) return napi_generic_failure;
  return napi_throw_error(env, code, message);
}

}  // namespace vantri_node::binding::fallible
