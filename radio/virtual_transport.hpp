// The driver's transport over a virtual transceiver: SPI transactions and CE
// go to the `VirtualRadio`, the clock is its virtual time, and a wait is done
// at once by moving virtual time on.
//
// Radios on one air share its time, so while one radio's operation moves the
// time, the others must hear what it sends: after every move, each other
// driver on a virtual transport of this thread that listens with its IRQ line
// active is served (its RX FIFO read into its queue).
#pragma once

#include "radio/driver.hpp"
#include "radio/virtual_radio.hpp"

namespace vantri_node::radio::driver {

class VirtualTransport final : public Transport {
 public:
  explicit VirtualTransport(sim::VirtualRadio& radio);
  ~VirtualTransport() override;
  VirtualTransport(const VirtualTransport&) = delete;
  VirtualTransport& operator=(const VirtualTransport&) = delete;

  Outcome<void> transfer(std::span<const Transaction> transactions) override;
  Outcome<void> set_ce(bool high) override;
  std::uint64_t now() const noexcept override;
  bool has_irq() const noexcept override { return true; }

  // The driver that other transports' moves of time serve; null for none.
  void serve(Driver* driver) noexcept { driver_ = driver; }
  // Moves virtual time until the IRQ line is active (if `w.irq`) or `w.until`.
  void wait(const Wait& w);
  // Runs the driver's operation to its end, waiting as it asks.
  Outcome<void> run(Driver& driver);

  sim::VirtualRadio& radio() noexcept { return radio_; }
  // SPI transactions since construction: what the benchmarks count.
  std::uint64_t transactions() const noexcept { return transactions_; }

 private:
  void serve_others();

  sim::VirtualRadio& radio_;
  Driver* driver_ = nullptr;
  std::uint64_t transactions_ = 0;
};

}  // namespace vantri_node::radio::driver
