#pragma once

#include "bindings/node/src/radio/enums.hpp"

namespace vantri_node::binding {

template <>
struct ScriptClass<radio::config::RadioConfig> {
  static constexpr ClassInfo info =
      class_info<radio::config::RadioConfig>("RadioConfig", "vantri_node::radio::config::RadioConfig");
};

}  // namespace vantri_node::binding

namespace vantri_node::bindings::radio {

extern const binding::ClassEntry kRadioConfigClass;

}  // namespace vantri_node::bindings::radio
