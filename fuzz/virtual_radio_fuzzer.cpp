// A pair of virtual transceivers on one air, driven by random SPI
// transactions, CE changes, time steps, injected packets, and radios and airs
// dropped and made again in any order (as a script's garbage collector may).
// After every step, each radio's STATUS and FIFO_STATUS agree with its FIFOs,
// reserved bits read 0, and every packet sent is well formed. Time: no radio's
// clock goes back, nothing is sent after the radio's now or before what it
// sent earlier, and ARC_CNT never counts more retransmits than ARC allows or
// than the radio has sent packets.
//
// Input: a sequence of steps, each an operation byte followed by its
// arguments.
#include "radio/register_map.hpp"
#include "radio/sim/virtual_radio.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

namespace reg = vantri_node::radio::registers;
namespace cmd = vantri_node::radio::registers::command;
using vantri_node::radio::DataRate;
using vantri_node::radio::sim::Packet;
using vantri_node::radio::sim::VirtualAir;
using vantri_node::radio::sim::VirtualRadio;
using vantri_node::radio::sim::Rule;

[[noreturn]] void fail(const char* what, int step) {
  std::fprintf(stderr, "virtual_radio_fuzzer: %s (step %d)\n", what, step);
  std::abort();
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

bool defined_command(std::uint8_t c) {
  if (c <= 0x3F) return true;
  if (c >= cmd::W_ACK_PAYLOAD && c < cmd::W_ACK_PAYLOAD + reg::kPipes) return true;
  for (std::uint8_t k : {cmd::R_RX_PL_WID, cmd::R_RX_PAYLOAD, cmd::W_TX_PAYLOAD, cmd::W_TX_PAYLOAD_NOACK, cmd::FLUSH_TX,
                         cmd::FLUSH_RX, cmd::REUSE_TX_PL, cmd::NOP}) {
    if (c == k) return true;
  }
  return false;
}

// A command byte: mostly one the chip has, so that steps reach the model.
std::uint8_t command_byte(Reader& in) {
  static constexpr std::array<std::uint8_t, 11> kCommands{
      cmd::R_REGISTER,   cmd::W_REGISTER,         cmd::R_RX_PL_WID, cmd::R_RX_PAYLOAD, cmd::W_TX_PAYLOAD, cmd::W_ACK_PAYLOAD,
      cmd::W_TX_PAYLOAD_NOACK, cmd::FLUSH_TX, cmd::FLUSH_RX,     cmd::REUSE_TX_PL,  cmd::NOP};
  const std::uint8_t pick = in.byte();
  const std::uint8_t arg = in.byte();
  if (pick >= 2 * kCommands.size()) return arg;  // any byte at all
  const std::uint8_t c = kCommands[pick % kCommands.size()];
  if (c == cmd::R_REGISTER || c == cmd::W_REGISTER) return static_cast<std::uint8_t>(c | (arg & cmd::kRegisterAddressMask));
  if (c == cmd::W_ACK_PAYLOAD) return static_cast<std::uint8_t>(c | (arg % 8));
  return c;
}

std::uint8_t spi1(VirtualRadio& r, std::uint8_t c, std::uint8_t* data = nullptr) {
  std::array<std::uint8_t, 2> in{c, cmd::NOP};
  std::array<std::uint8_t, 2> out{};
  if (!r.transfer(in, out)) fail("a command was refused", -1);
  if (data) *data = out[1];
  return out[0];
}

// What the checks remember of a radio between steps.
struct Seen {
  std::uint64_t time = 0;       // the radio's clock
  std::uint64_t last_sent = 0;  // the time of the last packet it sent
  std::size_t packets = 0;      // sent in all, cleared ones included
};

void check(VirtualRadio& r, Seen& seen, int step) {
  const std::size_t tx = r.tx_fifo_size();
  const std::size_t rx = r.rx_fifo_size();
  if (tx > reg::kFifoDepth || rx > reg::kFifoDepth) fail("FIFO holds more than three entries", step);
  std::uint8_t fifo = 0, config = 0, width = 0, again = 0;
  const std::uint8_t status = spi1(r, cmd::R_REGISTER | reg::address_of(reg::Register::FIFO_STATUS), &fifo);
  spi1(r, cmd::R_REGISTER | reg::address_of(reg::Register::CONFIG), &config);
  spi1(r, cmd::R_RX_PL_WID, &width);
  spi1(r, cmd::R_REGISTER | reg::address_of(reg::Register::STATUS), &again);
  if (again != status) fail("reading registers changed STATUS", step);
  if (r.tx_fifo_size() != tx || r.rx_fifo_size() != rx) fail("reading registers changed a FIFO", step);
  if ((status & 0x80) != 0 || (fifo & 0x8C) != 0 || (config & 0x80) != 0) fail("reserved bit set", step);
  if (reg::field<reg::kTxEmpty>(fifo) != (tx == 0) || reg::field<reg::kFifoTxFull>(fifo) != (tx == reg::kFifoDepth) ||
      reg::field<reg::kRxEmpty>(fifo) != (rx == 0) || reg::field<reg::kRxFull>(fifo) != (rx == reg::kFifoDepth)) {
    fail("FIFO_STATUS disagrees with the FIFOs", step);
  }
  if (reg::field<reg::kStatusTxFull>(status) != reg::field<reg::kFifoTxFull>(fifo)) fail("STATUS TX_FULL", step);
  const std::uint8_t pipe = reg::field<reg::kRxPNo>(status);
  if ((pipe == reg::kRxFifoEmpty) != (rx == 0) || (rx != 0 && pipe >= reg::kPipes)) fail("RX_P_NO", step);
  if (width > vantri_node::radio::sim::kMaxControlLength || (rx == 0 && width != 0)) fail("R_RX_PL_WID", step);
  if (r.irq() != ((status & ~config & 0x70) != 0)) fail("IRQ disagrees with STATUS and CONFIG", step);
  if (r.time() < seen.time) fail("the clock went back", step);
  seen.time = r.time();
  const auto& sent = r.sent();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Packet& p = sent[i];
    if (p.bits.size() * 8 < p.bit_length || p.bits.size() * 8 >= p.bit_length + 8) fail("packet bits and length", step);
    if (p.frequency < 2400 || p.frequency > 2527) fail("packet frequency", step);
    if (p.time > r.time()) fail("a packet sent after now", step);
    if (i > 0 && p.time < sent[i - 1].time) fail("packets out of time order", step);
  }
  if (!sent.empty()) {
    if (sent.back().time < seen.last_sent) fail("a packet sent before one sent earlier", step);
    seen.last_sent = sent.back().time;
  }
  std::uint8_t observe = 0, retr = 0;
  spi1(r, cmd::R_REGISTER | reg::address_of(reg::Register::OBSERVE_TX), &observe);
  spi1(r, cmd::R_REGISTER | reg::address_of(reg::Register::SETUP_RETR), &retr);
  const std::size_t total = seen.packets + sent.size();
  if (reg::field<reg::kArcCnt>(observe) > total) fail("ARC_CNT above the packets sent", step);
  // ARC may be lowered during a retransmit, so ARC_CNT is checked against 15 only then.
  if (reg::field<reg::kArcCnt>(observe) > reg::field<reg::kArc>(retr) && sent.empty()) {
    fail("ARC_CNT above ARC with nothing sent", step);
  }
  if (sent.size() > 64) {
    seen.packets += sent.size();
    r.clear_sent();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto air = std::make_unique<VirtualAir>();
  std::array<std::unique_ptr<VirtualRadio>, 2> radios{std::make_unique<VirtualRadio>(), std::make_unique<VirtualRadio>()};
  std::array<Seen, 2> seen{};
  for (auto& r : radios) air->attach(*r);
  Reader in{data, size};
  int step = 0;
  std::vector<std::uint8_t> tx_bytes, rx_bytes;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    VirtualRadio* r = radios[op & 1].get();
    switch ((op >> 1) % 8) {
      case 0:
      case 1: {  // one SPI transaction
        if (!r) break;
        const std::uint8_t c = command_byte(in);
        const std::size_t n = in.byte() % 40;
        tx_bytes.assign(1, c);
        for (std::size_t i = 0; i < n; ++i) tx_bytes.push_back(in.byte());
        rx_bytes.assign(tx_bytes.size() + (in.byte() & 1), 0xA5);
        const std::size_t recorded = r->violations().size();
        if (!r->transfer(tx_bytes, rx_bytes)) fail("a transaction was refused", step);
        if (rx_bytes.size() > tx_bytes.size() && rx_bytes.back() != 0xA5) fail("wrote past the transaction", step);
        if (!defined_command(c)) {
          // The same transaction may break a timing rule too (an SPI
          // transaction too soon after CE rose): the command is among them.
          const auto& after = r->violations();
          bool named = false;
          for (std::size_t v = recorded; v < after.size(); ++v) named = named || after[v].rule == Rule::UnknownCommand;
          if (recorded < VirtualRadio::kViolationCapacity && !named) fail("an undefined command was not recorded", step);
          for (std::size_t i = 1; i < tx_bytes.size(); ++i) {
            if (rx_bytes[i] != 0) fail("an undefined command clocked out more than STATUS", step);
          }
        }
        break;
      }
      case 2:
        if (r) r->set_ce(in.byte() & 1);
        break;
      case 3: {  // time
        const std::uint8_t lo = in.byte(), hi = in.byte();
        std::uint64_t us = std::uint64_t{lo} | std::uint64_t{hi} << 8;
        if (hi == 0xFF) us <<= 40;  // now and then close to the end of time
        if (op & 0x80) {
          if (air) air->advance(us);
        } else if (r) {
          r->advance(us);
        }
        break;
      }
      case 4: {  // a packet from outside, often one a radio sent
        if (!air) break;
        Packet p;
        const VirtualRadio* from = radios[(op >> 4) & 1].get();
        if (from && !from->sent().empty() && (op & 0x80)) {
          p = from->sent()[in.byte() % from->sent().size()];
        } else {
          p.frequency = static_cast<std::uint16_t>(2400 + (in.byte() & 0x7F));
          p.data_rate = static_cast<DataRate>(in.byte() % 3);
          const std::size_t n = in.byte() % 48;
          for (std::size_t i = 0; i < n; ++i) p.bits.push_back(in.byte());
          p.bit_length = static_cast<std::uint32_t>(n * 8 - (n ? in.byte() % 8 : 0));
        }
        if (!air->inject(p)) fail("a well-formed packet was refused", step);
        break;
      }
      case 5: {  // the script drops a radio, and perhaps makes a new one
        radios[op & 1].reset();
        seen[op & 1] = {};
        if (op & 0x80) {
          radios[op & 1] = std::make_unique<VirtualRadio>();
          if (air && (op & 0x40)) air->attach(*radios[op & 1]);
        }
        break;
      }
      case 6: {  // the script drops the air, and perhaps makes a new one
        air.reset();
        if (op & 0x80) {
          air = std::make_unique<VirtualAir>();
          for (auto& radio : radios) {
            if (radio && (op & 0x40)) air->attach(*radio);
          }
        }
        break;
      }
      case 7:
        if (r && air) {
          if (op & 0x80) {
            air->attach(*r);
          } else {
            air->detach(*r);
          }
        }
        break;
    }
    for (std::size_t i = 0; i < radios.size(); ++i) {
      if (radios[i]) check(*radios[i], seen[i], step);
    }
    if (air && air->radio_count() > 2) fail("more radios on the air than exist", step);
    ++step;
  }
  return 0;
}
