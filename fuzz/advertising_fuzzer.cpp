// Reading advertisements from any transmitter in range: every byte pattern of
// every length must give a value or nothing, without reading outside it.
//
// Input: byte 0 picks the channel index (modulo 40), the rest is used three
// ways, each from its own exact-size copy so that ASan sees any read past it:
// as a received frame, as a PDU to parse, and as a PDU to frame and read back
// (through the FIFO-sized path or, when longer, a frame made from the
// low-level pieces). Whatever a frame reads back as must frame again into the
// same bytes. Last, the rest is offered as a user's AD structures.
#include "ble/advertising.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace {

namespace adv = vantri_node::fake_ble::advertising;
using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "advertising_fuzzer: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

struct Copy {
  explicit Copy(Bytes b) : bytes(b.empty() ? nullptr : new std::uint8_t[b.size()]), size(b.size()) {
    if (size > 0) std::memcpy(bytes.get(), b.data(), size);
  }
  Bytes span() const { return {bytes.get(), size}; }
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

// Strict UTF-8: what the decoder's replacement must always produce.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<std::uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// An address as the PDU holds it at `at`, least significant byte first.
bool address_is(const std::optional<adv::MacAddress>& mac, Bytes pdu, std::size_t at) {
  if (!mac) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if ((*mac)[i] != pdu[at + 5 - i]) return false;
  }
  return true;
}

void check_parsed(Bytes pdu) {
  const auto a = adv::parse_pdu(pdu);
  const std::uint8_t type = pdu.empty() ? 0 : pdu[0] & 0x0F;
  const bool extended = type == 7 || type == 8;
  const bool fits = pdu.size() >= 2 && std::size_t{pdu[1]} + 2 <= pdu.size();
  const bool well_formed =
      fits && (extended ? pdu[1] >= 1 && std::size_t{pdu[2] & 0x3Fu} + 1 <= pdu[1] : pdu[1] >= 6);
  check(a.has_value() == well_formed, "parse_pdu accepts a malformed PDU or refuses a well-formed one");
  if (!a) return;
  check(a->pdu_type == type && a->rx_add == ((pdu[0] & 0x80) != 0) && a->ch_sel == ((pdu[0] & 0x20) != 0),
        "header misread");
  const bool tx_add = (pdu[0] & 0x40) != 0;
  const bool two = pdu[1] >= 12;
  switch (type) {
    case 0: case 2: case 4: case 6:
      check(address_is(a->mac, pdu, 2) && a->random_address == tx_add && !a->peer, "advertiser misread");
      break;
    case 1:
      check(address_is(a->mac, pdu, 2) && a->random_address == tx_add, "advertiser misread");
      check(two ? address_is(a->peer, pdu, 8) : !a->peer, "target misread");
      break;
    case 3: case 5:
      check(two ? address_is(a->mac, pdu, 8) : !a->mac, "advertiser misread");
      check(address_is(a->peer, pdu, 2) && a->peer_random == tx_add, "scanner or initiator misread");
      break;
    default:
      if (!extended) check(!a->mac && !a->peer, "an address read from a reserved PDU type");
      break;
  }
  if (extended) {
    const std::size_t header_end = 3 + (pdu[2] & 0x3Fu);
    const bool has_adv_a = header_end >= 10 && (pdu[3] & 0x01);
    check(has_adv_a ? address_is(a->mac, pdu, 4) : !a->mac, "extended AdvA misread");
    return;
  }
  if (type != 0 && type != 2 && type != 4 && type != 6) {
    check(a->structures.empty() && a->service_data.empty() && !a->flags && !a->short_name && !a->complete_name &&
              !a->tx_power && !a->manufacturer && !a->service_uuids && !a->battery_charge && !a->temperature &&
              !a->url,
          "AD data read from a PDU type that does not carry it");
    return;
  }

  // Structures tile the data from its start, in order.
  const Bytes data = pdu.subspan(8, pdu[1] - 6u);
  std::size_t pos = 0;
  std::size_t service_data = 0;
  for (const adv::Structure& s : a->structures) {
    check(pos + 2 + s.data.size() <= data.size(), "structure beyond the data");
    check(data[pos] == s.data.size() + 1 && data[pos + 1] == s.type, "structure header misread");
    check(s.data.data() == data.data() + pos + 2, "structure data not where its header is");
    if (s.type == 0x16 && s.data.size() >= 2) {
      check(service_data < a->service_data.size(), "service data missing from its list");
      const adv::ServiceData& d = a->service_data[service_data++];
      check(d.uuid == (s.data[0] | s.data[1] << 8) && d.data.data() == s.data.data() + 2 &&
                d.data.size() == s.data.size() - 2,
            "service data misread");
    }
    pos += 2 + s.data.size();
  }
  check(service_data == a->service_data.size(), "service data not from the structures");
  // The walk stops only at the end, at a length of 0, or before a structure
  // that does not fit.
  check(pos == data.size() || data[pos] == 0 || data[pos] >= data.size() - pos, "walk stopped early");

  const auto first = [&](std::uint8_t type) -> const adv::Structure* {
    for (const adv::Structure& s : a->structures) {
      if (s.type == type) return &s;
    }
    return nullptr;
  };
  const adv::Structure* flags = first(0x01);
  check(a->flags == (flags && !flags->data.empty() ? std::optional<std::uint8_t>(flags->data[0]) : std::nullopt),
        "flags not from the first flags structure");
  const adv::Structure* tx = first(0x0A);
  check(a->tx_power == (tx && !tx->data.empty() ? std::optional<std::int8_t>(static_cast<std::int8_t>(tx->data[0]))
                                                : std::nullopt),
        "TX power not from the first TX power structure");
  check(a->short_name.has_value() == (first(0x08) != nullptr), "short name without its structure");
  check(a->complete_name.has_value() == (first(0x09) != nullptr), "complete name without its structure");
  if (a->short_name) check(is_utf8(*a->short_name), "short name is not UTF-8");
  if (a->complete_name) check(is_utf8(*a->complete_name), "complete name is not UTF-8");
}

