#include "bindings/node/src/registers/registers.hpp"

#include "bindings/node/src/radio/enums.hpp"
#include "bindings/node/src/radio/config_record.hpp"
#include "bindings/node/src/registers/plain_objects.hpp"
#include "radio/driver/driver.hpp"
#include "radio/registers.hpp"

#include <algorithm>
#include <string_view>

namespace regs = vantri_node::radio::registers;
namespace config = vantri_node::radio::config;

namespace vantri_node::bindings::registers {
namespace {

using Bytes = std::span<const std::uint8_t>;

struct PayloadOptions {
  bool no_ack = false;
};

// A payload transaction, kept off the heap.
struct PayloadBytes {
  std::array<std::uint8_t, regs::kMaxPayloadWrite> bytes{};
  std::size_t size = 0;
  Bytes view() const noexcept { return {bytes.data(), size}; }
};

using binding::ConfigArg;

// The settings as the record's own operations read them, on a copy: address
// reads go through the record's scratch, and reading changes nothing.
regs::Settings settings_of(const ConfigArg& cfg) noexcept {
  config::RadioConfig copy = *cfg.record;
  return regs::settings_of(copy);
}

// The flat forms the entry's script builds its results from, and the one it
// hands register bytes over in: a scratch Buffer it owns, filled in one
// crossing, instead of an object and Buffers made member by member through
// Node-API. The layout is exported (`scratchLayout`) and read by the script
// at load:
//   images: a slot per image register, in address order: its byte, or, for
//           an address register, its width and then kAddressRoom bytes;
//   writes: each transaction at a multiple of kWriteStride: its length, then
//           its bytes.
constexpr std::size_t kAddressRoom = std::tuple_size_v<config::Address>;
constexpr std::size_t kWriteStride = 1 + sizeof(regs::RegisterWrite::bytes);

struct ImageSlots {
  std::array<std::size_t, regs::kImageRegisters> at{};
  std::array<std::size_t, regs::kImageRegisters> room{};
  std::size_t bytes = 0;
};
// From the field list that names the image registers, so that a register
// added there gets its slot here.
constexpr ImageSlots kImageSlots = [] {
  ImageSlots slots;
  std::size_t i = 0;
  binding::each_field<regs::RegisterImages>([&]<auto M>(const binding::Field<M>&) {
    const bool address = std::is_same_v<binding::member_type<M>, regs::AddressImage>;
    slots.at[i] = slots.bytes;
    slots.room[i] = address ? 1 + kAddressRoom : 1;
    slots.bytes += slots.room[i++];
    return true;
  });
  return slots;
}();
constexpr std::size_t kWriteBytes = regs::kConfigurationWrites * kWriteStride;
constexpr std::size_t kScratchSize = std::max(kImageSlots.bytes, kWriteBytes);

struct ScratchLayout {
  binding::NameTable<std::int32_t, regs::kImageRegisters> at;
  binding::NameTable<std::int32_t, regs::kImageRegisters> room;
  std::int32_t write_count = regs::kConfigurationWrites;
  std::int32_t write_stride = kWriteStride;
  std::int32_t scratch_size = kScratchSize;
};
constexpr ScratchLayout kScratchLayout = [] {
  ScratchLayout layout;
  std::size_t i = 0;
  binding::each_field<regs::RegisterImages>([&](const auto& f) {
    layout.at.entries[i] = {f.name, static_cast<std::int32_t>(kImageSlots.at[i])};
    layout.room.entries[i] = {f.name, static_cast<std::int32_t>(kImageSlots.room[i])};
    ++i;
    return true;
  });
  return layout;
}();

Outcome<void> register_image_bytes(const ConfigArg& cfg, std::optional<regs::Options> options, binding::WritableBuffer out) {
  if (out.bytes.size() < kImageSlots.bytes) return refuse("scratch too small for the register images");
  const regs::RegisterImages images = regs::register_images(settings_of(cfg), options.value_or(regs::Options{}));
  const auto values = regs::register_values(images);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto at = out.bytes.begin() + static_cast<std::ptrdiff_t>(kImageSlots.at[i]);
    if (kImageSlots.room[i] != 1) *at++ = static_cast<std::uint8_t>(values[i].bytes.size());
    std::copy(values[i].bytes.begin(), values[i].bytes.end(), at);
  }
  return {};
}

Outcome<std::uint32_t> configuration_write_bytes(const ConfigArg& cfg, std::optional<regs::Options> options,
                                                 binding::WritableBuffer out) {
  if (out.bytes.size() < kWriteBytes) return refuse("scratch too small for the configuration writes");
  auto record = out.bytes.begin();
  for (const regs::RegisterWrite& t : regs::configuration_writes(settings_of(cfg), options.value_or(regs::Options{}))) {
    *record = static_cast<std::uint8_t>(t.size);
    std::copy(t.view().begin(), t.view().end(), record + 1);
    record += kWriteStride;
  }
  return static_cast<std::uint32_t>(regs::kConfigurationWrites);
}

// The same from settings a script read through the members of a subclass,
// with options already checked.
regs::RegisterImages settings_register_images(const regs::Settings& settings, regs::Options options) {
  return regs::register_images(settings, options);
}

std::array<regs::RegisterWrite, regs::kConfigurationWrites> settings_configuration_writes(
    const regs::Settings& settings, regs::Options options) {
  return regs::configuration_writes(settings, options);
}

// Refuses what the call with a subclass would refuse before any of its
// members is read: a receiver without a record, options that do not convert.
regs::Options checked_options(const ConfigArg&, std::optional<regs::Options> options) {
  return options.value_or(regs::Options{});
}

Outcome<config::RadioConfig> config_from_registers(const regs::RegisterImages& images) {
  auto settings = regs::settings_from_registers(images);
  if (!settings) return std::move(settings).refusal();
  config::RadioConfig cfg;
  regs::apply(*settings, cfg);
  return cfg;
}

// The same from register bytes the entry's script put in its scratch, in
// the images' slots.
Outcome<config::RadioConfig> config_from_image_bytes(Bytes in) {
  if (in.size() < kImageSlots.bytes) return refuse("scratch too small for the register images");
  regs::RegisterImages images;
  std::size_t i = 0;
  for (const regs::RegisterSlot& slot : regs::register_slots(images)) {
    const Bytes at = in.subspan(kImageSlots.at[i], kImageSlots.room[i]);
    if (slot.byte != nullptr) {
      *slot.byte = at[0];
    } else {
      slot.address->assign(at.subspan(1, std::min<std::size_t>(at[0], kAddressRoom)));
    }
    ++i;
  }
  return config_from_registers(images);
}

Outcome<PayloadBytes> payload_write(Bytes frame, std::optional<PayloadOptions> options) {
  PayloadBytes out;
  auto n = regs::payload_write(frame, options.value_or(PayloadOptions{}).no_ack, out.bytes);
  if (!n) return std::move(n).refusal();
  out.size = *n;
  return out;
}

std::array<std::uint8_t, 2> channel_write(std::uint8_t channel) { return regs::channel_write(channel); }

Outcome<vantri_node::radio::FifoState> fifo_state(std::uint8_t fifo_status, std::string_view fifo) {
  if (fifo != "tx" && fifo != "rx") return refuse("the FIFO is 'tx' or 'rx'");
  return regs::fifo_state(fifo_status, fifo == "tx");
}

regs::Status decode_status(std::uint8_t status) { return regs::decode_status(status); }

template <class T, std::size_t N, class Entry, class Value>
constexpr binding::NameTable<T, N> name_table(const std::array<Entry, N>& entries, Value value) {
  binding::NameTable<T, N> table{};
  for (std::size_t i = 0; i < N; ++i) table.entries[i] = {entries[i].name, value(entries[i])};
  return table;
}

// The register map as a register dump reads it: every register in address
// order, its bytes and its fields by name, shift and width, read by the
// script's dump decoder at load.
struct FieldEntry {
  const char* name;
  std::uint8_t shift;
  std::uint8_t width;
};
struct RegisterEntry {
  const char* name;
  std::uint8_t address;
  std::uint8_t bytes;
  std::span<const FieldEntry> fields;
};
constexpr std::size_t kFieldCount = [] {
  std::size_t n = 0;
  for (const regs::RegisterLayout& r : regs::kRegisterLayouts) n += r.fields.size();
  return n;
}();
constexpr auto kFieldEntries = [] {
  std::array<FieldEntry, kFieldCount> out{};
  std::size_t i = 0;
  for (const regs::RegisterLayout& r : regs::kRegisterLayouts) {
    for (const regs::NamedField& f : r.fields) out[i++] = {f.name, f.field.shift, f.field.width};
  }
  return out;
}();
constexpr auto kRegisterMap = [] {
  std::array<RegisterEntry, regs::kRegisterLayouts.size()> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const regs::RegisterLayout& r = regs::kRegisterLayouts[i];
    out[i] = {r.name, regs::address_of(r.reg), r.bytes, std::span<const FieldEntry>(kFieldEntries).subspan(at, r.fields.size())};
    at += r.fields.size();
  }
  return out;
}();
static_assert([] {
  std::size_t n = 0;
  for (const RegisterEntry& r : kRegisterMap) n += r.bytes;
  return n;
}() == vantri_node::radio::driver::Driver::kDumpBytes, "the dump the driver reads is the one the map describes");

