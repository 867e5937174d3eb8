#include "radio/driver/virtual_transport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace vantri_node::radio::driver {

namespace {

// Every virtual transport of this thread (a script environment's thread), so
// that a host can tell whether another of its air waits to be resumed.
thread_local std::vector<VirtualTransport*> g_transports;
thread_local std::vector<VirtualTransport*> g_news;
thread_local std::uint32_t g_next_id = 1;
// A listening host queued packets that the script has not heard of yet.
thread_local bool g_packets_told = false;
// How many hosts of this thread have been woken and not yet resumed: when
// none has, no radio needs to look at the others before moving the time.
thread_local std::size_t g_woken = 0;

std::uint64_t splitmix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// In (0, 1).
double open_unit(std::uint64_t& state) noexcept {
  return (static_cast<double>(splitmix(state) >> 11) + 0.5) * 0x1.0p-53;
}

// Clears a flag when the scope ends, however it ends.
struct Running {
  bool& flag;
  explicit Running(bool& f) noexcept : flag(f) { flag = true; }
  ~Running() { flag = false; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

}  // namespace

VirtualTransport::VirtualTransport(sim::VirtualRadio& radio, ControllerTiming timing)
    : radio_(radio), timing_(timing), id_(g_next_id++), random_(timing.seed) {
  g_transports.push_back(this);
  radio_.set_host(this);
}

VirtualTransport::~VirtualTransport() {
  set_woken(false);
  radio_.disarm_host();
  if (radio_.host() == this) radio_.set_host(nullptr);
  std::erase(g_transports, this);
  std::erase(g_news, this);
}

Outcome<void> VirtualTransport::transfer(std::span<const Transaction> transactions) {
  for (const Transaction& t : transactions) {
    std::array<std::uint8_t, 64> scratch{};
    std::span<std::uint8_t> out = t.rx;
    if (out.empty()) {
      if (t.tx.size() > scratch.size()) return refuse("an SPI transaction of more than 64 bytes");
      out = {scratch.data(), t.tx.size()};
    }
    // STATUS goes out as the command byte goes in; the command acts when
    // chip select rises, the bus time later.
    radio_.select();
    bus_ns_ += t.tx.size() * 8'000'000'000ull / timing_.speed_hz + host_timing::kTransactionOverheadNs;
    if (bus_ns_ >= 1000) {
      radio_.advance(bus_ns_ / 1000);
      bus_ns_ %= 1000;
    }
    auto done = radio_.transfer(t.tx, out);
    if (!done) return done;
    ++transactions_;
  }
  return {};
}

Outcome<void> VirtualTransport::set_ce(bool high) {
  radio_.set_ce(high);
  return {};
}

std::uint64_t VirtualTransport::now() const noexcept { return radio_.time(); }

std::uint64_t VirtualTransport::draw_latency() {
  const Latency& l = timing_.latency;
  if (l.max_us == 0) return 0;
  // Box-Muller: one standard normal from two uniforms.
  const double z = std::sqrt(-2.0 * std::log(open_unit(random_))) * std::cos(6.283185307179586 * open_unit(random_));
  const double spread = static_cast<double>(l.median_us - l.min_us);
  const double sigma = l.median_us > l.min_us && l.max_us > l.median_us
                           ? std::log(static_cast<double>(l.max_us - l.min_us) / spread) / 3.0
                           : 0.0;
  const double us = static_cast<double>(l.min_us) + spread * std::exp(sigma * z);
  return std::clamp(static_cast<std::uint64_t>(std::llround(us)), l.min_us, l.max_us);
}

void VirtualTransport::arm(const Wait& w) {
  const std::uint64_t t = now();
  armed_ = true;
  set_woken(false);
  if (!w.irq && w.until <= t) {
    set_woken(true);
    return;
  }
  const bool inline_sleep = !w.irq && w.until - t <= host_timing::kInlineWait;
  radio_.arm_host(w.until, w.irq, inline_sleep ? 0 : draw_latency());
}

void VirtualTransport::tell() {
  if (told_) return;
  told_ = true;
  g_news.push_back(this);
}

bool VirtualTransport::has_news() noexcept { return !g_news.empty(); }

std::vector<std::uint32_t> VirtualTransport::take_news() {
  std::vector<std::uint32_t> ids;
  ids.reserve(g_news.size());
  for (VirtualTransport* t : g_news) {
    ids.push_back(t->id_ | (t->told_packets_ ? kPacketsNews : 0u) | (t->told_failure_ ? kFailureNews : 0u));
    t->told_ = false;
    t->told_packets_ = false;
    t->told_failure_ = false;
  }
  g_news.clear();
  g_packets_told = false;
  return ids;
}

void VirtualTransport::set_woken(bool on) noexcept {
  if (on == woken_) return;
  woken_ = on;
  if (on) {
    ++g_woken;
  } else {
    --g_woken;
  }
}

bool VirtualTransport::others_woken() const noexcept {
  if (g_woken <= (woken_ ? 1u : 0u)) return false;
  for (const VirtualTransport* t : g_transports) {
    if (t != this && t->woken_ && t->mode_ != Mode::Watch && t->radio_.shares_air(radio_)) return true;
  }
  return false;
}

bool VirtualTransport::others_idle() const noexcept {
  for (const VirtualTransport* t : g_transports) {
    if (t != this && t->mode_ == Mode::Idle && t->radio_.shares_air(radio_)) return true;
  }
  return false;
}

bool VirtualTransport::ready() const noexcept { return woken_ || !armed_ || !others_woken(); }

bool VirtualTransport::woken() {
  if (mode_ != Mode::Watch) {
    set_woken(true);
    if (!running_) tell();
    return true;
  }
  armed_ = false;
  const std::size_t before = driver_ ? driver_->queued() : 0;
  if (driver_ && !driver_->busy() && !driver_->service()) {
    // Listening ended on a failure the driver keeps for the script: it hears
    // of it now, as it would of packets.
    mode_ = Mode::Idle;
    tell();
    told_packets_ = true;
    told_failure_ = true;
    g_packets_told = true;
    return false;
  }
  const bool rang = alarm_ != 0 && now() >= alarm_;
  if (rang) alarm_ = 0;
  if (mode_ == Mode::Watch) arm(watch_wait());
  const bool packets = notify_ && driver_ && driver_->queued() > before;
  if (packets || rang) {
    // The clock stops until the script has heard: packets go to their
    // listeners, and an alarm's owner acts, before time moves on.
    tell();
    told_packets_ = told_packets_ || packets;
    g_packets_told = true;
  }
  return false;
}

Wait VirtualTransport::watch_wait() const noexcept {
  const std::uint64_t limit = now() + host_timing::kWatchLimit;
  return Wait{alarm_ != 0 && alarm_ < limit ? alarm_ : limit, true};
}

void VirtualTransport::alarm(std::uint64_t at) noexcept {
  alarm_ = at;
  if (mode_ == Mode::Watch) arm(watch_wait());
}

void VirtualTransport::watch(bool on) {
  watching_ = on;
  if (on && mode_ == Mode::Idle) {
    mode_ = Mode::Watch;
    arm(watch_wait());
  } else if (!on && mode_ == Mode::Watch) {
    mode_ = Mode::Idle;
    armed_ = false;
    set_woken(false);
    radio_.disarm_host();
  }
}

Outcome<VirtualTransport::Ran> VirtualTransport::go_on(Driver* driver) {
  const Running running(running_);
  const auto finish = [&] {
    mode_ = Mode::Idle;
    armed_ = false;
    set_woken(false);
    if (watching_) watch(true);
  };
  for (;;) {
    if (armed_) {
      if (!woken_) {
        // Packets heard so far reach the script's listeners before time
        // moves on, as the event loop would run them while this host sleeps.
        if (g_packets_told) return Ran::Parked;
        if (std::exchange(first_wait_, false) && others_idle()) return Ran::Parked;
        if (others_woken() || !radio_.run_until_host() || !woken_) return Ran::Parked;
      }
      armed_ = false;
      set_woken(false);
      if (driver == nullptr) {
        finish();
        return Ran::Done;
      }
    }
    if (driver == nullptr) {
      finish();
      return Ran::Done;
    }
    auto s = driver->step();
    if (!s) {
      finish();
      return std::move(s).refusal();
    }
    if (s->done) {
      finish();
      return Ran::Done;
    }
    arm(s->wait);
  }
}

Outcome<VirtualTransport::Ran> VirtualTransport::run() {
  if (mode_ == Mode::Watch || mode_ == Mode::Idle) {
    if (mode_ == Mode::Watch) radio_.disarm_host();
    mode_ = Mode::Operation;
    armed_ = false;
    set_woken(false);
    first_wait_ = true;
  }
  return go_on(mode_ == Mode::Sleep ? nullptr : driver_);
}

VirtualTransport::Ran VirtualTransport::sleep(std::uint64_t us) {
  if (mode_ == Mode::Watch) radio_.disarm_host();
  mode_ = Mode::Sleep;
  first_wait_ = true;
  arm(Wait{now() + us, false});
  auto ran = go_on(nullptr);
  return ran ? *ran : Ran::Done;
}

}  // namespace vantri_node::radio::driver
