/*
 * Serialises captured packets into a pcapng stream in memory: a section header, two interface
 * descriptions, then one block per packet. A packet on an advertising frequency that starts with
 * the advertising access address becomes a decoded link-layer record; any other keeps its bits as
 * captured behind a small header. The same test picks both the record layout and the interface
 * number, so the two always agree.
 */
#include "ble/pcap.hpp"

#include "ble/advertising.hpp"

#include <algorithm>
#include <array>

namespace vantri_node::fake_ble::pcap {

namespace adv = advertising;

namespace {

constexpr std::uint32_t kAccessAddress = 0x8E89BED6;
constexpr std::size_t kAccessAddressBytes = 4;

// The access address as the transceiver puts it on air: least significant
// byte first, each byte's bits reversed.
constexpr std::array<std::uint8_t, kAccessAddressBytes> kOnAirAccessAddress = [] {
  std::array<std::uint8_t, kAccessAddressBytes> a{};
  // For i = 0 the byte 0xD6 (11010110) becomes 0x6B (01101011).
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = adv::reverse_bits(static_cast<std::uint8_t>(kAccessAddress >> (8 * i)));
  return a;
}();
static_assert(kOnAirAccessAddress == std::array<std::uint8_t, 4>{0x6B, 0x7D, 0x91, 0x71});

const adv::Channel* advertising_channel_at(std::uint16_t frequency) noexcept {
  for (const auto& c : adv::kChannels) {
    if (c.frequency == frequency) return &c;
  }
  return nullptr;
}

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u16(std::uint16_t v) {
    // Low byte first on any host, so the byte-order magic comes out as 4D 3C 2B 1A and readers
    // take the file as little-endian.
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Pads by the size of the whole output, which works because every block before this one ends on
  // a multiple of 4.
  void pad4() {
    while (out_.size() % 4 != 0) out_.push_back(0);
  }
  std::size_t size() const noexcept { return out_.size(); }

 private:
  std::vector<std::uint8_t>& out_;
};

void interface_block(Writer& w, std::uint16_t link_type) {
  w.u32(0x00000001);  // Interface Description Block
  w.u32(20);
  w.u16(link_type);
  w.u16(0);
  w.u32(0);  // no snapshot limit
  w.u32(20);
}

}  // namespace

bool is_ble_advertising(const Packet& packet) noexcept {
  if (!advertising_channel_at(packet.frequency)) return false;
  // Both lengths are checked because bit_length may exceed the bytes held; record_of relies on at
  // least four whole bytes.
  if (packet.bit_length < kAccessAddressBytes * 8 || packet.bits.size() < kAccessAddressBytes) return false;
  return std::equal(kOnAirAccessAddress.begin(), kOnAirAccessAddress.end(), packet.bits.begin());
}

std::vector<std::uint8_t> record_of(const Packet& packet) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  if (is_ble_advertising(packet)) {
    w.u32(kAccessAddress);
    const std::size_t whole = std::min<std::size_t>(packet.bit_length / 8, packet.bits.size());
    std::vector<std::uint8_t> pdu(packet.bits.begin() + kAccessAddressBytes,
                                  packet.bits.begin() + static_cast<std::ptrdiff_t>(whole));
    for (auto& b : pdu) b = adv::reverse_bits(b);
    // Whitening starts at the PDU, after the access address, and works on bits already in logical
    // order.
    adv::whiten(pdu, advertising_channel_at(packet.frequency)->index);
    if (pdu.size() >= adv::kHeaderLength) {
      // Drops what was captured after the CRC; a PDU cut short stays as it is.
      pdu.resize(std::min(pdu.size(), adv::kHeaderLength + pdu[1] + adv::kCrcLength));
    }
    w.bytes(pdu);
    return out;
  }
  w.u16(packet.frequency);
  out.push_back(static_cast<std::uint8_t>(packet.data_rate));
  out.push_back(0);
  w.u32(packet.bit_length);
  const std::size_t n = std::min<std::size_t>((std::size_t{packet.bit_length} + 7) / 8, packet.bits.size());
  w.bytes(std::span(packet.bits.data(), n));
  // Bits past bit_length are padding, whatever the packet held there.
  if (packet.bit_length % 8 != 0 && n == (std::size_t{packet.bit_length} + 7) / 8) {
    // With 33 bits, n is 5 and the mask is 0x80, keeping one bit of the last byte.
    out.back() &= static_cast<std::uint8_t>(0xFF00u >> (packet.bit_length % 8));
  }
  return out;
}

std::vector<std::uint8_t> to_pcap(std::span<const Packet> packets) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  w.u32(0x0A0D0D0A);  // Section Header Block
  w.u32(28);
  w.u32(0x1A2B3C4D);  // byte-order magic
  w.u16(1);
  w.u16(0);
  w.u32(0xFFFFFFFF);  // section length not given
  w.u32(0xFFFFFFFF);
  w.u32(28);
  // Interfaces are numbered by order of appearance, so this order must match kBleInterface and
  // kRawInterface.
  interface_block(w, kLinkTypeBleLl);
  interface_block(w, kLinkTypeUser0);
  for (const Packet& p : packets) {
    const auto record = record_of(p);
    const auto length = static_cast<std::uint32_t>(record.size());
    // 28 bytes precede the record and 4 follow it: a 13-byte record pads to 16 and gives 48.
    const std::uint32_t block = 32 + ((length + 3) & ~3u);
    w.u32(0x00000006);  // Enhanced Packet Block
    w.u32(block);
    w.u32(is_ble_advertising(p) ? kBleInterface : kRawInterface);
    w.u32(static_cast<std::uint32_t>(p.time >> 32));
    w.u32(static_cast<std::uint32_t>(p.time));
    w.u32(length);
    w.u32(length);
    w.bytes(record);
    w.pad4();
    w.u32(block);
  }
  return out;
}

}  // namespace vantri_node::fake_ble::pcap
