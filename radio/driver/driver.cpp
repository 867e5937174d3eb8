#include "radio/driver/driver.hpp"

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
constexpr std::uint8_t kRxDr = reg::kRxDr.mask();
constexpr std::uint8_t kTxDs = reg::kTxDs.mask();
constexpr std::uint8_t kMaxRt = reg::kMaxRt.mask();
// What a listener clears as it takes an entry: RX_DR, and TX_DS, which a
// listening chip raises when it has sent an ACK payload (left up, it would
// hold the IRQ line active, and no packet would raise an edge).
constexpr std::uint8_t kHeard = kRxDr | kTxDs;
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

// ACTIVATE and its key: the older chips of this family take FEATURE and
// DYNPD writes only after it (it toggles, so it is sent only when they did
// not take them).
constexpr std::uint8_t kActivate = 0x50;
constexpr std::uint8_t kActivateKey = 0x73;

[[gnu::cold]] Refusal no_answer(std::uint8_t status, const char* what) {
  return refuse(kNoTransceiver, "the transceiver does not answer: STATUS reads " + hex({&status, 1}) + ", " + what +
                                    " (check its supply and the SPI wiring: MISO, SCK, CSN)");
}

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

Outcome<void> Driver::raise_ce() {
  auto high = t_.set_ce(true);
  if (high) ce_rose_ = t_.now();
  return high;
}

std::uint64_t Driver::ce_gap() const noexcept {
  const std::uint64_t ready = ce_rose_ + timing::kCeToCsn;
  return t_.now() < ready ? ready - t_.now() : 0;
}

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

