// The bridge between a configuration and the transceiver's register bytes:
// the register images of a set of settings, the SPI transactions that write
// them, the way back from bytes read off a chip, and the decoders of STATUS
// and FIFO_STATUS. Works on plain `Settings` so that the binding can fill them
// from any script object that has the members of a RadioConfig.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/outcome.hpp"
#include "radio/radio_config.hpp"
#include "radio/register_map.hpp"

namespace vantri_node::radio::registers {

// The configuration as a script sees it. The defaults are those of a new
// record, so `Settings{}` is what `settings_of` gives for one.
struct Settings {
  std::uint8_t channel = 76;
  DataRate data_rate = DataRate::Mbps1;
  PaLevel pa_level = PaLevel::Max;
  bool lna_enable = true;
  CrcLength crc_length = CrcLength::Bit16;
  std::uint8_t address_length = 5;
  std::uint8_t auto_ack = 0x3F;
  std::uint8_t auto_retry_delay = 5;
  std::uint8_t auto_retry_count = 15;
  std::uint8_t payload_length = 32;
  bool dynamic_payloads = false;
  bool ack_payloads = false;
  bool ask_no_ack = false;
  bool rx_dr = true;
  bool tx_ds = true;
  bool tx_df = true;
  std::array<bool, kPipes> pipe_enabled{false, true, false, false, false, false};
  // As `rx_address(p)` reads them: pipes 2 to 5 carry pipe 1's bytes 1 to 4.
  std::array<config::Address, kPipes> rx_address{{
      {0xE7, 0xE7, 0xE7, 0xE7, 0xE7},
      {0xC2, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC3, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC4, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC5, 0xC2, 0xC2, 0xC2, 0xC2},
      {0xC6, 0xC2, 0xC2, 0xC2, 0xC2},
  }};
  config::Address tx_address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};

  bool operator==(const Settings&) const = default;
};

// Reads the settings through the record's public operations only, as a script
// would. Takes the record mutably because address reads go through its scratch.
Settings settings_of(config::RadioConfig& cfg) noexcept;

// Sets every setting on `cfg`. Pipes 6 and 7 are left as they are. The order
// works around the record's couplings; replaying it through script setters
// gives the same record:
//   1. setRxAddress(p, rxAddress[p]) for p = 0 to 5, then closeRxPipe(p) for
//      each pipe not enabled (setting an address opens the pipe);
//   2. txAddress;
//   3. dynamicPayloads, then ackPayloads, then autoAck (ackPayloads = true
//      turns dynamicPayloads on and sets autoAck to 255; dynamicPayloads =
//      false turns ackPayloads off);
//   4. the rest, in any order: channel, dataRate, paLevel, lnaEnable,
//      crcLength, addressLength, setAutoRetries(delay, count), payloadLength,
//      askNoAck, rxDr, txDs, txDf.
// `ack_payloads` without `dynamic_payloads` cannot be held: the record turns
// dynamic payloads on.
void apply(const Settings& settings, config::RadioConfig& cfg) noexcept;

struct Options {
  bool power_up = false;
  bool primary_rx = false;
};

// An address register as a chip holds it: `width` bytes, least significant
// first. `width` may say more than five when it comes from a script buffer, so
// that the width check can name the length it was given.
struct AddressImage {
  config::Address bytes{};
  std::size_t width = 0;

  // The first min(size, 5) bytes, and the width of the whole.
  void assign(std::span<const std::uint8_t> value) noexcept;
  std::span<const std::uint8_t> view() const noexcept;
  // Only the bytes within the width belong to the register.
  bool operator==(const AddressImage& other) const noexcept;
};

