/*
 * Packs a frame into the bits sent on the air and reads them back: address, optional control
 * field, payload, then optional CRC, with no padding between them. The encoder, the decoder and
 * the bit count each walk this layout themselves, so a change to the order or a width must be made
 * in all three. The decoder returns a reception only when the address, the length and any CRC fit
 * what the receiver expects.
 */
#include "radio/on_air.hpp"

#include <algorithm>

namespace vantri_node::radio::sim {

namespace {

// Appends a zero byte whenever the length reaches a multiple of 8, so unused low bits of the last
// byte stay 0. Putting 5 in 3 bits gives 0xA0, and the next put goes on at bit 3.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) { out_.clear(); }
  // The low `count` bits of `value`, most significant first.
  void put(std::uint32_t value, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
      if (length_ % 8 == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() |= static_cast<std::uint8_t>(0x80u >> (length_ % 8));
      ++length_;
    }
  }
  std::size_t length() const noexcept { return length_; }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t length_ = 0;
};

// Has no bounds check: callers compare against the available bits first.
bool bit_at(std::span<const std::uint8_t> bits, std::size_t i) noexcept {
  return (bits[i / 8] >> (7 - i % 8)) & 1u;
}

std::uint32_t read_bits(std::span<const std::uint8_t> bits, std::size_t at, std::size_t count) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) v = (v << 1) | (bit_at(bits, at + i) ? 1u : 0u);
  return v;
}

}  // namespace

std::uint16_t crc_over_bits(std::span<const std::uint8_t> bits, std::size_t count, CrcLength crc) noexcept {
  const std::size_t width = crc_bits(crc);
  if (width == 0) return 0;
  const std::uint32_t poly = width == 16 ? 0x1021u : 0x07u;
  const std::uint32_t top = 1u << (width - 1);
  const std::uint32_t mask = (1u << width) - 1u;
  std::uint32_t reg = mask;  // both start all ones
  for (std::size_t i = 0; i < count; ++i) {
    // The register's top bit is compared with the incoming bit before the shift. With 8 bits, from
    // 0xFF, a first bit of 1 gives 0xFE, and a 0 gives 0xFE ^ 0x07 = 0xF9.
    const bool feedback = ((reg & top) != 0) != bit_at(bits, i);
    reg = (reg << 1) & mask;
    if (feedback) reg ^= poly;
  }
  return static_cast<std::uint16_t>(reg);
}

void encode(const Frame& frame, Packet& packet) {
  BitWriter w(packet.bits);
  for (std::size_t i = frame.address.size(); i-- > 0;) w.put(frame.address[i], 8);
  if (frame.control) {
    w.put(frame.control->length, kLengthBits);
    w.put(frame.control->pid, kPidBits);
    w.put(frame.control->no_ack ? 1u : 0u, kNoAckBits);
  }
  for (const std::uint8_t b : frame.payload) w.put(b, 8);
  // Taken before the CRC is appended, so the CRC covers address, control and payload but not
  // itself.
  const std::size_t covered = w.length();
  if (const std::size_t width = crc_bits(frame.crc); width != 0) {
    w.put(crc_over_bits(packet.bits, covered, frame.crc), width);
  }
  packet.bit_length = static_cast<std::uint32_t>(w.length());
}

std::optional<Reception> decode(std::span<const std::uint8_t> bits, std::size_t bit_length,
                                const Expectation& expect) noexcept {
  // Limits a claimed length to what the buffer holds, so no later read runs past it.
  const std::size_t available = std::min(bit_length, bits.size() * 8);
  const std::size_t width = expect.address.size();
  std::size_t at = 0;
  if (available < width * 8) return std::nullopt;
  for (std::size_t i = width; i-- > 0; at += 8) {
    if (read_bits(bits, at, 8) != expect.address[i]) return std::nullopt;
  }
  Reception r;
  if (expect.enhanced) {
    if (available < at + kControlBits) return std::nullopt;
    r.control.length = static_cast<std::uint8_t>(read_bits(bits, at, kLengthBits));
    r.control.pid = static_cast<std::uint8_t>(read_bits(bits, at + kLengthBits, kPidBits));
    r.control.no_ack = bit_at(bits, at + kLengthBits + kPidBits);
    at += kControlBits;
  }
  // A static length overrides the one received, and the cap bounds the writes into `r.payload`.
  const std::size_t length = std::min<std::size_t>(expect.static_length.value_or(r.control.length), kMaxControlLength);
  const std::size_t check = crc_bits(expect.crc);
  if (available < at + length * 8 + check) return std::nullopt;
  for (std::size_t i = 0; i < length; ++i, at += 8) r.payload[i] = static_cast<std::uint8_t>(read_bits(bits, at, 8));
  r.length = static_cast<std::uint8_t>(length);
  if (check != 0) {
    r.crc = crc_over_bits(bits, at, expect.crc);
    if (read_bits(bits, at, check) != r.crc) return std::nullopt;
  }
  return r;
}

// Returns 0 while the control field is still incomplete. The result may exceed `bit_length`, and
// the address is not compared. Without a control field, a 5-byte address, 4 static bytes and a
// 16-bit CRC give 40 + 32 + 16 = 88.
std::size_t bits_read(std::span<const std::uint8_t> bits, std::size_t bit_length, const Expectation& expect) noexcept {
  const std::size_t available = std::min(bit_length, bits.size() * 8);
  std::size_t n = expect.address.size() * 8;
  std::size_t length = expect.static_length.value_or(0);
  if (expect.enhanced) {
    if (available < n + kControlBits) return 0;
    if (!expect.static_length) length = read_bits(bits, n, kLengthBits);
    n += kControlBits;
  }
  return n + std::min(length, kMaxControlLength) * 8 + crc_bits(expect.crc);
}

}  // namespace vantri_node::radio::sim
