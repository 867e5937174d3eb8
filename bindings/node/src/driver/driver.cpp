#include "bindings/node/src/driver/driver.hpp"

#include "bindings/node/src/driver/host.hpp"
#include "bindings/node/src/registers/fields.hpp"
#include "bindings/node/src/sim/sim.hpp"
#include "radio/virtual_transport.hpp"

#include <memory>

namespace vantri_node::bindings::driver {

namespace drv = radio::driver;
using radio::sim::VirtualRadio;

// A script object kept alive from native code for as long as the holder
// lives: the driver uses its record between calls.
template <class R>
class Held {
 public:
  Held(napi_env env, napi_ref ref, R* record) noexcept : env_(env), ref_(ref), record_(record) {}
  Held(Held&& other) noexcept
      : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)), record_(other.record_) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  }
  R& get() const noexcept { return *record_; }

 private:
  napi_env env_;
  napi_ref ref_;
  R* record_;
};

class VirtualHost final : public Host {
 public:
  explicit VirtualHost(Held<VirtualRadio>&& radio)
      : radio_(std::move(radio)), transport_(radio_.get()), driver_(transport_) {
    transport_.serve(&driver_);
  }
  drv::Driver& driver() noexcept override { return driver_; }
  Outcome<std::optional<drv::Wait>> run() override {
    auto done = transport_.run(driver_);
    if (!done) return std::move(done).refusal();
    return std::optional<drv::Wait>();
  }
  bool idle(std::uint64_t us) override {
    transport_.wait(drv::Wait{transport_.now() + us, false});
    return true;
  }
  std::uint64_t transactions() const noexcept override { return transport_.transactions(); }

 private:
  Held<VirtualRadio> radio_;
  drv::VirtualTransport transport_;
  drv::Driver driver_;
};

// The record behind a script `Radio`: empty until a transport is attached,
// and again once closed.
struct RadioCore {
  std::unique_ptr<Host> host;
};

}  // namespace vantri_node::bindings::driver

namespace vantri_node::binding {

using vantri_node::bindings::driver::Held;
using vantri_node::bindings::driver::RadioCore;
namespace drv = vantri_node::radio::driver;

template <>
struct ScriptClass<RadioCore> {
  static constexpr ClassInfo info = class_info<RadioCore>("RadioCore", "vantri_node::bindings::driver::RadioCore");
};

template <class R>
struct Param<Held<R>> {
  static Result<Held<R>> read(napi_env env, napi_value v) {
    auto record = Param<R>::read(env, v);
    if (!record) [[unlikely]] return std::move(record).error();
    napi_ref ref = nullptr;
    if (const napi_status s = napi_create_reference(env, v, 1, &ref); s != napi_ok) [[unlikely]] {
      return Error(s, "Failed to create reference");
    }
    return Held<R>(env, ref, *record);
  }
};

template <>
struct Param<drv::Payload> {
  static Result<drv::Payload> read(napi_env env, napi_value v) {
    auto bytes = from_script_bytes(env, v);
    if (!bytes) [[unlikely]] return std::move(bytes).error();
    auto p = drv::Payload::of(*bytes);
    if (!p) [[unlikely]] return detail::refusal_error(p.refusal());
    return *p;
  }
};

template <>
inline constexpr auto fields_of<drv::SendOptions> = field_list(
    field<&drv::SendOptions::no_ack>("noAck"), field<&drv::SendOptions::count_retransmits>("retransmits"));
template <>
inline constexpr auto fields_of<drv::ChannelFrame> =
    field_list(field<&drv::ChannelFrame::rf_channel>("rfChannel"), field<&drv::ChannelFrame::frame>("frame"));
template <>
inline constexpr auto fields_of<drv::Wait> = field_list(field<&drv::Wait::until>("until"), field<&drv::Wait::irq>("irq"));
template <>
inline constexpr auto fields_of<drv::Received> =
    field_list(field<&drv::Received::pipe>("pipe"), field<&drv::Received::payload>("payload"));
template <>
inline constexpr auto fields_of<drv::SendResult> = field_list(
    field<&drv::SendResult::acked>("acked"), field<&drv::SendResult::retransmits>("retransmits"),
    field<&drv::SendResult::ack_payload>("ackPayload"));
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

}  // namespace vantri_node::binding

