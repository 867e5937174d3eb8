/*
 * Checks the translation between the radio record and its register bytes in both directions. Going
 * out, settings_of reads a RadioConfig into Settings, register_images encodes those with the power
 * and receive options, and configuration_writes turns them into an ordered list of transfers.
 * Coming back, settings_from_registers either yields Settings or refuses with a reason, and apply
 * writes Settings into a record in an order that withstands the record's couplings. Payload and
 * channel commands and the two status decoders are tested on their own at the end.
 */
#include "radio/registers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using vantri_node::radio::CrcLength;
using vantri_node::radio::DataRate;
using vantri_node::radio::FifoState;
using vantri_node::radio::PaLevel;
using vantri_node::radio::config::Address;
using vantri_node::radio::config::ble_config;
using vantri_node::radio::config::RadioConfig;
using namespace vantri_node::radio::registers;

using Bytes = std::vector<std::uint8_t>;
using Images = std::map<std::string, Bytes>;

// Copies the bytes into a vector, since std::span has no == and the copy does not depend on the
// source staying alive.
Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Keys the values by register name, so a failed comparison prints which register differs instead
// of a position.
Images by_name(const RegisterImages& images) {
  Images out;
  for (const auto& v : register_values(images)) out[v.name] = bytes_of(v.bytes);
  return out;
}

// The image keeps the number of bytes it was given, which lets the tests build addresses that
// disagree with SETUP_AW.
AddressImage address(const Bytes& b) {
  AddressImage a;
  a.assign(b);
  return a;
}

// Taking the record by value allows a temporary such as ble_config() and keeps changes to the
// scratch area in the copy.
RegisterImages images_of(RadioConfig cfg, Options options = {}) {
  return register_images(settings_of(cfg), options);
}

// ---------------------------------------------------------------------------
// The map: each row changes one setting of the default record and names every
// register that must change; all other registers must keep their defaults.

