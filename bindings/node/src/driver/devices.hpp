// vantri/radio's device listing: the spidev devices and GPIO chips a radio
// could be wired to, as plain objects.
#pragma once

#include "binding/binding.hpp"

namespace vantri_node::bindings::driver {

extern const binding::ExportEntry kListDevicesExport;

}  // namespace vantri_node::bindings::driver
