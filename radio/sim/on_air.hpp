// The transceiver's packets as bits on the air, after the preamble:
//
//   address       the address register's first `width` bytes, most significant
//                 byte first (the register holds it least significant first)
//   control       enhanced format only: 9 bits, payload length (6), PID (2),
//                 NO_ACK (1)
//   payload       0 to 32 bytes
//   CRC           none, 8 bits (x^8 + x^2 + x + 1, initial 0xFF) or 16 bits
//                 (x^16 + x^12 + x^5 + 1, initial 0xFFFF), over everything
//                 before it
//
// Every field goes most significant bit first, so after the 9-bit control
// field nothing is byte-aligned. Bits are kept in bytes, bit 0 of the packet
// in the most significant bit of byte 0, zero padded after the last one.
#pragma once

#include "radio/radio_config.hpp"
#include "radio/register_map.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantri_node::radio::sim {

// One packet on the air. `time` is in virtual microseconds, `frequency` in
// MHz (2400 + RF_CH). `bits` holds at least `bit_length` bits.
struct Packet {
  std::uint64_t time = 0;
  std::uint16_t frequency = 2400;
  DataRate data_rate = DataRate::Mbps1;
  std::vector<std::uint8_t> bits;
  std::uint32_t bit_length = 0;

  bool operator==(const Packet&) const = default;
};

// The enhanced format's packet control field.
struct ControlField {
  std::uint8_t length = 0;  // 6 bits
  std::uint8_t pid = 0;     // 2 bits
  bool no_ack = false;

  bool operator==(const ControlField&) const = default;
};

// The control field's parts, in the order they go on air.
constexpr std::size_t kLengthBits = 6;
constexpr std::size_t kPidBits = 2;
constexpr std::size_t kNoAckBits = 1;
constexpr std::size_t kControlBits = kLengthBits + kPidBits + kNoAckBits;
// The longest length the control field can say; above kMaxPayload only a
// packet from outside says it.
constexpr std::size_t kMaxControlLength = (1u << kLengthBits) - 1;
constexpr std::size_t kMaxAddressWidth = 5;

// How many bits the CRC takes on air.
constexpr std::size_t crc_width(CrcLength crc) noexcept {
  return crc == CrcLength::Bit16 ? 16 : crc == CrcLength::Bit8 ? 8 : 0;
}

// What a radio puts on the air.
struct Frame {
  std::span<const std::uint8_t> address;  // least significant byte first, as the register holds it
  std::optional<ControlField> control;    // present in the enhanced format
  std::span<const std::uint8_t> payload;
  CrcLength crc = CrcLength::Disabled;
};

// The CRC a sender computed, kept so that a receiver of the same bits need
// not compute it again: over the first `covered` bits, with `crc`.
struct CrcMemo {
  std::uint16_t covered = 0;
  CrcLength crc = CrcLength::Disabled;
  std::uint16_t value = 0;
};

// Fills `packet.bits` and `packet.bit_length`, reusing the storage of
// `packet.bits`; the other members are the caller's. With `memo`, the CRC
// computed goes there too.
void encode(const Frame& frame, Packet& packet, CrcMemo* memo = nullptr);

// The CRC over the first `count` bits of `bits`, bit-serial, most significant
// bit first; 0 for CrcLength::Disabled. `count` must lie within `bits`.
std::uint16_t crc_over_bits(std::span<const std::uint8_t> bits, std::size_t count, CrcLength crc) noexcept;

// What one receiving pipe takes.
struct Expectation {
  std::span<const std::uint8_t> address;      // least significant byte first, `width` bytes
  bool enhanced = false;                       // a control field follows the address
  std::optional<std::uint8_t> static_length;  // empty: the length comes from the control field
  CrcLength crc = CrcLength::Disabled;
};

struct Reception {
  std::array<std::uint8_t, kMaxControlLength> payload{};
  std::uint8_t length = 0;
  ControlField control;  // zero in the compatible format
  std::uint16_t crc = 0;
};

// The payload of a packet as `expect` reads it, or nothing when the address
// does not match, the packet is too short for what the pipe expects, or the
// CRC is wrong. A length from the control field may be above 32. Bits after
// the CRC are not read. Safe for any bits: at most `bit_length` bits, and no
// more than `bits` holds, are read. `known`, when given, is the CRC its
// encoder computed for exactly these bits (see `encode`).
std::optional<Reception> decode(std::span<const std::uint8_t> bits, std::size_t bit_length,
                                const Expectation& expect, const CrcMemo* known = nullptr) noexcept;

// How many bits `decode` reads for `expect`, the length taken from the
// control field in the bits when there is one (0 when the bits end before
// it).
std::size_t bits_read(std::span<const std::uint8_t> bits, std::size_t bit_length, const Expectation& expect) noexcept;

}  // namespace vantri_node::radio::sim