// Every register the configuration puts on the chip.
struct RegisterImages {
  std::uint8_t config = 0;
  std::uint8_t en_aa = 0;
  std::uint8_t en_rxaddr = 0;
  std::uint8_t setup_aw = 0;
  std::uint8_t setup_retr = 0;
  std::uint8_t rf_ch = 0;
  std::uint8_t rf_setup = 0;
  AddressImage rx_addr_p0;
  AddressImage rx_addr_p1;
  std::uint8_t rx_addr_p2 = 0;
  std::uint8_t rx_addr_p3 = 0;
  std::uint8_t rx_addr_p4 = 0;
  std::uint8_t rx_addr_p5 = 0;
  AddressImage tx_addr;
  std::uint8_t rx_pw_p0 = 0;
  std::uint8_t rx_pw_p1 = 0;
  std::uint8_t rx_pw_p2 = 0;
  std::uint8_t rx_pw_p3 = 0;
  std::uint8_t rx_pw_p4 = 0;
  std::uint8_t rx_pw_p5 = 0;
  std::uint8_t dynpd = 0;
  std::uint8_t feature = 0;

  bool operator==(const RegisterImages&) const = default;
};

RegisterImages register_images(const Settings& settings, Options options = {}) noexcept;

// Refuses, naming the register, any value out of its range or that the record
// cannot hold; PWR_UP and PRIM_RX are ignored. For every images it accepts,
// register_images(result) equals images apart from those two bits. Address
// bytes beyond the width, and pipes 6 and 7, keep the defaults.
Outcome<Settings> settings_from_registers(const RegisterImages& images);

// Every register by name, in address order: the image registers and STATUS,
// OBSERVE_TX, RPD and FIFO_STATUS.
struct RegisterName {
  Register reg;
  const char* name;
};
inline constexpr std::array<RegisterName, 26> kRegisterNames{{
    {Register::CONFIG, "CONFIG"},         {Register::EN_AA, "EN_AA"},
    {Register::EN_RXADDR, "EN_RXADDR"},   {Register::SETUP_AW, "SETUP_AW"},
    {Register::SETUP_RETR, "SETUP_RETR"}, {Register::RF_CH, "RF_CH"},
    {Register::RF_SETUP, "RF_SETUP"},     {Register::STATUS, "STATUS"},
    {Register::OBSERVE_TX, "OBSERVE_TX"}, {Register::RPD, "RPD"},
    {Register::RX_ADDR_P0, "RX_ADDR_P0"}, {Register::RX_ADDR_P1, "RX_ADDR_P1"},
    {Register::RX_ADDR_P2, "RX_ADDR_P2"}, {Register::RX_ADDR_P3, "RX_ADDR_P3"},
    {Register::RX_ADDR_P4, "RX_ADDR_P4"}, {Register::RX_ADDR_P5, "RX_ADDR_P5"},
    {Register::TX_ADDR, "TX_ADDR"},       {Register::RX_PW_P0, "RX_PW_P0"},
    {Register::RX_PW_P1, "RX_PW_P1"},     {Register::RX_PW_P2, "RX_PW_P2"},
    {Register::RX_PW_P3, "RX_PW_P3"},     {Register::RX_PW_P4, "RX_PW_P4"},
    {Register::RX_PW_P5, "RX_PW_P5"},     {Register::FIFO_STATUS, "FIFO_STATUS"},
    {Register::DYNPD, "DYNPD"},           {Register::FEATURE, "FEATURE"},
}};

struct CommandName {
  std::uint8_t value;
  const char* name;
};
inline constexpr std::array<CommandName, 11> kCommandNames{{
    {command::R_REGISTER, "R_REGISTER"},
    {command::W_REGISTER, "W_REGISTER"},
    {command::R_RX_PL_WID, "R_RX_PL_WID"},
    {command::R_RX_PAYLOAD, "R_RX_PAYLOAD"},
    {command::W_TX_PAYLOAD, "W_TX_PAYLOAD"},
    {command::W_ACK_PAYLOAD, "W_ACK_PAYLOAD"},
    {command::W_TX_PAYLOAD_NOACK, "W_TX_PAYLOAD_NOACK"},
    {command::FLUSH_TX, "FLUSH_TX"},
    {command::FLUSH_RX, "FLUSH_RX"},
    {command::REUSE_TX_PL, "REUSE_TX_PL"},
    {command::NOP, "NOP"},
}};

