#include "bindings/node/src/sim/sim.hpp"

#include "ble/pcap.hpp"
#include "bindings/node/src/radio/enums.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace vantri_node::bindings::sim {
namespace {

using radio::sim::Packet;
using radio::sim::VirtualAir;
using radio::sim::VirtualRadio;
using Bytes = std::span<const std::uint8_t>;

// A packet as scripts write it: `bits` is any byte view.
struct PacketArg {
  double time = 0;
  std::uint32_t frequency = 2400;
  radio::DataRate data_rate = radio::DataRate::Mbps1;
  Bytes bits;
  std::uint32_t bit_length = 0;
};

Outcome<Packet> packet_of(const PacketArg& arg) {
  if (arg.frequency > 0xFFFF) return refuse("frequency " + std::to_string(arg.frequency) + " MHz is out of range");
  if (arg.bit_length > arg.bits.size() * 8) {
    return refuse("bitLength " + std::to_string(arg.bit_length) + " is more than the " +
                  std::to_string(arg.bits.size() * 8) + " bits given");
  }
  Packet p;
  p.time = arg.time > 0 && std::isfinite(arg.time) ? static_cast<std::uint64_t>(arg.time) : 0;
  p.frequency = static_cast<std::uint16_t>(arg.frequency);
  p.data_rate = arg.data_rate;
  p.bits.assign(arg.bits.begin(), arg.bits.end());
  p.bit_length = arg.bit_length;
  return p;
}

// Virtual time crosses as a number of microseconds: whole, not negative, and
// exact (below 2^53).
Outcome<std::uint64_t> microseconds(double us) {
  if (!(us >= 0) || us > 9007199254740992.0) {
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), us).ptr;
    return refuse("microseconds must be a number from 0 to 2^53, not " + std::string(text.data(), end));
  }
  return static_cast<std::uint64_t>(us);
}

Outcome<std::vector<std::uint8_t>> transfer(VirtualRadio& radio, Bytes in) {
  std::vector<std::uint8_t> out(in.size());
  auto done = radio.transfer(in, out);
  if (!done) return std::move(done).refusal();
  return out;
}

Outcome<void> advance_radio(VirtualRadio& radio, double us) {
  auto n = microseconds(us);
  if (!n) return std::move(n).refusal();
  radio.advance(*n);
  return {};
}

Outcome<void> advance_air(VirtualAir& air, double us) {
  auto n = microseconds(us);
  if (!n) return std::move(n).refusal();
  air.advance(*n);
  return {};
}

std::vector<Packet> sent(const VirtualRadio& radio) {
  const auto packets = radio.sent();
  return std::vector<Packet>(packets.begin(), packets.end());
}

// A violation as scripts see it: the rule by its name.
struct ViolationView {
  std::uint64_t time = 0;
  const char* rule = "";
  std::string message;
};

std::vector<ViolationView> violations(const VirtualRadio& radio) {
  std::vector<ViolationView> out;
  out.reserve(radio.violations().size());
  for (const auto& v : radio.violations()) out.push_back({v.time, radio::sim::rule_name(v.rule), v.message});
  return out;
}

Outcome<std::uint64_t> advance_until_irq(VirtualRadio& radio, double us) {
  auto n = microseconds(us);
  if (!n) return std::move(n).refusal();
  return radio.advance_until_irq(*n);
}

void clear_violations(VirtualRadio& radio) { radio.clear_violations(); }
std::uint64_t radio_time(const VirtualRadio& radio) { return radio.time(); }
std::uint64_t air_time(const VirtualAir& air) { return air.time(); }
bool ce(const VirtualRadio& radio) { return radio.ce(); }
bool irq(const VirtualRadio& radio) { return radio.irq(); }
void set_ce(VirtualRadio& radio, bool level) { radio.set_ce(level); }
void clear_sent(VirtualRadio& radio) { radio.clear_sent(); }
std::uint32_t radio_count(const VirtualAir& air) { return static_cast<std::uint32_t>(air.radio_count()); }
void attach(VirtualAir& air, VirtualRadio& radio) { air.attach(radio); }
void detach(VirtualAir& air, VirtualRadio& radio) { air.detach(radio); }

Outcome<void> inject(VirtualAir& air, const PacketArg& arg) {
  auto packet = packet_of(arg);
  if (!packet) return std::move(packet).refusal();
  return air.inject(*packet);
}

// A capture is one Buffer, which holds at most 2^30 bytes on every host, and
// each packet's block in it takes at least 40.
constexpr std::size_t kMaxPackets = (std::size_t{1} << 30) / 40;

Outcome<std::vector<std::uint8_t>> to_pcap(const binding::List<PacketArg, kMaxPackets>& args) {
  std::vector<Packet> packets;
  packets.reserve(args.size());
  for (const PacketArg& a : args) {
    auto p = packet_of(a);
    if (!p) return std::move(p).refusal();
    packets.push_back(std::move(*p));
  }
  return fake_ble::pcap::to_pcap(packets);
}

}  // namespace
}  // namespace vantri_node::bindings::sim

namespace vantri_node::binding {

using vantri_node::bindings::sim::PacketArg;
using vantri_node::bindings::sim::ViolationView;
using vantri_node::radio::sim::Packet;

template <>
inline constexpr auto fields_of<Packet> = field_list(
    field<&Packet::time>("time"), field<&Packet::frequency>("frequency"), field<&Packet::data_rate>("dataRate"),
    field<&Packet::bits>("bits"), field<&Packet::bit_length>("bitLength"));

template <>
inline constexpr auto fields_of<ViolationView> = field_list(
    field<&ViolationView::time>("time"), field<&ViolationView::rule>("rule"), field<&ViolationView::message>("message"));

template <>
inline constexpr auto fields_of<PacketArg> = field_list(
    field<&PacketArg::time>("time"), field<&PacketArg::frequency>("frequency"),
    field<&PacketArg::data_rate>("dataRate"), field<&PacketArg::bits>("bits"),
    field<&PacketArg::bit_length>("bitLength"));

}  // namespace vantri_node::binding

namespace vantri_node::bindings::sim {

using namespace binding;

namespace {

constexpr PropertyEntry kRadio[] = {
    method<&advance_radio>("advance"),
    method<&advance_until_irq>("advanceUntilIrq"),
    getter<&ce>("ce"),
    method<&clear_sent>("clearSent"),
    method<&clear_violations>("clearViolations"),
    constructor<VirtualRadio>(),
    getter<&irq>("irq"),
    getter<&sent>("sent"),
    method<&set_ce>("setCE"),
    getter<&radio_time>("time"),
    method<&transfer>("transfer"),
    getter<&violations>("violations"),
};

constexpr PropertyEntry kAir[] = {
    method<&advance_air>("advance"),
    method<&attach>("attach"),
    constructor<VirtualAir>(),
    method<&detach>("detach"),
    method<&inject>("inject"),
    getter<&radio_count>("radioCount"),
    getter<&air_time>("time"),
};

}  // namespace

constinit const ClassEntry kVirtualRadioClass{info_of<VirtualRadio>(), kRadio};
constinit const ClassEntry kVirtualAirClass{info_of<VirtualAir>(), kAir};
constinit const ExportEntry kToPcapExport = function_export<&to_pcap>("toPcap", "to_pcap");

}  // namespace vantri_node::bindings::sim
