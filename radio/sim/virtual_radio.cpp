#include "radio/sim/virtual_radio.hpp"

#include "radio/registers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantri_node::radio::sim {

const char* rule_name(Rule rule) noexcept {
  switch (rule) {
    case Rule::UnknownCommand: return "command";
    case Rule::CePulse: return "ce-pulse";
    case Rule::PowerUp: return "power-up";
    case Rule::RegisterWrite: return "register-write";
    case Rule::AckPayload: return "ack-payload";
    case Rule::RetransmitDelay: return "retransmit-delay";
    case Rule::RxWidth: return "rx-width";
    case Rule::TxMode: return "tx-mode";
    case Rule::CeToCsn: return "ce-to-csn";
    case Rule::MaxRtClear: return "max-rt-clear";
  }
  return "";
}

// --- SentHistory ----------------------------------------------------------------

void SentHistory::push(const Packet& packet) {
  if (capacity_ == 0) return;
  ++version_;
  if (packets_.size() < capacity_) {
    packets_.push_back(packet);
  } else {
    // Copied into the oldest one's storage: a full history allocates nothing.
    packets_[head_] = packet;
    head_ = (head_ + 1) % packets_.size();
  }
}

std::vector<Packet> SentHistory::take() {
  if (!packets_.empty()) ++version_;
  std::rotate(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(head_), packets_.end());
  head_ = 0;
  return std::exchange(packets_, {});
}

void SentHistory::clear() noexcept {
  if (!packets_.empty()) ++version_;
  packets_.clear();
  head_ = 0;
}

void SentHistory::set_capacity(std::size_t capacity) {
  const std::uint64_t version = version_;
  auto kept = take();
  const std::size_t drop = kept.size() > capacity ? kept.size() - capacity : 0;
  version_ = drop != 0 ? version + 1 : version;
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
  packets_ = std::move(kept);
  capacity_ = capacity;
}

namespace reg = registers;
using reg::field;
using reg::kFifoDepth;
using reg::kMaxPayload;
using reg::kPipes;
using reg::make;
using reg::Register;

namespace {

constexpr std::size_t kRegisterSpace = 0x20;
constexpr std::uint8_t at(Register r) noexcept { return reg::address_of(r); }
constexpr std::uint8_t kPipeMask = (1u << kPipes) - 1u;
constexpr std::uint8_t kStatusFlags = reg::kRxDr.mask() | reg::kTxDs.mask() | reg::kMaxRt.mask();
// Each CONFIG mask bit sits where its STATUS flag does.
static_assert((reg::kMaskRxDr.mask() | reg::kMaskTxDs.mask() | reg::kMaskMaxRt.mask()) == kStatusFlags);

constexpr std::array<std::uint8_t, kRegisterSpace> kReset = [] {
  std::array<std::uint8_t, kRegisterSpace> r{};
  r[at(Register::CONFIG)] = make<reg::kEnCrc>(1);
  r[at(Register::EN_AA)] = kPipeMask;
  r[at(Register::EN_RXADDR)] = 0x03;  // pipes 0 and 1
  r[at(Register::SETUP_AW)] = make<reg::kAw>(3);
  r[at(Register::SETUP_RETR)] = make<reg::kArd>(0) | make<reg::kArc>(3);
  r[at(Register::RF_CH)] = 2;
  r[at(Register::RF_SETUP)] = make<reg::kRfDrHigh>(1) | make<reg::kRfPwr>(3);
  r[at(Register::RX_ADDR_P2)] = 0xC3;
  r[at(Register::RX_ADDR_P3)] = 0xC4;
  r[at(Register::RX_ADDR_P4)] = 0xC5;
  r[at(Register::RX_ADDR_P5)] = 0xC6;
  return r;
}();

// Bits a write may change; 0 for registers that are read-only or absent.
constexpr std::array<std::uint8_t, kRegisterSpace> kWritable = [] {
  std::array<std::uint8_t, kRegisterSpace> w{};
  w[at(Register::CONFIG)] = reg::kMaskRxDr.mask() | reg::kMaskTxDs.mask() | reg::kMaskMaxRt.mask() |
                            reg::kEnCrc.mask() | reg::kCrcO.mask() | reg::kPwrUp.mask() | reg::kPrimRx.mask();
  w[at(Register::EN_AA)] = kPipeMask;
  w[at(Register::EN_RXADDR)] = kPipeMask;
  w[at(Register::SETUP_AW)] = reg::kAw.mask();
  w[at(Register::SETUP_RETR)] = reg::kArd.mask() | reg::kArc.mask();
  w[at(Register::RF_CH)] = reg::kRfCh.mask();
  w[at(Register::RF_SETUP)] = reg::kContWave.mask() | reg::kRfDrLow.mask() | reg::kPllLock.mask() |
                              reg::kRfDrHigh.mask() | reg::kRfPwr.mask() | reg::kLnaHcurr.mask();
  for (auto r : {Register::RX_ADDR_P2, Register::RX_ADDR_P3, Register::RX_ADDR_P4, Register::RX_ADDR_P5}) {
    w[at(r)] = 0xFF;
  }
  for (std::size_t p = 0; p < kPipes; ++p) w[at(Register::RX_PW_P0) + p] = reg::kRxPw.mask();
  w[at(Register::DYNPD)] = kPipeMask;
  w[at(Register::FEATURE)] = reg::kEnDpl.mask() | reg::kEnAckPay.mask() | reg::kEnDynAck.mask();
  return w;
}();

template <class T>
class Fifo {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == kFifoDepth; }
  T& operator[](std::size_t i) noexcept { return items_[i]; }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  void push(const T& item) noexcept {
    if (!full()) items_[size_++] = item;
  }
  void erase(std::size_t i) noexcept {
    std::copy(items_.begin() + static_cast<std::ptrdiff_t>(i) + 1, items_.begin() + static_cast<std::ptrdiff_t>(size_),
              items_.begin() + static_cast<std::ptrdiff_t>(i));
    --size_;
  }
  void clear() noexcept { size_ = 0; }
  void push_front(const T& item) noexcept {
    if (full()) return;
    std::copy_backward(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(size_),
                       items_.begin() + static_cast<std::ptrdiff_t>(size_) + 1);
    items_[0] = item;
    ++size_;
  }
  template <class P>
  int find(P pred) const noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
      if (pred(items_[i])) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::array<T, kFifoDepth> items_{};
  std::size_t size_ = 0;
};

struct TxEntry {
  std::array<std::uint8_t, kMaxPayload> bytes{};
  std::uint8_t length = 0;
  bool no_ack = false;
  int ack_pipe = -1;  // an ack payload for this pipe, or a packet to send
  int pid = -1;       // given when it first goes on air
};

struct RxEntry {
  std::array<std::uint8_t, kMaxPayload> bytes{};
  std::uint8_t length = 0;
  std::uint8_t pipe = 0;
};

// The chip's documented timings, in microseconds.
namespace timing {
constexpr std::uint64_t kPowerUp = 1500;  // Tpd2stby: power down to standby, with the crystal running up
constexpr std::uint64_t kSettle = 130;    // Tstby2a: standby to sending or listening; also each RX/TX turnaround
constexpr std::uint64_t kMinCeHigh = 10;  // Thce: how long CE stays high to start a transmission
constexpr std::uint64_t kArdStep = 250;   // SETUP_RETR's ARD: (ARD + 1) x 250 us
constexpr std::uint64_t kRpdDelay = 40;   // a carrier that long sets RPD
constexpr std::uint64_t kMaxTxMode = 4000;  // the longest the chip may stay in TX mode
constexpr std::uint64_t kCeToCsn = 4;     // Tpece2csn: CE rising to the next chip select
constexpr std::uint64_t kPreambleBits = 8;
}  // namespace timing

constexpr std::uint16_t kLowestFrequency = 2400;
constexpr std::uint16_t kHighestFrequency = kLowestFrequency + reg::kRfCh.mask();
constexpr std::size_t kChannels = std::size_t{reg::kRfCh.mask()} + 1;
constexpr std::size_t kRates = 3;  // DataRate's members, numbered from 0
constexpr std::uint8_t kMaxLostCount = (1u << reg::kPlosCnt.width) - 1;  // PLOS_CNT stops there
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kMicroseconds = " \u00b5s";

constexpr std::uint64_t later(std::uint64_t now, std::uint64_t delay) noexcept {
  return now > kNever - delay ? kNever : now + delay;
}