namespace vantri_node::bindings::driver {
namespace {

namespace regs = radio::registers;
using Bytes = std::span<const std::uint8_t>;

[[gnu::cold]] Refusal closed() { return refuse("the radio is closed"); }

// The driver of an open radio, or the refusal every call of a closed one gets.
Outcome<drv::Driver*> open_driver(RadioCore& core) {
  if (!core.host) return closed();
  return &core.host->driver();
}

// Runs a driver call on an open radio: `call(driver)` gives its Outcome.
template <class F>
auto with_driver(RadioCore& core, F&& call) -> decltype(call(std::declval<drv::Driver&>())) {
  auto d = open_driver(core);
  if (!d) return std::move(d).refusal();
  return call(**d);
}

Outcome<void> attach_virtual(RadioCore& core, Held<VirtualRadio>& radio) {
  if (core.host) return refuse("the radio already has a transport");
  core.host = std::make_unique<VirtualHost>(std::move(radio));
  return {};
}

Outcome<void> begin(RadioCore& core, const regs::RegisterImages& images) {
  return with_driver(core, [&](drv::Driver& d) -> Outcome<void> {
    auto settings = regs::settings_from_registers(images);
    if (!settings) return std::move(settings).refusal();
    return d.begin(*settings);
  });
}

Outcome<void> configure(RadioCore& core, const regs::RegisterImages& images) {
  return with_driver(core, [&](drv::Driver& d) -> Outcome<void> {
    auto settings = regs::settings_from_registers(images);
    if (!settings) return std::move(settings).refusal();
    return d.configure(*settings);
  });
}

Outcome<void> send(RadioCore& core, Bytes payload, std::optional<drv::SendOptions> options) {
  return with_driver(core, [&](drv::Driver& d) { return d.send(payload, options.value_or(drv::SendOptions{})); });
}

// The longest lists the driver takes: a batch it keeps whole while it sends
// (payloads or frames), and each RF channel once per scan pass.
constexpr std::size_t kMaxBatch = std::size_t{1} << 16;
constexpr std::size_t kMaxScanChannels = 126;

Outcome<void> send_many(RadioCore& core, const binding::List<drv::Payload, kMaxBatch>& payloads) {
  return with_driver(core, [&](drv::Driver& d) { return d.send_many(payloads); });
}

Outcome<void> scan(RadioCore& core, const binding::List<std::uint8_t, kMaxScanChannels>& channels,
                   std::uint32_t dwell, std::uint32_t passes) {
  return with_driver(core, [&](drv::Driver& d) { return d.scan(channels, dwell, passes); });
}

Outcome<void> send_frames(RadioCore& core, const binding::List<drv::ChannelFrame, kMaxBatch>& frames) {
  return with_driver(core, [&](drv::Driver& d) { return d.send_frames(frames); });
}

Outcome<void> power_down(RadioCore& core) {
  return with_driver(core, [&](drv::Driver& d) { return d.power_down(); });
}

Outcome<std::optional<drv::Wait>> run(RadioCore& core) {
  if (!core.host) return closed();
  return core.host->run();
}

Outcome<bool> idle(RadioCore& core, double us) {
  if (!core.host) return closed();
  if (!(us >= 0) || us > 9007199254740992.0) return refuse("a wait is a number of microseconds from 0 to 2^53");
  return core.host->idle(static_cast<std::uint64_t>(us));
}

Outcome<void> start_listening(RadioCore& core) {
  return with_driver(core, [&](drv::Driver& d) { return d.start_listening(); });
}

Outcome<void> stop_listening(RadioCore& core) {
  return with_driver(core, [&](drv::Driver& d) { return d.stop_listening(); });
}

Outcome<void> set_ack_payload(RadioCore& core, std::uint8_t pipe, Bytes bytes) {
  return with_driver(core, [&](drv::Driver& d) { return d.set_ack_payload(pipe, bytes); });
}

Outcome<std::optional<drv::Received>> read(RadioCore& core) {
  return with_driver(core, [&](drv::Driver& d) -> Outcome<std::optional<drv::Received>> {
    if (auto served = d.service(); !served) return std::move(served).refusal();
    return d.read();
  });
}

// Packets already in the queue, without asking the chip: what the script
// hands to its listeners after another radio moved the time.
std::optional<drv::Received> take(RadioCore& core) {
  if (!core.host) return std::nullopt;
  return core.host->driver().read();
}

Outcome<bool> listening(const RadioCore& core) {
  if (!core.host) return closed();
  return core.host->driver().listening();
}

Outcome<double> poll_interval(const RadioCore& core) {
  if (!core.host) return closed();
  return static_cast<double>(core.host->driver().poll_interval());
}

Outcome<drv::Stats> stats(const RadioCore& core) {
  if (!core.host) return closed();
  return core.host->driver().stats();
}

Outcome<regs::RegisterImages> images(const RadioCore& core) {
  if (!core.host) return closed();
  return core.host->driver().images();
}

Outcome<drv::SendResult> send_result(const RadioCore& core) {
  if (!core.host) return closed();
  return core.host->driver().send_result();
}

Outcome<drv::StreamResult> stream_result(const RadioCore& core) {
  if (!core.host) return closed();
  return core.host->driver().stream_result();
}

Outcome<std::vector<drv::ChannelHits>> scan_result(const RadioCore& core) {
  if (!core.host) return closed();
  return core.host->driver().scan_result();
}

Outcome<double> transactions(const RadioCore& core) {
  if (!core.host) return closed();
  return static_cast<double>(core.host->transactions());
}

void count_crc_error(RadioCore& core) {
  if (core.host) core.host->driver().count_crc_error();
}

void close(RadioCore& core) {
  if (!core.host) return;
  core.host->driver().halt();
  core.host.reset();
}

}  // namespace

using namespace binding;

namespace {

constexpr PropertyEntry kRadioCore[] = {
    method<&attach_virtual>("attachVirtual"),
    method<&begin>("begin"),
    method<&close>("close"),
    method<&configure>("configure"),
    constructor<RadioCore>(),
    method<&count_crc_error>("countCrcError"),
    method<&idle>("idle"),
    getter<&images>("images"),
    getter<&listening>("listening"),
    getter<&poll_interval>("pollInterval"),
    method<&power_down>("powerDown"),
    method<&read>("read"),
    method<&run>("run"),
    method<&scan>("scan"),
    getter<&scan_result>("scanResult"),
    method<&send>("send"),
    method<&send_frames>("sendFrames"),
    method<&send_many>("sendMany"),
    getter<&send_result>("sendResult"),
    method<&set_ack_payload>("setAckPayload"),
    method<&start_listening>("startListening"),
    getter<&stats>("stats"),
    method<&stop_listening>("stopListening"),
    getter<&stream_result>("streamResult"),
    method<&take>("take"),
    getter<&transactions>("transactions"),
};

}  // namespace

constinit const ClassEntry kRadioCoreClass{info_of<RadioCore>(), kRadioCore};

}  // namespace vantri_node::bindings::driver
