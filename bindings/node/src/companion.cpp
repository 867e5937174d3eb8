// The companion addon behind the subpath entries (vantri/advertising,
// vantri/registers, vantri/sim). It is a library of its own so that the main
// module keeps exactly its exports; each entry's script file picks its names.
#include "bindings/node/src/advertising/advertising.hpp"

namespace {

using namespace vantri_node::binding;
namespace adv = vantri_node::bindings::advertising;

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
    // vantri/sim
};

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                    napi_value exports) {
  return register_module(env, exports, kExports);
}
