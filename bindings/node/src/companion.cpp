// The companion addon behind the subpath entries (vantri/advertising,
// vantri/registers, vantri/sim). It is a library of its own so that the main
// module keeps exactly its exports; each entry's script file picks its names.
#include "bindings/node/src/advertising/advertising.hpp"
#include "bindings/node/src/registers/registers.hpp"
#include "bindings/node/src/sim/sim.hpp"

namespace {

using namespace vantri_node::binding;
namespace adv = vantri_node::bindings::advertising;
namespace regs = vantri_node::bindings::registers;

const ExportEntry kExports[] = {
    // vantri/advertising
    adv::kChannelsExport,
    adv::kMaxFrameLengthExport,
    adv::kMaxDataLengthExport,
    adv::kAdvertisingDataExport,
    adv::kAdvertisingPduExport,
    adv::kRadioFrameExport,
    adv::kDataLeftExport,
    adv::kReadRadioFrameExport,
    adv::kParsePduExport,
    adv::kParseRadioFrameExport,
    adv::kCrc24Export,
    adv::kWhitenExport,
    // vantri/registers
    regs::kRegisterExport,
    regs::kCommandExport,
    regs::kRegisterImagesExport,
    regs::kSettingsFromRegistersExport,
    regs::kConfigurationWritesExport,
    regs::kPayloadWriteExport,
    regs::kChannelWriteExport,
    regs::kFifoStateExport,
    regs::kDecodeStatusExport,
    // vantri/sim
    vantri_node::bindings::sim::kToPcapExport,
};

const ClassEntry* const kClasses[] = {
    &vantri_node::bindings::sim::kVirtualRadioClass,
    &vantri_node::bindings::sim::kVirtualAirClass,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                    napi_value exports) {
  return register_module(env, exports, kExports, kClasses);
}
