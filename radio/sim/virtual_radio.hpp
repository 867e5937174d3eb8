// A virtual transceiver that speaks the chip's SPI bytes, and an air that
// carries its packets to other virtual transceivers, on the chip's time.
//
// Registers and commands:
// - Registers have the chip's reset values. Reserved bits read 0 and ignore
//   writes; STATUS, OBSERVE_TX, RPD and FIFO_STATUS ignore writes except the
//   write-1-to-clear flags of STATUS. Addresses 18-1B, 1E and 1F name no
//   register: they read 0 and ignore writes. SETUP_AW 00, which the chip's
//   documentation calls illegal, is taken as a 2-byte address.
// - Address registers (RX_ADDR_P0, RX_ADDR_P1, TX_ADDR) read and write as many
//   bytes as SETUP_AW says, least significant first; a shorter write changes
//   only the bytes it gives. Bytes clocked beyond what a command reads or
//   writes are ignored on the way in and read 0 on the way out.
// - A command byte the chip does not have (also W_ACK_PAYLOAD for pipes 6
//   and 7) clocks out STATUS, then zeros, and does nothing else.
//   W_TX_PAYLOAD_NOACK without EN_DYN_ACK, and W_ACK_PAYLOAD without
//   EN_ACK_PAY, do nothing; so does a payload write into a full FIFO or with
//   no payload bytes.
// - EN_CRC reads as written, but CRC is on whenever a bit of EN_AA is set, as
//   the chip forces it.
// - Format: a pipe uses the enhanced format when its EN_AA bit is set or
//   dynamic payloads are on for it (EN_DPL and its DPL bit); the transmitter
//   uses pipe 0's setting. A transmitter expects an ACK when EN_AA bit 0 is
//   set, the format is enhanced and the packet was not written with
//   W_TX_PAYLOAD_NOACK. It takes the ACK on RX_ADDR_P0.
//
// Time (virtual microseconds, moved only by `advance`), from the chip's
// documented timings (see timing:: in the source):
// - PWR_UP takes the power-up time before the chip can send or listen; CE
//   raised earlier waits for it.
// - A transmission starts the TX settling time after CE rises (or after a
//   payload is written with CE high). A CE pulse shorter than the minimum
//   sends nothing. A packet lasts its time on air (preamble, address, control
//   field, payload, CRC at the data rate) and is received when its last bit
//   arrives.
// - The receiver answers the turnaround time after the packet; the ACK
//   arrives when its last bit does, and the sender sets TX_DS then. An ACK
//   that ends after the auto-retransmit delay (ARD, counted from the end of
//   the transmission), or whose payload is longer than the documentation
//   allows for the data rate and ARD, is missed. The retransmit starts ARD
//   after the end of the last one; MAX_RT comes ARD after the end of the last
//   attempt.
// - Listening starts the RX settling time after CE rises with PRIM_RX set. A
//   receiver hears a packet only when it listened from its first bit.
//
// The air: two transmissions that overlap in time on one frequency collide,
// and neither is received. On top, off by default and seeded so that a run
// can be repeated: a loss rate per air or per pair of radios, a bit-error
// rate, and the noise a receiver reads past the end of a shorter
// transmission.
//
// Transmission rules:
// - A transmission that has started runs its retransmits to the end whatever
//   CE does; powering down, setting PRIM_RX or FLUSH_TX abandon it. After
//   MAX_RT the packet stays at the head of the TX FIFO and nothing more is sent
//   until MAX_RT is cleared and CE rises again (or a payload is written with CE
//   high).
// - A transmitter sends the first TX FIFO entry that is not an ack payload.
//   Its PID starts at 0 and steps (mod 4) for each new packet; retransmits and
//   REUSE_TX_PL keep it. ARC_CNT counts the retransmits of the current packet;
//   PLOS_CNT counts packets that ended in MAX_RT, up to 15, until RF_CH is
//   written.
// - A receiver takes a packet on the lowest enabled pipe whose address, format,
//   width (RX_PW_Px of 1 to 32, or the control field's length) and CRC fit; a
//   static width is clocked in after the address whatever follows on air. A
//   dynamic length above 32 with a good CRC is stored (the driver is to flush
//   it). A repeat of the last PID and CRC on that pipe is acknowledged but not
//   stored; a full RX FIFO drops the packet unacknowledged. The ACK goes to
//   the sender only, and is listed in the receiver's `sent()`.
// - An ack payload is sent with every ACK on its pipe until a new packet (not
//   a repeat) arrives there: then it leaves the TX FIFO and the receiver sets
//   TX_DS, as the chip does. The sender takes its payload only with dynamic
//   payloads on pipe 0 and EN_ACK_PAY.
// - R_RX_PAYLOAD removes the entry it reads, however many bytes it clocks.
// - RPD is the energy detector: while listening, a read gives 1 when a
//   carrier (any transmission on the channel, whatever its rate, one already
//   on air when listening began included) has been there for more than 40 µs
//   of the listening. It latches on a packet received, and as listening ends;
//   listening starts it again at 0.
// - One TX FIFO: a transmitter sends its head, an ACK payload left there
//   included.
// - The constant-carrier test (CONT_WAVE and PLL_LOCK, powered, PRIM_RX clear,
//   CE high) puts a carrier on the channel, which every packet there runs into.
// - CE raised while powering up and lowered before the power-up time is over
//   sends nothing: the chip comes up in standby with CE low.
//
// What breaks a documented rule still runs as the chip would run it, and the
// radio records it in `violations()`.
//
// Faults on demand, for testing what a driver does with a failing chip:
// - Unplugged: nothing answers; every byte on MISO reads as the floating or
//   pulled level given (FF or 00), writes and CE reach nothing, and the IRQ
//   line is inactive. Power went with it: plugged back, the registers hold
//   their reset values.
// - A brown-out: the registers go back to their reset values at once (FIFOs
//   empty, powered down); CE stays as the host drives it.
// - The IRQ line dead (never active) or stuck (always active).
// - The older chip of the family ignores writes to FEATURE and DYNPD, and the
//   commands R_RX_PL_WID, W_ACK_PAYLOAD and W_TX_PAYLOAD_NOACK, until ACTIVATE
//   with its key byte (50 73) is sent; the same command again turns them off.
//
// Lifetimes: a radio owns its state; an air's state is shared by the air and
// every radio attached to it. Either may be destroyed first; a destroyed radio
// simply leaves the air.
#pragma once

