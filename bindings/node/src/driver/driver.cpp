#include "bindings/node/src/driver/driver.hpp"

#include "bindings/node/src/driver/linux_runner.hpp"
#include "bindings/node/src/driver/runner.hpp"
#include "bindings/node/src/radio/config_record.hpp"
#include "bindings/node/src/registers/plain_objects.hpp"
#include "bindings/node/src/sim/sim.hpp"
#include "radio/driver/virtual_transport.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <variant>

namespace vantri_node::bindings::driver {

namespace drv = radio::driver;
using radio::sim::VirtualRadio;
using binding::Retained;

class VirtualRunner final : public RadioRunner {
 public:
  VirtualRunner(Retained<VirtualRadio>&& radio, const drv::ControllerTiming& timing)
      : radio_(std::move(radio)), transport_(radio_.get(), timing), driver_(transport_) {
    transport_.serve(&driver_);
  }
  drv::Driver& driver() noexcept override { return driver_; }
  // Parked: the script resumes the operation once `ready()`; the wait it is
  // handed says nothing more.
  Outcome<std::optional<drv::Wait>> run() override {
    auto ran = transport_.run();
    if (!ran) return std::move(ran).refusal();
    if (*ran == drv::VirtualTransport::Ran::Done) return std::optional<drv::Wait>();
    return std::optional<drv::Wait>(drv::Wait{transport_.now(), true});
  }
  Outcome<void> service() override {
    // The line tells whether anything waits; without it the driver asks.
    if (!radio_.get().irq() && driver_.poll_interval() == 0) return {};
    return driver_.service();
  }
  bool idle(std::uint64_t us) override { return transport_.sleep(us) == drv::VirtualTransport::Ran::Done; }
  void watch(bool on) override { transport_.watch(on); }
  std::uint32_t id() const noexcept override { return transport_.id(); }
  bool ready() const noexcept override { return transport_.ready(); }
  void notify(bool on) noexcept override { transport_.notify(on); }
  void alarm(std::uint64_t at) noexcept override { transport_.alarm(at); }
  std::uint64_t transactions() const noexcept override { return transport_.transactions(); }

 private:
  Retained<VirtualRadio> radio_;
  drv::VirtualTransport transport_;
  drv::Driver driver_;
};

// The record behind a script `Radio`: empty until a transport is attached,
// and again once closed.
struct RadioCore {
  std::unique_ptr<RadioRunner> runner;
};

// How a send's result and a packet cross (drv::packed), read by the entry's
// script once at load.
struct PackedLayout {
  std::int32_t acked = drv::packed::kAcked, retransmits_known = drv::packed::kRetransmitsKnown,
               retransmits_shift = drv::packed::kRetransmitsShift, retransmits_mask = drv::packed::kRetransmitsMask,
               pipe_mask = drv::packed::kPipeMask, length_shift = drv::packed::kLengthShift,
               length_mask = drv::packed::kLengthMask, none = drv::packed::kNone,
               time_at = drv::packed::kTimeAt, news_at = drv::packed::kNewsAt, scratch_size = drv::packed::kScratchSize;
};
constexpr PackedLayout kPackedLayout{};

}  // namespace vantri_node::bindings::driver

