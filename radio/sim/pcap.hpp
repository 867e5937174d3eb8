// A capture file of what virtual transceivers sent, for Wireshark and tshark.
//
// A classic pcap file has one link type for all its records, and a capture may
// hold BLE advertisements next to other packets, so the file is pcapng
// (which both tools, and libpcap, read as they read pcap): little-endian, one
// section, two interfaces, timestamps in microseconds of virtual time.
//
//   interface 0   LINKTYPE_BLUETOOTH_LE_LL (251)
//   interface 1   LINKTYPE_USER0 (147), raw transceiver packets
//
// A packet goes to interface 0 when its first 32 bits are the BLE advertising
// access address 8E89BED6 as the transceiver sends it (6B 7D 91 71: the
// register bytes 71 91 7D 6B, most significant byte first, each a BLE byte
// with its bits reversed) and its frequency is 2402, 2426 or 2480 MHz. Its
// record is the access address (D6 BE 89 8E), then the whole bytes after it,
// bit-reversed and de-whitened for the channel: the PDU and its CRC, cut to the
// length the PDU header gives when more bytes follow.
//
// Every other packet goes to interface 1 as this record:
//
//   bytes 0-1   frequency in MHz, little-endian
//   byte  2     data rate: 0 = 1 Mbps, 1 = 2 Mbps, 2 = 250 kbps
//   byte  3     0
//   bytes 4-7   number of bits, little-endian
//   bytes 8-    the bits after the preamble, first bit in the most
//               significant bit of byte 8, zero padded to a whole byte
#pragma once

#include "radio/sim/on_air.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vantri_node::radio::sim::pcap {


constexpr std::uint16_t kLinkTypeBleLl = 251;
constexpr std::uint16_t kLinkTypeUser0 = 147;
constexpr std::uint32_t kBleInterface = 0;
constexpr std::uint32_t kRawInterface = 1;
constexpr std::size_t kRawHeaderLength = 8;

// A packet whose bits lie elsewhere.
struct PacketView {
  std::uint64_t time = 0;
  std::uint16_t frequency = 0;
  radio::DataRate data_rate = radio::DataRate::Mbps1;
  std::span<const std::uint8_t> bits;
  std::uint32_t bit_length = 0;
};

PacketView view_of(const Packet& packet) noexcept;

// Whether the packet is written as a BLE link-layer packet.
bool is_ble_advertising(const PacketView& packet) noexcept;

// The record a packet gets, without the block around it.
std::vector<std::uint8_t> record_of(const PacketView& packet);

// A capture is one Buffer, which holds at most 2^30 bytes on every host, and
// each packet's block in it takes at least kMinBlock.
constexpr std::size_t kMinBlock = 32 + kRawHeaderLength;
constexpr std::size_t kMaxPackets = (std::size_t{1} << 30) / kMinBlock;

// The whole capture file, packets in the order given. Its script twin,
// lib/twins/pcap.js, writes the same file for the packets radios report
// (test/twins.test.js holds them equal): a change of layout is made in both.
std::vector<std::uint8_t> to_pcap(std::span<const PacketView> packets);
std::vector<std::uint8_t> to_pcap(std::span<const Packet> packets);

}  // namespace vantri_node::radio::sim::pcap
