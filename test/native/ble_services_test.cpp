#include "ble/services.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
using vantri_node::fake_ble::services::BatteryService;
using vantri_node::fake_ble::services::Bytes;
using vantri_node::fake_ble::services::TemperatureService;
using vantri_node::fake_ble::services::UrlService;

using ByteVec = std::vector<std::uint8_t>;

ByteVec bytes_of(Bytes b) { return ByteVec(b.begin(), b.end()); }

// Every URL record starts with the same AD header and frame bytes.
ByteVec url_record(std::uint8_t length, ByteVec encoded) {
  ByteVec out{length, 0x16, 0xAA, 0xFE, 0x10, 0xE7};
  out.reserve(out.size() + encoded.size());
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

// --- Battery -----------------------------------------------------------------

TEST(BatteryService, NewRecord) {
  BatteryService s;
  EXPECT_EQ(bytes_of(s.buffer()), (ByteVec{0x04, 0x16, 0x0F, 0x18, 0x00}));
  EXPECT_EQ(s.data(), 0);
}

TEST(BatteryService, StoresEveryLevelUnchanged) {
  for (const std::uint8_t level : {0, 85, 150, 255}) {
    SCOPED_TRACE(static_cast<int>(level));
    BatteryService s;
    s.set_data(42);  // so that writing 0 must really overwrite something
    s.set_data(level);
    EXPECT_EQ(bytes_of(s.buffer()), (ByteVec{0x04, 0x16, 0x0F, 0x18, level}));
    EXPECT_EQ(s.data(), level);
  }
}

// --- Temperature -------------------------------------------------------------

TEST(TemperatureService, NewRecord) {
  TemperatureService s;
  EXPECT_EQ(bytes_of(s.buffer()), (ByteVec{0x07, 0x16, 0x09, 0x18, 0x00, 0x00, 0x00, 0xFE}));
  EXPECT_EQ(s.data(), 0.0f);
}

struct TemperatureCase {
  const char* name;
  double input;
  std::uint8_t m0, m1, m2;
  double read_back;  // the float result widened to double
};

TEST(TemperatureService, EncodesAndDecodes) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const TemperatureCase cases[] = {
      {"21.5", 21.5, 0x66, 0x08, 0x00, 21.5},
      {"25", 25.0, 0xC4, 0x09, 0x00, 25.0},
      {"36.6 truncates to 3659", 36.6, 0x4B, 0x0E, 0x00, 36.59000015258789},
      {"21.37", 21.37, 0x59, 0x08, 0x00, 21.3700008392334},
      {"negative", -5.0, 0x00, 0x00, 0x00, 0.0},
      {"small negative", -0.004, 0x00, 0x00, 0x00, 0.0},
      {"below one hundredth", 0.005, 0x00, 0x00, 0x00, 0.0},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 0x00, 0x00, 0x00, 0.0},
      {"-infinity", -kInf, 0x00, 0x00, 0x00, 0.0},
      {"just below the limit", 167772.14, 0xFE, 0xFF, 0xFF, 167772.140625},
      {"over the limit clamps", 200000.0, 0xFF, 0xFF, 0xFF, 167772.15625},
      {"beyond float range clamps", 1e300, 0xFF, 0xFF, 0xFF, 167772.15625},
      {"infinity clamps", kInf, 0xFF, 0xFF, 0xFF, 167772.15625},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemperatureService s;
    s.set_data(99.99);  // a zero result must overwrite, not skip the write
    s.set_data(c.input);
    EXPECT_EQ(bytes_of(s.buffer()), (ByteVec{0x07, 0x16, 0x09, 0x18, c.m0, c.m1, c.m2, 0xFE}));
    EXPECT_EQ(static_cast<double>(s.data()), c.read_back);
  }
}

// --- URL ---------------------------------------------------------------------

struct UrlCase {
  const char* name;
  std::optional<std::string_view> before;  // written first, to dirty the record
  std::optional<std::string_view> input;   // nullopt: never written
  ByteVec expected;
  std::string_view read_back;
};

