/*
 * Checks building, framing, reading and parsing of BLE advertising PDUs from byte vectors alone,
 * with no radio. Fields go through write_pdu to a PDU, then write_radio_frame adds the CRC,
 * whitens for a channel and reverses the bits; read_radio_frame and parse_pdu undo this.
 * Correctness is pinned by fixed known answers and by slow bit-at-a-time models, since a round
 * trip alone would pass if both directions shared a mistake. Refusals are compared by their whole
 * text, so rewording a message in the library breaks tests here. The tests share only constants,
 * so their order does not matter.
 */
#include "ble/advertising.hpp"

#include "ble/services.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
namespace adv = vantri_node::fake_ble::advertising;
using adv::AdvertisementFields;
using adv::ServiceEntry;
using vantri_node::fake_ble::services::BatteryService;
using vantri_node::fake_ble::services::TemperatureService;
using vantri_node::fake_ble::services::UrlService;

using ByteVec = std::vector<std::uint8_t>;

// Copies into an owning vector, so that gtest can compare and print the bytes and the result does
// not depend on the buffer it came from.
ByteVec bytes_of(std::span<const std::uint8_t> b) { return ByteVec(b.begin(), b.end()); }

// An accepted outcome gives a fixed text instead of a refusal, so a test that expects a refusal
// fails with a readable difference.
template <class T>
std::string reason(const vantri_node::Outcome<T>& o) {
  return o ? std::string("(accepted)") : o.refusal().reason;
}

// The second known answer: random C0:FF:EE:00:00:01, flags 06, battery 87.
const ByteVec kBatteryPdu{0x42, 0x0E, 0x01, 0x00, 0x00, 0xEE, 0xFF, 0xC0,
                          0x02, 0x01, 0x06, 0x04, 0x16, 0x0F, 0x18, 0x57};
// 16 PDU bytes and 3 CRC bytes. The first one by hand: 0x42 XOR 0x8D, the first whitening byte of
// channel 37, is 0xCF, which is 0xF3 with its bits reversed.
const ByteVec kBatteryFrame37{0xF3, 0x3B, 0x6A, 0x85, 0xBC, 0x92, 0x99, 0x0E, 0xEE, 0x0C,
                              0xE8, 0x32, 0x01, 0x1E, 0x07, 0x2D, 0x2A, 0xC8, 0x55};

// A refusal is recorded as a failure but does not stop the test: the result is then empty, and the
// caller's comparison fails too.
ByteVec frame_of(const ByteVec& pdu, std::uint8_t channel) {
  ByteVec out(adv::kMaxFrameLength);
  const auto n = adv::write_radio_frame(pdu, channel, out);
  EXPECT_TRUE(n) << reason(n);
  out.resize(n ? *n : 0);
  return out;
}

// The array is as large as the longest PDU the reader may return, not the 29 bytes the writer
// makes; LongerThanTheFifo reads 257 bytes through it.
std::optional<ByteVec> read_frame(const ByteVec& frame, std::uint8_t channel) {
  std::array<std::uint8_t, adv::kMaxPduLength> pdu{};
  const auto n = adv::read_radio_frame(frame, channel, pdu);
  if (!n) return std::nullopt;
  return ByteVec(pdu.begin(), pdu.begin() + static_cast<std::ptrdiff_t>(*n));
}

// --- Link layer --------------------------------------------------------------

static_assert(adv::reverse_bits(0x01) == 0x80 && adv::reverse_bits(0x8E) == 0x71 && adv::reverse_bits(0xFF) == 0xFF);
// A 32-byte frame less 3 bytes of CRC, 2 of header and 6 of address leaves 21.
static_assert(adv::kMaxDataLength == 21);

// Bit-serial models written straight from the register descriptions, against
// which the table-driven code is checked at every length and channel.
std::array<std::uint8_t, 3> model_crc(const ByteVec& bytes, std::uint32_t init) {
  // Position i of the register is bit i; the polynomial's terms below x^24.
  std::uint32_t reg = init & 0xFFFFFF;
  // Bits enter in the order they are sent, least significant first. With no bytes the register
  // keeps init, so only the output order below is at work: 0x555555 comes out as AA AA AA.
  for (const std::uint8_t byte : bytes) {
    for (int i = 0; i < 8; ++i) {
      // The register's top bit has to be taken before the shift, which the mask then cuts to 24
      // bits.
      const std::uint32_t in = ((byte >> i) & 1u) ^ ((reg >> 23) & 1u);
      // 0x00065B has bits 10, 9, 6, 4, 3, 1 and 0 set: x^10 + x^9 + x^6 + x^4 + x^3 + x + 1. The
      // x^24 term is the bit that was shifted out.
      reg = ((reg << 1) & 0xFFFFFF) ^ (in ? 0x00065Bu : 0u);
    }
  }
  // Sent from position 23 down, each byte least significant bit first.
  std::array<std::uint8_t, 3> out{};
  // k = 0 puts position 23 into bit 0 of the first byte, k = 8 puts position 15 into bit 0 of the
  // second. A register of 0x800000 thus gives 01 00 00.
  for (int k = 0; k < 24; ++k) out[k / 8] |= static_cast<std::uint8_t>(((reg >> (23 - k)) & 1u) << (k % 8));
  return out;
}

// Takes its bytes by value, so the caller's data stays as it was. Whitening is an XOR with a
// stream that depends on the channel alone, so applying it twice gives the input back.
ByteVec model_whiten(ByteVec bytes, std::uint8_t channel) {
  std::array<int, 7> pos{};  // positions 0..6
  pos[0] = 1;
  // The channel's top bit goes to position 1 and its lowest to position 6. Channel 37, 100101 in
  // binary, fills positions 0 to 6 with 1, 1, 0, 0, 1, 0, 1. The fixed 1 in position 0 keeps the
  // register from being all zeros, which would whiten nothing.
  for (int i = 1; i <= 6; ++i) pos[i] = (channel >> (6 - i)) & 1;
  for (std::uint8_t& byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      // Kept aside because the shift overwrites position 6, while the feedback below still needs
      // the old value.
      const int out = pos[6];
      byte ^= static_cast<std::uint8_t>(out << bit);
      // Runs from the high end down, so each position copies its neighbour before that neighbour
      // changes; counting up would smear position 0 over all of them.
      for (int i = 6; i > 0; --i) pos[i] = pos[i - 1];
      pos[0] = out;
      // Must follow the shift: the feedback joins the value that has just arrived from position 3.
      pos[4] ^= out;
    }
  }
  return bytes;
}

