// Eddystone-URL encoder and decoder against a reference model written
// straight from the encoding rules.
//
// Input: pieces separated by 0xFF (a byte that never occurs in UTF-8). A piece
// that starts with 0xFE (never in UTF-8 either) followed by one byte sets the
// TX power to that byte; any other piece is a URL written to the record. The
// record is shared by all pieces, so earlier writes and refusals are in play.
//
// Invariants: a URL is refused exactly when the model refuses it, with the
// same reason, and a refusal changes nothing; an accepted URL reads back
// exactly as written, except a URL without a known prefix whose first byte
// is the expansion code 0x00..0x03, which reads back with that byte taken as
// a scheme code.
#include "ble/services.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vantri_node::fake_ble::services::UrlService;

constexpr std::array<std::string_view, 4> kSchemes{"http://www.", "https://www.", "http://", "https://"};
constexpr std::array<std::string_view, 14> kExpansions{".com/", ".org/", ".edu/", ".net/", ".info/",
                                                       ".biz/", ".gov/", ".com",  ".org",  ".edu",
                                                       ".net",  ".info", ".biz",  ".gov"};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "url_fuzzer: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

struct Char {
  std::uint32_t code_point;
  std::size_t length;
};

// One strict UTF-8 character at the start of a non-empty `s`; nullopt if the
// bytes there are not one.
std::optional<Char> utf8_char(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) {
    n = 1, cp = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(s[k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Char{cp, n};
}

std::string hex(std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(v));
  return buf;
}

// The encoding rules, step by step: the prefix, then from left to right the
// first matching expansion or else one character. The first character that
// cannot be stored (not UTF-8, below U+000E, above U+00FF) refuses the URL;
// so does an encoding longer than the room. Returns the reason, or writes.
std::optional<std::string> model_write(std::array<std::uint8_t, 18>& bytes, std::string_view url) {
  std::vector<std::uint8_t> encoded;
  std::size_t at = 0;      // byte offset in `url`
  std::size_t index = 0;   // the same place in UTF-16 code units
  std::size_t room = 12;
  for (std::size_t code = 0; code < kSchemes.size(); ++code) {
    if (url.starts_with(kSchemes[code])) {
      encoded.push_back(static_cast<std::uint8_t>(code));
      at = index = kSchemes[code].size();
      room = 11;
      break;
    }
  }
  const std::size_t first = encoded.size();
  while (at < url.size()) {
    const std::string_view rest = url.substr(at);
    bool matched = false;
    for (std::size_t code = 0; code < kExpansions.size() && !matched; ++code) {
      if (rest.starts_with(kExpansions[code])) {
        encoded.push_back(static_cast<std::uint8_t>(code));
        at += kExpansions[code].size();
        index += kExpansions[code].size();
        matched = true;
      }
    }
    if (matched) continue;
    const auto c = utf8_char(rest);
    if (!c) {
      return "URL byte 0x" + hex(static_cast<std::uint8_t>(rest[0]), 2) + " at byte offset " + std::to_string(at) +
             " is not UTF-8";
    }
    if (c->code_point <= 0x0D || c->code_point > 0xFF) {
      return "URL character U+" + hex(c->code_point, 4) + " at position " + std::to_string(index) +
             " cannot be encoded";
    }
    encoded.push_back(static_cast<std::uint8_t>(c->code_point));
    at += c->length;
    index += c->code_point > 0xFFFF ? 2 : 1;
  }
  const std::size_t needed = encoded.size() - first;
  if (needed > room) {
    return "URL needs " + std::to_string(needed) + " encoded bytes, " + std::to_string(room) + " fit";
  }
  std::copy(encoded.begin(), encoded.end(), bytes.begin() + 6);
  bytes[0] = static_cast<std::uint8_t>(5 + encoded.size());
  return std::nullopt;
}

std::vector<std::uint8_t> visible_bytes(const UrlService& s) {
  const auto b = s.buffer();
  check(b.size() >= 1 && b.size() <= 18, "buffer longer than 18 bytes or empty");
  check(b.size() == std::size_t{b[0]} + 1u, "buffer length is not byte 0 plus one");
  return {b.begin(), b.end()};
}

void check_header(const std::vector<std::uint8_t>& v, std::int8_t pa) {
  check(v[1] == 0x16 && v[2] == 0xAA && v[3] == 0xFE && v[4] == 0x10, "AD header or frame type changed");
  check(v[5] == static_cast<std::uint8_t>(pa), "TX power byte changed by a URL write");
}

// What an accepted URL reads back as.
std::string expected_read(std::string_view url, const std::vector<std::uint8_t>& v) {
  const bool has_scheme =
      std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view p) { return url.starts_with(p); });
  if (has_scheme || v.size() <= 6 || v[6] > 0x03) return std::string(url);
  std::string out(kSchemes[v[6]]);
  out += url.substr(kExpansions[v[6]].size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UrlService service;
  std::array<std::uint8_t, 18> model{0x00, 0x16, 0xAA, 0xFE, 0x10, 0xE7};
  std::int8_t pa = -25;
  std::string last_read;  // what data() read after the last accepted write

  check(visible_bytes(service) == std::vector<std::uint8_t>{0x00}, "new record is not the single byte 00");
  check(std::string_view(service.data()).empty(), "URL never written does not read as empty");

  std::size_t start = 0;
  while (start <= size) {
    std::size_t end = start;
    while (end < size && data[end] != 0xFF) ++end;
    const std::size_t n = end - start;

    if (n == 2 && data[start] == 0xFE) {
      pa = static_cast<std::int8_t>(data[start + 1]);
      const auto before = visible_bytes(service);
      service.set_pa_level(pa);
      model[5] = static_cast<std::uint8_t>(pa);
      const auto after = visible_bytes(service);
      check(service.pa_level() == pa, "TX power does not read back");
      check(after.size() == before.size(), "TX power write changed the length");
      for (std::size_t i = 0; i < after.size(); ++i) {
        if (i != 5 && after[i] != before[i]) fail("TX power write changed another byte");
      }
    } else {
      // An exact-size copy, so that any read past the URL's end is caught.
      std::unique_ptr<char[]> copy(n > 0 ? new char[n] : nullptr);
      if (n > 0) std::memcpy(copy.get(), data + start, n);
      const std::string_view url(copy.get(), n);
      const auto before = visible_bytes(service);
      const std::string text_before{std::string_view(service.data())};

      const auto written = service.set_data(url);
      const auto refusal = model_write(model, url);
      const auto v = visible_bytes(service);
      if (refusal) {
        check(!written, "URL accepted that the model refuses");
        check(written.refusal().reason == *refusal, "refusal reason differs from the model");
        check(v == before, "a refused URL changed the record");
        check(std::string_view(service.data()) == text_before, "a refused URL changed what reads back");
      } else {
        check(static_cast<bool>(written), "URL refused that the model accepts");
        check(v[0] >= 5 && v[0] <= 17, "length byte outside 5..17 after a write");
        check_header(v, pa);
        check(std::equal(v.begin(), v.end(), model.begin()), "encoding differs from the model");
        last_read = std::string(std::string_view(service.data()));
        check(last_read == expected_read(url, v), "accepted URL does not read back as written");

        UrlService again;
        again.set_pa_level(pa);
        check(static_cast<bool>(again.set_data(url)), "the same URL refused by a new record");
        check(visible_bytes(again) == v, "the same URL gives other bytes in a new record");
      }
    }

    const auto v = visible_bytes(service);
    const std::string text{std::string_view(service.data())};
    check(text == last_read, "what reads back changed without an accepted write");
    if (v.size() > 1) {
      std::string decoded;
      vantri_node::fake_ble::services::decode_url(
          vantri_node::fake_ble::services::Bytes(v).subspan(6), decoded);
      check(decoded == text, "decode_url differs from data()");
    }
    start = end + 1;
  }
  return 0;
}
