#include "radio/driver.hpp"

#include <algorithm>
#include <string>

namespace vantri_node::radio::driver {

namespace reg = registers;
using reg::field;
using reg::Register;
using reg::with_field;
namespace cmd = reg::command;

namespace {

constexpr std::uint8_t kFlags = reg::kRxDr.mask() | reg::kTxDs.mask() | reg::kMaxRt.mask();
// What a transmitter clears while CE may be high: MAX_RT waits until CE is
// low, or the chip would go on with the lost packet still at the FIFO's head.
constexpr std::uint8_t kFlagsButMaxRt = reg::kRxDr.mask() | reg::kTxDs.mask();
constexpr std::uint8_t kRxDr = reg::kRxDr.mask();
constexpr std::uint8_t kTxDs = reg::kTxDs.mask();
constexpr std::uint8_t kMaxRt = reg::kMaxRt.mask();
constexpr std::uint8_t kFill = 0xFF;  // what the host clocks out while it reads

constexpr char kListening[] = "the radio is listening: call stopListening() first";

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool rx_empty(std::uint8_t status) noexcept { return field<reg::kRxPNo>(status) >= reg::kRxPipeUnused; }

}  // namespace

// Inside an operation: stops it with the refusal of a failed step.
#define VANTRI_CO_TRY(name, expr) \
  auto name = (expr);             \
  if (!name) co_return std::move(name).refusal()

// Inside an operation: waits until the transport's clock reads `us` later.
#define VANTRI_CO_SLEEP(us)                                               \
  for (const std::uint64_t until_ = t_.now() + (us); t_.now() < until_;) \
  co_await Wait { until_, false }

Outcome<Payload> Payload::of(std::span<const std::uint8_t> bytes, const char* what) {
  if (bytes.empty() || bytes.size() > reg::kMaxPayload) {
    return refuse(std::string(what) + " of " + std::to_string(bytes.size()) + " bytes: the transceiver sends 1 to 32");
  }
  Payload p;
  std::copy(bytes.begin(), bytes.end(), p.bytes.begin());
  p.length = static_cast<std::uint8_t>(bytes.size());
  return p;
}

namespace {

// A few freed frames, by size, kept for the next operation of that size.
class FrameCache {
 public:
  ~FrameCache() {
    for (const Slot& s : slots_) {
      if (s.frame != nullptr) ::operator delete(s.frame);
    }
  }
  void* take(std::size_t size) noexcept {
    for (Slot& s : slots_) {
      if (s.frame != nullptr && s.size == size) return std::exchange(s.frame, nullptr);
    }
    return nullptr;
  }
  bool keep(void* frame, std::size_t size) noexcept {
    for (Slot& s : slots_) {
      if (s.frame == nullptr) {
        s = {frame, size};
        return true;
      }
    }
    return false;
  }