// Repeatable filler: the same seed gives the same bytes, so a failing length can be run again. The
// 32-bit product wraps, which is defined for unsigned values.
ByteVec pattern(std::size_t n, std::uint32_t seed) {
  ByteVec v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after a few steps. Seed
    // 0 would give 0x3C first.
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return v;
}

// These constants do not come from the models below, so they also catch an error that the models
// and the library have in common.
TEST(AdvertisingLinkLayer, KnownAnswers) {
  // The header's second byte, 0x0E, counts the 14 bytes after it: 6 of address, 8 of data. The CRC
  // covers the header as well.
  const ByteVec nonconn{0x02, 0x0E, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                        0x02, 0x01, 0x06, 0x04, 0x16, 0xAA, 0xFE, 0x10};
  EXPECT_EQ(adv::crc24(nonconn), (std::array<std::uint8_t, 3>{0x42, 0x6D, 0xC1}));
  EXPECT_EQ(adv::crc24(kBatteryPdu), (std::array<std::uint8_t, 3>{0x12, 0xFA, 0x01}));
  EXPECT_EQ(frame_of(kBatteryPdu, 37), kBatteryFrame37);
  EXPECT_EQ(read_frame(kBatteryFrame37, 37), kBatteryPdu);
}

// Compares the library with the models over ten lengths, five CRC start values and all 40
// channels. Length 0 checks that the start value alone comes out right and that whitening copes
// with an empty span.
TEST(AdvertisingLinkLayer, CrcAndWhiteningMatchTheBitSerialModels) {
  // Lengths around the four-byte steps and past the whitening period of 127 bits.
  for (const std::size_t n : {0u, 1u, 3u, 4u, 5u, 16u, 29u, 127u, 128u, 300u}) {
    SCOPED_TRACE(n);
    const ByteVec data = pattern(n, static_cast<std::uint32_t>(n));
    // 0x000001 and 0x800000 set one end of the register each, so a start value loaded in reverse
    // is noticed; 0xFFFFFF and a zero-length input alone would not show it.
    for (const std::uint32_t init : {0x555555u, 0x000001u, 0x800000u, 0x123456u, 0xFFFFFFu}) {
      EXPECT_EQ(adv::crc24(data, init), model_crc(data, init)) << std::hex << init;
    }
    // whiten works in place, so each channel starts from a fresh copy of the data.
    for (std::uint8_t channel = 0; channel <= 39; ++channel) {
      ByteVec w = data;
      adv::whiten(w, channel);
      EXPECT_EQ(w, model_whiten(data, channel)) << int{channel};
    }
  }
}

TEST(AdvertisingLinkLayer, ChannelIndices) {
  // The truth tested is that of the outcome, not of the index, so channel 0 counts as accepted.
  for (const std::int32_t ok : {0, 37, 39}) EXPECT_TRUE(adv::whitening_channel(ok)) << ok;
  EXPECT_EQ(reason(adv::whitening_channel(40)), "channel index 40 is outside 0 to 39");
  EXPECT_EQ(reason(adv::whitening_channel(-1)), "channel index -1 is outside 0 to 39");

  for (const adv::Channel& c : adv::kChannels) {
    const auto got = adv::advertising_channel(c.index);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->radio_channel, c.radio_channel);
    // The transceiver's channel is MHz above 2400.
    EXPECT_EQ(c.frequency, 2400 + c.radio_channel);
  }
  EXPECT_EQ(adv::kChannels[0].frequency, 2402);
  EXPECT_EQ(adv::kChannels[2].frequency, 2480);
  // 37 + 256 is 293, which becomes 37 when cut to eight bits, so the range has to be checked
  // before the index is narrowed. 36 and 40 are the neighbours on either side; 0 is a valid
  // whitening channel but not an advertising one.
  for (const std::int32_t bad : {36, 40, 0, -37, 37 + 256}) {
    EXPECT_EQ(reason(adv::advertising_channel(bad)),
              "channel " + std::to_string(bad) + " is not an advertising channel: 37, 38 or 39");
  }
}

// --- Building ----------------------------------------------------------------

TEST(AdvertisingMacAddress, FromText) {
  // A MacAddress holds its bytes in the order they are read in text. The PDU carries them the
  // other way round: kBatteryPdu has 01 00 00 EE FF C0.
  const adv::MacAddress coffee{0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x01};
  for (const auto text : {"C0:FF:EE:00:00:01"sv, "c0:ff:ee:00:00:01"sv, "c0:Ff:eE:00:00:01"sv}) {
    const auto mac = adv::mac_from_text(text);
    ASSERT_TRUE(mac) << text;
    EXPECT_EQ(*mac, coffee);
  }
  // Several of these are 17 characters long like a good address, so a length check is not enough.
  // The leading blank, the plus sign and the group "0:001" are there because common number parsers
  // would accept them.
  for (const auto text : {""sv, "C0:FF:EE:00:00"sv, "C0:FF:EE:00:00:01:"sv, "C0:FF:EE:00:00:011"sv,
                          "C0-FF-EE-00-00-01"sv, "C0:FF:EE:00:00:0G"sv, " C0:FF:EE:00:00:1"sv,
                          "C0FFEE000001"sv, "C0:FF:EE:00:0:001"sv, "+0:FF:EE:00:00:01"sv}) {
    EXPECT_EQ(reason(adv::mac_from_text(text)),
              "macAddress \"" + std::string(text) + "\" is not of the form \"C0:FF:EE:00:00:01\"");
  }
}