constexpr auto kRegisters = name_table<std::uint8_t>(
    regs::kRegisterNames, [](const regs::RegisterName& e) { return regs::address_of(e.reg); });
constexpr auto kCommands =
    name_table<std::uint8_t>(regs::kCommandNames, [](const regs::CommandName& e) { return e.value; });

}  // namespace
}  // namespace vantri_node::bindings::registers

namespace vantri_node::binding {

using vantri_node::bindings::registers::PayloadOptions;

template <>
inline constexpr auto fields_of<regs::Options> = field_list(field<&regs::Options::power_up>("powerUp"),
                                                            field<&regs::Options::primary_rx>("primaryRx"));
template <>
inline constexpr bool strict_fields<regs::Options> = true;

using vantri_node::bindings::registers::FieldEntry;
using vantri_node::bindings::registers::RegisterEntry;
template <>
inline constexpr auto fields_of<FieldEntry> = field_list(field<&FieldEntry::name>("name"),
                                                         field<&FieldEntry::shift>("shift"),
                                                         field<&FieldEntry::width>("width"));
template <>
inline constexpr auto fields_of<RegisterEntry> = field_list(
    field<&RegisterEntry::name>("name"), field<&RegisterEntry::address>("address"),
    field<&RegisterEntry::bytes>("bytes"), field<&RegisterEntry::fields>("fields"));

using vantri_node::bindings::registers::ScratchLayout;
template <>
inline constexpr auto fields_of<ScratchLayout> = field_list(
    field<&ScratchLayout::at>("at"), field<&ScratchLayout::room>("room"),
    field<&ScratchLayout::write_count>("writeCount"), field<&ScratchLayout::write_stride>("writeStride"),
    field<&ScratchLayout::scratch_size>("scratchSize"));

template <>
inline constexpr auto fields_of<PayloadOptions> = field_list(field<&PayloadOptions::no_ack>("noAck"));
template <>
inline constexpr bool strict_fields<PayloadOptions> = true;

template <>
inline constexpr auto fields_of<regs::Status> = field_list(
    field<&regs::Status::rx_data_ready>("rxDataReady"), field<&regs::Status::tx_data_sent>("txDataSent"),
    field<&regs::Status::max_retries>("maxRetries"), field<&regs::Status::rx_pipe>("rxPipe"),
    field<&regs::Status::tx_full>("txFull"));

}  // namespace vantri_node::binding

