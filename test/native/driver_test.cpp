#include "radio/driver/driver.hpp"

#include "radio/driver/virtual_transport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace reg = vantri_node::radio::registers;
using vantri_node::Outcome;
using vantri_node::radio::sim::VirtualAir;
using vantri_node::radio::sim::VirtualRadio;
using namespace vantri_node::radio::driver;

using Bytes = std::vector<std::uint8_t>;

const vantri_node::radio::config::Address kLink{0xA1, 0xB2, 0xC3, 0xD4, 0xE5};

// A sender whose ACKs come back on pipe 0, and a receiver on pipe 1, both on
// kLink: the usual two-radio setup.
reg::Settings sender() {
  reg::Settings s;
  s.tx_address = kLink;
  s.rx_address[0] = kLink;
  s.pipe_enabled[0] = true;
  return s;
}

reg::Settings receiver() {
  reg::Settings s;
  s.rx_address[1] = kLink;
  return s;
}

struct Node {
  VirtualRadio radio;
  VirtualTransport transport{radio};
  Driver driver{transport};
  Node() { transport.serve(&driver); }
  // The driver keeps every documented timing of the chip.
  ~Node() {
    for (const auto& v : radio.violations()) ADD_FAILURE() << v.time << " µs: " << v.message;
  }

  // Starts an operation and runs it through; the refusal's reason or "".
  std::string run(Outcome<void> started) {
    if (!started) return started.refusal().reason;
    // Parked (its first wait lets the other, idle, radio start too): run on.
    for (;;) {
      auto done = transport.run();
      if (!done) return done.refusal().reason;
      if (*done == VirtualTransport::Ran::Done) return "";
      if (!transport.ready()) return "parked with nothing else to run";
    }
  }
  // Listening, with the host asleep on the IRQ line as a script's radio is.
  Outcome<void> listen() {
    auto on = driver.start_listening();
    if (on) transport.watch(true);
    return on;
  }
  std::vector<Received> drain() {
    EXPECT_TRUE(driver.service());
    std::vector<Received> out;
    while (auto r = driver.read()) out.push_back(*r);
    return out;
  }
};

struct Air {
  VirtualAir air;
  Node a, b;
  Air(const reg::Settings& sa, const reg::Settings& sb) {
    air.attach(a.radio);
    air.attach(b.radio);
    EXPECT_EQ(a.run(a.driver.begin(sa)), "");
    EXPECT_EQ(b.run(b.driver.begin(sb)), "");
  }
};

Bytes bytes(const Payload& p) { return Bytes(p.view().begin(), p.view().end()); }

// A packet to kLink on the default channel, asking no ACK, as another
// transmitter would put it on the air.
vantri_node::radio::sim::Packet on_link(const Bytes& body) {
  vantri_node::radio::sim::Packet packet;
  packet.frequency = 2476;
  vantri_node::radio::sim::encode(
      {.address = kLink,
       .control = vantri_node::radio::sim::ControlField{.length = static_cast<std::uint8_t>(body.size()), .no_ack = true},
       .payload = body,
       .crc = vantri_node::radio::CrcLength::Bit16},
      packet);
  return packet;
}

// --- One packet, both ends: a table of two-radio scenarios -------------------------

struct SendCase {
  const char* name;
  std::function<void(reg::Settings& tx, reg::Settings& rx)> setup;
  bool listen;           // the receiver listens
  Bytes payload;
  SendOptions options;
  Bytes ack_payload;     // loaded on the receiver's pipe 1 first
  bool acked;
  std::optional<std::uint8_t> retransmits;
  std::size_t on_air;    // packets the sender put on the air
  std::vector<Bytes> heard;
};