// Bytes are taken in the same order as text, with no reversal, and the lengths on both sides of 6
// are refused.
TEST(AdvertisingMacAddress, FromBytes) {
  const ByteVec six{1, 2, 3, 4, 5, 6};
  const auto mac = adv::mac_from_bytes(six);
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, (adv::MacAddress{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(reason(adv::mac_from_bytes(ByteVec(5))), "macAddress of 5 bytes is not 6 bytes");
  EXPECT_EQ(reason(adv::mac_from_bytes(ByteVec(7))), "macAddress of 7 bytes is not 6 bytes");
}

// Reaches the known PDU from fields, which ties the service's own encoding to the builder: 87 is
// 0x57, the last byte. random_address is left at its default, which gives the 0x40 bit of the
// header.
TEST(AdvertisingBuilding, KnownAnswerPduAndFrameFromFields) {
  BatteryService battery;
  battery.set_data(87);
  const ServiceEntry services[] = {{battery.buffer(), false}};
  AdvertisementFields f;
  f.mac = *adv::mac_from_text("C0:FF:EE:00:00:01");
  f.flags = 0x06;
  f.services = services;

  // 29 bytes is the longest PDU that still leaves room for the CRC in a 32-byte frame.
  std::array<std::uint8_t, 29> pdu{};
  const auto n = adv::write_pdu(f, pdu);
  ASSERT_TRUE(n) << reason(n);
  EXPECT_EQ(bytes_of(std::span(pdu).first(*n)), kBatteryPdu);

  f.random_address = false;
  ASSERT_TRUE(adv::write_pdu(f, pdu));
  // Clearing random_address drops bit 0x40 and leaves the type: 0x42 becomes 0x02.
  EXPECT_EQ(pdu[0], 0x02);
}

// The writer fixes the order of the fields, and service entries follow in the order of their
// array. One entry may hold several structures. The sizes are 3 + 4 + 3 + 4 + 5 = 19, and -4 is
// written as its two's complement, 0xFC.
TEST(AdvertisingBuilding, DataInFieldOrder) {
  const ByteVec raw{0x02, 0xFF, 0x99, 0x01, 0x03};  // two complete structures
  const ByteVec service{0x03, 0x16, 0x34, 0x12};
  const ServiceEntry services[] = {{service, false}, {raw, true}};
  AdvertisementFields f;
  f.flags = 0x1A;
  f.short_name = "vt"sv;
  f.tx_power = -4;
  f.services = services;
  std::array<std::uint8_t, adv::kMaxDataLength> out{};
  const auto n = adv::write_advertising_data(f, out);
  ASSERT_TRUE(n) << reason(n);
  EXPECT_EQ(bytes_of(std::span(out).first(*n)),
            (ByteVec{0x02, 0x01, 0x1A, 0x03, 0x08, 'v', 't', 0x02, 0x0A, 0xFC,  //
                     0x03, 0x16, 0x34, 0x12, 0x02, 0xFF, 0x99, 0x01, 0x03}));
  EXPECT_EQ(*adv::advertising_data_length(f), 19u);
  // Fields that are not set take no bytes at all, not even an empty structure.
  EXPECT_EQ(*adv::advertising_data_length(AdvertisementFields{}), 0u);
}

// The fields are set in roughly the reverse of the order they are written in, to show that
// assignment order has no effect. UUIDs and the company go out low byte first, 0xFEAA as AA FE.
// The total is 3 + 6 + 3 + 5 + 4 = 21, exactly full.
TEST(AdvertisingBuilding, UuidListNamesAndManufacturerDataInTheirPlaces) {
  static const std::int32_t uuids[] = {0xFEAA, 0x180F};
  // An array cannot have zero elements, so the empty list is made further down by taking the first
  // 0 of this one.
  static const std::int32_t empty_list[] = {0};
  static const ByteVec maker{0xBE};
  const ByteVec service{0x03, 0x16, 0x34, 0x12};
  const ServiceEntry services[] = {{service, true}};
  AdvertisementFields f;
  f.services = services;
  f.manufacturer = adv::ManufacturerData{0x0A1B, maker};
  f.complete_name = "a"sv;
  f.service_uuids = std::span(uuids);
  f.flags = 0x06;
  std::array<std::uint8_t, adv::kMaxDataLength> out{};
  const auto n = adv::write_advertising_data(f, out);
  ASSERT_TRUE(n) << reason(n);
  EXPECT_EQ(bytes_of(std::span(out).first(*n)),
            (ByteVec{0x02, 0x01, 0x06, 0x05, 0x03, 0xAA, 0xFE, 0x0F, 0x18, 0x02, 0x09, 'a',  //
                     0x04, 0xFF, 0x1B, 0x0A, 0xBE, 0x03, 0x16, 0x34, 0x12}));
  // An empty list is a structure of its own; data may be empty.
  f = AdvertisementFields{};
  // A list that is set but empty differs from one that is not set: it is written as 01 03, a
  // structure with only its type. With the four bytes of manufacturer data, whose company is the
  // highest accepted, that makes 6.
  f.service_uuids = std::span(empty_list).first(0);
  f.manufacturer = adv::ManufacturerData{0xFFFF, {}};
  ASSERT_EQ(*adv::write_advertising_data(f, out), 6u);
  EXPECT_EQ(bytes_of(std::span(out).first(6)), (ByteVec{0x01, 0x03, 0x03, 0xFF, 0xFF, 0xFF}));
}

// The top two bits of the first byte choose the kind. Static and non-resolvable addresses have 46
// random bits, but a resolvable one is judged by the first three bytes only: 40:00:00:12:34:56 is
// refused for its zeros there, whatever follows.
TEST(AdvertisingBuilding, RandomAddressKinds) {
  struct Case {
    const char* mac;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"C0:FF:EE:00:00:01", nullptr},  // static
      {"7F:00:00:00:00:00", nullptr},  // resolvable: only prand's random bits count
      {"40:00:01:00:00:00", nullptr},
      {"00:00:00:00:00:01", nullptr},  // non-resolvable
      {"3F:FF:FF:FF:FF:FE", nullptr},
      {"80:00:00:00:00:01", "is random with the top bits 10, which are reserved"},
      {"BF:FF:FF:FF:FF:FF", "is random with the top bits 10, which are reserved"},
      {"C0:00:00:00:00:00", "is a random static address whose random part is all zeros"},
      {"FF:FF:FF:FF:FF:FF", "is a random static address whose random part is all ones"},
      {"40:00:00:12:34:56", "is a random resolvable private address whose random part is all zeros"},
      {"7F:FF:FF:00:00:00", "is a random resolvable private address whose random part is all ones"},
      {"00:00:00:00:00:00", "is a random non-resolvable private address whose random part is all zeros"},
      {"3F:FF:FF:FF:FF:FF", "is a random non-resolvable private address whose random part is all ones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    AdvertisementFields f;
    f.mac = *adv::mac_from_text(c.mac);
    std::array<std::uint8_t, 32> out{};
    // The check is called directly and through write_pdu, and both must agree on each address.
    const auto checked = adv::check_random_address(f.mac);
    const auto built = adv::write_pdu(f, out);
    EXPECT_EQ(bool(checked), c.refusal == nullptr);
    EXPECT_EQ(bool(built), c.refusal == nullptr);
    if (c.refusal) {
      // rfind with position 0 can match only at the start, so this tests a prefix; the text that
      // lists the kinds comes later in the same message.
      EXPECT_EQ(checked.refusal().reason.rfind(std::string("macAddress ") + c.mac + " " + c.refusal, 0), 0u)
          << checked.refusal().reason;
      EXPECT_NE(checked.refusal().reason.find("11 static, 01 resolvable private, 00 non-resolvable private"),
                std::string::npos);
      // The target began as zeros and must still be so: the address is judged before the first
      // byte is written.
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; }));
      // The same address is a public one's right.
      f.random_address = false;
      EXPECT_TRUE(adv::write_pdu(f, out));
    }
  }
}

