#include "radio/driver/linux/scheduler.hpp"

#include <linux/gpio.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vantri_node::radio::linux {

namespace {

void sleep_until(std::uint64_t until_us) {
  timespec at{static_cast<time_t>(until_us / 1'000'000u), static_cast<long>(until_us % 1'000'000u) * 1000};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Waits for an edge on the IRQ line's descriptor until `until`; whether one
// came (its events are taken: the driver reads STATUS for what happened). An
// error on the line counts as an edge: the driver's next SPI transaction
// reports what is wrong.
bool edge_before(int irq_fd, std::uint64_t until) {
  for (;;) {
    const std::uint64_t now = monotonic_us();
    if (until <= now) return false;
    const std::uint64_t left = until - now;
    const timespec timeout{static_cast<time_t>(left / 1'000'000u), static_cast<long>(left % 1'000'000u) * 1000};
    pollfd fd{irq_fd, POLLIN, 0};
    const int r = ::ppoll(&fd, 1, &timeout, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    if (r > 0 && (fd.revents & POLLIN) != 0) {
      gpio_v2_line_event events[16];
      [[maybe_unused]] const ssize_t n = ::read(irq_fd, events, sizeof events);
    }
    return true;
  }
}

}  // namespace

Outcome<std::unique_ptr<Scheduler>> Scheduler::start(std::unique_ptr<LinuxTransport> transport, Listener& listener) {
  std::unique_ptr<Scheduler> scheduler(new Scheduler(std::move(transport), listener));
  auto waiter = Waiter::start(scheduler->transport_->irq_fd(), &Scheduler::on_over, scheduler.get());
  if (!waiter) return std::move(waiter).refusal();
  scheduler->waiter_ = std::move(*waiter);
  return scheduler;
}

Scheduler::~Scheduler() { stop(); }

std::optional<driver::Wait> Scheduler::on_over(void* context, std::uint64_t wait) noexcept {
  return static_cast<Scheduler*>(context)->go_on(wait);
}

std::optional<driver::Wait> Scheduler::go_on(std::uint64_t wait) noexcept {
  std::optional<driver::Wait> next;
  bool news = false;
  {
    std::lock_guard lock(driver_mutex_);
    // A wait armed since replaces this one in the waiter thread.
    const bool latest = wait == armed_.load(std::memory_order_relaxed);
    if (latest && watching_) next = look(news);
    while (!next && offloaded_ && latest) {
      auto s = driver_.step();
      if (!s || s->done) {
        finished_.emplace(s ? Outcome<void>() : Outcome<void>(std::move(s).refusal()));
        offloaded_ = false;
        break;
      }
      const driver::Wait w = s->wait;
      if (!w.irq && w.until <= transport_->now() + kInlineWait) {
        sleep_until(w.until);
        continue;
      }
      next = w;
    }
    if (latest) waiter_on_irq_ = next && next->irq;
  }
  if (next) {
    if (news) listener_.over(kPackets);
    return next;
  }
  listener_.over(wait);
  return std::nullopt;
}

std::optional<driver::Wait> Scheduler::look(bool& news) noexcept {
  const std::size_t before = driver_.queued();
  // A failure ends the listening, and the driver keeps it for the caller.
  if (!driver_.service() || !driver_.listening()) {
    watching_ = false;
    return std::nullopt;
  }
  // One word of news until the caller looks: it takes everything queued by then.
  news = driver_.queued() > before && !posted_;
  if (news) posted_ = true;
  return next_look();
}

driver::Wait Scheduler::next_look() const noexcept {
  // An edge says a packet came; the deadline catches one that came while
  // the driver could not take it (an edge spent on a FIFO it left full).
  const std::uint64_t poll = driver_.poll_interval();
  if (poll == 0) return driver::Wait{transport_->now() + kWatchLimit, true};
  return driver::Wait{transport_->now() + poll, false};
}

Outcome<void> Scheduler::service(bool woken) {
  // A look the caller asks for itself may take a packet whose edge the
  // waiter thread has yet to see.
  const auto serve = [woken](driver::Driver& d) { return woken ? d.service() : d.service_unprompted(); };
  {
    std::lock_guard lock(driver_mutex_);
    if (watching_) {
      // Woken by the waiter's news: it has just looked, and whatever came
      // since raises an edge it takes too.
      if (woken && std::exchange(posted_, false)) return {};
      return serve(driver_);
    }
  }
  return serve(driver());
}

bool Scheduler::listening() noexcept {
  std::lock_guard lock(driver_mutex_);
  return driver_.listening();
}

std::size_t Scheduler::queued() noexcept {
  std::lock_guard lock(driver_mutex_);
  return driver_.queued();
}

std::optional<driver::Received> Scheduler::take() noexcept {
  std::lock_guard lock(driver_mutex_);
  return driver_.read();
}

std::optional<Refusal> Scheduler::take_listen_failure() noexcept {
  std::lock_guard lock(driver_mutex_);
  return driver_.take_listen_failure();
}

Outcome<std::optional<driver::Wait>> Scheduler::run() {
  reclaim();
  if (finished_) {
    Outcome<void> ended = std::move(*finished_);
    finished_.reset();
    // An operation running now started after that one ended, whose end the
    // script let go (an abort): it is this operation that runs.
    if (!driver_.busy()) {
      stream_ = false;
      if (!ended) return std::move(ended).refusal();
      return std::optional<driver::Wait>();
    }
  }
  const int irq_fd = transport_->irq_fd();
  const std::uint64_t budget_end = transport_->now() + kInlineBudget;
  for (;;) {
    auto s = driver_.step();
    if (!s || s->done) stream_ = false;
    if (!s) return std::move(s).refusal();
    if (s->done) return std::optional<driver::Wait>();
    const driver::Wait w = s->wait;
    const std::uint64_t now = transport_->now();
    if (!w.irq && w.until <= now + kInlineWait) {
      sleep_until(w.until);
      continue;
    }
    // The driver checks what it waited for, so an edge that belongs to
    // something else, or a deadline met here, only costs a look at STATUS.
    if (w.irq && irq_fd >= 0 && now < budget_end && !waiter_waits_for_edge()) {
      if (edge_before(irq_fd, std::min(w.until, budget_end)) || transport_->now() >= w.until) continue;
    }
    arm(w, stream_);
    return std::optional<driver::Wait>(w);
  }
}

bool Scheduler::idle(std::uint64_t us) {
  reclaim();
  const std::uint64_t until = transport_->now() + us;
  if (us <= kInlineWait) {
    sleep_until(until);
    return true;
  }
  arm(driver::Wait{until, false});
  return false;
}

void Scheduler::watch(bool on) {
  if (on) {
    {
      std::lock_guard lock(driver_mutex_);
      if (watching_) return;
    }
    reclaim();
    arm(next_look(), false, true);
  } else {
    reclaim();
    // Ending the watch is a wait that is over at once: it lets the caller go.
    arm(driver::Wait{0, false});
  }
}

bool Scheduler::waiter_waits_for_edge() noexcept {
  std::lock_guard lock(driver_mutex_);
  return waiter_on_irq_;
}

void Scheduler::arm(const driver::Wait& w, bool offload, bool watch) {
  if (!waiter_) return;
  listener_.armed();
  std::lock_guard lock(driver_mutex_);
  offloaded_ = offload;
  watching_ = watch;
  posted_ = false;
  waiter_on_irq_ = w.irq;
  armed_.store(waiter_->arm(w), std::memory_order_relaxed);
}

}  // namespace vantri_node::radio::linux
