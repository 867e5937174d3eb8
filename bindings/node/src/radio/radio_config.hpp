/*
 * Declares the RadioConfig class entry that module.cpp registers.
 */
#pragma once

#include "bindings/node/src/radio/config_record.hpp"

namespace vantri_node::bindings::radio {

extern const binding::ClassEntry kRadioConfigClass;

}  // namespace vantri_node::bindings::radio