Outcome<bool> Driver::clear_heard() {
  std::array<std::uint8_t, 2> ctx{cmd::W_REGISTER | reg::address_of(Register::STATUS), kHeard}, crx{};
  std::array<std::uint8_t, 2> ftx{cmd::R_REGISTER | reg::address_of(Register::FIFO_STATUS), kFill}, frx{};
  const std::array<Transaction, 2> both{{{ctx, crx}, {ftx, frx}}};
  if (auto done = t_.transfer(both); !done) return std::move(done).refusal();
  return field<reg::kRxEmpty>(frx[1]) == 0;
}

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
  // FIFO_STATUS after the clear says whether another entry waits: one that
  // came during the clear has its RX_DR cleared with the one taken.
  std::array<std::uint8_t, 2> ftx{cmd::R_REGISTER | reg::address_of(Register::FIFO_STATUS), kFill}, frx{};
  const std::size_t with_clear = clear != 0 ? 3u : 1u;
  Taken taken;
  std::uint8_t pipe = 0;
  std::uint8_t width = 0;
  const bool dynamic = field<reg::kEnDpl>(images_.feature) != 0 && images_.dynpd != 0;
  if (dynamic) {
    // With dynamic payloads the width comes first, in an exchange of its
    // own: a width above 32 must not be read, only flushed. Its STATUS names
    // the pipe.
    std::array<std::uint8_t, 2> wtx{cmd::R_RX_PL_WID, kFill}, wrx{};
    const Transaction width_read{wtx, wrx};
    if (auto done = t_.transfer({&width_read, 1}); !done) return std::move(done).refusal();
    taken.status = wrx[0];
    if (wrx[0] == 0xFF) return taken;
    if (rx_empty(wrx[0])) {
      taken.empty = true;
      if (clear != 0) {
        const std::array<Transaction, 2> clearing{{{ctx, crx}, {ftx, frx}}};
        if (auto done = t_.transfer(clearing); !done) return std::move(done).refusal();
        taken.more = field<reg::kRxEmpty>(frx[1]) == 0;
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
  const std::array<Transaction, 3> all{{{{ptx.data(), n}, {prx.data(), n}}, {ctx, crx}, {ftx, frx}}};
  if (auto done = t_.transfer({all.data(), with_clear}); !done) return std::move(done).refusal();
  if (!dynamic) taken.status = prx[0];
  taken.more = clear != 0 && field<reg::kRxEmpty>(frx[1]) == 0;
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
  return listening_ && (!irq_reports(kRxDr) || backlog_) ? timing::kPoll : 0;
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
  if (failure) {
    (void)recover();
    return std::move(*failure);
  }
  return Step{true, {}};
}

Outcome<void> Driver::abort() {
  if (!busy()) return {};
  op_ = Operation{};
  return recover();
}

Outcome<void> Driver::recover() {
  Outcome<void> first;
  auto keep = [&](Outcome<void> step) {
    if (!step && first) first = std::move(step);
  };
  keep(t_.set_ce(false));
  std::array<std::uint8_t, 2> config{cmd::W_REGISTER | reg::address_of(Register::CONFIG), config_byte(false)};
  std::array<std::uint8_t, 2> channel{cmd::W_REGISTER | reg::address_of(Register::RF_CH), images_.rf_ch};
  std::array<std::uint8_t, 2> pipes{cmd::W_REGISTER | reg::address_of(Register::EN_RXADDR), images_.en_rxaddr};
  static constexpr std::array<std::uint8_t, 1> kFlushTx{cmd::FLUSH_TX};
  static constexpr std::array<std::uint8_t, 2> kClear{cmd::W_REGISTER | reg::address_of(Register::STATUS),
                                                      kTxDs | kMaxRt};
  // CE is low before anything is flushed or cleared, so that the chip sends
  // nothing more of the operation. The registers a survey or a beacon round
  // changes go back as configured; a send changes none, and a packet it
  // started may still be on air, when the chip takes no register write.
  std::array<Transaction, 5> batch{};
  std::size_t n = 0;
  if (begun_ && powered_ && std::exchange(retuned_, false)) {
    batch[n++] = {config, {}};
    batch[n++] = {channel, {}};
    batch[n++] = {pipes, {}};
  }
  batch[n++] = {kFlushTx, {}};
  batch[n++] = {kClear, {}};
  keep(t_.transfer({batch.data(), n}));
  return first;
}

std::optional<Refusal> Driver::absent(std::uint8_t status) const {
  // STATUS bit 7 always reads 0 on the chip: all ones is a bus nobody drives.
  if (status == 0xFF) return no_answer(status, "a value the chip never gives");
  return std::nullopt;
}

Outcome<Payload> Driver::to_send(std::span<const std::uint8_t> bytes) const {
  auto p = Payload::of(bytes);
  if (!p || dynamic_on(0)) return p;
  // A static width: the receiver takes exactly RX_PW bytes, so a shorter
  // payload is padded (the Payload is zero-filled), and a longer one would
  // never be taken.
  const std::uint8_t width = images_.rx_pw_p0;
  if (width == 0) return p;
  if (p->length > width) {
    return refuse("payload of " + std::to_string(p->length) + " bytes is longer than the static width of " +
                  std::to_string(width) + ": set payloadLength or dynamicPayloads in the configuration");
  }
  p->length = width;
  return p;
}

void Driver::halt() noexcept {
  op_ = Operation{};
  // What a closed radio leaves: CE low, nothing of its own queued or on air
  // (a flush abandons a packet still being retransmitted), flags cleared.
  try {
    (void)recover();
  } catch (...) {
    // Out of memory for a refusal's text: the steps before it were made.
  }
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
  // The flushes come first: a packet the chip may still be sending (its
  // last user stopped mid-stream) is abandoned before any register changes.
  std::array<Transaction, reg::kConfigurationWrites + 3> batch{};
  std::size_t n = 0;
  batch[n++] = {kFlushTx, {}};
  batch[n++] = {kFlushRx, {}};
  batch[n++] = {kClear, {}};
  if (power_cycle) batch[n++] = {writes[0].view(), {}};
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
  auto mismatch = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::span<const std::uint8_t> got{rx[i].data() + 1, values[i].bytes.size()};
      if (!std::equal(got.begin(), got.end(), values[i].bytes.begin())) return i;
    }
    return std::nullopt;
  };
  auto only_features = [&]() {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::span<const std::uint8_t> got{rx[i].data() + 1, values[i].bytes.size()};
      const bool feature = values[i].reg == Register::FEATURE || values[i].reg == Register::DYNPD;
      if (!feature && !std::equal(got.begin(), got.end(), values[i].bytes.begin())) return false;
    }
    return true;
  };
  VANTRI_CO_TRY(read, t_.transfer(reads));
  if (mismatch() && only_features()) {
    // The older chip: FEATURE and DYNPD take writes once activated.
    static constexpr std::array<std::uint8_t, 2> kActivation{kActivate, kActivateKey};
    std::array<Transaction, 3> again{};
    std::size_t m = 0;
    again[m++] = {kActivation, {}};
    for (const auto& w : writes) {
      const std::uint8_t address = w.bytes[0] & cmd::kRegisterAddressMask;
      if (address == reg::address_of(Register::DYNPD) || address == reg::address_of(Register::FEATURE)) {
        again[m++] = {w.view(), {}};
      }
    }
    VANTRI_CO_TRY(activated, t_.transfer({again.data(), m}));
    VANTRI_CO_TRY(reread, t_.transfer(reads));
  }
  if (const auto i = mismatch()) {
    const std::span<const std::uint8_t> got{rx[*i].data() + 1, values[*i].bytes.size()};
    co_return refuse(kNoTransceiver, std::string("no transceiver answered: ") + values[*i].name + " wrote " +
                                         hex(values[*i].bytes) + ", read " + hex(got));
  }
  images_ = expected;
  pending_acks_.clear();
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
  auto p = to_send(payload);
  if (!p) return std::move(p).refusal();
  // Without auto-ack every packet goes without an ACK: noAck is a plain send.
  if ((images_.en_aa & 1) == 0) options.no_ack = false;
  if (options.no_ack && field<reg::kEnDynAck>(images_.feature) == 0) {
    return refuse("noAck needs askNoAck in the configuration");
  }
  return start(run_send(*p, options));
}

