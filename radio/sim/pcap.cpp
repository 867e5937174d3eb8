/*
 * Turns packets into a pcapng capture held in one byte vector: a section header, two interface
 * blocks, then an enhanced packet block for each packet. A packet on an advertising frequency that
 * starts with the BLE access address becomes a link-layer record, bits reversed and whitening
 * removed; the others keep their on-air bytes behind a small raw header. Writer checks no bounds,
 * so shape_of sizes each record first and write_record must get the shape of that same packet.
 */
#include "radio/sim/pcap.hpp"

#include "ble/advertising.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vantri_node::radio::sim::pcap {

namespace adv = fake_ble::advertising;

namespace {

constexpr std::uint32_t kAccessAddress = 0x8E89BED6;
constexpr std::size_t kAccessAddressBytes = 4;

// The access address as the transceiver puts it on air: least significant
// byte first, each byte's bits reversed.
constexpr std::array<std::uint8_t, kAccessAddressBytes> kOnAirAccessAddress = [] {
  std::array<std::uint8_t, kAccessAddressBytes> a{};
  // Byte 0 is 0xD6, 11010110 in binary, which reversed gives 01101011, or 0x6B.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = adv::reverse_bits(static_cast<std::uint8_t>(kAccessAddress >> (8 * i)));
  return a;
}();
static_assert(kOnAirAccessAddress == std::array<std::uint8_t, 4>{0x6B, 0x7D, 0x91, 0x71});

// Null off the advertising frequencies. The BLE branches below dereference the result unchecked
// because is_ble_advertising has already found it non-null.
const adv::Channel* advertising_channel_at(std::uint16_t frequency) noexcept {
  for (const auto& c : adv::kChannels) {
    if (c.frequency == frequency) return &c;
  }
  return nullptr;
}

// Writes into room made beforehand.
class Writer {
 public:
  explicit Writer(std::uint8_t* at) : at_(at) {}
  void u8(std::uint8_t v) noexcept { *at_++ = v; }
  // Low byte first by shifting, so the output is little-endian on any host: 0x1234 goes out as 34
  // 12.
  void u16(std::uint16_t v) noexcept {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) noexcept {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void bytes(std::span<const std::uint8_t> b) noexcept {
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!b.empty()) std::memcpy(at_, b.data(), b.size());
    at_ += b.size();
  }
  std::uint8_t* at() const noexcept { return at_; }
  void zeros(std::size_t n) noexcept {
    std::memset(at_, 0, n);
    at_ += n;
  }

 private:
  std::uint8_t* at_;
};

constexpr std::size_t kSectionBlock = 28;
constexpr std::size_t kInterfaceBlock = 20;
constexpr std::size_t kPacketBlock = 32;  // without the record

// The record's length, and for a BLE record the PDU bytes it holds.
struct RecordShape {
  bool ble = false;
  std::size_t length = 0;
  std::size_t pdu = 0;
};

RecordShape shape_of(const PacketView& p) noexcept {
  if (is_ble_advertising(p)) {
    // Only complete bytes count. is_ble_advertising guarantees at least four, so the subtraction
    // below cannot wrap.
    const std::size_t whole = std::min<std::size_t>(p.bit_length / 8, p.bits.size());
    std::size_t pdu = whole - kAccessAddressBytes;
    if (pdu >= adv::kHeaderLength) {
      // The length byte is the second of the PDU, de-whitened.
      std::array<std::uint8_t, adv::kHeaderLength> header{};
      for (std::size_t i = 0; i < header.size(); ++i) header[i] = adv::reverse_bits(p.bits[kAccessAddressBytes + i]);
      adv::whiten(header, advertising_channel_at(p.frequency)->index);
      // Drops whatever follows the CRC, but never claims more than the packet holds. With BLE's
      // 2-byte header and 3-byte CRC, a length byte of 37 keeps at most 42 PDU bytes.
      pdu = std::min(pdu, adv::kHeaderLength + header[1] + adv::kCrcLength);
    }
    return {true, kAccessAddressBytes + pdu, pdu};
  }
  // Rounds a partial byte up, so 9 bits take 2 bytes; widening first keeps the addition from
  // overflowing 32 bits.
  return {false, kRawHeaderLength + std::min((std::size_t{p.bit_length} + 7) / 8, p.bits.size()), 0};
}

void write_record(Writer& w, const PacketView& p, const RecordShape& shape) {
  if (shape.ble) {
    w.u32(kAccessAddress);
    // Remembers where the PDU starts, so that it can be de-whitened in place once its bits are
    // reversed. The access address before it is not whitened.
    std::uint8_t* pdu = w.at();
    for (std::size_t i = 0; i < shape.pdu; ++i) w.u8(adv::reverse_bits(p.bits[kAccessAddressBytes + i]));
    adv::whiten(std::span(pdu, shape.pdu), advertising_channel_at(p.frequency)->index);
    return;
  }
  w.u16(p.frequency);
  w.u8(static_cast<std::uint8_t>(p.data_rate));
  w.u8(0);
  w.u32(p.bit_length);
  const std::size_t n = shape.length - kRawHeaderLength;
  w.bytes(p.bits.first(n));
  // Bits past bit_length are padding, whatever the packet held there.
  if (p.bit_length % 8 != 0 && n == (std::size_t{p.bit_length} + 7) / 8) {
    w.at()[-1] &= static_cast<std::uint8_t>(0xFF00u >> (p.bit_length % 8));
  }
}

void interface_block(Writer& w, std::uint16_t link_type) {
  w.u32(0x00000001);  // Interface Description Block
  w.u32(kInterfaceBlock);
  w.u16(link_type);
  w.u16(0);
  w.u32(0);  // no snapshot limit
  w.u32(kInterfaceBlock);
}

}  // namespace