TEST(RegisterMap, OneRowPerField) {
  // Expected bytes follow from the default ones: CONFIG starts at 0x0C, so masking RX_DR gives
  // 0x0C | 0x40 = 0x4C, and RF_SETUP starts at 0x07, so 2 Mbps gives 0x0F. A narrower width
  // changes four registers at once, because the three full addresses are cut to match SETUP_AW.
  // The single dynamic payloads flag sets six DYNPD bits, 0x3F.
  const struct {
    const char* field;
    // Edits a fresh default Settings. The PWR_UP and PRIM_RX rows leave it empty because those two
    // bits come from the options.
    std::function<void(Settings&)> change;
    Options options;
    // An empty map means the images must equal the defaults. That is the case for a payload length
    // of 200, which is capped to 32, the default value.
    Images changed;
  } rows[] = {
      {"CONFIG MASK_RX_DR", [](Settings& s) { s.rx_dr = false; }, {}, {{"CONFIG", {0x4C}}}},
      {"CONFIG MASK_TX_DS", [](Settings& s) { s.tx_ds = false; }, {}, {{"CONFIG", {0x2C}}}},
      {"CONFIG MASK_MAX_RT", [](Settings& s) { s.tx_df = false; }, {}, {{"CONFIG", {0x1C}}}},
      {"CONFIG CRCO", [](Settings& s) { s.crc_length = CrcLength::Bit8; }, {}, {{"CONFIG", {0x08}}}},
      {"CONFIG EN_CRC", [](Settings& s) { s.crc_length = CrcLength::Disabled; }, {}, {{"CONFIG", {0x00}}}},
      {"CONFIG PWR_UP", [](Settings&) {}, {.power_up = true}, {{"CONFIG", {0x0E}}}},
      {"CONFIG PRIM_RX", [](Settings&) {}, {.primary_rx = true}, {{"CONFIG", {0x0D}}}},
      {"EN_AA", [](Settings& s) { s.auto_ack = 0x05; }, {}, {{"EN_AA", {0x05}}}},
      {"EN_AA bits 7-6 not written", [](Settings& s) { s.auto_ack = 0xC1; }, {}, {{"EN_AA", {0x01}}}},
      {"EN_RXADDR pipe 5", [](Settings& s) { s.pipe_enabled[5] = true; }, {}, {{"EN_RXADDR", {0x22}}}},
      {"EN_RXADDR pipe 1", [](Settings& s) { s.pipe_enabled[1] = false; }, {}, {{"EN_RXADDR", {0x00}}}},
      {"SETUP_AW 3 bytes",
       [](Settings& s) { s.address_length = 3; },
       {},
       {{"SETUP_AW", {0x01}},
        {"RX_ADDR_P0", {0xE7, 0xE7, 0xE7}},
        {"RX_ADDR_P1", {0xC2, 0xC2, 0xC2}},
        {"TX_ADDR", {0xE7, 0xE7, 0xE7}}}},
      {"SETUP_AW 2 bytes",
       [](Settings& s) { s.address_length = 2; },
       {},
       {{"SETUP_AW", {0x00}}, {"RX_ADDR_P0", {0xE7, 0xE7}}, {"RX_ADDR_P1", {0xC2, 0xC2}}, {"TX_ADDR", {0xE7, 0xE7}}}},
      {"SETUP_RETR ARD", [](Settings& s) { s.auto_retry_delay = 0xA; }, {}, {{"SETUP_RETR", {0xAF}}}},
      {"SETUP_RETR ARC", [](Settings& s) { s.auto_retry_count = 3; }, {}, {{"SETUP_RETR", {0x53}}}},
      {"RF_CH", [](Settings& s) { s.channel = 125; }, {}, {{"RF_CH", {0x7D}}}},
      {"RF_CH clamped", [](Settings& s) { s.channel = 200; }, {}, {{"RF_CH", {0x7D}}}},
      {"RF_SETUP RF_DR_HIGH", [](Settings& s) { s.data_rate = DataRate::Mbps2; }, {}, {{"RF_SETUP", {0x0F}}}},
      {"RF_SETUP RF_DR_LOW", [](Settings& s) { s.data_rate = DataRate::Kbps250; }, {}, {{"RF_SETUP", {0x27}}}},
      {"RF_SETUP RF_PWR", [](Settings& s) { s.pa_level = PaLevel::Low; }, {}, {{"RF_SETUP", {0x03}}}},
      {"RF_SETUP LNA", [](Settings& s) { s.lna_enable = false; }, {}, {{"RF_SETUP", {0x06}}}},
      {"RX_ADDR_P0",
       [](Settings& s) { s.rx_address[0] = {1, 2, 3, 4, 5}; },
       {},
       {{"RX_ADDR_P0", {1, 2, 3, 4, 5}}}},
      {"RX_ADDR_P1",
       [](Settings& s) { s.rx_address[1] = {1, 2, 3, 4, 5}; },
       {},
       {{"RX_ADDR_P1", {1, 2, 3, 4, 5}}}},
      {"RX_ADDR_P2", [](Settings& s) { s.rx_address[2][0] = 0x92; }, {}, {{"RX_ADDR_P2", {0x92}}}},
      {"RX_ADDR_P3", [](Settings& s) { s.rx_address[3][0] = 0x93; }, {}, {{"RX_ADDR_P3", {0x93}}}},
      {"RX_ADDR_P4", [](Settings& s) { s.rx_address[4][0] = 0x94; }, {}, {{"RX_ADDR_P4", {0x94}}}},
      {"RX_ADDR_P5", [](Settings& s) { s.rx_address[5][0] = 0x95; }, {}, {{"RX_ADDR_P5", {0x95}}}},
      {"TX_ADDR", [](Settings& s) { s.tx_address = {9, 8, 7, 6, 5}; }, {}, {{"TX_ADDR", {9, 8, 7, 6, 5}}}},
      {"RX_PW_Px",
       [](Settings& s) { s.payload_length = 17; },
       {},
       {{"RX_PW_P0", {17}}, {"RX_PW_P1", {17}}, {"RX_PW_P2", {17}},
        {"RX_PW_P3", {17}}, {"RX_PW_P4", {17}}, {"RX_PW_P5", {17}}}},
      {"RX_PW_Px capped at 32",
       [](Settings& s) { s.payload_length = 200; },
       {},
       {}},
      {"RX_PW_Px unused",
       [](Settings& s) { s.payload_length = 0; },
       {},
       {{"RX_PW_P0", {0}}, {"RX_PW_P1", {0}}, {"RX_PW_P2", {0}},
        {"RX_PW_P3", {0}}, {"RX_PW_P4", {0}}, {"RX_PW_P5", {0}}}},
      {"DYNPD and FEATURE EN_DPL",
       [](Settings& s) { s.dynamic_payloads = true; },
       {},
       {{"DYNPD", {0x3F}}, {"FEATURE", {0x04}}}},
      {"FEATURE EN_ACK_PAY",
       [](Settings& s) { s.dynamic_payloads = s.ack_payloads = true; },
       {},
       {{"DYNPD", {0x3F}}, {"FEATURE", {0x06}}}},
      {"FEATURE EN_DYN_ACK", [](Settings& s) { s.ask_no_ack = true; }, {}, {{"FEATURE", {0x01}}}},
  };
  const Images defaults = by_name(register_images(Settings{}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    Settings s;
    row.change(s);
    Images expected = defaults;
    for (const auto& [name, value] : row.changed) {
      // Guards against a mistyped name, which operator[] would otherwise add to the expected map
      // as a register of its own.
      ASSERT_TRUE(expected.count(name)) << name;
      expected[name] = value;
    }
    EXPECT_EQ(by_name(register_images(s, row.options)), expected);
  }
}

// Fixes the order in which registers are walked, which configuration_writes follows too, and
// checks that the slots used for filling images refer to the same registers.
TEST(RegisterMap, WalkIsInAddressOrderWithNames) {
  const RegisterImages images = register_images(Settings{});
  const auto values = register_values(images);
  const char* const names[] = {"CONFIG",     "EN_AA",      "EN_RXADDR",  "SETUP_AW",   "SETUP_RETR", "RF_CH",
                               "RF_SETUP",   "RX_ADDR_P0", "RX_ADDR_P1", "RX_ADDR_P2", "RX_ADDR_P3", "RX_ADDR_P4",
                               "RX_ADDR_P5", "TX_ADDR",    "RX_PW_P0",   "RX_PW_P1",   "RX_PW_P2",   "RX_PW_P3",
                               "RX_PW_P4",   "RX_PW_P5",   "DYNPD",      "FEATURE"};
  ASSERT_EQ(values.size(), std::size(names));
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_STREQ(values[i].name, names[i]);
    if (i > 0) {
      // Strictly rising addresses also rule out a register that appears twice.
      EXPECT_LT(address_of(values[i - 1].reg), address_of(values[i].reg)) << names[i];
    }
  }
  // The binding fills images through the slots; they must land where the walk reads.
  RegisterImages filled;
  for (const auto& slot : register_slots(filled)) {
    // Comparing the two null checks with != demands exactly one non-null pointer: a slot is either
    // a single byte or an address. The branch below relies on it when it writes through the byte
    // pointer.
    ASSERT_NE(slot.byte == nullptr, slot.address == nullptr) << slot.name;
    // Slots are matched to values by register, so this part does not depend on both lists having
    // the same order.
    const auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.reg == slot.reg; });
    if (slot.address) {
      slot.address->assign(it->bytes);
    } else {
      *slot.byte = it->bytes[0];
    }
  }
  // The target began empty, so a slot missing from the list or wired to the wrong member shows up
  // here.
  EXPECT_EQ(filled, images);
}

