/*
 * Puts a virtual transceiver, the air that several of them share and a pcap writer within reach of
 * scripts. Numbers arrive as doubles and packets as plain objects; the free functions check them,
 * call the simulator and pass a failure back as the refusal inside an Outcome. Field lists pair
 * struct members with script property names, and the two tables near the end pair script names
 * with simulator members or with the wrappers. The functions keep no state of their own: it lives
 * in the radio or air they are handed.
 */
#include "bindings/node/src/sim/sim.hpp"

#include "radio/sim/pcap.hpp"
#include "bindings/node/src/radio/enums.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantri_node::bindings::sim {
namespace {

using radio::sim::IrqFault;
using radio::sim::Packet;
using radio::sim::Variant;
using radio::sim::VirtualAir;
using radio::sim::VirtualRadio;
using Bytes = std::span<const std::uint8_t>;

// Virtual time crosses as a number of microseconds: whole, not negative, and
// exact (at most 2^53).
constexpr double kLatestTime = 9007199254740992.0;

Outcome<std::uint64_t> microseconds(double us) {
  // Negated so that NaN, which fails every comparison, is refused as well; infinity fails the
  // upper bound.
  if (!(us >= 0) || us > kLatestTime) {
    std::array<char, 32> text{};
    // The shortest text that reads back as the same double takes at most 24 characters, so the
    // buffer cannot run out and the error code goes unread.
    const auto end = std::to_chars(text.data(), text.data() + text.size(), us).ptr;
    return refuse("microseconds must be a number from 0 to 2^53, not " + std::string(text.data(), end));
  }
  // Drops a fraction, so 1.9 becomes 1. The bounds must come first, as converting a double that
  // the integer cannot hold is undefined.
  return static_cast<std::uint64_t>(us);
}

// A packet as scripts write it: `bits` is any byte view.
struct PacketArg {
  double time = 0;
  // Optional, like the fields below, so that view_of can tell an absent value from a zero and name
  // it.
  std::optional<std::uint32_t> frequency;
  std::optional<radio::DataRate> data_rate;
  std::optional<std::uint32_t> bit_length;
  std::optional<Bytes> bits;
};

// The view's bits are the argument's.
Outcome<radio::sim::pcap::PacketView> view_of(const PacketArg& arg) {
  // Names the first absent field in this order: without frequency and bits, the refusal says
  // frequency. The dereferences below depend on this check.
  const char* missing = !arg.frequency ? "frequency" : !arg.data_rate ? "dataRate" : !arg.bit_length ? "bitLength"
                        : !arg.bits    ? "bits"
                                       : nullptr;
  if (missing) return refuse(std::string(missing) + " is missing");
  // The view holds 16 bits, and the cast below would turn 65538 into 2.
  if (*arg.frequency > 0xFFFF) return refuse("frequency " + std::to_string(*arg.frequency) + " MHz is out of range");
  // The length may end inside a byte: 2 bytes allow 0 to 16 bits, and 17 is refused.
  if (*arg.bit_length > arg.bits->size() * 8) {
    return refuse("bitLength " + std::to_string(*arg.bit_length) + " is more than the " +
                  std::to_string(arg.bits->size() * 8) + " bits given");
  }
  auto time = microseconds(arg.time);
  if (!time) return std::move(time).refusal();
  return radio::sim::pcap::PacketView{*time, static_cast<std::uint16_t>(*arg.frequency), *arg.data_rate, *arg.bits,
                                    *arg.bit_length};
}

// `new VirtualRadio({ variant })`: 'current' (the default) or 'older'.
struct RadioOptions {
  std::optional<std::string> variant;
};

// An absent options object and an absent variant both give the default. The match is exact, so
// 'Older' is refused.
Outcome<Variant> radio_variant(std::optional<RadioOptions> options) {
  if (!options || !options->variant || *options->variant == "current") return Variant::Current;
  if (*options->variant == "older") return Variant::Older;
  return refuse("variant must be 'current' or 'older', not '" + *options->variant + "'");
}

// Gives the same words that radio_variant accepts, so the two must change together.
const char* variant_name(VirtualRadio& radio) { return radio.variant() == Variant::Older ? "older" : "current"; }

Outcome<void> unplug(VirtualRadio& radio, std::optional<double> miso) {
  const double level = miso.value_or(0xFF);
  // Compared as a double, before the cast: 254.5 or NaN is refused here rather than cut to a byte.
  if (level != 0xFF && level != 0) return refuse("an unplugged chip's MISO reads 0xFF (floating high) or 0x00 (pulled low)");
  return radio.unplug(static_cast<std::uint8_t>(level));
}

// What the chip clocks out: a new Buffer, or written into `into` (which is
// handed back) at no cost beyond the crossing.
Outcome<std::variant<std::vector<std::uint8_t>, binding::WritableBuffer>> transfer(
    VirtualRadio& radio, Bytes in, std::optional<binding::WritableBuffer> into) {
  using Clocked = std::variant<std::vector<std::uint8_t>, binding::WritableBuffer>;
  if (!into) {
    // One byte comes out for each that goes in, so the new buffer takes the input's size.
    std::vector<std::uint8_t> out(in.size());
    auto done = radio.transfer(in, out);
    if (!done) return std::move(done).refusal();
    return Clocked(std::in_place_index<0>, std::move(out));
  }
  const std::span<std::uint8_t> out = into->bytes;
  // The chip reads what goes in as it writes what comes out: bytes that are
  // both are taken first.
  const auto* in_end = in.data() + in.size();
  const auto* out_end = out.data() + out.size();
  // Two ranges overlap when each starts before the other ends. Input in bytes 0 to 3 and output in
  // bytes 4 to 7 of one buffer only touch, and need no copy.
  const bool overlap = !in.empty() && !out.empty() && in.data() < out_end && out.data() < in_end;
  // Declared outside the condition so that the span over it stays valid during the call; it is
  // filled only on overlap.
  std::vector<std::uint8_t> copy;
  if (overlap) copy.assign(in.begin(), in.end());
  auto done = radio.transfer(overlap ? Bytes(copy) : in, out);
  if (!done) return std::move(done).refusal();
  return Clocked(std::in_place_index<1>, *into);
}

// Every method that moves time, as scripts call it: the number checked,
// and the total too, so that the virtual time stays exact.
template <auto Advance, class R>
auto timed(R& record, double us) -> Outcome<decltype((record.*Advance)(0))> {
  auto n = microseconds(us);
  if (!n) return std::move(n).refusal();
  // Compares with the time left: at 2^53 - 5, a step of 5 passes and 6 is refused. The subtraction
  // is unsigned, so it counts on the record's time not being past 2^53 already.
  if (*n > static_cast<std::uint64_t>(kLatestTime) - record.time()) {
    return refuse("microseconds must be a number from 0 to 2^53, and " + std::to_string(record.time()) + " + " +
                  std::to_string(*n) + " is past 2^53");
  }
  // The call inside decltype is never run; it only yields the return type. A void method has no
  // value to put in the Outcome, hence the separate branch.
  if constexpr (std::is_void_v<decltype((record.*Advance)(0))>) {
    (record.*Advance)(*n);
    return {};
  } else {
    return (record.*Advance)(*n);
  }
}

// A violation as scripts see it: the rule by its name.
struct ViolationView {
  std::uint64_t time = 0;
  const char* rule = "";
  std::string message;
};

// A snapshot in the radio's order with the messages copied, so clearing the radio's list later
// leaves it intact.
std::vector<ViolationView> violations(VirtualRadio& radio) {
  std::vector<ViolationView> out;
  out.reserve(radio.violations().size());
  for (const auto& v : radio.violations()) out.push_back({v.time, radio::sim::rule_name(v.rule), v.message});
  return out;
}

// Moves on whenever what `sent` holds changes; the script keeps the array it
// made while this stays.
double sent_version(VirtualRadio& radio) { return static_cast<double>(radio.sent().version()); }

// Copies the packets and leaves the history in place.
std::vector<Packet> sent(VirtualRadio& radio) {
  const auto& history = radio.sent();
  std::vector<Packet> out;
  out.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) out.push_back(history[i]);
  return out;
}

