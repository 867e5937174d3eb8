// Temperature encoder: input is a sequence of 8-byte doubles (any bit
// pattern: NaNs, infinities, subnormals, negative zero), written in turn to
// one record.
#include "ble/services.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using vantri_node::fake_ble::services::TemperatureService;

constexpr std::uint32_t kMaxMantissa = 0xFFFFFF;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "temperature_fuzzer: %s\n", what);
    std::abort();
  }
}

std::uint32_t mantissa_of(const TemperatureService& s) {
  const auto b = s.buffer();
  check(b.size() == 8, "buffer is not 8 bytes");
  check(b[0] == 0x07 && b[1] == 0x16 && b[2] == 0x09 && b[3] == 0x18, "bytes 0..3 changed");
  check(b[7] == 0xFE, "exponent byte changed");
  return b[4] | (std::uint32_t{b[5]} << 8) | (std::uint32_t{b[6]} << 16);
}

// Single-precision value times 100 in single precision, truncated toward
// zero; NaN and negatives give 0, too large a product the largest mantissa.
std::uint32_t model(double celsius) {
  const float scaled = static_cast<float>(celsius) * 100.0f;
  if (std::isnan(scaled) || scaled <= 0.0f) return 0;
  if (scaled >= 16777216.0f) return kMaxMantissa;
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TemperatureService s;
  check(mantissa_of(s) == 0 && s.data() == 0.0f, "new record is not 0");
  bool have_previous = false;
  double previous = 0;
  std::uint32_t previous_mantissa = 0;
  for (std::size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
    double celsius;
    std::memcpy(&celsius, data + at, sizeof celsius);
    s.set_data(celsius);
    const std::uint32_t m = mantissa_of(s);
    check(m <= kMaxMantissa, "mantissa above 24 bits");
    check(m == model(celsius), "mantissa differs from the model");
    if (std::isnan(celsius) || celsius < 0) check(m == 0, "NaN or negative gave a non-zero mantissa");
    check(s.data() == static_cast<float>(m) / 100.0f, "read-back is not mantissa / 100");
    if (have_previous && !std::isnan(celsius)) {
      if (previous <= celsius) check(previous_mantissa <= m, "mantissa not monotonic");
      if (celsius <= previous) check(m <= previous_mantissa, "mantissa not monotonic");
    }
    if (!std::isnan(celsius)) {
      have_previous = true;
      previous = celsius;
      previous_mantissa = m;
    }
  }
  return 0;
}