 private:
  struct Slot {
    void* frame = nullptr;
    std::size_t size = 0;
  };
  std::array<Slot, 8> slots_{};
};

thread_local FrameCache g_frames;

}  // namespace

void* Operation::promise_type::operator new(std::size_t size) {
  if (void* frame = g_frames.take(size)) return frame;
  return ::operator new(size);
}

void Operation::promise_type::operator delete(void* frame, std::size_t size) noexcept {
  if (!g_frames.keep(frame, size)) ::operator delete(frame);
}

Operation& Operation::operator=(Operation&& other) noexcept {
  if (this != &other) {
    if (handle_) handle_.destroy();
    handle_ = std::exchange(other.handle_, {});
  }
  return *this;
}

Operation::~Operation() {
  if (handle_) handle_.destroy();
}

// --- SPI --------------------------------------------------------------------

Outcome<std::uint8_t> Driver::command(std::uint8_t c) {
  std::array<std::uint8_t, 1> tx{c}, rx{};
  const Transaction one{tx, rx};
  auto done = t_.transfer({&one, 1});
  if (!done) return std::move(done).refusal();
  return rx[0];
}

Outcome<std::uint8_t> Driver::write_register(Register r, std::uint8_t value) {
  std::array<std::uint8_t, 2> tx{static_cast<std::uint8_t>(cmd::W_REGISTER | reg::address_of(r)), value}, rx{};
  const Transaction one{tx, rx};
  auto done = t_.transfer({&one, 1});
  if (!done) return std::move(done).refusal();
  return rx[0];
}

Outcome<std::uint8_t> Driver::read_register(Register r) {
  std::array<std::uint8_t, 2> tx{static_cast<std::uint8_t>(cmd::R_REGISTER | reg::address_of(r)), kFill}, rx{};
  const Transaction one{tx, rx};
  auto done = t_.transfer({&one, 1});
  if (!done) return std::move(done).refusal();
  return rx[1];
}

Outcome<std::uint8_t> Driver::clear_status(std::uint8_t flags) { return write_register(Register::STATUS, flags); }

Outcome<std::uint8_t> Driver::write_payload(const Payload& payload, bool no_ack) {
  std::array<std::uint8_t, reg::kMaxPayloadWrite> tx{}, rx{};
  auto n = reg::payload_write(payload.view(), no_ack, tx);
  if (!n) return std::move(n).refusal();
  const Transaction one{{tx.data(), *n}, {rx.data(), *n}};
  auto done = t_.transfer({&one, 1});
  if (!done) return std::move(done).refusal();
  return rx[0];
}

Outcome<Driver::Taken> Driver::take_rx(std::uint8_t clear) {
  std::array<std::uint8_t, 1 + reg::kMaxPayload> ptx{}, prx{};
  ptx.fill(kFill);
  std::array<std::uint8_t, 2> ctx{cmd::W_REGISTER | reg::address_of(Register::STATUS), clear}, crx{};
  const std::size_t with_clear = clear != 0 ? 2u : 1u;
  Taken taken;
  std::uint8_t pipe = 0;
  std::uint8_t width = 0;
  if (field<reg::kEnDpl>(images_.feature) != 0 && images_.dynpd != 0) {
    // With dynamic payloads the width comes first, in an exchange of its
    // own: a width above 32 must not be read, only flushed. Its STATUS names
    // the pipe.
    std::array<std::uint8_t, 2> wtx{cmd::R_RX_PL_WID, kFill}, wrx{};
    const Transaction width_read{wtx, wrx};
    if (auto done = t_.transfer({&width_read, 1}); !done) return std::move(done).refusal();
    if (rx_empty(wrx[0])) {
      taken.empty = true;
      const Transaction clearing{ctx, crx};
      if (clear != 0) {
        if (auto done = t_.transfer({&clearing, 1}); !done) return std::move(done).refusal();
      }
      return taken;
    }
    pipe = field<reg::kRxPNo>(wrx[0]);
    width = dynamic_on(pipe) ? wrx[1] : rx_width(pipe);
  } else {
    // Every pipe has the one static width: the payload read and the clear go
    // in one exchange, and the read's own STATUS names the pipe.
    width = rx_width(0);
  }
  taken.oversized = width == 0 || width > reg::kMaxPayload;
  ptx[0] = taken.oversized ? cmd::FLUSH_RX : cmd::R_RX_PAYLOAD;
  const std::size_t n = taken.oversized ? 1u : 1u + width;
  const std::array<Transaction, 2> both{{{{ptx.data(), n}, {prx.data(), n}}, {ctx, crx}}};
  if (auto done = t_.transfer({both.data(), with_clear}); !done) return std::move(done).refusal();
  taken.status_after = clear != 0 ? crx[0] : static_cast<std::uint8_t>(reg::kRxFifoEmpty << reg::kRxPNo.shift);
  if (rx_empty(prx[0]) && !taken.oversized) {
    taken.empty = true;
    return taken;
  }
  if (!taken.oversized) {
    Received r;
    r.pipe = field<reg::kRxPNo>(prx[0]);
    std::copy_n(prx.begin() + 1, width, r.payload.bytes.begin());
    r.payload.length = width;
    taken.packet = r;
  }
  return taken;
}

// --- State ------------------------------------------------------------------

bool Driver::irq_reports(std::uint8_t flag) const noexcept {
  // Each CONFIG mask bit sits where its STATUS flag does.
  return t_.has_irq() && (images_.config & flag) == 0;
}

bool Driver::dynamic_on(std::uint8_t pipe) const noexcept {
  return field<reg::kEnDpl>(images_.feature) != 0 && (images_.dynpd >> pipe & 1) != 0;
}

std::uint8_t Driver::config_byte(bool primary_rx) const noexcept {
  return with_field<reg::kPrimRx>(with_field<reg::kPwrUp>(images_.config, 1), primary_rx ? 1 : 0);
}

std::uint64_t Driver::send_deadline() const noexcept {
  const std::uint64_t ard = (field<reg::kArd>(images_.setup_retr) + 1u) * 250u;
  const std::uint64_t attempts = field<reg::kArc>(images_.setup_retr) + 1u;
  // An attempt: settling, the longest packet at 250 kbps, the ACK's turnaround
  // and window, and the delay before the next; everything rounded up.
  return t_.now() + attempts * (ard + 3000) + 1000;
}

std::uint64_t Driver::poll_interval() const noexcept {
  return listening_ && !irq_reports(kRxDr) ? timing::kPoll : 0;
}

Outcome<void> Driver::ready_to_start(bool needs_power) const {
  if (busy()) return refuse("another operation of this radio is running: wait for it to finish");
  if (!begun_) return refuse("the radio is not begun: call begin() first");
  if (listening_) return refuse(kListening);
  if (needs_power && !powered_) return refuse("the radio is powered down: call begin() or configure() first");
  return {};
}

Outcome<void> Driver::start(Operation op) {
  op_ = std::move(op);
  return {};
}

Outcome<Step> Driver::step() {
  if (!op_) return Step{true, {}};
  if (!op_.done()) {
    const Wait& w = op_.wait();
    // A time is never cut short; an IRQ wait checks STATUS itself.
    if (!w.irq && t_.now() < w.until) return Step{false, w};
    op_.resume();
    if (!op_.done()) return Step{false, op_.wait()};
  }
  auto failure = op_.take_failure();
  op_ = Operation{};
  if (failure) return std::move(*failure);
  return Step{true, {}};
}

void Driver::halt() noexcept {
  op_ = Operation{};
  (void)t_.set_ce(false);
  listening_ = false;
}

// --- Operations ---------------------------------------------------------------

Outcome<void> Driver::begin(const reg::Settings& settings) {
  if (busy()) return refuse("another operation of this radio is running: wait for it to finish");
  return start(run_begin(settings, true));
}

Outcome<void> Driver::configure(const reg::Settings& settings) {
  if (auto ok = ready_to_start(false); !ok) return ok;
  return start(run_begin(settings, false));
}

Operation Driver::run_begin(reg::Settings settings, bool fresh) {
  VANTRI_CO_TRY(low, t_.set_ce(false));
  listening_ = false;
  const auto writes = reg::configuration_writes(settings, {.power_up = true});
  // A chip left running by someone else starts clean: FIFOs empty, flags
  // clear. A reconfiguration of a powered chip keeps it powered, so it skips
  // the first write (CONFIG without PWR_UP) and the start-up wait.
  const bool power_cycle = fresh || !powered_;
  static constexpr std::array<std::uint8_t, 1> kFlushTx{cmd::FLUSH_TX}, kFlushRx{cmd::FLUSH_RX};
  static constexpr std::array<std::uint8_t, 2> kClear{cmd::W_REGISTER | reg::address_of(Register::STATUS), kFlags};
  std::array<Transaction, reg::kConfigurationWrites + 3> batch{};
  std::size_t n = 0;
  batch[n++] = {writes[0].view(), {}};
  if (!power_cycle) n = 0;
  batch[n++] = {kFlushTx, {}};
  batch[n++] = {kFlushRx, {}};
  batch[n++] = {kClear, {}};
  for (std::size_t i = 1; i < writes.size(); ++i) batch[n++] = {writes[i].view(), {}};
  VANTRI_CO_TRY(written, t_.transfer({batch.data(), n}));
  if (power_cycle) VANTRI_CO_SLEEP(timing::kPowerUp);

  // Every register read back in one exchange, compared in the order written.
  const auto expected = reg::register_images(settings, {.power_up = true});
  const auto values = reg::register_values(expected);
  std::array<std::array<std::uint8_t, 1 + 5>, reg::kImageRegisters> tx{}, rx{};
  std::array<Transaction, reg::kImageRegisters> reads{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    tx[i].fill(kFill);
    tx[i][0] = static_cast<std::uint8_t>(cmd::R_REGISTER | reg::address_of(values[i].reg));
    const std::size_t len = 1 + values[i].bytes.size();
    reads[i] = {{tx[i].data(), len}, {rx[i].data(), len}};
  }
  VANTRI_CO_TRY(read, t_.transfer(reads));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::span<const std::uint8_t> got{rx[i].data() + 1, values[i].bytes.size()};
    if (!std::equal(got.begin(), got.end(), values[i].bytes.begin())) {
      co_return refuse(std::string("no transceiver answered: ") + values[i].name + " wrote " + hex(values[i].bytes) +
                       ", read " + hex(got));
    }
  }
  images_ = expected;
  powered_ = true;
  if (fresh) {
    stats_ = Stats{};
    queue_.clear();
  }
  begun_ = true;
  co_return {};
}