Operation Driver::run_send(Payload payload, SendOptions options) {
  VANTRI_CO_TRY(written, write_payload(payload, options.no_ack));
  if (auto gone = absent(*written)) co_return std::move(*gone);
  // A flag left up would end the wait at once and be taken for this packet's.
  if (*written & (kTxDs | kMaxRt)) {
    VANTRI_CO_TRY(cleared, clear_status(kTxDs | kMaxRt));
  }
  // CE stays high until the packet ends, far longer than the 10 µs a
  // transmission needs, so one wait serves the pulse and the packet; with the
  // FIFO empty the chip idles in standby-II until CE falls.
  VANTRI_CO_TRY(high, raise_ce());

  const std::uint64_t deadline = send_deadline();
  std::uint8_t status = 0;
  std::optional<std::uint8_t> observe_tx;
  // TX_DS (and RX_DR, which only an ACK payload raises on a radio that does
  // not listen) are cleared as STATUS is read; MAX_RT is cleared only once CE
  // is low and the packet flushed, so that the chip cannot send it again.
  static constexpr std::uint8_t kDone = kTxDs | kRxDr;
  for (;;) {
    const bool by_irq = irq_reports(kTxDs) && irq_reports(kMaxRt);
    co_await Wait{by_irq ? deadline : std::min(deadline, t_.now() + timing::kPoll), by_irq};
    VANTRI_CO_SLEEP(ce_gap());
    if (by_irq && options.count_retransmits) {
      // STATUS read and cleared, and the retransmit count, in one exchange:
      // ARC_CNT is the packet's once its flag is up, and a clear keeps it.
      std::array<std::uint8_t, 2> clear{cmd::W_REGISTER | reg::address_of(Register::STATUS), kDone}, s{};
      std::array<std::uint8_t, 2> obs{cmd::R_REGISTER | reg::address_of(Register::OBSERVE_TX), kFill}, o{};
      const std::array<Transaction, 2> both{{{clear, s}, {obs, o}}};
      VANTRI_CO_TRY(exchanged, t_.transfer(both));
      status = s[0];
      observe_tx = o[1];
    } else if (by_irq) {
      // With the line, STATUS is read and cleared in one transaction.
      VANTRI_CO_TRY(seen, clear_status(kDone));
      status = *seen;
    } else {
      VANTRI_CO_TRY(seen, command(cmd::NOP));
      status = *seen;
      if (status & kTxDs) {
        VANTRI_CO_TRY(cleared, clear_status(kDone));
      }
    }
    if (auto gone = absent(status)) co_return std::move(*gone);
    if (status & (kTxDs | kMaxRt)) break;
    if (t_.now() >= deadline) {
      co_return refuse("the transceiver did not end the transmission in " + std::to_string(send_deadline() - t_.now()) +
                       " µs (neither TX_DS nor MAX_RT; STATUS reads " + hex({&status, 1}) +
                       "): check its supply and the CE line");
    }
  }
  VANTRI_CO_TRY(low, t_.set_ce(false));
  VANTRI_CO_TRY(r, end_send(status, observe_tx, options));
  send_result_ = *r;
  co_return {};
}