// A frame that reads back as a PDU is exactly that PDU's frame.
void check_read(Bytes frame, std::uint8_t channel) {
  std::array<std::uint8_t, adv::kMaxPduLength> pdu;
  const auto n = adv::read_radio_frame(frame, channel, pdu);
  if (!n) return;
  const bool extended = (pdu[0] & 0x0F) == 7 || (pdu[0] & 0x0F) == 8;
  check(*n == std::size_t{pdu[1]} + 2 && pdu[1] >= (extended ? 1 : 6) && *n + 3 <= frame.size(),
        "read a PDU its frame cannot hold");
  const Copy read(Bytes(pdu.data(), *n));
  check_parsed(read.span());
  if (*n + 3 > adv::kMaxFrameLength) return;
  std::array<std::uint8_t, adv::kMaxFrameLength> again;
  const auto m = adv::write_radio_frame(read.span(), channel, again);
  check(m && *m == *n + 3, "a PDU that was read does not frame again");
  check(std::equal(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(*m), frame.begin()),
        "framing the PDU read gives other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto channel = static_cast<std::uint8_t>(data[0] % 40);
  const Copy input(Bytes(data + 1, size - 1));
  const Bytes bytes = input.span();

  check_read(bytes, channel);
  check_parsed(bytes);

  std::array<std::uint8_t, adv::kMaxFrameLength> frame;
  if (const auto n = adv::write_radio_frame(bytes, channel, frame)) {
    const Copy framed(Bytes(frame.data(), *n));
    std::array<std::uint8_t, adv::kMaxPduLength> pdu;
    const auto back = adv::read_radio_frame(framed.span(), channel, pdu);
    if (bytes.size() >= 8 && bytes[1] == bytes.size() - 2) {
      check(back && std::equal(bytes.begin(), bytes.end(), pdu.begin()) && *back == bytes.size(),
            "a well-formed PDU does not read back from its frame");
    }
    check_read(framed.span(), channel);
  } else {
    check(bytes.size() + 3 > adv::kMaxFrameLength, "framing refused a PDU that fits");
    // Too long for the FIFO: framed from the low-level pieces, as a capture
    // from another receiver would be, it must still read back.
    if (bytes.size() >= 8 && bytes[1] == bytes.size() - 2) {
      std::array<std::uint8_t, adv::kMaxPduLength + 3> big;
      std::memcpy(big.data(), bytes.data(), bytes.size());
      const auto crc = adv::crc24(bytes);
      std::memcpy(big.data() + bytes.size(), crc.data(), crc.size());
      const std::span<std::uint8_t> air(big.data(), bytes.size() + 3);
      adv::whiten(air, channel);
      for (std::uint8_t& b : air) b = adv::reverse_bits(b);
      const Copy framed(air);
      std::array<std::uint8_t, adv::kMaxPduLength> pdu;
      const auto back = adv::read_radio_frame(framed.span(), channel, pdu);
      check(back && *back == bytes.size() && std::equal(bytes.begin(), bytes.end(), pdu.begin()),
            "a long PDU does not read back from its frame");
    }
  }

  // The same bytes as a user's AD structures: accepted only when they tile
  // exactly, and then they parse back as themselves.
  const adv::ServiceEntry entry[] = {{bytes, true}};
  adv::AdvertisementFields fields;
  fields.random_address = false;
  fields.services = entry;
  std::array<std::uint8_t, 8 + adv::kMaxDataLength> pdu;
  // The script builder's copy of the services takes what the writer takes.
  std::array<std::uint8_t, adv::kMaxDataLength> appended;
  const auto copied = adv::append_services(entry, appended);
  check(copied.has_value() == static_cast<bool>(adv::write_pdu(fields, pdu)),
        "append_services and write_pdu disagree on a user's AD structures");
  check(!copied || std::equal(appended.begin(), appended.begin() + *copied, bytes.begin(), bytes.end()),
        "append_services changed the bytes");
  if (const auto n = adv::write_pdu(fields, pdu)) {
    const Copy built(Bytes(pdu.data(), *n));
    const auto a = adv::parse_pdu(built.span());
    check(a.has_value(), "a built PDU does not parse");
    std::size_t covered = 0;
    for (const adv::Structure& s : a->structures) covered += 2 + s.data.size();
    check(covered == bytes.size(), "accepted AD structures do not parse back whole");
  }
  return 0;
}