Outcome<void> Driver::send(std::span<const std::uint8_t> payload, SendOptions options) {
  if (auto ok = ready_to_start(true); !ok) return ok;
  auto p = Payload::of(payload);
  if (!p) return std::move(p).refusal();
  if (options.no_ack && field<reg::kEnDynAck>(images_.feature) == 0 && (images_.en_aa & 1) != 0) {
    return refuse("noAck needs askNoAck in the configuration");
  }
  return start(run_send(*p, options));
}

Operation Driver::run_send(Payload payload, SendOptions options) {
  VANTRI_CO_TRY(written, write_payload(payload, options.no_ack));
  // CE stays high until the packet ends, far longer than the 10 µs a
  // transmission needs, so one wait serves the pulse and the packet; with the
  // FIFO empty the chip idles in standby-II until CE falls.
  VANTRI_CO_TRY(high, t_.set_ce(true));

  const std::uint64_t deadline = send_deadline();
  std::uint8_t status = 0;
  std::optional<std::uint8_t> observe_tx;
  for (;;) {
    const bool by_irq = irq_reports(kTxDs) && irq_reports(kMaxRt);
    co_await Wait{by_irq ? deadline : std::min(deadline, t_.now() + timing::kPoll), by_irq};
    if (by_irq && options.count_retransmits) {
      // STATUS read and cleared, and the retransmit count, in one exchange:
      // ARC_CNT is the packet's once its flag is up, and a clear keeps it.
      std::array<std::uint8_t, 2> clear{cmd::W_REGISTER | reg::address_of(Register::STATUS), kFlagsButMaxRt}, s{};
      std::array<std::uint8_t, 2> obs{cmd::R_REGISTER | reg::address_of(Register::OBSERVE_TX), kFill}, o{};
      const std::array<Transaction, 2> both{{{clear, s}, {obs, o}}};
      VANTRI_CO_TRY(exchanged, t_.transfer(both));
      status = s[0];
      observe_tx = o[1];
    } else if (by_irq) {
      // With the line, STATUS is read and cleared in one transaction.
      VANTRI_CO_TRY(seen, clear_status(kFlagsButMaxRt));
      status = *seen;
    } else {
      VANTRI_CO_TRY(seen, command(cmd::NOP));
      status = *seen;
      if (status & (kTxDs | kMaxRt)) {
        VANTRI_CO_TRY(cleared, clear_status(kFlagsButMaxRt));
      }
    }
    if (status & (kTxDs | kMaxRt)) break;
    if (t_.now() >= deadline) {
      VANTRI_CO_TRY(stop, t_.set_ce(false));
      VANTRI_CO_TRY(flushed, command(cmd::FLUSH_TX));
      co_return refuse("the transceiver did not end the transmission in " + std::to_string(send_deadline() - t_.now()) +
                       " µs (neither TX_DS nor MAX_RT): check its supply and the CE line");
    }
  }
  VANTRI_CO_TRY(low, t_.set_ce(false));

  SendResult r;
  const std::uint8_t arc = field<reg::kArc>(images_.setup_retr);
  if (status & kTxDs) {
    r.acked = true;
    if (status & kRxDr && !rx_empty(status)) {
      VANTRI_CO_TRY(ack, take_rx(0));
      if (ack->oversized) ++stats_.oversized;
      if (ack->packet) r.ack_payload = ack->packet->payload;
    }
    if (options.count_retransmits) {
      if (!observe_tx) {
        VANTRI_CO_TRY(observed, read_register(Register::OBSERVE_TX));
        observe_tx = *observed;
      }
      r.retransmits = field<reg::kArcCnt>(*observe_tx);
      stats_.retransmits += *r.retransmits;
    }
    ++stats_.acked;
  } else {
    // MAX_RT: the packet stays at the head of the FIFO until flushed; the
    // flag is cleared after, with CE low.
    VANTRI_CO_TRY(flushed, command(cmd::FLUSH_TX));
    VANTRI_CO_TRY(cleared, clear_status(kMaxRt));
    r.retransmits = arc;
    stats_.retransmits += arc;
    ++stats_.lost;
  }
  ++stats_.sent;
  send_result_ = r;
  co_return {};
}