TEST(DriverSend, TwoRadios) {
  const Bytes p32(32, 0x5A);
  const SendCase cases[] = {
      {"acked", nullptr, true, p32, {}, {}, true, 0, 1, {p32}},
      {"acked, retransmits not asked", nullptr, true, p32, {.count_retransmits = false}, {}, true, std::nullopt, 1,
       {p32}},
      {"receiver not listening: lost after ARC retransmits",
       [](reg::Settings& tx, reg::Settings&) { tx.auto_retry_count = 3; }, false, p32, {}, {}, false, 3, 4, {}},
      {"receiver's pipe closed: lost",
       [](reg::Settings& tx, reg::Settings& rx) { tx.auto_retry_count = 2; rx.pipe_enabled[1] = false; }, true, p32,
       {}, {}, false, 2, 3, {}},
      {"no retransmits asked of the chip",
       [](reg::Settings& tx, reg::Settings&) { tx.auto_retry_count = 0; }, false, p32, {}, {}, false, 0, 1, {}},
      {"dynamic payloads keep the length",
       [](reg::Settings& tx, reg::Settings& rx) { tx.dynamic_payloads = rx.dynamic_payloads = true; }, true,
       {9, 8, 7}, {}, {}, true, 0, 1, {{9, 8, 7}}},
      {"ACK payload comes back",
       [](reg::Settings& tx, reg::Settings& rx) {
         tx.dynamic_payloads = rx.dynamic_payloads = true;
         tx.ack_payloads = rx.ack_payloads = true;
         tx.auto_ack = rx.auto_ack = 0x3F;
       },
       true, {1}, {}, {0xAC, 0x4B}, true, 0, 1, {{1}}},
      {"noAck: sent, not acknowledged",
       [](reg::Settings& tx, reg::Settings& rx) {
         tx.dynamic_payloads = rx.dynamic_payloads = true;
         tx.ask_no_ack = true;
       },
       true, {4, 4}, {.no_ack = true}, {}, true, 0, 1, {{4, 4}}},
      {"auto-ack off: sent once, no ACK awaited",
       [](reg::Settings& tx, reg::Settings& rx) { tx.auto_ack = rx.auto_ack = 0; }, true, p32, {}, {}, true, 0, 1,
       {p32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = sender(), rx = receiver();
    if (c.setup) c.setup(tx, rx);
    Air air(tx, rx);
    if (!c.ack_payload.empty()) {
      ASSERT_TRUE(air.b.driver.set_ack_payload(1, c.ack_payload));
    }
    if (c.listen) {
      ASSERT_TRUE(air.b.listen());
    }
    air.a.radio.clear_sent();
    ASSERT_EQ(air.a.run(air.a.driver.send(c.payload, c.options)), "");
    const SendResult& r = air.a.driver.send_result();
    EXPECT_EQ(r.acked, c.acked);
    EXPECT_EQ(r.retransmits, c.retransmits);
    EXPECT_EQ(r.ack_payload ? bytes(*r.ack_payload) : Bytes{}, c.ack_payload);
    EXPECT_EQ(air.a.radio.sent().size(), c.on_air);
    EXPECT_EQ(air.a.radio.tx_fifo_size(), 0u) << "a lost packet is flushed";
    EXPECT_FALSE(air.a.radio.irq()) << "STATUS is cleared";
    std::vector<Bytes> heard;
    for (const auto& got : air.b.drain()) {
      EXPECT_EQ(got.pipe, 1);
      heard.push_back(bytes(got.payload));
    }
    EXPECT_EQ(heard, c.heard);
    const Stats& s = air.a.driver.stats();
    EXPECT_EQ(s.sent, 1u);
    EXPECT_EQ(s.acked + s.lost, 1u);
    EXPECT_EQ(s.lost, c.acked ? 0u : 1u);
  }
}

// The documented minimum for an acked packet with an IRQ line: the payload
// write, and STATUS read and cleared; OBSERVE_TX is one more.
TEST(DriverSend, TransactionsPerAckedPacket) {
  Air air(sender(), receiver());
  ASSERT_TRUE(air.b.listen());
  for (bool count : {false, true}) {
    const auto before = air.a.transport.transactions();
    ASSERT_EQ(air.a.run(air.a.driver.send(Bytes(32, 7), {.count_retransmits = count})), "");
    ASSERT_TRUE(air.a.driver.send_result().acked);
    EXPECT_EQ(air.a.transport.transactions() - before, count ? 3u : 2u);
  }
}

// --- Streams ------------------------------------------------------------------

TEST(DriverSendMany, CountsAndOrder) {
  struct Case {
    const char* name;
    bool listen;
    std::size_t count;
    std::uint32_t acked, lost;
  };
  const Case cases[] = {
      {"all acked", true, 50, 50, 0},
      {"nobody listens: every one lost", false, 5, 0, 5},
      {"fewer than the FIFO holds", true, 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = sender();
    tx.auto_retry_count = 1;
    tx.data_rate = vantri_node::radio::DataRate::Mbps2;
    auto rx = receiver();
    rx.data_rate = tx.data_rate;
    Air air(tx, rx);
    if (c.listen) {
      ASSERT_TRUE(air.b.listen());
    }
    std::vector<Payload> payloads;
    for (std::size_t i = 0; i < c.count; ++i) {
      Payload p;
      p.length = 32;
      p.bytes.fill(static_cast<std::uint8_t>(i));
      payloads.push_back(p);
    }
    ASSERT_EQ(air.a.run(air.a.driver.send_many(payloads)), "");
    const StreamResult& r = air.a.driver.stream_result();
    EXPECT_EQ(r.sent, c.count);
    EXPECT_EQ(r.acked, c.acked);
    EXPECT_EQ(r.lost, c.lost);
    EXPECT_FALSE(air.a.radio.ce());
    const auto heard = air.b.drain();
    ASSERT_EQ(heard.size(), c.acked);
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i].payload.bytes[0], i) << "in order, none twice";
  }
}

// A dynamic width above 32 with a good CRC: the chip stores it, and the
// driver flushes the RX FIFO as the documentation says, and counts it.
TEST(DriverListen, OversizedWidthIsFlushedAndCounted) {
  auto rx = receiver();
  rx.dynamic_payloads = true;
  Air air(sender(), rx);
  ASSERT_TRUE(air.b.listen());
  air.air.advance(200);  // RX settling
  ASSERT_TRUE(air.air.inject(on_link(Bytes(40, 0x33))));
  air.air.advance(1000);  // the listening host wakes on the IRQ edge and flushes it
  EXPECT_FALSE(air.b.radio.irq());
  EXPECT_TRUE(air.b.drain().empty());
  EXPECT_EQ(air.b.driver.stats().oversized, 1u);
  EXPECT_EQ(air.b.driver.stats().received, 0u);
  EXPECT_EQ(air.b.radio.rx_fifo_size(), 0u);
}

// A bus on which something can happen between two chip selects of one
// message: a packet landing during the driver's exchange with the chip.
class HookedTransport final : public Transport {
 public:
  explicit HookedTransport(VirtualRadio& radio) : radio_(radio) {}
  Outcome<void> transfer(std::span<const Transaction> ts) override {
    for (std::size_t i = 0; i < ts.size(); ++i) {
      // Before the second chip select of a payload read.
      if (between_ && i == 1 && ts[0].tx[0] == vantri_node::radio::registers::command::R_RX_PAYLOAD) {
        std::exchange(between_, nullptr)();
      }
      std::array<std::uint8_t, 64> scratch{};
      std::span<std::uint8_t> out = ts[i].rx.empty() ? std::span<std::uint8_t>(scratch.data(), ts[i].tx.size()) : ts[i].rx;
      radio_.select();
      if (auto done = radio_.transfer(ts[i].tx, out); !done) return done;
    }
    return {};
  }
  Outcome<void> set_ce(bool high) override {
    radio_.set_ce(high);
    return {};
  }
  std::uint64_t now() const noexcept override { return radio_.time(); }
  bool has_irq() const noexcept override { return true; }
  std::function<void()> between_;

 private:
  VirtualRadio& radio_;
};

// A packet that lands while the driver reads an empty RX FIFO (a look after
// an edge whose packet an earlier look took) loses its RX_DR to the read's
// clear: the driver takes it in the same look, rather than leaving it to be
// taken later for a packet that nothing announced, which is a dead bus.
TEST(DriverListen, APacketThatLandsDuringAnEmptyReadIsTakenInTheSameLook) {
  VirtualAir air;
  VirtualRadio radio;
  air.attach(radio);
  HookedTransport bus(radio);
  Driver driver(bus);
  ASSERT_TRUE(driver.begin(receiver()));
  for (;;) {
    auto s = driver.step();
    ASSERT_TRUE(s);
    if (s->done) break;
    air.advance(s->wait.until > radio.time() ? s->wait.until - radio.time() : 1);
  }
  ASSERT_TRUE(driver.start_listening());
  air.advance(200);  // RX settling
  const auto land = [&](std::uint8_t tag) {
    ASSERT_TRUE(air.inject(on_link(Bytes(32, tag))));
    air.advance(1000);
    ASSERT_EQ(radio.rx_fifo_size(), 1u);
  };
  land(1);
  ASSERT_TRUE(driver.service());  // takes the first, its edge spent
  bus.between_ = [&] { land(2); };
  ASSERT_TRUE(driver.service());  // an edge that came late: the FIFO is empty as the read starts
  EXPECT_EQ(radio.rx_fifo_size(), 0u);
  const auto next = driver.service();
  EXPECT_TRUE(next) << (next ? "" : next.refusal().reason);
  std::vector<std::uint8_t> tags;
  while (auto r = driver.read()) tags.push_back(r->payload.bytes[0]);
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 2}));
  for (const auto& v : radio.violations()) ADD_FAILURE() << v.time << " µs: " << v.message;
}

