#include "ble/services.hpp"

#include <algorithm>

namespace vantri_node::fake_ble::services {

namespace {

// Eddystone-URL scheme prefixes, indexed by code. The "www." forms come first
// so that they win over their shorter forms.
constexpr std::array<std::string_view, 4> kSchemes{
    "http://www.", "https://www.", "http://", "https://"};

// Eddystone-URL expansions, indexed by code. Each form with a trailing slash
// precedes the same form without it, so a first-match search picks the longer one.
constexpr std::array<std::string_view, 14> kExpansions{
    ".com/", ".org/", ".edu/", ".net/", ".info/", ".biz/", ".gov/",
    ".com",  ".org",  ".edu",  ".net",  ".info",  ".biz",  ".gov"};

constexpr std::size_t kUrlStart = 6;

struct Utf8Char {
  std::uint32_t code_point;
  std::size_t length;
};

constexpr bool is_continuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes the character at the start of a non-empty `text`. A byte that does not
// begin a well-formed sequence (stray continuation, truncated, overlong or surrogate
// form, beyond U+10FFFF) counts as one character whose code point is that byte, so
// the walk always advances and never reads past the end.
Utf8Char decode_utf8(std::string_view text) noexcept {
  const auto at = [text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = at(0);
  const Utf8Char raw{lead, 1};
  if (lead < 0x80) return raw;

  std::size_t length = 0;
  std::uint32_t cp = 0;
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return raw;
  }
  if (text.size() < length) return raw;
  if (at(1) < second_min || at(1) > second_max) return raw;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(at(i))) return raw;
    cp = (cp << 6) | (at(i) & 0x3Fu);
  }
  return {cp, length};
}

}  // namespace

std::uint8_t BatteryService::data() const noexcept { return bytes_[4]; }

void BatteryService::set_data(std::uint8_t level) noexcept { bytes_[4] = level; }

float TemperatureService::data() const noexcept {
  const std::uint32_t mantissa =
      bytes_[4] | (std::uint32_t{bytes_[5]} << 8) | (std::uint32_t{bytes_[6]} << 16);
  return static_cast<float>(mantissa) / 100.0f;
}

void TemperatureService::set_data(double celsius) noexcept {
  // The scaling is done in single precision on purpose: that is what fixes
  // which hundredth a value like 36.6 lands on.
  const float scaled = static_cast<float>(celsius) * 100.0f;
  std::uint32_t mantissa = 0;
  // Range checks stay in float so the integer conversion below is always defined;
  // the negated test also sends NaN to 0.
  if (!(scaled > 0.0f)) {
    mantissa = 0;
  } else if (scaled >= static_cast<float>(kMaxMantissa) + 1.0f) {
    mantissa = kMaxMantissa;
  } else {
    mantissa = static_cast<std::uint32_t>(scaled);
  }
  bytes_[4] = static_cast<std::uint8_t>(mantissa);
  bytes_[5] = static_cast<std::uint8_t>(mantissa >> 8);
  bytes_[6] = static_cast<std::uint8_t>(mantissa >> 16);
}

namespace {

using Piece = UrlService::Text::Piece;

constexpr Piece piece(std::string_view text) {
  Piece p{};
  for (std::size_t i = 0; i < text.size(); ++i) p.chars[i] = text[i];
  p.size = static_cast<std::uint8_t>(text.size());
  return p;
}

constexpr std::array<Piece, 4> kSchemePieces{piece(kSchemes[0]), piece(kSchemes[1]), piece(kSchemes[2]),
                                             piece(kSchemes[3])};

// What each stored byte reads back as: an expansion, an ASCII character, or
// the character U+0080..U+00FF in its two UTF-8 bytes.
constexpr std::array<Piece, 256> kDecoded = [] {
  std::array<Piece, 256> table{};
  for (unsigned b = 0; b < table.size(); ++b) {
    Piece& p = table[b];
    if (b < kExpansions.size()) {
      p = piece(kExpansions[b]);
    } else if (b < 0x80) {
      p.chars[0] = static_cast<char>(b);
      p.size = 1;
    } else {
      p.chars[0] = static_cast<char>(0xC0 | (b >> 6));
      p.chars[1] = static_cast<char>(0x80 | (b & 0x3F));
      p.size = 2;
    }
  }
  return table;
}();

}  // namespace

UrlService::Text UrlService::data() const noexcept {
  // A record never written has L = 0, which leaves the loop below empty.
  const std::size_t last = std::min<std::size_t>(bytes_[0], kCapacity - 1);
  Text url;
  std::size_t pos = kUrlStart;
  if (last >= kUrlStart && bytes_[kUrlStart] < kSchemePieces.size()) {
    url.append(kSchemePieces[bytes_[kUrlStart]]);
    ++pos;
  }
  for (; pos <= last; ++pos) url.append(kDecoded[bytes_[pos]]);
  return url;
}

void decode_url(Bytes encoded, std::string& out) {
  std::size_t pos = 0;
  if (!encoded.empty() && encoded[0] < kSchemePieces.size()) {
    const Piece& p = kSchemePieces[encoded[0]];
    out.append(p.chars.data(), p.size);
    ++pos;
  }
  for (; pos < encoded.size(); ++pos) {
    const Piece& p = kDecoded[encoded[pos]];
    out.append(p.chars.data(), p.size);
  }
}

void UrlService::set_data(std::string_view url) noexcept {
  std::size_t pos = kUrlStart;
  for (std::size_t code = 0; code < kSchemes.size(); ++code) {
    if (url.starts_with(kSchemes[code])) {
      bytes_[pos++] = static_cast<std::uint8_t>(code);
      url.remove_prefix(kSchemes[code].size());
      break;
    }
  }
  // Stopping at the record's end keeps the cost independent of how long the input is.
  while (pos < kCapacity && !url.empty()) {
    bool expanded = false;
    // Every expansion starts with a dot.
    for (std::size_t code = 0; url.front() == '.' && code < kExpansions.size(); ++code) {
      if (url.starts_with(kExpansions[code])) {
        bytes_[pos++] = static_cast<std::uint8_t>(code);
        url.remove_prefix(kExpansions[code].size());
        expanded = true;
        break;
      }
    }
    if (expanded) continue;
    // Only the low byte of the code point fits; the whole character is consumed.
    const Utf8Char c = decode_utf8(url);
    bytes_[pos++] = static_cast<std::uint8_t>(c.code_point);
    url.remove_prefix(c.length);
  }
  bytes_[0] = static_cast<std::uint8_t>(pos - 1);
}

std::int8_t UrlService::pa_level() const noexcept { return static_cast<std::int8_t>(bytes_[5]); }

void UrlService::set_pa_level(std::int8_t dbm) noexcept {
  bytes_[5] = static_cast<std::uint8_t>(dbm);
}

}  // namespace vantri_node::fake_ble::services
