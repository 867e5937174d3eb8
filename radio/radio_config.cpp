#include "radio/radio_config.hpp"

#include <algorithm>
#include <cstddef>

namespace vantri_node::radio::config {
namespace {

using namespace registers;

constexpr std::uint8_t kMaxRetryCode = 15;
constexpr std::uint8_t kPipeSlots = 8;
constexpr std::uint8_t kMinAddressWidth = 2;
constexpr std::uint8_t kMaxAddressWidth = 5;
// The record's pipe mask keeps all eight bits.
constexpr std::uint8_t kEveryPipe = 0xFF;

// CONFIG's two CRC bits, and RF_SETUP's two data-rate bits, as one mask each.
constexpr std::uint8_t kCrcBits = kEnCrc.mask() | kCrcO.mask();
constexpr std::uint8_t kRateBits = kRfDrLow.mask() | kRfDrHigh.mask();

constexpr std::uint8_t bit(bool on) noexcept { return on ? 1 : 0; }

template <Field F>
constexpr void assign(std::uint8_t& reg, std::uint8_t value) noexcept {
  reg = with_field<F>(reg, value);
}

constexpr std::uint8_t pipe_bit(std::uint8_t pipe) noexcept {
  return static_cast<std::uint8_t>(1U << pipe);
}

// Anything but a known member writes the "off" pattern, so a stray value can
// never reach reserved or neighbouring bits.
constexpr std::uint8_t crc_bits(CrcLength value) noexcept {
  switch (value) {
    case CrcLength::Bit8:
      return make<kEnCrc>(1);
    case CrcLength::Bit16:
      return make<kEnCrc>(1) | make<kCrcO>(1);
    default:
      return 0x00;
  }
}

constexpr std::uint8_t data_rate_bits(DataRate value) noexcept {
  switch (value) {
    case DataRate::Mbps2:
      return make<kRfDrHigh>(1);
    case DataRate::Kbps250:
      return make<kRfDrLow>(1);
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
  return static_cast<std::uint8_t>(field<kRecordAddressWidth>(rf_setup) + kMinAddressWidth);
}

void RadioConfig::set_address_length(std::uint8_t value) noexcept {
  const std::uint8_t width = std::clamp(value, kMinAddressWidth, kMaxAddressWidth);
  assign<kRecordAddressWidth>(rf_setup, static_cast<std::uint8_t>(width - kMinAddressWidth));
}

CrcLength RadioConfig::crc_length() const noexcept {
  const std::uint8_t bits = config_bits & kCrcBits;
  if (bits == 0x00) return CrcLength::Disabled;
  if (bits == make<kEnCrc>(1)) return CrcLength::Bit8;
  // CRCO without EN_CRC: the radio forces CRC on while auto-ack is on, and
  // CRCO then picks two bytes.
  return CrcLength::Bit16;
}

void RadioConfig::set_crc_length(CrcLength value) noexcept {
  config_bits = static_cast<std::uint8_t>((config_bits & ~kCrcBits) | crc_bits(value));
}

PaLevel RadioConfig::pa_level() const noexcept {
  return static_cast<PaLevel>(field<kRfPwr>(rf_setup));
}

void RadioConfig::set_pa_level(PaLevel value) noexcept {
  assign<kRfPwr>(rf_setup, static_cast<std::uint8_t>(value));
}

bool RadioConfig::lna_enable() const noexcept { return field<kLnaHcurr>(rf_setup) != 0; }

void RadioConfig::set_lna_enable(bool flag) noexcept { assign<kLnaHcurr>(rf_setup, bit(flag)); }

DataRate RadioConfig::data_rate() const noexcept {
  switch (rf_setup & kRateBits) {
    case make<kRfDrHigh>(1):
      return DataRate::Mbps2;
    case make<kRfDrLow>(1):
      return DataRate::Kbps250;
    default:
      // Both bits set is a reserved pattern; read it as the radio's default rate.
      return DataRate::Mbps1;
  }
}

void RadioConfig::set_data_rate(DataRate value) noexcept {
  rf_setup = static_cast<std::uint8_t>((rf_setup & ~kRateBits) | data_rate_bits(value));
}

std::uint8_t RadioConfig::auto_ack() const noexcept { return auto_ack_mask; }

void RadioConfig::set_auto_ack(std::uint8_t mask) noexcept { auto_ack_mask = mask; }

std::uint8_t RadioConfig::auto_retry_delay() const noexcept {
  return field<kArd>(retry_setup);
}

std::uint8_t RadioConfig::auto_retry_count() const noexcept {
  return field<kArc>(retry_setup);
}

void RadioConfig::set_auto_retries(std::uint8_t delay, std::uint8_t count) noexcept {
  retry_setup = static_cast<std::uint8_t>(make<kArd>(std::min(delay, kMaxRetryCode)) |
                                          make<kArc>(std::min(count, kMaxRetryCode)));
}

bool RadioConfig::dynamic_payloads() const noexcept {
  return field<kEnDpl>(feature_bits) != 0;
}

// Ack payloads ride on dynamic payloads, so switching the latter off takes the
// former with it.
void RadioConfig::set_dynamic_payloads(bool flag) noexcept {
  assign<kEnDpl>(feature_bits, bit(flag));
  if (!flag) assign<kEnAckPay>(feature_bits, 0);
}

bool RadioConfig::ack_payloads() const noexcept { return field<kEnAckPay>(feature_bits) != 0; }

// An ack payload needs dynamic payloads and an acknowledging pipe on both
// ends, so turning it on enables both; turning it off leaves them to the user.
void RadioConfig::set_ack_payloads(bool flag) noexcept {
  assign<kEnAckPay>(feature_bits, bit(flag));
  if (flag) {
    assign<kEnDpl>(feature_bits, 1);
    auto_ack_mask = kEveryPipe;
  }
}

bool RadioConfig::ask_no_ack() const noexcept { return field<kEnDynAck>(feature_bits) != 0; }

void RadioConfig::set_ask_no_ack(bool flag) noexcept { assign<kEnDynAck>(feature_bits, bit(flag)); }

// The register holds mask bits (set = interrupt off); the API speaks of the
// interrupt being enabled, hence the inversions below.
bool RadioConfig::rx_dr() const noexcept { return field<kMaskRxDr>(config_bits) == 0; }

void RadioConfig::set_rx_dr(bool flag) noexcept { assign<kMaskRxDr>(config_bits, bit(!flag)); }

bool RadioConfig::tx_ds() const noexcept { return field<kMaskTxDs>(config_bits) == 0; }

void RadioConfig::set_tx_ds(bool flag) noexcept { assign<kMaskTxDs>(config_bits, bit(!flag)); }

bool RadioConfig::tx_df() const noexcept { return field<kMaskMaxRt>(config_bits) == 0; }

void RadioConfig::set_tx_df(bool flag) noexcept { assign<kMaskMaxRt>(config_bits, bit(!flag)); }

bool RadioConfig::is_rx_pipe_enabled(std::uint8_t pipe) const noexcept {
  return pipe < kPipeSlots && (open_pipes & pipe_bit(pipe)) != 0;
}

void RadioConfig::close_rx_pipe(std::uint8_t pipe) noexcept {
  if (pipe < kPipeSlots) open_pipes = static_cast<std::uint8_t>(open_pipes & ~pipe_bit(pipe));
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
  config.rf_setup = make<kRecordAddressWidth>(4 - kMinAddressWidth) | make<kRfPwr>(3) | make<kLnaHcurr>(1);
  // 2402 MHz, BLE advertising channel 37.
  config.rf_channel = 2;
  return config;
}

}  // namespace vantri_node::radio::config
