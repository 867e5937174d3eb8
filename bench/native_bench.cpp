// The pure record and encoder code without any script boundary: what the bit
// work itself costs, to set against the per-call figures of bench/run.js.
#include "ble/services.hpp"
#include "radio/radio_config.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using vantri_node::fake_ble::services::BatteryService;
using vantri_node::fake_ble::services::TemperatureService;
using vantri_node::fake_ble::services::UrlService;
using vantri_node::radio::PaLevel;
using vantri_node::radio::config::RadioConfig;

// Values vary per iteration so the compiler cannot fold the operation away.
void BM_RadioConstruct(benchmark::State& state) {
  for (auto _ : state) {
    RadioConfig c;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_RadioConstruct);

void BM_BleConfig(benchmark::State& state) {
  for (auto _ : state) {
    RadioConfig c = vantri_node::radio::config::ble_config();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_BleConfig);

void BM_ChannelGet(benchmark::State& state) {
  RadioConfig c;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&c);
    benchmark::DoNotOptimize(c.channel());
  }
}
BENCHMARK(BM_ChannelGet);

void BM_ChannelSet(benchmark::State& state) {
  RadioConfig c;
  std::uint8_t v = 0;
  for (auto _ : state) {
    c.set_channel(v++);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ChannelSet);

void BM_PaLevelSet(benchmark::State& state) {
  RadioConfig c;
  unsigned v = 0;
  for (auto _ : state) {
    c.set_pa_level(static_cast<PaLevel>(v++ & 3));
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PaLevelSet);

void BM_SetAutoRetries(benchmark::State& state) {
  RadioConfig c;
  std::uint8_t v = 0;
  for (auto _ : state) {
    c.set_auto_retries(v, static_cast<std::uint8_t>(v + 1));
    ++v;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SetAutoRetries);

void BM_SetRxAddress(benchmark::State& state) {
  RadioConfig c;
  std::array<std::uint8_t, 5> address{1, 2, 3, 4, 5};
  std::uint8_t pipe = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    c.set_rx_address(pipe++ & 7, address);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SetRxAddress);

void BM_GetRxAddress(benchmark::State& state) {
  RadioConfig c;
  std::uint8_t pipe = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.rx_address(pipe++ & 7));
  }
}
BENCHMARK(BM_GetRxAddress);

void BM_TxAddressGet(benchmark::State& state) {
  RadioConfig c;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&c);
    benchmark::DoNotOptimize(c.tx_address());
  }
}
BENCHMARK(BM_TxAddressGet);

void BM_TemperatureSet(benchmark::State& state) {
  TemperatureService t;
  double v = 0;
  for (auto _ : state) {
    t.set_data(v);
    v += 0.25;
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TemperatureSet);

void BM_BatterySet(benchmark::State& state) {
  BatteryService b;
  std::uint8_t v = 0;
  for (auto _ : state) {
    b.set_data(v++);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BatterySet);

// URL encoding. Typical: a scheme, a word and an expansion. Long: far more
// text than the frame holds (the encoder stops at the record's end, so the
// cost must not grow). Worst case per byte: every position tests all the
// expansions and fails late (".inf" is a prefix of ".info" that never
// completes), or is a multi-byte character.
const std::string kTypical = "https://www.example.com/";
const std::string kShort = "https://abc.com/x";
const std::string kLong(1'000'000, 'a');
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}
const std::string kNearMisses = repeat(".inf", 16);
const std::string kMultiByte = repeat("\xE2\x82\xAC", 16);      // U+20AC, 3 bytes each
const std::string kAllExpansions = "http://www." + repeat(".info/", 16);

void BM_UrlSet(benchmark::State& state, const std::string* url) {
  UrlService u;
  for (auto _ : state) {
    benchmark::DoNotOptimize(url->data());
    u.set_data(*url);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK_CAPTURE(BM_UrlSet, typical, &kTypical);
BENCHMARK_CAPTURE(BM_UrlSet, short17, &kShort);
BENCHMARK_CAPTURE(BM_UrlSet, long_1M, &kLong);
BENCHMARK_CAPTURE(BM_UrlSet, near_misses, &kNearMisses);
BENCHMARK_CAPTURE(BM_UrlSet, multibyte, &kMultiByte);
BENCHMARK_CAPTURE(BM_UrlSet, all_expansions, &kAllExpansions);

// Decoding allocates a std::string whenever the URL is longer than the small
// string buffer; the worst case expands every byte to ".info/".
void BM_UrlGet(benchmark::State& state, const std::string* url) {
  UrlService u;
  u.set_data(*url);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&u);
    auto s = u.data();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_CAPTURE(BM_UrlGet, typical, &kTypical);
BENCHMARK_CAPTURE(BM_UrlGet, short17, &kShort);
BENCHMARK_CAPTURE(BM_UrlGet, all_expansions, &kAllExpansions);

}  // namespace

BENCHMARK_MAIN();
