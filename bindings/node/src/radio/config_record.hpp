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

// Another copy of the module's RadioConfig, or a bare instance, is refused
// as every accessor refuses it; anything else is simply not a RadioConfig.
template <>
struct Param<ConfigArg> : Instance<radio::config::RadioConfig, ConfigArg> {};

}  // namespace vantri_node::binding
