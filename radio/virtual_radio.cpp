/*
 * Models a transceiver as register bytes, two small FIFOs and one scheduled event, and lets radios
 * on an air exchange packets by direct calls. SPI commands and CE changes alter a RadioState; once
 * it is ready to send, attempt encodes a packet and deliver hands it to the other radios, whose
 * receive may return an ACK, all at one instant of virtual time. A later step, a retransmit or the
 * next packet, waits in `pending` until advance_alone or advance_air reaches it. Code that changes
 * CE or CONFIG must sample the mode first and call after_mode_change afterwards, because
 * transmissions start on the change.
 */
#include "radio/virtual_radio.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace vantri_node::radio::sim {

const char* rule_name(Rule rule) noexcept {
  switch (rule) {
    case Rule::UnknownCommand: return "command";
  }
  return "";
}

namespace reg = registers;
using reg::field;
using reg::kFifoDepth;
using reg::kMaxPayload;
using reg::kPipes;
using reg::make;
using reg::Register;

namespace {

// A register address is five bits, so an array of this size can be indexed by an address masked
// out of a command byte without a further check.
constexpr std::size_t kRegisterSpace = 0x20;
constexpr std::uint8_t at(Register r) noexcept { return reg::address_of(r); }
constexpr std::uint8_t kPipeMask = (1u << kPipes) - 1u;
constexpr std::uint8_t kStatusFlags = reg::kRxDr.mask() | reg::kTxDs.mask() | reg::kMaxRt.mask();
// Each CONFIG mask bit sits where its STATUS flag does.
static_assert((reg::kMaskRxDr.mask() | reg::kMaskTxDs.mask() | reg::kMaskMaxRt.mask()) == kStatusFlags);

// The multi-byte address registers stay 0 here: their reset values are the initialisers of the
// three address arrays in RadioState.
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
  // RX_ADDR_P0, RX_ADDR_P1 and TX_ADDR have no entry because transfer writes them through
  // address_register and does not reach this mask. STATUS has none either: write_register handles
  // it apart.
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

// Adds without wrapping: a sum past the largest value becomes the largest value. Without this a
// huge `advance` would give a target before the present, and the events due would not run.
constexpr std::uint64_t later(std::uint64_t now, std::uint64_t delay) noexcept {
  return now > std::numeric_limits<std::uint64_t>::max() - delay ? std::numeric_limits<std::uint64_t>::max()
                                                                : now + delay;
}

// Preamble included; at least a microsecond.
std::uint64_t time_on_air(DataRate rate, std::uint32_t bit_length) noexcept {
  // The 8 added bits are the preamble. For a bit_length of 65 that makes 73 bits: 37 µs at 2 Mbps
  // (rounded up), 73 µs at 1 Mbps and 292 µs at 250 kbps.
  const std::uint64_t bits = std::uint64_t{bit_length} + 8;
  switch (rate) {
    case DataRate::Mbps2: return (bits + 1) / 2;
    case DataRate::Kbps250: return bits * 4;
    case DataRate::Mbps1: break;
  }
  return bits;
}

// A queue in a fixed array, oldest entry at index 0. Indexing is not checked against size(), so
// callers test empty() or use an index from find() first.
template <class T>
class Fifo {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == kFifoDepth; }
  T& operator[](std::size_t i) noexcept { return items_[i]; }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  // A push into a full queue is dropped without a sign, so a caller that must know tests full()
  // beforehand.
  void push(const T& item) noexcept {
    if (!full()) items_[size_++] = item;
  }
  // Closes the gap by moving the later entries down one place, which keeps their order. `i` must
  // be below size(): on an empty queue the size would wrap. References to entries at or after `i`
  // name other contents afterwards.
  void erase(std::size_t i) noexcept {
    std::copy(items_.begin() + static_cast<std::ptrdiff_t>(i) + 1, items_.begin() + static_cast<std::ptrdiff_t>(size_),
              items_.begin() + static_cast<std::ptrdiff_t>(i));
    --size_;
  }
  void clear() noexcept { size_ = 0; }
  void push_front(const T& item) noexcept {
    if (full()) return;
    // The copy runs from the back because source and destination overlap; a forward copy would
    // overwrite entries before they were moved.
    std::copy_backward(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(size_),
                       items_.begin() + static_cast<std::ptrdiff_t>(size_) + 1);
    items_[0] = item;
    ++size_;
  }
  // Gives the index of the oldest match, or -1. The index holds until the next erase, push_front
  // or clear.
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

// Serves both uses of the one TX FIFO. `ack_pipe` tells them apart, and it must be tested before
// an entry is sent as a packet.
struct TxEntry {
  std::array<std::uint8_t, kMaxPayload> bytes{};
  std::uint8_t length = 0;
  bool no_ack = false;
  int ack_pipe = -1;  // an ack payload for this pipe, or a packet to send
  // Stays with the entry through retransmits and into `last_sent`, so that a receiver can
  // recognise a packet it already has.
  int pid = -1;       // given when it first goes on air
};

struct RxEntry {
  std::array<std::uint8_t, kMaxPayload> bytes{};
  std::uint8_t length = 0;
  std::uint8_t pipe = 0;
};

// What the radio does when `pending_at` comes: look for another packet to send, or repeat the
// present one. There is one slot, so setting a new event replaces the old.
enum class Pending : std::uint8_t { None, Continue, Retransmit };

}  // namespace

