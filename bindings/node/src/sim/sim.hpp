// vantri/sim: a virtual transceiver and the air between virtual transceivers.
#pragma once

#include "binding/binding.hpp"
#include "radio/sim/virtual_radio.hpp"

namespace vantri_node::binding {

// Kept in the header so that a source file including it sees the specialization before using the
// class.
template <>
struct ScriptClass<radio::sim::VirtualRadio> {
  static constexpr ClassInfo info =
      class_info<radio::sim::VirtualRadio>("VirtualRadio", "vantri_node::radio::sim::VirtualRadio");
};

template <>
struct ScriptClass<radio::sim::VirtualAir> {
  static constexpr ClassInfo info =
      class_info<radio::sim::VirtualAir>("VirtualAir", "vantri_node::radio::sim::VirtualAir");
};

}  // namespace vantri_node::binding

namespace vantri_node::bindings::sim {

// Declared extern because a const at namespace scope is otherwise local to its source file;
// sim.cpp includes this header and defines them.
extern const binding::ClassEntry kVirtualRadioClass;
extern const binding::ClassEntry kVirtualAirClass;
extern const binding::ExportEntry kToPcapExport;

}  // namespace vantri_node::bindings::sim