// One reason serves both writers: write_pdu has to pass on the data writer's refusal unchanged.
struct RefusalCase {
  const char* name;
  AdvertisementFields fields;
  std::string reason;
};

TEST(AdvertisingBuilding, RefusesWithAReasonAndWritesNothing) {
  // The data is static because the lambdas that set the fields capture nothing and so could not
  // refer to local variables.
  static const ByteVec zero_length{0x02, 0x01, 0x06, 0x00};
  static const ByteVec past_end{0x02, 0x01, 0x06, 0x04, 0x16, 0x0F};
  static const ByteVec lone_length{0x01};
  // The first entry is empty, which is allowed. It makes the refusal name services[1], and the
  // byte position is counted from the start of that entry: 02 01 06 fills bytes 0 to 2, so the
  // zero is at 3.
  static const ServiceEntry zero_entry[] = {{{}, true}, {zero_length, true}};
  static const ServiceEntry past_entry[] = {{past_end, true}};
  static const ServiceEntry lone_entry[] = {{lone_length, true}};
  static const ByteVec name19(19, 'n');
  static const std::int32_t kUuids[] = {0xFEAA, 0x10000};
  // A public address keeps the rules for random ones out of the way, so that write_pdu can refuse
  // only because of the data.
  const auto with = [](auto set) {
    AdvertisementFields f;
    f.random_address = false;
    set(f);
    return f;
  };
  const RefusalCase cases[] = {
      {"flags below 0", with([](auto& f) { f.flags = -1; }), "flags -1 is outside 0 to 255"},
      {"flags above 255", with([](auto& f) { f.flags = 256; }), "flags 256 is outside 0 to 255"},
      {"txPower below -128", with([](auto& f) { f.tx_power = -129; }), "txPower -129 is outside -128 to 127"},
      {"txPower above 127", with([](auto& f) { f.tx_power = 128; }), "txPower 128 is outside -128 to 127"},
      {"a UUID above 16 bits", with([](auto& f) { f.service_uuids = std::span(kUuids); }),
       "serviceUuids[1] 65536 is outside 0 to 0xFFFF"},
      {"a company above 16 bits", with([](auto& f) { f.manufacturer = adv::ManufacturerData{-1, {}}; }),
       "manufacturerData.companyId -1 is outside 0 to 0xFFFF"},
      {"a length byte of 0", with([](auto& f) { f.services = zero_entry; }),
       "services[1] has an AD structure of length 0 at byte 3"},
      {"a structure past the end", with([](auto& f) { f.services = past_entry; }),
       "services[0] has an AD structure at byte 3 that runs past the end: its length byte is 4, 2 bytes follow"},
      {"a length byte with nothing after it", with([](auto& f) { f.services = lone_entry; }),
       "services[0] has an AD structure at byte 0 that runs past the end: its length byte is 1, 0 bytes follow"},
      {"one byte too many", with([](auto& f) {
         // 19 characters with their length and type bytes fill the 21 bytes; the flags add 3,
         // which gives the 24 in the reason.
         f.short_name = std::string_view(reinterpret_cast<const char*>(name19.data()), name19.size());
         f.flags = 0;
       }),
       "advertising data of 24 bytes does not fit: 21 fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Much larger than any PDU here, so the refusals cannot come from a short target. The fill is
    // not zero because a stray zero byte would otherwise go unnoticed.
    std::array<std::uint8_t, 64> out;
    out.fill(0xAA);
    EXPECT_EQ(reason(adv::write_advertising_data(c.fields, out)), c.reason);
    EXPECT_EQ(reason(adv::write_pdu(c.fields, out)), c.reason);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0xAA; }));
    // Data that is merely too long still has a length, for counting what is left.
    EXPECT_EQ(bool(adv::advertising_data_length(c.fields)), c.fields.short_name.has_value());
  }
}