// The name table reaches further than the walk: FIFO_STATUS and RPD have names but are not among
// the registers written.
TEST(RegisterMap, NamesCoverTheWholeMap) {
  EXPECT_STREQ(name_of(Register::FIFO_STATUS), "FIFO_STATUS");
  EXPECT_STREQ(name_of(Register::RPD), "RPD");
  EXPECT_STREQ(name_of(static_cast<Register>(0x18)), "");
  for (std::size_t i = 1; i < kRegisterNames.size(); ++i) {
    EXPECT_LT(address_of(kRegisterNames[i - 1].reg), address_of(kRegisterNames[i].reg));
  }
}

// ---------------------------------------------------------------------------
// Known answers

TEST(RegisterImagesKnown, DefaultRecord) {
  RadioConfig cfg;
  // Settings{} and a default RadioConfig define their defaults separately. They have to agree,
  // because many tests here start from Settings{} and treat it as the default record.
  EXPECT_EQ(settings_of(cfg), Settings{});
  RegisterImages e;
  e.config = 0x0C;
  e.en_aa = 0x3F;
  e.en_rxaddr = 0x02;
  e.setup_aw = 0x03;
  // Delay 5 in the high four bits and count 15 in the low four.
  e.setup_retr = 0x5F;
  e.rf_ch = 0x4C;
  // The record's own rf_setup byte is 0xC7, but its top two bits hold the address width. That part
  // goes to SETUP_AW as 0x03, and 0x07 is left for this register.
  e.rf_setup = 0x07;
  e.rx_addr_p0 = address({0xE7, 0xE7, 0xE7, 0xE7, 0xE7});
  e.rx_addr_p1 = address({0xC2, 0xC2, 0xC2, 0xC2, 0xC2});
  e.rx_addr_p2 = 0xC3;
  e.rx_addr_p3 = 0xC4;
  e.rx_addr_p4 = 0xC5;
  e.rx_addr_p5 = 0xC6;
  e.tx_addr = address({0xE7, 0xE7, 0xE7, 0xE7, 0xE7});
  e.rx_pw_p0 = e.rx_pw_p1 = e.rx_pw_p2 = e.rx_pw_p3 = e.rx_pw_p4 = e.rx_pw_p5 = 0x20;
  e.dynpd = 0x00;
  e.feature = 0x00;
  EXPECT_EQ(images_of(cfg), e);
}

