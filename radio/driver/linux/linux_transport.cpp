/*
 * Builds the transport the driver runs on and forwards its calls to the SPI device and GPIO lines.
 * Opening checks the options first, then keeps each resource in a local until all are held, so an
 * early return gives them back through destructors.
 */
#include "radio/driver/linux/linux_transport.hpp"

#include <time.h>

#include <utility>

namespace vantri_node::radio::linux {

std::uint64_t monotonic_us() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so a 32-bit time_t cannot overflow; nanoseconds round down: 2 s
  // and 1999 ns give 2000001.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {
// A path is handed to the kernel as a C string: a NUL inside would open the
// part before it.
Outcome<void> no_nul(const std::string& path, const char* what) {
  const std::size_t at = path.find('\0');
  if (at == std::string::npos) return {};
  return refuse(std::string(what) + " holds a NUL character at " + std::to_string(at) + ": a device path cannot");
}
}  // namespace

Outcome<std::unique_ptr<LinuxTransport>> LinuxTransport::open(const LinuxOptions& options) {
  if (auto ok = no_nul(options.spi, "spi"); !ok) return std::move(ok).refusal();
  // Without an IRQ line the second entry is null and skipped.
  for (const auto& [line, what] : {std::pair{&options.ce, "ce"}, std::pair{options.irq ? &*options.irq : nullptr, "irq"}}) {
    if (line == nullptr) continue;
    if (auto ok = no_nul(line->name, what); !ok) return std::move(ok).refusal();
    if (auto ok = no_nul(line->chip, what); !ok) return std::move(ok).refusal();
  }
  // Only the upper bound is tested here; SpiDevice::open refuses 0.
  if (options.speed_hz > kMaxSpeedHz) {
    return refuse("speedHz " + std::to_string(options.speed_hz) + " is outside 1 to " + std::to_string(kMaxSpeedHz) +
                  ": the chip's SPI takes up to 10 MHz");
  }
  auto spi = SpiDevice::open(options.spi, options.speed_hz);
  if (!spi) return std::move(spi).refusal();
  auto ce = GpioLine::request(options.ce, GpioLine::Mode::Output, false, options.dev_dir.c_str());
  if (!ce) return std::move(ce).refusal();
  std::optional<GpioLine> irq;
  if (options.irq) {
    auto line = GpioLine::request(*options.irq, GpioLine::Mode::FallingEdgeInput, false, options.dev_dir.c_str());
    if (!line) return std::move(line).refusal();
    irq.emplace(std::move(*line));
  }
  // The constructor is private, out of std::make_unique's reach.
  return std::unique_ptr<LinuxTransport>(new LinuxTransport(std::move(*spi), std::move(*ce), std::move(irq)));
}

Outcome<void> LinuxTransport::transfer(std::span<const driver::Transaction> transactions) {
  // Counted before sending, so refused transactions count too. The counter is not atomic:
  // Scheduler reads it under its driver mutex.
  transactions_ += transactions.size();
  return spi_.transfer(transactions);
}

Outcome<void> LinuxTransport::set_ce(bool high) { return ce_.set(high); }

std::uint64_t LinuxTransport::now() const noexcept { return monotonic_us(); }

bool LinuxTransport::has_irq() const noexcept { return irq_.has_value(); }

// With -1, Scheduler and Waiter wait on deadlines alone.
int LinuxTransport::irq_fd() const noexcept { return irq_ ? irq_->fd() : -1; }

}  // namespace vantri_node::radio::linux