TEST(UrlService, EncodesAndDecodes) {
  const ByteVec example{0x65, 0x78, 0x61, 0x6D, 0x70, 0x6C, 0x65};
  const auto with = [](ByteVec head, ByteVec tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const UrlCase cases[] = {
      {"new record", {}, {}, {0x00}, ""},
      {"scheme and trailing-slash expansion", {}, "https://www.example.com/",
       url_record(0x0E, with({0x01}, with(example, {0x00}))), "https://www.example.com/"},
      {"expansion without slash", {}, "http://example.org",
       url_record(0x0E, with({0x02}, with(example, {0x08}))), "http://example.org"},
      {"two expansions", {}, "http://example.net/a.gov",
       url_record(0x10, with({0x02}, with(example, {0x03, 0x61, 0x0D}))),
       "http://example.net/a.gov"},
      {"no scheme", {}, "example.com", url_record(0x0D, with(example, {0x07})), "example.com"},
      {"expansion inside a word", {}, "http://a.comet",
       url_record(0x0A, {0x02, 0x61, 0x07, 0x65, 0x74}), "http://a.comet"},
      {"www without dot is text", {}, "https://www", url_record(0x09, {0x03, 0x77, 0x77, 0x77}),
       "https://www"},
      {"scheme only", {}, "http://www.", url_record(0x06, {0x00}), "http://www."},
      {"cut at the record's end", {}, "https://www.example.com/abcdefgh",
       url_record(0x11, with({0x01}, with(example, {0x00, 0x61, 0x62, 0x63}))),
       "https://www.example.com/abc"},
      {"ends exactly at the last byte", {}, "https://abcdefghijk",
       url_record(0x11, {0x03, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B}),
       "https://abcdefghijk"},
      {"expansion in the last free byte", {}, "http://abcdefghij.info",
       url_record(0x11, {0x02, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x0B}),
       "http://abcdefghij.info"},
      {"uppercase scheme is text", {}, "HTTP://EXAMPLE",
       url_record(0x11, {0x48, 0x54, 0x54, 0x50, 0x3A, 0x2F, 0x2F, 0x45, 0x58, 0x41, 0x4D, 0x50}),
       "HTTP://EXAMP"},
      {"two-byte character", {}, "\u00E9.com/x", url_record(0x08, {0xE9, 0x00, 0x78}),
       "\u00E9.com/x"},
      {"astral character keeps its low byte", {}, "a\U0001F600b",
       url_record(0x08, {0x61, 0x00, 0x62}), "a.com/b"},
      {"control characters read as expansions", {}, "a\t\0\r\x0E"sv,
       url_record(0x0A, {0x61, 0x09, 0x00, 0x0D, 0x0E}), "a.edu.com/.gov\x0E"},
      {"leading 0x01 reads as a scheme", {}, "\x01z"sv, url_record(0x07, {0x01, 0x7A}),
       "https://www.z"},
      {"empty after a scheme URL", "https://www.example.com/", "", url_record(0x05, {}), ""},
      {"shorter URL hides older bytes", "https://www.example.com/abcdefgh", "http://a",
       url_record(0x07, {0x02, 0x61}), "http://a"},
      // Malformed UTF-8: each offending byte is one character of that code point.
      {"stray continuation byte", {}, "a\x80"sv, url_record(0x07, {0x61, 0x80}), "a\u0080"},
      // The view ends inside the sequence; the byte after it must not be looked at.
      {"truncated sequence", {}, std::string_view("\xE2\x82\xAC", 2),
       url_record(0x07, {0xE2, 0x82}), "\u00E2\u0082"},
      {"overlong forms", {}, "\xC0\xAF\xE0\x80\xAF"sv,
       url_record(0x0A, {0xC0, 0xAF, 0xE0, 0x80, 0xAF}), "\u00C0\u00AF\u00E0\u0080\u00AF"},
      {"encoded surrogate", {}, "\xED\xA0\x80"sv, url_record(0x08, {0xED, 0xA0, 0x80}),
       "\u00ED\u00A0\u0080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlService s;
    if (c.before) s.set_data(*c.before);
    if (c.input) s.set_data(*c.input);
    EXPECT_EQ(bytes_of(s.buffer()), c.expected);
    EXPECT_EQ(s.data(), c.read_back);
  }
}

TEST(UrlService, PaLevel) {
  UrlService s;
  EXPECT_EQ(s.pa_level(), -25);

  s.set_pa_level(4);  // a new record stays empty
  EXPECT_EQ(bytes_of(s.buffer()), (ByteVec{0x00}));

  s.set_data("http://example.org");
  const ByteVec before = bytes_of(s.buffer());
  s.set_pa_level(-100);
  EXPECT_EQ(s.pa_level(), -100);
  ByteVec expected = before;
  expected[5] = 0x9C;
  EXPECT_EQ(bytes_of(s.buffer()), expected);
  EXPECT_EQ(s.data(), "http://example.org");

  s.set_data("http://a");  // a URL write keeps the TX power
  EXPECT_EQ(s.pa_level(), -100);
}

}  // namespace