// CONFIG is just the power bit, 0x02, as the profile has CRC off and no interrupt masked. With a
// width of four, the fifth bytes stored in the record, E7 and C2, do not reach the address
// registers.
TEST(RegisterImagesKnown, BleProfilePoweredUp) {
  const Images got = by_name(images_of(ble_config(), {.power_up = true}));
  const Images expected = {
      {"CONFIG", {0x02}},     {"EN_AA", {0x00}},      {"EN_RXADDR", {0x02}},
      {"SETUP_AW", {0x02}},   {"SETUP_RETR", {0x00}}, {"RF_CH", {0x02}},
      {"RF_SETUP", {0x07}},   {"RX_ADDR_P0", {0xE7, 0xE7, 0xE7, 0xE7}},
      {"RX_ADDR_P1", {0x71, 0x91, 0x7D, 0x6B}},       {"RX_ADDR_P2", {0xC3}},
      {"RX_ADDR_P3", {0xC4}}, {"RX_ADDR_P4", {0xC5}}, {"RX_ADDR_P5", {0xC6}},
      {"TX_ADDR", {0x71, 0x91, 0x7D, 0x6B}},          {"RX_PW_P0", {0x20}},
      {"RX_PW_P1", {0x20}},   {"RX_PW_P2", {0x20}},   {"RX_PW_P3", {0x20}},
      {"RX_PW_P4", {0x20}},   {"RX_PW_P5", {0x20}},   {"DYNPD", {0x00}},
      {"FEATURE", {0x00}},
  };
  EXPECT_EQ(got, expected);
}

TEST(ConfigurationWrites, BleProfilePoweredUp) {
  RadioConfig cfg = ble_config();
  const auto writes = configuration_writes(settings_of(cfg), {.power_up = true});
  // The first byte of each write is 0x20 plus the register address, so RX_ADDR_P0 at 0x0A becomes
  // 0x2A. The 22 registers go out in address order, then CONFIG a second time, making 23 writes.
  // Moving the final CONFIG earlier would power the radio up before the remaining settings are in
  // place.
  const std::vector<Bytes> expected = {
      {0x20, 0x00},  // CONFIG, powered down while the rest is written
      {0x21, 0x00},
      {0x22, 0x02},
      {0x23, 0x02},
      {0x24, 0x00},
      {0x25, 0x02},
      {0x26, 0x07},
      {0x2A, 0xE7, 0xE7, 0xE7, 0xE7},
      {0x2B, 0x71, 0x91, 0x7D, 0x6B},
      {0x2C, 0xC3},
      {0x2D, 0xC4},
      {0x2E, 0xC5},
      {0x2F, 0xC6},
      {0x30, 0x71, 0x91, 0x7D, 0x6B},
      {0x31, 0x20},
      {0x32, 0x20},
      {0x33, 0x20},
      {0x34, 0x20},
      {0x35, 0x20},
      {0x36, 0x20},
      {0x3C, 0x00},
      {0x3D, 0x00},
      {0x20, 0x02},  // CONFIG as asked
  };
  std::vector<Bytes> got;
  for (const auto& t : writes) got.push_back(bytes_of(t.view()));
  EXPECT_EQ(got, expected);
}

// The first CONFIG write withholds the power bit and nothing else. With RX_DR masked, 16-bit CRC
// and receive mode it is 0x40 | 0x0C | 0x01 = 0x4D, and the last write adds 0x02 to give 0x4F.
TEST(ConfigurationWrites, FirstWriteKeepsPrimaryRxAndMasks) {
  Settings s;
  s.rx_dr = false;
  const auto writes = configuration_writes(s, {.power_up = true, .primary_rx = true});
  EXPECT_EQ(bytes_of(writes.front().view()), (Bytes{0x20, 0x4D}));
  EXPECT_EQ(bytes_of(writes.back().view()), (Bytes{0x20, 0x4F}));
}

// ---------------------------------------------------------------------------
// apply and the record's couplings