// "" for an address that names no register.
constexpr const char* name_of(Register reg) noexcept {
  for (const auto& entry : kRegisterNames) {
    if (entry.reg == reg) return entry.name;
  }
  return "";
}

// Every register as a register dump shows it, in address order: its bytes
// (five for the address registers, whatever SETUP_AW says) and its fields
// by name, from the register map's own.
struct NamedField {
  const char* name;
  Field field;
};
struct RegisterLayout {
  Register reg;
  const char* name;
  std::uint8_t bytes;
  std::span<const NamedField> fields;
};
namespace layout {
inline constexpr NamedField kConfig[] = {{"MASK_RX_DR", kMaskRxDr}, {"MASK_TX_DS", kMaskTxDs}, {"MASK_MAX_RT", kMaskMaxRt},
                                         {"EN_CRC", kEnCrc},         {"CRCO", kCrcO},             {"PWR_UP", kPwrUp},
                                         {"PRIM_RX", kPrimRx}};
inline constexpr NamedField kEnAa[] = {{"ENAA_P0", {0, 1}}, {"ENAA_P1", {1, 1}}, {"ENAA_P2", {2, 1}},
                                       {"ENAA_P3", {3, 1}}, {"ENAA_P4", {4, 1}}, {"ENAA_P5", {5, 1}}};
inline constexpr NamedField kEnRxaddr[] = {{"ERX_P0", {0, 1}}, {"ERX_P1", {1, 1}}, {"ERX_P2", {2, 1}},
                                           {"ERX_P3", {3, 1}}, {"ERX_P4", {4, 1}}, {"ERX_P5", {5, 1}}};
inline constexpr NamedField kSetupAw[] = {{"AW", kAw}};
inline constexpr NamedField kSetupRetr[] = {{"ARD", kArd}, {"ARC", kArc}};
inline constexpr NamedField kRfCh[] = {{"RF_CH", registers::kRfCh}};
inline constexpr NamedField kRfSetup[] = {{"CONT_WAVE", kContWave}, {"RF_DR_LOW", kRfDrLow}, {"PLL_LOCK", kPllLock},
                                          {"RF_DR_HIGH", kRfDrHigh}, {"RF_PWR", kRfPwr},     {"LNA_HCURR", kLnaHcurr}};
inline constexpr NamedField kStatus[] = {{"RX_DR", kRxDr}, {"TX_DS", kTxDs}, {"MAX_RT", kMaxRt}, {"RX_P_NO", kRxPNo},
                                         {"TX_FULL", kStatusTxFull}};
inline constexpr NamedField kObserveTx[] = {{"PLOS_CNT", kPlosCnt}, {"ARC_CNT", kArcCnt}};
inline constexpr NamedField kRpd[] = {{"RPD", {0, 1}}};
inline constexpr NamedField kRxPw[] = {{"RX_PW", registers::kRxPw}};
inline constexpr NamedField kFifoStatus[] = {{"TX_REUSE", kTxReuse}, {"TX_FULL", kFifoTxFull}, {"TX_EMPTY", kTxEmpty},
                                             {"RX_FULL", kRxFull},   {"RX_EMPTY", kRxEmpty}};
inline constexpr NamedField kDynpd[] = {{"DPL_P0", {0, 1}}, {"DPL_P1", {1, 1}}, {"DPL_P2", {2, 1}},
                                        {"DPL_P3", {3, 1}}, {"DPL_P4", {4, 1}}, {"DPL_P5", {5, 1}}};
inline constexpr NamedField kFeature[] = {{"EN_DPL", kEnDpl}, {"EN_ACK_PAY", kEnAckPay}, {"EN_DYN_ACK", kEnDynAck}};
}  // namespace layout

