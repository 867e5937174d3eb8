#include "bindings/node/src/driver/linux_host.hpp"

#if defined(__linux__)
#include "radio/driver/linux/linux_transport.hpp"
#include "radio/driver/linux/waiter.hpp"

#include <time.h>

#include <cerrno>
#endif

#include <cstdint>
#include <utility>

namespace vantri_node::bindings::driver {

namespace drv = radio::driver;

#if defined(__linux__)

namespace {

namespace lx = radio::linux;

// Waits this short are slept on the calling thread: a hop through the waiter
// thread and the event loop costs more than the wait.
constexpr std::uint64_t kInlineWait = 20;
// The longest a listening radio with an IRQ line goes without looking at the chip.
constexpr std::uint64_t kWatchLimit = 100'000;

void sleep_until(std::uint64_t until_us) {
  timespec at{static_cast<time_t>(until_us / 1'000'000u), static_cast<long>(until_us % 1'000'000u) * 1000};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Outlives the host: the thread-safe function's queue may still call into
// it after the radio closed, and it is freed by the function's finalizer.
struct Signal {
  napi_threadsafe_function tsfn = nullptr;
  // The number of the last wait armed; the script's thread only.
  std::uint64_t armed = 0;
  bool closed = false;
};

void call_ready(napi_env env, napi_value callback, void* context, void* data) noexcept {
  auto* signal = static_cast<Signal*>(context);
  if (env == nullptr || signal->closed) return;
  // Idle again once the last wait armed is over (not one it replaced): a
  // radio that waits for nothing keeps no event loop alive.
  if (reinterpret_cast<std::uintptr_t>(data) == signal->armed) napi_unref_threadsafe_function(env, signal->tsfn);
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  napi_call_function(env, undefined, callback, 0, nullptr, nullptr);
}

void free_signal(napi_env, void* data, void*) noexcept { delete static_cast<Signal*>(data); }

lx::LineId line_of(const std::string& name, const std::string& chip, std::uint32_t offset) {
  return name.empty() ? lx::LineId{"", chip, offset} : lx::LineId{name, "", 0};
}

class LinuxHost final : public Host {
 public:
  LinuxHost(napi_env env, std::unique_ptr<lx::LinuxTransport> transport, Signal* signal)
      : env_(env), transport_(std::move(transport)), driver_(*transport_), signal_(signal) {}

  ~LinuxHost() override {
    stop();
    if (hooked_) napi_remove_env_cleanup_hook(env_, &LinuxHost::on_teardown, this);
  }

  Outcome<void> start() {
    auto waiter = lx::Waiter::start(transport_->irq_fd(), &LinuxHost::on_ready, signal_);
    if (!waiter) return std::move(waiter).refusal();
    waiter_ = std::move(*waiter);
    // Registered after the thread-safe function, so that it runs before the
    // function's own teardown when the environment ends with the radio open.
    if (napi_add_env_cleanup_hook(env_, &LinuxHost::on_teardown, this) != napi_ok) {
      return refuse("cannot register the radio's cleanup with the environment");
    }
    hooked_ = true;
    return {};
  }

  drv::Driver& driver() noexcept override { return driver_; }

  Outcome<std::optional<drv::Wait>> run() override {
    for (;;) {
      auto s = driver_.step();
      if (!s) return std::move(s).refusal();
      if (s->done) return std::optional<drv::Wait>();
      const drv::Wait w = s->wait;
      if (!w.irq && w.until <= transport_->now() + kInlineWait) {
        sleep_until(w.until);
        continue;
      }
      arm(w);
      return std::optional<drv::Wait>(w);
    }
  }

  Outcome<void> service() override { return driver_.service(); }

  bool idle(std::uint64_t us) override {
    const std::uint64_t until = transport_->now() + us;
    if (us <= kInlineWait) {
      sleep_until(until);
      return true;
    }
    arm(drv::Wait{until, false});
    return false;
  }

  void watch(bool on) override {
    const std::uint64_t poll = driver_.poll_interval();
    // Ending the watch is a wait that is over at once: it lets the loop go.
    if (!on) arm(drv::Wait{0, false});
    // An edge says a packet came; the deadline catches one that came while
    // the driver could not take it (an edge spent on a FIFO it left full).
    else if (poll == 0) arm(drv::Wait{transport_->now() + kWatchLimit, true});
    else arm(drv::Wait{transport_->now() + poll, false});
  }

  std::uint64_t transactions() const noexcept override { return transport_->transactions(); }

 private:
  static void on_ready(void* context, std::uint64_t wait) noexcept {
    napi_call_threadsafe_function(static_cast<Signal*>(context)->tsfn, reinterpret_cast<void*>(static_cast<std::uintptr_t>(wait)),
                                  napi_tsfn_nonblocking);
  }

  static void on_teardown(void* self) noexcept {
    auto* host = static_cast<LinuxHost*>(self);
    host->hooked_ = false;
    host->stop();
  }

  void arm(const drv::Wait& w) {
    napi_ref_threadsafe_function(env_, signal_->tsfn);
    signal_->armed = waiter_->arm(w);
  }

  // The waiter's thread ends before the thread-safe function is let go, so
  // nothing calls it afterwards.
  void stop() noexcept {
    if (signal_ == nullptr) return;
    waiter_.reset();
    signal_->closed = true;
    napi_release_threadsafe_function(std::exchange(signal_, nullptr)->tsfn, napi_tsfn_abort);
  }

  napi_env env_;
  std::unique_ptr<lx::LinuxTransport> transport_;
  drv::Driver driver_;
  Signal* signal_;
  std::unique_ptr<lx::Waiter> waiter_;
  bool hooked_ = false;
};

}  // namespace

Outcome<std::variant<std::unique_ptr<Host>, SystemError>> open_linux_host(const LinuxWiring& wiring,
                                                                          ScriptFunction on_ready) {
  const napi_env env = on_ready.env;
  using Opened = std::variant<std::unique_ptr<Host>, SystemError>;
  lx::LinuxOptions options;
  options.spi = wiring.spi;
  options.speed_hz = wiring.speed_hz;
  options.ce = line_of(wiring.ce_name, wiring.ce_chip, wiring.ce_line);
  if (wiring.irq) options.irq = line_of(wiring.irq_name, wiring.irq_chip, wiring.irq_line);
  auto transport = lx::LinuxTransport::open(options);
  if (!transport) {
    Refusal r = std::move(transport).refusal();
    if (r.code.empty()) return r;
    return Opened(SystemError{std::move(r.code), std::move(r.reason)});
  }

  auto* signal = new Signal;
  napi_value name = nullptr;
  if (napi_create_string_utf8(env, "vantri.radio", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_threadsafe_function(env, on_ready.value, nullptr, name, 0, 1, signal, &free_signal, signal, &call_ready,
                                      &signal->tsfn) != napi_ok) {
    delete signal;
    return refuse("cannot make the radio's thread-safe function");
  }
  if (napi_unref_threadsafe_function(env, signal->tsfn) != napi_ok) {
    napi_release_threadsafe_function(signal->tsfn, napi_tsfn_abort);
    return refuse("cannot make the radio's thread-safe function");
  }
  auto host = std::make_unique<LinuxHost>(env, std::move(*transport), signal);
  if (auto started = host->start(); !started) return std::move(started).refusal();
  return Opened(std::unique_ptr<Host>(std::move(host)));
}

#else

Outcome<std::variant<std::unique_ptr<Host>, SystemError>> open_linux_host(const LinuxWiring&, ScriptFunction) {
#if defined(__APPLE__)
  constexpr const char* kPlatform = "macOS";
#elif defined(_WIN32)
  constexpr const char* kPlatform = "Windows";
#else
  constexpr const char* kPlatform = "this platform";
#endif
  return refuse(std::string("Radio.open drives the transceiver through Linux spidev and the GPIO character device: "
                            "it runs on Linux only, not on ") + kPlatform +
                " (Radio.virtual runs everywhere)");
}

#endif

}  // namespace vantri_node::bindings::driver