Outcome<SendResult> Driver::end_send(std::uint8_t status, std::optional<std::uint8_t> observe_tx,
                                     SendOptions options) {
  SendResult r;
  const std::uint8_t arc = field<reg::kArc>(images_.setup_retr);
  if (status & kTxDs) {
    r.acked = true;
    if (status & kRxDr && !rx_empty(status)) {
      auto ack = take_rx(0);
      if (!ack) return std::move(ack).refusal();
      if (ack->oversized) ++stats_.oversized;
      if (ack->packet) r.ack_payload = ack->packet->payload;
    }
    if (options.count_retransmits) {
      if (!observe_tx) {
        auto observed = read_register(Register::OBSERVE_TX);
        if (!observed) return std::move(observed).refusal();
        observe_tx = *observed;
      }
      r.retransmits = field<reg::kArcCnt>(*observe_tx);
      stats_.retransmits += *r.retransmits;
    }
    ++stats_.acked;
  } else {
    // MAX_RT: the packet stays at the head of the FIFO until flushed; CE is
    // low already, then the flag goes.
    static constexpr std::array<std::uint8_t, 1> kFlushTx{cmd::FLUSH_TX};
    static constexpr std::array<std::uint8_t, 2> kClear{cmd::W_REGISTER | reg::address_of(Register::STATUS), kMaxRt};
    const std::array<Transaction, 2> both{{{kFlushTx, {}}, {kClear, {}}}};
    if (auto flushed = t_.transfer(both); !flushed) return std::move(flushed).refusal();
    r.retransmits = arc;
    stats_.retransmits += arc;
    ++stats_.lost;
  }
  ++stats_.sent;
  return r;
}

Outcome<void> Driver::send_many(std::vector<Payload> payloads) {
  if (auto ok = ready_to_start(true); !ok) return ok;
  for (Payload& p : payloads) {
    auto sent = to_send(p.view());
    if (!sent) return std::move(sent).refusal();
    p = *sent;
  }
  return start(run_send_many(std::move(payloads)));
}

std::size_t Driver::tx_batch() const noexcept {
  if ((images_.en_aa & 1) != 0) return reg::kFifoDepth;
  // Without auto-ack the chip stays in TX mode for as long as its FIFO holds
  // packets, and it must not stay there for more than 4 ms: the FIFO is
  // loaded again only once empty, with as many packets as end in time.
  const std::uint32_t bits_per_us = field<reg::kRfDrLow>(images_.rf_setup) ? 0 : field<reg::kRfDrHigh>(images_.rf_setup) ? 2 : 1;
  const std::uint32_t width = field<reg::kEnDpl>(images_.feature) && dynamic_on(0) ? reg::kMaxPayload : images_.rx_pw_p0;
  const std::uint32_t crc = field<reg::kEnCrc>(images_.config) ? (field<reg::kCrcO>(images_.config) ? 2u : 1u) : 0u;
  const std::uint32_t aw = field<reg::kAw>(images_.setup_aw) + 2u;
  const std::uint32_t bits = 8u * (1u + aw + width + crc) + 9u;
  const std::uint32_t air_us = bits_per_us == 0 ? bits * 4u : (bits + bits_per_us - 1u) / bits_per_us;
  constexpr std::uint32_t kTxModeLimit = 4000;
  const std::uint32_t fit = (kTxModeLimit - timing::kSettle - 250u) / air_us;
  return std::clamp<std::size_t>(fit, 1, reg::kFifoDepth);
}

