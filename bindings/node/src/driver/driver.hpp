// The native side of vantri/radio: a driver core and its host, behind the
// entry's script class, which drives the operations and does the waits.
#pragma once

#include "binding/binding.hpp"

namespace vantri_node::bindings::driver {

extern const binding::ClassEntry kRadioCoreClass;
extern const binding::ExportEntry kTakeNewsExport;
extern const binding::ExportEntry kPackedLayoutExport;

}  // namespace vantri_node::bindings::driver