namespace detail {

// All the state of one radio. `regs` holds the plain one-byte registers; the flags, counters, RPD
// and long addresses have fields of their own, and read_register or address_register joins them to
// their register addresses.
struct RadioState {
  std::array<std::uint8_t, kRegisterSpace> regs = kReset;
  // Address bytes are held least significant first, in the order SPI clocks them, and at full
  // width; SETUP_AW decides how many of them count.
  std::array<std::uint8_t, kMaxAddressWidth> rx_addr_p0{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  std::array<std::uint8_t, kMaxAddressWidth> rx_addr_p1{0xC2, 0xC2, 0xC2, 0xC2, 0xC2};
  std::array<std::uint8_t, kMaxAddressWidth> tx_addr{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  std::uint8_t flags = 0;  // RX_DR, TX_DS and MAX_RT, where STATUS has them
  std::uint8_t lost = 0;   // PLOS_CNT
  std::uint8_t retries = 0;  // ARC_CNT
  bool rpd = false;
  bool ce = false;
  bool reuse = false;
  // The payload last sent: REUSE_TX_PL sends it again even after it has
  // left the FIFO, as the chip keeps it until the next write or flush.
  std::optional<TxEntry> last_sent;
  Fifo<TxEntry> tx;
  Fifo<RxEntry> rx;
  std::uint8_t next_pid = 0;
  // The last packet stored on a pipe in the enhanced format. PID alone repeats after four packets,
  // so the CRC is compared too.
  struct Seen {
    bool valid = false;
    std::uint8_t pid = 0;
    std::uint16_t crc = 0;
  };
  std::array<Seen, kPipes> seen{};
  // Set for a pipe once an ACK has carried its payload. The next new packet on that pipe then
  // retires the payload from the TX FIFO.
  std::array<bool, kPipes> ack_payload_sent{};
  Pending pending = Pending::None;
  // Absolute virtual time, meaningful while `pending` is not None.
  std::uint64_t pending_at = 0;
  std::uint64_t now = 0;
  std::vector<Packet> sent;
  std::vector<Violation> violations;
  // Strong: an air lives while a radio on it does, so that radios keep
  // hearing each other when the script drops the air object.
  std::shared_ptr<AirState> air;
};

struct AirState {
  // Weak, because each radio holds its air strongly: strong pointers both ways would form a cycle
  // and neither would be freed.
  std::vector<std::weak_ptr<RadioState>> radios;
  std::uint64_t now = 0;
};

}  // namespace detail

namespace {

using detail::AirState;
using detail::RadioState;

// Reads the stored byte. For STATUS, OBSERVE_TX, RPD and FIFO_STATUS that byte stays 0, so those
// go through read_register.
std::uint8_t get(const RadioState& s, Register r) noexcept { return s.regs[at(r)]; }

void record(RadioState& s, Rule rule, std::string message) {
  // Once the list is full, new records are dropped and the earliest stay.
  if (s.violations.size() < VirtualRadio::kViolationCapacity) s.violations.push_back({s.now, rule, std::move(message)});
}

// A mask bit of 1 silences its flag. With RX_DR set, the pin is active while MASK_RX_DR is 0 and
// goes inactive when it is set, though the flag itself remains.
bool irq_active(const RadioState& s) noexcept { return (s.flags & ~get(s, Register::CONFIG) & kStatusFlags) != 0; }

bool powered(const RadioState& s) noexcept { return field<reg::kPwrUp>(get(s, Register::CONFIG)) != 0; }
bool primary_rx(const RadioState& s) noexcept { return field<reg::kPrimRx>(get(s, Register::CONFIG)) != 0; }
// Worked out afresh from CONFIG and CE at each call, as is tx_mode; no mode is stored, so a caller
// that needs the earlier mode has to keep it before changing either.
bool listening(const RadioState& s) noexcept { return powered(s) && primary_rx(s) && s.ce; }
bool tx_mode(const RadioState& s) noexcept { return powered(s) && !primary_rx(s) && s.ce; }
bool max_rt(const RadioState& s) noexcept { return field<reg::kMaxRt>(s.flags) != 0; }

std::size_t address_width(const RadioState& s) noexcept {
  // AW 3 gives 5 bytes, AW 1 gives 3, and AW 0 gives 2.
  return std::size_t{field<reg::kAw>(get(s, Register::SETUP_AW))} + 2;
}

std::uint16_t frequency(const RadioState& s) noexcept {
  return static_cast<std::uint16_t>(2400 + field<reg::kRfCh>(get(s, Register::RF_CH)));
}

DataRate data_rate(const RadioState& s) noexcept {
  const std::uint8_t setup = get(s, Register::RF_SETUP);
  if (field<reg::kRfDrLow>(setup)) return DataRate::Kbps250;  // whatever RF_DR_HIGH says
  return field<reg::kRfDrHigh>(setup) ? DataRate::Mbps2 : DataRate::Mbps1;
}

CrcLength crc(const RadioState& s) noexcept {
  const std::uint8_t config = get(s, Register::CONFIG);
  // Any auto-acknowledge bit turns the CRC on, for all pipes and for sending as well. The length
  // still comes from CRCO, even when EN_CRC is 0.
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
  // Pipes 2 to 5 share the upper bytes of pipe 1 and own just the lowest. With reset values pipe 2
  // is C3 C2 C2 C2 C2, lowest byte first. The index relies on the four registers having
  // consecutive addresses.
  if (pipe >= 2) a[0] = s.regs[at(Register::RX_ADDR_P2) + pipe - 2];
  return a;
}

// Null means a register of one byte, which transfer then handles through read_register and
// write_register. The addresses of pipes 2 to 5 are among those.
std::array<std::uint8_t, kMaxAddressWidth>* address_register(RadioState& s, std::uint8_t address) noexcept {
  switch (static_cast<Register>(address)) {
    case Register::RX_ADDR_P0: return &s.rx_addr_p0;
    case Register::RX_ADDR_P1: return &s.rx_addr_p1;
    case Register::TX_ADDR: return &s.tx_addr;
    default: return nullptr;
  }
}

std::uint8_t status(const RadioState& s) noexcept {
  // The pipe number is that of the oldest received entry, the one R_RX_PAYLOAD reads next, not of
  // the latest arrival.
  const std::uint8_t pipe = s.rx.empty() ? reg::kRxFifoEmpty : s.rx[0].pipe;
  return static_cast<std::uint8_t>(s.flags | make<reg::kRxPNo>(pipe) | make<reg::kStatusTxFull>(s.tx.full()));
}

std::uint8_t fifo_status(const RadioState& s) noexcept {
  return static_cast<std::uint8_t>(make<reg::kTxReuse>(s.reuse) | make<reg::kFifoTxFull>(s.tx.full()) |
                                   make<reg::kTxEmpty>(s.tx.empty()) | make<reg::kRxFull>(s.rx.full()) |
                                   make<reg::kRxEmpty>(s.rx.empty()));
}

std::uint8_t read_register(const RadioState& s, std::uint8_t address) noexcept {
  switch (static_cast<Register>(address)) {
    case Register::STATUS: return status(s);
    case Register::OBSERVE_TX: return make<reg::kPlosCnt>(s.lost) | make<reg::kArcCnt>(s.retries);
    case Register::RPD: return s.rpd ? 1 : 0;
    case Register::FIFO_STATUS: return fifo_status(s);
    default: return s.regs[address];
  }
}

// Takes frequency and rate from the registers as they are now, so a channel change between
// retransmits moves the later attempts to the new channel.
Packet on_air(const RadioState& s, const Frame& frame) {
  Packet p;
  p.time = s.now;
  p.frequency = frequency(s);
  p.data_rate = data_rate(s);
  encode(frame, p);
  return p;
}

// Skips ack payloads, so a radio that turned from receiver to transmitter sends the first ordinary
// packet behind them. Gives -1 when there is none.
int next_data_entry(const RadioState& s) noexcept {
  return s.tx.find([](const TxEntry& e) { return e.ack_pipe < 0; });
}

// What a listening radio does with a packet: the ACK it sends, if any.
std::optional<Packet> receive(RadioState& r, const Packet& p) {
  if (!listening(r) || p.frequency != frequency(r)) return std::nullopt;
  // Set before the data rate is looked at: energy on the channel counts even when the packet
  // cannot be decoded.
  r.rpd = true;
  if (p.data_rate != data_rate(r)) return std::nullopt;
  const std::size_t width = address_width(r);
  // Pipes are tried in ascending order and the first that decodes the packet takes it; a pipe that
  // does not fit leads on to the next.
  for (std::size_t pipe = 0; pipe < kPipes; ++pipe) {
    if (!pipe_bit(r, Register::EN_RXADDR, pipe)) continue;
    const auto address = pipe_address(r, pipe);
    // The empty third member means that the length comes from the control field. A pipe without
    // dynamic payloads fills it in below.
    Expectation expect{std::span(address.data(), width), enhanced(r, pipe), std::nullopt, crc(r)};
    if (!dynamic(r, pipe)) {
      const std::uint8_t static_width = field<reg::kRxPw>(r.regs[at(Register::RX_PW_P0) + pipe]);
      if (static_width == 0 || static_width > kMaxPayload) continue;  // pipe not used
      expect.static_length = static_width;
    }
    const auto got = decode(p.bits, p.bit_length, expect);
    if (!got) continue;

    auto& seen = r.seen[pipe];
    // A repeat means that the sender missed the ACK. It skips storing and flags but still goes on
    // to the ACK below; without that the sender would keep retrying.
    const bool repeat = expect.enhanced && seen.valid && seen.pid == got->control.pid && seen.crc == got->crc;
    if (!repeat) {
      // A full FIFO drops the packet unacknowledged, so the sender tries again.
      if (r.rx.full()) return std::nullopt;
      RxEntry entry;
      std::copy_n(got->payload.begin(), got->length, entry.bytes.begin());
      entry.length = got->length;
      entry.pipe = static_cast<std::uint8_t>(pipe);
      r.rx.push(entry);
      r.flags |= make<reg::kRxDr>(1);
      // Remembered only once the packet is stored. Had a packet dropped for a full FIFO been
      // noted, its retransmit would be taken for a repeat and acknowledged, and the data lost.
      if (expect.enhanced) seen = {true, got->control.pid, got->crc};
      // A new packet shows that the sender had the last ACK, and its payload.
      if (r.ack_payload_sent[pipe]) {
        // The oldest entry for the pipe is the one the last ACK carried, since the search below
        // picks the same one. It goes before the new ACK is built, so the new ACK carries the next
        // payload queued for the pipe, if there is one.
        const int sent = r.tx.find([&](const TxEntry& e) { return e.ack_pipe == static_cast<int>(pipe); });
        if (sent >= 0) r.tx.erase(static_cast<std::size_t>(sent));
        r.ack_payload_sent[pipe] = false;
        r.flags |= make<reg::kTxDs>(1);
      }
    }
    // A pipe can use the enhanced format through dynamic payloads alone; the packet is then stored
    // without an answer.
    if (!expect.enhanced || !auto_ack(r, pipe) || got->control.no_ack) return std::nullopt;

    const int k = field<reg::kEnAckPay>(get(r, Register::FEATURE))
                      ? r.tx.find([&](const TxEntry& e) { return e.ack_pipe == static_cast<int>(pipe); })
                      : -1;
    std::span<const std::uint8_t> payload;
    if (k >= 0) {
      const TxEntry& e = r.tx[static_cast<std::size_t>(k)];
      payload = std::span(e.bytes.data(), e.length);
      // The entry stays in the FIFO, so that a repeated packet gets the same payload again.
      r.ack_payload_sent[pipe] = true;
    }
    // The ACK goes out with the PID of the packet it answers, on the same pipe address. Without a
    // payload its length is 0.
    const ControlField control{static_cast<std::uint8_t>(payload.size()), got->control.pid, false};
    Packet ack = on_air(r, Frame{std::span(address.data(), width), control, payload, crc(r)});
    r.sent.push_back(ack);
    return ack;
  }
  return std::nullopt;
}

// The sender takes an ACK on pipe 0, its length always from the control field.
bool take_ack(RadioState& s, const Packet& ack) {
  // Uses RX_ADDR_P0, so an ACK is recognised only when that holds the address the packet was sent
  // to.
  const Expectation expect{std::span(s.rx_addr_p0.data(), address_width(s)), true, std::nullopt, crc(s)};
  const auto got = decode(ack.bits, ack.bit_length, expect);
  if (!got) return false;
  // With a full RX FIFO the payload is lost, but the ACK still counts and the packet is not sent
  // again.
  if (got->length > 0 && !s.rx.full()) {
    RxEntry entry;
    std::copy_n(got->payload.begin(), got->length, entry.bytes.begin());
    entry.length = got->length;
    entry.pipe = 0;
    s.rx.push(entry);
    s.flags |= make<reg::kRxDr>(1);
  }
  return true;
}

// The strong pointers returned keep these radios alive while the caller walks the list. Entries of
// destroyed radios are dropped from the air on the way.
std::vector<std::shared_ptr<RadioState>> live_radios(AirState& air) {
  std::erase_if(air.radios, [](const std::weak_ptr<RadioState>& w) { return w.expired(); });
  std::vector<std::shared_ptr<RadioState>> out;
  out.reserve(air.radios.size());
  for (const auto& w : air.radios) {
    if (auto r = w.lock()) out.push_back(std::move(r));
  }
  return out;
}

// Whether an ACK came back.
bool deliver(RadioState& from, const Packet& p, bool wants_ack) {
  // A radio with no air still sends, but nobody answers: a packet that wants an ACK runs through
  // its retries to MAX_RT.
  if (!from.air) return false;
  bool acked = false;
  for (const auto& r : live_radios(*from.air)) {
    if (r.get() == &from) continue;
    const auto ack = receive(*r, p);
    // The first ACK that decodes settles it. Later radios in the list still receive the packet,
    // but their ACKs are not taken, so one packet cannot bring in two ack payloads.
    if (ack && wants_ack && !acked) acked = take_ack(from, *ack);
  }
  return acked;
}

// One attempt at the first packet of the TX FIFO, and what follows from it.
void attempt(RadioState& s) {
  s.pending = Pending::None;
  const int i = next_data_entry(s);
  if (i < 0) return;
  TxEntry& e = s.tx[static_cast<std::size_t>(i)];
  // Given once per entry, so retransmits and reused payloads keep it. The counter runs 0, 1, 2, 3
  // and back to 0.
  if (e.pid < 0) {
    e.pid = s.next_pid;
    s.next_pid = (s.next_pid + 1) & 3u;
  }
  const bool enhanced_format = enhanced(s, 0);
  std::optional<ControlField> control;
  if (enhanced_format) control = ControlField{e.length, static_cast<std::uint8_t>(e.pid), e.no_ack};
  const Packet p =
      on_air(s, Frame{std::span(s.tx_addr.data(), address_width(s)), control, std::span(e.bytes.data(), e.length), crc(s)});
  s.sent.push_back(p);
  // Decided by pipe 0, where the ACK would arrive. Dynamic payloads without auto-acknowledge give
  // the enhanced format but expect no ACK.
  const bool wants_ack = enhanced_format && auto_ack(s, 0) && !e.no_ack;
  // May add to this radio's RX FIFO but leaves its TX FIFO alone, so `e` and `i` still name the
  // same entry afterwards.
  const bool acked = deliver(s, p, wants_ack);

  const std::uint8_t setup_retr = get(s, Register::SETUP_RETR);
  if (!wants_ack || acked) {
    s.flags |= make<reg::kTxDs>(1);
    // Copied before the erase, since `e` refers to a slot in the FIFO that the erase overwrites or
    // drops.
    s.last_sent = e;
    if (!s.reuse) s.tx.erase(static_cast<std::size_t>(i));
    s.pending = Pending::Continue;
    // The next packet waits until this one has left the air, although TX_DS is already set.
    s.pending_at = later(s.now, time_on_air(p.data_rate, p.bit_length));
  } else if (s.retries < field<reg::kArc>(setup_retr)) {
    s.pending = Pending::Retransmit;
    // ARD counts steps of 250 µs from one: 0 waits 250 µs and 15 waits 4000 µs.
    s.pending_at = later(s.now, (std::uint64_t{field<reg::kArd>(setup_retr)} + 1) * 250);
  } else {
    // The packet stays in the FIFO and nothing is scheduled. While the flag is set, the callers of
    // start_transmission refuse to start.
    s.flags |= make<reg::kMaxRt>(1);
    s.lost = static_cast<std::uint8_t>(std::min(s.lost + 1, 15));
  }
}

void start_transmission(RadioState& s) {
  s.pending = Pending::None;
  if (next_data_entry(s) < 0) return;
  // The retry count belongs to one packet, so it is cleared here and not in attempt, which also
  // runs the retransmits.
  s.retries = 0;
  attempt(s);
}

void run_event(RadioState& s) {
  const Pending kind = s.pending;
  s.pending = Pending::None;
  if (kind == Pending::Retransmit) {
    // Counted before the attempt, so that the comparison with ARC there includes this retransmit.
    ++s.retries;
    attempt(s);
  } else if (kind == Pending::Continue && tx_mode(s) && !max_rt(s) && !s.reuse) {
    start_transmission(s);
  }
}

// The two flags are the modes before the change. Comparing them with the modes now makes a
// repeated write of the same level or CONFIG value start nothing new.
void after_mode_change(RadioState& s, bool was_listening, bool was_tx_mode) {
  if (!was_listening && listening(s)) s.rpd = false;
  // Lowering CE does not end a retransmit; losing power or turning receiver does.
  if (s.pending == Pending::Retransmit && (!powered(s) || primary_rx(s))) s.pending = Pending::None;
  if (!was_tx_mode && tx_mode(s) && s.pending != Pending::Retransmit && !max_rt(s)) start_transmission(s);
}

// Each moves time on to `target`, or stops at the event after which
// `stop` holds.
void advance_alone(RadioState& s, std::uint64_t target, const RadioState* stop = nullptr) {
  while (s.pending != Pending::None && s.pending_at <= target) {
    // An event already overdue runs at the present time; the clock does not go back.
    s.now = std::max(s.now, s.pending_at);
    run_event(s);
    if (stop && irq_active(*stop)) return;
  }
  s.now = std::max(s.now, target);
}

// Runs the events of all radios in time order. The list and the choice are made again each round,
// because an event can schedule another. With events at 300 and 500 and a target of 400, the first
// runs at 300, the clock ends at 400 and the second stays pending. On a tie the radio attached
// first goes first.
void advance_air(AirState& air, std::uint64_t target, const RadioState* stop = nullptr) {
  for (;;) {
    const auto radios = live_radios(air);
    RadioState* next = nullptr;
    for (const auto& r : radios) {
      if (r->pending != Pending::None && r->pending_at <= target && (!next || r->pending_at < next->pending_at)) {
        next = r.get();
      }
    }
    if (!next) break;
    air.now = std::max(air.now, next->pending_at);
    // Every clock is set before the event runs, so packets and ACKs carry the same time on all
    // radios.
    for (const auto& r : radios) r->now = air.now;
    run_event(*next);
    // Leaves the clock at the event that raised the IRQ, short of the target.
    if (stop && irq_active(*stop)) return;
  }
  air.now = std::max(air.now, target);
  for (const auto& r : live_radios(air)) r->now = air.now;
}

void leave(AirState& air, const RadioState* radio) noexcept {
  std::erase_if(air.radios, [&](const std::weak_ptr<RadioState>& w) {
    const auto r = w.lock();
    return !r || r.get() == radio;
  });
}

void write_register(RadioState& s, std::uint8_t address, std::uint8_t value) {
  switch (static_cast<Register>(address)) {
    case Register::STATUS:
      // Writing 1 clears a flag and writing 0 leaves it. Clearing MAX_RT does not send by itself:
      // that takes a change into TX mode or a new payload.
      s.flags = static_cast<std::uint8_t>(s.flags & ~(value & kStatusFlags));
      return;
    case Register::CONFIG: {
      // Sampled before the write, because PWR_UP and PRIM_RX may start or stop listening and
      // sending.
      const bool was_listening = listening(s);
      const bool was_tx_mode = tx_mode(s);
      s.regs[address] = value & kWritable[address];
      after_mode_change(s, was_listening, was_tx_mode);
      return;
    }
    case Register::RF_CH:
      s.lost = 0;  // a new channel starts the lost-packet count again
      break;
    default: break;
  }
  // Bits outside the mask keep their value, so a write to a read-only or absent register changes
  // nothing.
  s.regs[address] = static_cast<std::uint8_t>((s.regs[address] & ~kWritable[address]) | (value & kWritable[address]));
}

void write_tx(RadioState& s, std::span<const std::uint8_t> payload, bool no_ack, int ack_pipe) {
  if (payload.empty() || s.tx.full()) return;
  TxEntry e;
  // A payload above the maximum is cut to its first 32 bytes; the rest is ignored.
  e.length = static_cast<std::uint8_t>(std::min(payload.size(), kMaxPayload));
  std::copy_n(payload.begin(), e.length, e.bytes.begin());
  e.no_ack = no_ack;
  e.ack_pipe = ack_pipe;
  s.tx.push(e);
  // Standby with CE high sends as soon as there is something to send.
  if (ack_pipe < 0 && tx_mode(s) && s.pending == Pending::None && !max_rt(s)) start_transmission(s);
}

}  // namespace

// --- VirtualRadio -------------------------------------------------------------

VirtualRadio::VirtualRadio() : state_(std::make_shared<RadioState>()) {}

VirtualRadio::~VirtualRadio() {
  if (state_->air) leave(*state_->air, state_.get());
}

// Runs one command to its end. Refusals come before anything is touched, so a refused transaction
// leaves the radio and `out` unchanged.
Outcome<void> VirtualRadio::transfer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  namespace cmd = reg::command;
  if (in.empty()) return refuse("an SPI transaction starts with a command byte, and this one is empty");
  if (out.size() < in.size()) {
    return refuse("the output has room for " + std::to_string(out.size()) + " bytes, but the transaction clocks " +
                  std::to_string(in.size()));
  }
  const std::uint8_t c = in[0];
  // Reading and writing registers take the lowest command bytes, 00 to 3F, so one comparison
  // covers both.
  const bool register_command = c <= (cmd::W_REGISTER | cmd::kRegisterAddressMask);
  const bool ack_command = (c & ~cmd::kAckPipeMask) == cmd::W_ACK_PAYLOAD && (c & cmd::kAckPipeMask) < kPipes;
  const bool known = register_command || ack_command || c == cmd::R_RX_PL_WID || c == cmd::R_RX_PAYLOAD ||
                     c == cmd::W_TX_PAYLOAD || c == cmd::W_TX_PAYLOAD_NOACK || c == cmd::FLUSH_TX ||
                     c == cmd::FLUSH_RX || c == cmd::REUSE_TX_PL || c == cmd::NOP;
  RadioState& s = *state_;
  const auto data = in.subspan(1);
  const auto reply = out.subspan(1, data.size());
  // Bytes that the command does not fill read 0. This happens before the data bytes are read, so
  // `in` and `out` must be separate buffers.
  std::fill(reply.begin(), reply.end(), std::uint8_t{0});
  // Taken before the command acts: a write that clears flags still clocks out the flags as they
  // were.
  out[0] = status(s);
  if (!known) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", c);
    record(s, Rule::UnknownCommand, std::string("command ") + hex + " is not one of the transceiver's commands");
    return {};
  }