Outcome<void> Driver::send_many(std::vector<Payload> payloads) {
  if (auto ok = ready_to_start(true); !ok) return ok;
  return start(run_send_many(std::move(payloads)));
}

Operation Driver::run_send_many(std::vector<Payload> payloads) {
  std::size_t next = 0;     // the next payload to write
  std::size_t in_fifo = 0;  // how many of ours the TX FIFO holds, as far as known
  std::uint32_t lost = 0;
  // Writes until the FIFO is full: each payload write is followed by a NOP,
  // whose STATUS tells whether the write filled the FIFO.
  auto fill = [&]() -> Outcome<void> {
    while (next < payloads.size()) {
      std::array<std::uint8_t, reg::kMaxPayloadWrite> tx{}, rx{};
      auto n = reg::payload_write(payloads[next].view(), false, tx);
      if (!n) return std::move(n).refusal();
      std::array<std::uint8_t, 1> nop{cmd::NOP}, after{};
      const std::array<Transaction, 2> both{{{{tx.data(), *n}, {rx.data(), *n}}, {nop, after}}};
      auto done = t_.transfer(both);
      if (!done) return std::move(done).refusal();
      if (field<reg::kStatusTxFull>(rx[0])) break;  // not taken: the FIFO was full
      ++next;
      ++in_fifo;
      if (field<reg::kStatusTxFull>(after[0])) break;
    }
    return {};
  };

  VANTRI_CO_TRY(filled, fill());
  VANTRI_CO_TRY(high, t_.set_ce(true));
  std::uint64_t deadline = send_deadline();
  while (in_fifo > 0) {
    const bool by_irq = irq_reports(kTxDs) && irq_reports(kMaxRt);
    co_await Wait{by_irq ? deadline : std::min(deadline, t_.now() + timing::kPoll), by_irq};
    // STATUS read and cleared, the retransmits of the packet just done and
    // the FIFO's state, in one exchange.
    std::array<std::uint8_t, 2> clear{cmd::W_REGISTER | reg::address_of(Register::STATUS), kFlagsButMaxRt}, s{};
    std::array<std::uint8_t, 2> obs{cmd::R_REGISTER | reg::address_of(Register::OBSERVE_TX), kFill}, o{};
    std::array<std::uint8_t, 2> fifo{cmd::R_REGISTER | reg::address_of(Register::FIFO_STATUS), kFill}, f{};
    const std::array<Transaction, 3> three{{{clear, s}, {obs, o}, {fifo, f}}};
    VANTRI_CO_TRY(exchanged, t_.transfer(three));
    const std::uint8_t status = s[0];
    if ((status & (kTxDs | kMaxRt)) == 0) {
      if (t_.now() >= deadline) {
        VANTRI_CO_TRY(stop, t_.set_ce(false));
        VANTRI_CO_TRY(flushed, command(cmd::FLUSH_TX));
        co_return refuse("the transceiver did not end a transmission in time (neither TX_DS nor MAX_RT): "
                         "check its supply and the CE line");
      }
      continue;
    }
    // FIFO_STATUS tells empty and full exactly; in between the count is the
    // one before less the packet that just ended, at least one entry.
    std::size_t now_in = in_fifo;
    if (field<reg::kTxEmpty>(f[1])) {
      now_in = 0;
    } else if (field<reg::kFifoTxFull>(f[1])) {
      now_in = reg::kFifoDepth;
    } else if (status & kTxDs) {
      now_in = std::clamp<std::size_t>(in_fifo - 1, 1, reg::kFifoDepth - 1);
    }
    if (status & kTxDs) stats_.retransmits += field<reg::kArcCnt>(o[1]);
    if (status & kMaxRt) {
      // The head failed; the chip holds it and what follows. Flush, and write
      // the followers again.
      ++lost;
      stats_.retransmits += field<reg::kArc>(images_.setup_retr);
      VANTRI_CO_TRY(stop, t_.set_ce(false));
      VANTRI_CO_TRY(flushed, command(cmd::FLUSH_TX));
      VANTRI_CO_TRY(cleared, clear_status(kMaxRt));
      next -= std::min(next, now_in - std::min<std::size_t>(now_in, 1));
      in_fifo = 0;
      VANTRI_CO_TRY(refilled, fill());
      VANTRI_CO_TRY(again, t_.set_ce(true));
    } else {
      in_fifo = now_in;
      VANTRI_CO_TRY(refilled, fill());
    }
    deadline = send_deadline();
  }
  VANTRI_CO_TRY(low, t_.set_ce(false));
  StreamResult r;
  r.sent = static_cast<std::uint32_t>(payloads.size());
  r.lost = lost;
  r.acked = r.sent - lost;
  stats_.sent += r.sent;
  stats_.acked += r.acked;
  stats_.lost += r.lost;
  stream_result_ = r;
  co_return {};
}

