#include "ble/services.hpp"
#include "ble/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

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

}  // namespace

std::uint8_t BatteryService::data() const noexcept { return bytes_[4]; }

void BatteryService::set_data(std::uint8_t level) noexcept { bytes_[4] = level; }

float TemperatureService::data() const noexcept {
  const std::uint32_t raw =
      bytes_[4] | (std::uint32_t{bytes_[5]} << 8) | (std::uint32_t{bytes_[6]} << 16);
  // Sign-extends the 24-bit two's complement mantissa.
  const std::int32_t mantissa = static_cast<std::int32_t>(raw << 8) >> 8;
  if (mantissa == kPlusInfinity) return std::numeric_limits<float>::infinity();
  if (mantissa == kMinusInfinity) return -std::numeric_limits<float>::infinity();
  // NaN, NRes and the reserved value: none of them is a number.
  if (mantissa > kMaxFinite || mantissa < -kMaxFinite) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(mantissa) / 100.0f;
}

void TemperatureService::set_data(double celsius) noexcept {
  std::int32_t mantissa = 0;
  if (std::isnan(celsius)) {
    mantissa = kNaN;
  } else if (std::isinf(celsius)) {
    mantissa = celsius > 0 ? kPlusInfinity : kMinusInfinity;
  } else {
    // The scaling is done in single precision on purpose: that is what fixes
    // which hundredth a value like 36.6 lands on. A finite value too large
    // for single precision becomes an infinity here, and the clamp takes it
    // to the largest finite mantissa; clamping in float keeps the integer
    // conversion defined.
    const float scaled = std::round(static_cast<float>(celsius) * 100.0f);
    constexpr float kLimit = static_cast<float>(kMaxFinite);
    if (scaled >= kLimit) {
      mantissa = kMaxFinite;
    } else if (scaled <= -kLimit) {
      mantissa = -kMaxFinite;
    } else {
      mantissa = static_cast<std::int32_t>(scaled);
    }
  }
  const auto bits = static_cast<std::uint32_t>(mantissa);
  bytes_[4] = static_cast<std::uint8_t>(bits);
  bytes_[5] = static_cast<std::uint8_t>(bits >> 8);
  bytes_[6] = static_cast<std::uint8_t>(bits >> 16);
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

std::optional<std::size_t> decode_url(Bytes encoded, std::span<std::uint8_t> out) noexcept {
  std::size_t used = 0;
  const auto put = [&](const Piece& p) {
    if (p.size > out.size() - used) return false;
    std::memcpy(out.data() + used, p.chars.data(), p.size);
    used += p.size;
    return true;
  };
  std::size_t pos = 0;
  if (!encoded.empty() && encoded[0] < kSchemePieces.size()) {
    if (!put(kSchemePieces[encoded[0]])) return std::nullopt;
    ++pos;
  }
  for (; pos < encoded.size(); ++pos) {
    if (!put(kDecoded[encoded[pos]])) return std::nullopt;
  }
  return used;
}

namespace {

// The code points a URL record carries as themselves: below the first, a
// byte reads back as an expansion; above the last, nothing fits a byte.
constexpr std::uint32_t kFirstPlainChar = kExpansions.size();
constexpr std::uint32_t kLastStorableChar = 0xFF;

[[gnu::cold]] Refusal too_long(std::size_t needed, std::size_t room) {
  return refuse("URL needs " + std::to_string(needed) + " encoded bytes, " + std::to_string(room) + " fit");
}

[[gnu::cold]] Refusal bad_character(std::uint32_t code_point, std::size_t position) {
  char name[12];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
  return refuse("URL character " + std::string(name) + " at position " + std::to_string(position) +
                " cannot be encoded");
}

[[gnu::cold]] Refusal not_utf8(std::uint8_t byte, std::size_t offset) {
  char name[8];
  std::snprintf(name, sizeof name, "0x%02X", static_cast<unsigned>(byte));
  return refuse("URL byte " + std::string(name) + " at byte offset " + std::to_string(offset) +
                " is not UTF-8");
}

// The code of the first expansion that `text` begins with, or the table's size.
std::size_t expansion_code(std::string_view text) noexcept {
  // Every expansion starts with a dot.
  if (text.front() != '.') return kExpansions.size();
  std::size_t code = 0;
  while (code < kExpansions.size() && !text.starts_with(kExpansions[code])) ++code;
  return code;
}

}  // namespace

Outcome<void> UrlService::set_data(std::string_view url) {
  // Encoded into a copy first, so that a refusal leaves the record untouched.
  std::array<std::uint8_t, kRoomWithoutScheme> encoded{};
  std::size_t pos = 0;
  std::size_t room = kRoomWithoutScheme;
  const std::size_t length = url.size();
  // Where the rest of `url` starts, in UTF-16 code units, for the reasons.
  std::size_t position = 0;
  for (std::size_t code = 0; code < kSchemes.size(); ++code) {
    if (url.starts_with(kSchemes[code])) {
      encoded[pos++] = static_cast<std::uint8_t>(code);
      room = kRoomAfterScheme;
      url.remove_prefix(kSchemes[code].size());
      position = kSchemes[code].size();
      break;
    }
  }
  const std::size_t first = pos;
  // The whole URL is walked even once it no longer fits, so that a refusal
  // can say how much room it needs and a bad character is reported wherever
  // it is.
  while (!url.empty()) {
    std::uint8_t byte = 0;
    std::size_t consumed = 0;
    if (const std::size_t code = expansion_code(url); code < kExpansions.size()) {
      byte = static_cast<std::uint8_t>(code);
      consumed = kExpansions[code].size();
      position += consumed;
    } else {
      const utf8::Step c = utf8::next({reinterpret_cast<const std::uint8_t*>(url.data()), url.size()});
      if (!c.well_formed) return not_utf8(static_cast<std::uint8_t>(c.code_point), length - url.size());
      if (c.code_point < kFirstPlainChar || c.code_point > kLastStorableChar) {
        return bad_character(c.code_point, position);
      }
      byte = static_cast<std::uint8_t>(c.code_point);
      consumed = c.length;
      ++position;  // one code unit: characters beyond U+FFFF were refused above
    }
    if (pos < encoded.size()) encoded[pos] = byte;
    ++pos;
    url.remove_prefix(consumed);
  }
  if (pos - first > room) return too_long(pos - first, room);
  std::copy(encoded.begin(), encoded.end(), bytes_.begin() + kUrlStart);
  bytes_[0] = static_cast<std::uint8_t>(kUrlStart - 1 + pos);
  return {};
}

std::int8_t UrlService::pa_level() const noexcept { return static_cast<std::int8_t>(bytes_[5]); }

void UrlService::set_pa_level(std::int8_t dbm) noexcept {
  bytes_[5] = static_cast<std::uint8_t>(dbm);
}

}  // namespace vantri_node::fake_ble::services