  if (register_command) {
    const std::uint8_t address = c & cmd::kRegisterAddressMask;
    const bool write = (c & cmd::W_REGISTER) != 0;
    if (auto* bytes = address_register(s, address)) {
      // Limits both directions to the bytes given and to the address width. Writing 3 bytes at
      // width 5 leaves the upper two as they were.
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
  } else if (ack_command) {
    if (field<reg::kEnAckPay>(get(s, Register::FEATURE))) write_tx(s, data, false, c & cmd::kAckPipeMask);
  } else {
    switch (c) {
      case cmd::R_RX_PL_WID:
        // Reports the width without removing the entry, so the driver can read the payload next.
        if (!reply.empty() && !s.rx.empty()) reply[0] = s.rx[0].length;
        break;
      case cmd::R_RX_PAYLOAD:
        if (!s.rx.empty()) {
          std::copy_n(s.rx[0].bytes.begin(), std::min<std::size_t>(reply.size(), s.rx[0].length), reply.begin());
          // Removed even when the reply was shorter than the payload; what was not clocked out is
          // gone.
          s.rx.erase(0);
        }
        break;
      case cmd::W_TX_PAYLOAD:
        // Must come before write_tx, which may transmit at once: attempt keeps the entry in the
        // FIFO while `reuse` is set, and the new packet would then stay there after it was sent.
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
        // The payloads that these marks refer to are gone. A mark left behind would make the next
        // new packet retire a later payload that no ACK had carried.
        s.ack_payload_sent.fill(false);
        if (s.pending == Pending::Retransmit) s.pending = Pending::None;
        break;
      case cmd::FLUSH_RX: s.rx.clear(); break;
      case cmd::REUSE_TX_PL:
        s.reuse = true;
        // Puts back the packet sent last, with its old PID, when no other packet waits. It goes
        // out the next time CE brings the radio into TX mode.
        if (s.last_sent && next_data_entry(s) < 0) s.tx.push_front(*s.last_sent);
        break;
      default: break;  // NOP
    }
  }
  return {};
}

void VirtualRadio::set_ce(bool level) {
  RadioState& s = *state_;
  const bool was_listening = listening(s);
  const bool was_tx_mode = tx_mode(s);
  // Changed between sampling and after_mode_change, which needs both the old modes and the new
  // level.
  s.ce = level;
  after_mode_change(s, was_listening, was_tx_mode);
}

bool VirtualRadio::ce() const noexcept { return state_->ce; }

bool VirtualRadio::irq() const noexcept { return irq_active(*state_); }

std::uint64_t VirtualRadio::advance_until_irq(std::uint64_t max_microseconds) {
  RadioState& s = *state_;
  const std::uint64_t start = s.now;
  // Returns without running events, even those due now.
  if (irq_active(s)) return 0;
  if (s.air) {
    // A local owner, so that the air outlives the call whatever happens to the radio's own
    // pointer.
    const auto air = s.air;
    advance_air(*air, later(air->now, max_microseconds), &s);
  } else {
    advance_alone(s, later(s.now, max_microseconds), &s);
  }
  // Less than the maximum when an event raised the IRQ first.
  return s.now - start;
}

std::span<const Violation> VirtualRadio::violations() const noexcept { return state_->violations; }
void VirtualRadio::clear_violations() noexcept { state_->violations.clear(); }

void VirtualRadio::advance(std::uint64_t microseconds) {
  RadioState& s = *state_;
  if (s.air) {
    const auto air = s.air;
    advance_air(*air, later(air->now, microseconds));
  } else {
    advance_alone(s, later(s.now, microseconds));
  }
}

std::uint64_t VirtualRadio::time() const noexcept { return state_->now; }
std::span<const Packet> VirtualRadio::sent() const noexcept { return state_->sent; }
void VirtualRadio::clear_sent() noexcept { state_->sent.clear(); }
std::size_t VirtualRadio::tx_fifo_size() const noexcept { return state_->tx.size(); }
std::size_t VirtualRadio::rx_fifo_size() const noexcept { return state_->rx.size(); }
bool VirtualRadio::attached() const noexcept { return state_->air != nullptr; }

// --- VirtualAir ---------------------------------------------------------------

VirtualAir::VirtualAir() : state_(std::make_shared<AirState>()) {}
VirtualAir::~VirtualAir() = default;

void VirtualAir::attach(VirtualRadio& radio) {
  const auto& r = radio.state_;
  // Attaching twice changes nothing; without this test the air would list the radio twice.
  if (r->air == state_) return;
  if (r->air) {
    leave(*r->air, r.get());
    r->air.reset();
  }
  if (r->now < state_->now) {
    // The radio is on no air here, so packets it sends while catching up reach nobody.
    advance_alone(*r, state_->now);
  } else {
    // The radios already here run their events up to the newcomer's time before it joins, so it
    // does not hear packets from its own past.
    advance_air(*state_, r->now);
  }
  state_->radios.push_back(r);
  r->air = state_;
}

// The radio keeps its registers, FIFOs, time and pending event, and goes on alone from there.
void VirtualAir::detach(VirtualRadio& radio) noexcept {
  const auto& r = radio.state_;
  if (r->air != state_) return;
  leave(*state_, r.get());
  r->air.reset();
}

Outcome<void> VirtualAir::inject(const Packet& packet) {
  // 65 bits need 9 bytes: 8 bytes hold 64, and the count is rounded up in the message.
  if (packet.bits.size() * 8 < packet.bit_length) {
    return refuse("a packet of " + std::to_string(packet.bit_length) + " bits needs " +
                  std::to_string((std::uint64_t{packet.bit_length} + 7) / 8) + " bytes of bits, not " +
                  std::to_string(packet.bits.size()));
  }
  if (packet.frequency < 2400 || packet.frequency > 2400 + reg::kRfCh.mask()) {
    return refuse("frequency " + std::to_string(packet.frequency) + " MHz is outside 2400 to 2527 MHz");
  }
  // Nobody on the air sent it, so ACKs go out unheard.
  for (const auto& r : live_radios(*state_)) (void)receive(*r, packet);
  return {};
}

void VirtualAir::advance(std::uint64_t microseconds) { advance_air(*state_, later(state_->now, microseconds)); }
std::uint64_t VirtualAir::time() const noexcept { return state_->now; }

std::size_t VirtualAir::radio_count() const noexcept {
  // Counts living entries without pruning the list, since the method is const; the dead ones go
  // when live_radios or leave next runs.
  return static_cast<std::size_t>(std::count_if(state_->radios.begin(), state_->radios.end(),
                                                [](const std::weak_ptr<RadioState>& w) { return !w.expired(); }));
}

}  // namespace vantri_node::radio::sim