TEST(Apply, SurvivesTheCouplings) {
  Settings s;
  s.dynamic_payloads = s.ack_payloads = true;
  s.auto_ack = 0x05;  // ack payloads would set 0xFF if applied after
  RadioConfig cfg;
  // Success is judged by reading the record back: settings_of must return what was applied,
  // including an auto-ack of 0x05 next to ack payloads.
  apply(s, cfg);
  EXPECT_EQ(settings_of(cfg), s);

  // Clearing dynamic payloads takes ack payloads with it; the other way round
  // must not turn them back on.
  s.dynamic_payloads = s.ack_payloads = false;
  // The same record is reused on purpose, so this call starts with both payload features on and
  // has to switch them off.
  apply(s, cfg);
  EXPECT_EQ(settings_of(cfg), s);

  // Every address is written, which opens its pipe; the closed ones are closed after.
  s.pipe_enabled = {true, false, false, true, false, false};
  // Pipe 1 is open in a default record and must end up closed, while pipes 0 and 3 must end up
  // open.
  apply(s, cfg);
  EXPECT_EQ(settings_of(cfg), s);
}

// Settings describe pipes 0 to 5, whereas the record has two more. A script may have set those up,
// so apply must neither close them nor replace their bytes.
TEST(Apply, LeavesPipesSixAndSevenAlone) {
  RadioConfig cfg;
  const std::uint8_t lsb = 0x99;
  cfg.set_rx_address(6, std::span(&lsb, 1));
  apply(Settings{}, cfg);
  EXPECT_TRUE(cfg.is_rx_pipe_enabled(6));
  EXPECT_FALSE(cfg.is_rx_pipe_enabled(7));
  // Byte 0 is the part pipe 6 stores itself; the other four come from pipe 1, which apply does
  // rewrite.
  EXPECT_EQ(cfg.rx_address(6)[0], 0x99);
}

// ---------------------------------------------------------------------------
// The way back

// A configuration as a script would make it: record operations in a random
// order, couplings included.
RadioConfig random_config(std::mt19937& rng) {
  // Draws from 0 up to and including hi. The distribution works on unsigned because the standard
  // does not permit it for 8-bit integer types.
  const auto u8 = [&](unsigned hi = 255) {
    return static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, hi)(rng));
  };
  RadioConfig cfg;
  const int steps = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int i = 0; i < steps; ++i) {
    // Draws 0 to 16, and both 15 and 16 land in the default branch, so transmit addresses are set
    // about twice as often as any other single step.
    switch (u8(16)) {
      case 0: cfg.set_channel(u8()); break;
      case 1: cfg.set_data_rate(static_cast<DataRate>(u8(2))); break;
      case 2: cfg.set_pa_level(static_cast<PaLevel>(u8(3))); break;
      case 3: cfg.set_lna_enable(u8(1)); break;
      case 4: cfg.set_crc_length(static_cast<CrcLength>(u8(2))); break;
      // Lengths from 0 to 7 go past both ends of the accepted range, 2 to 5, so clamped values
      // take part.
      case 5: cfg.set_address_length(u8(7)); break;
      case 6: cfg.set_auto_ack(u8()); break;
      case 7: cfg.set_auto_retries(u8(20), u8(20)); break;
      // Half the draws stay between 0 and 40, close to the limit of 32, and half span the whole
      // byte.
      case 8: cfg.set_payload_length(u8(1) ? u8(40) : u8()); break;
      case 9: cfg.set_dynamic_payloads(u8(1)); break;
      case 10: cfg.set_ack_payloads(u8(1)); break;
      case 11: cfg.set_ask_no_ack(u8(1)); break;
      case 12: cfg.set_rx_dr(u8(1)); cfg.set_tx_ds(u8(1)); cfg.set_tx_df(u8(1)); break;
      // Pipe 8 is drawn as well, which the record has to ignore.
      case 13: cfg.close_rx_pipe(u8(8)); break;
      case 14: {
        // Lengths run from 0 to 7, covering empty input, partial addresses and input longer than
        // five bytes. The parentheses matter: braces would make a vector holding one element.
        std::vector<std::uint8_t> a(u8(7));
        for (auto& b : a) b = u8();
        cfg.set_rx_address(u8(8), a);
        break;
      }
      default: {
        std::vector<std::uint8_t> a(u8(7));
        for (auto& b : a) b = u8();
        cfg.set_tx_address(a);
        break;
      }
    }
  }
  return cfg;
}

