/*
 * Checks the battery, temperature and URL service records at two levels: the raw bytes after a
 * write, and the value read back from them. Expected bytes are spelled out by hand rather than
 * produced by the code under test, so a matching mistake in encoder and decoder still shows.
 * Temperatures also pass through a separate decoder written here, and URLs through the free
 * function decode_url. Table rows start from a new service object and often write a different
 * value first, so state left over from an earlier write would show up.
 */
#include "ble/services.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace std::string_view_literals;
using vantri_node::fake_ble::services::BatteryService;
using vantri_node::fake_ble::services::Bytes;
using vantri_node::fake_ble::services::TemperatureService;
using vantri_node::fake_ble::services::UrlService;
using vantri_node::fake_ble::services::decode_url;

using ByteVec = std::vector<std::uint8_t>;

// The vector owns its copy of the bytes, so a snapshot taken before a write still holds the old
// record afterwards and can be compared with the new one.
ByteVec bytes_of(Bytes b) { return ByteVec(b.begin(), b.end()); }

// Every URL record starts with the same AD header and frame bytes.
ByteVec url_record(std::uint8_t length, ByteVec encoded) {
  // The length byte counts what follows it: these five bytes plus the encoded URL. Nine encoded
  // bytes therefore need 0x0E, and an empty URL 0x05. The caller passes it as a literal, so a
  // wrong length in the service cannot be mirrored here.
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
  // 150 and 255 lie above a full percentage on purpose: the level is stored as given, with no
  // clamp at 100.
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

// An IEEE 11073-20601 FLOAT as the format defines it: bytes little-endian, the
// top byte a signed exponent, the low 24 bits a two's complement mantissa; the
// mantissas 0x7FFFFF (NaN), 0x800000 (NRes), 0x800001 (reserved) and
// 0x7FFFFE / 0x800002 (+/-INFINITY) are not numbers.
struct Float11073 {
  // For kinds other than Number the value is a placeholder 0 and must not be compared.
  enum Kind { Number, NaN, NRes, Reserved, PlusInfinity, MinusInfinity } kind;
  double value;  // the nearest double to mantissa * 10^exponent, for Number
};

Float11073 decode_11073_float(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  // The exponent byte stays out of raw, because the special values are recognised by the mantissa
  // bits alone, whatever the exponent.
  const std::uint32_t raw = b0 | (std::uint32_t{b1} << 8) | (std::uint32_t{b2} << 16);
  // This must come before the sign is applied; otherwise 0x7FFFFF would pass as the ordinary
  // mantissa 8388607.
  switch (raw) {
    case 0x7FFFFF: return {Float11073::NaN, 0};
    case 0x800000: return {Float11073::NRes, 0};
    case 0x800001: return {Float11073::Reserved, 0};
    case 0x7FFFFE: return {Float11073::PlusInfinity, 0};
    case 0x800002: return {Float11073::MinusInfinity, 0};
    default: break;
  }
  // Subtracting 2^24 applies the sign of a 24-bit number. Bytes 18 FC FF give 0xFFFC18, which
  // becomes -1000, and with exponent -2 that reads as -10.
  const std::int64_t mantissa = raw >= 0x800000 ? std::int64_t{raw} - 0x1000000 : std::int64_t{raw};
  // The cast makes the byte signed, so 0xFE becomes -2.
  const int exponent = static_cast<std::int8_t>(b3);
  double scale = 1;
  // The scale is built as a whole power of ten even for negative exponents, since 100 is exact in
  // a double while 0.01 is not.
  for (int i = 0; i < (exponent < 0 ? -exponent : exponent); ++i) scale *= 10;
  // Dividing by the exact power of ten rounds once, as the decimal value itself would.
  return {Float11073::Number, exponent < 0 ? static_cast<double>(mantissa) / scale : mantissa * scale};
}

TEST(TemperatureService, NewRecord) {
  TemperatureService s;
  EXPECT_EQ(bytes_of(s.buffer()), (ByteVec{0x07, 0x16, 0x09, 0x18, 0x00, 0x00, 0x00, 0xFE}));
  EXPECT_EQ(s.data(), 0.0f);
}

struct TemperatureCase {
  const char* name;
  double input;
  // Mantissa bytes, lowest first. The exponent byte has no field because the test expects 0xFE,
  // hundredths, in every row, special values included.
  std::uint8_t m0, m1, m2;
  Float11073 reads;  // what a standard decoder shows
};

// Each row is checked in three steps: the stored bytes, what the separate decoder makes of them,
// and what data() returns.
TEST(TemperatureService, EncodesAsAnIeee11073Float) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr auto N = Float11073::Number;
  // A mantissa is the input in hundredths: 21.5 becomes 2150, or 0x000866, stored as 66 08 00. The
  // largest finite one, 8388605 or 0x7FFFFD, stands for 83886.05.
  const TemperatureCase cases[] = {
      {"21.5", 21.5, 0x66, 0x08, 0x00, {N, 21.5}},
      {"21.37", 21.37, 0x59, 0x08, 0x00, {N, 21.37}},
      {"36.6 rounds to 3660", 36.6, 0x4C, 0x0E, 0x00, {N, 36.6}},
      {"-10 keeps its sign", -10.0, 0x18, 0xFC, 0xFF, {N, -10}},
      {"-0.004 rounds to 0", -0.004, 0x00, 0x00, 0x00, {N, 0}},
      {"0.004 rounds to 0", 0.004, 0x00, 0x00, 0x00, {N, 0}},
      // Products that are exact halves round away from zero, not to even.
      {"12.5 hundredths", 0.125, 0x0D, 0x00, 0x00, {N, 0.13}},
      {"-12.5 hundredths", -0.125, 0xF3, 0xFF, 0xFF, {N, -0.13}},
      {"62.5 hundredths", 0.625, 0x3F, 0x00, 0x00, {N, 0.63}},
      {"-62.5 hundredths", -0.625, 0xC1, 0xFF, 0xFF, {N, -0.63}},
      {"0.005 is a half in single precision", 0.005, 0x01, 0x00, 0x00, {N, 0.01}},
      // Clamp edges: 2^23 - 3 is the largest finite mantissa.
      {"just inside", 83886.04, 0xFC, 0xFF, 0x7F, {N, 83886.04}},
      {"a half rounding onto the limit", 83886.05, 0xFD, 0xFF, 0x7F, {N, 83886.05}},
      {"one past the limit clamps", 83886.06, 0xFD, 0xFF, 0x7F, {N, 83886.05}},
      {"100000 clamps", 100000.0, 0xFD, 0xFF, 0x7F, {N, 83886.05}},
      {"negative limit", -83886.05, 0x03, 0x00, 0x80, {N, -83886.05}},
      {"below the negative limit clamps", -100000.0, 0x03, 0x00, 0x80, {N, -83886.05}},
      {"finite beyond single precision clamps", 1e39, 0xFD, 0xFF, 0x7F, {N, 83886.05}},
      {"product beyond single precision clamps", 1e38, 0xFD, 0xFF, 0x7F, {N, 83886.05}},
      {"negative beyond single precision", -1e300, 0x03, 0x00, 0x80, {N, -83886.05}},
      // Special values.
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 0xFF, 0xFF, 0x7F, {Float11073::NaN, 0}},
      {"+infinity", kInf, 0xFE, 0xFF, 0x7F, {Float11073::PlusInfinity, 0}},
      {"-infinity", -kInf, 0x02, 0x00, 0x80, {Float11073::MinusInfinity, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemperatureService s;
    s.set_data(99.99);  // a zero result must overwrite, not skip the write
    s.set_data(c.input);
    const ByteVec bytes = bytes_of(s.buffer());
    // An assertion that stops the test is needed here, as the decoder call below indexes bytes 4
    // to 7 and relies on the size being right.
    ASSERT_EQ(bytes, (ByteVec{0x07, 0x16, 0x09, 0x18, c.m0, c.m1, c.m2, 0xFE}));
    const Float11073 shown = decode_11073_float(bytes[4], bytes[5], bytes[6], bytes[7]);
    // Stops on a mismatch because the switch below picks its checks by this kind.
    ASSERT_EQ(shown.kind, c.reads.kind);
    const float read = s.data();
    switch (shown.kind) {
      case Float11073::Number:
        // Exact equality works because 2137 / 100 rounds to the same double as the literal 21.37.
        EXPECT_EQ(shown.value, c.reads.value);
        // The read is the decoded value as single precision gives it.
        EXPECT_EQ(read, static_cast<float>(shown.value));
        break;
      case Float11073::PlusInfinity: EXPECT_EQ(read, std::numeric_limits<float>::infinity()); break;
      case Float11073::MinusInfinity: EXPECT_EQ(read, -std::numeric_limits<float>::infinity()); break;
      // NaN is unequal to itself, so an equality check could not pass here.
      default: EXPECT_TRUE(std::isnan(read));
    }
  }
}

TEST(TemperatureService, ReadsBackInSinglePrecision) {
  const std::pair<double, double> cases[] = {
      // written  read, widened exactly
      {36.6, 36.599998474121094},
      {21.37, 21.3700008392334},
      {100000.0, 83886.046875},
      {-10.0, -10.0},
  };
  // The second column is the nearest float written out in full. 100000 first clamps to 83886.05,
  // and the closest float to that is 83886.046875.
  for (const auto& [written, read] : cases) {
    SCOPED_TRACE(written);
    TemperatureService s;
    s.set_data(written);
    // Widening a float to double is exact, so this exposes the single-precision rounding instead
    // of hiding it.
    EXPECT_EQ(static_cast<double>(s.data()), read);
  }
}

// --- URL ---------------------------------------------------------------------

struct UrlCase {
  const char* name;
  std::optional<std::string_view> before;  // written first, to dirty the record
  // Never written and written as empty are different states: the first leaves the one-byte record
  // 0x00, the second a full header with length 0x05.
  std::optional<std::string_view> input;   // nullopt: never written
  ByteVec expected;
  std::string_view read_back;
};

std::string decoded_by_free_function(const UrlService& s) {
  std::string out;
  const Bytes b = s.buffer();
  // The six header bytes are skipped. A new record has just one byte, so taking the subspan
  // without this check would reach past its end; a record with an empty URL has exactly six and
  // leaves out empty.
  if (b.size() > 6) decode_url(b.subspan(6), out);
  return out;
}

TEST(UrlService, EncodesAndDecodes) {
  const ByteVec example{0x65, 0x78, 0x61, 0x6D, 0x70, 0x6C, 0x65};
  // Takes both parts by value, so head can be extended and returned without changing the shared
  // example bytes.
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
      {"11 bytes after a scheme", {}, "https://abcdefghijk",
       url_record(0x11, {0x03, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B}),
       "https://abcdefghijk"},
      {"expansion in the last free byte", {}, "http://abcdefghij.info",
       url_record(0x11, {0x02, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x0B}),
       "http://abcdefghij.info"},
      {"12 bytes without a scheme; case-sensitive", {}, "HTTP://A.COM",
       url_record(0x11, {0x48, 0x54, 0x54, 0x50, 0x3A, 0x2F, 0x2F, 0x41, 0x2E, 0x43, 0x4F, 0x4D}),
       "HTTP://A.COM"},
      {"Latin-1 characters", {}, "\u00E9.com/\u00FF", url_record(0x08, {0xE9, 0x00, 0xFF}),
       "\u00E9.com/\u00FF"},
      {"U+000E is the first plain character", {}, "a\x0E", url_record(0x07, {0x61, 0x0E}), "a\x0E"},
      // The one URL that does not read back as written: without a scheme, a
      // first byte 0x00..0x03 (here ".com/") is taken as a scheme code.
      {"leading expansion reads as a scheme", {}, ".com/x", url_record(0x07, {0x00, 0x78}),
       "http://www.x"},
      {"empty after a scheme URL", "https://www.example.com/", "", url_record(0x05, {}), ""},
      {"shorter URL hides older bytes", "https://www.example.com/", "http://a",
       url_record(0x07, {0x02, 0x61}), "http://a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlService s;
    if (c.before) {
      ASSERT_TRUE(s.set_data(*c.before));
    }
    if (c.input) {
      const auto written = s.set_data(*c.input);
      // The streamed part runs only when the assertion fails, so refusal() is not called on a
      // successful write.
      ASSERT_TRUE(written) << written.refusal().reason;
    }
    EXPECT_EQ(bytes_of(s.buffer()), c.expected);
    EXPECT_EQ(s.data(), c.read_back);
    // Decoding the raw bytes separately checks that data() and decode_url agree on the same
    // record.
    EXPECT_EQ(decoded_by_free_function(s), c.read_back);
  }
}

TEST(UrlService, WritingTheSameUrlGivesTheSameBytes) {
  UrlService fresh;
  ASSERT_TRUE(fresh.set_data("http://a.org"));
  UrlService reused;
  ASSERT_TRUE(reused.set_data("https://abcdefghijk"));
  ASSERT_TRUE(reused.set_data("http://a.org"));
  ASSERT_TRUE(reused.set_data("http://a.org"));
  EXPECT_EQ(bytes_of(reused.buffer()), bytes_of(fresh.buffer()));
}

struct UrlRefusal {
  const char* name;
  std::string_view input;
  // Compared as exact text, so changing the wording or a number in a message breaks these rows.
  std::string_view reason;
};

TEST(UrlService, RefusesWhatWouldNotReadBackAndLeavesTheRecord) {
  // Kept in a named string because the table holds only a view of it, which must stay valid
  // through the loop.
  const std::string million(1'000'000, 'x');
  // The first row needs 16 bytes after its scheme code: seven for "example", one for ".com/" and
  // eight letters. The sv suffix keeps the full literal length; without it the view would end at
  // the embedded NUL.
  const UrlRefusal cases[] = {
      {"too long after a scheme", "https://www.example.com/abcdefgh", "URL needs 16 encoded bytes, 11 fit"},
      {"one byte too many after a scheme", "https://abcdefghijkl", "URL needs 12 encoded bytes, 11 fit"},
      {"one byte too many without a scheme", "abcdefghijklm", "URL needs 13 encoded bytes, 12 fit"},
      {"a million characters", million, "URL needs 1000000 encoded bytes, 12 fit"},
      {"euro sign", "https://x.com/\u20AC", "URL character U+20AC at position 14 cannot be encoded"},
      {"first character past Latin-1", "a\u0100", "URL character U+0100 at position 1 cannot be encoded"},
      {"astral character", "https://x.com/\U0001F600", "URL character U+1F600 at position 14 cannot be encoded"},
      // Positions count UTF-16 code units, so a two-byte character counts once.
      {"after a two-byte character", "\u00E9\u20AC", "URL character U+20AC at position 1 cannot be encoded"},
      {"NUL", "https://x.co\0m"sv, "URL character U+0000 at position 12 cannot be encoded"},
      {"tab", "a\tb", "URL character U+0009 at position 1 cannot be encoded"},
      {"carriage return", "a\r", "URL character U+000D at position 1 cannot be encoded"},
      {"leading 0x01", "\x01z", "URL character U+0001 at position 0 cannot be encoded"},
      // A character that can never be encoded is reported before the length.
      {"bad character beyond the room", "https://www.example.com/abcdefgh\u20AC",
       "URL character U+20AC at position 32 cannot be encoded"},
      // Bytes that no script string holds: refused rather than guessed at.
      {"stray continuation byte", "a\x80"sv, "URL byte 0x80 at byte offset 1 is not UTF-8"},
      // The view ends inside the sequence; the byte after it must not be looked at.
      {"truncated sequence", std::string_view("\xE2\x82\xAC", 2), "URL byte 0xE2 at byte offset 0 is not UTF-8"},
      {"overlong form", "/\xC0\xAF"sv, "URL byte 0xC0 at byte offset 1 is not UTF-8"},
      {"encoded surrogate", "\xED\xA0\x80"sv, "URL byte 0xED at byte offset 0 is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlService s;
    ASSERT_TRUE(s.set_data("http://example.org"));
    // A level other than the default makes a refusal that resets the power byte visible in the
    // comparison below.
    s.set_pa_level(4);
    const ByteVec before = bytes_of(s.buffer());
    const auto written = s.set_data(c.input);
    // Must stop the test if the write succeeded, since the next line asks for the refusal.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.refusal().reason, c.reason);
    EXPECT_EQ(bytes_of(s.buffer()), before);
    EXPECT_EQ(s.data(), "http://example.org");
  }
}

TEST(UrlService, PaLevel) {
  UrlService s;
  // The default matches the header byte 0xE7 in url_record, which is -25 as a signed byte.
  EXPECT_EQ(s.pa_level(), -25);

  s.set_pa_level(4);  // a new record stays empty
  EXPECT_EQ(bytes_of(s.buffer()), (ByteVec{0x00}));

  ASSERT_TRUE(s.set_data("http://example.org"));
  const ByteVec before = bytes_of(s.buffer());
  s.set_pa_level(-100);
  EXPECT_EQ(s.pa_level(), -100);
  // Starting from the old bytes and changing one shows that setting the level leaves the length
  // and the URL alone.
  ByteVec expected = before;
  // Index 5 is the last header byte, just before the encoded URL. -100 as a signed byte is 256 -
  // 100 = 156, or 0x9C.
  expected[5] = 0x9C;
  EXPECT_EQ(bytes_of(s.buffer()), expected);
  EXPECT_EQ(s.data(), "http://example.org");

  ASSERT_TRUE(s.set_data("http://a"));  // a URL write keeps the TX power
  EXPECT_EQ(s.pa_level(), -100);
}

}  // namespace