Outcome<void> Driver::fill_tx(StreamFill& fill, std::size_t batch) {
  // Each payload write is followed by a NOP, whose STATUS tells whether the
  // write filled the FIFO (then the count is exact).
  while (fill.next < fill.payloads.size() && fill.in_fifo < batch) {
    std::array<std::uint8_t, reg::kMaxPayloadWrite> tx{}, rx{};
    auto n = reg::payload_write(fill.payloads[fill.next].view(), false, tx);
    if (!n) return std::move(n).refusal();
    std::array<std::uint8_t, 1> nop{cmd::NOP}, after{};
    const std::array<Transaction, 2> both{{{{tx.data(), *n}, {rx.data(), *n}}, {nop, after}}};
    auto done = t_.transfer(both);
    if (!done) return std::move(done).refusal();
    if (auto gone = absent(after[0])) return std::move(*gone);
    fill.last_status = after[0];
    if (field<reg::kStatusTxFull>(rx[0])) {  // not taken: the FIFO was full
      fill.in_fifo = reg::kFifoDepth;
      break;
    }
    ++fill.next;
    ++fill.in_fifo;
    if (field<reg::kStatusTxFull>(after[0])) {
      fill.in_fifo = reg::kFifoDepth;
      break;
    }
  }
  return {};
}

// After MAX_RT, the failed head and what follows it, counted by filling the
// FIFO with throw-away entries up to full. A late host may have seen several
// TX_DS as one, so the count a stream keeps cannot tell.
Outcome<std::size_t> Driver::tx_entries_held() {
  static constexpr std::array<std::uint8_t, 2> kDummy{cmd::W_TX_PAYLOAD, 0};
  static constexpr std::array<std::uint8_t, 1> kNop{cmd::NOP};
  std::array<std::uint8_t, 1> status{};
  const Transaction look{kNop, status};
  if (auto done = t_.transfer({&look, 1}); !done) return std::move(done).refusal();
  std::size_t free = 0;
  while (!field<reg::kStatusTxFull>(status[0]) && free < reg::kFifoDepth) {
    const std::array<Transaction, 2> both{{{kDummy, {}}, look}};
    if (auto done = t_.transfer(both); !done) return std::move(done).refusal();
    ++free;
  }
  return reg::kFifoDepth - free;
}

