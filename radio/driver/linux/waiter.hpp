// The driver's waits on Linux, on a thread of their own: it sleeps in ppoll
// on the IRQ line's event descriptor, with the wait's deadline as the
// timeout, and calls back at the end of each wait, which may hand it the next
// wait to go on with (an operation run on this thread). The thread that arms
// a wait never blocks.
#pragma once

#include "radio/driver/linux/descriptor.hpp"
#include "common/outcome.hpp"
#include "radio/driver/transport.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vantri_node::radio::linux {

class Waiter {
 public:
  // Runs on the waiter's thread at the end of a wait, with the number `arm`
  // gave it: the next wait to go on with under the same number, or none.
  using Ready = std::optional<driver::Wait> (*)(void* context, std::uint64_t wait) noexcept;
  static constexpr const char* kThreadName = "vantri-waiter";

  // `irq_fd` is the IRQ line's event descriptor, or -1 without one.
  static Outcome<std::unique_ptr<Waiter>> start(int irq_fd, Ready ready, void* context);
  // Stops the thread and joins it; a wait in progress never reports.
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // `until` is on CLOCK_MONOTONIC in microseconds. A wait armed while
  // another is in progress (or goes on) replaces it: only the new one reports.
  // Returns the wait's number: 1 for the first, then one more each time.
  std::uint64_t arm(const driver::Wait& wait);

 private:
  Waiter(int irq_fd, Descriptor stop, Ready ready, void* context);
  enum class Woken { Over, Rearmed, Stopping };
  void run() noexcept;
  Woken sleep(const driver::Wait& wait) noexcept;

  int irq_fd_;
  Descriptor stop_;
  Ready ready_;
  void* context_;
  std::mutex mutex_;
  std::condition_variable armed_cv_;
  driver::Wait wait_;
  std::uint64_t armed_number_ = 0;
  bool armed_ = false;
  bool sleeping_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vantri_node::radio::linux
