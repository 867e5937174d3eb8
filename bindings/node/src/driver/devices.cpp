/*
 * Offers script a listing of the SPI and GPIO devices found on Linux. The field tables give the
 * script name of each native member, and the one exported function returns a DeviceList that nests
 * the other described types.
 */
#include "bindings/node/src/driver/devices.hpp"

#include "binding/fields.hpp"
#include "binding/tables.hpp"
#include "radio/driver/linux/devices.hpp"

namespace vantri_node::binding {

namespace lx = radio::linux;

// Such a specialisation must be declared before anything instantiates fields_of for its type, so
// the tables stand ahead of the export.
template <>
inline constexpr auto fields_of<lx::AccessCheck> =
    field_list(field<&lx::AccessCheck::code>("code"), field<&lx::AccessCheck::message>("message"));
template <>
inline constexpr auto fields_of<lx::SpiDeviceEntry> =
    field_list(field<&lx::SpiDeviceEntry::path>("path"), field<&lx::SpiDeviceEntry::bus>("bus"),
               field<&lx::SpiDeviceEntry::chip_select>("chipSelect"), field<&lx::SpiDeviceEntry::access>("access"));
template <>
inline constexpr auto fields_of<lx::GpioLineEntry> =
    field_list(field<&lx::GpioLineEntry::offset>("offset"), field<&lx::GpioLineEntry::name>("name"),
               field<&lx::GpioLineEntry::consumer>("consumer"), field<&lx::GpioLineEntry::used>("used"));
// Each chip carries its own lines and its own access result, described by the tables above.
template <>
inline constexpr auto fields_of<lx::GpioChipEntry> =
    field_list(field<&lx::GpioChipEntry::path>("path"), field<&lx::GpioChipEntry::name>("name"),
               field<&lx::GpioChipEntry::label>("label"), field<&lx::GpioChipEntry::lines>("lines"),
               field<&lx::GpioChipEntry::access>("access"));
template <>
inline constexpr auto fields_of<lx::DeviceList> =
    field_list(field<&lx::DeviceList::spi>("spi"), field<&lx::DeviceList::gpio>("gpio"));

}  // namespace vantri_node::binding

namespace vantri_node::bindings::driver {

namespace {

// Elsewhere there are no such devices to list.
radio::linux::DeviceList list_devices() {
#if defined(__linux__)
  return radio::linux::list_devices();
#else
  // A value-initialised list rather than an error, so the export can be called on other platforms
  // too.
  return {};
#endif
}

}  // namespace

constinit const binding::ExportEntry kListDevicesExport =
    binding::function_export<&list_devices>("listDevices", "list_devices");

}  // namespace vantri_node::bindings::driver
