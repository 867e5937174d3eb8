// vantri/registers: a configuration's register images and SPI transactions,
// the way back from register bytes, and the STATUS and FIFO_STATUS decoders.
#pragma once

#include "binding/binding.hpp"

namespace vantri_node::bindings::registers {

extern const binding::ExportEntry kRegisterExport;
extern const binding::ExportEntry kCommandExport;
extern const binding::ExportEntry kScratchLayoutExport;
extern const binding::ExportEntry kRegisterMapExport;
extern const binding::ExportEntry kConfigFromRegistersExport;
extern const binding::ExportEntry kConfigFromImageBytesExport;
extern const binding::ExportEntry kRegisterImageBytesExport;
extern const binding::ExportEntry kConfigurationWriteBytesExport;
extern const binding::ExportEntry kSettingsRegisterImagesExport;
extern const binding::ExportEntry kSettingsConfigurationWritesExport;
extern const binding::ExportEntry kCheckedOptionsExport;
extern const binding::ExportEntry kPayloadWriteExport;
extern const binding::ExportEntry kChannelWriteExport;
extern const binding::ExportEntry kFifoStateExport;
extern const binding::ExportEntry kDecodeStatusExport;

}  // namespace vantri_node::bindings::registers
