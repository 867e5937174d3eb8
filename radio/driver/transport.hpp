// What the radio driver needs of the world: SPI transactions with the chip,
// the CE pin, the IRQ pin and a clock. The virtual chip is one transport and
// Linux spidev with the GPIO character device another; the driver cannot
// tell them apart.
//
// The driver never waits itself. Each of its operations is a state machine
// that returns a `Wait` when it cannot go on, and the host (a test loop, the
// virtual air, the event loop) resumes it once the IRQ line is active or the
// time has come. So waiting never blocks a thread the driver runs on.
#pragma once

#include "common/outcome.hpp"

#include <cstdint>
#include <span>

namespace vantri_node::radio::driver {

// One SPI transaction: chip select held for exactly these bytes. `rx` is as
// long as `tx`, or empty when what the chip clocks out is not needed.
struct Transaction {
  std::span<const std::uint8_t> tx;
  std::span<std::uint8_t> rx;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Runs the transactions in order, chip select released between them, in as
  // few system calls as the transport can (one where it can).
  virtual Outcome<void> transfer(std::span<const Transaction> transactions) = 0;
  virtual Outcome<void> set_ce(bool high) = 0;
  // Microseconds on the transport's clock: virtual time on the virtual chip,
  // CLOCK_MONOTONIC on Linux.
  virtual std::uint64_t now() const noexcept = 0;
  // Whether the IRQ line is wired. Without it the driver polls STATUS.
  virtual bool has_irq() const noexcept = 0;
};

// Resume the operation when the IRQ line is active (if `irq`, and the
// transport has one) or at `until` on the transport's clock, whichever comes
// first. The host may resume early; the operation checks what it waits for.
struct Wait {
  std::uint64_t until = 0;
  bool irq = false;
};

}  // namespace vantri_node::radio::driver