// Separates two limits with different messages: data that can never fit a frame, and a target too
// small for data that would. Flags of 255 and a power of -128 are the ends of their ranges and are
// accepted as values: 21 + 3 + 3 = 27.
TEST(AdvertisingBuilding, LimitsAndShortTargets) {
  static const ByteVec name19(19, 'n');
  AdvertisementFields f;
  f.random_address = false;
  f.short_name = std::string_view(reinterpret_cast<const char*>(name19.data()), name19.size());
  f.flags = 255;
  f.tx_power = -128;
  std::array<std::uint8_t, 64> out;
  out.fill(0xAA);
  EXPECT_EQ(reason(adv::write_pdu(f, out)), "advertising data of 27 bytes does not fit: 21 fit");
  f.flags.reset();
  f.tx_power.reset();
  ASSERT_EQ(*adv::write_advertising_data(f, out), 21u);  // exactly full
  EXPECT_EQ(*adv::write_pdu(f, out), 29u);
  f.tx_power = 127;
  // The length is reported past the limit of 21 instead of being refused.
  EXPECT_EQ(*adv::advertising_data_length(f), 24u);

  f.tx_power.reset();
  // Filled again because the successful writes above replaced the pattern that the last check
  // relies on.
  out.fill(0xAA);
  EXPECT_EQ(reason(adv::write_advertising_data(f, std::span(out).first(20))),
            "target of 20 bytes is too short for advertising data of 21 bytes");
  EXPECT_EQ(reason(adv::write_pdu(f, std::span(out).first(28))),
            "target of 28 bytes is too short for a PDU of 29 bytes");
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0xAA; }));
}

// Each target or PDU is one byte off what fits: 30 + 3 = 33 against 32, and 18 against 16 + 3 =
// 19.
TEST(AdvertisingFraming, RefusesWhatDoesNotFitAndWritesNothing) {
  std::array<std::uint8_t, 40> out;
  out.fill(0xAA);
  EXPECT_EQ(reason(adv::write_radio_frame(ByteVec(30), 37, out)),
            "a PDU of 30 bytes makes a frame of 33 bytes: 32 fit");
  EXPECT_EQ(reason(adv::write_radio_frame(kBatteryPdu, 37, std::span(out).first(18))),
            "target of 18 bytes is too short for a frame of 19 bytes");
  EXPECT_EQ(reason(adv::write_radio_frame(kBatteryPdu, 40, out)), "channel index 40 is outside 0 to 39");
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0xAA; }));
  // The frame writer looks at length and channel, not at content: 29 zero bytes announce a length
  // of 0 and are framed all the same. This comes after the fill check because it writes to the
  // same array.
  EXPECT_EQ(*adv::write_radio_frame(ByteVec(29), 39, out), 32u);
}

// Source and target may start at the same address. The buffer must have room for the 3 CRC bytes
// behind the PDU.
TEST(AdvertisingFraming, InPlace) {
  std::array<std::uint8_t, 32> buffer{};
  std::copy(kBatteryPdu.begin(), kBatteryPdu.end(), buffer.begin());
  const auto n = adv::write_radio_frame(std::span(buffer).first(kBatteryPdu.size()), 37, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(bytes_of(std::span(buffer).first(*n)), kBatteryFrame37);
}

// --- Round trip --------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  AdvertisementFields fields;
  // Bytes of advertising data alone, without the 8 of header and address.
  std::size_t data_length;
  std::optional<std::string> short_name;
  std::optional<std::int8_t> tx_power;
  std::optional<std::uint8_t> battery;
  std::optional<double> temperature;
  std::optional<std::string> url;
};

// Sends each case through the whole path on all advertising channels and compares every parsed
// member, so that a value showing up in a member it was not meant for is caught as well.
TEST(AdvertisingRoundTrip, BuildFrameReadParseOnEachChannel) {
  static BatteryService battery;
  battery.set_data(87);
  static TemperatureService thermometer;
  thermometer.set_data(21.37);
  static UrlService url;
  ASSERT_TRUE(url.set_data("https://www.example.com/"));
  static const ServiceEntry battery_entry[] = {{battery.buffer(), false}};
  static const ServiceEntry thermometer_entry[] = {{thermometer.buffer(), false}};
  static const ServiceEntry url_entry[] = {{url.buffer(), false}};
  static const ByteVec raw{0x05, 0xFF, 0x59, 0x00, 0xBE, 0xEF};
  static const ServiceEntry raw_entry[] = {{raw, true}};
  static const ServiceEntry all_services[] = {{battery.buffer(), false}, {thermometer.buffer(), false}};
  const auto with = [](auto set) {
    AdvertisementFields f;
    f.mac = *adv::mac_from_text("C0:FF:EE:00:00:01");
    set(f);
    return f;
  };
  const RoundTripCase cases[] = {
      {"no data", with([](auto&) {}), 0, {}, {}, {}, {}, {}},
      {"flags and name", with([](auto& f) {
         f.flags = 6;
         f.short_name = "vantri"sv;
       }),
       11, "vantri", {}, {}, {}, {}},
      {"TX power", with([](auto& f) { f.tx_power = -20; }), 3, {}, -20, {}, {}, {}},
      {"battery", with([](auto& f) { f.services = battery_entry; }), 5, {}, {}, 87, {}, {}},
      // The nearest double to 2137 x 10^-2, not the single-precision reading.
      {"temperature", with([](auto& f) { f.services = thermometer_entry; }), 8, {}, {}, {}, 21.37, {}},
      {"URL", with([](auto& f) { f.services = url_entry; }), 15, {}, {}, {}, {},
       std::string(std::string_view(url.data()))},
      {"raw structures", with([](auto& f) { f.services = raw_entry; }), 6, {}, {}, {}, {}, {}},
      {"all 21 bytes", with([](auto& f) {
         // The name takes 5 bytes, the power 3, the battery 5 and the temperature 8, which makes
         // 21.
         f.short_name = "abc"sv;
         f.tx_power = 4;
         f.services = all_services;
       }),
       21, "abc", 4, 87, 21.37, {}},
  };
  for (const adv::Channel& channel : adv::kChannels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " on channel " << int{channel.index});
      std::array<std::uint8_t, 29> pdu_bytes{};
      const auto pdu_length = adv::write_pdu(c.fields, pdu_bytes);
      ASSERT_TRUE(pdu_length) << reason(pdu_length);
      ASSERT_EQ(*pdu_length, 8 + c.data_length);
      const ByteVec pdu = bytes_of(std::span(pdu_bytes).first(*pdu_length));
      ByteVec frame = frame_of(pdu, channel.index);
      EXPECT_EQ(frame.size(), pdu.size() + 3);
      // A receiver with a fixed payload length reads 32 bytes whatever was sent.
      frame.resize(adv::kMaxFrameLength, 0x5A);
      // The length comes from the header inside the frame, so the filler after the CRC must not
      // reach the result.
      const auto back = read_frame(frame, channel.index);
      // Has to stop the test on a mismatch, since back is dereferenced next.
      ASSERT_EQ(back, pdu);

      const auto a = adv::parse_pdu(*back);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->pdu_type, 2);
      EXPECT_TRUE(a->random_address);
      EXPECT_EQ(a->mac, c.fields.mac);
      // The field to send is a wider integer, so that values out of range can be refused; it is
      // narrowed here to compare with the parsed byte.
      EXPECT_EQ(a->flags, c.fields.flags ? std::optional<std::uint8_t>(*c.fields.flags) : std::nullopt);
      EXPECT_EQ(a->short_name, c.short_name);
      EXPECT_EQ(a->complete_name, std::nullopt);
      EXPECT_EQ(a->tx_power, c.tx_power);
      EXPECT_EQ(a->battery_charge, c.battery);
      EXPECT_EQ(a->temperature, c.temperature);
      EXPECT_EQ(a->url, c.url);
      std::size_t listed = 0;
      // Each structure counts its length byte and type byte besides its data: the raw one is 2 + 4
      // = 6.
      for (const auto& s : a->structures) listed += 2 + s.data.size();
      EXPECT_EQ(listed, c.data_length) << "structures cover the data";
    }
  }
}