Outcome<void> Driver::scan(std::vector<std::uint8_t> channels, std::uint32_t dwell, std::uint32_t passes) {
  if (auto ok = ready_to_start(true); !ok) return ok;
  for (std::uint8_t c : channels) {
    if (c > 125) return refuse("channel " + std::to_string(c) + " is outside 0 to 125");
  }
  if (dwell < 40) {
    return refuse("a dwell of " + std::to_string(dwell) + " µs is too short: the received-power detector needs 40");
  }
  if (passes == 0) return refuse("passes must be at least 1");
  return start(run_scan(std::move(channels), dwell, passes));
}

Operation Driver::run_scan(std::vector<std::uint8_t> channels, std::uint32_t dwell, std::uint32_t passes) {
  std::vector<ChannelHits> hits(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) hits[i].channel = channels[i];
  VANTRI_CO_TRY(rx, write_register(Register::CONFIG, config_byte(true)));
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    for (auto& h : hits) {
      VANTRI_CO_TRY(tuned, write_register(Register::RF_CH, h.channel));
      VANTRI_CO_TRY(high, t_.set_ce(true));
      VANTRI_CO_SLEEP(timing::kSettle + dwell);
      VANTRI_CO_TRY(rpd, read_register(Register::RPD));
      VANTRI_CO_TRY(low, t_.set_ce(false));
      h.hits += *rpd & 1;
    }
  }
  VANTRI_CO_TRY(channel, write_register(Register::RF_CH, images_.rf_ch));
  VANTRI_CO_TRY(tx, write_register(Register::CONFIG, config_byte(false)));
  // Whatever was heard while surveying is not the listener's.
  VANTRI_CO_TRY(flushed, command(cmd::FLUSH_RX));
  VANTRI_CO_TRY(cleared, clear_status(kFlags));
  scan_result_ = std::move(hits);
  co_return {};
}

