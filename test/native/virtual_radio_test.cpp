/*
 * Exercises a simulated radio chip, and the simulated air that joins several of them, through SPI
 * bytes, the CE pin and a simulated clock. Helpers turn register and payload accesses into SPI
 * transactions; packets start and end only as a test advances time. A typical test writes
 * registers with PWR_UP set, advances 1500 us, loads a payload, raises CE, advances past the 130
 * us settling time, then checks sent(), the FIFO counts, STATUS and violations(). Radios attached
 * to one VirtualAir share its clock, so advancing one moves them together. Expected bits and times
 * are worked out here, not taken from the simulator.
 */
#include "radio/sim/virtual_radio.hpp"

#include "radio/registers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace reg = vantri_node::radio::registers;
namespace cmd = vantri_node::radio::registers::command;
using vantri_node::radio::DataRate;
using vantri_node::radio::sim::Packet;
using vantri_node::radio::sim::VirtualAir;
using vantri_node::radio::sim::VirtualRadio;
using reg::Register;

using Bytes = std::vector<std::uint8_t>;

// Runs one SPI transaction and returns the bytes clocked out, as many as went in; byte 0 is
// STATUS. The output starts as 0xEE so that a byte the radio fails to fill does not pass for a
// plausible zero. A refused transfer fails the test with its reason, but the caller carries on.
Bytes spi(VirtualRadio& radio, Bytes in) {
  Bytes out(in.size(), 0xEE);
  const auto done = radio.transfer(in, out);
  EXPECT_TRUE(done) << (done ? "" : done.refusal().reason);
  return out;
}

// Puts the command byte in front of the value and sends both as one transaction. Multi-byte
// addresses go in low byte first, which is the reverse of their order on the air.
void write(VirtualRadio& radio, Register r, Bytes value) {
  value.insert(value.begin(), static_cast<std::uint8_t>(cmd::W_REGISTER | reg::address_of(r)));
  spi(radio, std::move(value));
}

// Clocks out n bytes after the command, so the transaction is n + 1 long. The first byte back is
// STATUS and is dropped; for an address, the low byte comes first in the result.
Bytes read(VirtualRadio& radio, Register r, std::size_t n = 1) {
  Bytes in(n + 1, cmd::NOP);
  in[0] = static_cast<std::uint8_t>(cmd::R_REGISTER | reg::address_of(r));
  Bytes out = spi(radio, in);
  return Bytes(out.begin() + 1, out.end());
}

std::uint8_t read1(VirtualRadio& radio, Register r) { return read(radio, r)[0]; }
// NOP makes a one-byte transaction whose only answer is STATUS, so flags can be checked without
// clearing them or touching the FIFOs.
std::uint8_t status(VirtualRadio& radio) { return spi(radio, {cmd::NOP})[0]; }

// The command can be swapped for the no-ACK or ack-payload variants, which take the same layout:
// one command byte, then the data. An empty payload leaves a transaction of the command byte
// alone.
void load(VirtualRadio& radio, const Bytes& payload, std::uint8_t command = cmd::W_TX_PAYLOAD) {
  Bytes in{command};
  in.insert(in.end(), payload.begin(), payload.end());
  spi(radio, in);
}

// Asks for the width of the payload at the head of the RX FIFO first, then reads exactly that many
// bytes. The read removes the payload, so a second call returns the next one.
Bytes take_payload(VirtualRadio& radio) {
  const std::uint8_t width = spi(radio, {cmd::R_RX_PL_WID, cmd::NOP})[1];
  Bytes in(std::size_t{width} + 1, cmd::NOP);
  in[0] = cmd::R_RX_PAYLOAD;
  const Bytes out = spi(radio, in);
  return Bytes(out.begin() + 1, out.end());
}

// STATUS flag bits. Writing a 1 to one of them clears it. The matching interrupt masks in CONFIG
// sit at the same positions, which is why 0x70 there masks all three.
constexpr std::uint8_t kRxDr = 0x40, kTxDs = 0x20, kMaxRt = 0x10;
// CONFIG bits. PRIM_RX chooses the receiver role, and CRCO chooses the 16-bit CRC over the 8-bit
// one when EN_CRC is set.
constexpr std::uint8_t kPwrUp = 0x02, kPrimRx = 0x01, kEnCrc = 0x08, kCrcO = 0x04;

// The chip's documented timings, in microseconds: power down to standby,
// standby to TX or RX (and each turnaround), the shortest CE pulse that sends.
constexpr std::uint64_t kPowerUpUs = 1500, kSettleUs = 130, kCeHighUs = 10;

// Time on air: a 1-byte preamble and the packet's bits at the data rate,
// rounded up to a whole microsecond.
std::uint64_t air_time(DataRate rate, std::uint64_t bits) {
  // The preamble is not part of Packet::bit_length, so its 8 bits are added here, before the
  // rounding.
  bits += 8;
  // 2 Mbps sends two bits per microsecond, 250 kbps takes four microseconds per bit, and 1 Mbps is
  // one to one. An 89-bit packet becomes 97 bits: 49 us, 388 us and 97 us. Only the 2 Mbps case
  // can need rounding.
  return rate == DataRate::Mbps2 ? (bits + 1) / 2 : rate == DataRate::Kbps250 ? bits * 4 : bits;
}
std::uint64_t air_time(const Packet& p) { return air_time(p.data_rate, p.bit_length); }

// Ten microseconds is just long enough to commit a send. The packet itself starts 130 us after the
// rise, so on return it is still 120 us away and the caller must advance further to see it.
void pulse(VirtualRadio& radio) {
  radio.set_ce(true);
  radio.advance(kCeHighUs);
  radio.set_ce(false);
}

// ---------------------------------------------------------------------------
// On-air bits, worked out by hand from the packet format.

struct OnAirCase {
  const char* name;
  // Written in the listed order before the payload is loaded. SETUP_AW comes before TX_ADDR
  // because the width in force decides how many address bytes a write stores.
  std::vector<std::pair<Register, Bytes>> setup;
  Bytes payload;
  // Bits as sent, most significant first, starting with the address and without the preamble. When
  // the length is not a whole number of bytes, the last byte is filled up with zero bits.
  Bytes bits;
  // The bits that count: 89 in the enhanced case, though its 12 bytes hold 96.
  std::uint32_t bit_length;
  std::uint16_t frequency;
  DataRate rate;
};

