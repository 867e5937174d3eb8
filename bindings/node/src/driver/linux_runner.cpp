/*
 * Opens the SPI and GPIO transport, gives it to a scheduler, and carries the end of each scheduler
 * wait back to the script's event loop. Script calls pass straight through the runner to the
 * scheduler, which reports back when a wait is armed or over. The wake-up must exist before the
 * scheduler starts, and the scheduler must stop before the wake-up closes. Elsewhere than on
 * Linux, opening is just a refusal that names the platform.
 */
#include "bindings/node/src/driver/linux_runner.hpp"

#if defined(__linux__)
#include "radio/driver/linux/scheduler.hpp"
#endif

#include <utility>

namespace vantri_node::bindings::driver {

namespace drv = radio::driver;

#if defined(__linux__)

namespace {

namespace lx = radio::linux;

lx::LineId line_of(const std::string& name, const std::string& chip, std::uint32_t offset) {
  // A name wins over chip and offset, which are then dropped: "CE", "gpiochip0", 25 gives {"CE",
  // "", 0}, while an empty name keeps "gpiochip0" and 25.
  return name.empty() ? lx::LineId{"", chip, offset} : lx::LineId{name, "", 0};
}

// The scheduler's waits reach the script through the wake-up, which keeps the
// event loop alive from the moment a wait is armed until the last one armed
// is over: a radio that waits for nothing keeps no loop alive.
class LinuxRunner final : public RadioRunner, lx::Scheduler::Listener {
 public:
  ~LinuxRunner() override { stop(); }

  static Outcome<std::unique_ptr<LinuxRunner>> open(std::unique_ptr<lx::LinuxTransport> transport,
                                                    const binding::ScriptFunction& on_ready) {
    // On the heap first, because the wake-up and the scheduler are both given this object's
    // address; moving the pointer out later leaves it in place.
    std::unique_ptr<LinuxRunner> runner(new LinuxRunner);
    auto wakeup = binding::Wakeup::open(on_ready, "vantri.radio", &LinuxRunner::on_loop, &LinuxRunner::on_teardown,
                                        runner.get());
    if (!wakeup) return refuse("cannot make the radio's thread-safe function");
    runner->wakeup_ = std::move(*wakeup);
    auto scheduler = lx::Scheduler::start(std::move(transport), *runner);
    // Returning here destroys the runner, whose destructor closes the wake-up already opened.
    if (!scheduler) return std::move(scheduler).refusal();
    runner->scheduler_ = std::move(*scheduler);
    return runner;
  }

  drv::Driver& driver() noexcept override { return scheduler_->driver(); }
  Outcome<std::optional<drv::Wait>> run() override { return scheduler_->run(); }
  Outcome<void> service() override { return scheduler_->service(); }
  Outcome<void> heard() override { return scheduler_->service(true); }
  bool listening() override { return scheduler_->listening(); }
  std::size_t queued() override { return scheduler_->queued(); }
  std::optional<drv::Received> take() override { return scheduler_->take(); }
  std::optional<Refusal> take_listen_failure() override { return scheduler_->take_listen_failure(); }
  bool idle(std::uint64_t us) override { return scheduler_->idle(us); }
  void watch(bool on) override { scheduler_->watch(on); }
  std::uint64_t transactions() const noexcept override { return scheduler_->transactions(); }
  void stream_next() noexcept override { scheduler_->stream_next(); }

 private:
  LinuxRunner() = default;

  void armed() noexcept override { wakeup_->ref(); }
  // Only posts the number: the reference is dropped later, in `on_loop`, once it is known whether
  // a newer wait took over.
  void over(std::uint64_t wait) noexcept override { wakeup_->post(wait); }

  static bool on_loop(void* self, std::uint64_t wait) noexcept {
    auto* runner = static_cast<LinuxRunner*>(self);
    // If wait 6 replaced wait 5, the post for 5 keeps the reference and the one for 6 drops it.
    // The null test covers a call made before `open` has stored the scheduler.
    if (runner->scheduler_ && runner->scheduler_->last(wait)) runner->wakeup_->unref();
    return true;
  }
  // The destructor runs `stop` again after this, since both pointers stay set.
  static void on_teardown(void* self) noexcept { static_cast<LinuxRunner*>(self)->stop(); }

  // The waiter's thread ends before the wake-up is let go, so nothing posts
  // to it afterwards.
  void stop() noexcept {
    if (scheduler_) scheduler_->stop();
    if (wakeup_) wakeup_->close();
  }

  std::unique_ptr<binding::Wakeup> wakeup_;
  std::unique_ptr<lx::Scheduler> scheduler_;
};

}  // namespace

Outcome<std::variant<std::unique_ptr<RadioRunner>, SystemError>> open_linux_runner(const LinuxWiring& wiring,
                                                                                   const binding::ScriptFunction& on_ready) {
  using Opened = std::variant<std::unique_ptr<RadioRunner>, SystemError>;
  lx::LinuxOptions options;
  options.spi = wiring.spi;
  options.speed_hz = wiring.speed_hz;
  options.ce = line_of(wiring.ce_name, wiring.ce_chip, wiring.ce_line);
  if (wiring.irq) options.irq = line_of(wiring.irq_name, wiring.irq_chip, wiring.irq_line);
  auto transport = lx::LinuxTransport::open(options);
  if (!transport) {
    Refusal r = std::move(transport).refusal();
    // A code marks what the system refused, returned as a value; without one it is an ordinary
    // refusal. Failures after this point are refusals in either case.
    if (r.code.empty()) return r;
    return Opened(SystemError{std::move(r.code), std::move(r.reason)});
  }
  auto runner = LinuxRunner::open(std::move(*transport), on_ready);
  if (!runner) return std::move(runner).refusal();
  return Opened(std::unique_ptr<RadioRunner>(std::move(*runner)));
}

#else

Outcome<std::variant<std::unique_ptr<RadioRunner>, SystemError>> open_linux_runner(const LinuxWiring&,
                                                                                   const binding::ScriptFunction&) {
#if defined(__APPLE__)
  constexpr const char* kPlatform = "macOS";
#elif defined(_WIN32)
  constexpr const char* kPlatform = "Windows";
#else
  constexpr const char* kPlatform = "this platform";
#endif
  // The `std::string` comes first so that `+` joins text instead of adding two pointers.
  return refuse(std::string("Radio.open drives the transceiver through Linux spidev and the GPIO character device: "
                            "it runs on Linux only, not on ") + kPlatform +
                " (Radio.virtual runs everywhere)");
}

#endif

}  // namespace vantri_node::bindings::driver
