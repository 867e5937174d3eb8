#include "bindings/node/src/module.hpp"

#include "bindings/node/src/fake_ble/services.hpp"
#include "bindings/node/src/radio/radio_config.hpp"

namespace vantri_node::bindings {

namespace {

using namespace binding;
namespace r = vantri_node::radio;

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

}  // namespace

napi_value register_module(napi_env env, napi_value exports) noexcept {
  return binding::register_module(env, exports, kExports, kClasses);
}

}  // namespace vantri_node::bindings