constexpr std::uint8_t dump_bytes_of(Register r) noexcept {
  return r == Register::RX_ADDR_P0 || r == Register::RX_ADDR_P1 || r == Register::TX_ADDR ? 5 : 1;
}
constexpr std::span<const NamedField> fields_of_register(Register r) noexcept {
  switch (r) {
    case Register::CONFIG: return layout::kConfig;
    case Register::EN_AA: return layout::kEnAa;
    case Register::EN_RXADDR: return layout::kEnRxaddr;
    case Register::SETUP_AW: return layout::kSetupAw;
    case Register::SETUP_RETR: return layout::kSetupRetr;
    case Register::RF_CH: return layout::kRfCh;
    case Register::RF_SETUP: return layout::kRfSetup;
    case Register::STATUS: return layout::kStatus;
    case Register::OBSERVE_TX: return layout::kObserveTx;
    case Register::RPD: return layout::kRpd;
    case Register::RX_PW_P0:
    case Register::RX_PW_P1:
    case Register::RX_PW_P2:
    case Register::RX_PW_P3:
    case Register::RX_PW_P4:
    case Register::RX_PW_P5: return layout::kRxPw;
    case Register::FIFO_STATUS: return layout::kFifoStatus;
    case Register::DYNPD: return layout::kDynpd;
    case Register::FEATURE: return layout::kFeature;
    default: return {};
  }
}
inline constexpr auto kRegisterLayouts = [] {
  std::array<RegisterLayout, kRegisterNames.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Register r = kRegisterNames[i].reg;
    out[i] = {r, kRegisterNames[i].name, dump_bytes_of(r), fields_of_register(r)};
  }
  return out;
}();

inline constexpr std::size_t kImageRegisters = 22;

// One register of RegisterImages; `bytes` points into the images it was made
// from. Address registers have `width` bytes, the others one.
struct RegisterValue {
  Register reg;
  const char* name;
  std::span<const std::uint8_t> bytes;
};
std::array<RegisterValue, kImageRegisters> register_values(const RegisterImages& images) noexcept;

// Where a register of RegisterImages is filled in: exactly one of `byte` and
// `address` is set, pointing into the images it was made from.
struct RegisterSlot {
  Register reg;
  const char* name;
  std::uint8_t* byte;
  AddressImage* address;
};
std::array<RegisterSlot, kImageRegisters> register_slots(RegisterImages& images) noexcept;

// One register write as one SPI transaction: the command byte and up to five
// data bytes.
struct RegisterWrite {
  std::array<std::uint8_t, 1 + std::tuple_size_v<config::Address>> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
  bool operator==(const RegisterWrite&) const = default;
};

// CONFIG with PWR_UP cleared, the other image registers, then CONFIG again.
inline constexpr std::size_t kConfigurationWrites = kImageRegisters + 1;

// The chip is powered down while it is set up: the first write clears PWR_UP,
// the last one writes CONFIG as asked.
std::array<RegisterWrite, kConfigurationWrites> configuration_writes(const Settings& settings,
                                                                   Options options = {}) noexcept;

inline constexpr std::size_t kMaxPayloadWrite = 1 + kMaxPayload;

// W_TX_PAYLOAD (or W_TX_PAYLOAD_NOACK) and the frame into `out`; the size
// written. Refuses a frame of 0 or more than 32 bytes, and an `out` too small.
Outcome<std::size_t> payload_write(std::span<const std::uint8_t> frame, bool no_ack,
                                   std::span<std::uint8_t> out);

// Clamped to 125 as the record clamps its channel.
std::array<std::uint8_t, 2> channel_write(std::uint8_t channel) noexcept;

// A FIFO_STATUS byte with both FULL and EMPTY set for the same FIFO (what a
// floating bus reads as 0xFF) gives Full: a writer then holds back and a
// reader finds out on its next read, which loses nothing.
FifoState fifo_state(std::uint8_t fifo_status, bool tx) noexcept;

struct Status {
  bool rx_data_ready = false;
  bool tx_data_sent = false;
  bool max_retries = false;
  // Empty when RX_P_NO names no pipe (6 unused, 7 RX FIFO empty).
  std::optional<std::uint8_t> rx_pipe;
  bool tx_full = false;

  bool operator==(const Status&) const = default;
};

Status decode_status(std::uint8_t status) noexcept;

}  // namespace vantri_node::radio::registers
