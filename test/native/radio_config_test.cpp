/*
 * Checks RadioConfig, a 34-byte record that packs radio settings into bit fields, through its
 * setters, getters and raw fields. Most tests start from a default record, call setters, then
 * compare the getter's answer, the stored byte or both, so that a wrong encoding cannot hide
 * behind an equally wrong decoding. Where a call must change nothing, raw() copies of the whole
 * record are compared. Address reads are not plain getters: they leave their result in
 * address_scratch, so the order of reads matters once a pipe number passes seven. The last tests
 * fix the BLE profile byte for byte.
 */
#include "radio/radio_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using vantri_node::radio::CrcLength;
using vantri_node::radio::DataRate;
using vantri_node::radio::PaLevel;
using vantri_node::radio::config::Address;
using vantri_node::radio::config::ble_config;
using vantri_node::radio::config::RadioConfig;

using Bytes = std::vector<std::uint8_t>;

// The record is handed around byte for byte, so its layout is part of the contract.
static_assert(std::is_trivially_copyable_v<RadioConfig>);
// Six pipe low bytes, three five-byte addresses, eight single-byte settings and the five-byte
// scratch area make 6 + 15 + 8 + 5 = 34, which leaves no room for padding. raw() depends on that,
// since padding could differ between two records that hold equal values.
static_assert(sizeof(RadioConfig) == 34);

// Copies the object's bytes into an array that compares with ==, so one check covers each field,
// the scratch area included. The memcpy is valid because the record is trivially copyable.
std::array<std::uint8_t, sizeof(RadioConfig)> raw(const RadioConfig& config) {
  std::array<std::uint8_t, sizeof(RadioConfig)> out{};
  std::memcpy(out.data(), &config, sizeof config);
  return out;
}

// ---------------------------------------------------------------------------
// Defaults

TEST(RadioConfigDefaults, ScalarSettings) {
  // The record is const, so these getters have to stay callable without altering it, unlike the
  // address reads.
  const RadioConfig c;
  EXPECT_EQ(c.channel(), 76);
  EXPECT_EQ(c.payload_length(), 32);
  EXPECT_EQ(c.address_length(), 5);
  EXPECT_EQ(c.crc_length(), CrcLength::Bit16);
  EXPECT_EQ(c.pa_level(), PaLevel::Max);
  EXPECT_TRUE(c.lna_enable());
  EXPECT_EQ(c.data_rate(), DataRate::Mbps1);
  EXPECT_EQ(c.auto_ack(), 0x3F);
  EXPECT_EQ(c.auto_retry_delay(), 5);
  EXPECT_EQ(c.auto_retry_count(), 15);
  EXPECT_FALSE(c.dynamic_payloads());
  EXPECT_FALSE(c.ack_payloads());
  EXPECT_FALSE(c.ask_no_ack());
  EXPECT_TRUE(c.rx_dr());
  EXPECT_TRUE(c.tx_ds());
  EXPECT_TRUE(c.tx_df());
  // The loop goes to pipe 7 because open_pipes has a bit for each of eight pipes. Its default is
  // 0x02, which leaves pipe 1 as the open one.
  for (std::uint8_t pipe = 0; pipe < 8; ++pipe) {
    EXPECT_EQ(c.is_rx_pipe_enabled(pipe), pipe == 1) << "pipe " << int{pipe};
  }
}

