// BLE advertisements as the transceiver carries them: building the PDU and
// its frame for an advertising channel, and reading a received frame back.
// Plain values over byte spans; no Node header, and no allocation on the
// frame paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantri_node::fake_ble::advertising {

// --- Link-layer bit work -----------------------------------------------------

// The transceiver sends a byte most significant bit first, BLE least
// significant bit first.
constexpr std::uint8_t reverse_bits(std::uint8_t b) noexcept {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

// The advertising channels' CRC initialization value.
constexpr std::uint32_t kAdvertisingCrcInit = 0x555555;

// CRC-24 of `bytes` (polynomial x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1),
// as the three bytes that follow them in a packet, in the same byte and bit
// order as `bytes`. Only the low 24 bits of `init` count.
std::array<std::uint8_t, 3> crc24(std::span<const std::uint8_t> bytes,
                                  std::uint32_t init = kAdvertisingCrcInit) noexcept;

// Data whitening (x^7 + x^4 + 1) for BLE channel index 0 to 39, in place; its
// own inverse. An index above 39 is the caller's fault: only its low six bits
// are used.
void whiten(std::span<std::uint8_t> bytes, std::uint8_t channel_index) noexcept;

}  // namespace vantri_node::fake_ble::advertising