// --- Begin ----------------------------------------------------------------------

// A bus where nothing answers: MISO reads as one level throughout.
class SilentTransport final : public Transport {
 public:
  explicit SilentTransport(std::uint8_t level) : level_(level) {}
  Outcome<void> transfer(std::span<const Transaction> ts) override {
    for (const auto& t : ts) std::fill(t.rx.begin(), t.rx.end(), level_);
    return {};
  }
  Outcome<void> set_ce(bool) override { return {}; }
  std::uint64_t now() const noexcept override { return time_; }
  bool has_irq() const noexcept override { return false; }
  void wait(const Wait& w) { time_ = std::max(time_, w.until); }

 private:
  std::uint8_t level_;
  std::uint64_t time_ = 0;
};

TEST(DriverBegin, NoTransceiverAnswers) {
  struct Case {
    std::uint8_t level;
    const char* message;
  };
  const Case cases[] = {
      {0x00, "no transceiver answered: CONFIG wrote 0E, read 00"},
      {0xFF, "no transceiver answered: CONFIG wrote 0E, read FF"},
  };
  for (const auto& c : cases) {
    SilentTransport t(c.level);
    Driver d(t);
    ASSERT_TRUE(d.begin(reg::Settings{}));
    std::string failure;
    for (;;) {
      auto s = d.step();
      if (!s) {
        failure = s.refusal().reason;
        break;
      }
      if (s->done) break;
      t.wait(s->wait);
    }
    EXPECT_EQ(failure, c.message);
    EXPECT_FALSE(d.begun()) << "a failed begin leaves the radio not begun";
  }
}

