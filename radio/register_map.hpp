// The transceiver's SPI command set and register map, as named fields. Shared
// by the register bridge and the virtual transceiver, so that both speak the
// same bytes.
#pragma once

#include <cstdint>

namespace vantri_node::radio::registers {

// Register addresses.
enum class Register : std::uint8_t {
  CONFIG = 0x00,
  EN_AA = 0x01,
  EN_RXADDR = 0x02,
  SETUP_AW = 0x03,
  SETUP_RETR = 0x04,
  RF_CH = 0x05,
  RF_SETUP = 0x06,
  STATUS = 0x07,
  OBSERVE_TX = 0x08,
  RPD = 0x09,
  RX_ADDR_P0 = 0x0A,
  RX_ADDR_P1 = 0x0B,
  RX_ADDR_P2 = 0x0C,
  RX_ADDR_P3 = 0x0D,
  RX_ADDR_P4 = 0x0E,
  RX_ADDR_P5 = 0x0F,
  TX_ADDR = 0x10,
  RX_PW_P0 = 0x11,
  RX_PW_P1 = 0x12,
  RX_PW_P2 = 0x13,
  RX_PW_P3 = 0x14,
  RX_PW_P4 = 0x15,
  RX_PW_P5 = 0x16,
  FIFO_STATUS = 0x17,
  DYNPD = 0x1C,
  FEATURE = 0x1D,
};

constexpr std::uint8_t address_of(Register r) noexcept { return static_cast<std::uint8_t>(r); }

// The highest RF_CH: 2400 + 125 MHz.
constexpr std::uint8_t kMaxChannel = 125;

// SPI command bytes. The register commands carry the address in their low
// five bits, W_ACK_PAYLOAD the pipe in its low three.
namespace command {
constexpr std::uint8_t R_REGISTER = 0x00;
constexpr std::uint8_t W_REGISTER = 0x20;
constexpr std::uint8_t R_RX_PL_WID = 0x60;
constexpr std::uint8_t R_RX_PAYLOAD = 0x61;
constexpr std::uint8_t W_TX_PAYLOAD = 0xA0;
constexpr std::uint8_t W_ACK_PAYLOAD = 0xA8;
constexpr std::uint8_t W_TX_PAYLOAD_NOACK = 0xB0;
constexpr std::uint8_t FLUSH_TX = 0xE1;
constexpr std::uint8_t FLUSH_RX = 0xE2;
constexpr std::uint8_t REUSE_TX_PL = 0xE3;
constexpr std::uint8_t NOP = 0xFF;
// The older chip of the family: followed by kActivateKey, it switches
// FEATURE, DYNPD and the feature commands on (and, sent again, off).
constexpr std::uint8_t ACTIVATE = 0x50;
constexpr std::uint8_t kActivateKey = 0x73;
constexpr std::uint8_t kRegisterAddressMask = 0x1F;
constexpr std::uint8_t kAckPipeMask = 0x07;
}  // namespace command

constexpr std::size_t kPipes = 6;
constexpr std::size_t kMaxPayload = 32;
constexpr std::size_t kFifoDepth = 3;

// A bit field of a register: its mask and shift.
struct Field {
  std::uint8_t shift;
  std::uint8_t width;
  constexpr std::uint8_t mask() const noexcept {
    return static_cast<std::uint8_t>(((1u << width) - 1u) << shift);
  }
};

template <Field F>
constexpr std::uint8_t field(std::uint8_t reg) noexcept {
  return static_cast<std::uint8_t>((reg & F.mask()) >> F.shift);
}

template <Field F>
constexpr std::uint8_t with_field(std::uint8_t reg, std::uint8_t value) noexcept {
  return static_cast<std::uint8_t>((reg & ~F.mask()) | ((value << F.shift) & F.mask()));
}

template <Field F>
constexpr std::uint8_t make(std::uint8_t value) noexcept {
  return with_field<F>(0, value);
}

// CONFIG
constexpr Field kMaskRxDr{6, 1};
constexpr Field kMaskTxDs{5, 1};
constexpr Field kMaskMaxRt{4, 1};
constexpr Field kEnCrc{3, 1};
constexpr Field kCrcO{2, 1};
constexpr Field kPwrUp{1, 1};
constexpr Field kPrimRx{0, 1};
// SETUP_AW
constexpr Field kAw{0, 2};
// SETUP_RETR
constexpr Field kArd{4, 4};
constexpr Field kArc{0, 4};
// RF_CH
constexpr Field kRfCh{0, 7};
// RF_SETUP
constexpr Field kContWave{7, 1};
constexpr Field kRfDrLow{5, 1};
constexpr Field kPllLock{4, 1};
constexpr Field kRfDrHigh{3, 1};
constexpr Field kRfPwr{1, 2};
constexpr Field kLnaHcurr{0, 1};
// STATUS
constexpr Field kRxDr{6, 1};
constexpr Field kTxDs{5, 1};
constexpr Field kMaxRt{4, 1};
constexpr Field kRxPNo{1, 3};
constexpr Field kStatusTxFull{0, 1};
// OBSERVE_TX
constexpr Field kPlosCnt{4, 4};
constexpr Field kArcCnt{0, 4};
// RX_PW_Px
constexpr Field kRxPw{0, 6};
// FIFO_STATUS
constexpr Field kTxReuse{6, 1};
constexpr Field kFifoTxFull{5, 1};
constexpr Field kTxEmpty{4, 1};
constexpr Field kRxFull{1, 1};
constexpr Field kRxEmpty{0, 1};
// FEATURE
constexpr Field kEnDpl{2, 1};
constexpr Field kEnAckPay{1, 1};
constexpr Field kEnDynAck{0, 1};

// RX_P_NO values that name no pipe.
constexpr std::uint8_t kRxPipeUnused = 6;
constexpr std::uint8_t kRxFifoEmpty = 7;

}  // namespace vantri_node::radio::registers
