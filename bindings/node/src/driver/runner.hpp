// What runs a `Radio`'s driver: the driver over one transport, and the way
// its waits are done. The virtual runner does every wait at once by moving
// virtual time; a real-time runner hands each wait it cannot do at once to
// the script, which resumes the driver from the event loop.
#pragma once

#include "radio/driver/driver.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantri_node::bindings::driver {

class RadioRunner {
 public:
  virtual ~RadioRunner() = default;
  virtual radio::driver::Driver& driver() noexcept = 0;
  // Runs the current operation as far as this runner can on its own: to its
  // end (nothing), or to a wait that the script must do before calling again.
  virtual Outcome<std::optional<radio::driver::Wait>> run() = 0;
  // Reads what the chip received into the driver's queue, if it holds any.
  virtual Outcome<void> service() = 0;
  // The same, when the runner's wake-up came: nothing when the runner's own
  // thread has just looked.
  virtual Outcome<void> heard() { return service(); }
  // What a listener reads. A runner whose own thread takes packets while the
  // script is away answers these beside that thread, leaving it at work.
  virtual bool listening() { return driver().listening(); }
  virtual std::size_t queued() { return driver().queued(); }
  virtual std::optional<radio::driver::Received> take() { return driver().read(); }
  virtual std::optional<Refusal> take_listen_failure() { return driver().take_listen_failure(); }
  // Lets `us` of the transport's time pass; false when the script must wait.
  virtual bool idle(std::uint64_t us) = 0;
  // SPI transactions so far, for the benchmarks.
  virtual std::uint64_t transactions() const noexcept = 0;
  // While listening, on a runner whose waits reach the script: arms a wait for
  // the next packet (the IRQ line, or the next STATUS poll), or with `false`
  // ends it. Nothing on a runner that does its waits itself.
  virtual void watch(bool) {}
  // A runner whose waits are shared with others (the virtual air's): its number
  // in the news, whether a parked operation can go on, and whether the script
  // wants to hear of packets queued while it listens.
  virtual std::uint32_t id() const noexcept { return 0; }
  virtual bool ready() const noexcept { return true; }
  virtual void notify(bool) noexcept {}
  // While listening: the script is told when the transport's clock reaches
  // `at` (µs), as it is of packets, before the clock moves on. Nothing on a
  // runner whose clock is the script's own.
  virtual void alarm(std::uint64_t) noexcept {}
  // The operation started next is a stream, which a runner with a thread of
  // its own may run there from its first long wait to its end.
  virtual void stream_next() noexcept {}
};

}  // namespace vantri_node::bindings::driver