#include "radio/sim/on_air.hpp"
#include "common/outcome.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantri_node::radio::sim {

namespace detail {
struct RadioState;
struct AirState;
}  // namespace detail

// A documented rule of the chip that driver code broke. The radio still does
// what the chip would do; the list says what was wrong, and when.
enum class Rule : std::uint8_t {
  UnknownCommand,   // a command byte the chip does not have
  CePulse,          // CE high shorter than a transmission needs
  PowerUp,          // sending or listening before the power-up time has passed
  RegisterWrite,    // a configuration register written while sending or listening
  AckPayload,       // ack payloads without the features they need
  RetransmitDelay,  // ARD too short for the data rate or the ACK payload
  RxWidth,          // a payload read whose width is above 32
  TxMode,           // TX mode held longer than 4 ms without a break
  CeToCsn,          // an SPI transaction within 4 µs of CE rising
  MaxRtClear,       // MAX_RT cleared with CE high and the lost packet still at the FIFO's head
};

// Which chip of the family this is.
enum class Variant : std::uint8_t { Current, Older };

// What is wrong with the IRQ line, if anything.
enum class IrqFault : std::uint8_t { None, Dead, Stuck };

// The rule's name as scripts see it.
const char* rule_name(Rule rule) noexcept;

struct Violation {
  std::uint64_t time = 0;
  Rule rule = Rule::UnknownCommand;
  std::string message;

  bool operator==(const Violation&) const = default;
};

// The packets a radio sent, oldest first, up to a capacity: past it, the
// oldest go.
class SentHistory {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  std::size_t size() const noexcept { return packets_.size(); }
  bool empty() const noexcept { return packets_.empty(); }
  const Packet& operator[](std::size_t i) const noexcept { return packets_[(head_ + i) % packets_.size()]; }
  const Packet& back() const noexcept { return (*this)[size() - 1]; }
  std::size_t capacity() const noexcept { return capacity_; }
  void set_capacity(std::size_t capacity);
  void push(const Packet& packet);
  void clear() noexcept;
  // Everything kept, oldest first, and nothing kept afterwards.
  std::vector<Packet> take();
  // Moves on with every change of what is kept, so that a reader can tell
  // that a copy it made is still what is kept.
  std::uint64_t version() const noexcept { return version_; }

 private:
  std::vector<Packet> packets_;
  std::uint64_t version_ = 0;
  std::size_t head_ = 0;  // the oldest, once the capacity is reached
  std::size_t capacity_ = kDefaultCapacity;
};

class VirtualAir;

// The host that drives a chip through its pins, as the air sees it: it
// sleeps until a time or the IRQ line's next falling edge, and wakes late by
// its own latency. Its wake-ups are events on the air beside the chips' own,
// so that every host on an air keeps the air's one clock.
class ChipHost {
 public:
  // The armed wake-up has come, and time stands at it; what the host does now
  // (SPI transactions, CE) may move time on. True when the move of time that
  // woke it should stop here, so that the host can be resumed.
  virtual bool woken() = 0;

 protected:
  ~ChipHost() = default;
};

