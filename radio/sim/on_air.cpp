#include "radio/sim/on_air.hpp"

#include <algorithm>
#include <array>

namespace vantri_node::radio::sim {

namespace {

// Writes fields most significant bit first into bytes sized beforehand, a
// 64-bit word at a time: whole bytes leave the word as soon as they are full.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) noexcept : out_(out) {}
  // The low `count` (at most 32) bits of `value`.
  void put(std::uint32_t value, std::size_t count) noexcept {
    word_ = (word_ << count) | (value & ((std::uint64_t{1} << count) - 1u));
    pending_ += count;
    while (pending_ >= 8) {
      pending_ -= 8;
      *out_++ = static_cast<std::uint8_t>(word_ >> pending_);
    }
    length_ += count;
  }
  // Whole bytes: each is split across two output bytes by the same shift.
  void put_bytes(std::span<const std::uint8_t> bytes) noexcept {
    for (const std::uint8_t b : bytes) {
      word_ = (word_ << 8) | b;
      *out_++ = static_cast<std::uint8_t>(word_ >> pending_);
    }
    length_ += bytes.size() * 8;
  }
  // Pads the last byte with zeros.
  void finish() noexcept {
    if (pending_ != 0) *out_ = static_cast<std::uint8_t>(word_ << (8 - pending_));
  }
  std::size_t length() const noexcept { return length_; }

 private:
  std::uint8_t* out_;
  std::uint64_t word_ = 0;
  std::size_t pending_ = 0;  // bits in `word_` not yet written, fewer than 8
  std::size_t length_ = 0;
};

bool bit_at(std::span<const std::uint8_t> bits, std::size_t i) noexcept {
  return (bits[i / 8] >> (7 - i % 8)) & 1u;
}

// `count` (at most 32) bits from bit `at`, most significant first; touches
// only the bytes that hold them.
std::uint32_t read_bits(std::span<const std::uint8_t> bits, std::size_t at, std::size_t count) noexcept {
  const std::size_t first = at / 8;
  const std::size_t last = (at + count - 1) / 8;
  std::uint64_t word = 0;
  for (std::size_t i = first; i <= last; ++i) word = (word << 8) | bits[i];
  const std::size_t right = (last + 1) * 8 - (at + count);
  return static_cast<std::uint32_t>((word >> right) & ((std::uint64_t{1} << count) - 1u));
}

// `out.size()` whole bytes from bit `at`: every byte is the same two
// neighbours shifted alike. Reads only the bytes that hold them.
void read_bytes(std::span<const std::uint8_t> bits, std::size_t at, std::span<std::uint8_t> out) noexcept {
  const std::uint8_t* from = bits.data() + at / 8;
  const unsigned shift = at % 8;
  if (shift == 0) {
    std::copy_n(from, out.size(), out.begin());
    return;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((from[i] << shift) | (from[i + 1] >> (8 - shift)));
  }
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

// Two bytes a step: the table is linear (T[a ^ b] = T[a] ^ T[b]), so the
// second byte's lookup does not wait for the first's. `pair[i]` is the
// register after feeding the byte i and then a zero byte.
template <std::size_t Width>
constexpr std::array<std::uint16_t, 256> pair_table(const std::array<std::uint16_t, 256>& t) {
  std::array<std::uint16_t, 256> p{};
  constexpr std::uint32_t mask = (1u << Width) - 1u;
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint32_t once = t[i];
    p[i] = static_cast<std::uint16_t>(((once << 8) & mask) ^ t[(once >> (Width - 8)) & 0xFFu]);
  }
  return p;
}
constexpr auto kCrc16Pairs = pair_table<16>(kCrc16Table);
constexpr auto kCrc8Pairs = pair_table<8>(kCrc8Table);

// The width a constant, so that the byte loop is a few instructions a byte.
template <std::size_t Width, std::uint32_t Poly>
std::uint16_t crc_of(const std::array<std::uint16_t, 256>& table, const std::array<std::uint16_t, 256>& pairs,
                     std::span<const std::uint8_t> bits, std::size_t count) noexcept {
  constexpr std::uint32_t top = 1u << (Width - 1);
  constexpr std::uint32_t mask = (1u << Width) - 1u;
  std::uint32_t reg = mask;  // both start all ones
  const std::size_t whole = count / 8;
  std::size_t i = 0;
  for (; i + 2 <= whole; i += 2) {
    // The register's top byte meets the first byte, the next one the second.
    const std::uint32_t first = ((reg >> (Width - 8)) ^ bits[i]) & 0xFFu;
    const std::uint32_t second = ((Width == 16 ? reg : 0u) ^ bits[i + 1]) & 0xFFu;
    reg = pairs[first] ^ table[second];
  }
  for (; i < whole; ++i) reg = ((reg << 8) & mask) ^ table[((reg >> (Width - 8)) ^ bits[i]) & 0xFFu];
  for (std::size_t k = whole * 8; k < count; ++k) {
    const bool feedback = ((reg & top) != 0) != bit_at(bits, k);
    reg = (reg << 1) & mask;
    if (feedback) reg ^= Poly;
  }
  return static_cast<std::uint16_t>(reg);
}

}  // namespace

