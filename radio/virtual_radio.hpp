// A virtual transceiver that speaks the chip's SPI bytes, and an air that
// carries its packets to other virtual transceivers.
//
// What is modelled, and how:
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
//   and 7) clocks out STATUS, then zeros, and does nothing else; the radio
//   records it as a violation. W_TX_PAYLOAD_NOACK without EN_DYN_ACK, and W_ACK_PAYLOAD without
//   EN_ACK_PAY, are taken as commands and do nothing; so is a payload write
//   into a full FIFO or with no payload bytes.
// - EN_CRC reads as written, but CRC is on whenever a bit of EN_AA is set, as
//   the chip forces it.
// - Format: a pipe uses the enhanced format when its EN_AA bit is set or
//   dynamic payloads are on for it (EN_DPL and its DPL bit); the transmitter
//   uses pipe 0's setting. A transmitter expects an ACK when EN_AA bit 0 is
//   set, the format is enhanced and the packet was not written with
//   W_TX_PAYLOAD_NOACK. It takes the ACK on RX_ADDR_P0.
// - Time is virtual and moves only through `advance`. Power-up and settling
//   delays are ignored: a radio sends or listens the moment it is told to, and
//   every packet is delivered at the instant it is sent. The time on air of a
//   packet is counted only to space the packets of a TX FIFO while CE stays
//   high, so that a CE pulse with no time in between sends one packet. The
//   auto-retransmit delay (ARD) is counted from the start of one attempt to
//   the start of the next.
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
//   width (RX_PW_Px of 1 to 32, or a dynamic length of at most 32) and CRC
//   fit. A repeat of the last PID and CRC on that pipe is acknowledged but not
//   stored; a full RX FIFO drops the packet unacknowledged. The ACK goes to the
//   sender only, and is listed in the receiver's `sent()`.
// - An ack payload is sent with every ACK on its pipe until a new packet (not
//   a repeat) arrives there: then it leaves the TX FIFO and the receiver sets
//   TX_DS, as the chip does.
// - R_RX_PAYLOAD removes the entry it reads, however many bytes it clocks.
//   RPD is set by any packet heard on the channel while listening, and
//   cleared when listening starts.
//
// Lifetimes: a radio owns its state; an air's state is shared by the air and
// every radio attached to it, and the air reaches its radios only through weak
// links. Either may be destroyed first; a destroyed radio simply leaves the air.
#pragma once

#include "radio/on_air.hpp"
#include "radio/outcome.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantri_node::radio::sim {

// A documented rule of the chip that driver code broke. The radio still does
// what the chip would do; the list says what was wrong, and when.
enum class Rule : std::uint8_t {
  UnknownCommand,
};

// The rule's name as scripts see it.
const char* rule_name(Rule rule) noexcept;

struct Violation {
  std::uint64_t time = 0;
  Rule rule = Rule::UnknownCommand;
  std::string message;

  bool operator==(const Violation&) const = default;
};

namespace detail {
struct RadioState;
struct AirState;
}  // namespace detail

class VirtualAir;

class VirtualRadio {
 public:
  VirtualRadio();
  ~VirtualRadio();
  VirtualRadio(const VirtualRadio&) = delete;
  VirtualRadio& operator=(const VirtualRadio&) = delete;

  // One SPI transaction: `out` receives what the chip clocks out, STATUS
  // first, one byte for every byte of `in`. Refuses an empty transaction and
  // an `out` shorter than `in`.
  Outcome<void> transfer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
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

  // The rules broken so far, oldest first; the view lasts until the radio is
  // next used. Only the first kViolationCapacity are kept.
  std::span<const Violation> violations() const noexcept;
  void clear_violations() noexcept;
  static constexpr std::size_t kViolationCapacity = 1000;

  // Every packet this radio sent, ACKs included, oldest first. The view lasts
  // until the radio is next used.
  std::span<const Packet> sent() const noexcept;
  void clear_sent() noexcept;

  std::size_t tx_fifo_size() const noexcept;
  std::size_t rx_fifo_size() const noexcept;
  bool attached() const noexcept;

 private:
  friend class VirtualAir;
  std::shared_ptr<detail::RadioState> state_;
};

class VirtualAir {
 public:
  VirtualAir();
  ~VirtualAir();
  VirtualAir(const VirtualAir&) = delete;
  VirtualAir& operator=(const VirtualAir&) = delete;

  // Moves the radio here from any air it was on. Whichever of the radio and
  // the air is behind in time first catches up with the other.
  void attach(VirtualRadio& radio);
  // Nothing happens for a radio that is not on this air.
  void detach(VirtualRadio& radio) noexcept;
  // Delivers a packet from outside to every radio that hears it, now; the
  // packet's own `time` is not used. Refuses `bits` shorter than
  // `bit_length` and a frequency outside 2400 to 2527 MHz.
  Outcome<void> inject(const Packet& packet);
  void advance(std::uint64_t microseconds);
  std::uint64_t time() const noexcept;
  // Radios attached and not yet destroyed.
  std::size_t radio_count() const noexcept;

 private:
  std::shared_ptr<detail::AirState> state_;
};

}  // namespace vantri_node::radio::sim