namespace vantri_node::bindings::registers {

using namespace binding;

// The field list names the image registers by hand: as the core names them,
// in address order.
constexpr bool image_fields_match_core() {
  std::size_t i = 0, count = 0;
  const bool same = each_field<regs::RegisterImages>([&](const auto& f) {
    while (i < regs::kRegisterNames.size() && (regs::kRegisterNames[i].reg == regs::Register::STATUS ||
                                               regs::kRegisterNames[i].reg == regs::Register::OBSERVE_TX ||
                                               regs::kRegisterNames[i].reg == regs::Register::RPD ||
                                               regs::kRegisterNames[i].reg == regs::Register::FIFO_STATUS)) {
      ++i;
    }
    ++count;
    return i < regs::kRegisterNames.size() && std::string_view(regs::kRegisterNames[i++].name) == f.name;
  });
  return same && count == regs::kImageRegisters;
}
static_assert(image_fields_match_core());

constinit const ExportEntry kRegisterExport = constant_export<kRegisters>("Register");
constinit const ExportEntry kCommandExport = constant_export<kCommands>("Command");
constinit const ExportEntry kScratchLayoutExport = constant_export<kScratchLayout>("scratchLayout");
constinit const ExportEntry kRegisterMapExport = constant_export<kRegisterMap>("registerMap");
constinit const ExportEntry kRegisterImageBytesExport =
    function_export<&register_image_bytes>("registerImageBytes", "register_image_bytes");
constinit const ExportEntry kConfigurationWriteBytesExport =
    function_export<&configuration_write_bytes>("configurationWriteBytes", "configuration_write_bytes");
constinit const ExportEntry kConfigFromImageBytesExport =
    function_export<&config_from_image_bytes>("configFromImageBytes", "config_from_image_bytes");
constinit const ExportEntry kConfigFromRegistersExport =
    function_export<&config_from_registers>("configFromRegisters", "config_from_registers");
constinit const ExportEntry kSettingsRegisterImagesExport =
    function_export<&settings_register_images>("settingsRegisterImages", "settings_register_images");
constinit const ExportEntry kSettingsConfigurationWritesExport =
    function_export<&settings_configuration_writes>("settingsConfigurationWrites", "settings_configuration_writes");
constinit const ExportEntry kCheckedOptionsExport =
    function_export<&checked_options>("checkedOptions", "checked_options");
constinit const ExportEntry kPayloadWriteExport = function_export<&payload_write>("payloadWrite", "payload_write");
constinit const ExportEntry kChannelWriteExport = function_export<&channel_write>("channelWrite", "channel_write");
constinit const ExportEntry kFifoStateExport = function_export<&fifo_state>("fifoState", "fifo_state");
constinit const ExportEntry kDecodeStatusExport = function_export<&decode_status>("decodeStatus", "decode_status");

}  // namespace vantri_node::bindings::registers
