// vantri/advertising: the frames a beacon sends, and their reader.
#pragma once

#include "binding/binding.hpp"

namespace vantri_node::bindings::advertising {

// A namespace-scope const is local to its file by default; extern here lets other files link to
// the definitions. Those are constinit, so they are ready before a table elsewhere copies them
// during its own start-up.
extern const binding::ExportEntry kChannelsExport;
extern const binding::ExportEntry kMaxFrameLengthExport;
extern const binding::ExportEntry kMaxDataLengthExport;
extern const binding::ExportEntry kDescriptionLayoutExport;
extern const binding::ExportEntry kProblemMessagesExport;
// Its positional arguments follow kBuildArgumentsExport, after the mode and the output buffer.
extern const binding::ExportEntry kBuildExport;
extern const binding::ExportEntry kBuildModesExport;
extern const binding::ExportEntry kBuildArgumentsExport;
extern const binding::ExportEntry kFrameLayoutExport;
extern const binding::ExportEntry kAppendServicesExport;
extern const binding::ExportEntry kRadioFrameExport;
extern const binding::ExportEntry kReadRadioFrameExport;
extern const binding::ExportEntry kParsePduExport;
extern const binding::ExportEntry kParseRadioFrameExport;
extern const binding::ExportEntry kCrc24Export;
extern const binding::ExportEntry kWhitenExport;

}  // namespace vantri_node::bindings::advertising