namespace vantri_node::binding {

using vantri_node::bindings::driver::RadioCore;
namespace drv = vantri_node::radio::driver;

template <>
struct ScriptClass<RadioCore> {
  static constexpr ClassInfo info = class_info<RadioCore>("RadioCore", "vantri_node::bindings::driver::RadioCore");
};

// A payload, copied from its Buffer and checked for its length.
template <>
struct Param<drv::Payload> : BytesRecord<drv::Payload> {};

template <>
inline constexpr auto fields_of<drv::ChannelFrame> =
    field_list(field<&drv::ChannelFrame::rf_channel>("rfChannel"), field<&drv::ChannelFrame::frame>("frame"));
template <>
inline constexpr auto fields_of<drv::StreamResult> =
    field_list(field<&drv::StreamResult::sent>("sent"), field<&drv::StreamResult::acked>("acked"),
               field<&drv::StreamResult::lost>("lost"));
template <>
inline constexpr auto fields_of<drv::ChannelHits> =
    field_list(field<&drv::ChannelHits::channel>("channel"), field<&drv::ChannelHits::hits>("hits"));
template <>
inline constexpr auto fields_of<drv::Stats> = field_list(
    field<&drv::Stats::sent>("sent"), field<&drv::Stats::acked>("acked"), field<&drv::Stats::lost>("lost"),
    field<&drv::Stats::retransmits>("retransmits"), field<&drv::Stats::received>("received"),
    field<&drv::Stats::oversized>("oversized"), field<&drv::Stats::crc_errors>("crcErrors"));
template <>
inline constexpr auto fields_of<bindings::driver::PackedLayout> = field_list(
    field<&bindings::driver::PackedLayout::acked>("acked"),
    field<&bindings::driver::PackedLayout::retransmits_known>("retransmitsKnown"),
    field<&bindings::driver::PackedLayout::retransmits_shift>("retransmitsShift"),
    field<&bindings::driver::PackedLayout::retransmits_mask>("retransmitsMask"),
    field<&bindings::driver::PackedLayout::pipe_mask>("pipeMask"),
    field<&bindings::driver::PackedLayout::length_shift>("lengthShift"),
    field<&bindings::driver::PackedLayout::length_mask>("lengthMask"),
    field<&bindings::driver::PackedLayout::none>("none"), field<&bindings::driver::PackedLayout::time_at>("timeAt"),
    field<&bindings::driver::PackedLayout::news_at>("newsAt"),
    field<&bindings::driver::PackedLayout::scratch_size>("scratchSize"));

}  // namespace vantri_node::binding

