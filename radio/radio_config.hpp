// Configuration of a 2.4 GHz packet transceiver, kept as images of its
// configuration registers. Plain value: no heap parts, copyable byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "radio/register_map.hpp"

namespace vantri_node::radio {

enum class PaLevel : std::uint8_t { Min = 0, Low = 1, High = 2, Max = 3 };
enum class DataRate : std::uint8_t { Mbps1 = 0, Mbps2 = 1, Kbps250 = 2 };
enum class CrcLength : std::uint8_t { Disabled = 0, Bit8 = 1, Bit16 = 2 };
enum class FifoState : std::uint8_t { Full = 0, Empty = 1, Occupied = 2 };

}  // namespace vantri_node::radio

namespace vantri_node::radio::config {

using Address = std::array<std::uint8_t, 5>;
using ByteView = std::span<const std::uint8_t>;

// The record keeps the address width (less 2) in RF_SETUP's bits 7-6, its
// own place for it: on the chip they are reserved and the width is SETUP_AW.
inline constexpr registers::Field kRecordAddressWidth{6, 2};

// Field order and widths mirror the registers; "The configuration record" of
// docs/contributing.md gives every bit.
struct RadioConfig {
  std::array<std::uint8_t, 6> pipe_lsbs{0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  Address tx_addr{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  Address rx_addr_p0{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  Address rx_addr_p1{0xC2, 0xC2, 0xC2, 0xC2, 0xC2};
  // Pipe 1 open; 16-bit CRC; a delay code of 5 and 15 retries; 5-byte
  // addresses, 1 Mbps, the highest power, the LNA on; the six pipes acked.
  std::uint8_t open_pipes = 1U << 1;
  std::uint8_t config_bits = registers::make<registers::kEnCrc>(1) | registers::make<registers::kCrcO>(1);
  std::uint8_t retry_setup = registers::make<registers::kArd>(5) | registers::make<registers::kArc>(15);
  std::uint8_t rf_setup = registers::make<kRecordAddressWidth>(5 - 2) | registers::make<registers::kRfPwr>(3) |
                          registers::make<registers::kLnaHcurr>(1);
  std::uint8_t feature_bits = 0x00;
  std::uint8_t rf_channel = 76;
  std::uint8_t static_payload_len = 32;
  std::uint8_t auto_ack_mask = (1U << registers::kPipes) - 1;
  // Where the two address reads assemble their result; it carries the most
  // recent read over to the next one (pipe numbers of 8 or more rely on it).
  Address address_scratch{};

  std::uint8_t channel() const noexcept;
  void set_channel(std::uint8_t value) noexcept;
  std::uint8_t payload_length() const noexcept;
  void set_payload_length(std::uint8_t value) noexcept;
  std::uint8_t address_length() const noexcept;
  void set_address_length(std::uint8_t value) noexcept;
  CrcLength crc_length() const noexcept;
  void set_crc_length(CrcLength value) noexcept;
  PaLevel pa_level() const noexcept;
  void set_pa_level(PaLevel value) noexcept;
  bool lna_enable() const noexcept;
  void set_lna_enable(bool flag) noexcept;
  DataRate data_rate() const noexcept;
  void set_data_rate(DataRate value) noexcept;
  std::uint8_t auto_ack() const noexcept;
  void set_auto_ack(std::uint8_t mask) noexcept;
  std::uint8_t auto_retry_delay() const noexcept;
  std::uint8_t auto_retry_count() const noexcept;
  void set_auto_retries(std::uint8_t delay, std::uint8_t count) noexcept;
  bool dynamic_payloads() const noexcept;
  void set_dynamic_payloads(bool flag) noexcept;
  bool ack_payloads() const noexcept;
  void set_ack_payloads(bool flag) noexcept;
  bool ask_no_ack() const noexcept;
  void set_ask_no_ack(bool flag) noexcept;
  bool rx_dr() const noexcept;
  void set_rx_dr(bool flag) noexcept;
  bool tx_ds() const noexcept;
  void set_tx_ds(bool flag) noexcept;
  bool tx_df() const noexcept;
  void set_tx_df(bool flag) noexcept;

  bool is_rx_pipe_enabled(std::uint8_t pipe) const noexcept;
  void close_rx_pipe(std::uint8_t pipe) noexcept;
  Address rx_address(std::uint8_t pipe) noexcept;
  void set_rx_address(std::uint8_t pipe, ByteView address) noexcept;
  Address tx_address() noexcept;
  void set_tx_address(ByteView address) noexcept;
};

// The profile that lines the transceiver's frames up with BLE advertising packets.
RadioConfig ble_config() noexcept;

}  // namespace vantri_node::radio::config