// Pipes 2 to 7 store one byte each and borrow the other four from pipe 1, so pipe 5 reads C6 C2 C2
// C2 C2. The default first bytes climb by one from C3 at pipe 2, which puts C8 at pipe 7.
TEST(RadioConfigDefaults, Addresses) {
  RadioConfig c;
  EXPECT_EQ(c.rx_address(0), (Address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
  EXPECT_EQ(c.rx_address(1), (Address{0xC2, 0xC2, 0xC2, 0xC2, 0xC2}));
  EXPECT_EQ(c.rx_address(2), (Address{0xC3, 0xC2, 0xC2, 0xC2, 0xC2}));
  EXPECT_EQ(c.rx_address(5), (Address{0xC6, 0xC2, 0xC2, 0xC2, 0xC2}));
  EXPECT_EQ(c.rx_address(7), (Address{0xC8, 0xC2, 0xC2, 0xC2, 0xC2}));
  EXPECT_EQ(c.tx_address(), (Address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
}

// ---------------------------------------------------------------------------
// Clamped and unchecked scalars

TEST(RadioConfigScalars, ChannelClampsAt125) {
  const struct {
    std::uint8_t in, out;
  } cases[] = {{0, 0}, {124, 124}, {125, 125}, {126, 125}, {255, 125}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(int{tc.in});
    RadioConfig c;
    c.set_channel(tc.in);
    EXPECT_EQ(c.channel(), tc.out);
    // The stored field has to be clamped too. A clamp made in the getter alone would leave 126 in
    // the record for whoever reads its bytes.
    EXPECT_EQ(c.rf_channel, tc.out);
  }
}

// The width lives in the top two bits of rf_setup as width minus two, so the codes 0 to 3 stand
// for 2 to 5 bytes. An input of 6 clamps to 5 and stores 3; an input of 0 clamps to 2 and stores
// 0.
TEST(RadioConfigScalars, AddressLengthClampsToTwoThroughFive) {
  const struct {
    std::uint8_t in, width;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 5}, {255, 5}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(int{tc.in});
    RadioConfig c;
    // Low six bits away from the default so a stray write to them shows.
    c.set_data_rate(DataRate::Kbps250);
    c.set_pa_level(PaLevel::Low);
    c.set_lna_enable(false);
    // This is 0x20 for 250 kbps plus 0x02 for PaLevel::Low, with the LNA bit clear: 0x22.
    const std::uint8_t low_bits = c.rf_setup & 0x3F;

    c.set_address_length(tc.in);
    EXPECT_EQ(c.address_length(), tc.width);
    EXPECT_EQ(c.rf_setup >> 6, tc.width - 2);
    EXPECT_EQ(c.rf_setup & 0x3F, low_bits);
  }
}

// Changing the width touches two bits of rf_setup and cuts nothing from the stored addresses, so
// going down to 2 and back to 5 restores the record exactly. Reads hand back five bytes whatever
// the width; trimming to the width happens when register images are built.
TEST(RadioConfigScalars, AddressLengthLeavesAddressesWholeAtFiveBytes) {
  RadioConfig c;
  const std::uint8_t tx[] = {1, 2, 3, 4, 5};
  c.set_tx_address(tx);
  const auto before = raw(c);
  c.set_address_length(2);
  c.set_address_length(5);
  EXPECT_EQ(raw(c), before);

  c.set_address_length(2);
  EXPECT_EQ(c.tx_address(), (Address{1, 2, 3, 4, 5}));
  EXPECT_EQ(c.rx_address(0), (Address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
  EXPECT_EQ(c.rx_address(4), (Address{0xC5, 0xC2, 0xC2, 0xC2, 0xC2}));
}

// Delay fills the high four bits and count the low four, each clamped before packing. Delay 20
// with count 3 gives 15 << 4 | 3 = 0xF3. Without the clamp on count, 200 (0xC8) would spill into
// the delay bits.
TEST(RadioConfigScalars, AutoRetriesClampEachCodeToFifteen) {
  const struct {
    std::uint8_t delay, count, reg;
  } cases[] = {{20, 3, 0xF3}, {0, 0, 0x00}, {15, 15, 0xFF}, {3, 200, 0x3F}, {255, 255, 0xFF}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << int{tc.delay} << "/" << int{tc.count});
    RadioConfig c;
    c.set_auto_retries(tc.delay, tc.count);
    EXPECT_EQ(c.retry_setup, tc.reg);
    EXPECT_EQ(c.auto_retry_delay(), tc.reg >> 4);
    EXPECT_EQ(c.auto_retry_count(), tc.reg & 0x0F);
  }
}

// Unlike channel and width, these two are kept as given, even a payload length above 32 or
// auto-ack bits for pipes 6 and 7. The limits are applied later, when the settings become register
// images.
TEST(RadioConfigScalars, PayloadLengthAndAutoAckStoredUnchecked) {
  RadioConfig c;
  for (const std::uint8_t v : {0, 33, 200, 255}) {
    c.set_payload_length(v);
    EXPECT_EQ(c.payload_length(), v);
  }
  for (const std::uint8_t v : {0x00, 0xC0, 0xFF}) {
    c.set_auto_ack(v);
    EXPECT_EQ(c.auto_ack(), v);
  }
}

// ---------------------------------------------------------------------------
// Enumerated bit fields

TEST(RadioConfigEnums, CrcLengthWritesOnlyItsTwoBits) {
  const struct {
    CrcLength value;
    std::uint8_t bits;
  } cases[] = {{CrcLength::Disabled, 0x00}, {CrcLength::Bit8, 0x08}, {CrcLength::Bit16, 0x0C}};
  // Each value is written over each other value, itself included, because a setter that only ORs
  // bits in would pass from a cleared field yet fail going from 0x0C to 0x08.
  for (const auto& from : cases) {
    for (const auto& to : cases) {
      SCOPED_TRACE(testing::Message() << int(from.bits) << " -> " << int(to.bits));
      RadioConfig c;
      c.set_rx_dr(false);
      c.set_tx_df(false);
      c.set_crc_length(from.value);
      c.set_crc_length(to.value);
      EXPECT_EQ(c.crc_length(), to.value);
      // The 0x50 comes from the two interrupts switched off above, 0x40 for rx_dr and 0x10 for
      // tx_df. Both have to outlast the CRC writes.
      EXPECT_EQ(c.config_bits, 0x50 | to.bits);
    }
  }
}

// Four bit patterns map onto three values. The setter does not produce 0x04, but a record filled
// from raw bytes can hold it, and it then reads as Bit16.
TEST(RadioConfigEnums, CrcLengthDecodesEveryPattern) {
  const struct {
    std::uint8_t bits;
    CrcLength value;
  } cases[] = {{0x00, CrcLength::Disabled},
               {0x08, CrcLength::Bit8},
               {0x0C, CrcLength::Bit16},
               {0x04, CrcLength::Bit16}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(int{tc.bits});
    RadioConfig c;
    // The three interrupt mask bits, 0x70, are set as well, so a getter that forgot to mask them
    // out would fail.
    c.config_bits = static_cast<std::uint8_t>(0x70 | tc.bits);
    EXPECT_EQ(c.crc_length(), tc.value);
  }
}

TEST(RadioConfigEnums, DataRateWritesOnlyItsTwoBits) {
  const struct {
    DataRate value;
    std::uint8_t bits;
  } cases[] = {{DataRate::Mbps1, 0x00}, {DataRate::Mbps2, 0x08}, {DataRate::Kbps250, 0x20}};
  for (const auto& from : cases) {
    for (const auto& to : cases) {
      SCOPED_TRACE(testing::Message() << int(from.bits) << " -> " << int(to.bits));
      RadioConfig c;
      c.set_data_rate(from.value);
      c.set_data_rate(to.value);
      EXPECT_EQ(c.data_rate(), to.value);
      // 0xC7 is the default byte without a rate: width code 3 in the top bits, PaLevel::Max and
      // the LNA bit.
      EXPECT_EQ(c.rf_setup, 0xC7 | to.bits);
    }
  }
}

// With both rate bits set, 0x28, the getter falls back to Mbps1. The setter does not write that
// pair, so the byte is stored directly.
TEST(RadioConfigEnums, DataRateDecodesEveryPattern) {
  const struct {
    std::uint8_t bits;
    DataRate value;
  } cases[] = {{0x00, DataRate::Mbps1},
               {0x08, DataRate::Mbps2},
               {0x20, DataRate::Kbps250},
               {0x28, DataRate::Mbps1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(int{tc.bits});
    RadioConfig c;
    c.rf_setup = static_cast<std::uint8_t>(0xC7 | tc.bits);
    EXPECT_EQ(c.data_rate(), tc.value);
  }
}

TEST(RadioConfigEnums, PaLevelIsBitsTwoToOne) {
  for (const PaLevel level : {PaLevel::Min, PaLevel::Low, PaLevel::High, PaLevel::Max}) {
    SCOPED_TRACE(int(level));
    RadioConfig c;
    // Starting from Max sets both level bits, so a lower level passes only if the setter clears
    // the old bits first.
    c.set_pa_level(PaLevel::Max);
    c.set_pa_level(level);
    EXPECT_EQ(c.pa_level(), level);
    EXPECT_EQ(c.rf_setup, 0xC1 | (static_cast<int>(level) << 1));
  }
}

// An enum can be cast from a number outside its enumerators, and unmasked bits of 0xFF would then
// overwrite neighbouring fields. Width 3 stores 0x40 and tx_ds off stores 0x20; both must be there
// unchanged after the three bad writes. Which level or CRC value results is left open.
TEST(RadioConfigEnums, OutOfRangeValuesNeverReachOtherBits) {
  RadioConfig c;
  c.set_lna_enable(false);
  c.set_address_length(3);
  c.set_tx_ds(false);
  c.set_pa_level(static_cast<PaLevel>(0xFF));
  c.set_data_rate(static_cast<DataRate>(0xFF));
  c.set_crc_length(static_cast<CrcLength>(0xFF));
  EXPECT_EQ(c.rf_setup & 0xD1, 0x40);  // width, reserved bit 4, LNA untouched
  // Both rate bits together are not a pattern the setter may leave behind, even for a bad value.
  EXPECT_NE(c.rf_setup & 0x28, 0x28);
  EXPECT_EQ(c.config_bits & 0xF3, 0x20);  // masks untouched, reserved bits clear
}

// ---------------------------------------------------------------------------
// Single-bit flags

TEST(RadioConfigFlags, LnaIsBitZero) {
  RadioConfig c;
  c.set_lna_enable(false);
  EXPECT_FALSE(c.lna_enable());
  EXPECT_EQ(c.rf_setup, 0xC6);
  c.set_lna_enable(true);
  EXPECT_TRUE(c.lna_enable());
  EXPECT_EQ(c.rf_setup, 0xC7);
}

// A set bit masks the interrupt, so switching a flag off stores 1. With rx_dr off, config_bits
// goes from 0x0C to 0x0C | 0x40 = 0x4C.
TEST(RadioConfigFlags, InterruptFlagsStoreInvertedMaskBits) {
  const struct {
    const char* name;
    // The pointer types include noexcept, so the table stops compiling if one of these setters or
    // getters loses it.
    void (RadioConfig::*set)(bool) noexcept;
    bool (RadioConfig::*get)() const noexcept;
    std::uint8_t mask;
  } cases[] = {{"rx_dr", &RadioConfig::set_rx_dr, &RadioConfig::rx_dr, 0x40},
               {"tx_ds", &RadioConfig::set_tx_ds, &RadioConfig::tx_ds, 0x20},
               {"tx_df", &RadioConfig::set_tx_df, &RadioConfig::tx_df, 0x10}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RadioConfig c;
    (c.*tc.set)(false);
    EXPECT_FALSE((c.*tc.get)());
    EXPECT_EQ(c.config_bits, 0x0C | tc.mask);
    (c.*tc.set)(true);
    EXPECT_TRUE((c.*tc.get)());
    EXPECT_EQ(c.config_bits, 0x0C);
  }
}

TEST(RadioConfigFlags, AskNoAckIsBitZeroAlone) {
  RadioConfig c;
  c.set_ask_no_ack(true);
  EXPECT_TRUE(c.ask_no_ack());
  EXPECT_EQ(c.feature_bits, 0x01);
  EXPECT_FALSE(c.dynamic_payloads());
  c.set_ask_no_ack(false);
  EXPECT_EQ(c.feature_bits, 0x00);
}

// ---------------------------------------------------------------------------
// Payload feature couplings

TEST(RadioConfigPayloadFeatures, AckPayloadsOnBringsDynamicPayloadsAndFullAutoAck) {
  // Turning ack payloads on has two side effects: dynamic payloads come on, giving feature bits
  // 0x02 | 0x04 = 0x06, and auto-ack is overwritten with 0xFF.
  RadioConfig c;
  c.set_ack_payloads(true);
  EXPECT_TRUE(c.ack_payloads());
  EXPECT_TRUE(c.dynamic_payloads());
  EXPECT_EQ(c.auto_ack(), 0xFF);
  EXPECT_EQ(c.feature_bits, 0x06);
}

// Ack payloads need dynamic payloads, so clearing the latter clears both bits. The auto-ack value
// raised earlier is not rolled back to its former 0x3F.
TEST(RadioConfigPayloadFeatures, DynamicPayloadsOffTakesAckPayloadsAlong) {
  RadioConfig c;
  c.set_ask_no_ack(true);
  c.set_ack_payloads(true);
  c.set_dynamic_payloads(false);
  EXPECT_FALSE(c.dynamic_payloads());
  EXPECT_FALSE(c.ack_payloads());
  EXPECT_TRUE(c.ask_no_ack());
  EXPECT_EQ(c.auto_ack(), 0xFF);
}

TEST(RadioConfigPayloadFeatures, AckPayloadsOffLeavesTheRest) {
  RadioConfig c;
  c.set_ack_payloads(true);
  // Auto-ack has to be set after ack payloads go on, or the 0xFF written there would replace 0x05.
  c.set_auto_ack(0x05);
  c.set_ack_payloads(false);
  EXPECT_FALSE(c.ack_payloads());
  EXPECT_TRUE(c.dynamic_payloads());
  EXPECT_EQ(c.auto_ack(), 0x05);
}

// The coupling runs one way: this switch neither enables ack payloads nor touches auto-ack.
TEST(RadioConfigPayloadFeatures, DynamicPayloadsOnAloneLeavesAckPayloadsOff) {
  RadioConfig c;
  c.set_dynamic_payloads(true);
  EXPECT_EQ(c.feature_bits, 0x04);
  EXPECT_EQ(c.auto_ack(), 0x3F);
}

// ---------------------------------------------------------------------------
// Pipes

TEST(RadioConfigPipes, PipeNumbersPastSevenAddressNoSlot) {
  RadioConfig c;
  // With each bit set, a wrapped pipe number would show: taken modulo 8, pipe 8 would hit the bit
  // of pipe 0 and 255 that of pipe 7.
  c.open_pipes = 0xFF;
  EXPECT_TRUE(c.is_rx_pipe_enabled(7));
  EXPECT_FALSE(c.is_rx_pipe_enabled(8));
  EXPECT_FALSE(c.is_rx_pipe_enabled(255));

  const auto before = raw(c);
  c.close_rx_pipe(8);
  c.close_rx_pipe(255);
  EXPECT_EQ(raw(c), before);
}

TEST(RadioConfigPipes, CloseClearsOnlyItsBitAndKeepsTheAddress) {
  RadioConfig c;
  c.open_pipes = 0xFF;
  // Clears bit 1, so 0xFF becomes 0xFD; closing pipe 7 then clears 0x80 and leaves 0x7D. Addresses
  // stay stored.
  c.close_rx_pipe(1);
  EXPECT_EQ(c.open_pipes, 0xFD);
  c.close_rx_pipe(7);
  EXPECT_EQ(c.open_pipes, 0x7D);
  EXPECT_EQ(c.rx_address(1), (Address{0xC2, 0xC2, 0xC2, 0xC2, 0xC2}));
  EXPECT_EQ(c.rx_address(7), (Address{0xC8, 0xC2, 0xC2, 0xC2, 0xC2}));
}

// ---------------------------------------------------------------------------
// Address writes

TEST(RadioConfigAddresses, SetRxAddressStoresAndOpensThePipe) {
  // Pipes 0 and 1 take up to five bytes and keep their old tail when given fewer, while pipes 2 to
  // 7 take the first byte and drop the rest. The open column is the default 0x02 plus the pipe's
  // own bit, so pipe 6 gives 0x42.
  const struct {
    std::uint8_t pipe;
    Bytes in;
    Address read;
    std::uint8_t open;
  } cases[] = {
      {0, {0x01, 0x02}, {0x01, 0x02, 0xE7, 0xE7, 0xE7}, 0x03},
      {0, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5}, 0x03},
      {1, {0x11, 0x22, 0x33, 0x44, 0x55}, {0x11, 0x22, 0x33, 0x44, 0x55}, 0x02},
      {1, {0x11}, {0x11, 0xC2, 0xC2, 0xC2, 0xC2}, 0x02},
      {2, {0xAA, 0xBB}, {0xAA, 0xC2, 0xC2, 0xC2, 0xC2}, 0x06},
      {6, {0x99}, {0x99, 0xC2, 0xC2, 0xC2, 0xC2}, 0x42},
      {7, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, {0x10, 0xC2, 0xC2, 0xC2, 0xC2}, 0x82},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "pipe " << int{tc.pipe} << ", " << tc.in.size() << " bytes");
    RadioConfig c;
    c.set_rx_address(tc.pipe, tc.in);
    EXPECT_EQ(c.open_pipes, tc.open);
    EXPECT_EQ(c.rx_address(tc.pipe), tc.read);

    // Raw fields are compared with a fresh record here, because a read of pipes 2 to 7 mixes in
    // pipe 1 and could not tell which field was overwritten.
    const RadioConfig fresh;
    EXPECT_EQ(c.tx_addr, fresh.tx_addr);
    if (tc.pipe != 0) {
      EXPECT_EQ(c.rx_addr_p0, fresh.rx_addr_p0);
    }
    if (tc.pipe != 1) {
      EXPECT_EQ(c.rx_addr_p1, fresh.rx_addr_p1);
    }
    // The low bytes start at pipe 2, hence the offset of two in the index.
    for (std::uint8_t p = 2; p < 8; ++p) {
      if (p != tc.pipe) {
        EXPECT_EQ(c.pipe_lsbs[p - 2], fresh.pipe_lsbs[p - 2]) << "pipe " << int{p};
      }
    }
  }
}

// Empty input does not even open the pipe: pipe 3 stays closed. Comparing the full record also
// shows that pipe 8 and pipe 255 write into no neighbouring field.
TEST(RadioConfigAddresses, SetRxAddressIgnoresEmptyInputAndPipesPastSeven) {
  const struct {
    std::uint8_t pipe;
    Bytes in;
  } cases[] = {{3, {}}, {0, {}}, {8, {0x01}}, {255, {1, 2, 3, 4, 5}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "pipe " << int{tc.pipe} << ", " << tc.in.size() << " bytes");
    RadioConfig c;
    const auto before = raw(c);
    c.set_rx_address(tc.pipe, tc.in);
    EXPECT_EQ(raw(c), before);
  }
}

// The upper bytes are looked up at read time, so a change to pipe 1 shows in pipes written before
// it. The 0xBB given to pipe 2 is dropped and must not leak into pipe 1.
TEST(RadioConfigAddresses, PipeOneSuppliesUpperBytesOfPipesTwoToSeven) {
  RadioConfig c;
  const std::uint8_t p2[] = {0xAA, 0xBB};
  const std::uint8_t p1[] = {0x11, 0x22, 0x33, 0x44, 0x55};
  c.set_rx_address(2, p2);
  EXPECT_EQ(c.rx_address(1), (Address{0xC2, 0xC2, 0xC2, 0xC2, 0xC2}));
  c.set_rx_address(1, p1);
  EXPECT_EQ(c.rx_address(2), (Address{0xAA, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(c.rx_address(7), (Address{0xC8, 0x22, 0x33, 0x44, 0x55}));
}

TEST(RadioConfigAddresses, SetTxAddressOverwritesAPrefixOnly) {
  const struct {
    Bytes in;
    Address tx;
  } cases[] = {
      {{}, {0xE7, 0xE7, 0xE7, 0xE7, 0xE7}},
      {{0xAA, 0xBB}, {0xAA, 0xBB, 0xE7, 0xE7, 0xE7}},
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.in.size() << " bytes");
    RadioConfig c;
    // Setting the transmit address must not open a pipe, in contrast to set_rx_address.
    const auto open = c.open_pipes;
    c.set_tx_address(tc.in);
    EXPECT_EQ(c.tx_address(), tc.tx);
    EXPECT_EQ(c.rx_address(0), (Address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
    EXPECT_EQ(c.open_pipes, open);
  }
}

TEST(RadioConfigAddresses, PipeZeroAndTransmitAreIndependent) {
  RadioConfig c;
  const std::uint8_t a[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  c.set_rx_address(0, a);
  EXPECT_EQ(c.tx_address(), (Address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7}));
}

// ---------------------------------------------------------------------------
// Address reads and the scratch area they share

TEST(RadioConfigAddressReads, PipePastSevenReusesFirstByteOfPreviousRead) {
  // A read past pipe 7 fills bytes 1 to 4 of the scratch area from pipe 1 and leaves byte 0 as the
  // last read left it. It is 00 in a new record and C4 once pipe 3 has been read.
  RadioConfig c;
  EXPECT_EQ(c.rx_address(9), (Address{0x00, 0xC2, 0xC2, 0xC2, 0xC2}));
  EXPECT_EQ(c.rx_address(3), (Address{0xC4, 0xC2, 0xC2, 0xC2, 0xC2}));
  EXPECT_EQ(c.rx_address(9), (Address{0xC4, 0xC2, 0xC2, 0xC2, 0xC2}));
}

// The steps share one record and must run in this order. After the transmit read leaves 0x10 in
// byte 0, pipe 8 reads 10 31 32 33 34; after pipe 0 leaves 0x20, pipe 255 reads 20 31 32 33 34.
TEST(RadioConfigAddressReads, EveryReadFeedsTheNextOutOfRangeRead) {
  RadioConfig c;
  const std::uint8_t tx[] = {0x10, 0x11, 0x12, 0x13, 0x14};
  const std::uint8_t p0[] = {0x20, 0x21, 0x22, 0x23, 0x24};
  const std::uint8_t p1[] = {0x30, 0x31, 0x32, 0x33, 0x34};
  c.set_tx_address(tx);
  c.set_rx_address(0, p0);
  c.set_rx_address(1, p1);

  // Negative, so it cannot clash with a pipe number; that is why the steps hold an int.
  constexpr int kTx = -1;
  const struct {
    int what;
    Address read;
  } steps[] = {
      {9, {0x00, 0x31, 0x32, 0x33, 0x34}},   {3, {0xC4, 0x31, 0x32, 0x33, 0x34}},
      {9, {0xC4, 0x31, 0x32, 0x33, 0x34}},   {kTx, {0x10, 0x11, 0x12, 0x13, 0x14}},
      {8, {0x10, 0x31, 0x32, 0x33, 0x34}},   {0, {0x20, 0x21, 0x22, 0x23, 0x24}},
      {255, {0x20, 0x31, 0x32, 0x33, 0x34}}, {1, {0x30, 0x31, 0x32, 0x33, 0x34}},
      {200, {0x30, 0x31, 0x32, 0x33, 0x34}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what == kTx ? std::string("tx") : "pipe " + std::to_string(step.what));
    const Address got = step.what == kTx ? c.tx_address() : c.rx_address(static_cast<std::uint8_t>(step.what));
    EXPECT_EQ(got, step.read);
    EXPECT_EQ(c.address_scratch, step.read);
  }
}

TEST(RadioConfigAddressReads, ReadsChangeNothingButTheScratchArea) {
  RadioConfig c;
  c.open_pipes = 0xA5;
  RadioConfig before = c;
  c.rx_address(0);
  c.rx_address(4);
  c.rx_address(12);
  c.tx_address();
  // Carrying the scratch bytes over cancels the one permitted difference, so the raw comparison
  // covers the rest of the record.
  before.address_scratch = c.address_scratch;
  EXPECT_EQ(raw(c), raw(before));
}

// ---------------------------------------------------------------------------
// BLE profile

TEST(BleConfig, FieldsMatchTheProfileByteForByte) {
  // The profile uses four-byte addresses, so the fifth bytes keep their defaults, E7 and C2. The
  // 0x87 is rf_setup: width code 2 << 6 = 0x80 plus 0x07 for 1 Mbps, full power and LNA on.
  const std::array<std::uint8_t, 34> expected{
      0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,  // pipe_lsbs
      0x71, 0x91, 0x7D, 0x6B, 0xE7,        // tx_addr
      0xE7, 0xE7, 0xE7, 0xE7, 0xE7,        // rx_addr_p0
      0x71, 0x91, 0x7D, 0x6B, 0xC2,        // rx_addr_p1
      0x02, 0x00, 0x00, 0x87, 0x00, 0x02, 0x20, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00,  // address_scratch
  };
  EXPECT_EQ(raw(ble_config()), expected);
}

// BLE sends the lowest bit of each byte first, so the bytes are stored with their bits reversed.
// The top byte 0x8E is 10001110, reversed 01110001, which is the 0x71 expected in element 0.
TEST(BleConfig, AccessAddressIsTheAdvertisingOneInAirOrder) {
  constexpr std::uint32_t kAdvertisingAccessAddress = 0x8E89BED6;
  const RadioConfig c = ble_config();
  for (int i = 0; i < 4; ++i) {
    // The shift runs 24, 16, 8, 0, taking the most significant byte first.
    const auto byte = static_cast<std::uint8_t>(kAdvertisingAccessAddress >> (24 - 8 * i));
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (byte & (1 << bit)) reversed = static_cast<std::uint8_t>(reversed | (0x80 >> bit));
    }
    EXPECT_EQ(c.tx_addr[static_cast<std::size_t>(i)], reversed) << "element " << i;
    EXPECT_EQ(c.rx_addr_p1[static_cast<std::size_t>(i)], reversed) << "element " << i;
  }
  EXPECT_EQ(c.address_length(), 4);
}

}  // namespace