namespace vantri_node::bindings::driver {
namespace {

namespace regs = radio::registers;
using binding::WritableBuffer;
using Bytes = std::span<const std::uint8_t>;

[[gnu::cold]] Refusal closed() { return refuse("RadioClosed", "the radio is closed"); }

// The driver of an open radio, or the refusal every call of a closed one gets.
Outcome<drv::Driver*> open_driver(RadioCore& core) {
  if (!core.runner) return closed();
  return &core.runner->driver();
}

// Runs a driver call on an open radio: `call(driver)` gives its Outcome.
template <class F>
auto with_driver(RadioCore& core, F&& call) -> decltype(call(std::declval<drv::Driver&>())) {
  auto d = open_driver(core);
  if (!d) return std::move(d).refusal();
  return call(**d);
}

// Nothing when the radio is open, or what the system refused.
Outcome<std::optional<SystemError>> attach_linux(RadioCore& core, const LinuxWiring& wiring,
                                                 const binding::ScriptFunction& on_ready) {
  if (core.runner) return refuse("the radio already has a transport");
  auto opened = open_linux_runner(wiring, on_ready);
  if (!opened) return std::move(opened).refusal();
  if (auto* failure = std::get_if<SystemError>(&*opened)) return std::optional<SystemError>(std::move(*failure));
  core.runner = std::move(std::get<std::unique_ptr<RadioRunner>>(*opened));
  return std::optional<SystemError>();
}

Outcome<void> watch(RadioCore& core, bool on) {
  if (!core.runner) return closed();
  core.runner->watch(on);
  return {};
}

// With `woken`, the runner's wake-up came (see `RadioRunner::heard`).
Outcome<void> service(RadioCore& core, std::optional<bool> woken) {
  if (!core.runner) return closed();
  return woken.value_or(false) ? core.runner->heard() : core.runner->service();
}

// The controller's timing as `Radio.virtual` checked it: the SPI clock, the
// latency's minimum, median and maximum in µs (all 0: none), and the seed.
Outcome<void> attach_virtual(RadioCore& core, Retained<VirtualRadio>& radio, std::uint32_t speed_hz, double min_us,
                             double median_us, double max_us, double seed) {
  if (core.runner) return refuse("the radio already has a transport");
  // One host a chip: its wake-ups are the host's.
  if (radio.get().host() != nullptr) return refuse("the VirtualRadio is driven by another Radio: close that one first");
  if (speed_hz == 0) return refuse("speedHz must be a whole number of Hz from 1 to 4294967295");
  const auto whole = [](double v) { return v >= 0 && v <= 9007199254740992.0 && std::floor(v) == v; };
  if (!whole(min_us) || !whole(median_us) || !whole(max_us) || !(min_us <= median_us && median_us <= max_us)) {
    return refuse("hostLatency must give whole µs with minUs <= medianUs <= maxUs");
  }
  if (!whole(seed)) return refuse("seed must be a whole number from 0 to 2^53");
  drv::ControllerTiming timing{speed_hz,
                         {static_cast<std::uint64_t>(min_us), static_cast<std::uint64_t>(median_us),
                          static_cast<std::uint64_t>(max_us)},
                         static_cast<std::uint64_t>(seed)};
  core.runner = std::make_unique<VirtualRunner>(std::move(radio), timing);
  return {};
}

// The hosts with something for the script since the last call, by number;
// null when none has (most calls), which makes no array.
std::optional<std::vector<std::uint32_t>> take_news() {
  if (!drv::VirtualTransport::has_news()) return std::nullopt;
  return drv::VirtualTransport::take_news();
}

Outcome<double> host_id(const RadioCore& core) {
  if (!core.runner) return closed();
  return static_cast<double>(core.runner->id());
}

bool ready(const RadioCore& core) { return core.runner && core.runner->ready(); }

void notify(RadioCore& core, bool on) {
  if (core.runner) core.runner->notify(on);
}

Outcome<void> wake_at(RadioCore& core, double us) {
  if (!core.runner) return closed();
  if (!(us >= 0) || us > 9007199254740992.0) return refuse("a time is a number of microseconds from 0 to 2^53");
  core.runner->alarm(static_cast<std::uint64_t>(us));
  return {};
}

// What starting an operation gives the script: null when the runner ran it
// to its end, or true when it waits (then `run` again once the host says).
// The wait's time and line stay with the runner, whose host does the wait: an
// object made for them would cost a virtual step as much as the step itself.
using Started = Outcome<std::optional<bool>>;

Started waits(Outcome<std::optional<drv::Wait>> ran) {
  if (!ran) return std::move(ran).refusal();
  return ran->has_value() ? std::optional<bool>(true) : std::optional<bool>();
}

// Starts an operation with `start(driver)` and runs it as far as the runner can.
template <class F>
Started start_and_run(RadioCore& core, F&& start) {
  auto d = open_driver(core);
  if (!d) return std::move(d).refusal();
  if (auto started = start(**d); !started) return std::move(started).refusal();
  return waits(core.runner->run());
}

// The settings of a RadioConfig's record, read on a copy: address reads go
// through the record's scratch, and reading changes nothing.
regs::Settings settings_of(const binding::ConfigArg& cfg) noexcept {
  vantri_node::radio::config::RadioConfig copy = *cfg.record;
  return regs::settings_of(copy);
}

Started begin(RadioCore& core, const binding::ConfigArg& cfg) {
  return start_and_run(core, [&](drv::Driver& d) { return d.begin(settings_of(cfg)); });
}

Started configure(RadioCore& core, const binding::ConfigArg& cfg) {
  return start_and_run(core, [&](drv::Driver& d) { return d.configure(settings_of(cfg)); });
}

// The last send's result as one number (drv::packed), the ACK payload's
// bytes in `scratch`; a length of 0 is no ACK payload.
std::uint32_t packed_send_result(const drv::SendResult& r, std::span<std::uint8_t> scratch) noexcept {
  namespace pk = drv::packed;
  std::uint32_t packed = (r.acked ? pk::kAcked : 0u) |
                         (r.retransmits ? pk::kRetransmitsKnown | (std::uint32_t{*r.retransmits} << pk::kRetransmitsShift)
                                        : 0u);
  if (r.ack_payload) {
    std::copy_n(r.ack_payload->bytes.begin(), r.ack_payload->length, scratch.begin());
    packed |= std::uint32_t{r.ack_payload->length} << pk::kLengthShift;
  }
  return packed;
}

// Whether `takeNews` has anything, in the scratch of a call that may have
// moved virtual time: the script asks for the news only then.
void tell_news(WritableBuffer scratch) noexcept {
  if (scratch.bytes.size() > drv::packed::kNewsAt) scratch.bytes[drv::packed::kNewsAt] = drv::VirtualTransport::has_news();
}

// A send ends in one crossing when the runner can run it through: its result,
// packed, or else true: it waits (and `sendResult` once it is over).
Outcome<std::variant<std::uint32_t, bool>> send(RadioCore& core, Bytes payload, bool no_ack,
                                                     bool count_retransmits, WritableBuffer scratch) {
  if (scratch.bytes.size() < regs::kMaxPayload) return refuse("scratch of fewer than 32 bytes");
  auto wait = start_and_run(core, [&](drv::Driver& d) {
    return d.send(payload, drv::SendOptions{.no_ack = no_ack, .count_retransmits = count_retransmits});
  });
  if (!wait) return std::move(wait).refusal();
  tell_news(scratch);
  using Sent = std::variant<std::uint32_t, bool>;
  if (*wait) return Sent(std::in_place_index<1>, true);
  return Sent(std::in_place_index<0>, packed_send_result(core.runner->driver().send_result(), scratch.bytes));
}

// The longest lists the driver takes: a batch it keeps whole while it sends
// (payloads or frames), and each RF channel once per scan pass.
constexpr std::size_t kMaxBatch = std::size_t{1} << 16;
constexpr std::size_t kMaxScanChannels = 126;

Started send_many(RadioCore& core, const binding::List<drv::Payload, kMaxBatch>& payloads) {
  return start_and_run(core, [&](drv::Driver& d) {
    auto started = d.send_many(payloads);
    if (started) core.runner->stream_next();
    return started;
  });
}

Started scan(RadioCore& core, const binding::List<std::uint8_t, kMaxScanChannels>& channels, std::uint32_t dwell,
             std::uint32_t passes) {
  return start_and_run(core, [&](drv::Driver& d) { return d.scan(channels, dwell, passes); });
}

Started send_frames(RadioCore& core, const binding::List<drv::ChannelFrame, kMaxBatch>& frames) {
  return start_and_run(core, [&](drv::Driver& d) { return d.send_frames(frames); });
}

Started power_down(RadioCore& core) {
  return start_and_run(core, [&](drv::Driver& d) { return d.power_down(); });
}

Started run(RadioCore& core) {
  if (!core.runner) return closed();
  return waits(core.runner->run());
}

Outcome<std::uint32_t> send_result(const RadioCore& core, WritableBuffer scratch) {
  if (!core.runner) return closed();
  if (scratch.bytes.size() < regs::kMaxPayload) return refuse("scratch of fewer than 32 bytes");
  return packed_send_result(core.runner->driver().send_result(), scratch.bytes);
}

// A packet as one number (drv::packed: the pipe and the length), its
// payload at the start of `scratch` and the time it was taken after it.
constexpr std::size_t kPacketScratch = drv::packed::kScratchSize;

std::int32_t packet_into(std::optional<drv::Received> r, WritableBuffer scratch) {
  if (!r) return drv::packed::kNone;
  std::copy_n(r->payload.bytes.begin(), r->payload.length, scratch.bytes.begin());
  const auto time = static_cast<double>(r->time);
  std::memcpy(scratch.bytes.data() + drv::packed::kTimeAt, &time, sizeof time);
  return static_cast<std::int32_t>(r->pipe | (r->payload.length << drv::packed::kLengthShift));
}

Outcome<bool> idle(RadioCore& core, double us) {
  if (!core.runner) return closed();
  if (!(us >= 0) || us > 9007199254740992.0) return refuse("a wait is a number of microseconds from 0 to 2^53");
  return core.runner->idle(static_cast<std::uint64_t>(us));
}

// With `watch`, the runner's watch for packets starts too (a virtual
// runner's script does not keep it apart).
Outcome<void> start_listening(RadioCore& core, std::optional<bool> watch) {
  auto started = with_driver(core, [&](drv::Driver& d) { return d.start_listening(); });
  if (started && watch.value_or(false)) core.runner->watch(true);
  return started;
}

// With `watch`, the runner's watch ends as listening does.
Outcome<void> stop_listening(RadioCore& core, std::optional<bool> watch) {
  if (!core.runner) return closed();
  if (auto served = core.runner->service(); !served) return served;
  auto stopped = core.runner->driver().stop_listening();
  if (stopped && watch.value_or(false)) core.runner->watch(false);
  return stopped;
}

Outcome<void> set_ack_payload(RadioCore& core, std::uint8_t pipe, Bytes bytes) {
  return with_driver(core, [&](drv::Driver& d) { return d.set_ack_payload(pipe, bytes); });
}

Outcome<std::int32_t> read(RadioCore& core, WritableBuffer scratch) {
  if (!core.runner) return closed();
  if (scratch.bytes.size() < kPacketScratch) return refuse("scratch too small for a packet");
  if (auto served = core.runner->service(); !served) return std::move(served).refusal();
  const std::int32_t packet = packet_into(core.runner->take(), scratch);
  tell_news(scratch);
  return packet;
}

// A packet already in the queue, without asking the chip: what the script
// hands to its listeners after another radio moved the time.
std::int32_t take(RadioCore& core, WritableBuffer scratch) {
  if (!core.runner || scratch.bytes.size() < kPacketScratch) return -1;
  return packet_into(core.runner->take(), scratch);
}

// Packets in the driver's queue, not yet handed out.
double queued(const RadioCore& core) { return core.runner ? static_cast<double>(core.runner->queued()) : 0; }

Outcome<bool> listening(const RadioCore& core) {
  if (!core.runner) return closed();
  return core.runner->listening();
}

Outcome<double> poll_interval(const RadioCore& core) {
  if (!core.runner) return closed();
  return static_cast<double>(core.runner->driver().poll_interval());
}

Outcome<drv::Stats> stats(const RadioCore& core) {
  if (!core.runner) return closed();
  return core.runner->driver().stats();
}

// A new RadioConfig of what the chip holds, as its registers were read back.
Outcome<vantri_node::radio::config::RadioConfig> config(const RadioCore& core) {
  if (!core.runner) return closed();
  auto settings = regs::settings_from_registers(core.runner->driver().images());
  if (!settings) return std::move(settings).refusal();
  vantri_node::radio::config::RadioConfig cfg;
  regs::apply(*settings, cfg);
  return cfg;
}

Outcome<drv::StreamResult> stream_result(const RadioCore& core) {
  if (!core.runner) return closed();
  return core.runner->driver().stream_result();
}

Outcome<std::vector<drv::ChannelHits>> scan_result(const RadioCore& core) {
  if (!core.runner) return closed();
  return core.runner->driver().scan_result();
}

Outcome<double> now(const RadioCore& core) {
  if (!core.runner) return closed();
  return static_cast<double>(core.runner->driver().now());
}

Outcome<double> transactions(const RadioCore& core) {
  if (!core.runner) return closed();
  return static_cast<double>(core.runner->transactions());
}

Outcome<void> dump_registers(RadioCore& core, WritableBuffer out) {
  return with_driver(core, [&](drv::Driver& d) { return d.dump_registers(out.bytes); });
}

Outcome<void> abort(RadioCore& core) {
  return with_driver(core, [&](drv::Driver& d) { return d.abort(); });
}

// What ended listening on a host that serves listeners itself, thrown once.
Outcome<void> listen_failure(RadioCore& core) {
  if (!core.runner) return {};
  if (auto failure = core.runner->take_listen_failure()) return std::move(*failure);
  return {};
}

void count_crc_error(RadioCore& core) {
  if (core.runner) core.runner->driver().count_crc_error();
}

void close(RadioCore& core) {
  if (!core.runner) return;
  core.runner->driver().halt();
  core.runner.reset();
}

}  // namespace

using namespace binding;

namespace {

constexpr PropertyEntry kRadioCore[] = {
    method<&abort>("abort"),
    method<&attach_linux>("attachLinux"),
    method<&attach_virtual>("attachVirtual"),
    method<&begin>("begin"),
    method<&close>("close"),
    getter<&config>("config"),
    method<&configure>("configure"),
    constructor<RadioCore>(),
    method<&count_crc_error>("countCrcError"),
    method<&dump_registers>("dumpRegisters"),
    getter<&host_id>("hostId"),
    method<&idle>("idle"),
    method<&listen_failure>("listenFailure"),
    getter<&listening>("listening"),
    getter<&now>("now"),
    getter<&poll_interval>("pollInterval"),
    method<&notify>("notify"),
    method<&power_down>("powerDown"),
    getter<&queued>("queued"),
    method<&read>("read"),
    getter<&ready>("ready"),
    method<&run>("run"),
    method<&scan>("scan"),
    getter<&scan_result>("scanResult"),
    method<&send>("send"),
    method<&send_frames>("sendFrames"),
    method<&send_many>("sendMany"),
    method<&send_result>("sendResult"),
    method<&service>("service"),
    method<&set_ack_payload>("setAckPayload"),
    method<&start_listening>("startListening"),
    getter<&stats>("stats"),
    method<&stop_listening>("stopListening"),
    getter<&stream_result>("streamResult"),
    method<&take>("take"),
    getter<&transactions>("transactions"),
    method<&wake_at>("wakeAt"),
    method<&watch>("watch"),
};

}  // namespace

constinit const ClassEntry kRadioCoreClass{info_of<RadioCore>(), kRadioCore};
constinit const ExportEntry kTakeNewsExport = function_export<&take_news>("takeNews", "take_news");
constinit const ExportEntry kPackedLayoutExport = constant_export<kPackedLayout>("packedLayout");

}  // namespace vantri_node::bindings::driver
