/*
 * Describes three service classes, the payload class and one function to the script side as
 * constant tables. Each property table pairs script names with members of a native class, and the
 * class entries at the end join a table to the names that services.hpp specializes for that type.
 * module.cpp then lists the class entries by address and the function entry by copy.
 */
#include "bindings/node/src/fake_ble/services.hpp"

#include "bindings/node/src/radio/radio_config.hpp"

namespace vantri_node::bindings::fake_ble {

namespace {

using namespace binding;
using Battery = vantri_node::fake_ble::services::BatteryService;
using Temperature = vantri_node::fake_ble::services::TemperatureService;
using Url = vantri_node::fake_ble::services::UrlService;
using Payload = vantri_node::fake_ble::payload::BlePayload;

// Sorted by script name, with the constructor taking its place as `constructor`. `buffer` is given
// a getter alone, while `data` also has a setter.
constexpr PropertyEntry kBattery[] = {
    getter<&Battery::buffer>("buffer"),
    constructor<Battery>(),
    accessor<&Battery::data, &Battery::set_data>("data"),
};

constexpr PropertyEntry kTemperature[] = {
    getter<&Temperature::buffer>("buffer"),
    constructor<Temperature>(),
    accessor<&Temperature::data, &Temperature::set_data>("data"),
};

constexpr PropertyEntry kUrl[] = {
    getter<&Url::buffer>("buffer"),
    constructor<Url>(),
    accessor<&Url::data, &Url::set_data>("data"),
    accessor<&Url::pa_level, &Url::set_pa_level>("paLevel"),
};

// No constructor entry: only native code makes payload objects.
constexpr PropertyEntry kPayload[] = {
    getter<&Payload::battery_charge>("batteryCharge"),
    getter<&Payload::mac_address>("macAddress"),
    getter<&Payload::short_name>("shortName"),
    getter<&Payload::temperature>("temperature"),
    getter<&Payload::tx_power>("txPower"),
    getter<&Payload::url>("url"),
};

}  // namespace

constinit const ClassEntry kBatteryServiceClass{info_of<Battery>(), kBattery};
constinit const ClassEntry kTemperatureServiceClass{info_of<Temperature>(), kTemperature};
constinit const ClassEntry kUrlServiceClass{info_of<Url>(), kUrl};
constinit const ClassEntry kBlePayloadClass{info_of<Payload>(), kPayload};
// module.cpp copies this entry by value into its kExports, and C++ fixes no initialization order
// between files. constinit has it filled in before any dynamic initialization, so the copy cannot
// pick up a zeroed entry.
constinit const ExportEntry kBleConfigExport =
    function_export<&vantri_node::radio::config::ble_config>("bleConfig", "ble_config");

}  // namespace vantri_node::bindings::fake_ble