TEST(DriverBegin, ReadsBackWhatItWrote) {
  Node n;
  auto s = sender();
  s.channel = 40;
  s.address_length = 3;
  ASSERT_EQ(n.run(n.driver.begin(s)), "");
  EXPECT_EQ(n.driver.images(), reg::register_images(s, {.power_up = true}));
  EXPECT_GE(n.radio.time(), timing::kPowerUp) << "the start-up time is waited";
  EXPECT_FALSE(n.radio.ce());
}

// --- Refusals change nothing ------------------------------------------------------

TEST(DriverRefusals, Messages) {
  Air air(sender(), receiver());
  ASSERT_TRUE(air.b.listen());
  const Bytes too_long(33, 1);
  struct Case {
    const char* name;
    std::function<Outcome<void>()> call;
    const char* message;
  };
  const Case cases[] = {
      {"empty payload", [&] { return air.a.driver.send(Bytes{}); },
       "payload of 0 bytes: the transceiver sends 1 to 32"},
      {"long payload", [&] { return air.a.driver.send(too_long); },
       "payload of 33 bytes: the transceiver sends 1 to 32"},
      {"send while listening", [&] { return air.b.driver.send(Bytes{1}); },
       "the radio is listening: call stopListening() first"},
      {"pipe 6", [&] { return air.b.driver.set_ack_payload(6, Bytes{1}); }, "pipe 6 is outside 0 to 5"},
      {"ACK payloads off", [&] { return air.b.driver.set_ack_payload(1, Bytes{1}); },
       "ACK payloads are off: set ackPayloads in the configuration"},
      {"scan channel", [&] { return air.a.driver.scan({126}, 128, 1); }, "channel 126 is outside 0 to 125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto time = air.air.time();
    const auto sent = air.a.radio.sent().size();
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.refusal().reason, c.message);
    EXPECT_FALSE(air.a.driver.busy());
    EXPECT_EQ(air.air.time(), time);
    EXPECT_EQ(air.a.radio.sent().size(), sent);
  }
}

