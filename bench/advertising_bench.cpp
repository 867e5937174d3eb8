// The advertising codec without any script boundary: building and reading
// frames must stay within 50 ns each, so these run over full 32-byte frames.
#include "ble/advertising.hpp"
#include "ble/services.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace {

namespace adv = vantri_node::fake_ble::advertising;
using vantri_node::fake_ble::services::BatteryService;
using vantri_node::fake_ble::services::TemperatureService;

// 21 bytes of data: name, TX power, battery and temperature, a 32-byte frame.
struct Beacon {
  Beacon() {
    battery.set_data(87);
    thermometer.set_data(21.37);
    services = {{{battery.buffer(), false}, {thermometer.buffer(), false}}};
    fields.mac = *adv::mac_from_text("C0:FF:EE:00:00:01");
    fields.short_name = "abc";
    fields.tx_power = 4;
    fields.services = services;
    pdu_length = *adv::write_pdu(fields, pdu);
    frame_length = *adv::write_radio_frame(std::span(pdu).first(pdu_length), 37, frame);
  }
  BatteryService battery;
  TemperatureService thermometer;
  std::array<adv::ServiceEntry, 2> services;
  adv::AdvertisementFields fields;
  std::array<std::uint8_t, 29> pdu{};
  std::size_t pdu_length;
  std::array<std::uint8_t, adv::kMaxFrameLength> frame{};
  std::size_t frame_length;
};

void BM_WriteRadioFrame(benchmark::State& state) {
  Beacon b;
  std::array<std::uint8_t, adv::kMaxFrameLength> out;
  std::uint8_t v = 0;
  for (auto _ : state) {
    b.pdu[b.pdu_length - 1] = v++;  // defeats folding
    benchmark::DoNotOptimize(b.pdu.data());
    auto n = adv::write_radio_frame(std::span(b.pdu).first(b.pdu_length), 37, out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteRadioFrame);

// Fields to PDU to frame, the whole build of one beacon.
void BM_BuildFrameFromFields(benchmark::State& state) {
  Beacon b;
  std::array<std::uint8_t, 29> pdu;
  std::array<std::uint8_t, adv::kMaxFrameLength> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&b.fields);
    auto n = adv::write_pdu(b.fields, pdu);
    auto m = adv::write_radio_frame(std::span(pdu).first(*n), 37, out);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BuildFrameFromFields);

void BM_ReadRadioFrame(benchmark::State& state) {
  Beacon b;
  std::array<std::uint8_t, adv::kMaxPduLength> pdu;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.frame.data());
    auto n = adv::read_radio_frame(b.frame, 37, pdu);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(pdu.data());
  }
  if (!adv::read_radio_frame(b.frame, 37, pdu)) state.SkipWithError("frame does not read back");
}
BENCHMARK(BM_ReadRadioFrame);

// A frame whose CRC fails, which is most of what a receiver hears.
void BM_ReadCorruptFrame(benchmark::State& state) {
  Beacon b;
  b.frame[b.frame_length - 1] ^= 1;
  std::array<std::uint8_t, adv::kMaxPduLength> pdu;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.frame.data());
    auto n = adv::read_radio_frame(b.frame, 37, pdu);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReadCorruptFrame);

void BM_Crc24(benchmark::State& state) {
  Beacon b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.pdu.data());
    auto crc = adv::crc24(std::span(b.pdu).first(b.pdu_length));
    benchmark::DoNotOptimize(crc);
  }
}
BENCHMARK(BM_Crc24);

void BM_Whiten(benchmark::State& state) {
  Beacon b;
  for (auto _ : state) {
    adv::whiten(b.frame, 37);
    benchmark::DoNotOptimize(b.frame.data());
  }
}
BENCHMARK(BM_Whiten);

// Allocates (names, lists); for comparison with the binding's object cost.
void BM_ParsePdu(benchmark::State& state) {
  Beacon b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.pdu.data());
    auto a = adv::parse_pdu(std::span(b.pdu).first(b.pdu_length));
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ParsePdu);

}  // namespace

BENCHMARK_MAIN();