class VirtualRadio {
 public:
  explicit VirtualRadio(Variant variant = Variant::Current);
  ~VirtualRadio();
  VirtualRadio(const VirtualRadio&) = delete;
  VirtualRadio& operator=(const VirtualRadio&) = delete;

  // One SPI transaction: `out` receives what the chip clocks out, STATUS
  // first, one byte for every byte of `in`. Refuses an empty transaction and
  // an `out` shorter than `in`. The command acts at once, when chip select
  // rises; STATUS is as it was when chip select fell (`select()`), or now.
  Outcome<void> transfer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // Chip select falls: the STATUS the next transaction clocks out is taken now.
  void select();
  void set_ce(bool level);
  bool ce() const noexcept;
  // The IRQ pin is active: a STATUS flag is set whose CONFIG mask bit is clear.
  bool irq() const noexcept;
  // Moves virtual time on; with an air, the whole air moves with it.
  void advance(std::uint64_t microseconds);
  // Moves time on until this radio's IRQ pin is active or `max_microseconds`
  // have passed, whichever comes first; returns the microseconds moved (0
  // when the pin is active already).
  std::uint64_t advance_until_irq(std::uint64_t max_microseconds);
  std::uint64_t time() const noexcept;

  // The chip's host, or null (a chip that script code drives itself).
  void set_host(ChipHost* host) noexcept;
  ChipHost* host() const noexcept;
  // Wakes the host at `until` or, with `irq`, `latency` after a falling edge
  // of the IRQ line (one since the host last woke on an edge counts),
  // whichever comes first; `until` is late by `latency` too. Replaces the
  // wake-up armed before.
  void arm_host(std::uint64_t until, bool irq, std::uint64_t latency);
  void disarm_host() noexcept;
  // Runs the air's events in time order until a host's `woken()` asks to
  // stop; false when there was nothing to run.
  bool run_until_host();
  // Whether `other` is on the same air.
  bool shares_air(const VirtualRadio& other) const noexcept;

  // The rules broken so far, oldest first; the view lasts until the radio is
  // next used. Only the first kViolationCapacity are kept.
  std::span<const Violation> violations() const noexcept;
  void clear_violations() noexcept;
  static constexpr std::size_t kViolationCapacity = 1000;

  // The packets this radio sent, ACKs included, oldest first: the last
  // `sent().capacity()` of them. Valid until the radio is next used.
  const SentHistory& sent() const noexcept;
  std::vector<Packet> take_sent();
  void clear_sent() noexcept;
  void set_sent_capacity(std::size_t capacity);

  Variant variant() const noexcept;
  // Faults on demand (see above). `miso` is what every byte read gives while
  // unplugged: 0xFF or 0x00, as the line floats high or is pulled low.
  Outcome<void> unplug(std::uint8_t miso = 0xFF);
  void plug_in();
  bool plugged() const noexcept;
  void brown_out();
  IrqFault irq_fault() const noexcept;
  void set_irq_fault(IrqFault fault);

  std::size_t tx_fifo_size() const noexcept;
  std::size_t rx_fifo_size() const noexcept;
  bool attached() const noexcept;

 private:
  friend class VirtualAir;
  // A transaction transfer() accepted: `in` not empty, `out` at least as long.
  void exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  std::unique_ptr<detail::RadioState> state_;
};

class VirtualAir {
 public:
  VirtualAir();
  ~VirtualAir();
  VirtualAir(const VirtualAir&) = delete;
  VirtualAir& operator=(const VirtualAir&) = delete;

  // Moves the radio here from any air it was on. Whichever of the radio and
  // the air is behind in time first catches up with the other. A
  // transmission the radio had on its old air is cut off.
  void attach(VirtualRadio& radio);
  // Nothing happens for a radio that is not on this air.
  void detach(VirtualRadio& radio);
  // Puts a packet from outside on the air now: it is received when its last
  // bit arrives; its own `time` is not used. Refuses `bits` shorter than
  // `bit_length` and a frequency outside the chip's channels.
  Outcome<void> inject(const Packet& packet);
  void advance(std::uint64_t microseconds);
  std::uint64_t time() const noexcept;
  // Radios attached and not yet destroyed.
  std::size_t radio_count() const noexcept;

  // The unkind air: rates from 0 to 1, drawn from one generator seeded by
  // `seed` (0 when never set). A pair's loss rate, in both directions,
  // replaces the air's for that pair.
  void seed(std::uint64_t value) noexcept;
  Outcome<void> set_loss_rate(double rate);
  Outcome<void> set_link_loss_rate(const VirtualRadio& a, const VirtualRadio& b, double rate);
  Outcome<void> set_bit_error_rate(double rate);
  double loss_rate() const noexcept;
  double bit_error_rate() const noexcept;

 private:
  std::shared_ptr<detail::AirState> state_;
};

}  // namespace vantri_node::radio::sim