Operation Driver::run_send_many(std::vector<Payload> payloads) {
  StreamFill fill{payloads};
  std::uint32_t lost = 0;
  const std::size_t batch = tx_batch();
  const bool keep_full = batch == reg::kFifoDepth && (images_.en_aa & 1) != 0;

  VANTRI_CO_TRY(filled, fill_tx(fill, batch));
  // A flag left up would be taken for the first packet's end.
  if (fill.last_status & (kTxDs | kMaxRt)) {
    VANTRI_CO_TRY(cleared, clear_status(kTxDs | kMaxRt));
  }
  VANTRI_CO_TRY(high, raise_ce());
  std::uint64_t deadline = send_deadline();
  while (fill.in_fifo > 0) {
    const bool by_irq = irq_reports(kTxDs) && irq_reports(kMaxRt);
    co_await Wait{by_irq ? deadline : std::min(deadline, t_.now() + timing::kPoll), by_irq};
    VANTRI_CO_SLEEP(ce_gap());
    // STATUS read with TX_DS cleared, the retransmits of the packet just done
    // and the FIFO's state, in one exchange. MAX_RT stays until CE is low.
    std::array<std::uint8_t, 2> clear{cmd::W_REGISTER | reg::address_of(Register::STATUS), kTxDs}, s{};
    std::array<std::uint8_t, 2> obs{cmd::R_REGISTER | reg::address_of(Register::OBSERVE_TX), kFill}, o{};
    std::array<std::uint8_t, 2> fifo{cmd::R_REGISTER | reg::address_of(Register::FIFO_STATUS), kFill}, f{};
    const std::array<Transaction, 3> three{{{clear, s}, {obs, o}, {fifo, f}}};
    VANTRI_CO_TRY(exchanged, t_.transfer(three));
    const std::uint8_t status = s[0];
    if (auto gone = absent(status)) co_return std::move(*gone);
    if ((status & (kTxDs | kMaxRt)) == 0) {
      if (t_.now() >= deadline) {
        co_return refuse("the transceiver did not end a transmission in time (neither TX_DS nor MAX_RT; STATUS reads " +
                         hex({&status, 1}) + "): check its supply and the CE line");
      }
      continue;
    }
    if (status & kTxDs) stats_.retransmits += field<reg::kArcCnt>(o[1]);
    if (status & kMaxRt) {
      // The head failed; the chip holds it and what follows. CE low, count
      // and flush them, clear the flag, and write the followers again. Each
      // payload fails at most once, as the head: a chip that says otherwise
      // does not answer.
      if (++lost > payloads.size()) co_return no_answer(status, "more packets failed than were sent");
      stats_.retransmits += field<reg::kArc>(images_.setup_retr);
      VANTRI_CO_TRY(stop, t_.set_ce(false));
      VANTRI_CO_TRY(count, tx_entries_held());
      static constexpr std::array<std::uint8_t, 1> kFlushTx{cmd::FLUSH_TX};
      static constexpr std::array<std::uint8_t, 2> kClear{cmd::W_REGISTER | reg::address_of(Register::STATUS),
                                                          kTxDs | kMaxRt};
      const std::array<Transaction, 2> both{{{kFlushTx, {}}, {kClear, {}}}};
      VANTRI_CO_TRY(flushed, t_.transfer(both));
      // The followers are written again: no more than the chip holds, and no
      // more than this stream wrote and has not seen end (a count read off a
      // bus that lies must not send an acked payload twice).
      const std::size_t held = std::min(*count, fill.in_fifo);
      fill.next -= std::min(fill.next, held - std::min<std::size_t>(held, 1));
      fill.in_fifo = 0;
      VANTRI_CO_TRY(refilled, fill_tx(fill, batch));
      if (fill.in_fifo > 0) {
        VANTRI_CO_TRY(again, raise_ce());
      }
    } else {
      // FIFO_STATUS tells empty and full exactly; in between the count is
      // the one before less the packet that just ended, at least one entry.
      if (field<reg::kTxEmpty>(f[1])) {
        fill.in_fifo = 0;
      } else if (field<reg::kFifoTxFull>(f[1])) {
        fill.in_fifo = reg::kFifoDepth;
      } else {
        fill.in_fifo = std::clamp<std::size_t>(fill.in_fifo - 1, 1, reg::kFifoDepth - 1);
      }
      if (keep_full || fill.in_fifo == 0) {
        VANTRI_CO_TRY(refilled, fill_tx(fill, batch));
      }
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
    if (c > reg::kMaxChannel) {
      return refuse("channel " + std::to_string(c) + " is outside 0 to " + std::to_string(reg::kMaxChannel));
    }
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
  // No pipe open while surveying: a packet addressed to this radio would be
  // acknowledged, and its sender told it was delivered.
  retuned_ = true;
  VANTRI_CO_TRY(closed, write_register(Register::EN_RXADDR, 0));
  VANTRI_CO_TRY(rx, write_register(Register::CONFIG, config_byte(true)));
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    for (auto& h : hits) {
      VANTRI_CO_TRY(tuned, write_register(Register::RF_CH, h.channel));
      VANTRI_CO_TRY(high, raise_ce());
      VANTRI_CO_SLEEP(timing::kSettle + dwell);
      VANTRI_CO_TRY(rpd, read_register(Register::RPD));
      VANTRI_CO_TRY(low, t_.set_ce(false));
      h.hits += *rpd & 1;
    }
  }
  VANTRI_CO_TRY(channel, write_register(Register::RF_CH, images_.rf_ch));
  VANTRI_CO_TRY(tx, write_register(Register::CONFIG, config_byte(false)));
  VANTRI_CO_TRY(open, write_register(Register::EN_RXADDR, images_.en_rxaddr));
  retuned_ = false;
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
  retuned_ = true;
  for (const auto& f : frames) {
    VANTRI_CO_TRY(tuned, write_register(Register::RF_CH, f.rf_channel));
    VANTRI_CO_TRY(written, write_payload(f.frame, false));
    // CE high until the frame is sent, as in a send.
    VANTRI_CO_TRY(high, raise_ce());
    const std::uint64_t deadline = send_deadline();
    for (;;) {
      const bool by_irq = irq_reports(kTxDs);
      co_await Wait{by_irq ? deadline : std::min(deadline, t_.now() + timing::kPoll), by_irq};
    VANTRI_CO_SLEEP(ce_gap());
      VANTRI_CO_TRY(seen, by_irq ? clear_status(kTxDs) : command(cmd::NOP));
      if (auto gone = absent(*seen)) co_return std::move(*gone);
      if (*seen & (kTxDs | kMaxRt)) {
        if (!by_irq && (*seen & kTxDs)) {
          VANTRI_CO_TRY(cleared, clear_status(kTxDs));
        }
        if (*seen & kMaxRt) {
          // CE low before the flush and the clear, as in a send.
          VANTRI_CO_TRY(stop, t_.set_ce(false));
          VANTRI_CO_TRY(flushed, command(cmd::FLUSH_TX));
          VANTRI_CO_TRY(cleared, clear_status(kMaxRt));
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
  retuned_ = false;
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
  if (auto gone = absent(*rx)) return std::move(*gone);
  // A TX flag left up (a packet that ended after its operation stopped) would
  // hold the IRQ line active, and no packet would raise an edge.
  if (*rx & (kTxDs | kMaxRt)) {
    auto cleared = clear_status(kTxDs | kMaxRt);
    if (!cleared) return std::move(cleared).refusal();
  }
  // The ACK payloads given before, in the order given, before the first
  // packet can come.
  for (const auto& [pipe, payload] : pending_acks_) {
    std::array<std::uint8_t, reg::kMaxPayloadWrite> tx{};
    tx[0] = static_cast<std::uint8_t>(cmd::W_ACK_PAYLOAD | pipe);
    std::copy_n(payload.bytes.begin(), payload.length, tx.begin() + 1);
    const Transaction one{{tx.data(), 1u + payload.length}, {}};
    if (auto done = t_.transfer({&one, 1}); !done) return done;
  }
  pending_acks_.clear();
  auto high = t_.set_ce(true);
  if (!high) return high;
  ce_rose_ = t_.now();
  listening_ = true;
  look_first_ = true;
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
  if (!listening_) {
    // In the TX FIFO now, it would go out as the next send's packet.
    if (pending_acks_.size() >= reg::kFifoDepth) return refuse("the TX FIFO is full: three ACK payloads wait already");
    pending_acks_.emplace_back(pipe, *p);
    return {};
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
  auto served = take_all();
  if (!served) {
    // Listening ends with CE low: a radio that cannot be read must not ACK
    // packets it will never hand out.
    (void)t_.set_ce(false);
    listening_ = false;
    listen_failure_ = served.refusal();
  }
  return served;
}

Outcome<void> Driver::service_unprompted() {
  look_first_ = true;
  auto served = service();
  look_first_ = true;
  return served;
}

Outcome<void> Driver::take_all() {
  // A packet in the FIFO is always announced: the driver clears RX_DR only
  // as it takes an entry, and takes entries until FIFO_STATUS says none is
  // left. So STATUS naming a pipe without RX_DR, at the first look, is a bus
  // that reads zeros, not a chip.
  auto unannounced = [](std::uint8_t status) { return !rx_empty(status) && (status & kRxDr) == 0; };
  // R_RX_PAYLOAD of an empty FIFO is not harmless: a packet that arrives
  // while it is clocked is taken by it, and its STATUS, latched before,
  // names no pipe. So the payload is read at once only after an IRQ edge
  // that must be a packet's; after a look that took several entries (a
  // packet that came meanwhile left an edge behind it), or long after the
  // last look (the host's periodic look, with no edge), STATUS comes first.
  constexpr std::uint64_t kLookFirstAfter = 50'000;
  const bool look_first = !irq_reports(kRxDr) || look_first_ || t_.now() >= served_at_ + kLookFirstAfter;
  look_first_ = false;
  served_at_ = t_.now();
  // Whether the first entry taken must have been announced: not once a clear
  // of this look may have taken the RX_DR of a packet that came during it.
  bool check_first = true;
  if (look_first) {
    auto status = command(cmd::NOP);
    if (!status) return std::move(status).refusal();
    if (auto gone = absent(*status)) return std::move(*gone);
    if (unannounced(*status)) return no_answer(*status, "a packet that no RX_DR announced");
    if (rx_empty(*status)) {
      if ((*status & kHeard) == 0) return {};
      auto more = clear_heard();
      if (!more) return std::move(more).refusal();
      if (!*more) return {};
      check_first = false;
    }
  }
  // Each entry, with RX_DR and TX_DS cleared as it is taken, until FIFO_STATUS says
  // none is left: a packet that came during a clear raised no edge. A
  // stream faster than the reads is left for the next look, soon.
  constexpr std::size_t kServeLimit = 64;
  backlog_ = false;
  for (std::size_t i = 0; i < kServeLimit; ++i) {
    auto taken = take_rx(kHeard);
    if (!taken) return std::move(taken).refusal();
    if (auto gone = absent(taken->status)) return std::move(*gone);
    if (i == 0 && check_first && unannounced(taken->status)) {
      return no_answer(taken->status, "a packet that no RX_DR announced");
    }
    if (taken->packet) {
      taken->packet->time = t_.now();
      queue_.push_back(*taken->packet);
      ++stats_.received;
    }
    if (taken->oversized) ++stats_.oversized;
    // Taking on while FIFO_STATUS says an entry waits, even after an empty
    // read: a packet that came during the exchange lost its RX_DR to the
    // clear, and no edge will tell of it.
    if (taken->oversized || !taken->more) break;
    look_first_ = true;
    if (i + 1 == kServeLimit) backlog_ = true;
  }
  return {};
}

namespace {
constexpr bool five_bytes(Register r) noexcept {
  return r == Register::RX_ADDR_P0 || r == Register::RX_ADDR_P1 || r == Register::TX_ADDR;
}
constexpr std::size_t dump_bytes() noexcept {
  std::size_t n = 0;
  for (const auto& entry : reg::kRegisterNames) n += five_bytes(entry.reg) ? 5u : 1u;
  return n;
}
static_assert(dump_bytes() == Driver::kDumpBytes);
}  // namespace

Outcome<void> Driver::dump_registers(std::span<std::uint8_t> out) {
  if (busy()) return refuse("another operation of this radio is running: wait for it to finish");
  constexpr std::size_t kCount = reg::kRegisterNames.size();
  std::array<std::array<std::uint8_t, 6>, kCount> tx{}, rx{};
  std::array<Transaction, kCount> reads{};
  std::size_t total = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    const Register r = reg::kRegisterNames[i].reg;
    const std::size_t len = five_bytes(r) ? 6u : 2u;
    tx[i].fill(kFill);
    tx[i][0] = static_cast<std::uint8_t>(cmd::R_REGISTER | reg::address_of(r));
    reads[i] = {{tx[i].data(), len}, {rx[i].data(), len}};
    total += len - 1;
  }
  if (out.size() < total) return refuse("a register dump takes " + std::to_string(total) + " bytes");
  if (auto done = t_.transfer(reads); !done) return done;
  std::size_t at = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::size_t n = reads[i].rx.size() - 1;
    std::copy_n(rx[i].begin() + 1, n, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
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
