#include "radio/driver/linux/waiter.hpp"

#include "radio/driver/linux/linux_transport.hpp"

#include <linux/gpio.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vantri_node::radio::linux {

Waiter::Waiter(int irq_fd, Descriptor stop, Ready ready, void* context)
    : irq_fd_(irq_fd), stop_(std::move(stop)), ready_(ready), context_(context) {}

Outcome<std::unique_ptr<Waiter>> Waiter::start(int irq_fd, Ready ready, void* context) {
  Descriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return system_refusal(errno, "cannot make the IRQ waiter's event descriptor");
  std::unique_ptr<Waiter> waiter(new Waiter(irq_fd, std::move(stop), ready, context));
  try {
    waiter->thread_ = std::thread([w = waiter.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return refuse(errno_code(e.code().value()), std::string("cannot start the IRQ waiter: ") + e.what());
  }
  return waiter;
}

Waiter::~Waiter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  armed_cv_.notify_one();
  const std::uint64_t one = 1;
  // Wakes a ppoll in progress; the counter cannot overflow from one write.
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Waiter::arm(const driver::Wait& wait) {
  bool kick;
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    wait_ = wait;
    number = ++armed_number_;
    armed_ = true;
    kick = sleeping_;
  }
  if (kick) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  } else {
    armed_cv_.notify_one();
  }
  return number;
}

void Waiter::run() noexcept {
  // Named, so that a process listing and a trace tell the radio's thread
  // apart (prctl, which every glibc the prebuilds run on has, names the
  // calling thread).
  ::prctl(PR_SET_NAME, kThreadName, 0, 0, 0);
  for (;;) {
    driver::Wait wait;
    std::uint64_t number;
    {
      std::unique_lock lock(mutex_);
      armed_cv_.wait(lock, [this] { return armed_ || stopping_; });
      if (stopping_) return;
      wait = wait_;
      number = armed_number_;
      armed_ = false;
      sleeping_ = true;
    }
    for (;;) {
      Woken woken;
      do {
        woken = sleep(wait);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // A kick left over from an arm that came as the last wait ended goes
        // on with the wait it finds.
        if (woken == Woken::Rearmed && armed_) {
          wait = wait_;
          number = armed_number_;
          armed_ = false;
        }
        if (woken == Woken::Over) sleeping_ = false;
      } while (woken == Woken::Rearmed);
      const std::optional<driver::Wait> next = ready_(context_, number);
      if (!next) break;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // A wait armed meanwhile replaces the one handed back.
      if (armed_) break;
      wait = *next;
      sleeping_ = true;
    }
  }
}

Waiter::Woken Waiter::sleep(const driver::Wait& wait) noexcept {
  const bool on_irq = wait.irq && irq_fd_ >= 0;
  for (;;) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {irq_fd_, POLLIN, 0}};
    const std::uint64_t now = monotonic_us();
    if (!on_irq && wait.until <= now) return Woken::Over;
    timespec timeout{};
    const bool forever = wait.until == std::numeric_limits<std::uint64_t>::max();
    if (wait.until > now) {
      const std::uint64_t left = wait.until - now;
      timeout.tv_sec = static_cast<time_t>(left / 1'000'000u);
      timeout.tv_nsec = static_cast<long>(left % 1'000'000u) * 1000;
    }
    const int r = ::ppoll(fds, on_irq ? 2 : 1, forever ? nullptr : &timeout, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && fds[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(stop_.get(), &count, sizeof count);
      std::lock_guard lock(mutex_);
      return stopping_ ? Woken::Stopping : Woken::Rearmed;
    }
    if (r > 0 && on_irq && (fds[1].revents & POLLIN) != 0) {
      // One read takes every queued edge; the driver reads STATUS for what happened.
      gpio_v2_line_event events[16];
      [[maybe_unused]] const ssize_t n = ::read(irq_fd_, events, sizeof events);
    }
    // An error on the line is reported by the driver's next SPI transaction.
    return Woken::Over;
  }
}

}  // namespace vantri_node::radio::linux
