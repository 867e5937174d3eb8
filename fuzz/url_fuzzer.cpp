// Eddystone-URL encoder and decoder against a reference model written
// straight from the encoding rules.
//
// Input: pieces separated by 0xFF (a byte that never occurs in UTF-8). A piece
// that starts with 0xFE (never in UTF-8 either) followed by one byte sets the
// TX power to that byte; any other piece is a URL written to the record. The
// record is shared by all pieces, so stale bytes from earlier writes are in play.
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
  std::size_t offset;
  std::size_t length;
  std::uint32_t code_point;
};

// Strict UTF-8 (what a script string becomes); nullopt for anything else.
std::optional<std::vector<Char>> utf8_chars(std::string_view s) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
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
    if (i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back({i, n, cp});
    i += n;
  }
  return out;
}

// The encoding rules, step by step: prefix, then each character in turn is
// skipped if consumed, else the first matching expansion, else its low byte.
void model_write(std::array<std::uint8_t, 18>& bytes, std::string_view url, const std::vector<Char>& chars) {
  std::size_t pos = 6;
  std::size_t consumed = 0;  // bytes of `url` consumed so far
  for (std::size_t code = 0; code < kSchemes.size(); ++code) {
    if (url.starts_with(kSchemes[code])) {
      bytes[pos++] = static_cast<std::uint8_t>(code);
      consumed = kSchemes[code].size();
      break;
    }
  }
  for (const Char& c : chars) {
    if (pos == 18) break;
    if (c.offset < consumed) continue;
    bool matched = false;
    for (std::size_t code = 0; code < kExpansions.size() && !matched; ++code) {
      if (url.substr(c.offset).starts_with(kExpansions[code])) {
        bytes[pos++] = static_cast<std::uint8_t>(code);
        consumed = c.offset + kExpansions[code].size();
        matched = true;
      }
    }
    if (!matched) {
      bytes[pos++] = static_cast<std::uint8_t>(c.code_point & 0xFF);
      consumed = c.offset + c.length;
    }
  }
  bytes[0] = static_cast<std::uint8_t>(pos - 1);
}

// The decoding rules over the visible bytes only (0 through L).
std::string model_read(const std::vector<std::uint8_t>& visible) {
  std::string out;
  const std::size_t last = visible[0];
  std::size_t pos = 6;
  if (last >= 6 && visible[6] <= 0x03) out = kSchemes[visible[pos++]];
  for (; pos <= last; ++pos) {
    const std::uint8_t b = visible[pos];
    if (b <= 0x0D) {
      out += kExpansions[b];
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UrlService service;
  std::array<std::uint8_t, 18> model{0x00, 0x16, 0xAA, 0xFE, 0x10, 0xE7};
  std::int8_t pa = -25;
  bool written = false;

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
      service.set_data(url);
      written = true;

      const auto v = visible_bytes(service);
      check(v[0] >= 5 && v[0] <= 17, "length byte outside 5..17 after a write");
      check_header(v, pa);
      if (const auto chars = utf8_chars(url)) {
        model_write(model, url, *chars);
        check(std::equal(v.begin(), v.end(), model.begin()), "encoding differs from the model");
      }
    }

    const auto v = visible_bytes(service);
    const std::string text{std::string_view(service.data())};
    if (written) {
      check(text == model_read(v), "decoding differs from the model");
      // Writing what was read back reads back the same, with two exceptions
      // that the rules imply. If the text then begins, without a scheme, with
      // a code of 0..3 (an expansion such as ".com/"), byte 6 reads as a
      // scheme. And the encoding may grow ("https://www" followed by ".info/"
      // becomes the scheme "https://www." followed by "info/"), so it may be
      // cut at the record's end: then what reads back is a prefix of the text.
      UrlService again;
      again.set_data(text);
      const auto b = again.buffer();
      const bool has_scheme =
          std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view p) { return text.starts_with(p); });
      if (has_scheme || b.size() <= 6 || b[6] > 0x03) {
        const std::string back{std::string_view(again.data())};
        if (b.size() < 18) {
          check(back == text, "re-encoding the decoded URL does not read back the same");
        } else {
          check(text.starts_with(back), "re-encoding the decoded URL, cut at the end, is not a prefix of it");
        }
      }
    } else {
      check(text.empty() && v.size() == 1, "record not yet written is no longer empty");
    }
    start = end + 1;
  }
  return 0;
}
