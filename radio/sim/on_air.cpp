#include "radio/sim/on_air.hpp"

#include <algorithm>
#include <array>

namespace vantri_node::radio::sim {

namespace {

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) { out_.clear(); }
  // The low `count` (at most 32) bits of `value`, most significant first, as
  // many at a time as the current byte has room for.
  void put(std::uint32_t value, std::size_t count) {
    while (count > 0) {
      const std::size_t used = length_ % 8;
      if (used == 0) out_.push_back(0);
      const std::size_t room = 8 - used;
      const std::size_t n = std::min(room, count);
      const std::uint32_t chunk = (value >> (count - n)) & ((1u << n) - 1u);
      out_.back() |= static_cast<std::uint8_t>(chunk << (room - n));
      length_ += n;
      count -= n;
    }
  }
  std::size_t length() const noexcept { return length_; }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t length_ = 0;
};

bool bit_at(std::span<const std::uint8_t> bits, std::size_t i) noexcept {
  return (bits[i / 8] >> (7 - i % 8)) & 1u;
}

// `count` (at most 32) bits from bit `at`, most significant first; touches
// only the bytes that hold them.
std::uint32_t read_bits(std::span<const std::uint8_t> bits, std::size_t at, std::size_t count) noexcept {
  std::uint32_t v = 0;
  while (count > 0) {
    const std::size_t offset = at % 8;
    const std::size_t n = std::min(8 - offset, count);
    const std::uint32_t byte = bits[at / 8];
    v = (v << n) | ((byte >> (8 - offset - n)) & ((1u << n) - 1u));
    at += n;
    count -= n;
  }
  return v;
}

// The packet's bits are packed most significant first from bit 0, so whole
// bytes of them feed a byte-wise CRC directly; only the last few go bit by bit.
template <std::size_t Width, std::uint32_t Poly>
constexpr std::array<std::uint16_t, 256> crc_table() {
  std::array<std::uint16_t, 256> t{};
  constexpr std::uint32_t mask = (1u << Width) - 1u;
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t reg = i << (Width - 8);
    for (int b = 0; b < 8; ++b) reg = ((reg << 1) & mask) ^ ((reg >> (Width - 1)) & 1u ? Poly : 0u);
    t[i] = static_cast<std::uint16_t>(reg);
  }
  return t;
}
constexpr std::uint32_t kCrc16Poly = 0x1021u;  // x^16 + x^12 + x^5 + 1
constexpr std::uint32_t kCrc8Poly = 0x07u;     // x^8 + x^2 + x + 1
constexpr auto kCrc16Table = crc_table<16, kCrc16Poly>();
constexpr auto kCrc8Table = crc_table<8, kCrc8Poly>();

}  // namespace

std::uint16_t crc_over_bits(std::span<const std::uint8_t> bits, std::size_t count, CrcLength crc) noexcept {
  const std::size_t width = crc_bits(crc);
  if (width == 0) return 0;
  const std::uint32_t poly = width == 16 ? kCrc16Poly : kCrc8Poly;
  const auto& table = width == 16 ? kCrc16Table : kCrc8Table;
  const std::uint32_t top = 1u << (width - 1);
  const std::uint32_t mask = (1u << width) - 1u;
  std::uint32_t reg = mask;  // both start all ones
  const std::size_t whole = count / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    reg = ((reg << 8) & mask) ^ table[((reg >> (width - 8)) ^ bits[i]) & 0xFFu];
  }
  for (std::size_t i = whole * 8; i < count; ++i) {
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
  const std::size_t covered = w.length();
  if (const std::size_t width = crc_bits(frame.crc); width != 0) {
    w.put(crc_over_bits(packet.bits, covered, frame.crc), width);
  }
  packet.bit_length = static_cast<std::uint32_t>(w.length());
}

std::optional<Reception> decode(std::span<const std::uint8_t> bits, std::size_t bit_length,
                                const Expectation& expect) noexcept {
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