// --- Malformed frames --------------------------------------------------------

TEST(AdvertisingReadingFrames, MalformedFramesGiveNothing) {
  // A PDU whose header announces fewer bytes than an address, with a valid CRC.
  const ByteVec short_header{0x42, 0x05, 1, 2, 3, 4, 5};
  ByteVec bad_payload = kBatteryFrame37;
  // One flipped bit in the payload must be caught by the CRC, as must one in the CRC itself below.
  bad_payload[10] ^= 0x10;
  ByteVec bad_crc = kBatteryFrame37;
  bad_crc.back() ^= 0x01;
  ByteVec truncated = kBatteryFrame37;
  // The header still announces 14 bytes, which needs a frame of 19, and 18 are left.
  truncated.pop_back();
  struct Case {
    const char* name;
    ByteVec frame;
    std::uint8_t channel;
  };
  // The frame with a length below 6 has a correct CRC, so only the length check can refuse it. On
  // channel 38 the bytes are sound but are unwhitened with the wrong stream.
  const Case cases[] = {
      {"empty", {}, 37},
      {"one byte", {kBatteryFrame37[0]}, 37},
      {"header only", {kBatteryFrame37[0], kBatteryFrame37[1]}, 37},
      {"length below 6", frame_of(short_header, 37), 37},
      {"shorter than its header says", truncated, 37},
      {"a payload bit flipped", bad_payload, 37},
      {"a CRC bit flipped", bad_crc, 37},
      {"read on another channel", kBatteryFrame37, 38},
      {"a channel index above 39", kBatteryFrame37, 40 + 37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_frame(c.frame, c.channel), std::nullopt);
  }
  std::array<std::uint8_t, 16> exact{};
  // A target of exactly the PDU's 16 bytes is enough: the CRC is checked but needs no room in it.
  EXPECT_EQ(adv::read_radio_frame(kBatteryFrame37, 37, exact), 16u);
  EXPECT_EQ(adv::read_radio_frame(kBatteryFrame37, 37, std::span(exact).first(15)), std::nullopt)
      << "pdu_out too small";
}

// Frames too long for the FIFO come from other receivers' captures; they are
// built here from the low-level pieces.
ByteVec long_frame(const ByteVec& pdu, std::uint8_t channel) {
  // The order matters: the CRC is taken over the plain PDU, whitening covers PDU and CRC together,
  // and the bits are reversed last. It leaves out the limit of 32 bytes that write_radio_frame
  // keeps.
  ByteVec frame = pdu;
  const auto crc = adv::crc24(pdu);
  frame.insert(frame.end(), crc.begin(), crc.end());
  adv::whiten(frame, channel);
  for (auto& b : frame) b = adv::reverse_bits(b);
  return frame;
}

TEST(AdvertisingReadingFrames, LongerThanTheFifo) {
  // A payload of 30 makes a frame of 2 + 30 + 3 = 35 bytes; 255 is the most the length byte can
  // announce and makes 260.
  for (const std::size_t payload : {30u, 255u}) {
    SCOPED_TRACE(payload);
    ByteVec pdu = pattern(2 + payload, static_cast<std::uint32_t>(payload));
    pdu[0] = 0x02;
    // The header is written over the pattern, because the reader finds the CRC by this length.
    pdu[1] = static_cast<std::uint8_t>(payload);
    for (const adv::Channel& c : adv::kChannels) {
      ByteVec frame = long_frame(pdu, c.index);
      EXPECT_EQ(read_frame(frame, c.index), pdu);
      frame[frame.size() / 2] ^= 0x04;
      EXPECT_EQ(read_frame(frame, c.index), std::nullopt);
    }
  }
}

// --- Parsing -----------------------------------------------------------------

