#include "bindings/node/src/registers/registers.hpp"

#include "bindings/node/src/radio/enums.hpp"
#include "bindings/node/src/radio/radio_config.hpp"
#include "bindings/node/src/registers/fields.hpp"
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

// A RadioConfig of this module, as the registers entry takes it: its record.
struct ConfigArg {
  config::RadioConfig* record;
};

// The settings as the record's own operations read them, on a copy: address
// reads go through the record's scratch, and reading changes nothing.
regs::Settings settings_of(const ConfigArg& cfg) noexcept {
  config::RadioConfig copy = *cfg.record;
  return regs::settings_of(copy);
}

// The flat forms the entry's script builds its results from: a scratch
// Buffer it owns, filled in one crossing, instead of an object and Buffers
// made member by member through Node-API.
//   image bytes: every image register's bytes in address order (addresses
//                SETUP_AW + 2 bytes each);
//   writes:      each transaction as its length, then its bytes; returns the
//                number of transactions.
constexpr std::size_t kMaxImageBytes = regs::kImageRegisters * std::tuple_size_v<config::Address>;
constexpr std::size_t kMaxWriteBytes = regs::kConfigurationWrites * (1 + sizeof(regs::Transaction::bytes));

Outcome<void> register_image_bytes(const ConfigArg& cfg, std::optional<regs::Options> options, binding::WritableBuffer out) {
  if (out.bytes.size() < kMaxImageBytes) return refuse("scratch too small for the register images");
  const regs::RegisterImages images = regs::register_images(settings_of(cfg), options.value_or(regs::Options{}));
  auto at = out.bytes.begin();
  for (const regs::RegisterValue& value : regs::register_values(images)) at = std::copy(value.bytes.begin(), value.bytes.end(), at);
  return {};
}

Outcome<std::uint32_t> configuration_write_bytes(const ConfigArg& cfg, std::optional<regs::Options> options,
                                                 binding::WritableBuffer out) {
  if (out.bytes.size() < kMaxWriteBytes) return refuse("scratch too small for the configuration writes");
  auto at = out.bytes.begin();
  for (const regs::Transaction& t : regs::configuration_writes(settings_of(cfg), options.value_or(regs::Options{}))) {
    *at++ = static_cast<std::uint8_t>(t.size);
    at = std::copy(t.view().begin(), t.view().end(), at);
  }
  return static_cast<std::uint32_t>(regs::kConfigurationWrites);
}

// The same from settings a script read through the members of a subclass,
// with options already checked.
regs::RegisterImages settings_register_images(const regs::Settings& settings, regs::Options options) {
  return regs::register_images(settings, options);
}

std::array<regs::Transaction, regs::kConfigurationWrites> settings_configuration_writes(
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

// The same from the register bytes the entry's script put in its scratch,
// in address order: a byte per register, and for an address register its
// width, then five bytes of room.
Outcome<config::RadioConfig> config_from_image_bytes(Bytes in) {
  regs::RegisterImages images;
  std::size_t at = 0;
  for (const regs::RegisterSlot& slot : regs::register_slots(images)) {
    const std::size_t room = slot.byte != nullptr ? 1 : 1 + std::tuple_size_v<config::Address>;
    if (in.size() < at + room) return refuse("scratch too small for the register images");
    if (slot.byte != nullptr) {
      *slot.byte = in[at];
    } else {
      slot.address->assign(in.subspan(at + 1, std::min<std::size_t>(in[at], room - 1)));
    }
    at += room;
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

constexpr auto kRegisters = name_table<std::uint8_t>(
    regs::kRegisterNames, [](const regs::RegisterName& e) { return regs::address_of(e.reg); });
constexpr auto kCommands =
    name_table<std::uint8_t>(regs::kCommandNames, [](const regs::CommandName& e) { return e.value; });

}  // namespace
}  // namespace vantri_node::bindings::registers

namespace vantri_node::binding {

using vantri_node::bindings::registers::ConfigArg;
using vantri_node::bindings::registers::PayloadOptions;

// Another copy of the module's RadioConfig, or a bare instance, is refused
// as every accessor refuses it; anything else is simply not a RadioConfig.
template <>
struct Param<ConfigArg> : Instance<config::RadioConfig, ConfigArg> {};

template <>
inline constexpr auto fields_of<regs::Options> = field_list(field<&regs::Options::power_up>("powerUp"),
                                                            field<&regs::Options::primary_rx>("primaryRx"));
template <>
inline constexpr bool strict_fields<regs::Options> = true;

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