// --- Scan and beacon frames ---------------------------------------------------------

TEST(DriverScan, HearsOnlyTheBusyChannel) {
  Air air(sender(), receiver());
  // The receiver surveys; nothing is on air, so no channel is busy.
  ASSERT_EQ(air.b.run(air.b.driver.scan({10, 76, 100}, 128, 2)), "");
  const auto& hits = air.b.driver.scan_result();
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_EQ(h.hits, 0u) << int(h.channel);
  EXPECT_EQ(air.b.driver.images().rf_ch, 76) << "the channel is put back";
}

TEST(DriverFrames, OnePacketPerChannel) {
  Node n;
  reg::Settings ble;
  ble.auto_ack = 0;
  ble.crc_length = vantri_node::radio::CrcLength::Disabled;
  ble.auto_retry_count = 0;
  ASSERT_EQ(n.run(n.driver.begin(ble)), "");
  std::vector<ChannelFrame> frames;
  for (std::uint8_t ch : {2, 26, 80}) {
    ChannelFrame f;
    f.rf_channel = ch;
    f.frame.length = 19;
    frames.push_back(f);
  }
  ASSERT_EQ(n.run(n.driver.send_frames(frames)), "");
  ASSERT_EQ(n.radio.sent().size(), 3u);
  EXPECT_EQ(n.radio.sent()[0].frequency, 2402);
  EXPECT_EQ(n.radio.sent()[1].frequency, 2426);
  EXPECT_EQ(n.radio.sent()[2].frequency, 2480);
}

// --- Faults on the virtual air -----------------------------------------------------

// Faults of the bus between the host and the chip, over the virtual chip's
// own (unplugged, brown-out, IRQ line): a CE write or an SPI exchange that
// fails once.
class FaultyTransport final : public Transport {
 public:
  explicit FaultyTransport(VirtualTransport& inner) : inner_(inner) {}
  bool ce_fails_once = false;
  int spi_fails_after = -1;  // exchanges that go through before one fails

  Outcome<void> transfer(std::span<const Transaction> ts) override {
    if (spi_fails_after == 0) {
      spi_fails_after = -1;
      return vantri_node::refuse("EIO", "SPI transfer failed: Input/output error");
    }
    if (spi_fails_after > 0) --spi_fails_after;
    return inner_.transfer(ts);
  }
  Outcome<void> set_ce(bool high) override {
    if (high && std::exchange(ce_fails_once, false)) return vantri_node::refuse("EIO", "CE write failed");
    return inner_.set_ce(high);
  }
  std::uint64_t now() const noexcept override { return inner_.now(); }
  bool has_irq() const noexcept override { return true; }

 private:
  VirtualTransport& inner_;
};

