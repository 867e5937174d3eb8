// One step of a UTF-8 walk, shared by the URL encoder (which refuses what is
// ill-formed) and the advertising reader (which replaces it as a script's
// decoder does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantri_node::fake_ble::utf8 {

struct Step {
  // The character when well formed; otherwise the first byte (0x80 or more).
  std::uint32_t code_point;
  // The character's bytes; otherwise the maximal ill-formed subpart, at least
  // one byte: what a script's decoder replaces by one U+FFFD.
  std::size_t length;
  bool well_formed;
};

// Decodes the start of a non-empty `bytes`, never reading past its end.
// Stray continuations, truncated, overlong and surrogate forms and anything
// beyond U+10FFFF are ill formed.
constexpr Step next(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  std::uint32_t cp = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  }
  std::size_t end = 1;
  for (; end <= need && end < bytes.size() && bytes[end] >= low && bytes[end] <= high; ++end) {
    cp = (cp << 6) | (bytes[end] & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  if (need > 0 && end == need + 1) return {cp, end, true};
  return {lead, end, false};
}

}  // namespace vantri_node::fake_ble::utf8
