// Temperature encoder: input is a sequence of 8-byte doubles (any bit
// pattern: NaNs, infinities, subnormals, negative zero), written in turn to
// one record and checked against a model of the rules and a decoder of the
// IEEE 11073-20601 FLOAT written from the format.
#include "ble/services.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using vantri_node::fake_ble::services::TemperatureService;

constexpr std::int32_t kNaN = 0x7FFFFF;
constexpr std::int32_t kPlusInfinity = 0x7FFFFE;
constexpr std::int32_t kMinusInfinity = -0x7FFFFE;
constexpr std::int32_t kLargestFinite = 0x7FFFFD;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "temperature_fuzzer: %s\n", what);
    std::abort();
  }
}

// The stored mantissa, as a signed 24-bit number.
std::int32_t mantissa_of(const TemperatureService& s) {
  const auto b = s.buffer();
  check(b.size() == 8, "buffer is not 8 bytes");
  check(b[0] == 0x07 && b[1] == 0x16 && b[2] == 0x09 && b[3] == 0x18, "bytes 0..3 changed");
  check(b[7] == 0xFE, "exponent byte changed");
  const std::int32_t raw = b[4] | (b[5] << 8) | (b[6] << 16);
  return raw >= 0x800000 ? raw - 0x1000000 : raw;
}

// The rules: NaN and the infinities to their special values; any finite value
// to single precision, times 100 in single precision, rounded half away from
// zero, clamped to the finite mantissas (also where single precision
// overflows).
std::int32_t model(double celsius) {
  if (std::isnan(celsius)) return kNaN;
  if (std::isinf(celsius)) return celsius > 0 ? kPlusInfinity : kMinusInfinity;
  const double scaled = static_cast<double>(static_cast<float>(celsius) * 100.0f);
  if (scaled >= kLargestFinite) return kLargestFinite;
  if (scaled <= -kLargestFinite) return -kLargestFinite;
  // Halves away from zero, in double, where the float product is exact.
  const double magnitude = std::floor(std::fabs(scaled) + 0.5);
  return static_cast<std::int32_t>(scaled < 0 ? -magnitude : magnitude);
}

// What a decoder of the format reads: the special values are not numbers
// (0x800000 NRes and 0x800001 reserved included), anything else is the
// mantissa in hundredths, here in single precision as the service reads it.
bool reads_as_decoded(std::int32_t m, float read) {
  if (m == kPlusInfinity) return std::isinf(read) && read > 0;
  if (m == kMinusInfinity) return std::isinf(read) && read < 0;
  if (m > kLargestFinite || m < -kLargestFinite) return std::isnan(read);
  return read == static_cast<float>(m) / 100.0f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TemperatureService s;
  check(mantissa_of(s) == 0 && s.data() == 0.0f, "new record is not 0");
  bool have_previous = false;
  double previous = 0;
  std::int32_t previous_mantissa = 0;
  for (std::size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
    double celsius;
    std::memcpy(&celsius, data + at, sizeof celsius);
    s.set_data(celsius);
    const std::int32_t m = mantissa_of(s);
    check(m == model(celsius), "mantissa differs from the model");
    check(reads_as_decoded(m, s.data()), "read-back differs from the decoded FLOAT");
    if (!std::isnan(celsius)) {
      check(m == 0 || (m > 0) == (celsius > 0), "sign lost");
      // Infinities sit just beyond the clamps, so order holds for them too.
      if (have_previous && previous <= celsius) check(previous_mantissa <= m, "mantissa not monotonic");
      if (have_previous && celsius <= previous) check(m <= previous_mantissa, "mantissa not monotonic");
      have_previous = true;
      previous = celsius;
      previous_mantissa = m;
    }
  }
  return 0;
}