TEST(SettingsFromRegisters, RoundTripsSeededConfigurations) {
  // A fixed seed repeats the same sequence on each run with a given standard library, so the
  // configuration number in a failure message is enough to find the case again.
  std::mt19937 rng(20240613);
  for (int i = 0; i < 500; ++i) {
    SCOPED_TRACE("configuration " + std::to_string(i));
    RadioConfig cfg = random_config(rng);
    const Settings settings = settings_of(cfg);

    // apply reproduces every configuration a script can reach.
    RadioConfig copy;
    apply(settings, copy);
    ASSERT_EQ(settings_of(copy), settings);

    // The two lowest bits of i step through the four option combinations; i = 3, for instance,
    // sets both.
    const Options options{.power_up = (i & 1) != 0, .primary_rx = (i & 2) != 0};
    const RegisterImages images = register_images(settings, options);
    auto back = settings_from_registers(images);
    // Stops here on a refusal, because *back below is meaningful only when there is a value.
    ASSERT_TRUE(back) << back.refusal().reason;
    RadioConfig rebuilt;
    apply(*back, rebuilt);
    // Images are compared rather than settings, because encoding loses detail: a payload length of
    // 200 becomes 32, auto-ack bits 7 and 6 are dropped, and address bytes beyond the width are
    // cut. The rebuilt settings may therefore differ from the first ones and still have to encode
    // to the same registers. The options are passed again as Settings do not carry them.
    ASSERT_EQ(register_images(settings_of(rebuilt), options), images);
  }
}

// A consistent starting point that is accepted as it stands, so that a row's result comes from its
// own change.
RegisterImages default_images() { return register_images(Settings{}); }