Outcome<void> Driver::send_frames(std::vector<ChannelFrame> frames) {
  if (auto ok = ready_to_start(true); !ok) return ok;
  for (const auto& f : frames) {
    if (f.rf_channel > 125) return refuse("channel " + std::to_string(f.rf_channel) + " is outside 0 to 125");
  }
  return start(run_send_frames(std::move(frames)));
}

Operation Driver::run_send_frames(std::vector<ChannelFrame> frames) {
  for (const auto& f : frames) {
    VANTRI_CO_TRY(tuned, write_register(Register::RF_CH, f.rf_channel));
    VANTRI_CO_TRY(written, write_payload(f.frame, false));
    // CE high until the frame is sent, as in a send.
    VANTRI_CO_TRY(high, t_.set_ce(true));
    const std::uint64_t deadline = send_deadline();
    for (;;) {
      const bool by_irq = irq_reports(kTxDs);
      co_await Wait{by_irq ? deadline : std::min(deadline, t_.now() + timing::kPoll), by_irq};
      VANTRI_CO_TRY(seen, by_irq ? clear_status(kFlags) : command(cmd::NOP));
      if (*seen & (kTxDs | kMaxRt)) {
        if (!by_irq) {
          VANTRI_CO_TRY(cleared, clear_status(kFlags));
        }
        if (*seen & kMaxRt) {
          VANTRI_CO_TRY(flushed, command(cmd::FLUSH_TX));
          ++stats_.lost;
        } else {
          ++stats_.acked;
        }
        ++stats_.sent;
        break;
      }
      if (t_.now() >= deadline) {
        VANTRI_CO_TRY(stop, t_.set_ce(false));
        VANTRI_CO_TRY(flushed, command(cmd::FLUSH_TX));
        co_return refuse("the transceiver did not end a transmission in time (no TX_DS): "
                         "check its supply and the CE line");
      }
    }
    VANTRI_CO_TRY(low, t_.set_ce(false));
  }
  VANTRI_CO_TRY(channel, write_register(Register::RF_CH, images_.rf_ch));
  co_return {};
}

