/*
 * Pins the exact pcapng bytes that to_pcap produces. Every expected file starts with the same
 * fixed header, and each packet adds one block, which block_at steps through or a test compares
 * whole. Packets recognised as Bluetooth advertising go to interface 0 as decoded link-layer
 * bytes; the others go to interface 1 as raw bits behind a small header. The hand-built packets
 * cover both paths, and the last test drives a virtual radio through register writes, payload
 * writes and CE pulses, then checks the capture's contents and timestamps.
 */
#include "radio/sim/pcap.hpp"

#include "ble/advertising.hpp"
#include "radio/registers.hpp"
#include "radio/sim/virtual_radio.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

namespace adv = vantri_node::fake_ble::advertising;
namespace reg = vantri_node::radio::registers;
using vantri_node::radio::sim::pcap::to_pcap;
using vantri_node::radio::DataRate;
using vantri_node::radio::sim::Packet;
using vantri_node::radio::sim::VirtualRadio;

using Bytes = std::vector<std::uint8_t>;

// 68 bytes: blocks of 28, 20 and 20. The order of the two interface blocks is what numbers them 0
// and 1, so swapping them would change what every packet block refers to.
const Bytes kHeader{
    // Section Header Block: little-endian, version 1.0, section length unknown.
    0x0A, 0x0D, 0x0D, 0x0A, 0x1C, 0x00, 0x00, 0x00, 0x4D, 0x3C, 0x2B, 0x1A, 0x01, 0x00, 0x00, 0x00,  //
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1C, 0x00, 0x00, 0x00,                          //
    // Interface 0: LINKTYPE_BLUETOOTH_LE_LL (251), no snapshot limit.
    0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0xFB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x14, 0x00, 0x00, 0x00,                                                                          //
    // Interface 1: LINKTYPE_USER0 (147).
    0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x93, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x14, 0x00, 0x00, 0x00,
};

// Copies out the block starting at the given offset and moves the offset past it, so repeated
// calls walk the file. The offset must stand at the start of a complete block. The length,
// little-endian at bytes 4 to 7, covers the whole block with its padding. The top byte is widened
// to unsigned before the shift, so it can't reach an int's sign bit.
Bytes block_at(const Bytes& file, std::size_t& at) {
  const std::uint32_t length = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | std::uint32_t{file[at + 7]} << 24;
  Bytes block(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + length));
  at += length;
  return block;
}

// With no packets the section and both interface blocks are still written.
TEST(Pcap, HeaderOnly) { EXPECT_EQ(to_pcap(std::span<const Packet>{}), kHeader); }

TEST(Pcap, BleAdvertisementByteForByte) {
  // The ADV_NONCONN_IND 42 0E 01 00 00 EE FF C0 02 01 06 04 16 0F 18 57 with CRC 12 FA 01, as the
  // transceiver sends it on channel 37: the access address, then the frame for that channel.
  Packet p;
  p.time = 1'234'567;
  p.frequency = 2402;
  // In air order, first bit sent in the top bit, while the capture holds each byte reversed: 0x6B
  // becomes 0xD6. Past the access address the bytes are whitened too: 0xF3 reversed is 0xCF, and
  // the capture holds 0x42.
  p.bits = {0x6B, 0x7D, 0x91, 0x71, 0xF3, 0x3B, 0x6A, 0x85, 0xBC, 0x92, 0x99, 0x0E,
            0xEE, 0x0C, 0xE8, 0x32, 0x01, 0x1E, 0x07, 0x2D, 0x2A, 0xC8, 0x55};
  p.bit_length = 23 * 8;
  const Bytes file = to_pcap(std::array{p});
  // Stops here on a short file, since the iterators below would run past its end.
  ASSERT_GT(file.size(), kHeader.size());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(kHeader.size())), kHeader);
  // 28 bytes of fields, 23 of packet, 1 of padding and 4 for the repeated length make 56.
  const Bytes expected{
      0x06, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00,  // Enhanced Packet Block, 56 bytes
      0x00, 0x00, 0x00, 0x00,                          // interface 0
      0x00, 0x00, 0x00, 0x00, 0x87, 0xD6, 0x12, 0x00,  // 1234567 us
      0x17, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00,  // 23 bytes captured, 23 on the wire
      0xD6, 0xBE, 0x89, 0x8E,                          // access address
      0x42, 0x0E, 0x01, 0x00, 0x00, 0xEE, 0xFF, 0xC0, 0x02, 0x01, 0x06, 0x04, 0x16, 0x0F, 0x18, 0x57,
      0x12, 0xFA, 0x01,  // CRC
      0x00,              // padding
      0x38, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(kHeader.size()), file.end()), expected);
}

Packet packet(std::uint16_t frequency, DataRate rate, Bytes bits, std::uint32_t bit_length) {
  Packet p;
  p.frequency = frequency;
  p.data_rate = rate;
  p.bits = std::move(bits);
  p.bit_length = bit_length;
  return p;
}