ByteVec pdu_with(std::uint8_t header, ByteVec data) {
  // The length counts the 6 address bytes and the data. It is a single byte, so data may be at
  // most 249 bytes long. The address is stored last byte first and reads as 11:22:33:44:55:66.
  ByteVec pdu{header, static_cast<std::uint8_t>(6 + data.size()), 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  pdu.insert(pdu.end(), data.begin(), data.end());
  return pdu;
}

TEST(AdvertisingParsingPdus, MalformedPdusGiveNothing) {
  // Announces 9 bytes and has them. The spoiled copies have 7 bytes in all, too few for header and
  // address; announce 10 where 9 follow; or announce 5, less than an address.
  const ByteVec good = pdu_with(0x02, {0x02, 0x01, 0x06});
  ByteVec announces_more = good;
  ++announces_more[1];
  ByteVec announces_five = good;
  announces_five[1] = 5;
  EXPECT_TRUE(adv::parse_pdu(good));
  EXPECT_EQ(adv::parse_pdu(ByteVec(good.begin(), good.begin() + 7)), std::nullopt);
  EXPECT_EQ(adv::parse_pdu(announces_more), std::nullopt);
  EXPECT_EQ(adv::parse_pdu(announces_five), std::nullopt);

  // Bytes beyond the announced length are not data.
  ByteVec longer = good;
  // A well-formed TX power structure of 127, so reading past the announced length would show up in
  // tx_power.
  longer.insert(longer.end(), {0x02, 0x0A, 0x7F});
  const auto a = adv::parse_pdu(longer);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->structures.size(), 1u);
  EXPECT_EQ(a->tx_power, std::nullopt);

  // However many follow: a receive or capture buffer passed whole.
  for (const std::size_t after : {std::size_t{4083}, std::size_t{1} << 20}) {
    ByteVec buffer = good;
    // Read as data, each 0x0B would be a length byte of 11 and raise the structure count above 1.
    buffer.resize(good.size() + after, 0x0B);
    std::array<std::int32_t, adv::description::kLength> d{};
    std::vector<std::uint8_t> scratch(adv::description::kScratchLength);
    ASSERT_TRUE(adv::describe_pdu(buffer, d, scratch)) << after;
    EXPECT_EQ(d[adv::description::kStructureCount], 1) << after;
  }
  // A scratch shorter than the reader needs is refused, not written past.
  std::array<std::int32_t, adv::description::kLength> d{};
  std::vector<std::uint8_t> small(adv::description::kScratchLength - 1);
  EXPECT_FALSE(adv::describe_pdu(good, d, small));
}

// Runs through the header types with the same 3 bytes behind the address. Types that carry no data
// must not have those bytes taken for flags.
TEST(AdvertisingParsingPdus, AdDataOnlyForTheTypesThatCarryIt) {
  const ByteVec data{0x02, 0x01, 0x06};
  const adv::MacAddress address{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  for (std::uint8_t type = 0; type < 16; ++type) {
    if (type == 7 || type == 8) continue;  // the extended header is read instead
    SCOPED_TRACE(int{type});
    const bool carries = type == 0 || type == 2 || type == 4 || type == 6;
    // SCAN_REQ and CONNECT_IND start with the scanner's or initiator's address.
    const bool peer_first = type == 3 || type == 5;
    const auto a = adv::parse_pdu(pdu_with(static_cast<std::uint8_t>(type | 0x40), data));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->pdu_type, type);
    // Types 3 and 5 leave this false although each header here has bit 0x40 set, as their first
    // address goes to peer and not to mac. Types 9 to 15 still report the bit, with both addresses
    // empty.
    EXPECT_EQ(a->random_address, !peer_first);
    EXPECT_EQ(a->mac, type <= 6 && !peer_first ? std::optional(address) : std::nullopt);
    EXPECT_EQ(a->peer, peer_first ? std::optional(address) : std::nullopt);
    EXPECT_EQ(a->flags.has_value(), carries);
    EXPECT_EQ(a->structures.size(), carries ? 1u : 0u);
  }
  EXPECT_FALSE(adv::parse_pdu(pdu_with(0x00, data))->random_address);
}

TEST(AdvertisingParsingPdus, StructureWalk) {
  // The first structure of a kind decides its member, even when it holds no value: the battery
  // stays empty although a later one says 0x50, and so does the TX power.
  const ByteVec data{
      0x02, 0x01, 0x06,                    // flags
      0x03, 0x16, 0x0F, 0x18,              // battery with no level
      0x04, 0x16, 0x0F, 0x18, 0x50,        // a second battery: not the member
      0x02, 0x01, 0x1A,                    // second flags: listed only
      0x02, 0x16, 0x0F,                    // too short for a UUID: a structure, not service data
      0x01, 0x0A,                          // TX power with no value
      0x02, 0x0A, 0x05,                    // a later one does not stand in for it
      0x00,                                // early termination
      0x02, 0x09, 'x'};
  const ByteVec pdu = pdu_with(0x00, data);  // the spans point into it
  const auto a = adv::parse_pdu(pdu);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->flags, 0x06);
  EXPECT_EQ(a->battery_charge, std::nullopt);
  EXPECT_EQ(a->tx_power, std::nullopt);
  EXPECT_EQ(a->complete_name, std::nullopt);
  // Seven come before the zero length byte, repeated and too short ones included; the name after
  // it is not read.
  ASSERT_EQ(a->structures.size(), 7u);
  EXPECT_EQ(a->structures[1].type, 0x16);
  // A structure's data still has the UUID in front, while service_data has it taken off, which
  // leaves this battery entry empty.
  EXPECT_EQ(bytes_of(a->structures[1].data), (ByteVec{0x0F, 0x18}));
  EXPECT_EQ(a->structures[4].type, 0x16);
  EXPECT_TRUE(a->structures[5].data.empty());
  // The third structure of type 0x16 holds a single byte, too few for a UUID, so it is missing
  // here.
  ASSERT_EQ(a->service_data.size(), 2u);
  EXPECT_EQ(a->service_data[0].uuid, 0x180F);
  EXPECT_TRUE(a->service_data[0].data.empty());
  EXPECT_EQ(bytes_of(a->service_data[1].data), ByteVec{0x50});

  // A structure that runs past the end is dropped; those before it stay.
  const auto b = adv::parse_pdu(pdu_with(0x04, {0x02, 0x0A, 0xEC, 0x03, 0x08, 'a'}));
  // The PDU was a temporary and is gone by now, so only values and counts may be read from b, not
  // the data its structures point to.
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tx_power, -20);
  EXPECT_EQ(b->structures.size(), 1u);
  EXPECT_EQ(b->short_name, std::nullopt);
}

