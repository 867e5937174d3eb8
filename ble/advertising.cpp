#include "ble/advertising.hpp"

namespace vantri_node::fake_ble::advertising {

namespace {

// --- CRC-24 ------------------------------------------------------------------

// The LFSR runs reflected: state bit 0 is the register's position 23, the bit
// that leaves it next, so a byte is consumed least significant bit first and
// the state's bytes, low first, are the CRC as sent.
constexpr std::uint32_t kCrcPolyReflected = 0xDA6000;

constexpr std::uint32_t reverse24(std::uint32_t v) noexcept {
  std::uint32_t r = 0;
  for (int i = 0; i < 24; ++i) r |= ((v >> i) & 1u) << (23 - i);
  return r;
}

// Slicing by four: table k holds the effect of a byte followed by k zero
// bytes, so four bytes cost four independent look-ups rather than a chain.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr CrcTables kCrcTables = [] {
  CrcTables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t s = b;
    for (int i = 0; i < 8; ++i) s = (s >> 1) ^ ((s & 1u) ? kCrcPolyReflected : 0u);
    t[0][b] = s;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}();

constexpr std::uint32_t crc_update(std::uint32_t state, const std::uint8_t* p, std::size_t n) noexcept {
  for (; n >= 4; n -= 4, p += 4) {
    const std::uint32_t s = state ^ (p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16);
    state = kCrcTables[3][s & 0xFF] ^ kCrcTables[2][(s >> 8) & 0xFF] ^ kCrcTables[1][s >> 16] ^ kCrcTables[0][p[3]];
  }
  for (; n > 0; --n, ++p) state = (state >> 8) ^ kCrcTables[0][(state ^ *p) & 0xFF];
  return state;
}

// --- Whitening ---------------------------------------------------------------

// The register as a 7-bit number whose bit 6 is position 0 and bit 0 position
// 6, the output: a channel's start is then 0x40 | index.
constexpr std::uint8_t whitening_step(std::uint8_t& r) noexcept {
  const auto out = static_cast<std::uint8_t>(r & 1u);
  r = static_cast<std::uint8_t>((r >> 1) ^ (out ? 0x44 : 0x00));
  return out;
}

// x^7 + x^4 + 1 is primitive, so every start state lies on one cycle of 127
// bits: each channel is an offset into it, and a whitening byte is the eight
// bits at some offset. The frame loops then need no bit-serial work.
constexpr std::size_t kPeriod = 127;

struct Whitening {
  std::array<std::uint8_t, kPeriod> byte_at;  // eight bits from each offset, first bit lowest
  std::array<std::uint8_t, 64> offset;        // where each 6-bit channel index starts
};

constexpr Whitening kWhitening = [] {
  Whitening w{};
  std::array<std::uint8_t, kPeriod> bits{};
  std::uint8_t r = 0x40;
  for (std::size_t i = 0; i < kPeriod; ++i) {
    for (std::size_t c = 0; c < w.offset.size(); ++c) {
      if (r == (0x40 | c)) w.offset[c] = static_cast<std::uint8_t>(i);
    }
    bits[i] = whitening_step(r);
  }
  for (std::size_t k = 0; k < kPeriod; ++k) {
    std::uint8_t b = 0;
    for (std::size_t j = 0; j < 8; ++j) b = static_cast<std::uint8_t>(b | bits[(k + j) % kPeriod] << j);
    w.byte_at[k] = b;
  }
  return w;
}();

constexpr std::size_t next_offset(std::size_t at) noexcept { return at + 8 >= kPeriod ? at + 8 - kPeriod : at + 8; }

}  // namespace

std::array<std::uint8_t, 3> crc24(std::span<const std::uint8_t> bytes, std::uint32_t init) noexcept {
  const std::uint32_t s = crc_update(reverse24(init & 0xFFFFFF), bytes.data(), bytes.size());
  return {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s >> 16)};
}

void whiten(std::span<std::uint8_t> bytes, std::uint8_t channel_index) noexcept {
  std::size_t at = kWhitening.offset[channel_index & 0x3F];
  for (std::uint8_t& b : bytes) {
    b ^= kWhitening.byte_at[at];
    at = next_offset(at);
  }
}

}  // namespace vantri_node::fake_ble::advertising