// The view borrows the packet's bits, so the packet must outlive it and keep its storage.
PacketView view_of(const Packet& packet) noexcept {
  return {packet.time, packet.frequency, packet.data_rate, packet.bits, packet.bit_length};
}

bool is_ble_advertising(const PacketView& packet) noexcept {
  if (!advertising_channel_at(packet.frequency)) return false;
  if (packet.bit_length < kAccessAddressBytes * 8 || packet.bits.size() < kAccessAddressBytes) return false;
  return std::equal(kOnAirAccessAddress.begin(), kOnAirAccessAddress.end(), packet.bits.begin());
}

std::vector<std::uint8_t> record_of(const PacketView& packet) {
  const RecordShape shape = shape_of(packet);
  std::vector<std::uint8_t> out(shape.length);
  Writer w(out.data());
  write_record(w, packet, shape);
  return out;
}

std::vector<std::uint8_t> to_pcap(std::span<const PacketView> packets) {
  std::size_t size = kSectionBlock + 2 * kInterfaceBlock;
  // Must add up to exactly what is written below. Records are padded to four bytes: a 13-byte
  // record takes 16, making a 48-byte block.
  for (const auto& p : packets) size += kPacketBlock + ((shape_of(p).length + 3) & ~std::size_t{3});
  std::vector<std::uint8_t> out(size);
  Writer w(out.data());
  w.u32(0x0A0D0D0A);  // Section Header Block
  w.u32(kSectionBlock);
  w.u32(0x1A2B3C4D);  // byte-order magic
  w.u16(1);
  w.u16(0);
  w.u32(0xFFFFFFFF);  // section length not given
  w.u32(0xFFFFFFFF);
  w.u32(kSectionBlock);
  // Packet blocks refer to interfaces by position, so this order must agree with kBleInterface and
  // kRawInterface.
  interface_block(w, kLinkTypeBleLl);
  interface_block(w, kLinkTypeUser0);
  for (const PacketView& p : packets) {
    const RecordShape shape = shape_of(p);
    const auto length = static_cast<std::uint32_t>(shape.length);
    const auto padded = (length + 3) & ~3u;
    const auto block = static_cast<std::uint32_t>(kPacketBlock + padded);
    w.u32(0x00000006);  // Enhanced Packet Block
    w.u32(block);
    w.u32(shape.ble ? kBleInterface : kRawInterface);
    // The high half of the timestamp comes first. Microseconds are pcapng's default unit, so the
    // interface blocks need no resolution option.
    w.u32(static_cast<std::uint32_t>(p.time >> 32));
    w.u32(static_cast<std::uint32_t>(p.time));
    w.u32(length);
    w.u32(length);
    write_record(w, p, shape);
    w.zeros(padded - length);
    // The block length is repeated at the end, as pcapng requires, so readers can also walk
    // backwards.
    w.u32(block);
  }
  return out;
}

std::vector<std::uint8_t> to_pcap(std::span<const Packet> packets) {
  std::vector<PacketView> views;
  views.reserve(packets.size());
  for (const auto& p : packets) views.push_back(view_of(p));
  return to_pcap(std::span<const PacketView>(views));
}

}  // namespace vantri_node::radio::sim::pcap