// Bytes that cannot continue a character are replaced one by one, but a valid beginning that is
// cut short gives a single replacement: F0 9F 98 gives one, E0 80 AF three, because 80 may not
// follow E0.
TEST(AdvertisingParsingPdus, NamesAreUtf8WithReplacement) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"ASCII", "beacon", "beacon"},
      {"empty", "", ""},
      {"multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\u00E9\u20AC\U0001F600"},
      {"stray continuation", "a\x80z", "a\uFFFDz"},
      {"truncated at the end", "a\xF0\x9F\x98", "a\uFFFD"},
      {"cut off by the next character", "\xE2\x82z", "\uFFFDz"},
      {"overlong two-byte", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead", "\xFF\xF5", "\uFFFD\uFFFD"},
      {"NUL kept", "a\0b"sv, "a\0b"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes go in as short and as complete name. The longest case makes two structures of
    // 11 bytes, 22 in all, so parsing is not held to the 21 that the builder allows.
    ByteVec data{static_cast<std::uint8_t>(c.bytes.size() + 1), 0x08};
    data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    data.push_back(static_cast<std::uint8_t>(c.bytes.size() + 1));
    data.push_back(0x09);
    data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    const auto a = adv::parse_pdu(pdu_with(0x02, data));
    ASSERT_TRUE(a);
    // An empty name is expected as an empty string, which differs from no name.
    EXPECT_EQ(a->short_name, std::string(c.text));
    EXPECT_EQ(a->complete_name, std::string(c.text));
  }
}

// The value is a signed 24-bit mantissa times ten to a signed 8-bit exponent: 4C 0E 00 is 3660 and
// FE is -2, which gives 36.6.
TEST(AdvertisingParsingPdus, TemperatureAsIeee11073Float) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> bytes;  // mantissa little-endian, exponent
    double value;
  };
  // Mantissas from 0x7FFFFE to 0x800002 are special whatever the exponent, so the finite range
  // ends at 8388605 on both sides. 3e-23 is included because 10^22 is the last power of ten a
  // double holds exactly, and a plain division by 10^23 may round wrongly.
  const Case cases[] = {
      {"36.6 is the nearest double", {0x4C, 0x0E, 0x00, 0xFE}, 36.6},
      {"21.37", {0x59, 0x08, 0x00, 0xFE}, 21.37},
      {"negative mantissa", {0xB4, 0xF1, 0xFF, 0xFE}, -36.6},
      {"positive exponent", {0x07, 0x00, 0x00, 0x03}, 7000.0},
      {"zero", {0x00, 0x00, 0x00, 0x80}, 0.0},
      {"largest exponent", {0xFD, 0xFF, 0x7F, 0x7F}, 8388605e127},
      {"smallest exponent", {0x03, 0x00, 0x80, 0x80}, -8388605e-128},
      {"just past the exact powers", {0x03, 0x00, 0x00, 0xE9}, 3e-23},
      {"NaN", {0xFF, 0xFF, 0x7F, 0x00}, kNaN},
      {"NRes", {0x00, 0x00, 0x80, 0x00}, kNaN},
      {"+INFINITY", {0xFE, 0xFF, 0x7F, 0x00}, kInf},
      {"-INFINITY", {0x02, 0x00, 0x80, 0x00}, -kInf},
      {"reserved", {0x01, 0x00, 0x80, 0x00}, kNaN},
      // TemperatureService writes them with its exponent of -2.
      {"NaN with exponent -2", {0xFF, 0xFF, 0x7F, 0xFE}, kNaN},
      {"-INFINITY with exponent -2", {0x02, 0x00, 0x80, 0xFE}, -kInf},
      {"largest finite mantissa", {0xFD, 0xFF, 0x7F, 0xFE}, 83886.05},
      {"smallest finite mantissa", {0x03, 0x00, 0x80, 0xFE}, -83886.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& [m0, m1, m2, exponent] = c.bytes;
    const auto a = adv::parse_pdu(pdu_with(0x02, {0x07, 0x16, 0x09, 0x18, m0, m1, m2, exponent}));
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->temperature);
    // NaN is not equal to itself, so it needs its own test; the other values must match to the
    // last bit.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*a->temperature)) << *a->temperature;
    } else {
      EXPECT_EQ(*a->temperature, c.value);
    }
  }
  // Too short for a FLOAT.
  EXPECT_EQ(adv::parse_pdu(pdu_with(0x02, {0x06, 0x16, 0x09, 0x18, 0x4C, 0x0E, 0x00}))->temperature, std::nullopt);
}

TEST(AdvertisingParsingPdus, UrlOnlyFromUrlFrames) {
  // Eddystone frame type 0x10, TX power, then "http://" "a" ".com".
  EXPECT_EQ(adv::parse_pdu(pdu_with(0x02, {0x08, 0x16, 0xAA, 0xFE, 0x10, 0xEC, 0x02, 'a', 0x07}))->url,
            "http://a.com");
  // With the TX power present and nothing after it the URL is empty but there. Without that byte,
  // as in the last check, there is no URL at all.
  EXPECT_EQ(adv::parse_pdu(pdu_with(0x02, {0x05, 0x16, 0xAA, 0xFE, 0x10, 0xEC}))->url, "");
  // A TLM frame: no URL.
  EXPECT_EQ(adv::parse_pdu(pdu_with(0x02, {0x08, 0x16, 0xAA, 0xFE, 0x20, 0x00, 0x02, 'a', 0x07}))->url,
            std::nullopt);
  EXPECT_EQ(adv::parse_pdu(pdu_with(0x02, {0x04, 0x16, 0xAA, 0xFE, 0x10}))->url, std::nullopt);
}

}  // namespace
