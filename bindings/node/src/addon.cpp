// The library's one exported symbol: Node.js calls it once per environment
// (the main thread and each worker) that loads the module.
#include "bindings/node/src/module.hpp"

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return vantri_node::bindings::register_module(env, exports);
}
