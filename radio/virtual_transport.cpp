/*
 * Runs a driver against a simulated radio without real waiting. The run loop steps the driver
 * until it is done, and each wait it asks for moves the radio's virtual clock, then serves the
 * other listening drivers. Transports find each other through a thread-local list that the
 * constructor joins and the destructor leaves, so one must be destroyed on the thread that made
 * it.
 */
#include "radio/virtual_transport.hpp"

#include <algorithm>
#include <vector>

namespace vantri_node::radio::driver {

namespace {

// Every virtual transport of this thread (a script environment's thread), so
// that a move of time can serve the listeners.
thread_local std::vector<VirtualTransport*> g_transports;

}  // namespace

VirtualTransport::VirtualTransport(sim::VirtualRadio& radio) : radio_(radio) { g_transports.push_back(this); }

VirtualTransport::~VirtualTransport() { std::erase(g_transports, this); }

Outcome<void> VirtualTransport::transfer(std::span<const Transaction> transactions) {
  // The first refusal ends the batch; the transactions before it have already reached the radio
  // and stay counted.
  for (const Transaction& t : transactions) {
    std::array<std::uint8_t, 64> scratch{};
    std::span<std::uint8_t> out = t.rx;
    if (out.empty()) {
      if (t.tx.size() > scratch.size()) return refuse("an SPI transaction of more than 64 bytes");
      out = {scratch.data(), t.tx.size()};
    }
    auto done = radio_.transfer(t.tx, out);
    if (!done) return done;
    ++transactions_;
  }
  return {};
}

Outcome<void> VirtualTransport::set_ce(bool high) {
  radio_.set_ce(high);
  return {};
}

std::uint64_t VirtualTransport::now() const noexcept { return radio_.time(); }

void VirtualTransport::serve_others() {
  for (VirtualTransport* other : g_transports) {
    if (other == this || other->driver_ == nullptr) continue;
    Driver& d = *other->driver_;
    if (d.listening() && !d.busy() && other->radio_.irq()) (void)d.service();
  }
}

void VirtualTransport::wait(const Wait& w) {
  // The times are unsigned, so a deadline in the past must leave here: until 100 at time 130 would
  // wrap to a huge advance.
  if (w.until <= now()) return;
  if (w.irq) {
    radio_.advance_until_irq(w.until - now());
  } else {
    radio_.advance(w.until - now());
  }
  serve_others();
}

Outcome<void> VirtualTransport::run(Driver& driver) {
  for (;;) {
    auto s = driver.step();
    if (!s) return std::move(s).refusal();
    if (s->done) return {};
    wait(s->wait);
  }
}

}  // namespace vantri_node::radio::driver
