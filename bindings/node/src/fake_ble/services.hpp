/*
 * Gives the service and payload types their script names and declares the entries that module.cpp
 * registers. The specializations must be seen before `info_of` is used on a type, so services.cpp
 * includes this header ahead of its tables.
 */
#pragma once

#include "ble/services.hpp"
#include "binding/binding.hpp"

namespace vantri_node::binding {

// In this namespace `fake_ble::` is the core's vantri_node::fake_ble; inside
// vantri_node::bindings::fake_ble it would be the bindings' own, so services.cpp spells the core
// names in full.
template <>
struct ScriptClass<fake_ble::services::BatteryService> {
  static constexpr ClassInfo info = class_info<fake_ble::services::BatteryService>(
      "BatteryService", "vantri_node::fake_ble::services::BatteryService");
};

template <>
struct ScriptClass<fake_ble::services::TemperatureService> {
  static constexpr ClassInfo info = class_info<fake_ble::services::TemperatureService>(
      "TemperatureService", "vantri_node::fake_ble::services::TemperatureService");
};

template <>
struct ScriptClass<fake_ble::services::UrlService> {
  static constexpr ClassInfo info =
      class_info<fake_ble::services::UrlService>("UrlService", "vantri_node::fake_ble::services::UrlService");
};

template <>
struct ScriptClass<fake_ble::payload::BlePayload> {
  static constexpr ClassInfo info =
      class_info<fake_ble::payload::BlePayload>("BlePayload", "vantri_node::fake_ble::payload::BlePayload");
};

}  // namespace vantri_node::binding

namespace vantri_node::bindings::fake_ble {

// A const object at namespace scope is private to its file unless declared `extern` first; without
// these lines module.cpp would not link against the definitions.
extern const binding::ClassEntry kBatteryServiceClass;
extern const binding::ClassEntry kTemperatureServiceClass;
extern const binding::ClassEntry kUrlServiceClass;
extern const binding::ClassEntry kBlePayloadClass;
extern const binding::ExportEntry kBleConfigExport;

}  // namespace vantri_node::bindings::fake_ble