std::uint16_t crc_over_bits(std::span<const std::uint8_t> bits, std::size_t count, CrcLength crc) noexcept {
  switch (crc) {
    case CrcLength::Bit16: return crc_of<16, kCrc16Poly>(kCrc16Table, kCrc16Pairs, bits, count);
    case CrcLength::Bit8: return crc_of<8, kCrc8Poly>(kCrc8Table, kCrc8Pairs, bits, count);
    case CrcLength::Disabled: break;
  }
  return 0;
}

void encode(const Frame& frame, Packet& packet, CrcMemo* memo) {
  const std::size_t width = crc_width(frame.crc);
  const std::size_t covered = frame.address.size() * 8 + (frame.control ? kControlBits : 0) + frame.payload.size() * 8;
  const std::size_t total = covered + width;
  // A vector reused packet after packet keeps its storage: no allocation.
  packet.bits.resize((total + 7) / 8);
  BitWriter w(packet.bits.data());
  for (std::size_t i = frame.address.size(); i-- > 0;) w.put(frame.address[i], 8);
  if (frame.control) {
    w.put(frame.control->length, kLengthBits);
    w.put(frame.control->pid, kPidBits);
    w.put(frame.control->no_ack ? 1u : 0u, kNoAckBits);
  }
  w.put_bytes(frame.payload);
  std::uint16_t crc = 0;
  if (width != 0) {
    // The partial byte goes out too, so that the CRC reads every bit it covers.
    w.finish();
    crc = crc_over_bits(packet.bits, covered, frame.crc);
    w.put(crc, width);
  }
  w.finish();
  packet.bit_length = static_cast<std::uint32_t>(total);
  // A frame too long for the memo's count has none: a receiver computes it.
  if (memo) {
    *memo = covered <= 0xFFFF ? CrcMemo{static_cast<std::uint16_t>(covered), frame.crc, crc} : CrcMemo{};
  }
}

std::optional<Reception> decode(std::span<const std::uint8_t> bits, std::size_t bit_length,
                                const Expectation& expect, const CrcMemo* known) noexcept {
  const std::size_t available = std::min(bit_length, bits.size() * 8);
  const std::size_t width = expect.address.size();
  std::size_t at = 0;
  if (available < width * 8) return std::nullopt;
  for (std::size_t i = width; i-- > 0; at += 8) {
    if (bits[width - 1 - i] != expect.address[i]) return std::nullopt;
  }
  Reception r;
  if (expect.enhanced) {
    if (available < at + kControlBits) return std::nullopt;
    const std::uint32_t control = read_bits(bits, at, kControlBits);
    r.control.length = static_cast<std::uint8_t>(control >> (kPidBits + kNoAckBits));
    r.control.pid = static_cast<std::uint8_t>((control >> kNoAckBits) & ((1u << kPidBits) - 1u));
    r.control.no_ack = (control & 1u) != 0;
    at += kControlBits;
  }
  const std::size_t length = std::min<std::size_t>(expect.static_length.value_or(r.control.length), kMaxControlLength);
  const std::size_t check = crc_width(expect.crc);
  if (available < at + length * 8 + check) return std::nullopt;
  read_bytes(bits, at, std::span(r.payload.data(), length));
  at += length * 8;
  r.length = static_cast<std::uint8_t>(length);
  if (check != 0) {
    // The sender's CRC stands for these bits when it covered just as many
    // with the same polynomial.
    const bool same = known && known->covered == at && known->crc == expect.crc;
    r.crc = same ? known->value : crc_over_bits(bits, at, expect.crc);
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
  return n + std::min(length, kMaxControlLength) * 8 + crc_width(expect.crc);
}

}  // namespace vantri_node::radio::sim
