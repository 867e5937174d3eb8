// A RadioConfig's record as every entry takes it, the class apart from its
// property table, so that a file of another entry can take one without
// naming the table.
#pragma once

#include "bindings/node/src/radio/enums.hpp"

namespace vantri_node::binding {

template <>
struct ScriptClass<radio::config::RadioConfig> {
  static constexpr ClassInfo info =
      class_info<radio::config::RadioConfig>("RadioConfig", "vantri_node::radio::config::RadioConfig");
};

// A RadioConfig of this module, as an entry takes it: its record, used for
// the call only.
struct ConfigArg {
  radio::config::RadioConfig* record;
};

// An object without any record that is not a RadioConfig either is simply
// not one; anything else that holds no record of this module's RadioConfig
// (an object of another copy of the module, a bare instance) is refused as
// every accessor refuses it.
template <>
struct Param<ConfigArg> {
  static Result<ConfigArg> read(napi_env env, napi_value v) {
    auto record = Param<radio::config::RadioConfig>::read(env, v);
    if (record) [[likely]] return ConfigArg{*record};
    void* data = nullptr;
    if (napi_unwrap(env, v, &data) != napi_ok && !is_instance_of<radio::config::RadioConfig>(env, v)) {
      return Error(ErrorStatus::InvalidArg, "expected a RadioConfig");
    }
    return std::move(record).error();
  }
};

}  // namespace vantri_node::binding