// A number as a script prints it, for a refusal.
std::string shown(double v) {
  // to_chars would write nan and inf, which is not how scripts spell them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  std::array<char, 32> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), v).ptr;
  return std::string(text.data(), end);
}

// A whole number in 32 bits, or the refusal that names the option and its
// range: the u32 conversion would wrap it into another.
Outcome<std::uint32_t> whole_u32(double v, const char* name) {
  // NaN fails the negated range test, and trunc catches fractions such as 1.5. 4294967295 passes;
  // 4294967296, which would wrap to 0, does not.
  if (!(v >= 0 && v <= 4294967295.0) || std::trunc(v) != v) {
    return refuse(std::string(name) + " " + shown(v) + " is outside 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t sent_capacity(VirtualRadio& radio) { return static_cast<std::uint32_t>(radio.sent().capacity()); }
// Takes a double so that whole_u32 sees the script's number before any narrowing.
Outcome<void> set_sent_capacity(VirtualRadio& radio, double capacity) {
  auto n = whole_u32(capacity, "sentCapacity");
  if (!n) return std::move(n).refusal();
  radio.set_sent_capacity(*n);
  return {};
}
std::uint32_t radio_count(VirtualAir& air) { return static_cast<std::uint32_t>(air.radio_count()); }
// Checked like sentCapacity: -1 is refused instead of seeding with 4294967295.
Outcome<void> seed(VirtualAir& air, double value) {
  auto n = whole_u32(value, "seed");
  if (!n) return std::move(n).refusal();
  air.seed(*n);
  return {};
}

Outcome<void> inject(VirtualAir& air, const PacketArg& arg) {
  auto view = view_of(arg);
  if (!view) return std::move(view).refusal();
  // The view only borrows the script's bytes, so the packet gets its own copy, including any bytes
  // beyond bit_length.
  Packet p{view->time, view->frequency, view->data_rate, std::vector<std::uint8_t>(view->bits.begin(), view->bits.end()),
           view->bit_length};
  return air.inject(p);
}

Outcome<std::vector<std::uint8_t>> to_pcap(const binding::List<PacketArg, radio::sim::pcap::kMaxPackets>& args) {
  // These borrow from `args`, which outlives them.
  std::vector<radio::sim::pcap::PacketView> views;
  views.reserve(args.size());
  for (const PacketArg& a : args) {
    auto view = view_of(a);
    // One bad packet refuses the whole export.
    if (!view) return std::move(view).refusal();
    views.push_back(*view);
  }
  return radio::sim::pcap::to_pcap(std::span<const radio::sim::pcap::PacketView>(views));
}

}  // namespace
}  // namespace vantri_node::bindings::sim

namespace vantri_node::binding {

using vantri_node::bindings::sim::PacketArg;
using vantri_node::bindings::sim::ViolationView;
using vantri_node::radio::sim::Packet;

// The names are those PacketArg reads, so a packet taken from `sent` has the shape that inject and
// toPcap expect.
template <>
inline constexpr auto fields_of<Packet> = field_list(
    field<&Packet::time>("time"), field<&Packet::frequency>("frequency"), field<&Packet::data_rate>("dataRate"),
    field<&Packet::bits>("bits"), field<&Packet::bit_length>("bitLength"));

template <>
inline constexpr auto fields_of<ViolationView> = field_list(
    field<&ViolationView::time>("time"), field<&ViolationView::rule>("rule"), field<&ViolationView::message>("message"));

template <>
inline constexpr auto fields_of<vantri_node::bindings::sim::RadioOptions> =
    field_list(field<&vantri_node::bindings::sim::RadioOptions::variant>("variant"));
template <>
inline constexpr bool strict_fields<vantri_node::bindings::sim::RadioOptions> = true;

// The IRQ line's fault as scripts name it: null, 'dead' or 'stuck'.
inline constexpr ScriptNames<radio::sim::IrqFault, 3> kIrqFaultNames{
    "irqFault",
    {{{radio::sim::IrqFault::None, nullptr}, {radio::sim::IrqFault::Dead, "dead"}, {radio::sim::IrqFault::Stuck, "stuck"}}}};
// Has to precede kRadio, whose irqFault accessor uses this type: a specialization must be declared
// before its first use.
template <>
struct Param<radio::sim::IrqFault> : NamedEnum<kIrqFaultNames> {};

// view_of repeats four of these names in its refusals; rename them in both places.
template <>
inline constexpr auto fields_of<PacketArg> = field_list(
    field<&PacketArg::time>("time"), field<&PacketArg::frequency>("frequency"),
    field<&PacketArg::data_rate>("dataRate"), field<&PacketArg::bit_length>("bitLength"),
    field<&PacketArg::bits>("bits"));

}  // namespace vantri_node::binding

namespace vantri_node::bindings::sim {

using namespace binding;

namespace {

using R = VirtualRadio;
using A = VirtualAir;

// Members are bound directly where no check or reshaping is wanted here. A new method that moves
// time belongs behind `timed`, or the total could pass 2^53.
constexpr PropertyEntry kRadio[] = {
    method<&timed<&R::advance, R>>("advance"),
    method<&timed<&R::advance_until_irq, R>>("advanceUntilIrq"),
    getter<&R::ce>("ce"),
    method<&R::clear_sent>("clearSent"),
    method<&R::brown_out>("brownOut"),
    method<&R::clear_violations>("clearViolations"),
    constructor<VirtualRadio, &radio_variant>(),
    getter<&R::irq>("irq"),
    accessor<&R::irq_fault, &R::set_irq_fault>("irqFault"),
    method<&R::plug_in>("plugIn"),
    getter<&R::plugged>("plugged"),
    getter<&sent>("sent"),
    accessor<&sent_capacity, &set_sent_capacity>("sentCapacity"),
    getter<&sent_version>("sentVersion"),
    method<&R::set_ce>("setCE"),
    method<&R::take_sent>("takeSent"),
    getter<&R::time>("time"),
    method<&transfer>("transfer"),
    method<&unplug>("unplug"),
    getter<&variant_name>("variant"),
    getter<&violations>("violations"),
};

// The three rates go straight to the air, with no range check added on the way.
constexpr PropertyEntry kAir[] = {
    method<&timed<&A::advance, A>>("advance"),
    method<&A::attach>("attach"),
    accessor<&A::bit_error_rate, &A::set_bit_error_rate>("bitErrorRate"),
    constructor<VirtualAir>(),
    method<&A::detach>("detach"),
    method<&inject>("inject"),
    accessor<&A::loss_rate, &A::set_loss_rate>("lossRate"),
    getter<&radio_count>("radioCount"),
    method<&seed>("seed"),
    method<&A::set_link_loss_rate>("setLinkLossRate"),
    getter<&A::time>("time"),
};

}  // namespace

// constinit demands initialization at compile time, so code that runs during static initialization
// elsewhere can already read these entries.
constinit const ClassEntry kVirtualRadioClass{info_of<VirtualRadio>(), kRadio};
constinit const ClassEntry kVirtualAirClass{info_of<VirtualAir>(), kAir};
constinit const ExportEntry kToPcapExport = function_export<&to_pcap>("toPcap", "to_pcap");

}  // namespace vantri_node::bindings::sim
