// The driver against a chip whose answers cannot be trusted: two virtual
// transceivers on one air, the sender's MISO bytes corrupted where the input
// says (a flaky bus, a chip of another kind), its IRQ line sometimes missing,
// and a sequence of driver calls chosen by the input. Every operation ends
// (the host resumes it a bounded number of times), every packet handed out
// has 1 to 32 bytes on pipe 0 to 5, the counters stay consistent, and time
// never goes back.
//
// Input: a flag byte (IRQ wired, corruption on), then steps, each an
// operation byte followed by its arguments.
#include "radio/driver/driver.hpp"
#include "radio/sim/virtual_radio.hpp"
#include "radio/driver/virtual_transport.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

namespace reg = vantri_node::radio::registers;
using namespace vantri_node::radio::driver;
using vantri_node::Outcome;
using vantri_node::radio::sim::VirtualAir;
using vantri_node::radio::sim::VirtualRadio;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "driver_fuzzer: %s\n", what);
  std::abort();
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const noexcept { return at < size; }
  std::uint8_t byte() noexcept { return at < size ? data[at++] : 0; }
};

// The virtual transceiver behind a bus that flips the bits the input gives.
class FlakyTransport final : public Transport {
 public:
  FlakyTransport(VirtualRadio& radio, Reader& in, bool irq, bool corrupt)
      : radio_(radio), inner_(radio), in_(in), irq_(irq), corrupt_(corrupt) {}
  Outcome<void> transfer(std::span<const Transaction> ts) override {
    auto done = inner_.transfer(ts);
    if (!done || !corrupt_) return done;
    for (const auto& t : ts) {
      if (!t.rx.empty() && in_.byte() < 24) t.rx[in_.byte() % t.rx.size()] ^= in_.byte();
    }
    return done;
  }
  Outcome<void> set_ce(bool high) override { return inner_.set_ce(high); }
  std::uint64_t now() const noexcept override { return inner_.now(); }
  bool has_irq() const noexcept override { return irq_; }
  VirtualTransport& inner() noexcept { return inner_; }
  VirtualRadio& radio() noexcept { return radio_; }

 private:
  VirtualRadio& radio_;
  VirtualTransport inner_;
  Reader& in_;
  bool irq_;
  bool corrupt_;
};

// Runs the driver's operation on its host, as the script does: resumed while
// it is parked and its wake-up has come (no other radio here runs one).
void finish(FlakyTransport& t, VirtualTransport::Ran ran) {
  std::uint64_t last = t.now();
  for (int resumed = 0; ran == VirtualTransport::Ran::Parked && t.inner().ready(); ++resumed) {
    if (resumed > 1'000'000) fail("an operation never ends");
    auto next = t.inner().run();
    if (!next) return;
    ran = *next;
    if (t.now() < last) fail("time went back");
    last = t.now();
  }
}

void run(FlakyTransport& t, Driver&, Outcome<void> started) {
  if (!started) return;
  auto ran = t.inner().run();
  if (ran) finish(t, *ran);
}

void check(const Driver& d) {
  const Stats& s = d.stats();
  if (s.acked + s.lost > s.sent) fail("more packets acked or lost than sent");
}

reg::Settings settings(Reader& in, bool sender) {
  static constexpr vantri_node::radio::config::Address kLink{0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
  reg::Settings s;
  s.rx_address[1] = kLink;
  if (sender) {
    s.tx_address = kLink;
    s.rx_address[0] = kLink;
    s.pipe_enabled[0] = true;
  }
  const std::uint8_t f = in.byte();
  s.dynamic_payloads = f & 1;
  s.ack_payloads = (f & 2) && s.dynamic_payloads;
  s.ask_no_ack = f & 4;
  s.auto_ack = (f & 8) ? 0 : 0x3F;
  s.auto_retry_count = (f >> 4) & 3;
  s.auto_retry_delay = 3;
  s.payload_length = static_cast<std::uint8_t>(1 + in.byte() % 32);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint8_t flags = in.byte();
  VirtualAir air;
  VirtualRadio ra, rb;
  air.attach(ra);
  air.attach(rb);
  FlakyTransport ta(ra, in, flags & 1, flags & 2);
  FlakyTransport tb(rb, in, true, false);
  Driver a(ta), b(tb);
  ta.inner().serve(&a);
  tb.inner().serve(&b);
  const auto sa = settings(in, true);
  const auto sb = settings(in, false);
  run(ta, a, a.begin(sa));
  run(tb, b, b.begin(sb));
  for (int step = 0; in.more() && step < 64; ++step) {
    const std::uint8_t op = in.byte();
    std::vector<std::uint8_t> payload(1 + in.byte() % 32, op);
    switch (op % 10) {
      case 0: run(ta, a, a.send(payload, {.no_ack = (op & 16) != 0, .count_retransmits = (op & 32) != 0})); break;
      case 1: {
        std::vector<Payload> many(1 + in.byte() % 8);
        for (auto& p : many) p = *Payload::of(payload);
        run(ta, a, a.send_many(many));
        break;
      }
      case 2: (void)b.start_listening(); break;
      case 3: (void)b.stop_listening(); break;
      case 4: (void)b.set_ack_payload(in.byte() % 7, payload); break;
      case 5: (void)a.start_listening(); (void)a.service(); (void)a.stop_listening(); break;
      case 6: run(ta, a, a.scan({static_cast<std::uint8_t>(in.byte() % 130), 76}, 40 + in.byte(), 1)); break;
      case 7: run(ta, a, a.power_down()); break;
      case 8: run(ta, a, a.configure(sa)); break;
      default: finish(ta, ta.inner().sleep(in.byte() * 10u)); break;
    }
    (void)b.service();
    for (auto p = b.read(); p; p = b.read()) {
      if (p->pipe >= reg::kPipes || p->payload.length == 0 || p->payload.length > reg::kMaxPayload) {
        fail("a packet handed out outside the chip's limits");
      }
    }
    const SendResult& r = a.send_result();
    if (r.ack_payload && (r.ack_payload->length == 0 || r.ack_payload->length > reg::kMaxPayload)) {
      fail("an ACK payload outside the chip's limits");
    }
    check(a);
    check(b);
  }
  return 0;
}