// Rows that touch linked registers change them together: a new width needs three addresses of that
// length, the six payload widths must be equal, and DYNPD must match EN_DPL. The ack payloads row
// keeps EN_AA at 0x01, showing that the record's rule of raising auto-ack is not applied here.
TEST(SettingsFromRegisters, AcceptsWhatTheModelHolds) {
  const struct {
    const char* what;
    std::function<void(RegisterImages&)> change;
  } rows[] = {
      {"PWR_UP and PRIM_RX ignored", [](RegisterImages& r) { r.config = 0x0F; }},
      {"2-byte width",
       [](RegisterImages& r) {
         // Code 0 stands for a width of 2 bytes.
         r.setup_aw = 0;
         r.rx_addr_p0 = address({1, 2});
         r.rx_addr_p1 = address({3, 4});
         r.tx_addr = address({5, 6});
       }},
      {"pipes unused", [](RegisterImages& r) { r.rx_pw_p0 = r.rx_pw_p1 = r.rx_pw_p2 = r.rx_pw_p3 = r.rx_pw_p4 = r.rx_pw_p5 = 0; }},
      {"ack payloads", [](RegisterImages& r) { r.dynpd = 0x3F; r.feature = 0x07; r.en_aa = 0x01; }},
      {"250 kbps at the lowest power", [](RegisterImages& r) { r.rf_setup = 0x21; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RegisterImages images = default_images();
    row.change(images);
    auto back = settings_from_registers(images);
    ASSERT_TRUE(back) << back.refusal().reason;
    // Encoding without options writes both bits as 0, so they are cleared in the expected image
    // first: 0x0F becomes 0x0C.
    images.config = with_field<kPwrUp>(with_field<kPrimRx>(images.config, 0), 0);
    EXPECT_EQ(register_images(*back), images);
  }
}

// A width of three says nothing about bytes 3 and 4, which are filled from the defaults, E7 or C2.
// Pipe 3 has one byte of its own, 0x77, and takes the rest from pipe 1 as just decoded, giving 77
// 05 06 C2 C2.
TEST(SettingsFromRegisters, KeepsDefaultsBeyondTheWidth) {
  RegisterImages images = default_images();
  images.setup_aw = 0x01;
  images.rx_addr_p0 = address({1, 2, 3});
  images.rx_addr_p1 = address({4, 5, 6});
  images.rx_addr_p3 = 0x77;
  images.tx_addr = address({7, 8, 9});
  auto back = settings_from_registers(images);
  ASSERT_TRUE(back) << back.refusal().reason;
  EXPECT_EQ(back->rx_address[0], (Address{1, 2, 3, 0xE7, 0xE7}));
  EXPECT_EQ(back->rx_address[1], (Address{4, 5, 6, 0xC2, 0xC2}));
  EXPECT_EQ(back->rx_address[3], (Address{0x77, 5, 6, 0xC2, 0xC2}));
  EXPECT_EQ(back->tx_address, (Address{7, 8, 9, 0xE7, 0xE7}));
}

// A value is refused when Settings have no way to express it, since accepting it would lose bits
// without notice: a CONFIG of 8C could only be written back as 0C. This is stricter than the
// record's getters, which read CRCO alone as Bit16 and both rate bits as 1 Mbps.
TEST(SettingsFromRegisters, RefusesWhatTheModelCannotHold) {
  const struct {
    const char* what;
    std::function<void(RegisterImages&)> change;
    // The full text is compared, which also fixes the order of the checks. Shrinking the width
    // makes three addresses wrong, yet RX_ADDR_P0 is the one named. A width of 33 on pipe 2 is
    // reported as above 32 before it is compared with pipe 0, and DYNPD 01 as an invalid value
    // before its disagreement with FEATURE.
    const char* reason;
  } rows[] = {
      {"CONFIG reserved bit", [](RegisterImages& r) { r.config = 0x8C; }, "CONFIG 8C: reserved bit 7 set"},
      {"CRCO alone", [](RegisterImages& r) { r.config = 0x04; }, "CONFIG 04: CRCO set without EN_CRC"},
      {"EN_AA pipe 6", [](RegisterImages& r) { r.en_aa = 0x7F; }, "EN_AA 7F: reserved bits 7-6 set"},
      {"EN_RXADDR pipe 7", [](RegisterImages& r) { r.en_rxaddr = 0x82; }, "EN_RXADDR 82: reserved bits 7-6 set"},
      {"SETUP_AW", [](RegisterImages& r) { r.setup_aw = 0x04; }, "SETUP_AW 04: above 3"},
      {"RF_CH 126", [](RegisterImages& r) { r.rf_ch = 126; }, "RF_CH 7E: above 125"},
      {"RF_SETUP CONT_WAVE", [](RegisterImages& r) { r.rf_setup = 0x87; }, "RF_SETUP 87: bits 7, 6 or 4 set"},
      {"RF_SETUP PLL_LOCK", [](RegisterImages& r) { r.rf_setup = 0x17; }, "RF_SETUP 17: bits 7, 6 or 4 set"},
      {"RF_SETUP reserved rate", [](RegisterImages& r) { r.rf_setup = 0x2F; },
       "RF_SETUP 2F: RF_DR_LOW and RF_DR_HIGH both set"},
      {"RX_ADDR_P0 short", [](RegisterImages& r) { r.rx_addr_p0 = address({1, 2, 3, 4}); },
       "RX_ADDR_P0: 4 bytes, but SETUP_AW says 5"},
      {"RX_ADDR_P1 empty", [](RegisterImages& r) { r.rx_addr_p1 = address({}); },
       "RX_ADDR_P1: 0 bytes, but SETUP_AW says 5"},
      {"TX_ADDR long", [](RegisterImages& r) { r.tx_addr = address({1, 2, 3, 4, 5, 6}); },
       "TX_ADDR: 6 bytes, but SETUP_AW says 5"},
      {"width shrunk under the addresses", [](RegisterImages& r) { r.setup_aw = 0x02; },
       "RX_ADDR_P0: 5 bytes, but SETUP_AW says 4"},
      {"RX_PW above 32", [](RegisterImages& r) { r.rx_pw_p2 = 33; }, "RX_PW_P2 21: above 32"},
      {"RX_PW per pipe", [](RegisterImages& r) { r.rx_pw_p4 = 8; }, "RX_PW_P4 08: differs from RX_PW_P0"},
      {"DYNPD some pipes", [](RegisterImages& r) { r.dynpd = 0x01; }, "DYNPD 01: neither 00 nor 3F"},
      {"DYNPD all bits", [](RegisterImages& r) { r.dynpd = 0xFF; }, "DYNPD FF: neither 00 nor 3F"},
      {"DYNPD without EN_DPL", [](RegisterImages& r) { r.dynpd = 0x3F; },
       "DYNPD 3F: disagrees with EN_DPL clear in FEATURE"},
      {"EN_DPL without DYNPD", [](RegisterImages& r) { r.feature = 0x04; },
       "DYNPD 00: disagrees with EN_DPL set in FEATURE"},
      {"EN_ACK_PAY without EN_DPL", [](RegisterImages& r) { r.feature = 0x02; },
       "FEATURE 02: EN_ACK_PAY set without EN_DPL"},
      {"FEATURE reserved", [](RegisterImages& r) { r.feature = 0x08; }, "FEATURE 08: reserved bits 7-3 set"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RegisterImages images = default_images();
    row.change(images);
    auto back = settings_from_registers(images);
    // Has to come before refusal() is read, as there is a reason only when decoding failed.
    ASSERT_FALSE(back);
    EXPECT_EQ(back.refusal().reason, row.reason);
  }
}

// ---------------------------------------------------------------------------
// Commands

TEST(PayloadWrite, FramesOfOneToThirtyTwoBytes) {
  // The sizes sit on both edges of the accepted range: 1 and 32 pass, 0 and 33 do not.
  const struct {
    std::size_t size;
    bool no_ack;
    bool accepted;
  } rows[] = {{0, false, false}, {1, false, true}, {32, true, true}, {33, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    Bytes frame(row.size);
    // Counting from 1 makes the bytes distinct and non-zero, so a shifted or missing byte stands
    // out against the zeroed output.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i + 1);
    std::array<std::uint8_t, kMaxPayloadWrite + 1> out{};
    auto n = payload_write(frame, row.no_ack, out);
    ASSERT_EQ(static_cast<bool>(n), row.accepted);
    if (!n) {
      EXPECT_EQ(n.refusal().reason,
                "frame of " + std::to_string(row.size) + " bytes: a payload is 1 to 32 bytes");
      // A refused write has no length, so *n must not be read for it.
      continue;
    }
    Bytes expected{row.no_ack ? command::W_TX_PAYLOAD_NOACK : command::W_TX_PAYLOAD};
    expected.insert(expected.end(), frame.begin(), frame.end());
    // The returned length counts the command byte: a 32-byte frame yields 33.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), expected);
  }
}

// Four payload bytes and the command byte need five. The output must still be zero afterwards, so
// room has to be checked before the first byte is written.
TEST(PayloadWrite, RefusesAnOutputTooSmall) {
  const Bytes frame(4, 0xAA);
  std::array<std::uint8_t, 4> out{};
  auto n = payload_write(frame, false, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{}));
}

TEST(ChannelWrite, ClampsLikeTheRecord) {
  const struct {
    std::uint8_t in, out;
  } rows[] = {{0, 0}, {2, 2}, {125, 125}, {126, 125}, {255, 125}};
  for (const auto& row : rows) {
    // 0x25 is the write command 0x20 plus the address of RF_CH, 0x05. The limit is the same 125 as
    // in RadioConfig::set_channel, so a direct channel change and a full configuration agree.
    EXPECT_EQ(channel_write(row.in), (std::array<std::uint8_t, 2>{0x25, row.out})) << int{row.in};
  }
}

// ---------------------------------------------------------------------------
// Decoders

TEST(FifoState, TxAndRxBits) {
  // The transmit side uses bit 5 for full and bit 4 for empty, the receive side bits 1 and 0. In
  // 0x12, bit 4 makes transmit empty and bit 1 makes receive full. With neither bit set the state
  // is Occupied, and full wins when both are.
  const struct {
    std::uint8_t status;
    FifoState tx, rx;
  } rows[] = {
      {0x11, FifoState::Empty, FifoState::Empty},       // reset value
      {0x00, FifoState::Occupied, FifoState::Occupied},
      {0x22, FifoState::Full, FifoState::Full},
      {0x12, FifoState::Empty, FifoState::Full},
      {0x41, FifoState::Occupied, FifoState::Empty},    // TX_REUSE alone says nothing of the level
      {0x30, FifoState::Full, FifoState::Occupied},     // FULL and EMPTY both: Full
      {0xFF, FifoState::Full, FifoState::Full},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(int{row.status});
    // The second argument selects the side: true for transmit, false for receive.
    EXPECT_EQ(fifo_state(row.status, true), row.tx);
    EXPECT_EQ(fifo_state(row.status, false), row.rx);
  }
}

TEST(DecodeStatus, Fields) {
  // Bits 6, 5 and 4 fill the first three flags, bits 3 to 1 hold the pipe number and bit 0 is the
  // last flag. In 0x4A the pipe bits are 101, so pipe 5. Numbers 6 and 7 give no pipe, which is
  // why the field is optional: 0x40 really means pipe 0 and has to stay distinct from none.
  const struct {
    std::uint8_t status;
    Status decoded;
  } rows[] = {
      {0x0E, {false, false, false, std::nullopt, false}},  // reset value: RX FIFO empty
      {0x0C, {false, false, false, std::nullopt, false}},  // pipe 6: unused
      {0x40, {true, false, false, 0, false}},
      {0x4A, {true, false, false, 5, false}},
      {0x2F, {false, true, false, std::nullopt, true}},
      {0x13, {false, false, true, 1, true}},
      {0x7E, {true, true, true, std::nullopt, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(int{row.status});
    EXPECT_EQ(decode_status(row.status), row.decoded);
  }
}

}  // namespace