// Preamble, then the packet's bits, at the data rate; whole microseconds,
// rounded up.
constexpr std::uint64_t time_on_air(DataRate rate, std::uint64_t bit_length) noexcept {
  const std::uint64_t bits = bit_length + timing::kPreambleBits;
  switch (rate) {
    case DataRate::Mbps2: return (bits + 1) / 2;
    case DataRate::Kbps250: return bits * 4;
    case DataRate::Mbps1: break;
  }
  return bits;
}

// The longest ACK payload the documentation allows for a data rate from an
// ARD on; below the first step no ACK arrives in time at all.
struct AckPayloadStep {
  std::uint64_t ard;
  int longest;
};
constexpr std::array<AckPayloadStep, 2> kAckPayload1Mbps{{{250, 5}, {500, 32}}};
constexpr std::array<AckPayloadStep, 2> kAckPayload2Mbps{{{250, 15}, {500, 32}}};
constexpr std::array<AckPayloadStep, 5> kAckPayload250Kbps{{{500, 0}, {750, 8}, {1000, 16}, {1250, 24}, {1500, 32}}};

constexpr int longest_ack_payload(DataRate rate, std::uint64_t ard) noexcept {
  std::span<const AckPayloadStep> steps = kAckPayload250Kbps;
  if (rate == DataRate::Mbps1) steps = kAckPayload1Mbps;
  if (rate == DataRate::Mbps2) steps = kAckPayload2Mbps;
  int longest = -1;
  for (const auto& step : steps) {
    if (ard >= step.ard) longest = step.longest;
  }
  return longest;
}
static_assert(longest_ack_payload(DataRate::Kbps250, 250) == -1 && longest_ack_payload(DataRate::Mbps2, 250) == 15);

const char* rate_name(DataRate rate) noexcept {
  switch (rate) {
    case DataRate::Mbps2: return "2 Mbps";
    case DataRate::Kbps250: return "250 kbps";
    case DataRate::Mbps1: break;
  }
  return "1 Mbps";
}

std::string micros(std::uint64_t us) { return std::to_string(us) + kMicroseconds; }

// A transmission on the air: a radio's packet or ACK, or one from outside.
struct Flight {
  Packet packet;  // its `time` is the first bit
  std::uint64_t end = 0;
  std::uint64_t from = 0;  // the sender's id; 0 from outside
  std::uint32_t from_slot = kNoSlot;
  std::uint64_t attempt = 0;  // the sender's
  bool corrupt = false;    // it collided, or was cut off
  std::uint32_t slot = kNoSlot;  // in its channel's list while on air
  // What its sender's encoder computed; none from outside.
  std::optional<CrcMemo> crc;
};

// What a radio waits for; each radio has at most one of these due.
enum class Due : std::uint8_t { None, TxStart, TxEnd, AckTimeout, AckStart, AckEnd };

struct Event {
  std::uint64_t time = 0;
  // At one microsecond, packets end before anything starts, and hosts wake
  // after both.
  std::uint8_t order = 0;
  std::uint64_t seq = 0;
  std::uint32_t slot = kNoSlot;
  std::uint32_t gen = 0;
  Flight* injected = nullptr;
  bool host = false;  // the wake-up of the slot's host
};
constexpr std::uint8_t kHostOrder = 2;

// For a min-heap; an object, so that the heap's sifting inlines it.
struct After {
  bool operator()(const Event& a, const Event& b) const noexcept {
    if (a.time != b.time) return a.time > b.time;
    if (a.order != b.order) return a.order > b.order;
    return a.seq > b.seq;
  }
};
constexpr After after{};

std::atomic<std::uint64_t> next_radio_id{1};

}  // namespace

