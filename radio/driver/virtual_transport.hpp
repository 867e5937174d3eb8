// The driver's transport over a virtual transceiver: SPI transactions and CE
// go to the `VirtualRadio`, the clock is its air's virtual time, and a wait is
// a wake-up on the air, beside the chips' own events.
//
// The host is modelled as a real one behaves:
// - An SPI transaction takes its bus time at the transport's clock (8 bits a
//   byte) and a fixed overhead for chip select and the controller; the air's
//   time moves on by it, so that other radios send and receive meanwhile.
// - The host wakes late: after an IRQ edge, and after a deadline it cannot
//   sleep through on the calling thread (longer than a short inline sleep),
//   by a latency drawn from a seeded distribution (none by default).
// - It waits on the IRQ line's falling edges, as a GPIO line event does: an
//   edge since the last wake-up on one wakes the next wait at once; a line
//   that stays active wakes nothing.
//
// One clock for an air: time moves only when no radio on it has a wake-up
// that came and has not been resumed. A radio whose operation waits while
// others of its air have been woken, or whose wait ends at another radio's
// wake-up, is parked; the script resumes it once it is woken (see `news`).
// A listening radio with nothing running is woken by its IRQ edges, reads
// its RX FIFO into the driver's queue at that instant, and sleeps again.
#pragma once

#include "radio/driver/driver.hpp"
#include "radio/sim/virtual_radio.hpp"

#include <cstdint>
#include <vector>

namespace vantri_node::radio::driver {

// The host's wake-up latency: a log-normal between `min_us` and `max_us`
// whose median is `median_us` (`max_us` sits three standard deviations
// out, and caps it). All zero: none.
struct Latency {
  std::uint64_t min_us = 0;
  std::uint64_t median_us = 0;
  std::uint64_t max_us = 0;
};

// A Linux board's event loop woken from a GPIO line: a few hundred µs
// typical, a tail to a few ms.
inline constexpr Latency kLinuxLatency{60, 300, 5000};

struct ControllerTiming {
  std::uint32_t speed_hz = 8'000'000;
  Latency latency{};
  std::uint64_t seed = 0;
};

namespace host_timing {
// Chip select set up and held, and the controller's gap between transactions.
inline constexpr std::uint64_t kTransactionOverheadNs = 2000;
// Deadlines this close are slept on the calling thread, on time.
inline constexpr std::uint64_t kInlineWait = 20;
// The longest a listening host sleeps without looking at the chip.
inline constexpr std::uint64_t kWatchLimit = 100'000;
}  // namespace host_timing

class VirtualTransport final : public Transport, public sim::ChipHost {
 public:
  explicit VirtualTransport(sim::VirtualRadio& radio, ControllerTiming timing = {});
  ~VirtualTransport();
  VirtualTransport(const VirtualTransport&) = delete;
  VirtualTransport& operator=(const VirtualTransport&) = delete;

  Outcome<void> transfer(std::span<const Transaction> transactions) override;
  Outcome<void> set_ce(bool high) override;
  std::uint64_t now() const noexcept override;
  bool has_irq() const noexcept override { return true; }

  // The driver this host runs.
  void serve(Driver* driver) noexcept { driver_ = driver; }

  enum class Ran : std::uint8_t { Done, Parked };
  // Runs the driver's current operation (or resumes a parked one, or a
  // parked sleep) as far as the air's clock lets it: to its end, or parked on
  // a wait (then run again once `ready()`).
  Outcome<Ran> run();
  // Lets `us` pass on the air's clock; parked like an operation.
  Ran sleep(std::uint64_t us);
  // Whether a parked run can go on: its wake-up came, or no other radio of
  // its air waits to be resumed (so that it can move the time itself).
  bool ready() const noexcept;
  // Sleeps on the IRQ line while the driver listens (or stops).
  void watch(bool on);
  // Whether the script is told when the listening driver queues packets.
  void notify(bool on) noexcept { notify_ = on; }
  // While it listens, the script is told when the clock reaches `at`, before
  // the clock moves on (a scanner's hop); 0 for no alarm.
  void alarm(std::uint64_t at) noexcept;

  bool woken() override;

  sim::VirtualRadio& radio() noexcept { return radio_; }
  std::uint32_t id() const noexcept { return id_; }
  // SPI transactions since construction: what the benchmarks count.
  std::uint64_t transactions() const noexcept { return transactions_; }

  // The hosts of this thread with something for the script (packets queued,
  // or a parked run woken), oldest first, by id, with kPacketsNews set where
  // packets were queued and kFailureNews as well where listening ended on a
  // failure; the list is emptied.
  static std::vector<std::uint32_t> take_news();
  // Whether `take_news` has anything to give.
  static bool has_news() noexcept;
  static constexpr std::uint32_t kPacketsNews = 0x8000'0000u;
  static constexpr std::uint32_t kFailureNews = 0x4000'0000u;

 private:
  enum class Mode : std::uint8_t { Idle, Operation, Sleep, Watch };
  void arm(const Wait& w);
  void tell();
  void set_woken(bool on) noexcept;
  bool others_woken() const noexcept;
  bool others_idle() const noexcept;
  Outcome<Ran> go_on(Driver* driver);
  std::uint64_t draw_latency();
  Wait watch_wait() const noexcept;

  sim::VirtualRadio& radio_;
  ControllerTiming timing_;
  Driver* driver_ = nullptr;
  std::uint32_t id_;
  Mode mode_ = Mode::Idle;
  bool armed_ = false;
  bool woken_ = false;
  bool running_ = false;
  bool watching_ = false;
  bool notify_ = false;
  std::uint64_t alarm_ = 0;
  bool told_ = false;
  bool told_packets_ = false;
  bool told_failure_ = false;
  // The operation has not waited yet: its first wait lets the event loop
  // turn once if another radio of the air is idle, so that operations the
  // script starts together start at one instant.
  bool first_wait_ = false;
  std::uint64_t bus_ns_ = 0;  // bus time not yet a whole microsecond
  std::uint64_t random_;
  std::uint64_t transactions_ = 0;
};

}  // namespace vantri_node::radio::driver
