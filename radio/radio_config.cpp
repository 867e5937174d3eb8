#include "radio/radio_config.hpp"

#include <algorithm>
#include <cstddef>

namespace vantri_node::radio::config {
namespace {

constexpr std::uint8_t kMaxChannel = 125;
constexpr std::uint8_t kMaxRetryCode = 15;
constexpr std::uint8_t kPipeSlots = 8;

// config_bits
constexpr std::uint8_t kMaskRxDr = 0x40;
constexpr std::uint8_t kMaskTxDs = 0x20;
constexpr std::uint8_t kMaskMaxRt = 0x10;
constexpr std::uint8_t kCrcBits = 0x0C;
constexpr std::uint8_t kCrcEnable = 0x08;
constexpr std::uint8_t kCrcTwoBytes = 0x04;

// rf_setup
constexpr std::uint8_t kAddressWidthBits = 0xC0;
constexpr std::uint8_t kDrLow = 0x20;
constexpr std::uint8_t kDrHigh = 0x08;
constexpr std::uint8_t kPaBits = 0x06;
constexpr std::uint8_t kLna = 0x01;

// feature_bits
constexpr std::uint8_t kDynamicPayloads = 0x04;
constexpr std::uint8_t kAckPayloads = 0x02;
constexpr std::uint8_t kDynamicAck = 0x01;

constexpr void assign_bits(std::uint8_t& reg, std::uint8_t bits, bool on) noexcept {
  reg = static_cast<std::uint8_t>(on ? reg | bits : reg & ~bits);
}

constexpr std::uint8_t pipe_bit(std::uint8_t pipe) noexcept {
  return static_cast<std::uint8_t>(1U << pipe);
}

// Anything but a known member writes the "off" pattern, so a stray value can
// never reach reserved or neighbouring bits.
constexpr std::uint8_t crc_bits(CrcLength value) noexcept {
  switch (value) {
    case CrcLength::Bit8:
      return kCrcEnable;
    case CrcLength::Bit16:
      return kCrcEnable | kCrcTwoBytes;
    default:
      return 0x00;
  }
}

constexpr std::uint8_t data_rate_bits(DataRate value) noexcept {
  switch (value) {
    case DataRate::Mbps2:
      return kDrHigh;
    case DataRate::Kbps250:
      return kDrLow;
    default:
      return 0x00;
  }
}

}  // namespace

std::uint8_t RadioConfig::channel() const noexcept { return rf_channel; }

void RadioConfig::set_channel(std::uint8_t value) noexcept {
  rf_channel = std::min(value, kMaxChannel);
}

std::uint8_t RadioConfig::payload_length() const noexcept { return static_payload_len; }

// Left unchecked on purpose: the record mirrors what would be written, not what
// the radio would accept.
void RadioConfig::set_payload_length(std::uint8_t value) noexcept { static_payload_len = value; }

std::uint8_t RadioConfig::address_length() const noexcept {
  return static_cast<std::uint8_t>((rf_setup >> 6) + 2);
}

void RadioConfig::set_address_length(std::uint8_t value) noexcept {
  const std::uint8_t width = std::clamp<std::uint8_t>(value, 2, 5);
  rf_setup = static_cast<std::uint8_t>((rf_setup & ~kAddressWidthBits) | ((width - 2) << 6));
}

CrcLength RadioConfig::crc_length() const noexcept {
  const std::uint8_t bits = config_bits & kCrcBits;
  if (bits == 0x00) return CrcLength::Disabled;
  if (bits == kCrcEnable) return CrcLength::Bit8;
  // CRCO without EN_CRC: the radio forces CRC on while auto-ack is on, and
  // CRCO then picks two bytes.
  return CrcLength::Bit16;
}

void RadioConfig::set_crc_length(CrcLength value) noexcept {
  config_bits = static_cast<std::uint8_t>((config_bits & ~kCrcBits) | crc_bits(value));
}

PaLevel RadioConfig::pa_level() const noexcept {
  return static_cast<PaLevel>((rf_setup >> 1) & 3);
}

void RadioConfig::set_pa_level(PaLevel value) noexcept {
  const auto level = static_cast<std::uint8_t>(static_cast<std::uint8_t>(value) & 3);
  rf_setup = static_cast<std::uint8_t>((rf_setup & ~kPaBits) | (level << 1));
}

bool RadioConfig::lna_enable() const noexcept { return (rf_setup & kLna) != 0; }

void RadioConfig::set_lna_enable(bool flag) noexcept { assign_bits(rf_setup, kLna, flag); }

DataRate RadioConfig::data_rate() const noexcept {
  switch (rf_setup & (kDrLow | kDrHigh)) {
    case kDrHigh:
      return DataRate::Mbps2;
    case kDrLow:
      return DataRate::Kbps250;
    default:
      // Both bits set is a reserved pattern; read it as the radio's default rate.
      return DataRate::Mbps1;
  }
}

void RadioConfig::set_data_rate(DataRate value) noexcept {
  rf_setup = static_cast<std::uint8_t>((rf_setup & ~(kDrLow | kDrHigh)) | data_rate_bits(value));
}

std::uint8_t RadioConfig::auto_ack() const noexcept { return auto_ack_mask; }

void RadioConfig::set_auto_ack(std::uint8_t mask) noexcept { auto_ack_mask = mask; }

std::uint8_t RadioConfig::auto_retry_delay() const noexcept {
  return static_cast<std::uint8_t>(retry_setup >> 4);
}

std::uint8_t RadioConfig::auto_retry_count() const noexcept {
  return static_cast<std::uint8_t>(retry_setup & 0x0F);
}

void RadioConfig::set_auto_retries(std::uint8_t delay, std::uint8_t count) noexcept {
  retry_setup = static_cast<std::uint8_t>((std::min(delay, kMaxRetryCode) << 4) |
                                          std::min(count, kMaxRetryCode));
}

bool RadioConfig::dynamic_payloads() const noexcept {
  return (feature_bits & kDynamicPayloads) != 0;
}

// Ack payloads ride on dynamic payloads, so switching the latter off takes the
// former with it.
void RadioConfig::set_dynamic_payloads(bool flag) noexcept {
  if (flag) {
    feature_bits = static_cast<std::uint8_t>(feature_bits | kDynamicPayloads);
  } else {
    feature_bits = static_cast<std::uint8_t>(feature_bits & ~(kDynamicPayloads | kAckPayloads));
  }
}

bool RadioConfig::ack_payloads() const noexcept { return (feature_bits & kAckPayloads) != 0; }

// An ack payload needs dynamic payloads and an acknowledging pipe on both
// ends, so turning it on enables both; turning it off leaves them to the user.
void RadioConfig::set_ack_payloads(bool flag) noexcept {
  if (flag) {
    feature_bits = static_cast<std::uint8_t>(feature_bits | kAckPayloads | kDynamicPayloads);
    auto_ack_mask = 0xFF;
  } else {
    feature_bits = static_cast<std::uint8_t>(feature_bits & ~kAckPayloads);
  }
}

bool RadioConfig::ask_no_ack() const noexcept { return (feature_bits & kDynamicAck) != 0; }

void RadioConfig::set_ask_no_ack(bool flag) noexcept { assign_bits(feature_bits, kDynamicAck, flag); }

// The register holds mask bits (set = interrupt off); the API speaks of the
// interrupt being enabled, hence the inversions below.
bool RadioConfig::rx_dr() const noexcept { return (config_bits & kMaskRxDr) == 0; }

void RadioConfig::set_rx_dr(bool flag) noexcept { assign_bits(config_bits, kMaskRxDr, !flag); }

bool RadioConfig::tx_ds() const noexcept { return (config_bits & kMaskTxDs) == 0; }

void RadioConfig::set_tx_ds(bool flag) noexcept { assign_bits(config_bits, kMaskTxDs, !flag); }

bool RadioConfig::tx_df() const noexcept { return (config_bits & kMaskMaxRt) == 0; }

void RadioConfig::set_tx_df(bool flag) noexcept { assign_bits(config_bits, kMaskMaxRt, !flag); }

bool RadioConfig::is_rx_pipe_enabled(std::uint8_t pipe) const noexcept {
  return pipe < kPipeSlots && (open_pipes & pipe_bit(pipe)) != 0;
}

void RadioConfig::close_rx_pipe(std::uint8_t pipe) noexcept {
  if (pipe < kPipeSlots) assign_bits(open_pipes, pipe_bit(pipe), false);
}

// Pipes 2 and up share bytes 1..4 with pipe 1. A pipe number past the last
// slot still gets those shared bytes, while byte 0 is whatever the previous
// read left in the scratch area.
Address RadioConfig::rx_address(std::uint8_t pipe) noexcept {
  if (pipe == 0) {
    address_scratch = rx_addr_p0;
  } else if (pipe == 1) {
    address_scratch = rx_addr_p1;
  } else {
    if (pipe < kPipeSlots) address_scratch[0] = pipe_lsbs[pipe - 2];
    std::copy(rx_addr_p1.begin() + 1, rx_addr_p1.end(), address_scratch.begin() + 1);
  }
  return address_scratch;
}

void RadioConfig::set_rx_address(std::uint8_t pipe, ByteView address) noexcept {
  if (address.empty() || pipe >= kPipeSlots) return;
  open_pipes = static_cast<std::uint8_t>(open_pipes | pipe_bit(pipe));
  const std::size_t n = std::min(address.size(), rx_addr_p0.size());
  if (pipe == 0) {
    std::copy_n(address.begin(), n, rx_addr_p0.begin());
  } else if (pipe == 1) {
    std::copy_n(address.begin(), n, rx_addr_p1.begin());
  } else {
    // Only the distinguishing byte is per pipe; the rest belongs to pipe 1.
    pipe_lsbs[pipe - 2] = address[0];
  }
}

Address RadioConfig::tx_address() noexcept {
  address_scratch = tx_addr;
  return address_scratch;
}

void RadioConfig::set_tx_address(ByteView address) noexcept {
  std::copy_n(address.begin(), std::min(address.size(), tx_addr.size()), tx_addr.begin());
}

RadioConfig ble_config() noexcept {
  // BLE advertising access address 0x8E89BED6. The transceiver puts the
  // address on the air last element first and each byte MSB first, whereas BLE
  // sends LSB first: hence most significant byte in element 0, bits reversed.
  constexpr std::array<std::uint8_t, 4> kAccess{0x71, 0x91, 0x7D, 0x6B};

  RadioConfig config;
  std::copy(kAccess.begin(), kAccess.end(), config.tx_addr.begin());
  std::copy(kAccess.begin(), kAccess.end(), config.rx_addr_p1.begin());
  // BLE's 24-bit CRC is not one the radio can generate, so its own is off;
  // the interrupts all stay enabled.
  config.config_bits = 0x00;
  // Advertising is broadcast: nothing is acknowledged or retransmitted.
  config.retry_setup = 0x00;
  config.auto_ack_mask = 0x00;
  // 4-byte addresses (the access address), 1 Mbps, full power, LNA on.
  config.rf_setup = 0x87;
  // 2402 MHz, BLE advertising channel 37.
  config.rf_channel = 2;
  return config;
}

}  // namespace vantri_node::radio::config