struct FaultyNode {
  VirtualRadio radio;
  VirtualTransport inner;
  FaultyTransport transport{inner};
  Driver driver{transport};
  explicit FaultyNode(ControllerTiming timing = {}, vantri_node::radio::sim::Variant variant = {})
      : radio(variant), inner(radio, timing) {
    inner.serve(&driver);
  }
  ~FaultyNode() {
    for (const auto& v : radio.violations()) ADD_FAILURE() << v.time << " µs: " << v.message;
  }
  // "" or "code: reason".
  std::string run(Outcome<void> started) {
    if (!started) return started.refusal().code + ": " + started.refusal().reason;
    for (;;) {
      auto done = inner.run();
      if (!done) return done.refusal().code + ": " + done.refusal().reason;
      if (*done == VirtualTransport::Ran::Done) return "";
      if (!inner.ready()) return "parked with nothing else to run";
    }
  }
};

std::vector<Payload> numbered(std::size_t n, std::uint8_t first = 0) {
  std::vector<Payload> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].length = 32;
    out[i].bytes.fill(static_cast<std::uint8_t>(first + i));
  }
  return out;
}

TEST(DriverFaults, EveryFailureIsAnErrorAndLeavesTheChipClean) {
  using vantri_node::radio::sim::IrqFault;
  struct Case {
    const char* name;
    std::function<void(FaultyNode&)> fault;
    bool stream;        // sendMany of 10, else one send
    const char* error;  // the start of "code: reason"; "" for a result
  };
  const Case cases[] = {
      {"unplugged, MISO high: send", [](FaultyNode& n) { (void)n.radio.unplug(0xFF); }, false,
       "NoTransceiver: the transceiver does not answer: STATUS reads FF"},
      {"unplugged, MISO high: stream", [](FaultyNode& n) { (void)n.radio.unplug(0xFF); }, true,
       "NoTransceiver: the transceiver does not answer: STATUS reads FF"},
      {"unplugged, MISO low: send", [](FaultyNode& n) { (void)n.radio.unplug(0x00); }, false,
       ": the transceiver did not end the transmission"},
      {"a CE write fails: send", [](FaultyNode& n) { n.transport.ce_fails_once = true; }, false,
       "EIO: CE write failed"},
      {"a CE write fails: stream", [](FaultyNode& n) { n.transport.ce_fails_once = true; }, true,
       "EIO: CE write failed"},
      {"an SPI exchange fails mid-stream", [](FaultyNode& n) { n.transport.spi_fails_after = 6; }, true,
       "EIO: SPI transfer failed"},
      {"the IRQ line is dead: each wait ends at its deadline", [](FaultyNode& n) { n.radio.set_irq_fault(IrqFault::Dead); },
       true, ""},
      {"the IRQ line is stuck: every wait ends at once", [](FaultyNode& n) { n.radio.set_irq_fault(IrqFault::Stuck); },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualAir air;
    FaultyNode a;
    Node b;
    air.attach(a.radio);
    air.attach(b.radio);
    ASSERT_EQ(a.run(a.driver.begin(sender())), "");
    ASSERT_EQ(b.run(b.driver.begin(receiver())), "");
    ASSERT_TRUE(b.listen());
    c.fault(a);
    const std::string failure = a.run(c.stream ? a.driver.send_many(numbered(10)) : a.driver.send(Bytes(32, 0xEE)));
    EXPECT_EQ(failure.substr(0, std::strlen(c.error)), c.error) << failure;
    if (*c.error == '\0') {
      EXPECT_EQ(a.driver.stream_result().acked, 10u);
    }
    const bool unplugged = !a.radio.plugged();
    a.radio.plug_in();
    a.radio.set_irq_fault(IrqFault::None);
    a.transport.spi_fails_after = -1;
    EXPECT_FALSE(a.radio.ce()) << "CE low";
    if (unplugged) {
      // Power went with the chip: it starts again from its reset values.
      ASSERT_EQ(a.run(a.driver.begin(sender())), "");
    }
    EXPECT_EQ(a.radio.tx_fifo_size(), 0u) << "nothing of it left to send";
    EXPECT_FALSE(a.radio.irq()) << "its flags cleared";
    // The next stream is exact: nothing of the failed operation goes out or is counted.
    const auto before = b.drain();
    ASSERT_EQ(a.run(a.driver.send_many(numbered(30, 100))), "");
    EXPECT_EQ(a.driver.stream_result().acked, 30u);
    const auto heard = b.drain();
    ASSERT_EQ(heard.size(), 30u) << before.size() << " heard before";
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i].payload.bytes[0], 100 + i);
  }
}

