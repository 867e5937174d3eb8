// The pure record and encoder code without any script boundary: what the bit
// work itself costs, to set against the per-call figures of bench/run.js.
#include "ble/services.hpp"
#include "radio/radio_config.hpp"
#include "radio/driver/driver.hpp"
#include "radio/driver/virtual_transport.hpp"
#include "radio/registers.hpp"
#include "radio/sim/on_air.hpp"
#include "radio/sim/virtual_radio.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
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
    benchmark::DoNotOptimize(u.set_data(*url));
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
  benchmark::DoNotOptimize(u.set_data(*url));
  for (auto _ : state) {
    benchmark::DoNotOptimize(&u);
    auto s = u.data();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_CAPTURE(BM_UrlGet, typical, &kTypical);
BENCHMARK_CAPTURE(BM_UrlGet, short17, &kShort);
BENCHMARK_CAPTURE(BM_UrlGet, all_expansions, &kAllExpansions);


// --- The virtual chip and its air -----------------------------------------------------

namespace sim = vantri_node::radio::sim;
namespace reg = vantri_node::radio::registers;
namespace drv = vantri_node::radio::driver;

constexpr std::array<std::uint8_t, 5> kLink{0xA1, 0xB2, 0xC3, 0xD4, 0xE5};

reg::Settings link_settings() {
  reg::Settings s;
  s.auto_retry_delay = 1;
  s.auto_retry_count = 3;
  s.pipe_enabled = {true, true, false, false, false, false};
  s.rx_address[0] = kLink;
  s.rx_address[1] = kLink;
  s.tx_address = kLink;
  return s;
}

void spi(sim::VirtualRadio& r, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (!r.transfer(in, out)) {
    std::fputs("bench: the chip refused an SPI transaction\n", stderr);
    std::abort();
  }
}

// Two chips on one air driven by their SPI bytes alone, as a driver with an
// IRQ line would: one acked 32-byte packet each way at 1 Mbps per iteration.
class ChipLink {
 public:
  ChipLink() {
    air_.attach(a_);
    air_.attach(b_);
    const auto settings = link_settings();
    for (auto* r : {&a_, &b_}) {
      for (const auto& w : reg::configuration_writes(settings, {true, false})) spi(*r, w.view(), out_);
    }
    tx_config_ = reg::configuration_writes(settings, {true, false}).back();
    rx_config_ = reg::configuration_writes(settings, {true, true}).back();
    air_.advance(5000);
    std::fill(ping_.begin() + 1, ping_.end(), std::uint8_t{0x11});
    std::fill(pong_.begin() + 1, pong_.end(), std::uint8_t{0x22});
    ping_[0] = pong_[0] = reg::command::W_TX_PAYLOAD;
  }

  // Sends `payload` from `tx` to `rx`; what `rx` read, after the R_RX_PAYLOAD byte.
  std::span<const std::uint8_t> trip(sim::VirtualRadio& tx, sim::VirtualRadio& rx,
                                     std::span<const std::uint8_t> payload) {
    spi(rx, rx_config_.view(), out_);
    rx.set_ce(true);
    air_.advance(140);
    spi(tx, payload, out_);
    tx.set_ce(true);
    tx.advance_until_irq(10'000);
    tx.set_ce(false);
    spi(tx, kClear, out_);
    spi(rx, kRead, read_);
    spi(rx, kClear, out_);
    rx.set_ce(false);
    spi(rx, tx_config_.view(), out_);
    return std::span<const std::uint8_t>(read_).subspan(1);
  }

  bool round_trip() {
    const auto got_ping = trip(a_, b_, ping_);
    const bool ping_ok = std::equal(got_ping.begin(), got_ping.end(), ping_.begin() + 1);
    const auto got_pong = trip(b_, a_, pong_);
    return ping_ok && std::equal(got_pong.begin(), got_pong.end(), pong_.begin() + 1);
  }

  std::uint64_t time() const noexcept { return air_.time(); }
  std::size_t violations() const noexcept { return a_.violations().size() + b_.violations().size(); }

 private:
  static constexpr std::array<std::uint8_t, 2> kClear{0x20 | 0x07, 0x70};
  static constexpr std::array<std::uint8_t, 33> kRead{reg::command::R_RX_PAYLOAD};
  sim::VirtualAir air_;
  sim::VirtualRadio a_;
  sim::VirtualRadio b_;
  reg::RegisterWrite tx_config_;
  reg::RegisterWrite rx_config_;
  std::array<std::uint8_t, 33> ping_{};
  std::array<std::uint8_t, 33> pong_{};
  std::array<std::uint8_t, 33> out_{};
  std::array<std::uint8_t, 33> read_{};
};

// Per iteration one round trip of `link`, checked once before timing;
// `virtual_x` is virtual time over real time.
template <typename Link>
void run_round_trips(benchmark::State& state, Link& link, bool ready, const char* failure) {
  if (!ready || !link.round_trip() || link.violations() != 0) {
    state.SkipWithError(failure);
    return;
  }
  const std::uint64_t start = link.time();
  for (auto _ : state) {
    benchmark::DoNotOptimize(link.round_trip());
  }
  state.counters["virtual_us"] = benchmark::Counter(static_cast<double>(link.time() - start),
                                                    benchmark::Counter::kAvgIterations);
  state.counters["virtual_x"] = benchmark::Counter(static_cast<double>(link.time() - start) * 1e-6,
                                                   benchmark::Counter::kIsRate);
}

void BM_ChipRoundTrip(benchmark::State& state) {
  ChipLink link;
  run_round_trips(state, link, true, "the round trip did not deliver both packets cleanly");
}
BENCHMARK(BM_ChipRoundTrip);


// The driver over the virtual transport, as a script's Radio runs it but
// without the script: per iteration one acked packet each way, each read by
// the receiving driver.
class DriverLink {
 public:
  DriverLink() : ta_(a_), tb_(b_), da_(ta_), db_(tb_) {
    air_.attach(a_);
    air_.attach(b_);
    ta_.serve(&da_);
    tb_.serve(&db_);
    ok_ = begin(da_, ta_) && begin(db_, tb_);
  }

  bool trip(drv::Driver& dx, drv::VirtualTransport& tx, drv::Driver& dy,
            drv::VirtualTransport& ty, std::span<const std::uint8_t> payload) {
    if (!dy.start_listening()) return false;
    ty.watch(true);
    if (!dx.send(payload) || !run_to_end(tx) || !dx.send_result().acked) return false;
    const auto got = dy.read();
    if (!dy.stop_listening()) return false;
    ty.watch(false);
    return got && std::equal(payload.begin(), payload.end(), got->payload.view().begin(), got->payload.view().end());
  }

  bool round_trip() { return trip(da_, ta_, db_, tb_, ping_) && trip(db_, tb_, da_, ta_, pong_); }
  bool ok() const noexcept { return ok_; }
  std::uint64_t time() const noexcept { return air_.time(); }
  std::size_t violations() const noexcept { return a_.violations().size() + b_.violations().size(); }

 private:
  // A run parked for the other radio goes on as the script would resume it.
  static bool run_to_end(drv::VirtualTransport& t) {
    for (int i = 0; i < 100; ++i) {
      auto ran = t.run();
      if (!ran) return false;
      if (*ran == drv::VirtualTransport::Ran::Done) return true;
    }
    return false;
  }
  static bool begin(drv::Driver& d, drv::VirtualTransport& t) { return d.begin(link_settings()) && run_to_end(t); }
  sim::VirtualAir air_;
  sim::VirtualRadio a_;
  sim::VirtualRadio b_;
  drv::VirtualTransport ta_;
  drv::VirtualTransport tb_;
  drv::Driver da_;
  drv::Driver db_;
  std::array<std::uint8_t, 32> ping_ = filled(0x11);
  std::array<std::uint8_t, 32> pong_ = filled(0x22);
  bool ok_ = false;

  static std::array<std::uint8_t, 32> filled(std::uint8_t v) {
    std::array<std::uint8_t, 32> a{};
    a.fill(v);
    return a;
  }
};

void BM_DriverRoundTrip(benchmark::State& state) {
  DriverLink link;
  run_round_trips(state, link, link.ok(), "the drivers did not deliver both packets cleanly");
}
BENCHMARK(BM_DriverRoundTrip);

// The bit work of one 32-byte enhanced packet with a 16-bit CRC: encoding,
// and the receiver's decoding of it.
void BM_PacketEncode(benchmark::State& state) {
  std::array<std::uint8_t, 32> payload{};
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 37);
  sim::Packet p;
  const sim::Frame f{kLink, sim::ControlField{32, 1, false}, payload, vantri_node::radio::CrcLength::Bit16};
  for (auto _ : state) {
    sim::encode(f, p);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PacketEncode);

void BM_PacketDecode(benchmark::State& state) {
  std::array<std::uint8_t, 32> payload{};
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 37);
  sim::Packet p;
  sim::encode({kLink, sim::ControlField{32, 1, false}, payload, vantri_node::radio::CrcLength::Bit16}, p);
  const sim::Expectation e{kLink, true, std::nullopt, vantri_node::radio::CrcLength::Bit16};
  const auto first = sim::decode(p.bits, p.bit_length, e);
  if (!first || !std::equal(payload.begin(), payload.end(), first->payload.begin())) {
    state.SkipWithError("the packet does not decode to its payload");
    return;
  }
  for (auto _ : state) {
    auto r = sim::decode(p.bits, p.bit_length, e);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PacketDecode);

}  // namespace

BENCHMARK_MAIN();