Outcome<void> Driver::power_down() {
  if (busy()) return refuse("another operation of this radio is running: wait for it to finish");
  if (!begun_) return refuse("the radio is not begun: call begin() first");
  return start(run_power_down());
}

Operation Driver::run_power_down() {
  VANTRI_CO_TRY(low, t_.set_ce(false));
  listening_ = false;
  VANTRI_CO_TRY(down, write_register(Register::CONFIG, with_field<reg::kPwrUp>(config_byte(false), 0)));
  powered_ = false;
  co_return {};
}

// --- Listening ----------------------------------------------------------------

Outcome<void> Driver::start_listening() {
  if (listening_) return {};
  if (auto ok = ready_to_start(true); !ok) return ok;
  auto rx = write_register(Register::CONFIG, config_byte(true));
  if (!rx) return std::move(rx).refusal();
  auto high = t_.set_ce(true);
  if (!high) return high;
  ce_rose_ = t_.now();
  listening_ = true;
  return {};
}

Outcome<void> Driver::stop_listening() {
  if (!listening_) return {};
  auto low = t_.set_ce(false);
  if (!low) return low;
  listening_ = false;
  auto tx = write_register(Register::CONFIG, config_byte(false));
  if (!tx) return std::move(tx).refusal();
  // ACK payloads that no packet fetched would otherwise go out as packets.
  if (field<reg::kEnAckPay>(images_.feature)) {
    auto flushed = command(cmd::FLUSH_TX);
    if (!flushed) return std::move(flushed).refusal();
  }
  return {};
}