// A host that wakes up to 5 ms late, on a lossy link: several packets end
// between two looks, and one ends in MAX_RT. What the FIFO holds then is
// counted, so no payload is written twice.
TEST(DriverFaults, ALateHostSendsNoPayloadTwice) {
  VirtualAir air;
  air.seed(11);
  ASSERT_TRUE(air.set_loss_rate(0.3));
  FaultyNode a(ControllerTiming{.latency = {1000, 3000, 5000}, .seed = 3});
  Node b;
  air.attach(a.radio);
  air.attach(b.radio);
  auto tx = sender();
  tx.auto_retry_count = 2;
  tx.data_rate = vantri_node::radio::DataRate::Mbps2;
  auto rx = receiver();
  rx.data_rate = tx.data_rate;
  ASSERT_EQ(a.run(a.driver.begin(tx)), "");
  ASSERT_EQ(b.run(b.driver.begin(rx)), "");
  ASSERT_TRUE(b.listen());
  ASSERT_EQ(a.run(a.driver.send_many(numbered(200))), "");
  const StreamResult& r = a.driver.stream_result();
  EXPECT_GT(r.lost, 0u) << "the seed loses some";
  std::vector<int> seen(200, 0);
  for (const auto& got : b.drain()) ++seen[got.payload.bytes[0]];
  std::size_t heard = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(seen[i], 1) << "payload " << i << " heard twice";
    heard += seen[i] != 0;
  }
  EXPECT_GE(heard, r.acked) << "every acked payload was heard";
  EXPECT_EQ(r.acked + r.lost, 200u);
}

// The older chip of this family: FEATURE and DYNPD take writes only after
// ACTIVATE, which begin sends then, once; the newer chip, which has no such
// command, is not sent it (its violations would say so).
TEST(DriverBegin, ActivatesTheOlderChip) {
  using vantri_node::radio::sim::Variant;
  for (const Variant variant : {Variant::Older, Variant::Current}) {
    SCOPED_TRACE(variant == Variant::Older ? "older" : "current");
    FaultyNode n({}, variant);
    auto s = sender();
    s.dynamic_payloads = true;
    s.ack_payloads = true;
    s.auto_ack = 0x3F;
    ASSERT_EQ(n.run(n.driver.begin(s)), "");
    EXPECT_EQ(n.driver.images(), reg::register_images(s, {.power_up = true}));
  }
}

}  // namespace

// --- The virtual host's timing ----------------------------------------------------

// A transaction takes 8 bits a byte at the clock and 2 µs for chip select and
// the controller; fractions of a µs carry over to the next.
TEST(VirtualTransportTiming, TransactionsTakeTheirBusTime) {
  struct Case {
    std::uint32_t hz;
    std::size_t bytes;
    int count;
    std::uint64_t us;
  };
  const Case cases[] = {
      {8'000'000, 33, 1, 35},
      {8'000'000, 2, 1, 4},
      {1'000'000, 33, 1, 266},
      {10'000'000, 1, 1, 2},  // 2.8 µs: 800 ns carried
      {10'000'000, 1, 2, 5},  // 5.6 µs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz, " + std::to_string(c.count) + " x " + std::to_string(c.bytes) + " bytes");
    VirtualRadio radio;
    VirtualTransport transport(radio, ControllerTiming{c.hz, {}, 0});
    const Bytes nops(c.bytes, 0xFF);
    const Transaction t{nops, {}};
    for (int i = 0; i < c.count; ++i) ASSERT_TRUE(transport.transfer({&t, 1}));
    EXPECT_EQ(radio.time(), c.us);
  }
}