// Sends one payload per case from a fresh radio and compares the recorded packet bit for bit,
// together with its channel frequency, rate and start time.
TEST(OnAirBits, KnownAnswers) {
  const OnAirCase cases[] = {
      // Address 01 02 03 in the register goes out 03 02 01; no control field, no CRC.
      {"compatible, no CRC",
       {{Register::EN_AA, {0x00}}, {Register::SETUP_AW, {0x01}}, {Register::TX_ADDR, {0x01, 0x02, 0x03}},
        {Register::RF_CH, {80}}, {Register::RF_SETUP, {0x20}}, {Register::CONFIG, {kPwrUp}}},
       {0xAA, 0x55},
       {0x03, 0x02, 0x01, 0xAA, 0x55},
       40,
       2480,
       DataRate::Kbps250},
      // 44 33 22 11 DE AD, then CRC-8 (x^8+x^2+x+1, from FF) over those 48 bits: 80.
      {"compatible, CRC-8",
       {{Register::EN_AA, {0x00}}, {Register::SETUP_AW, {0x02}}, {Register::TX_ADDR, {0x11, 0x22, 0x33, 0x44}},
        {Register::RF_SETUP, {0x08}}, {Register::CONFIG, {kEnCrc | kPwrUp}}},
       {0xDE, 0xAD},
       {0x44, 0x33, 0x22, 0x11, 0xDE, 0xAD, 0x80},
       56,
       2402,
       DataRate::Mbps2},
      // E7 x5 | 000011 00 0 (length 3, PID 0, NO_ACK 0) | 01 02 03 | CRC-16 (from FFFF) over the
      // 73 bits before it: 7187. From bit 40 on:
      //   00001100 0|0000000 1|0000001 0|0000001 1|0111000 1|1000011 1|0000000
      //   0C        00         81         01         B8         C3         80
      {"enhanced, CRC-16",
       {{Register::CONFIG, {kEnCrc | kCrcO | kPwrUp}}},
       {0x01, 0x02, 0x03},
       {0xE7, 0xE7, 0xE7, 0xE7, 0xE7, 0x0C, 0x00, 0x81, 0x01, 0xB8, 0xC3, 0x80},
       89,
       2402,
       DataRate::Mbps2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualRadio radio;
    for (const auto& [r, v] : c.setup) write(radio, r, v);
    load(radio, c.payload);
    radio.advance(kPowerUpUs);
    radio.set_ce(true);
    radio.advance(kSettleUs);
    // The packet is in sent() as soon as it starts, so no time on air has to be advanced. The
    // assertion stops the test before the [0] below could index an empty list.
    ASSERT_FALSE(radio.sent().empty());
    const Packet& p = radio.sent()[0];
    EXPECT_EQ(p.bits, c.bits);
    EXPECT_EQ(p.bit_length, c.bit_length);
    EXPECT_EQ(p.frequency, c.frequency);
    EXPECT_EQ(p.data_rate, c.rate);
    // The recorded time is the start of the transmission on the radio's own clock: 1500 + 130 =
    // 1630 us.
    EXPECT_EQ(p.time, kPowerUpUs + kSettleUs);
    EXPECT_TRUE(radio.violations().empty());
  }
}

TEST(OnAirBits, CrcCheckValue) {
  // The nine ASCII digits are the customary check input for CRCs. 0x29B1 is the published result
  // for polynomial 0x1021 starting from 0xFFFF, which ties the 16-bit CRC to a value from outside
  // this code.
  const Bytes text{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(vantri_node::radio::sim::crc_over_bits(text, 72, vantri_node::radio::CrcLength::Bit16), 0x29B1);
}

// Whole bytes go through a table and the rest bit by bit: every split of a
// packet's bits must give what the shift register gives one bit at a time.
TEST(OnAirBits, CrcAtEveryBitCountIsTheShiftRegisters) {
  // Twelve bytes give the counts 0 to 96, so each remainder from 0 to 7 bits is met after several
  // different numbers of whole bytes.
  const Bytes bits{0xE7, 0x0C, 0x00, 0x81, 0x01, 0xB8, 0xC3, 0x80, 0x5A, 0xFF, 0x00, 0x3C};
  for (const auto& [crc, width, poly] : {std::tuple{vantri_node::radio::CrcLength::Bit8, 8u, 0x07u},
                                        std::tuple{vantri_node::radio::CrcLength::Bit16, 16u, 0x1021u}}) {
    for (std::size_t count = 0; count <= bits.size() * 8; ++count) {
      // The mask is both the register's width and its starting value: 0xFF for CRC-8, 0xFFFF for
      // CRC-16. With a count of 0 the loop does not run and that starting value is the expected
      // answer.
      const std::uint32_t mask = (1u << width) - 1u;
      std::uint32_t reg = mask;
      for (std::size_t i = 0; i < count; ++i) {
        // Bits are taken from the top of each byte down, the order in which they go on the air.
        const bool in = (bits[i / 8] >> (7 - i % 8)) & 1u;
        // The polynomial is applied when the bit leaving the register differs from the bit coming
        // in. For CRC-8 the first input bit is 1 and the register is 0xFF, so they match: no
        // feedback, and the register becomes 0xFE.
        const bool feedback = ((reg >> (width - 1)) & 1u) != in;
        // The register lives in a 32-bit variable, so the bit shifted out must be masked off or it
        // would stay in the value that is compared at the end.
        reg = (reg << 1) & mask;
        if (feedback) reg ^= poly;
      }
      EXPECT_EQ(vantri_node::radio::sim::crc_over_bits(bits, count, crc), reg) << width << "-bit CRC over " << count << " bits";
    }
  }
}

// ---------------------------------------------------------------------------
// Registers and commands

struct RegisterCase {
  Register r;
  std::uint8_t reset;
  std::uint8_t after_ff;  // reserved and read-only bits stay as they were
};

// Writes 0xFF to each register and checks which bits took it. A fresh radio per case keeps one
// write from affecting the next register. CONFIG, for example, goes from 0x08 to 0x7F because bit
// 7 is reserved, while OBSERVE_TX stays 0 because it is read-only. The two addresses outside the
// register map read 0 and ignore the write.
TEST(Registers, ResetValuesAndReservedBits) {
  const RegisterCase cases[] = {
      {Register::CONFIG, 0x08, 0x7F},     {Register::EN_AA, 0x3F, 0x3F},      {Register::EN_RXADDR, 0x03, 0x3F},
      {Register::SETUP_AW, 0x03, 0x03},   {Register::SETUP_RETR, 0x03, 0xFF}, {Register::RF_CH, 0x02, 0x7F},
      {Register::RF_SETUP, 0x0E, 0xBF},   {Register::STATUS, 0x0E, 0x0E},     {Register::OBSERVE_TX, 0x00, 0x00},
      {Register::RPD, 0x00, 0x00},        {Register::RX_ADDR_P2, 0xC3, 0xFF}, {Register::RX_ADDR_P5, 0xC6, 0xFF},
      {Register::RX_PW_P0, 0x00, 0x3F},   {Register::RX_PW_P5, 0x00, 0x3F},   {Register::FIFO_STATUS, 0x11, 0x11},
      {Register::DYNPD, 0x00, 0x3F},      {Register::FEATURE, 0x00, 0x07},    {static_cast<Register>(0x18), 0x00, 0x00},
      {static_cast<Register>(0x1F), 0x00, 0x00},
  };
  for (const auto& c : cases) {
    // Converted to int so that the trace prints a number; a uint8_t would be printed as a
    // character.
    SCOPED_TRACE(int{reg::address_of(c.r)});
    VirtualRadio radio;
    EXPECT_EQ(read1(radio, c.r), c.reset);
    write(radio, c.r, {0xFF});
    EXPECT_EQ(read1(radio, c.r), c.after_ff);
  }
  VirtualRadio radio;
  EXPECT_EQ(read(radio, Register::RX_ADDR_P0, 5), (Bytes{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
  EXPECT_EQ(read(radio, Register::RX_ADDR_P1, 5), (Bytes{0xC2, 0xC2, 0xC2, 0xC2, 0xC2}));
  EXPECT_EQ(read(radio, Register::TX_ADDR, 5), (Bytes{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
}

// Feeds the transactions that the register code generates for a configuration into the radio, then
// reads each register back and compares it with the image the same settings produce. A register
// left out of the writes shows up unless its reset value happens to match.
TEST(Registers, ConfigurationWritesReadBack) {
  using vantri_node::radio::config::ble_config;
  using vantri_node::radio::config::RadioConfig;
  RadioConfig ble = ble_config();
  RadioConfig coupled;
  coupled.set_ack_payloads(true);
  coupled.set_address_length(3);
  coupled.set_payload_length(40);  // written as 32
  coupled.set_channel(125);
  coupled.set_crc_length(vantri_node::radio::CrcLength::Disabled);
  // Three combinations: the defaults, the BLE settings with the first option on, and ack payloads
  // with both options on.
  const std::pair<reg::Settings, reg::Options> cases[] = {
      {reg::Settings{}, {}},
      {reg::settings_of(ble), {true, false}},
      {reg::settings_of(coupled), {true, true}},
  };
  for (const auto& [settings, options] : cases) {
    VirtualRadio radio;
    for (const auto& t : reg::configuration_writes(settings, options)) {
      // The transactions already carry their command bytes, so they go through spi() as they are
      // and not through write().
      spi(radio, Bytes(t.view().begin(), t.view().end()));
    }
    const auto images = reg::register_images(settings, options);
    for (const auto& v : reg::register_values(images)) {
      // The read is as long as the image, so address registers are compared over their full stored
      // width and not by their first byte alone.
      EXPECT_EQ(read(radio, v.reg, v.bytes.size()), Bytes(v.bytes.begin(), v.bytes.end())) << v.name;
    }
  }
}

// SETUP_AW 1 means 3-byte addresses and 3 means 5-byte ones. Under the narrow width, the upper two
// bytes of a write are discarded and read as zero, but the old contents survive: widening again
// brings back the reset bytes E7 E7 and not the 04 05 that were sent.
TEST(Registers, AddressWidthSetsTheBytesThatCount) {
  VirtualRadio radio;
  write(radio, Register::SETUP_AW, {0x01});
  write(radio, Register::TX_ADDR, {0x01, 0x02, 0x03, 0x04, 0x05});
  EXPECT_EQ(read(radio, Register::TX_ADDR, 5), (Bytes{0x01, 0x02, 0x03, 0x00, 0x00}));
  write(radio, Register::SETUP_AW, {0x03});
  EXPECT_EQ(read(radio, Register::TX_ADDR, 5), (Bytes{0x01, 0x02, 0x03, 0xE7, 0xE7}));
  // A short write changes only the low bytes.
  write(radio, Register::RX_ADDR_P1, {0x99});
  EXPECT_EQ(read(radio, Register::RX_ADDR_P1, 5), (Bytes{0x99, 0xC2, 0xC2, 0xC2, 0xC2}));
}

TEST(Commands, UnknownOnesClockOutStatusAndAreRecorded) {
  VirtualRadio radio;
  load(radio, {0x01});
  // Moves the clock off zero so that the time stored with each violation can be told from a
  // default.
  radio.advance(7);
  // Values that lie between or next to real commands. 0xAE and 0xAF, for instance, would be ack
  // payloads for pipes 6 and 7, and the chip has only pipes 0 to 5.
  const std::uint8_t unknown[] = {0x40, 0x50, 0x62, 0xA1, 0xAE, 0xAF, 0xB1, 0xE0, 0xE4, 0xFE};
  for (std::uint8_t c : unknown) {
    // STATUS is 0x0E, which is pipe number 7 for an empty RX FIFO and no flags; the data byte
    // reads as zero.
    EXPECT_EQ(spi(radio, {c, 0x73}), (Bytes{0x0E, 0x00})) << int{c};
  }
  ASSERT_EQ(radio.violations().size(), std::size(unknown));
  // Index 1 is the entry for 0x50, the second command sent.
  const auto& first = radio.violations()[1];
  EXPECT_EQ(first.time, 7u);
  EXPECT_EQ(first.rule, vantri_node::radio::sim::Rule::UnknownCommand);
  EXPECT_EQ(first.message, "command 0x50 is not one of the transceiver's commands");
  // The payload loaded at the start is still queued, so none of the unknown commands changed the
  // TX FIFO.
  EXPECT_EQ(radio.tx_fifo_size(), 1u);
  EXPECT_EQ(read1(radio, Register::FIFO_STATUS), 0x01);
  radio.clear_violations();
  EXPECT_TRUE(radio.violations().empty());
  // These two call transfer() directly because spi() would report a refusal as a failure. One
  // output byte cannot hold a two-byte transaction, and an empty transaction has no command byte.
  Bytes small(1);
  EXPECT_FALSE(radio.transfer(Bytes{cmd::R_REGISTER, 0x00}, small));
  EXPECT_FALSE(radio.transfer(Bytes{}, small));
}

// Walks the three-entry TX FIFO through partly filled, full, reused and flushed, checking
// FIFO_STATUS at each stage. Nothing is transmitted: the radio stays powered down and its clock
// does not move.
TEST(Commands, TxFifoFollowsWritesAndFlush) {
  VirtualRadio radio;
  write(radio, Register::FEATURE, {0x01});  // EN_DYN_ACK
  load(radio, {0x01});
  load(radio, {});  // no payload bytes: nothing stored
  load(radio, {0x02}, cmd::W_TX_PAYLOAD_NOACK);
  EXPECT_EQ(read1(radio, Register::FIFO_STATUS), 0x01);  // neither empty nor full
  EXPECT_EQ(status(radio) & 0x01, 0);
  load(radio, Bytes(40, 0x03));  // cut to 32
  load(radio, {0x04});           // full: ignored
  EXPECT_EQ(radio.tx_fifo_size(), 3u);
  // 0x20 is TX_FULL and 0x01 is RX_EMPTY. REUSE_TX_PL then adds 0x40, giving 0x61, and the flush
  // clears both TX bits and leaves 0x11, both FIFOs empty.
  EXPECT_EQ(read1(radio, Register::FIFO_STATUS), 0x21);
  EXPECT_EQ(status(radio), 0x0F);  // RX_P_NO 7, TX_FULL
  spi(radio, {cmd::REUSE_TX_PL});
  EXPECT_EQ(read1(radio, Register::FIFO_STATUS), 0x61);
  spi(radio, {cmd::FLUSH_TX});
  EXPECT_EQ(read1(radio, Register::FIFO_STATUS), 0x11);
  // Without EN_ACK_PAY an ack payload is not taken.
  spi(radio, {cmd::W_ACK_PAYLOAD | 1, 0x01});
  EXPECT_EQ(radio.tx_fifo_size(), 0u);
}

// Fills the receiver's three-entry RX FIFO from two pipes and checks that the pipe number in
// STATUS follows the payload at its head. Auto-acknowledgment is off, so the sender needs no
// answer and the packets carry no control field.
TEST(Commands, RxFifoStatusAndPipeNumber) {
  VirtualAir air;
  VirtualRadio sender, receiver;
  air.attach(sender);
  air.attach(receiver);
  for (VirtualRadio* r : {&sender, &receiver}) {
    write(*r, Register::EN_AA, {0x00});
    write(*r, Register::RX_PW_P2, {1});
    write(*r, Register::RX_PW_P1, {2});
  }
  // Only pipes 1 and 2 listen. Pipe 2 has just one address byte of its own, 0xC3, and shares the
  // upper four with pipe 1, hence C3 C2 C2 C2 C2 below.
  write(receiver, Register::EN_RXADDR, {0x06});
  write(receiver, Register::CONFIG, {kEnCrc | kPwrUp | kPrimRx});
  write(sender, Register::CONFIG, {kEnCrc | kPwrUp});
  air.advance(kPowerUpUs);
  receiver.set_ce(true);
  air.advance(kSettleUs);
  const std::pair<Bytes, Bytes> sends[] = {
      {{0xC3, 0xC2, 0xC2, 0xC2, 0xC2}, {0x21}},        // pipe 2
      {{0xC2, 0xC2, 0xC2, 0xC2, 0xC2}, {0x11, 0x12}},  // pipe 1
      {{0xC3, 0xC2, 0xC2, 0xC2, 0xC2}, {0x22}},
      {{0xC3, 0xC2, 0xC2, 0xC2, 0xC2}, {0x23}},  // FIFO full: dropped
  };
  for (const auto& [address, payload] : sends) {
    write(sender, Register::TX_ADDR, address);
    load(sender, payload);
    pulse(sender);
    // Long enough for the settling time and the whole packet, so the sender is idle again before
    // TX_ADDR is rewritten for the next one.
    air.advance(1000);
  }
  EXPECT_EQ(sender.sent().size(), 4u);
  EXPECT_EQ(read1(receiver, Register::FIFO_STATUS), 0x12);  // RX full, TX empty
  // The pipe number sits in bits 1 to 3 and belongs to the oldest payload, pipe 2, not to the most
  // recent arrival.
  EXPECT_EQ(status(receiver), kRxDr | (2 << 1));
  write(receiver, Register::STATUS, {kRxDr});
  // Clearing RX_DR leaves the payloads in place, so the pipe number still shows 2.
  EXPECT_EQ(status(receiver), 2 << 1);
  EXPECT_EQ(take_payload(receiver), (Bytes{0x21}));
  EXPECT_EQ(status(receiver), 1 << 1);
  EXPECT_EQ(take_payload(receiver), (Bytes{0x11, 0x12}));
  // One payload is left, 0x22: the RX FIFO is neither empty nor full, and only TX_EMPTY is set.
  EXPECT_EQ(read1(receiver, Register::FIFO_STATUS), 0x10);
  spi(receiver, {cmd::FLUSH_RX});
  EXPECT_EQ(read1(receiver, Register::FIFO_STATUS), 0x11);
  EXPECT_EQ(status(receiver), 0x0E);
  // Reading an empty RX FIFO gives pipe number 7 and zero data.
  Bytes empty_read = spi(receiver, {cmd::R_RX_PAYLOAD, cmd::NOP, cmd::NOP});
  EXPECT_EQ(empty_read, (Bytes{0x0E, 0x00, 0x00}));
}

// A 10 us pulse sends one of three queued packets and leaves the rest waiting; holding CE high
// empties the FIFO. Auto-acknowledgment and CRC are off, so the spacing depends on packet length
// alone.
TEST(Transmit, PulseSendsOnePacketAndHeldCeTheRest) {
  VirtualRadio radio;
  write(radio, Register::EN_AA, {0x00});
  write(radio, Register::RF_SETUP, {0x06});  // 1 Mbps
  write(radio, Register::CONFIG, {kPwrUp});
  radio.advance(kPowerUpUs);
  load(radio, {0x01});
  load(radio, {0x02});
  load(radio, {0x03});
  pulse(radio);
  radio.advance(1000);
  ASSERT_EQ(radio.sent().size(), 1u);
  EXPECT_EQ(radio.sent()[0].time, kPowerUpUs + kSettleUs);
  EXPECT_EQ(radio.tx_fifo_size(), 2u);
  radio.advance(1000);
  EXPECT_EQ(radio.sent().size(), 1u);  // CE low
  // Later send times are measured from this rise, since the first pulse and the two idle
  // milliseconds have already moved the clock.
  const std::uint64_t rise = radio.time();
  radio.set_ce(true);
  radio.advance(1000);
  ASSERT_EQ(radio.sent().size(), 3u);
  // Without ACKs the chip stays in TX mode: the next packet follows the last
  // one's 56 us (preamble, 5 address bytes, 1 payload byte at 1 Mbps).
  EXPECT_EQ(radio.sent()[1].time, rise + kSettleUs);
  EXPECT_EQ(radio.sent()[2].time - radio.sent()[1].time, 56u);
  EXPECT_EQ(status(radio) & kTxDs, kTxDs);
  // Standby with CE high sends what is written after the TX settling time.
  const std::uint64_t written = radio.time();
  // CE is still high with the FIFO empty, so this write and not a new CE edge starts the next
  // transmission, 130 us later.
  load(radio, {0x04});
  radio.advance(kSettleUs);
  ASSERT_EQ(radio.sent().size(), 4u);
  EXPECT_EQ(radio.sent()[3].time, written + kSettleUs);
  EXPECT_TRUE(radio.violations().empty());
}

// With reuse on, a sent payload stays in the FIFO and goes out again on the next CE rise. Each 500
// us high phase has room for several of these 28 us packets, yet only one is sent per rise.
TEST(Transmit, ReuseSendsTheSamePacketOnEveryPulse) {
  VirtualRadio radio;
  write(radio, Register::EN_AA, {0x00});
  write(radio, Register::CONFIG, {kPwrUp});
  radio.advance(kPowerUpUs);
  load(radio, {0x42});
  spi(radio, {cmd::REUSE_TX_PL});
  for (int i = 0; i < 3; ++i) {
    radio.set_ce(true);
    radio.advance(500);
    radio.set_ce(false);
  }
  ASSERT_EQ(radio.sent().size(), 3u);
  EXPECT_EQ(radio.sent()[2].bits, radio.sent()[0].bits);
  EXPECT_EQ(radio.tx_fifo_size(), 1u);
  load(radio, {0x43});  // ends the reuse
  EXPECT_EQ(read1(radio, Register::FIFO_STATUS) & 0x40, 0);
}

// Here the reuse command comes after the payload has already left the FIFO. The radio must bring
// back the last payload it sent, and repeat it once per pulse until a flush.
TEST(Transmit, ReuseAfterTheSendBringsTheLastPayloadBack) {
  VirtualRadio radio;
  write(radio, Register::EN_AA, {0x00});
  write(radio, Register::CONFIG, {kPwrUp});
  radio.advance(kPowerUpUs);
  load(radio, {0x42});
  pulse(radio);
  radio.advance(500);
  ASSERT_EQ(radio.tx_fifo_size(), 0u);
  spi(radio, {cmd::REUSE_TX_PL});
  for (int i = 0; i < 2; ++i) {
    pulse(radio);
    radio.advance(500);
  }
  ASSERT_EQ(radio.sent().size(), 3u);
  EXPECT_EQ(radio.sent()[1].bits, radio.sent()[0].bits);
  EXPECT_EQ(radio.sent()[2].bits, radio.sent()[0].bits);
  spi(radio, {cmd::FLUSH_TX});  // ends the reuse: nothing is left to send
  pulse(radio);
  radio.advance(500);
  EXPECT_EQ(radio.sent().size(), 3u);
}

// Checks that advance_until_irq returns the time it actually moved, for a radio alone and for one
// that drags a second radio along on a shared air.
TEST(Time, AdvanceUntilIrqStopsAtTheFlag) {
  for (const bool on_air : {false, true}) {
    SCOPED_TRACE(on_air);
    VirtualAir air;
    VirtualRadio radio, other;
    // The comma operator keeps both attach calls under the if; in the first round neither radio
    // joins the air and each has its own clock.
    if (on_air) air.attach(radio), air.attach(other);
    write(radio, Register::SETUP_RETR, {0x12});  // 500 us, 2 retransmits
    write(radio, Register::CONFIG, {kEnCrc | kPwrUp});
    load(radio, {0x01});
    radio.set_ce(true);
    // The limit is far beyond what is needed. Power-up, settling and three attempts of 37 us, each
    // followed by a 500 us wait, come to 1500 + 130 + 3 x 537 = 3241 us.
    const std::uint64_t moved = radio.advance_until_irq(100'000);
    EXPECT_LT(moved, 100'000u);
    EXPECT_EQ(radio.time(), moved);
    EXPECT_EQ(other.time(), on_air ? moved : 0u);
    EXPECT_EQ(status(radio) & kMaxRt, kMaxRt);
    // MAX_RT has not been cleared, so the interrupt is still active and the call returns without
    // moving the clock.
    EXPECT_EQ(radio.advance_until_irq(100), 0u) << "active already";
    write(radio, Register::CONFIG, {kEnCrc | kPwrUp | 0x70});  // every flag masked
    // With the flags masked no interrupt can become active, so the full limit elapses.
    EXPECT_EQ(radio.advance_until_irq(300), 300u);
  }
}

// An attached radio with nobody listening must behave like one on no air at all: the first
// attempt, two retransmits, then MAX_RT and no TX_DS.
TEST(Transmit, AloneNeverGetsAnAck) {
  VirtualAir air;
  VirtualRadio on_air, unattached;
  air.attach(on_air);
  for (VirtualRadio* r : {&on_air, &unattached}) {
    write(*r, Register::SETUP_RETR, {0x12});  // 500 us, 2 retransmits
    write(*r, Register::CONFIG, {kEnCrc | kPwrUp});
    write(*r, Register::CONFIG, {kEnCrc | kPwrUp | 0x70});  // IRQ masked
    load(*r, {0x01});
    r->set_ce(true);
    r->advance(10'000);
    EXPECT_EQ(r->sent().size(), 3u);
    EXPECT_EQ(status(*r) & (kTxDs | kMaxRt), kMaxRt);
    // The mask hides the flag from the interrupt line but does not stop it being set. Unmasking it
    // below makes the line active at once, with no time passing.
    EXPECT_FALSE(r->irq());
    write(*r, Register::CONFIG, {kEnCrc | kPwrUp});
    EXPECT_TRUE(r->irq());
  }
}

// ---------------------------------------------------------------------------
// Two radios on one air

struct LinkCase {
  // Also the test's name, so it must be unique within the suite and contain only characters that
  // are valid in an identifier.
  const char* name;
  // Applied to both radios first. The two lists below follow and may override it, which is how a
  // case makes the two ends disagree.
  std::vector<std::pair<Register, Bytes>> both;
  std::vector<std::pair<Register, Bytes>> receiver;
  std::vector<std::pair<Register, Bytes>> sender;
  Bytes ack_payload;  // written for pipe 1 before the packet arrives
  Bytes payload;
  // Empty when the payload must not arrive; the test then expects the RX FIFO to be empty.
  std::optional<Bytes> received;  // on pipe 1
  std::uint8_t sender_flags;      // TX_DS / MAX_RT
  std::optional<Bytes> ack_received;
  std::size_t sent;          // by the sender, retransmits included
  std::size_t acks;          // by the receiver
  // The high nibble counts lost packets and the low one the retransmits of the last packet: 0x13
  // is one packet lost after three retransmits.
  std::uint8_t observe_tx;   // the sender's
};

const Bytes kAddress{0x10, 0x20, 0x30, 0x40, 0x50};
// Differs from kAddress in the low byte only, which is enough for an ACK to go unheard.
const Bytes kOther{0x11, 0x20, 0x30, 0x40, 0x50};
const std::pair<Register, Bytes> kNoAutoAck{Register::EN_AA, {0x00}};
const std::pair<Register, Bytes> kStaticFour{Register::RX_PW_P1, {4}};
const std::pair<Register, Bytes> kDynamic{Register::DYNPD, {0x3F}};
// PWR_UP is left out because the test adds it, and the role bit, once the other registers are
// written.
const std::pair<Register, Bytes> kCrc16{Register::CONFIG, {kEnCrc | kCrcO}};
const std::pair<Register, Bytes> kRetries{Register::SETUP_RETR, {0x13}};  // 500 us, 3 retransmits

// GoogleTest finds this by name when it prints a parameter; without it a failure would show the
// raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class TwoRadios : public ::testing::TestWithParam<LinkCase> {};

// Configures a sender and a receiver from the case, sends one payload with a single CE pulse and
// then checks both ends: data, flags, the number and timing of transmissions, and what is left in
// the FIFOs. The sender's 100 ms of simulated time covers all retransmits.
TEST_P(TwoRadios, Deliver) {
  const LinkCase& c = GetParam();
  VirtualAir air;
  VirtualRadio sender, receiver;
  air.attach(sender);
  air.attach(receiver);
  write(sender, Register::TX_ADDR, kAddress);
  // An ACK comes back on the packet's own address, and the sender listens for it on pipe 0. If the
  // two addresses differ, the ACK is missed and the packet is repeated.
  write(sender, Register::RX_ADDR_P0, kAddress);
  write(receiver, Register::RX_ADDR_P1, kAddress);
  // Leaves only pipe 1 open, because pipe 0 would otherwise listen as well; a case may close pipe
  // 1 too.
  write(receiver, Register::EN_RXADDR, {0x02});
  for (const auto& [r, v] : c.both) write(sender, r, v), write(receiver, r, v);
  for (const auto& [r, v] : c.sender) write(sender, r, v);
  for (const auto& [r, v] : c.receiver) write(receiver, r, v);
  // The present value is read back and extended so that a case's CRC bits survive. Writing a fixed
  // value here would undo them.
  write(receiver, Register::CONFIG, {static_cast<std::uint8_t>(read1(receiver, Register::CONFIG) | kPwrUp | kPrimRx)});
  write(sender, Register::CONFIG, {static_cast<std::uint8_t>(read1(sender, Register::CONFIG) | kPwrUp)});
  // The ack payload has to be queued before the packet arrives, since the receiver sends its ACK
  // just 130 us after the packet's last bit.
  if (!c.ack_payload.empty()) load(receiver, c.ack_payload, cmd::W_ACK_PAYLOAD | 1);
  air.advance(kPowerUpUs);
  receiver.set_ce(true);
  air.advance(kSettleUs);
  load(sender, c.payload);
  const std::uint64_t rise = air.time();
  pulse(sender);
  receiver.advance(100'000);  // any radio moves the whole air

  if (c.received) {
    // The mask 0x0E picks out the pipe number, so this checks both that RX_DR is set and that the
    // payload came in on pipe 1.
    EXPECT_EQ(status(receiver) & (kRxDr | 0x0E), kRxDr | (1 << 1));
    EXPECT_EQ(take_payload(receiver), *c.received);
  }
  // The expected payload has been taken out by now, so a retransmit wrongly stored as new data
  // would show here.
  EXPECT_EQ(receiver.rx_fifo_size(), 0u) << "nothing more received";
  EXPECT_EQ(status(sender) & (kTxDs | kMaxRt), c.sender_flags);
  if (c.ack_received) {
    EXPECT_EQ(status(sender) & (kRxDr | 0x0E), kRxDr);  // pipe 0
    EXPECT_EQ(take_payload(sender), *c.ack_received);
    EXPECT_EQ(receiver.tx_fifo_size(), 1u) << "kept until a new packet shows it arrived";
  }
  EXPECT_EQ(sender.rx_fifo_size(), 0u);
  // An assertion and not an expectation, because the loop below indexes sent() up to this count.
  ASSERT_EQ(sender.sent().size(), c.sent);
  // ARD (500 us) runs from the end of one attempt to the start of the next.
  for (std::size_t i = 1; i < c.sent; ++i) {
    EXPECT_EQ(sender.sent()[i].time, sender.sent()[i - 1].time + air_time(sender.sent()[i - 1]) + 500);
  }
  EXPECT_EQ(sender.sent()[0].time, rise + kSettleUs);
  if (c.acks > 0) {
    // The ACK starts one turnaround after the packet's last bit, so the packet's time on air has
    // to be added before the second 130 us.
    EXPECT_EQ(receiver.sent()[0].time, rise + kSettleUs + air_time(sender.sent()[0]) + kSettleUs);
  }
  EXPECT_TRUE(sender.violations().empty());
  EXPECT_TRUE(receiver.violations().empty());
  EXPECT_EQ(receiver.sent().size(), c.acks);
  EXPECT_EQ(read1(sender, Register::OBSERVE_TX), c.observe_tx);
  EXPECT_EQ(sender.tx_fifo_size(), c.sender_flags == kMaxRt ? 1u : 0u) << "MAX_RT keeps the packet";
}

// Four bytes, to match the static width in kStaticFour; the case with a width of 5 relies on the
// mismatch.
const Bytes kData{0xCA, 0xFE, 0xBA, 0xBE};

INSTANTIATE_TEST_SUITE_P(
    Formats, TwoRadios,
    ::testing::Values(
        LinkCase{"CompatibleNoCrc", {kNoAutoAck, kStaticFour, {Register::CONFIG, {0x00}}}, {}, {}, {}, kData, kData,
                 kTxDs, std::nullopt, 1, 0, 0x00},
        LinkCase{"CompatibleCrc16", {kNoAutoAck, kStaticFour, kCrc16}, {}, {}, {}, kData, kData, kTxDs, std::nullopt,
                 1, 0, 0x00},
        LinkCase{"CrcSettingDisagrees", {kNoAutoAck, kStaticFour, kCrc16}, {{Register::CONFIG, {kEnCrc}}}, {}, {}, kData,
                 std::nullopt, kTxDs, std::nullopt, 1, 0, 0x00},
        LinkCase{"OtherChannel", {kNoAutoAck, kStaticFour}, {{Register::RF_CH, {3}}}, {}, {}, kData, std::nullopt,
                 kTxDs, std::nullopt, 1, 0, 0x00},
        LinkCase{"StaticWidthTooLong", {kNoAutoAck, {Register::RX_PW_P1, {5}}}, {}, {}, {}, kData, std::nullopt, kTxDs,
                 std::nullopt, 1, 0, 0x00},
        LinkCase{"EnhancedAutoAck", {kStaticFour, kRetries}, {}, {}, {}, kData, kData, kTxDs, std::nullopt, 1, 1, 0x00},
        LinkCase{"EnhancedAckPayload", {kRetries, kDynamic, {Register::FEATURE, {0x06}}}, {}, {}, {0xAC, 0x4B}, kData,
                 kData, kTxDs, Bytes{0xAC, 0x4B}, 1, 1, 0x00},
        LinkCase{"DynamicPayloads", {kRetries, kDynamic, {Register::FEATURE, {0x04}}}, {}, {}, {},
                 Bytes{1, 2, 3, 4, 5, 6, 7}, Bytes{1, 2, 3, 4, 5, 6, 7}, kTxDs, std::nullopt, 1, 1, 0x00},
        LinkCase{"LostAckPipeClosed", {kStaticFour, kRetries}, {{Register::EN_RXADDR, {0x00}}}, {}, {}, kData,
                 std::nullopt, kMaxRt, std::nullopt, 4, 0, 0x13},
        // The sender listens for its ACK on another address, so it repeats the packet, which the
        // receiver acknowledges every time and stores once.
        LinkCase{"RepeatedPidDropped", {kStaticFour, kRetries}, {}, {{Register::RX_ADDR_P0, kOther}}, {}, kData, kData,
                 kMaxRt, std::nullopt, 4, 4, 0x13}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Sends five packets over one link to check two things that a single packet cannot show: the
// packet ID wraps from 3 to 0, and a queued ack payload is freed when the next new packet arrives.
TEST(TwoRadiosSequence, NewPacketReleasesTheAckPayloadAndPidsAdvance) {
  VirtualAir air;
  VirtualRadio sender, receiver;
  air.attach(sender);
  air.attach(receiver);
  for (VirtualRadio* r : {&sender, &receiver}) {
    write(*r, Register::FEATURE, {0x06});
    // Dynamic payloads are enabled for pipe 0 only. Both radios use it with its reset address, so
    // no address needs writing.
    write(*r, Register::DYNPD, {0x01});
  }
  write(receiver, Register::CONFIG, {kEnCrc | kPwrUp | kPrimRx});
  write(receiver, Register::EN_RXADDR, {0x01});
  write(sender, Register::CONFIG, {kEnCrc | kPwrUp});
  load(receiver, {0xA1}, cmd::W_ACK_PAYLOAD | 0);
  load(receiver, {0xA2}, cmd::W_ACK_PAYLOAD | 0);
  air.advance(kPowerUpUs);
  receiver.set_ce(true);
  air.advance(kSettleUs);
  for (std::uint8_t i = 0; i < 5; ++i) {
    load(sender, {i});
    pulse(sender);
    air.advance(1000);
    // Each payload is taken before the next packet, so the three-entry RX FIFO never fills up.
    EXPECT_EQ(take_payload(receiver), (Bytes{i}));
  }
  ASSERT_EQ(sender.sent().size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Bits 40 to 47: length 000001, then the PID.
    EXPECT_EQ(sender.sent()[i].bits[5] & 3, static_cast<int>(i % 4)) << i;
  }
  // The first two ACKs carried A1 and A2, each released by the packet after it.
  EXPECT_EQ(receiver.tx_fifo_size(), 0u);
  // On the receiving side TX_DS reports that an ack payload got through.
  EXPECT_EQ(status(receiver) & kTxDs, kTxDs);
  EXPECT_EQ(take_payload(sender), (Bytes{0xA1}));
  EXPECT_EQ(take_payload(sender), (Bytes{0xA2}));
  // The later three ACKs carried no payload, so A1 and A2 are all the sender received.
  EXPECT_EQ(sender.rx_fifo_size(), 0u);
}

// Puts a recorded packet on the air without a transmitting radio, twice. It must arrive at its
// last bit and not earlier, and the identical second copy must be acknowledged but not stored.
TEST(Air, InjectedPacketIsHeardWhenItEnds) {
  VirtualAir air;
  VirtualRadio receiver;
  air.attach(receiver);
  write(receiver, Register::RX_PW_P1, {1});
  write(receiver, Register::CONFIG, {kEnCrc | kPwrUp | kPrimRx});
  air.advance(kPowerUpUs);
  receiver.set_ce(true);
  air.advance(kSettleUs);
  // Used only to build a correctly encoded packet. Being on no air, its own transmission does not
  // reach the receiver.
  VirtualRadio maker;  // on no air
  write(maker, Register::TX_ADDR, {0xC2, 0xC2, 0xC2, 0xC2, 0xC2});
  write(maker, Register::CONFIG, {kEnCrc | kPwrUp});
  load(maker, {0x5A});
  maker.advance(kPowerUpUs);
  pulse(maker);
  maker.advance(kSettleUs);
  ASSERT_EQ(maker.sent().size(), 1u);
  Packet p = maker.sent()[0];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(air.inject(p));
    // Stops one microsecond short of the end. The packet has 65 bits, 73 with the preamble, so it
    // lasts 37 us at 2 Mbps and this advances 36.
    air.advance(air_time(p) - 1);
    // Expects 0 in the first round and 1 in the second, where the first copy is already stored.
    EXPECT_EQ(receiver.rx_fifo_size(), 1u - static_cast<std::size_t>(i == 0)) << "not before its last bit";
    // Passes the last bit and leaves time for the receiver to settle and send its ACK.
    air.advance(1000);
  }
  EXPECT_EQ(receiver.rx_fifo_size(), 1u) << "the repeat is dropped";
  EXPECT_EQ(receiver.sent().size(), 2u) << "and acknowledged";
  EXPECT_EQ(take_payload(receiver), (Bytes{0x5A}));
  EXPECT_EQ(read1(receiver, Register::RPD), 1);

  // Claims one bit more than the bytes contain, which inject must refuse.
  p.bit_length = static_cast<std::uint32_t>(p.bits.size() * 8 + 1);
  EXPECT_FALSE(air.inject(p));
  // Makes the length valid again so that the next refusal can only be due to the frequency. RF_CH
  // has seven bits, so 2400 + 127 = 2527 MHz is the highest that can be set.
  p.bit_length = 8;
  p.frequency = 2528;
  EXPECT_FALSE(air.inject(p));
}

// ---------------------------------------------------------------------------
// Lifetimes: script objects are collected in any order.

void configure_link(VirtualRadio& sender, VirtualRadio& receiver) {
  // Pipe 1 gets the sender's reset TX address, so the sender's address registers need no change.
  write(receiver, Register::RX_ADDR_P1, {0xE7, 0xE7, 0xE7, 0xE7, 0xE7});
  write(receiver, Register::RX_PW_P1, {1});
  write(sender, Register::SETUP_RETR, {0x13});
  write(receiver, Register::CONFIG, {kEnCrc | kPwrUp | kPrimRx});
  write(sender, Register::CONFIG, {kEnCrc | kPwrUp});
  // Time is moved through the receiver, because one caller has already destroyed its VirtualAir
  // object. This works only when both radios are on the same air.
  receiver.advance(kPowerUpUs);
  receiver.set_ce(true);
  receiver.advance(kSettleUs);
}

TEST(Lifetimes, RadiosKeepHearingEachOtherAfterTheAirIsGone) {
  auto sender = std::make_unique<VirtualRadio>();
  auto receiver = std::make_unique<VirtualRadio>();
  {
    // The VirtualAir object dies at the end of this block while both radios are attached. What
    // they share must live on with them: they are configured and exchange a packet only
    // afterwards.
    VirtualAir air;
    air.attach(*sender);
    air.attach(*receiver);
  }
  configure_link(*sender, *receiver);
  load(*sender, {0x01});
  sender->set_ce(true);
  sender->advance(1000);
  EXPECT_EQ(receiver->rx_fifo_size(), 1u);
  EXPECT_TRUE(sender->attached());
  // From here the sender transmits to nobody. It must run through its retransmits and report
  // MAX_RT without touching the radio that is gone.
  receiver.reset();
  // CE goes low and high again so that the second payload starts from a fresh rise.
  sender->set_ce(false);
  load(*sender, {0x02});
  sender->set_ce(true);
  sender->advance(10'000);
  EXPECT_EQ(status(*sender) & kMaxRt, kMaxRt);
}

// Destroys radios while the air still has work scheduled for them, then moves the survivor between
// two airs. Counts and clocks must stay correct throughout.
TEST(Lifetimes, RadioGoneWhileAttachedOrRetrying) {
  VirtualAir air;
  auto sender = std::make_unique<VirtualRadio>();
  auto receiver = std::make_unique<VirtualRadio>();
  auto third = std::make_unique<VirtualRadio>();
  air.attach(*sender);
  air.attach(*receiver);
  air.attach(*third);
  configure_link(*sender, *receiver);
  // With all pipes closed the receiver sends no ACK, so the sender would still have retransmits
  // ahead when it is destroyed.
  write(*receiver, Register::EN_RXADDR, {0x00});
  load(*sender, {0x01});
  sender->set_ce(true);  // retrying now
  sender.reset();
  EXPECT_EQ(air.radio_count(), 2u);
  // Runs past the times at which the destroyed sender would have acted.
  air.advance(10'000);
  third.reset();
  receiver->advance(10'000);
  EXPECT_EQ(air.radio_count(), 1u);
  // This packet is still on the air when the last radio leaves below.
  ASSERT_TRUE(air.inject(Packet{0, 2402, DataRate::Mbps1, {0xE7}, 8}));
  // Moving to another air and back.
  VirtualAir other;
  // Attaching to a second air takes the radio off the first, so it is counted on one air only.
  other.attach(*receiver);
  EXPECT_EQ(air.radio_count(), 0u);
  EXPECT_EQ(other.radio_count(), 1u);
  // The clock carries over to the new air: 1630 us from configure_link plus twice 10,000.
  EXPECT_EQ(receiver->time(), kPowerUpUs + kSettleUs + 20'000u);
  other.detach(*receiver);
  EXPECT_FALSE(receiver->attached());
}

// ---------------------------------------------------------------------------
// The chip's time: each expected time is worked out from the documented
// values (power-up 1500 us, settling and turnaround 130 us, ARD from the end
// of a transmission, time on air with a 1-byte preamble).

// An enhanced packet with a 5-byte address and a 16-bit CRC: its bits.
std::uint64_t enhanced_bits(std::size_t payload) { return 40 + 9 + 8 * payload + 16; }
// A 32-byte payload makes 40 + 9 + 256 + 16 = 321 bits, or 329 with the preamble: 329 us at 1
// Mbps, 165 us at 2 Mbps and 1316 us at 250 kbps.
std::uint64_t packet_time(DataRate rate, std::size_t payload) { return air_time(rate, enhanced_bits(payload)); }
// From the CE pulse to the ACK's last bit.
std::uint64_t acked(DataRate rate, std::size_t payload, std::size_t ack_payload) {
  // For one payload byte and an empty ACK at 1 Mbps this is 130 + 81 + 130 + 73 = 414 us.
  return kSettleUs + packet_time(rate, payload) + kSettleUs + packet_time(rate, ack_payload);
}
// From the CE pulse to MAX_RT: every attempt, each followed by its ARD.
std::uint64_t gave_up(DataRate rate, std::size_t payload, std::uint64_t ard, std::uint64_t attempts) {
  // The last attempt is followed by a full wait too, as the radio cannot know earlier that no ACK
  // is coming. With 32 bytes at 1 Mbps, a 500 us delay and four attempts: 130 + 4 x (329 + 500) =
  // 3446 us.
  return kSettleUs + attempts * (packet_time(rate, payload) + ard);
}

// RF_SETUP values that differ only in the rate bits: 0x08 selects 2 Mbps, 0x20 selects 250 kbps,
// and neither means 1 Mbps.
constexpr std::uint8_t k1Mbps = 0x06, k2Mbps = 0x0E, k250Kbps = 0x26;
constexpr DataRate kRateOf[] = {DataRate::Mbps1, DataRate::Mbps2, DataRate::Kbps250};

struct TimingCase {
  const char* name;
  std::uint8_t rf_setup;
  // Must agree with rf_setup, since the expected times are computed from this and the radio is set
  // from that.
  DataRate rate;
  std::uint8_t setup_retr;  // ARD in the high nibble, ARC in the low one
  std::size_t payload;
  std::size_t ack_payload;
  // When false, the second radio is still configured but stays off the air, so no ACK can come.
  bool receiver;
  // When false, the sender has dynamic payloads off and cannot store an ack payload, though the
  // ACK itself still counts.
  bool sender_dynamic;
  std::uint8_t flag;          // TX_DS or MAX_RT
  std::uint64_t time;         // from the CE pulse to the flag
  const char* violation;      // a rule the sender broke, or none
};

TEST(Timing, AgainstTheDocumentedValues) {
  using R = DataRate;
  // The pairs sit on either side of the limit for a given delay. At 1 Mbps a 5-byte ack payload
  // ends 130 + 113 = 243 us after the packet and fits in 250, while 6 bytes need 251 and are
  // missed. At 2 Mbps 16 bytes would end after 231 us and still count as missed, so that limit is
  // a documented value and not this sum.
  const TimingCase cases[] = {
      // name                                rf_setup   rate  retr  pl ack rx    dyn    flag    time                                 violation
      {"ARD from the end, 1 Mbps, 32 bytes", k1Mbps, R::Mbps1, 0x13, 32, 0, false, true, kMaxRt, gave_up(R::Mbps1, 32, 500, 4), nullptr},
      {"ARD from the end, 2 Mbps, 32 bytes", k2Mbps, R::Mbps2, 0x13, 32, 0, false, true, kMaxRt, gave_up(R::Mbps2, 32, 500, 4), nullptr},
      {"ARD from the end, 250 kbps, 32 bytes", k250Kbps, R::Kbps250, 0x13, 32, 0, false, true, kMaxRt,
       gave_up(R::Kbps250, 32, 500, 4), nullptr},
      {"MAX_RT after the last wait, ARC 0", k1Mbps, R::Mbps1, 0x50, 8, 0, false, true, kMaxRt, gave_up(R::Mbps1, 8, 1500, 1), nullptr},
      {"250 kbps, ARD 250: every ACK missed", k250Kbps, R::Kbps250, 0x03, 1, 0, true, true, kMaxRt,
       gave_up(R::Kbps250, 1, 250, 4), "retransmit-delay"},
      {"250 kbps, ARD 500: acked", k250Kbps, R::Kbps250, 0x13, 1, 0, true, true, kTxDs, acked(R::Kbps250, 1, 0), nullptr},
      {"1 Mbps, ARD 250, 5-byte ACK payload", k1Mbps, R::Mbps1, 0x03, 1, 5, true, true, kTxDs, acked(R::Mbps1, 1, 5), nullptr},
      {"1 Mbps, ARD 250, 6-byte ACK payload", k1Mbps, R::Mbps1, 0x03, 1, 6, true, true, kMaxRt, gave_up(R::Mbps1, 1, 250, 4),
       "retransmit-delay"},
      {"1 Mbps, ARD 500, 32-byte ACK payload", k1Mbps, R::Mbps1, 0x13, 1, 32, true, true, kTxDs, acked(R::Mbps1, 1, 32), nullptr},
      {"2 Mbps, ARD 250, 15-byte ACK payload", k2Mbps, R::Mbps2, 0x03, 1, 15, true, true, kTxDs, acked(R::Mbps2, 1, 15), nullptr},
      {"2 Mbps, ARD 250, 16-byte ACK payload", k2Mbps, R::Mbps2, 0x03, 1, 16, true, true, kMaxRt, gave_up(R::Mbps2, 1, 250, 4),
       "retransmit-delay"},
      {"250 kbps, ARD 750, 8-byte ACK payload", k250Kbps, R::Kbps250, 0x23, 1, 8, true, true, kTxDs, acked(R::Kbps250, 1, 8),
       nullptr},
      {"ACK payload to a sender without dynamic payloads", k1Mbps, R::Mbps1, 0x13, 1, 2, true, false, kTxDs,
       acked(R::Mbps1, 1, 2), "ack-payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualAir air;
    VirtualRadio tx, rx;
    air.attach(tx);
    if (c.receiver) air.attach(rx);
    for (VirtualRadio* r : {&tx, &rx}) {
      write(*r, Register::RF_SETUP, {c.rf_setup});
      write(*r, Register::SETUP_RETR, {c.setup_retr});
      // The receiver has dynamic payloads in all cases, so only the sender's side varies.
      const bool dynamic = r == &rx || c.sender_dynamic;
      write(*r, Register::FEATURE, {static_cast<std::uint8_t>(dynamic ? 0x06 : 0x00)});
      write(*r, Register::DYNPD, {static_cast<std::uint8_t>(dynamic ? 0x01 : 0x00)});
      write(*r, Register::CONFIG, {static_cast<std::uint8_t>(kEnCrc | kCrcO | kPwrUp | (r == &rx ? kPrimRx : 0))});
    }
    if (c.ack_payload > 0) load(rx, Bytes(c.ack_payload, 0xA5), cmd::W_ACK_PAYLOAD | 0);
    air.advance(kPowerUpUs);
    if (c.receiver) rx.set_ce(true);
    air.advance(kSettleUs);
    load(tx, Bytes(c.payload, 0x5A));
    // The expected times count from the CE rise, so the clock is read before the pulse and the
    // pulse's own 10 us are included.
    const std::uint64_t t0 = air.time();
    pulse(tx);
    tx.advance_until_irq(1'000'000);
    EXPECT_EQ(tx.time() - t0, c.time);
    EXPECT_EQ(status(tx) & (kTxDs | kMaxRt), c.flag);
    ASSERT_FALSE(tx.sent().empty());
    EXPECT_EQ(tx.sent()[0].bit_length, enhanced_bits(c.payload));
    for (std::size_t i = 1; i < tx.sent().size(); ++i) {
      // From one start to the next is the packet's time on air plus the delay. The high nibble of
      // SETUP_RETR counts steps of 250 us from one upwards, so 0x13 gives (1 + 1) x 250 = 500.
      EXPECT_EQ(tx.sent()[i].time - tx.sent()[i - 1].time,
                packet_time(c.rate, c.payload) + (static_cast<std::uint64_t>(c.setup_retr >> 4) + 1) * 250);
    }
    if (c.flag == kTxDs) {
      EXPECT_EQ(rx.rx_fifo_size(), 1u);
      // The ack payload reaches the sender's RX FIFO only if there was one and the sender accepts
      // dynamic lengths.
      EXPECT_EQ(tx.rx_fifo_size(), c.ack_payload > 0 && c.sender_dynamic ? 1u : 0u);
    }
    if (c.violation) {
      ASSERT_FALSE(tx.violations().empty());
      EXPECT_STREQ(vantri_node::radio::sim::rule_name(tx.violations()[0].rule), c.violation);
    } else {
      // GoogleTest evaluates the streamed message only on failure, so [0] is not reached while the
      // list is empty.
      EXPECT_TRUE(tx.violations().empty()) << tx.violations()[0].message;
    }
    EXPECT_TRUE(rx.violations().empty()) << rx.violations()[0].message;
  }
}

// Measures the steady pace of acknowledged packets from a full FIFO. Each new packet waits for the
// previous ACK and another settling time, so the spacing equals the time of one complete exchange:
// 414 us at 1 Mbps, 338 at 2 Mbps and 876 at 250 kbps.
TEST(Timing, AckedPacketsWithCeHeldHigh) {
  for (const std::uint8_t rf_setup : {k1Mbps, k2Mbps, k250Kbps}) {
    const DataRate rate = kRateOf[rf_setup == k1Mbps ? 0 : rf_setup == k2Mbps ? 1 : 2];
    SCOPED_TRACE(int{rf_setup});
    VirtualAir air;
    VirtualRadio tx, rx;
    air.attach(tx);
    air.attach(rx);
    for (VirtualRadio* r : {&tx, &rx}) {
      write(*r, Register::RF_SETUP, {rf_setup});
      write(*r, Register::SETUP_RETR, {0x13});
      write(*r, Register::RX_PW_P0, {1});
      write(*r, Register::CONFIG, {static_cast<std::uint8_t>(kEnCrc | kCrcO | kPwrUp | (r == &rx ? kPrimRx : 0))});
    }
    air.advance(kPowerUpUs);
    rx.set_ce(true);
    air.advance(kSettleUs);
    // Three one-byte payloads fill the TX FIFO, and the receiver's FIFO has room for exactly these
    // three.
    for (std::uint8_t i = 0; i < 3; ++i) load(tx, {i});
    tx.set_ce(true);
    air.advance(10'000);
    ASSERT_EQ(tx.sent().size(), 3u);
    // Settle, packet, turnaround, ACK, settle again: the chip's pace.
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(tx.sent()[i].time - tx.sent()[i - 1].time, acked(rate, 1, 0));
    EXPECT_EQ(rx.rx_fifo_size(), 3u);
    EXPECT_TRUE(tx.violations().empty());
  }
}

struct RuleCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and must work
  // through the radio they are given.
  void (*run)(VirtualRadio&);
  const char* rule;
  const char* message;
};

// Each case breaks one rule on a fresh radio and must leave exactly one violation, with the exact
// name and text. Steps that are allowed are mixed in to show that they record nothing.
TEST(Violations, EachRuleIsRecordedAndTheChipRunsOn) {
  const RuleCase cases[] = {
      {"a CE pulse of 4 us sends nothing",
       [](VirtualRadio& r) {
         write(r, Register::CONFIG, {kEnCrc | kPwrUp});
         r.advance(kPowerUpUs);
         load(r, {1});
         r.set_ce(true);
         r.advance(4);
         // Lowering CE this early also takes back the send that the rise had scheduled.
         r.set_ce(false);
         r.advance(1000);
         EXPECT_TRUE(r.sent().empty());
       },
       "ce-pulse", "CE high for 4 \u00b5s: a transmission needs at least 10 \u00b5s"},
      {"CE raised 200 us after PWR_UP waits for the power-up",
       [](VirtualRadio& r) {
         write(r, Register::EN_AA, {0x00});
         write(r, Register::CONFIG, {kEnCrc | kPwrUp});
         r.advance(200);
         load(r, {1});
         r.set_ce(true);
         r.advance(5000);
         ASSERT_EQ(r.sent().size(), 1u);
         // The 130 us settling time starts when power-up completes at 1500 us, not at the CE rise
         // at 200 us.
         EXPECT_EQ(r.sent()[0].time, kPowerUpUs + kSettleUs);
       },
       "power-up", "sending 200 \u00b5s after PWR_UP: the chip needs 1500 \u00b5s to power up"},
      {"a configuration register written while listening",
       [](VirtualRadio& r) {
         write(r, Register::CONFIG, {kEnCrc | kPwrUp | kPrimRx});
         r.advance(kPowerUpUs);
         r.set_ce(true);
         // SPI is not accepted in the first 4 us after CE rises. Without this wait the next write
         // would record a second violation.
         r.advance(4);
         write(r, Register::STATUS, {kRxDr});  // fine in every mode
         spi(r, {cmd::FLUSH_RX});
         (void)read1(r, Register::RF_CH);
         write(r, Register::RF_CH, {40});
         EXPECT_EQ(read1(r, Register::RF_CH), 40) << "the write still happens";
       },
       "register-write", "W_REGISTER RF_CH while listening"},
      {"W_ACK_PAYLOAD without EN_ACK_PAY is ignored",
       [](VirtualRadio& r) {
         load(r, {1}, cmd::W_ACK_PAYLOAD | 2);
         EXPECT_EQ(r.tx_fifo_size(), 0u);
       },
       "ack-payload", "W_ACK_PAYLOAD for pipe 2, but FEATURE has no EN_ACK_PAY: ignored"},
      {"a width above 32 is stored, and reading it is a violation",
       [](VirtualRadio& r) {
         VirtualAir air;
         air.attach(r);
         write(r, Register::FEATURE, {0x04});
         write(r, Register::DYNPD, {0x01});
         write(r, Register::CONFIG, {kEnCrc | kCrcO | kPwrUp | kPrimRx});
         air.advance(kPowerUpUs);
         r.set_ce(true);
         air.advance(kSettleUs);
         const Bytes address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}, payload(40, 0x33);
         // Starts with no bits and a length of 0; encode fills in both. Frequency and rate match
         // the radio's reset settings, otherwise it would not hear the packet.
         Packet p{0, 2402, DataRate::Mbps2, {}, 0};
         // The length field has six bits and so can carry 40, although a payload may be at most 32
         // bytes. A radio would cut the payload on loading, so the packet is encoded by hand.
         vantri_node::radio::sim::encode({address, vantri_node::radio::sim::ControlField{40, 0, false}, payload,
                                          vantri_node::radio::CrcLength::Bit16},
                                         p);
         ASSERT_TRUE(air.inject(p));
         air.advance(1000);
         ASSERT_EQ(r.rx_fifo_size(), 1u);
         // Asking for the width is allowed and reports the oversized value; the violation comes
         // only from reading the payload afterwards.
         EXPECT_EQ(spi(r, {cmd::R_RX_PL_WID, cmd::NOP})[1], 40);
         EXPECT_TRUE(r.violations().empty());
         spi(r, Bytes(33, cmd::R_RX_PAYLOAD));
       },
       "rx-width", "R_RX_PAYLOAD of a 40-byte width: a width above 32 is to be flushed with FLUSH_RX"},
      {"TX mode without a break for more than 4 ms: CE high, the FIFO kept full, no ACKs",
       [](VirtualRadio& r) {
         write(r, Register::EN_AA, {0x00});
         write(r, Register::RF_SETUP, {0x26});  // 250 kbps: 1,248 µs a 32-byte packet
         write(r, Register::CONFIG, {kEnCrc | kPwrUp});
         r.advance(kPowerUpUs);
         for (int i = 0; i < 3; ++i) load(r, Bytes(32, 1));
         r.set_ce(true);
         // The first packet ends at 130 + 1248 = 1378 us, so by now a FIFO entry is free for a
         // fourth. Four packets back to back make the 4992 us in the message.
         r.advance(1500);
         load(r, Bytes(32, 2));
         r.advance(5000);
         EXPECT_EQ(r.sent().size(), 4u) << "the chip still sends";
       },
       "tx-mode",
       "TX mode for 4992 \u00b5s without a break (CE high, the TX FIFO kept full, no ACKs): the chip must leave it "
       "within 4000 \u00b5s"},
      {"an SPI transaction 2 us after CE rose",
       [](VirtualRadio& r) {
         write(r, Register::CONFIG, {kEnCrc | kPwrUp | kPrimRx});
         r.advance(kPowerUpUs);
         r.set_ce(true);
         // Breaks the rule 2 us after the rise; the next read comes at exactly 4 us and is
         // allowed.
         r.advance(2);
         (void)status(r);
         r.advance(2);
         (void)status(r);  // 4 µs after: fine
       },
       "ce-to-csn", "SPI transaction 2 \u00b5s after CE rose: the chip takes none for 4 \u00b5s"},
      {"MAX_RT cleared with CE high and the lost packet at the head of the FIFO",
       [](VirtualRadio& r) {
         write(r, Register::SETUP_RETR, {0x00});
         write(r, Register::CONFIG, {kEnCrc | kPwrUp});
         r.advance(kPowerUpUs);
         load(r, {1});
         r.set_ce(true);
         // With no retransmits, MAX_RT comes after one attempt and one 250 us wait, well inside
         // this time.
         r.advance(2000);
         ASSERT_EQ(status(r) & kMaxRt, kMaxRt);
         write(r, Register::STATUS, {kMaxRt});
         r.set_ce(false);
         load(r, {2});
         write(r, Register::STATUS, {kMaxRt});  // with CE low: fine
       },
       "max-rt-clear",
       "MAX_RT cleared with CE high and the lost packet at the head of the TX FIFO: lower CE or flush it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualRadio radio;
    c.run(radio);
    ASSERT_EQ(radio.violations().size(), 1u);
    EXPECT_STREQ(vantri_node::radio::sim::rule_name(radio.violations()[0].rule), c.rule);
    EXPECT_EQ(radio.violations()[0].message, c.message);
  }
}

// ---------------------------------------------------------------------------
// The unkind air

// Two senders on one channel and a receiver; returns what the receiver got.
std::size_t received_of_two(std::uint64_t second_after) {
  // Both senders use the reset address and the same channel. The second raises CE second_after
  // microseconds after the first, and as both need the same settling time their packets start just
  // as far apart.
  VirtualAir air;
  VirtualRadio a, b, rx;
  for (VirtualRadio* r : {&a, &b, &rx}) {
    air.attach(*r);
    write(*r, Register::EN_AA, {0x00});
    write(*r, Register::RX_PW_P0, {4});
    // Only rx gets PRIM_RX; the loop otherwise sets up all three radios alike.
    write(*r, Register::CONFIG, {static_cast<std::uint8_t>(kEnCrc | kPwrUp | (r == &rx ? kPrimRx : 0))});
  }
  air.advance(kPowerUpUs);
  rx.set_ce(true);
  air.advance(kSettleUs);
  load(a, {1, 1, 1, 1});
  load(b, {2, 2, 2, 2});
  a.set_ce(true);
  air.advance(second_after);
  b.set_ce(true);
  air.advance(10'000);
  return rx.rx_fifo_size();
}

TEST(Air, OverlappingTransmissionsCollide) {
  // The preamble, 5 address bytes, 4 payload bytes and CRC-8: 44 us at 2 Mbps.
  EXPECT_EQ(received_of_two(0), 0u);
  // The first packet occupies 0 to 44 us and the second starts at 43. The expected count is 0, so
  // an overlap destroys both packets, not just the later one.
  EXPECT_EQ(received_of_two(43), 0u) << "the last microsecond overlaps";
  EXPECT_EQ(received_of_two(44), 2u) << "back to back";
}

TEST(Air, SeededLossAndBitErrorsRepeat) {
  // Sends 1000 packets over an air with the given loss, bit-error rate and seed, and returns how
  // many arrived. A new air and new radios for each run leave the seed as the only source of
  // variation.
  const auto run = [](double loss, double bit_errors, std::uint64_t seed) {
    VirtualAir air;
    VirtualRadio tx, rx;
    air.attach(tx);
    air.attach(rx);
    air.seed(seed);
    EXPECT_TRUE(air.set_loss_rate(loss));
    EXPECT_TRUE(air.set_bit_error_rate(bit_errors));
    for (VirtualRadio* r : {&tx, &rx}) {
      write(*r, Register::EN_AA, {0x00});
      write(*r, Register::RX_PW_P0, {8});
      write(*r, Register::CONFIG, {static_cast<std::uint8_t>(kEnCrc | kCrcO | kPwrUp | (r == &rx ? kPrimRx : 0))});
    }
    air.advance(kPowerUpUs);
    rx.set_ce(true);
    air.advance(kSettleUs);
    std::size_t got = 0;
    for (int i = 0; i < 1000; ++i) {
      load(tx, Bytes(8, static_cast<std::uint8_t>(i)));
      pulse(tx);
      air.advance(500);
      // At most one packet arrives per round, because the FIFO is flushed right after it is
      // counted. Without the flush it would fill up after three and later packets would be
      // dropped.
      got += rx.rx_fifo_size();
      spi(rx, {cmd::FLUSH_RX});
    }
    return got;
  };
  // With no loss and no bit errors all packets must arrive, so the shortfalls below come from the
  // rates alone.
  EXPECT_EQ(run(0, 0, 1), 1000u);
  const std::size_t lossy = run(0.3, 0, 7);
  EXPECT_EQ(run(0.3, 0, 7), lossy) << "the same seed, the same losses";
  EXPECT_NE(run(0.3, 0, 8), lossy) << "another seed, others";
  EXPECT_NEAR(static_cast<double>(lossy), 700.0, 60.0);  // about 4 standard deviations
  // A 113-bit packet survives a bit-error rate of 0.005 with (0.995)^113 = 0.57.
  EXPECT_NEAR(static_cast<double>(run(0, 0.005, 3)), 567.0, 65.0);
  VirtualAir air;
  // Rates are probabilities, so values above 1 or below 0 are refused.
  EXPECT_FALSE(air.set_loss_rate(1.5));
  EXPECT_FALSE(air.set_bit_error_rate(-0.1));
}

TEST(Air, PairLossReplacesTheAirs) {
  VirtualAir air;
  VirtualRadio tx, near, far;
  for (VirtualRadio* r : {&tx, &near, &far}) {
    air.attach(*r);
    write(*r, Register::EN_AA, {0x00});
    write(*r, Register::RX_PW_P0, {1});
    write(*r, Register::CONFIG, {static_cast<std::uint8_t>(kEnCrc | kPwrUp | (r == &tx ? 0 : kPrimRx))});
  }
  // The air drops everything by default, so whatever near receives is due to the rate set for its
  // pair on the next line. The far radio has no rate of its own and hears nothing.
  ASSERT_TRUE(air.set_loss_rate(1));
  ASSERT_TRUE(air.set_link_loss_rate(near, tx, 0));
  air.advance(kPowerUpUs);
  near.set_ce(true);
  far.set_ce(true);
  air.advance(kSettleUs);
  load(tx, {9});
  pulse(tx);
  air.advance(1000);
  EXPECT_EQ(near.rx_fifo_size(), 1u);
  EXPECT_EQ(far.rx_fifo_size(), 0u);
}

TEST(Air, AStaticWidthReadsNoisePastAShorterPacket) {
  // A BLE-style frame: 4-byte address, no CRC, 19 payload bytes, heard by a
  // receiver 32 bytes wide.
  VirtualAir air;
  VirtualRadio tx, rx;
  air.attach(tx);
  air.attach(rx);
  // Fixes the seed so that the noise, and with it the result, is the same on each run.
  air.seed(11);
  for (VirtualRadio* r : {&tx, &rx}) {
    write(*r, Register::EN_AA, {0x00});
    write(*r, Register::SETUP_AW, {0x02});
    // The receiver takes 32 bytes whatever the packet's real length, and with CRC off nothing
    // rejects the extra ones.
    write(*r, Register::RX_PW_P0, {32});
    write(*r, Register::CONFIG, {static_cast<std::uint8_t>(kPwrUp | (r == &rx ? kPrimRx : 0))});
  }
  air.advance(kPowerUpUs);
  rx.set_ce(true);
  air.advance(kSettleUs);
  Bytes frame(19);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(0x40 + i);
  load(tx, frame);
  pulse(tx);
  air.advance(1000);
  ASSERT_EQ(rx.rx_fifo_size(), 1u);
  Bytes in(33, cmd::NOP);
  in[0] = cmd::R_RX_PAYLOAD;
  const Bytes got = spi(rx, in);
  // After STATUS come the 19 bytes that were sent, at indexes 1 to 19. The remaining 32 - 19 = 13
  // bytes lie beyond the end of the packet.
  EXPECT_EQ(Bytes(got.begin() + 1, got.begin() + 20), frame);
  EXPECT_NE(Bytes(got.begin() + 20, got.end()), Bytes(13, 0)) << "noise, not zeros";
}

TEST(Time, ManyChangesWithoutTimeLeaveOneEventDue) {
  VirtualRadio radio;
  write(radio, Register::EN_AA, {0x00});
  write(radio, Register::CONFIG, {kPwrUp});
  radio.advance(kPowerUpUs);
  load(radio, {1});
  // Twenty thousand CE changes happen at one instant. A send left behind by an earlier rise would
  // show up as an extra packet or a wrong time.
  for (int i = 0; i < 10'000; ++i) {  // each rise schedules a send, each short fall takes it back
    radio.set_ce(true);
    radio.set_ce(false);
  }
  radio.clear_violations();
  pulse(radio);
  radio.advance(1000);
  ASSERT_EQ(radio.sent().size(), 1u);
  // No time passed during the loop, so the final pulse still rises at 1500 us and its packet
  // starts at 1630.
  EXPECT_EQ(radio.sent()[0].time, kPowerUpUs + kSettleUs);
}

// Attaching radios whose clocks differ moves whichever is behind forward; no clock goes back. Here
// the air stands at 300 and the late radio at 700, so the air and the radio already on it jump to
// 700, and a new radio at 0 does the same when it joins.
TEST(Time, TheOneBehindCatchesUp) {
  VirtualAir air;
  VirtualRadio early, late;
  late.advance(700);
  air.attach(early);
  air.advance(300);
  air.attach(late);
  EXPECT_EQ(air.time(), 700u);
  EXPECT_EQ(early.time(), 700u);
  VirtualRadio newcomer;
  air.attach(newcomer);
  EXPECT_EQ(newcomer.time(), 700u);
}

}  // namespace