Outcome<void> Driver::set_ack_payload(std::uint8_t pipe, std::span<const std::uint8_t> bytes) {
  if (busy()) return refuse("another operation of this radio is running: wait for it to finish");
  if (!begun_) return refuse("the radio is not begun: call begin() first");
  if (pipe >= reg::kPipes) return refuse("pipe " + std::to_string(pipe) + " is outside 0 to 5");
  auto p = Payload::of(bytes, "an ACK payload");
  if (!p) return std::move(p).refusal();
  if (field<reg::kEnAckPay>(images_.feature) == 0) {
    return refuse("ACK payloads are off: set ackPayloads in the configuration");
  }
  std::array<std::uint8_t, reg::kMaxPayloadWrite> tx{}, rx{};
  tx[0] = static_cast<std::uint8_t>(cmd::W_ACK_PAYLOAD | pipe);
  std::copy(p->bytes.begin(), p->bytes.begin() + p->length, tx.begin() + 1);
  const std::size_t n = 1u + p->length;
  // Asked first, so that a full FIFO refuses without writing.
  auto status = command(cmd::NOP);
  if (!status) return std::move(status).refusal();
  if (field<reg::kStatusTxFull>(*status)) return refuse("the TX FIFO is full: three ACK payloads wait already");
  const Transaction one{{tx.data(), n}, {rx.data(), n}};
  return t_.transfer({&one, 1});
}

Outcome<void> Driver::service() {
  if (!begun_ || !listening_ || busy()) return {};
  // The chip takes no chip select for a few µs after CE rises.
  if (t_.now() < ce_rose_ + timing::kCeToCsn) return {};
  if (!irq_reports(kRxDr)) {
    auto status = command(cmd::NOP);
    if (!status) return std::move(status).refusal();
    if (rx_empty(*status) && (*status & kFlags) == 0) return {};
  }
  // Each entry, with the flags cleared as it is taken; the STATUS clocked out
  // with the clear says whether another entry waits.
  for (std::size_t i = 0; i <= reg::kFifoDepth; ++i) {
    auto taken = take_rx(kFlags);
    if (!taken) return std::move(taken).refusal();
    if (taken->packet) {
      taken->packet->time = t_.now();
      queue_.push_back(*taken->packet);
      ++stats_.received;
    }
    if (taken->oversized) ++stats_.oversized;
    if (taken->empty || taken->oversized || rx_empty(taken->status_after)) break;
  }
  return {};
}

std::optional<Received> Driver::read() {
  if (queue_.empty()) return std::nullopt;
  Received r = queue_.front();
  queue_.pop_front();
  return r;
}

std::uint8_t Driver::rx_width(std::uint8_t pipe) const noexcept {
  const std::uint8_t widths[] = {images_.rx_pw_p0, images_.rx_pw_p1, images_.rx_pw_p2,
                                 images_.rx_pw_p3, images_.rx_pw_p4, images_.rx_pw_p5};
  return pipe < reg::kPipes ? widths[pipe] : 0;
}

}  // namespace vantri_node::radio::driver