namespace detail {

struct RadioState {
  std::array<std::uint8_t, kRegisterSpace> regs = kReset;
  std::array<std::uint8_t, kMaxAddressWidth> rx_addr_p0{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  std::array<std::uint8_t, kMaxAddressWidth> rx_addr_p1{0xC2, 0xC2, 0xC2, 0xC2, 0xC2};
  std::array<std::uint8_t, kMaxAddressWidth> tx_addr{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  std::uint8_t flags = 0;  // RX_DR, TX_DS and MAX_RT, where STATUS has them
  std::uint8_t lost = 0;   // PLOS_CNT
  std::uint8_t retries = 0;  // ARC_CNT
  bool rpd = false;  // latched
  bool ce = false;
  bool reuse = false;
  bool wants_ack = false;
  // A send that this CE pulse started: a pulse too short takes it back.
  bool pulse_pending = false;
  // The payload last sent: REUSE_TX_PL sends it again even after it has
  // left the FIFO, as the chip keeps it until the next write or flush.
  std::optional<TxEntry> last_sent;
  Fifo<TxEntry> tx;
  Fifo<RxEntry> rx;
  std::uint8_t next_pid = 0;
  struct Seen {
    bool valid = false;
    std::uint8_t pid = 0;
    std::uint16_t crc = 0;
  };
  std::array<Seen, kPipes> seen{};
  std::array<bool, kPipes> ack_payload_sent{};

  std::uint64_t id = next_radio_id.fetch_add(1, std::memory_order_relaxed);
  Due due = Due::None;
  std::uint64_t due_at = 0;
  std::uint64_t powered_at = kNever;  // when the power-up time is over
  std::uint64_t ce_rise = 0;
  std::uint64_t rx_ready = kNever;    // hears packets that start from then on
  std::uint64_t window_end = 0;       // of the ACK wait
  std::uint64_t attempt = 0;          // counts every packet put on air
  Flight flight;
  // The constant-carrier test's, made the first time it runs: most radios
  // never do, and a flight is a good part of a radio's size.
  std::unique_ptr<Flight> carrier;
  std::uint64_t tx_since = kNever;    // TX mode without a break since then
  bool tx_flagged = false;
  // The sender of the packet this radio acknowledges.
  std::uint32_t ack_to_slot = kNoSlot;
  std::uint64_t ack_to_id = 0;
  std::uint64_t ack_attempt = 0;
  std::size_t ack_payload_length = 0;

  Variant variant = Variant::Current;
  bool activated = false;  // the older chip's feature set, after ACTIVATE
  bool unplugged = false;
  std::uint8_t miso = 0xFF;  // what MISO reads while unplugged
  IrqFault irq_fault = IrqFault::None;

  SentHistory sent;
  std::vector<Violation> violations;
  // Strong: an air lives while a radio on it does, so that radios keep
  // hearing each other when the script drops the air object. A radio on no
  // script air has one of its own.
  std::shared_ptr<AirState> air;
  std::uint32_t slot = kNoSlot;
  int listen_key = -1;
  std::uint32_t listen_slot = 0;

  // The host's wake-up, and the IRQ line as its host last saw it.
  ChipHost* host = nullptr;
  bool host_armed = false;
  bool host_irq = false;
  bool host_by_edge = false;
  std::uint64_t host_at = kNever;
  std::uint64_t host_latency = 0;
  std::uint64_t host_seq = 0;  // the event of the wake-up armed
  // STATUS as chip select fell, for the transaction under way.
  std::optional<std::uint8_t> selected_status;
  std::uint64_t selected_at = 0;
  bool pin = false;   // the IRQ line's level
  bool edge = false;  // a falling edge the host has not woken on yet
};

struct AirState {
  struct Slot {
    RadioState* radio = nullptr;
    std::uint32_t gen = 0;  // moves on whenever the radio's due event changes
  };
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;
  std::vector<Event> events;  // a heap, with stale entries skipped
  std::uint64_t seq = 0;
  std::uint64_t now = 0;
  bool own = false;  // a radio's own air, not a script's
  // Made on first use, so that a radio's own air costs little.
  std::vector<std::vector<RadioState*>> listeners;  // by channel and data rate
  std::vector<std::vector<Flight*>> on_air;         // by channel
  std::list<Flight> injected;
  std::vector<std::uint8_t> scratch;
  std::uint64_t random = 0;
  double loss = 0;
  double bit_errors = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> link_loss;
  // A host woke and asked the move of time to stop (perhaps inside a move
  // that its own SPI transactions made).
  bool host_stop = false;
};

}  // namespace detail

namespace {

using detail::AirState;
using detail::RadioState;

std::uint8_t get(const RadioState& s, Register r) noexcept { return s.regs[at(r)]; }

void record(RadioState& s, Rule rule, std::string message) {
  if (s.violations.size() < VirtualRadio::kViolationCapacity) {
    s.violations.push_back({s.air->now, rule, std::move(message)});
  }
}

bool irq_active(const RadioState& s) noexcept { return (s.flags & ~get(s, Register::CONFIG) & kStatusFlags) != 0; }

// The IRQ line as the host sees it.
bool irq_pin(const RadioState& s) noexcept {
  if (s.irq_fault == IrqFault::Stuck) return true;
  if (s.unplugged || s.irq_fault == IrqFault::Dead) return false;
  return irq_active(s);
}

// The older chip takes FEATURE and DYNPD, and its feature commands, only
// after ACTIVATE.
bool features_on(const RadioState& s) noexcept { return s.variant == Variant::Current || s.activated; }

bool powered(const RadioState& s) noexcept { return field<reg::kPwrUp>(get(s, Register::CONFIG)) != 0; }
bool primary_rx(const RadioState& s) noexcept { return field<reg::kPrimRx>(get(s, Register::CONFIG)) != 0; }
bool listening(const RadioState& s) noexcept { return powered(s) && primary_rx(s) && s.ce; }
bool tx_mode(const RadioState& s) noexcept { return powered(s) && !primary_rx(s) && s.ce; }
bool max_rt(const RadioState& s) noexcept { return field<reg::kMaxRt>(s.flags) != 0; }

std::size_t address_width(const RadioState& s) noexcept {
  return std::size_t{field<reg::kAw>(get(s, Register::SETUP_AW))} + 2;
}

std::uint16_t frequency(const RadioState& s) noexcept {
  return static_cast<std::uint16_t>(kLowestFrequency + field<reg::kRfCh>(get(s, Register::RF_CH)));
}

DataRate data_rate(const RadioState& s) noexcept {
  const std::uint8_t setup = get(s, Register::RF_SETUP);
  if (field<reg::kRfDrLow>(setup)) return DataRate::Kbps250;  // whatever RF_DR_HIGH says
  return field<reg::kRfDrHigh>(setup) ? DataRate::Mbps2 : DataRate::Mbps1;
}

CrcLength crc(const RadioState& s) noexcept {
  const std::uint8_t config = get(s, Register::CONFIG);
  const bool on = field<reg::kEnCrc>(config) || (get(s, Register::EN_AA) & kPipeMask) != 0;
  if (!on) return CrcLength::Disabled;
  return field<reg::kCrcO>(config) ? CrcLength::Bit16 : CrcLength::Bit8;
}

bool pipe_bit(const RadioState& s, Register r, std::size_t pipe) noexcept { return (get(s, r) >> pipe) & 1u; }
bool auto_ack(const RadioState& s, std::size_t pipe) noexcept { return pipe_bit(s, Register::EN_AA, pipe); }
bool dynamic(const RadioState& s, std::size_t pipe) noexcept {
  return field<reg::kEnDpl>(get(s, Register::FEATURE)) && pipe_bit(s, Register::DYNPD, pipe);
}
bool enhanced(const RadioState& s, std::size_t pipe) noexcept { return auto_ack(s, pipe) || dynamic(s, pipe); }

std::array<std::uint8_t, kMaxAddressWidth> pipe_address(const RadioState& s, std::size_t pipe) noexcept {
  if (pipe == 0) return s.rx_addr_p0;
  auto a = s.rx_addr_p1;
  if (pipe >= 2) a[0] = s.regs[at(Register::RX_ADDR_P2) + pipe - 2];
  return a;
}

std::array<std::uint8_t, kMaxAddressWidth>* address_register(RadioState& s, std::uint8_t address) noexcept {
  switch (static_cast<Register>(address)) {
    case Register::RX_ADDR_P0: return &s.rx_addr_p0;
    case Register::RX_ADDR_P1: return &s.rx_addr_p1;
    case Register::TX_ADDR: return &s.tx_addr;
    default: return nullptr;
  }
}

std::uint8_t status(const RadioState& s) noexcept {
  const std::uint8_t pipe = s.rx.empty() ? reg::kRxFifoEmpty : s.rx[0].pipe;
  return static_cast<std::uint8_t>(s.flags | make<reg::kRxPNo>(pipe) | make<reg::kStatusTxFull>(s.tx.full()));
}

std::uint8_t fifo_status(const RadioState& s) noexcept {
  return static_cast<std::uint8_t>(make<reg::kTxReuse>(s.reuse) | make<reg::kFifoTxFull>(s.tx.full()) |
                                   make<reg::kTxEmpty>(s.tx.empty()) | make<reg::kRxFull>(s.rx.full()) |
                                   make<reg::kRxEmpty>(s.rx.empty()));
}

bool carrier_on(const RadioState& s) noexcept;

std::uint8_t read_register(const RadioState& s, std::uint8_t address) noexcept {
  switch (static_cast<Register>(address)) {
    case Register::STATUS: return status(s);
    case Register::OBSERVE_TX: return make<reg::kPlosCnt>(s.lost) | make<reg::kArcCnt>(s.retries);
    case Register::RPD: return s.rpd || (listening(s) && carrier_on(s)) ? 1 : 0;
    case Register::FIFO_STATUS: return fifo_status(s);
    default: return s.regs[address];
  }
}

std::uint64_t ard(const RadioState& s) noexcept {
  return (std::uint64_t{field<reg::kArd>(get(s, Register::SETUP_RETR))} + 1) * timing::kArdStep;
}

bool sending(const RadioState& s) noexcept {
  return s.due == Due::TxStart || s.due == Due::TxEnd || s.due == Due::AckTimeout;
}
bool acknowledging(const RadioState& s) noexcept { return s.due == Due::AckStart || s.due == Due::AckEnd; }

// The frame goes into the radio's own flight, whose storage it reuses.
void put_frame(RadioState& s, const Frame& frame) {
  Packet& p = s.flight.packet;
  p.time = s.air->now;
  p.frequency = frequency(s);
  p.data_rate = data_rate(s);
  CrcMemo memo;
  encode(frame, p, &memo);
  s.flight.crc = memo;
}

// One TX FIFO: a transmitter sends its head, an ACK payload left there too.
int next_data_entry(const RadioState& s) noexcept { return s.tx.empty() ? -1 : 0; }

// --- The air's generator: seeded, the same on every platform --------------------

std::uint64_t next_random(AirState& a) noexcept {  // splitmix64
  std::uint64_t z = (a.random += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// In [0, 1).
double uniform(AirState& a) noexcept { return static_cast<double>(next_random(a) >> 11) * 0x1.0p-53; }

bool lost(AirState& a, std::uint64_t from, std::uint64_t to) noexcept {
  double rate = a.loss;
  if (!a.link_loss.empty()) {
    const auto found = a.link_loss.find(std::minmax(from, to));
    if (found != a.link_loss.end()) rate = found->second;
  }
  return rate > 0 && uniform(a) < rate;
}

void flip(std::vector<std::uint8_t>& bits, std::size_t i) noexcept {
  bits[i / 8] ^= static_cast<std::uint8_t>(0x80u >> (i % 8));
}

// Each of the first `count` bits flips with the air's bit-error rate; the
// gaps between errors are drawn, not every bit.
void add_bit_errors(AirState& a, std::vector<std::uint8_t>& bits, std::size_t count) {
  if (a.bit_errors >= 1) {
    for (std::size_t i = 0; i < count; ++i) flip(bits, i);
    return;
  }
  const double scale = 1.0 / std::log1p(-a.bit_errors);
  // A gap past the end (or one too long for size_t, at a tiny rate) ends it.
  const auto gap = [&]() -> std::size_t {
    const double g = std::floor(std::log1p(-uniform(a)) * scale);
    return g < static_cast<double>(count) ? static_cast<std::size_t>(g) : count;
  };
  for (std::size_t i = gap(); i < count; i += 1 + gap()) flip(bits, i);
}

// Bits `from` up to `to` read as noise.
void add_noise(AirState& a, std::vector<std::uint8_t>& bits, std::size_t from, std::size_t to) {
  bits.resize((to + 7) / 8);
  std::uint64_t word = 0;
  for (std::size_t i = from; i < to; ++i) {
    if ((i - from) % 64 == 0) word = next_random(a);
    const auto bit = static_cast<std::uint8_t>(0x80u >> (i % 8));
    bits[i / 8] = static_cast<std::uint8_t>(((word >> ((i - from) % 64)) & 1u) ? bits[i / 8] | bit : bits[i / 8] & ~bit);
  }
}

// --- Events ------------------------------------------------------------------------

bool stale(const AirState& a, const Event& e) noexcept {
  if (e.injected) return false;
  const RadioState* r = a.slots[e.slot].radio;
  if (r == nullptr) return true;
  return e.host ? !r->host_armed || r->host_seq != e.seq : a.slots[e.slot].gen != e.gen;
}

// Each radio has one live event at most, so a heap far larger than the air
// is mostly stale entries (a script that moves CE and never time, say). Kept
// small, every sift is short.
void push(AirState& a, const Event& e) {
  const std::size_t live = 2 * (a.slots.size() - a.free_slots.size()) + a.injected.size();
  if (a.events.size() > 16 && a.events.size() > 4 * live) {
    std::erase_if(a.events, [&](const Event& x) { return stale(a, x); });
    std::make_heap(a.events.begin(), a.events.end(), after);
  }
  a.events.push_back(e);
  std::push_heap(a.events.begin(), a.events.end(), after);
}

void schedule(RadioState& s, Due due, std::uint64_t at_time) {
  AirState& a = *s.air;
  auto& slot = a.slots[s.slot];
  ++slot.gen;
  s.due = due;
  s.due_at = at_time;
  if (due == Due::None) return;
  const bool ends = due == Due::TxEnd || due == Due::AckEnd;
  push(a, Event{at_time, static_cast<std::uint8_t>(ends ? 0 : 1), a.seq++, s.slot, slot.gen, nullptr});
}

void cancel(RadioState& s) { schedule(s, Due::None, 0); }

// --- The host's wake-ups -------------------------------------------------------------

void schedule_host(RadioState& s, std::uint64_t at_time, bool by_edge) {
  AirState& a = *s.air;
  s.host_at = at_time;
  s.host_by_edge = by_edge;
  s.host_seq = a.seq++;
  push(a, Event{at_time, kHostOrder, s.host_seq, s.slot, 0, nullptr, true});
}

// Looks at the IRQ line after anything that may have moved it: a falling
// edge is kept for the host, and wakes it if it sleeps on the line.
void sense_pin(RadioState& s) {
  const bool level = irq_pin(s);
  if (level && !s.pin && s.host) {
    s.edge = true;
    if (s.host_armed && s.host_irq) {
      const std::uint64_t at_time = later(s.air->now, s.host_latency);
      if (at_time < s.host_at) schedule_host(s, at_time, true);
    }
  }
  s.pin = level;
}

RadioState* radio_at(AirState& a, std::uint32_t slot, std::uint64_t id) noexcept {
  if (slot >= a.slots.size()) return nullptr;
  RadioState* r = a.slots[slot].radio;
  return r && r->id == id ? r : nullptr;
}

// --- Who listens, and what is on the air -------------------------------------------

void index_as(RadioState& s, int key) {
  if (key == s.listen_key) return;
  AirState& a = *s.air;
  if (s.listen_key >= 0) {
    auto& list = a.listeners[static_cast<std::size_t>(s.listen_key)];
    list[s.listen_slot] = list.back();
    list[s.listen_slot]->listen_slot = s.listen_slot;
    list.pop_back();
  }
  s.listen_key = key;
  if (key < 0) return;
  if (a.listeners.empty()) a.listeners.resize(kChannels * kRates);
  auto& list = a.listeners[static_cast<std::size_t>(key)];
  s.listen_slot = static_cast<std::uint32_t>(list.size());
  list.push_back(&s);
}

void reindex(RadioState& s) {
  const auto channel = static_cast<std::size_t>(frequency(s) - kLowestFrequency);
  index_as(s, listening(s) ? static_cast<int>(channel * kRates + static_cast<std::size_t>(data_rate(s))) : -1);
}

// Anything still on air on the channel overlaps it: both collide.
void put_on_air(AirState& a, Flight& f) {
  if (a.on_air.empty()) a.on_air.resize(kChannels);
  auto& list = a.on_air[f.packet.frequency - kLowestFrequency];
  for (Flight* other : list) {
    if (other->end > f.packet.time) other->corrupt = f.corrupt = true;
  }
  f.slot = static_cast<std::uint32_t>(list.size());
  list.push_back(&f);
}

void take_off_air(AirState& a, Flight& f) noexcept {
  if (f.slot == kNoSlot) return;
  auto& list = a.on_air[f.packet.frequency - kLowestFrequency];
  list[f.slot] = list.back();
  list[f.slot]->slot = f.slot;
  list.pop_back();
  f.slot = kNoSlot;
}

// The energy detector as it reads now: a carrier on the channel for more
// than 40 µs of the listening, at any data rate, from outside too.
bool carrier_on(const RadioState& s) noexcept {
  const AirState& a = *s.air;
  if (s.rx_ready == kNever || a.now < s.rx_ready || a.on_air.empty()) return false;
  for (const Flight* f : a.on_air[frequency(s) - kLowestFrequency]) {
    if (f->from == s.id) continue;
    if (a.now >= std::max(f->packet.time, s.rx_ready) + timing::kRpdDelay) return true;
  }
  return false;
}

// The constant-carrier test: powered, PRIM_RX clear, CE high, with
// CONT_WAVE and PLL_LOCK. Its carrier stays on the channel until one of
// them goes, and every transmission there runs into it.
void update_carrier(RadioState& s) {
  const std::uint8_t rf = get(s, Register::RF_SETUP);
  const bool on = tx_mode(s) && field<reg::kContWave>(rf) && field<reg::kPllLock>(rf);
  const bool there = s.carrier && s.carrier->slot != kNoSlot;
  if (on == there && (!on || s.carrier->packet.frequency == frequency(s))) return;
  AirState& a = *s.air;
  if (there) take_off_air(a, *s.carrier);
  if (!on) return;
  if (!s.carrier) s.carrier = std::make_unique<Flight>();
  Flight& c = *s.carrier;
  c.packet = Packet{};
  c.packet.time = a.now;
  c.packet.frequency = frequency(s);
  c.packet.data_rate = data_rate(s);
  c.end = kNever;
  c.from = s.id;
  c.from_slot = s.slot;
  c.corrupt = true;
  put_on_air(a, c);
}

// A transmission cut off before its end reaches nobody.
void cut_off(RadioState& s) {
  take_off_air(*s.air, s.flight);
  s.flight.corrupt = true;
}

void abandon_transmission(RadioState& s) {
  if (!sending(s)) return;
  cut_off(s);
  s.pulse_pending = false;
  cancel(s);
}

// --- Receiving -------------------------------------------------------------------------

// What pipe `pipe` takes: nothing when it is closed, or when its static
// width says it is not used.
std::optional<Expectation> expectation(const RadioState& r, std::size_t pipe, std::span<const std::uint8_t> address) {
  if (!pipe_bit(r, Register::EN_RXADDR, pipe)) return std::nullopt;
  Expectation expect{address, enhanced(r, pipe), std::nullopt, crc(r)};
  if (!dynamic(r, pipe)) {
    const std::uint8_t static_width = field<reg::kRxPw>(r.regs[at(Register::RX_PW_P0) + pipe]);
    if (static_width == 0 || static_width > kMaxPayload) return std::nullopt;
    expect.static_length = static_width;
  }
  return expect;
}

// A packet new on its pipe goes into the RX FIFO; false when the FIFO is
// full, which drops it unacknowledged, so that the sender tries again.
bool store(RadioState& r, std::size_t pipe, const Reception& got, bool enhanced_format) {
  if (r.rx.full()) return false;
  RxEntry entry;
  std::copy_n(got.payload.begin(), std::min<std::size_t>(got.length, kMaxPayload), entry.bytes.begin());
  entry.length = got.length;
  entry.pipe = static_cast<std::uint8_t>(pipe);
  r.rx.push(entry);
  r.flags |= make<reg::kRxDr>(1);
  if (enhanced_format) r.seen[pipe] = {true, got.control.pid, got.crc};
  // A new packet shows that the sender had the last ACK, and its payload.
  if (r.ack_payload_sent[pipe]) {
    const int sent = r.tx.find([&](const TxEntry& e) { return e.ack_pipe == static_cast<int>(pipe); });
    if (sent >= 0) r.tx.erase(static_cast<std::size_t>(sent));
    r.ack_payload_sent[pipe] = false;
    r.flags |= make<reg::kTxDs>(1);
  }
  return true;
}

// The ACK of `f`, with the pipe's ack payload if one waits, goes on air after
// the turnaround.
void answer(RadioState& r, const Flight& f, std::size_t pipe, const Reception& got,
            std::span<const std::uint8_t> address) {
  const int k = field<reg::kEnAckPay>(get(r, Register::FEATURE))
                    ? r.tx.find([&](const TxEntry& e) { return e.ack_pipe == static_cast<int>(pipe); })
                    : -1;
  std::span<const std::uint8_t> payload;
  if (k >= 0) {
    const TxEntry& e = r.tx[static_cast<std::size_t>(k)];
    payload = std::span(e.bytes.data(), e.length);
    r.ack_payload_sent[pipe] = true;
  }
  const ControlField control{static_cast<std::uint8_t>(payload.size()), got.control.pid, false};
  put_frame(r, Frame{address, control, payload, crc(r)});
  r.ack_payload_length = payload.size();
  r.flight.from = r.id;
  r.ack_to_slot = f.from_slot;
  r.ack_to_id = f.from;
  r.ack_attempt = f.attempt;
  r.rx_ready = kNever;  // deaf while it answers
  schedule(r, Due::AckStart, later(r.air->now, timing::kSettle));
}

// A listening radio takes a packet that ended now, on the lowest pipe that
// fits; it answers with an ACK after the turnaround when the pipe wants one.
void receive(RadioState& r, const Flight& f) {
  AirState& a = *r.air;
  const Packet& p = f.packet;
  std::span<const std::uint8_t> bits = p.bits;
  std::size_t bit_length = p.bit_length;
  bool own_copy = false;
  const auto copy = [&] {
    if (own_copy) return;
    a.scratch.assign(p.bits.begin(), p.bits.begin() + static_cast<std::ptrdiff_t>((bit_length + 7) / 8));
    bits = a.scratch;
    own_copy = true;
  };
  if (a.bit_errors > 0) {
    copy();
    add_bit_errors(a, a.scratch, bit_length);
  }
  const std::size_t width = address_width(r);
  for (std::size_t pipe = 0; pipe < kPipes; ++pipe) {
    const auto address = pipe_address(r, pipe);
    const auto expect = expectation(r, pipe, std::span(address.data(), width));
    if (!expect) continue;
    // A receiver clocks in what its pipe expects, whatever is on air by then.
    if (const std::size_t needed = bits_read(bits, bit_length, *expect); needed > bit_length) {
      copy();
      add_noise(a, a.scratch, bit_length, needed);
      bits = a.scratch;
      bit_length = needed;
    }
    // The sender's CRC stands only for the bits it sent, untouched.
    const auto got = decode(bits, bit_length, *expect, own_copy || !f.crc ? nullptr : &*f.crc);
    if (!got) continue;
    r.rpd = true;  // latched by a packet received
    const auto& seen = r.seen[pipe];
    const bool repeat = expect->enhanced && seen.valid && seen.pid == got->control.pid && seen.crc == got->crc;
    if (!repeat && !store(r, pipe, *got, expect->enhanced)) return;
    if (expect->enhanced && auto_ack(r, pipe) && !got->control.no_ack) {
      answer(r, f, pipe, *got, std::span(address.data(), width));
    }
    return;
  }
}

// To every radio that listened on the channel from the packet's first bit.
void deliver(AirState& a, const Flight& f) {
  if (a.listeners.empty()) return;
  const std::size_t channel = f.packet.frequency - kLowestFrequency;
  for (std::size_t rate = 0; rate < kRates; ++rate) {
    auto& list = a.listeners[channel * kRates + rate];
    for (std::size_t i = 0; i < list.size(); ++i) {
      RadioState& r = *list[i];
      if (r.id == f.from || r.rx_ready > f.packet.time) continue;
      if (rate != static_cast<std::size_t>(f.packet.data_rate) || f.corrupt) continue;
      if (lost(a, f.from, r.id)) continue;
      receive(r, f);
      sense_pin(r);
    }
  }
}

// --- Sending -----------------------------------------------------------------------------

void begin_settling(RadioState& s, bool by_pulse);

// The packet has gone: TX_DS, and on to the next while CE stays high.
void complete(RadioState& s, std::uint64_t next_start) {
  s.flags |= make<reg::kTxDs>(1);
  const int i = next_data_entry(s);
  if (i >= 0) {
    s.last_sent = s.tx[static_cast<std::size_t>(i)];
    if (!s.reuse) s.tx.erase(static_cast<std::size_t>(i));
  }
  if (tx_mode(s) && !max_rt(s) && !s.reuse && next_data_entry(s) >= 0) {
    schedule(s, Due::TxStart, next_start);
  } else {
    s.tx_since = kNever;
    s.tx_flagged = false;
    cancel(s);
  }
}

// One attempt at the first packet of the TX FIFO.
void send(RadioState& s) {
  const int i = next_data_entry(s);
  if (i < 0) return cancel(s);
  TxEntry& e = s.tx[static_cast<std::size_t>(i)];
  if (e.pid < 0) {
    e.pid = s.next_pid;
    s.next_pid = (s.next_pid + 1) & 3u;
  }
  const bool enhanced_format = enhanced(s, 0);
  std::optional<ControlField> control;
  if (enhanced_format) control = ControlField{e.length, static_cast<std::uint8_t>(e.pid), e.no_ack};
  AirState& a = *s.air;
  put_frame(s, Frame{std::span(s.tx_addr.data(), address_width(s)), control, std::span(e.bytes.data(), e.length), crc(s)});
  s.flight.end = later(a.now, time_on_air(s.flight.packet.data_rate, s.flight.packet.bit_length));
  s.flight.from = s.id;
  s.flight.from_slot = s.slot;
  s.flight.attempt = ++s.attempt;
  s.flight.corrupt = false;
  put_on_air(a, s.flight);
  s.sent.push(s.flight.packet);
  if (s.tx_since == kNever) {
    s.tx_since = a.now;
  } else if (!s.tx_flagged && s.flight.end - s.tx_since > timing::kMaxTxMode) {
    s.tx_flagged = true;
    record(s, Rule::TxMode,
           "TX mode for " + micros(s.flight.end - s.tx_since) +
               " without a break (CE high, the TX FIFO kept full, no ACKs): the chip must leave it within " +
               micros(timing::kMaxTxMode));
  }
  s.wants_ack = enhanced_format && auto_ack(s, 0) && !e.no_ack;
  if (s.wants_ack && s.retries == 0 && longest_ack_payload(s.flight.packet.data_rate, ard(s)) < 0) {
    record(s, Rule::RetransmitDelay,
           "ARD " + micros(ard(s)) + " at " + rate_name(s.flight.packet.data_rate) +
               ": an ACK cannot arrive in time; the chip needs ARD of at least " +
               micros(kAckPayload250Kbps[0].ard));
  }
  schedule(s, Due::TxEnd, s.flight.end);
}

void tx_start(RadioState& s) {
  s.pulse_pending = false;
  if (!powered(s) || primary_rx(s)) return cancel(s);
  s.retries = 0;
  send(s);
}

void tx_end(RadioState& s) {
  AirState& a = *s.air;
  take_off_air(a, s.flight);
  deliver(a, s.flight);
  if (!s.wants_ack) return complete(s, a.now);  // it stays in TX mode: no settling
  s.tx_since = kNever;  // in RX for the ACK
  s.tx_flagged = false;
  s.window_end = later(a.now, ard(s));
  schedule(s, Due::AckTimeout, s.window_end);
}

void ack_timeout(RadioState& s) {
  if (s.retries < field<reg::kArc>(get(s, Register::SETUP_RETR))) {
    ++s.retries;
    return send(s);
  }
  s.flags |= make<reg::kMaxRt>(1);
  s.lost = static_cast<std::uint8_t>(std::min<int>(s.lost + 1, kMaxLostCount));
  cancel(s);
}

// The sender hears the ACK that ended now, if it ended within the ACK window
// and carries no more payload than the documentation allows for the ARD
// (the answer the sender misses is recorded when it starts).
void take_ack(RadioState& s, const Flight& ack) {
  AirState& a = *s.air;
  if (s.due != Due::AckTimeout || frequency(s) != ack.packet.frequency || data_rate(s) != ack.packet.data_rate) return;
  std::span<const std::uint8_t> bits = ack.packet.bits;
  const CrcMemo* known = ack.crc ? &*ack.crc : nullptr;
  if (a.bit_errors > 0) {
    a.scratch = ack.packet.bits;
    add_bit_errors(a, a.scratch, ack.packet.bit_length);
    bits = a.scratch;
    known = nullptr;
  }
  const Expectation expect{std::span(s.rx_addr_p0.data(), address_width(s)), true, std::nullopt, crc(s)};
  const auto got = decode(bits, ack.packet.bit_length, expect, known);
  if (!got) return;
  if (got->length > longest_ack_payload(data_rate(s), ard(s)) || a.now > s.window_end) return;
  if (got->length > 0) {
    if (!dynamic(s, 0) || !field<reg::kEnAckPay>(get(s, Register::FEATURE))) {
      record(s, Rule::AckPayload,
             "ACK payload received, but the sender has no dynamic payloads on pipe 0 and EN_ACK_PAY; it was dropped");
    } else if (!s.rx.full()) {
      RxEntry entry;
      std::copy_n(got->payload.begin(), std::min<std::size_t>(got->length, kMaxPayload), entry.bytes.begin());
      entry.length = got->length;
      entry.pipe = 0;
      s.rx.push(entry);
      s.flags |= make<reg::kRxDr>(1);
    }
  }
  complete(s, later(a.now, timing::kSettle));
}

// An ACK payload longer than the sender's ARD allows is missed, whether its
// last bit comes late or a retransmit runs into it.
void check_ack_payload(RadioState& sender, std::size_t length) {
  const DataRate rate = data_rate(sender);
  const int longest = longest_ack_payload(rate, ard(sender));
  if (longest < 0 || length <= static_cast<std::size_t>(longest)) return;
  record(sender, Rule::RetransmitDelay,
         "an ACK with " + std::to_string(length) + " payload bytes at " + rate_name(rate) + " needs a longer ARD than " +
             micros(ard(sender)) + " (at most " + std::to_string(longest) + " bytes), so it is missed");
}

void ack_start(RadioState& r) {
  AirState& a = *r.air;
  if (RadioState* sender = radio_at(a, r.ack_to_slot, r.ack_to_id)) check_ack_payload(*sender, r.ack_payload_length);
  r.flight.packet.time = a.now;
  r.flight.end = later(a.now, time_on_air(r.flight.packet.data_rate, r.flight.packet.bit_length));
  r.flight.corrupt = false;
  put_on_air(a, r.flight);
  r.sent.push(r.flight.packet);
  schedule(r, Due::AckEnd, r.flight.end);
}

void ack_end(RadioState& r) {
  AirState& a = *r.air;
  take_off_air(a, r.flight);
  cancel(r);
  r.rx_ready = listening(r) ? later(a.now, timing::kSettle) : kNever;
  RadioState* sender = radio_at(a, r.ack_to_slot, r.ack_to_id);
  if (!sender || r.flight.corrupt || sender->attempt != r.ack_attempt || lost(a, r.id, sender->id)) return;
  take_ack(*sender, r.flight);
  sense_pin(*sender);
}

void fire(RadioState& s) {
  const Due due = s.due;
  s.due = Due::None;
  switch (due) {
    case Due::TxStart: return tx_start(s);
    case Due::TxEnd: return tx_end(s);
    case Due::AckTimeout: return ack_timeout(s);
    case Due::AckStart: return ack_start(s);
    case Due::AckEnd: return ack_end(s);
    case Due::None: return;
  }
}

void end_injected(AirState& a, Flight* f) {
  take_off_air(a, *f);
  deliver(a, *f);
  a.injected.remove_if([&](const Flight& g) { return &g == f; });
}

// A host's wake-up: true when it asks the move of time to stop.
bool wake_host(RadioState& r) {
  r.host_armed = false;
  if (r.host_by_edge) r.edge = false;  // the host reads every edge that woke it
  return r.host->woken();
}

// Moves the air on to `target`, or stops after the event that makes `stop`'s
// IRQ pin active, or (with `stop_at_host`) after a host that asks to stop.
// True when a host stopped it.
bool run_until(AirState& a, std::uint64_t target, const RadioState* stop = nullptr, bool stop_at_host = false) {
  while (!a.events.empty() && a.events.front().time <= target) {
    std::pop_heap(a.events.begin(), a.events.end(), after);
    const Event e = a.events.back();
    a.events.pop_back();
    if (e.injected) {
      a.now = std::max(a.now, e.time);
      end_injected(a, e.injected);
    } else {
      if (stale(a, e)) continue;
      RadioState* r = a.slots[e.slot].radio;
      a.now = std::max(a.now, e.time);
      if (e.host) {
        if (wake_host(*r)) a.host_stop = true;
      } else {
        fire(*r);
        sense_pin(*r);
      }
    }
    if (stop_at_host && a.host_stop) {
      a.host_stop = false;
      return true;
    }
    if (stop && irq_pin(*stop)) return false;
  }
  if (target != kNever) a.now = std::max(a.now, target);
  return false;
}

// --- Modes ---------------------------------------------------------------------------------

// Where the power-up time is not over, the chip waits for it; the model
// says so.
std::uint64_t ready_from(RadioState& s, const char* what) {
  const std::uint64_t now = s.air->now;
  if (now >= s.powered_at) return now;
  record(s, Rule::PowerUp,
         std::string(what) + " " + micros(now + timing::kPowerUp - s.powered_at) +
             " after PWR_UP: the chip needs " + micros(timing::kPowerUp) + " to power up");
  return s.powered_at;
}

void begin_settling(RadioState& s, bool by_pulse) {
  if (next_data_entry(s) < 0) return;
  s.tx_since = kNever;
  s.tx_flagged = false;
  schedule(s, Due::TxStart, later(ready_from(s, "sending"), timing::kSettle));
  s.pulse_pending = by_pulse;
}

void after_mode_change(RadioState& s, bool was_listening, bool was_tx_mode, bool by_ce) {
  const bool now_listening = listening(s);
  if (!was_listening && now_listening) {
    s.rpd = false;
    s.rx_ready = later(ready_from(s, "listening"), timing::kSettle);
  } else if (!now_listening) {
    if (was_listening && carrier_on(s)) s.rpd = true;  // latched as listening ends
    s.rx_ready = kNever;
  }
  if (!powered(s) || primary_rx(s)) abandon_transmission(s);
  if (acknowledging(s) && (!powered(s) || !primary_rx(s))) {
    cut_off(s);
    cancel(s);
  }
  reindex(s);
  update_carrier(s);
  if (!was_tx_mode && tx_mode(s) && s.due == Due::None && !max_rt(s)) begin_settling(s, by_ce);
}

bool configuration_register(std::uint8_t address) noexcept {
  return address != at(Register::STATUS) && (kWritable[address] != 0 || address == at(Register::RX_ADDR_P0) ||
                                             address == at(Register::RX_ADDR_P1) || address == at(Register::TX_ADDR));
}

void check_register_write(RadioState& s, std::uint8_t address) {
  if (!configuration_register(address) || !(sending(s) || listening(s))) return;
  record(s, Rule::RegisterWrite,
         std::string("W_REGISTER ") + reg::name_of(static_cast<Register>(address)) +
             (listening(s) ? " while listening" : " while transmitting"));
}

void write_register(RadioState& s, std::uint8_t address, std::uint8_t value) {
  switch (static_cast<Register>(address)) {
    case Register::STATUS:
      if ((value & reg::kMaxRt.mask()) != 0 && max_rt(s) && tx_mode(s) && !s.tx.empty()) {
        record(s, Rule::MaxRtClear,
               "MAX_RT cleared with CE high and the lost packet at the head of the TX FIFO: lower CE or flush it "
               "first");
      }
      s.flags = static_cast<std::uint8_t>(s.flags & ~(value & kStatusFlags));
      return;
    case Register::CONFIG: {
      const bool was_listening = listening(s);
      const bool was_tx_mode = tx_mode(s);
      const bool was_powered = powered(s);
      s.regs[address] = value & kWritable[address];
      if (!was_powered && powered(s)) s.powered_at = later(s.air->now, timing::kPowerUp);
      if (!powered(s)) s.powered_at = kNever;
      after_mode_change(s, was_listening, was_tx_mode, false);
      return;
    }
    case Register::RF_CH:
      s.lost = 0;  // a new channel starts the lost-packet count again
      break;
    case Register::FEATURE:
    case Register::DYNPD:
      if (!features_on(s)) return;
      break;
    default: break;
  }
  s.regs[address] = static_cast<std::uint8_t>((s.regs[address] & ~kWritable[address]) | (value & kWritable[address]));
  reindex(s);
  update_carrier(s);
}

void write_tx(RadioState& s, std::span<const std::uint8_t> payload, bool no_ack, int ack_pipe) {
  if (payload.empty() || s.tx.full()) return;
  TxEntry e;
  e.length = static_cast<std::uint8_t>(std::min(payload.size(), kMaxPayload));
  std::copy_n(payload.begin(), e.length, e.bytes.begin());
  e.no_ack = no_ack;
  e.ack_pipe = ack_pipe;
  s.tx.push(e);
  // Standby with CE high sends as soon as there is something to send.
  if (tx_mode(s) && s.due == Due::None && !max_rt(s)) begin_settling(s, false);
}

void write_ack_payload(RadioState& s, std::span<const std::uint8_t> payload, std::uint8_t pipe) {
  const std::string which = "W_ACK_PAYLOAD for pipe " + std::to_string(pipe);
  if (!field<reg::kEnAckPay>(get(s, Register::FEATURE))) {
    return record(s, Rule::AckPayload, which + ", but FEATURE has no EN_ACK_PAY: ignored");
  }
  if (!dynamic(s, pipe)) record(s, Rule::AckPayload, which + ", but the pipe has no dynamic payloads (DYNPD, EN_DPL)");
  write_tx(s, payload, false, pipe);
}

// --- Power lost -------------------------------------------------------------------------------

// Everything the chip holds goes back to its reset values; what it had on air
// is cut off. CE is the host's pin, and the lists are the model's, so both stay.
void lose_power(RadioState& s) {
  if (s.flight.slot != kNoSlot) cut_off(s);
  cancel(s);
  s.regs = kReset;
  s.rx_addr_p0 = {0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  s.rx_addr_p1 = {0xC2, 0xC2, 0xC2, 0xC2, 0xC2};
  s.tx_addr = {0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  s.flags = 0;
  s.lost = 0;
  s.retries = 0;
  s.rpd = false;
  s.reuse = false;
  s.wants_ack = false;
  s.pulse_pending = false;
  s.last_sent.reset();
  s.tx.clear();
  s.rx.clear();
  s.next_pid = 0;
  s.seen = {};
  s.ack_payload_sent = {};
  s.powered_at = kNever;
  s.rx_ready = kNever;
  s.activated = false;
  s.tx_since = kNever;
  s.tx_flagged = false;
  reindex(s);
  update_carrier(s);
}

// --- Joining and leaving an air ---------------------------------------------------------------

void join(const std::shared_ptr<AirState>& air, RadioState& r) {
  AirState& a = *air;
  if (a.free_slots.empty()) {
    r.slot = static_cast<std::uint32_t>(a.slots.size());
    a.slots.push_back({});
  } else {
    r.slot = a.free_slots.back();
    a.free_slots.pop_back();
  }
  a.slots[r.slot].radio = &r;
  r.air = air;
  reindex(r);
  if (r.due != Due::None) schedule(r, r.due, std::max(r.due_at, a.now));
  if (r.host_armed) schedule_host(r, std::max(r.host_at, a.now), r.host_by_edge);
  update_carrier(r);
}

void leave(RadioState& r) noexcept {
  AirState& a = *r.air;
  index_as(r, -1);
  if (r.flight.slot != kNoSlot) cut_off(r);
  if (r.carrier && r.carrier->slot != kNoSlot) take_off_air(a, *r.carrier);
  if (acknowledging(r)) {
    r.due = Due::None;
    r.rx_ready = listening(r) ? later(a.now, timing::kSettle) : kNever;
  }
  auto& slot = a.slots[r.slot];
  slot.radio = nullptr;
  ++slot.gen;
  a.free_slots.push_back(r.slot);
  r.slot = kNoSlot;
}

std::shared_ptr<AirState> own_air(std::uint64_t now) {
  auto air = std::make_shared<AirState>();
  air->own = true;
  air->now = now;
  return air;
}

Outcome<void> check_rate(const char* what, double rate) {
  if (rate >= 0 && rate <= 1) return {};
  return refuse(std::string(what) + " must be a number from 0 to 1, not " + std::to_string(rate));
}

}  // namespace

// --- VirtualRadio -------------------------------------------------------------

VirtualRadio::VirtualRadio(Variant variant) : state_(std::make_unique<RadioState>()) {
  state_->variant = variant;
  join(own_air(0), *state_);
}

VirtualRadio::~VirtualRadio() { leave(*state_); }

void VirtualRadio::select() {
  RadioState& s = *state_;
  s.selected_status = s.unplugged ? s.miso : status(s);
  s.selected_at = s.air->now;
}

Outcome<void> VirtualRadio::transfer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // Refused before anything of the chip moves: a refused transaction never
  // took place.
  if (in.empty()) return refuse("an SPI transaction starts with a command byte, and this one is empty");
  if (out.size() < in.size()) {
    return refuse("the output has room for " + std::to_string(out.size()) + " bytes, but the transaction clocks " +
                  std::to_string(in.size()));
  }
  RadioState& s = *state_;
  const std::optional<std::uint8_t> selected = std::exchange(s.selected_status, std::nullopt);
  if (!selected) s.selected_at = s.air->now;
  if (!s.unplugged && s.ce && s.selected_at < s.ce_rise + timing::kCeToCsn) {
    record(s, Rule::CeToCsn,
           "SPI transaction " + micros(s.selected_at - s.ce_rise) + " after CE rose: the chip takes none for " +
               micros(timing::kCeToCsn));
  }
  exchange(in, out);
  if (selected) out[0] = *selected;
  sense_pin(s);
  return {};
}

namespace {

// ACTIVATE 73 on the older chip: turns FEATURE and DYNPD on, or off again.
void activate(RadioState& s, std::span<const std::uint8_t> data) {
  if (data.empty() || data[0] != reg::command::kActivateKey) return;
  s.activated = !s.activated;
  if (!s.activated) {
    s.regs[at(Register::FEATURE)] = 0;
    s.regs[at(Register::DYNPD)] = 0;
  }
}

// R_REGISTER and W_REGISTER: an address register takes or gives the
// address width's bytes, any other register one byte.
void exchange_register(RadioState& s, std::uint8_t c, std::span<const std::uint8_t> data,
                       std::span<std::uint8_t> reply) {
  namespace cmd = reg::command;
  const std::uint8_t address = c & cmd::kRegisterAddressMask;
  const bool write = (c & cmd::W_REGISTER) != 0;
  if (write && !data.empty()) check_register_write(s, address);
  if (auto* bytes = address_register(s, address)) {
    const std::size_t n = std::min(data.size(), address_width(s));
    if (write) {
      std::copy_n(data.begin(), n, bytes->begin());
    } else {
      std::copy_n(bytes->begin(), n, reply.begin());
    }
  } else if (!data.empty()) {
    if (write) {
      write_register(s, address, data[0]);
    } else {
      reply[0] = read_register(s, address);
    }
  }
}

// The payload and FIFO commands, and NOP.
void exchange_fifo_command(RadioState& s, std::uint8_t c, std::span<const std::uint8_t> data,
                           std::span<std::uint8_t> reply) {
  namespace cmd = reg::command;
  switch (c) {
    case cmd::R_RX_PL_WID:
      if (!reply.empty() && !s.rx.empty() && features_on(s)) reply[0] = s.rx[0].length;
      break;
    case cmd::R_RX_PAYLOAD:
      if (!s.rx.empty()) {
        if (s.rx[0].length > kMaxPayload) {
          record(s, Rule::RxWidth,
                 "R_RX_PAYLOAD of a " + std::to_string(s.rx[0].length) +
                     "-byte width: a width above 32 is to be flushed with FLUSH_RX");
        }
        std::copy_n(s.rx[0].bytes.begin(), std::min<std::size_t>({reply.size(), s.rx[0].length, kMaxPayload}),
                    reply.begin());
        s.rx.erase(0);
      }
      break;
    case cmd::W_TX_PAYLOAD:
      s.reuse = false;
      s.last_sent.reset();
      write_tx(s, data, false, -1);
      break;
    case cmd::W_TX_PAYLOAD_NOACK:
      if (field<reg::kEnDynAck>(get(s, Register::FEATURE))) {
        s.reuse = false;
        s.last_sent.reset();
        write_tx(s, data, true, -1);
      }
      break;
    case cmd::FLUSH_TX:
      s.tx.clear();
      s.reuse = false;
      s.last_sent.reset();
      s.ack_payload_sent.fill(false);
      abandon_transmission(s);
      break;
    case cmd::FLUSH_RX: s.rx.clear(); break;
    case cmd::REUSE_TX_PL:
      s.reuse = true;
      if (s.last_sent && next_data_entry(s) < 0) s.tx.push_front(*s.last_sent);
      break;
    default: break;  // NOP
  }
}

}  // namespace

void VirtualRadio::exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  namespace cmd = reg::command;
  const std::uint8_t c = in[0];
  const bool register_command = c <= (cmd::W_REGISTER | cmd::kRegisterAddressMask);
  const bool ack_command = (c & ~cmd::kAckPipeMask) == cmd::W_ACK_PAYLOAD && (c & cmd::kAckPipeMask) < kPipes;
  const bool known = register_command || ack_command || c == cmd::R_RX_PL_WID || c == cmd::R_RX_PAYLOAD ||
                     c == cmd::W_TX_PAYLOAD || c == cmd::W_TX_PAYLOAD_NOACK || c == cmd::FLUSH_TX ||
                     c == cmd::FLUSH_RX || c == cmd::REUSE_TX_PL || c == cmd::NOP;

  RadioState& s = *state_;
  if (s.unplugged) {
    std::fill_n(out.begin(), in.size(), s.miso);
    return;
  }
  const auto data = in.subspan(1);
  const auto reply = out.subspan(1, data.size());
  std::fill(reply.begin(), reply.end(), std::uint8_t{0});
  out[0] = status(s);
  if (c == cmd::ACTIVATE && s.variant == Variant::Older) {
    activate(s, data);
  } else if (!known) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", c);
    record(s, Rule::UnknownCommand, std::string("command ") + hex + " is not one of the transceiver's commands");
  } else if (register_command) {
    exchange_register(s, c, data, reply);
  } else if (ack_command) {
    write_ack_payload(s, data, c & cmd::kAckPipeMask);
  } else {
    exchange_fifo_command(s, c, data, reply);
  }
}

void VirtualRadio::set_ce(bool level) {
  RadioState& s = *state_;
  const std::uint64_t now = s.air->now;
  const bool was_listening = listening(s);
  const bool was_tx_mode = tx_mode(s);
  if (level && !s.ce) s.ce_rise = now;
  if (!level && s.ce && s.pulse_pending && s.due == Due::TxStart && now - s.ce_rise < timing::kMinCeHigh) {
    record(s, Rule::CePulse,
           "CE high for " + micros(now - s.ce_rise) + ": a transmission needs at least " + micros(timing::kMinCeHigh));
    s.pulse_pending = false;
    cancel(s);
  }
  // The chip comes up in standby with CE low: the pulse is forgotten.
  if (!level && s.ce && s.due == Due::TxStart && s.powered_at != kNever && now < s.powered_at) {
    s.pulse_pending = false;
    cancel(s);
  }
  s.ce = level;
  after_mode_change(s, was_listening, was_tx_mode, true);
  sense_pin(s);
}

bool VirtualRadio::ce() const noexcept { return state_->ce; }
bool VirtualRadio::irq() const noexcept { return irq_pin(*state_); }

void VirtualRadio::advance(std::uint64_t microseconds) {
  const auto air = state_->air;  // kept while its radios run
  run_until(*air, later(air->now, microseconds));
}

std::uint64_t VirtualRadio::advance_until_irq(std::uint64_t max_microseconds) {
  RadioState& s = *state_;
  if (irq_pin(s)) return 0;
  const auto air = s.air;
  const std::uint64_t start = air->now;
  run_until(*air, later(start, max_microseconds), &s);
  return air->now - start;
}

std::uint64_t VirtualRadio::time() const noexcept { return state_->air->now; }
std::span<const Violation> VirtualRadio::violations() const noexcept { return state_->violations; }
void VirtualRadio::clear_violations() noexcept { state_->violations.clear(); }
const SentHistory& VirtualRadio::sent() const noexcept { return state_->sent; }
std::vector<Packet> VirtualRadio::take_sent() { return state_->sent.take(); }
void VirtualRadio::clear_sent() noexcept { state_->sent.clear(); }
void VirtualRadio::set_sent_capacity(std::size_t capacity) { state_->sent.set_capacity(capacity); }
std::size_t VirtualRadio::tx_fifo_size() const noexcept { return state_->tx.size(); }
std::size_t VirtualRadio::rx_fifo_size() const noexcept { return state_->rx.size(); }
bool VirtualRadio::attached() const noexcept { return !state_->air->own; }
Variant VirtualRadio::variant() const noexcept { return state_->variant; }

Outcome<void> VirtualRadio::unplug(std::uint8_t miso) {
  if (miso != 0xFF && miso != 0x00) return refuse("an unplugged chip's MISO reads 0xFF (floating high) or 0x00 (pulled low)");
  RadioState& s = *state_;
  s.miso = miso;
  if (s.unplugged) return {};
  s.unplugged = true;
  lose_power(s);
  sense_pin(s);
  return {};
}

void VirtualRadio::plug_in() {
  state_->unplugged = false;
  sense_pin(*state_);
}
bool VirtualRadio::plugged() const noexcept { return !state_->unplugged; }

void VirtualRadio::brown_out() {
  if (!state_->unplugged) lose_power(*state_);
  sense_pin(*state_);
}

IrqFault VirtualRadio::irq_fault() const noexcept { return state_->irq_fault; }
void VirtualRadio::set_irq_fault(IrqFault fault) {
  state_->irq_fault = fault;
  sense_pin(*state_);
}

void VirtualRadio::set_host(ChipHost* host) noexcept {
  RadioState& s = *state_;
  s.host = host;
  s.host_armed = false;
  s.edge = false;
  s.pin = irq_pin(s);
}

void VirtualRadio::arm_host(std::uint64_t until, bool irq, std::uint64_t latency) {
  RadioState& s = *state_;
  s.host_armed = true;
  s.host_irq = irq;
  s.host_latency = latency;
  const std::uint64_t now = s.air->now;
  if (irq && s.edge) {
    schedule_host(s, later(now, latency), true);
  } else {
    schedule_host(s, later(std::max(until, now), latency), false);
  }
}

void VirtualRadio::disarm_host() noexcept { state_->host_armed = false; }
ChipHost* VirtualRadio::host() const noexcept { return state_->host; }

bool VirtualRadio::run_until_host() {
  const auto air = state_->air;
  const std::uint64_t before = air->now;
  const std::size_t pending = air->events.size();
  air->host_stop = false;
  run_until(*air, kNever, nullptr, true);
  return air->now != before || air->events.size() != pending;
}

bool VirtualRadio::shares_air(const VirtualRadio& other) const noexcept { return state_->air == other.state_->air; }

// --- VirtualAir ---------------------------------------------------------------

VirtualAir::VirtualAir() : state_(std::make_shared<AirState>()) {}
VirtualAir::~VirtualAir() = default;

void VirtualAir::attach(VirtualRadio& radio) {
  RadioState& r = *radio.state_;
  if (r.air == state_) return;
  const auto old = r.air;
  if (old->now < state_->now) {
    run_until(*old, state_->now);
  } else {
    run_until(*state_, old->now);
  }
  leave(r);
  join(state_, r);
}

void VirtualAir::detach(VirtualRadio& radio) {
  RadioState& r = *radio.state_;
  if (r.air != state_) return;
  auto own = own_air(state_->now);
  leave(r);
  join(own, r);
}

Outcome<void> VirtualAir::inject(const Packet& packet) {
  if (packet.bits.size() * 8 < packet.bit_length) {
    return refuse("a packet of " + std::to_string(packet.bit_length) + " bits needs " +
                  std::to_string((std::uint64_t{packet.bit_length} + 7) / 8) + " bytes of bits, not " +
                  std::to_string(packet.bits.size()));
  }
  if (packet.frequency < kLowestFrequency || packet.frequency > kHighestFrequency) {
    return refuse("frequency " + std::to_string(packet.frequency) + " MHz is outside " +
                  std::to_string(kLowestFrequency) + " to " + std::to_string(kHighestFrequency) + " MHz");
  }
  AirState& a = *state_;
  Flight& f = a.injected.emplace_back();
  f.packet = packet;
  f.packet.time = a.now;
  f.end = later(a.now, time_on_air(packet.data_rate, packet.bit_length));
  put_on_air(a, f);
  push(a, Event{f.end, 0, a.seq++, kNoSlot, 0, &f});
  return {};
}

void VirtualAir::advance(std::uint64_t microseconds) { run_until(*state_, later(state_->now, microseconds)); }
std::uint64_t VirtualAir::time() const noexcept { return state_->now; }
std::size_t VirtualAir::radio_count() const noexcept { return state_->slots.size() - state_->free_slots.size(); }

void VirtualAir::seed(std::uint64_t value) noexcept { state_->random = value; }

Outcome<void> VirtualAir::set_loss_rate(double rate) {
  if (auto ok = check_rate("a loss rate", rate); !ok) return ok;
  state_->loss = rate;
  return {};
}

Outcome<void> VirtualAir::set_link_loss_rate(const VirtualRadio& a, const VirtualRadio& b, double rate) {
  if (auto ok = check_rate("a loss rate", rate); !ok) return ok;
  state_->link_loss[std::minmax(a.state_->id, b.state_->id)] = rate;
  return {};
}

Outcome<void> VirtualAir::set_bit_error_rate(double rate) {
  if (auto ok = check_rate("a bit-error rate", rate); !ok) return ok;
  state_->bit_errors = rate;
  return {};
}

double VirtualAir::loss_rate() const noexcept { return state_->loss; }
double VirtualAir::bit_error_rate() const noexcept { return state_->bit_errors; }

}  // namespace vantri_node::radio::sim
