/*
 * Gathers the entries that the binding files define into the tables that make up the module, and
 * hands them to the binding library in one call. The main export takes kExports and then kClasses,
 * while kEntries groups the remaining ones under a name for each subpath. A new export needs its
 * definition in its own file and a place in one of these arrays; the definition alone does not
 * reach scripts.
 */
#include "bindings/node/src/module.hpp"

#include "bindings/node/src/advertising/advertising.hpp"
#include "bindings/node/src/driver/devices.hpp"
#include "bindings/node/src/driver/driver.hpp"
#include "bindings/node/src/fake_ble/services.hpp"
#include "bindings/node/src/radio/radio_config.hpp"
#include "bindings/node/src/registers/registers.hpp"
#include "bindings/node/src/sim/sim.hpp"

namespace vantri_node::bindings {

namespace {

using namespace binding;
namespace r = vantri_node::radio;
namespace adv = advertising;
namespace regs = registers;

// `require('vantri')`: exactly these, in this order.
const ExportEntry kExports[] = {
    enum_export<r::PaLevel>(),
    enum_export<r::DataRate>(),
    enum_export<r::CrcLength>(),
    enum_export<r::FifoState>(),
    fake_ble::kBleConfigExport,
};

// Classes follow the export list, in this order.
const ClassEntry* const kClasses[] = {
    &fake_ble::kTemperatureServiceClass,
    &fake_ble::kBlePayloadClass,
    &fake_ble::kBatteryServiceClass,
    &fake_ble::kUrlServiceClass,
    &radio::kRadioConfigClass,
};

const ExportEntry kAdvertisingExports[] = {
    adv::kChannelsExport,  adv::kMaxFrameLengthExport, adv::kMaxDataLengthExport,  adv::kBuildExport,
    adv::kRadioFrameExport, adv::kReadRadioFrameExport, adv::kParsePduExport,      adv::kParseRadioFrameExport,
    adv::kCrc24Export,     adv::kWhitenExport,        adv::kDescriptionLayoutExport, adv::kProblemMessagesExport, adv::kAppendServicesExport,
    adv::kBuildModesExport, adv::kBuildArgumentsExport, adv::kFrameLayoutExport,
};

// `regs` is bindings::registers here, not the core's radio::registers that registers.cpp gives the
// same alias. The entries are copied by value, which relies on registers.cpp defining them
// constinit, and so complete before this array is initialized.
const ExportEntry kRegistersExports[] = {
    regs::kRegisterExport,
    regs::kCommandExport,
    regs::kScratchLayoutExport,
    regs::kRegisterMapExport,
    regs::kRegisterImageBytesExport,
    regs::kConfigurationWriteBytesExport,
    regs::kConfigFromRegistersExport,
    regs::kConfigFromImageBytesExport,
    regs::kPayloadWriteExport,
    regs::kChannelWriteExport,
    regs::kFifoStateExport,
    regs::kDecodeStatusExport,
    regs::kSettingsRegisterImagesExport,
    regs::kSettingsConfigurationWritesExport,
    regs::kCheckedOptionsExport,
};

const ExportEntry kSimExports[] = {sim::kToPcapExport};
// Listed by address, so unlike the export arrays nothing is copied. These two classes stay out of
// kClasses and belong to the `sim` entry, yet they still count towards the limit asserted below.
const ClassEntry* const kSimClasses[] = {&sim::kVirtualRadioClass, &sim::kVirtualAirClass};

const ExportEntry kRadioExports[] = {driver::kTakeNewsExport, driver::kListDevicesExport, driver::kPackedLayoutExport};
const ClassEntry* const kRadioClasses[] = {&driver::kRadioCoreClass};

// The subpath entries (vantri/advertising, ...), each script file picking its names.
const EntryTable kEntries[] = {
    {"advertising", kAdvertisingExports, {}},
    {"registers", kRegistersExports, {}},
    {"sim", kSimExports, kSimClasses},
    {"radio", kRadioExports, kRadioClasses},
};

// Now 5 + 2 + 1 = 8 classes. Classes added to these arrays are counted by themselves, but a new
// class array for another entry must be added to this sum by hand.
static_assert(std::size(kClasses) + std::size(kSimClasses) + std::size(kRadioClasses) <= EnvState::kMaxClasses,
              "raise EnvState::kMaxClasses: the constructor table is too small");

}  // namespace

napi_value register_module(napi_env env, napi_value exports) noexcept {
  // The qualifier picks the library's function of the same name, which takes the tables. As this
  // function is noexcept, an exception here would end the process and not unwind into Node's C
  // caller.
  return binding::register_module(env, exports, kExports, kClasses, kEntries);
}

}  // namespace vantri_node::bindings