TEST(Pcap, OtherPacketsAreRawBits) {
  const Bytes aa{0x6B, 0x7D, 0x91, 0x71, 0x00, 0x00};
  struct RawCase {
    const char* name;
    Packet packet;
    // Frequency in MHz (2476 is AC 09), a rate byte, a zero, four bytes of bit count (89 is 59 00
    // 00 00), then the bits.
    Bytes record;
  };
  const std::vector<RawCase> cases{
      // 89 bits: the padding of the last byte is cleared.
      {"enhanced packet",
       packet(2476, DataRate::Kbps250, {0xE7, 0xE7, 0xE7, 0xE7, 0xE7, 0x0C, 0x00, 0x81, 0x01, 0xB8, 0xC3, 0xFF}, 89),
       {0xAC, 0x09, 0x02, 0x00, 0x59, 0x00, 0x00, 0x00, 0xE7, 0xE7, 0xE7, 0xE7, 0xE7, 0x0C, 0x00, 0x81, 0x01, 0xB8,
        0xC3, 0x80}},
      {"access address off the advertising channels",
       packet(2403, DataRate::Mbps1, aa, 48),
       {0x63, 0x09, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x6B, 0x7D, 0x91, 0x71, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = to_pcap(std::span(&c.packet, 1));
    std::size_t at = kHeader.size();
    const Bytes block = block_at(file, at);
    // The packet gave exactly one block, with nothing after it.
    EXPECT_EQ(at, file.size());
    // The captured data starts at byte 28, so this bounds the reads below.
    ASSERT_GE(block.size(), 28 + c.record.size());
    EXPECT_EQ(block[8], 1) << "interface 1";
    EXPECT_EQ(block[20], c.record.size());
    EXPECT_EQ(Bytes(block.begin() + 28, block.begin() + 28 + static_cast<std::ptrdiff_t>(c.record.size())), c.record);
  }
}

// The beacon loop against a virtual radio: its capture holds each channel's PDU with a good CRC.
TEST(Pcap, BeaconThroughTheVirtualRadio) {
  using vantri_node::radio::config::ble_config;
  auto cfg = ble_config();
  VirtualRadio radio;
  // The ASSERT returns from the lambda only: a failed exchange is recorded, but the test goes on.
  const auto spi = [&](std::span<const std::uint8_t> in) {
    Bytes out(in.size());
    ASSERT_TRUE(radio.transfer(in, out));
  };
  for (const auto& t : reg::configuration_writes(reg::settings_of(cfg), {true, false})) spi(t.view());
  radio.advance(1500);  // power-up
  const Bytes pdu{0x42, 0x0E, 0x01, 0x00, 0x00, 0xEE, 0xFF, 0xC0, 0x02, 0x01, 0x06, 0x04, 0x16, 0x0F, 0x18, 0x57};
  for (const auto& channel : adv::kChannels) {
    spi(reg::channel_write(channel.radio_channel));
    std::array<std::uint8_t, adv::kMaxFrameLength> frame{};
    // Built anew for each channel, because whitening depends on the advertising index, whereas the
    // tuning above uses the radio's own channel number.
    const auto n = adv::write_radio_frame(pdu, channel.index, frame);
    ASSERT_TRUE(n);
    std::array<std::uint8_t, reg::kMaxPayloadWrite> write{};
    const auto w = reg::payload_write(std::span(frame.data(), *n), false, write);
    ASSERT_TRUE(w);
    spi(std::span(write.data(), *w));
    radio.set_ce(true);
    radio.advance(10);  // the shortest CE pulse that sends
    radio.set_ce(false);
    // Leaves room for the packet, which starts 130 us after the pulse began, before the next round
    // retunes.
    radio.advance(1000);
  }
  ASSERT_EQ(radio.sent().size(), 3u);
  const Bytes file = to_pcap(radio.take_sent());
  std::size_t at = kHeader.size();
  const auto crc = adv::crc24(pdu);
  // Access address, PDU and a CRC computed apart from the frame: 4 + 16 + 3 = 23 bytes, the same
  // for all three channels once whitening is undone.
  Bytes record{0xD6, 0xBE, 0x89, 0x8E};
  record.insert(record.end(), pdu.begin(), pdu.end());
  record.insert(record.end(), crc.begin(), crc.end());
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Bytes block = block_at(file, at);
    EXPECT_EQ(block[8], 0) << "interface 0";
    // Power-up (1500 us) before the first pulse, 1010 us per round, the
    // packet 130 us after its pulse.
    const std::uint32_t time = block[16] | block[17] << 8 | block[18] << 16 | static_cast<std::uint32_t>(block[19]) << 24;
    // For the second packet, 1500 + 1010 + 130 = 2640. The direct SPI exchanges add no virtual
    // time.
    EXPECT_EQ(time, 1500 + 1010 * i + 130) << "virtual time";
    EXPECT_EQ(Bytes(block.begin() + 28, block.begin() + 28 + static_cast<std::ptrdiff_t>(record.size())), record);
  }
  EXPECT_EQ(at, file.size());
}

}  // namespace
