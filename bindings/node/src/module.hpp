#pragma once

#include <node_api.h>

namespace vantri_node::bindings {

// Builds the module's exports on `exports` and returns it.
napi_value register_module(napi_env env, napi_value exports) noexcept;

}  // namespace vantri_node::bindings
