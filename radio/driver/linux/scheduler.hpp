// When a driver over the Linux transport waits, and where: a wait of a few
// microseconds is slept on the calling thread; an IRQ edge due soon is waited
// for there too, within a budget per call, since handing the wait to another
// thread and back costs more system calls and time than the wait; anything
// longer goes to the waiter thread, whose end is reported through the
// listener so that the caller resumes the driver. A stream of packets the
// waiter thread runs on to its end, so that it costs the caller nothing per
// packet; the caller's thread takes the driver back whenever it uses it, and
// the stream then goes on from the caller's thread.
//
// While the radio listens, the waiter thread takes each packet from the chip
// as its edge (or poll) comes, and tells the caller once, then again only
// after the caller has looked: a caller that is late leaves the RX FIFO no
// fuller, so the chip goes on acking. The caller reads the queue, and the
// chip, beside that thread (under the lock), without ending its watch.
#pragma once

#include "radio/driver/driver.hpp"
#include "radio/driver/linux/linux_transport.hpp"
#include "radio/driver/linux/waiter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vantri_node::radio::linux {

class Scheduler {
 public:
  class Listener {
   public:
    // On the caller's thread, before a wait goes to the waiter thread.
    virtual void armed() noexcept = 0;
    // On the waiter's thread, when the wait numbered `wait` is over.
    virtual void over(std::uint64_t wait) noexcept = 0;

   protected:
    ~Listener() = default;
  };

  // Waits this short are slept on the calling thread: a hop through the
  // waiter thread and back costs more than the wait.
  static constexpr std::uint64_t kInlineWait = 20;
  // How long one call may wait on the calling thread for IRQ edges in all:
  // long enough for a 32-byte packet and its ACK at 1 Mbps, short enough
  // for the caller's other work (an event loop's timers) to go on.
  static constexpr std::uint64_t kInlineBudget = 1000;
  // The longest a listening radio with an IRQ line goes without looking at the chip.
  static constexpr std::uint64_t kWatchLimit = 100'000;

  static Outcome<std::unique_ptr<Scheduler>> start(std::unique_ptr<LinuxTransport> transport, Listener& listener);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The driver, taken back from the waiter thread: the caller's thread only.
  driver::Driver& driver() noexcept {
    reclaim();
    return driver_;
  }
  // Runs the current operation to its end (nothing) or to a wait handed to
  // the waiter thread; once that reports, the end the waiter thread reached
  // (or, taken back meanwhile, as far as it goes from here).
  Outcome<std::optional<driver::Wait>> run();
  // A look at the chip for what it received; while the waiter thread watches,
  // under the lock, and with `woken` none when that thread looked last.
  Outcome<void> service(bool woken = false);
  // What a listener reads, beside the waiter thread's watch.
  bool listening() noexcept;
  std::size_t queued() noexcept;
  std::optional<driver::Received> take() noexcept;
  std::optional<Refusal> take_listen_failure() noexcept;
  // The operation just started is a stream: from its first wait handed to
  // the waiter thread, that thread runs it on to its end.
  void stream_next() noexcept { stream_ = true; }
  // Lets `us` pass: at once (true), or through the waiter thread (false).
  bool idle(std::uint64_t us);
  // While listening: arms a wait for the next packet, or with `false` ends it.
  void watch(bool on);
  std::uint64_t transactions() noexcept {
    std::lock_guard lock(driver_mutex_);
    return transport_->transactions();
  }
  // Whether `wait` is the last one armed, so that none is left once it is
  // over. The caller's thread. The watch's news of packets comes as
  // `kPackets`, which is never the last: the watch goes on.
  static constexpr std::uint64_t kPackets = 0;
  bool last(std::uint64_t wait) const noexcept { return wait == armed_.load(std::memory_order_relaxed); }
  // Ends the waiter thread: nothing is reported afterwards. Idempotent.
  void stop() noexcept { waiter_.reset(); }

 private:
  Scheduler(std::unique_ptr<LinuxTransport> transport, Listener& listener)
      : transport_(std::move(transport)), driver_(*transport_), listener_(listener) {}
  static std::optional<driver::Wait> on_over(void* context, std::uint64_t wait) noexcept;
  std::optional<driver::Wait> go_on(std::uint64_t wait) noexcept;
  // Waits for a step in progress on the waiter thread; none follows it.
  void reclaim() noexcept {
    std::lock_guard lock(driver_mutex_);
    offloaded_ = false;
    watching_ = false;
    posted_ = false;
  }
  // Hands `w` to the waiter thread, which runs the operation on after it
  // when `offload`, or takes packets as it ends and waits again when `watch`.
  void arm(const driver::Wait& w, bool offload = false, bool watch = false);
  // The watch's next wait: the IRQ line's next edge, or the next poll.
  driver::Wait next_look() const noexcept;
  // On the waiter's thread, under the lock: takes what the chip holds; the
  // next wait, or none when listening ended (a failure the driver keeps).
  std::optional<driver::Wait> look(bool& news) noexcept;
  bool waiter_waits_for_edge() noexcept;

  std::unique_ptr<LinuxTransport> transport_;
  driver::Driver driver_;
  Listener& listener_;
  std::unique_ptr<Waiter> waiter_;
  // Held by the waiter thread while it steps the driver, and around each arm.
  std::mutex driver_mutex_;
  // The number of the last wait armed.
  std::atomic<std::uint64_t> armed_{0};
  bool offloaded_ = false;
  // The waiter thread takes packets at the end of each wait (see `look`).
  bool watching_ = false;
  // Its news of packets is on the way, and the caller has not looked since.
  bool posted_ = false;
  // The current operation is a stream (the caller's thread only).
  bool stream_ = false;
  // Whether the waiter thread waits for an edge: the calling thread then
  // leaves the line's descriptor alone, as one edge read by two would be
  // missed by one of them.
  bool waiter_on_irq_ = false;
  // How the operation the waiter thread ran ended: done, or its refusal.
  std::optional<Outcome<void>> finished_;
};

}  // namespace vantri_node::radio::linux
