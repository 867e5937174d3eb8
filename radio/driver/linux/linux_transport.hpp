// The driver's transport over Linux: spidev for SPI, the GPIO character
// device for CE and IRQ, CLOCK_MONOTONIC for time.
#pragma once

#include "radio/driver/linux/gpio.hpp"
#include "radio/driver/linux/spidev.hpp"
#include "common/outcome.hpp"
#include "radio/driver/transport.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantri_node::radio::linux {

// The fastest SPI clock the chip takes.
inline constexpr std::uint32_t kMaxSpeedHz = 10'000'000;

struct LinuxOptions {
  std::string spi = "/dev/spidev0.0";
  std::uint32_t speed_hz = 8'000'000;
  LineId ce;
  std::optional<LineId> irq;
  // Where the GPIO chips are looked for.
  std::string dev_dir = "/dev";
};

// Microseconds of CLOCK_MONOTONIC.
std::uint64_t monotonic_us() noexcept;

class LinuxTransport final : public driver::Transport {
 public:
  // SPI first, then CE (requested low), then IRQ; a failure releases what was taken.
  static Outcome<std::unique_ptr<LinuxTransport>> open(const LinuxOptions& options);

  Outcome<void> transfer(std::span<const driver::Transaction> transactions) override;
  Outcome<void> set_ce(bool high) override;
  std::uint64_t now() const noexcept override;
  bool has_irq() const noexcept override;

  // The IRQ line's event descriptor, -1 without one: readable once a falling
  // edge is queued.
  int irq_fd() const noexcept;
  const SpiDevice& spi() const noexcept { return spi_; }
  // SPI transactions since opening.
  std::uint64_t transactions() const noexcept { return transactions_; }

 private:
  LinuxTransport(SpiDevice spi, GpioLine ce, std::optional<GpioLine> irq)
      : spi_(std::move(spi)), ce_(std::move(ce)), irq_(std::move(irq)) {}

  SpiDevice spi_;
  GpioLine ce_;
  std::optional<GpioLine> irq_;
  std::uint64_t transactions_ = 0;
};

}  // namespace vantri_node::radio::linux
