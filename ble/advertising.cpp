#include "ble/advertising.hpp"

#include "ble/services.hpp"
#include "ble/utf8.hpp"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstring>
#include <limits>

namespace vantri_node::fake_ble::advertising {

namespace {

// --- CRC-24 ------------------------------------------------------------------

// The LFSR runs reflected: state bit 0 is the register's position 23, the bit
// that leaves it next, so a byte is consumed least significant bit first and
// the state's bytes, low first, are the CRC as sent.
constexpr std::uint32_t kCrcPolyReflected = 0xDA6000;

constexpr std::uint32_t reverse24(std::uint32_t v) noexcept {
  return std::uint32_t{reverse_bits(static_cast<std::uint8_t>(v))} << 16 |
         std::uint32_t{reverse_bits(static_cast<std::uint8_t>(v >> 8))} << 8 |
         reverse_bits(static_cast<std::uint8_t>(v >> 16));
}

// Slicing by eight: table k holds the effect of a byte followed by k zero
// bytes, so eight bytes cost eight look-ups of which only three wait for the
// state, rather than a chain of eight.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr CrcTables kCrcTables = [] {
  CrcTables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t s = b;
    for (int i = 0; i < 8; ++i) s = (s >> 1) ^ ((s & 1u) ? kCrcPolyReflected : 0u);
    t[0][b] = s;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}();

constexpr std::uint32_t crc_update(std::uint32_t state, const std::uint8_t* p, std::size_t n) noexcept {
  const auto& t = kCrcTables;
  // The 24-bit state meets the first three bytes; the rest only shift in.
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t ahead = t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    const std::uint32_t s = state ^ (p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16);
    state = ahead ^ (t[7][s & 0xFF] ^ t[6][(s >> 8) & 0xFF] ^ t[5][s >> 16]);
  }
  if (n >= 4) {
    const std::uint32_t s = state ^ (p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16);
    state = t[0][p[3]] ^ (t[3][s & 0xFF] ^ t[2][(s >> 8) & 0xFF] ^ t[1][s >> 16]);
    n -= 4;
    p += 4;
  }
  for (; n > 0; --n, ++p) state = (state >> 8) ^ t[0][(state ^ *p) & 0xFF];
  return state;
}

// --- Whitening ---------------------------------------------------------------

// The register as a 7-bit number whose bit 6 is position 0 and bit 0 position
// 6, the output: a channel's start is then 0x40 | index.
constexpr std::uint8_t whitening_step(std::uint8_t& r) noexcept {
  const auto out = static_cast<std::uint8_t>(r & 1u);
  r = static_cast<std::uint8_t>((r >> 1) ^ (out ? 0x44 : 0x00));
  return out;
}

// x^7 + x^4 + 1 is primitive, so every start state lies on one cycle of 127
// bits, and each channel starts somewhere on it. As 127 is odd, reading the
// cycle eight bits at a time visits every bit offset before it repeats: one
// stream of whitening bytes then serves every channel, each from its own start,
// and the frame loops do no bit-serial work.
constexpr std::size_t kPeriod = 127;

struct Whitening {
  // Long enough that a frame of the longest PDU, from any start, is one run.
  std::array<std::uint8_t, kPeriod + kMaxPduLength + kCrcLength> stream;
  std::array<std::uint8_t, 64> start;  // of each 6-bit channel index
};

constexpr Whitening kWhitening = [] {
  Whitening w{};
  std::array<std::uint8_t, kPeriod> bits{};
  std::array<std::size_t, 64> bit_offset{};
  std::uint8_t r = 0x40;
  for (std::size_t i = 0; i < kPeriod; ++i) {
    for (std::size_t c = 0; c < bit_offset.size(); ++c) {
      if (r == (0x40 | c)) bit_offset[c] = i;
    }
    bits[i] = whitening_step(r);
  }
  // Stream byte j holds the eight bits from offset 8j, first bit lowest.
  for (std::size_t j = 0; j < w.stream.size(); ++j) {
    std::uint8_t b = 0;
    for (std::size_t k = 0; k < 8; ++k) b = static_cast<std::uint8_t>(b | bits[(8 * j + k) % kPeriod] << k);
    w.stream[j] = b;
  }
  // 8 x 16 = 128, one more than the period: the byte at offset o is stream byte 16o.
  for (std::size_t c = 0; c < w.start.size(); ++c) w.start[c] = static_cast<std::uint8_t>(16 * bit_offset[c] % kPeriod);
  return w;
}();

const std::uint8_t* whitening_for(std::uint8_t channel_index) noexcept {
  return kWhitening.stream.data() + kWhitening.start[channel_index & 0x3F];
}

constexpr std::array<std::uint8_t, 256> kReversed = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t b = 0; b < t.size(); ++b) t[b] = reverse_bits(static_cast<std::uint8_t>(b));
  return t;
}();

// A frame that fits the FIFO is whitened and reversed as one whole FIFO: a
// loop of fixed length that compiles to vector code, where a look-up per byte
// would not.
using Fifo = std::array<std::uint8_t, kMaxFrameLength>;

void to_air(Fifo& f, const std::uint8_t* w) noexcept {
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = reverse_bits(static_cast<std::uint8_t>(f[i] ^ w[i]));
}

void from_air(Fifo& f, const std::uint8_t* w) noexcept {
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(reverse_bits(f[i]) ^ w[i]);
}

// Copies n <= 32 bytes as two overlapping fixed-size moves, where a call to
// memcpy would cost as much as the rest of a short frame.
[[gnu::always_inline]] inline void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
  if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

constexpr std::uint32_t kAdvertisingCrcState = reverse24(kAdvertisingCrcInit);

}  // namespace

std::array<std::uint8_t, 3> crc24(std::span<const std::uint8_t> bytes, std::uint32_t init) noexcept {
  const std::uint32_t s = crc_update(reverse24(init & 0xFFFFFF), bytes.data(), bytes.size());
  return {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s >> 16)};
}

void whiten(std::span<std::uint8_t> bytes, std::uint8_t channel_index) noexcept {
  const std::uint8_t* w = whitening_for(channel_index);
  // The stream repeats every period, so any length goes a period at a time.
  for (std::size_t done = 0; done < bytes.size(); done += kPeriod) {
    const std::size_t n = std::min(kPeriod, bytes.size() - done);
    for (std::size_t i = 0; i < n; ++i) bytes[done + i] ^= w[i];
  }
}

Outcome<std::uint8_t> whitening_channel(std::int32_t index) {
  if (index < 0 || index > kMaxChannelIndex) {
    return refuse("channel index " + std::to_string(index) + " is outside 0 to 39");
  }
  return static_cast<std::uint8_t>(index);
}

Outcome<Channel> advertising_channel(std::int32_t index) {
  for (const Channel& c : kChannels) {
    if (c.index == index) return c;
  }
  return refuse("channel " + std::to_string(index) + " is not an advertising channel: 37, 38 or 39");
}

// --- Building ----------------------------------------------------------------

namespace {

constexpr int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint8_t kTypeFlags = 0x01;
constexpr std::uint8_t kTypeIncompleteUuids16 = 0x02;
constexpr std::uint8_t kTypeCompleteUuids16 = 0x03;
constexpr std::uint8_t kTypeShortName = 0x08;
constexpr std::uint8_t kTypeCompleteName = 0x09;
constexpr std::uint8_t kTypeTxPower = 0x0A;
constexpr std::uint8_t kTypeServiceData16 = 0x16;
constexpr std::uint8_t kTypeManufacturer = 0xFF;
// PDU types.
constexpr std::uint8_t kAdvInd = 0;
constexpr std::uint8_t kAdvDirectInd = 1;
constexpr std::uint8_t kAdvNonconnInd = 2;
constexpr std::uint8_t kScanReq = 3;
constexpr std::uint8_t kScanRsp = 4;
constexpr std::uint8_t kConnectInd = 5;
constexpr std::uint8_t kAdvScanInd = 6;
constexpr std::uint8_t kAdvExtInd = 7;
constexpr std::uint8_t kAuxConnectRsp = 8;
constexpr std::uint8_t kTxAdd = 0x40;
constexpr std::uint8_t kRxAdd = 0x80;
constexpr std::uint8_t kChSel = 0x20;
constexpr std::size_t kCompanyIdLength = 2;
constexpr std::size_t kAdOffset = kHeaderLength + kAddressLength;

std::string services_entry(std::size_t i) { return "services[" + std::to_string(i) + "]"; }

// A user's bytes must be whole AD structures, so that the data they join
// still reads as a sequence of structures.
Outcome<void> check_structures(std::span<const std::uint8_t> bytes, std::size_t entry) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = bytes[pos];
    if (length == 0) {
      return refuse(services_entry(entry) + " has an AD structure of length 0 at byte " + std::to_string(pos));
    }
    if (length >= bytes.size() - pos) {
      return refuse(services_entry(entry) + " has an AD structure at byte " + std::to_string(pos) +
                    " that runs past the end: its length byte is " + std::to_string(length) + ", " +
                    std::to_string(bytes.size() - pos - 1) + " bytes follow");
    }
    pos += 1 + length;
  }
  return {};
}

std::uint8_t* put_structure(std::uint8_t* out, std::uint8_t type, std::span<const std::uint8_t> data) noexcept {
  *out++ = static_cast<std::uint8_t>(data.size() + 1);
  *out++ = type;
  copy_short(out, data.data(), data.size());
  return out + data.size();
}

std::uint8_t* put_text(std::uint8_t* out, std::uint8_t type, std::string_view text) noexcept {
  return put_structure(out, type, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The fields have been checked, they fit in a frame and `out` has room.
void put_data(const AdvertisementFields& f, std::uint8_t* out) noexcept {
  if (f.flags) {
    const auto flags = static_cast<std::uint8_t>(*f.flags);
    out = put_structure(out, kTypeFlags, {&flags, 1});
  }
  if (f.service_uuids) {
    *out++ = static_cast<std::uint8_t>(1 + 2 * f.service_uuids->size());
    *out++ = kTypeCompleteUuids16;
    for (const std::int32_t uuid : *f.service_uuids) {
      *out++ = static_cast<std::uint8_t>(uuid);
      *out++ = static_cast<std::uint8_t>(uuid >> 8);
    }
  }
  if (f.short_name) out = put_text(out, kTypeShortName, *f.short_name);
  if (f.complete_name) out = put_text(out, kTypeCompleteName, *f.complete_name);
  if (f.tx_power) {
    const auto dbm = static_cast<std::uint8_t>(*f.tx_power);
    out = put_structure(out, kTypeTxPower, {&dbm, 1});
  }
  if (f.manufacturer) {
    const std::span<const std::uint8_t> data = f.manufacturer->data;
    *out++ = static_cast<std::uint8_t>(1 + kCompanyIdLength + data.size());
    *out++ = kTypeManufacturer;
    *out++ = static_cast<std::uint8_t>(f.manufacturer->company_id);
    *out++ = static_cast<std::uint8_t>(f.manufacturer->company_id >> 8);
    copy_short(out, data.data(), data.size());
    out += data.size();
  }
  for (const ServiceEntry& e : f.services) {
    copy_short(out, e.bytes.data(), e.bytes.size());
    out += e.bytes.size();
  }
}

// The data's length if it fits in a frame.
Outcome<std::size_t> fitting_data_length(const AdvertisementFields& f) {
  auto length = advertising_data_length(f);
  if (length && *length > kMaxDataLength) {
    return refuse("advertising data of " + std::to_string(*length) + " bytes does not fit: " +
                  std::to_string(kMaxDataLength) + " fit");
  }
  return length;
}

[[gnu::cold]] Refusal short_target(std::size_t have, std::size_t need, const char* what) {
  return refuse("target of " + std::to_string(have) + " bytes is too short for " + what + " of " +
                std::to_string(need) + " bytes");
}

}  // namespace

Outcome<MacAddress> mac_from_text(std::string_view text) {
  MacAddress mac{};
  bool ok = text.size() == 3 * mac.size() - 1;
  for (std::size_t i = 0; ok && i < mac.size(); ++i) {
    const int high = hex_digit(text[3 * i]);
    const int low = hex_digit(text[3 * i + 1]);
    ok = high >= 0 && low >= 0 && (i + 1 == mac.size() || text[3 * i + 2] == ':');
    mac[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!ok) return refuse("macAddress \"" + std::string(text) + "\" is not of the form \"C0:FF:EE:00:00:01\"");
  return mac;
}

Outcome<MacAddress> mac_from_bytes(std::span<const std::uint8_t> bytes) {
  MacAddress mac{};
  if (bytes.size() != mac.size()) {
    return refuse("macAddress of " + std::to_string(bytes.size()) + " bytes is not 6 bytes");
  }
  std::memcpy(mac.data(), bytes.data(), mac.size());
  return mac;
}

namespace {

std::string mac_text(const MacAddress& mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) text += ':';
    text += kHex[mac[i] >> 4];
    text += kHex[mac[i] & 0x0F];
  }
  return text;
}

// What a random address's top bits mean, for the refusals that need it.
constexpr std::string_view kRandomKinds =
    "a random address's two most significant bits say its kind (11 static, 01 resolvable private, "
    "00 non-resolvable private)";

[[gnu::cold]] Refusal random_part_refusal(const MacAddress& mac, const char* kind, bool ones) {
  return refuse("macAddress " + mac_text(mac) + " is a random " + kind + " address whose random part is all " +
                (ones ? "ones" : "zeros") + ": " + std::string(kRandomKinds) +
                ", and the bits after them may be neither all 0 nor all 1");
}

constexpr bool in_u16(std::int32_t v) noexcept { return v >= 0 && v <= 0xFFFF; }

}  // namespace

Outcome<void> check_random_address(const MacAddress& mac) {
  const unsigned kind = mac[0] >> 6;
  if (kind == 0b10) {
    return refuse("macAddress " + mac_text(mac) + " is random with the top bits 10, which are reserved: " +
                  std::string(kRandomKinds) + "; a public address takes randomAddress: false");
  }
  // A resolvable address keeps its random bits in prand, its top three bytes;
  // the others in everything below the top two bits.
  const std::size_t end = kind == 0b01 ? 3 : mac.size();
  bool zeros = (mac[0] & 0x3F) == 0;
  bool ones = (mac[0] & 0x3F) == 0x3F;
  for (std::size_t i = 1; i < end; ++i) {
    zeros = zeros && mac[i] == 0x00;
    ones = ones && mac[i] == 0xFF;
  }
  if (zeros || ones) {
    return random_part_refusal(mac, kind == 0b11 ? "static" : kind == 0b01 ? "resolvable private" : "non-resolvable private",
                               ones);
  }
  return {};
}

Outcome<std::size_t> advertising_data_length(const AdvertisementFields& f) {
  std::size_t length = 0;
  if (f.flags) {
    if (*f.flags < 0 || *f.flags > 255) return refuse("flags " + std::to_string(*f.flags) + " is outside 0 to 255");
    length += 3;
  }
  if (f.service_uuids) {
    for (std::size_t i = 0; i < f.service_uuids->size(); ++i) {
      const std::int32_t uuid = (*f.service_uuids)[i];
      if (!in_u16(uuid)) {
        return refuse("serviceUuids[" + std::to_string(i) + "] " + std::to_string(uuid) + " is outside 0 to 0xFFFF");
      }
    }
    length += 2 + 2 * f.service_uuids->size();
  }
  if (f.short_name) length += 2 + f.short_name->size();
  if (f.complete_name) length += 2 + f.complete_name->size();
  if (f.tx_power) {
    if (*f.tx_power < std::numeric_limits<std::int8_t>::min() ||
        *f.tx_power > std::numeric_limits<std::int8_t>::max()) {
      return refuse("txPower " + std::to_string(*f.tx_power) + " is outside -128 to 127");
    }
    length += 3;
  }
  if (f.manufacturer) {
    if (!in_u16(f.manufacturer->company_id)) {
      return refuse("manufacturerData.companyId " + std::to_string(f.manufacturer->company_id) +
                    " is outside 0 to 0xFFFF");
    }
    length += 2 + kCompanyIdLength + f.manufacturer->data.size();
  }
  for (std::size_t i = 0; i < f.services.size(); ++i) {
    const ServiceEntry& e = f.services[i];
    if (e.raw) {
      if (auto checked = check_structures(e.bytes, i); !checked) return std::move(checked).refusal();
    }
    length += e.bytes.size();
  }
  return length;
}

std::optional<std::size_t> append_services(std::span<const ServiceEntry> services,
                                           std::span<std::uint8_t> out) noexcept {
  std::size_t at = 0;
  for (const ServiceEntry& e : services) {
    if (e.raw) {
      for (std::size_t pos = 0; pos < e.bytes.size(); pos += 1 + std::size_t{e.bytes[pos]}) {
        if (e.bytes[pos] == 0 || e.bytes[pos] >= e.bytes.size() - pos) return std::nullopt;
      }
    }
    if (e.bytes.size() > out.size() - at) return std::nullopt;
    copy_short(out.data() + at, e.bytes.data(), e.bytes.size());
    at += e.bytes.size();
  }
  return at;
}

Outcome<std::size_t> write_advertising_data(const AdvertisementFields& f, std::span<std::uint8_t> out) {
  auto length = fitting_data_length(f);
  if (!length) return length;
  if (out.size() < *length) return short_target(out.size(), *length, "advertising data");
  put_data(f, out.data());
  return length;
}

Outcome<std::size_t> write_pdu(const AdvertisementFields& f, std::span<std::uint8_t> out) {
  auto data_length = fitting_data_length(f);
  if (!data_length) return data_length;
  if (f.random_address) {
    if (auto checked = check_random_address(f.mac); !checked) return std::move(checked).refusal();
  }
  const std::size_t length = kAdOffset + *data_length;
  if (out.size() < length) return short_target(out.size(), length, "a PDU");
  out[0] = static_cast<std::uint8_t>(kAdvNonconnInd | (f.random_address ? kTxAdd : 0));
  out[1] = static_cast<std::uint8_t>(kAddressLength + *data_length);
  for (std::size_t i = 0; i < kAddressLength; ++i) out[kHeaderLength + i] = f.mac[kAddressLength - 1 - i];
  put_data(f, out.data() + kAdOffset);
  return length;
}

Outcome<std::size_t> write_radio_frame(std::span<const std::uint8_t> pdu, std::uint8_t channel_index,
                                       std::span<std::uint8_t> out) {
  if (channel_index > kMaxChannelIndex) return whitening_channel(channel_index).refusal();
  const std::size_t length = pdu.size() + kCrcLength;
  if (length > kMaxFrameLength) {
    return refuse("a PDU of " + std::to_string(pdu.size()) + " bytes makes a frame of " + std::to_string(length) +
                  " bytes: " + std::to_string(kMaxFrameLength) + " fit");
  }
  if (out.size() < length) return short_target(out.size(), length, "a frame");
  // Built aside and copied out whole, so that `out` may overlap `pdu`. The CRC
  // is taken from `pdu` so that the whitening need not wait for it.
  Fifo fifo{};
  copy_short(fifo.data(), pdu.data(), pdu.size());
  const std::uint32_t crc = crc_update(kAdvertisingCrcState, pdu.data(), pdu.size());
  const std::uint8_t* w = whitening_for(channel_index);
  to_air(fifo, w);
  for (std::size_t i = 0; i < kCrcLength; ++i) {
    const std::size_t at = pdu.size() + i;
    fifo[at] = kReversed[static_cast<std::uint8_t>(crc >> (8 * i)) ^ w[at]];
  }
  copy_short(out.data(), fifo.data(), length);
  return length;
}

// --- Reading -----------------------------------------------------------------

std::optional<std::size_t> read_radio_frame(std::span<const std::uint8_t> frame, std::uint8_t channel_index,
                                            std::span<std::uint8_t> pdu_out) noexcept {
  if (channel_index > kMaxChannelIndex || frame.size() < kHeaderLength) return std::nullopt;
  const std::uint8_t* w = whitening_for(channel_index);
  const auto type = static_cast<std::uint8_t>((kReversed[frame[0]] ^ w[0]) & 0x0F);
  const auto payload = static_cast<std::uint8_t>(kReversed[frame[1]] ^ w[1]);
  const std::size_t length = kHeaderLength + payload;
  // An extended PDU needs only its extended header's length byte, a legacy
  // one its address: the smallest PDUs that pdu_layout reads.
  const std::size_t least = type == kAdvExtInd || type == kAuxConnectRsp ? 1 : kAddressLength;
  if (payload < least || frame.size() < length + kCrcLength || pdu_out.size() < length) return std::nullopt;
  const std::uint8_t* pdu = pdu_out.data();
  const std::uint8_t* crc_bytes = nullptr;
  Fifo fifo{};
  if (length + kCrcLength <= fifo.size()) {
    // A receiver with a fixed payload length hands over the whole FIFO.
    if (frame.size() >= fifo.size()) {
      std::memcpy(fifo.data(), frame.data(), fifo.size());
    } else {
      copy_short(fifo.data(), frame.data(), length + kCrcLength);
    }
    from_air(fifo, w);
    copy_short(pdu_out.data(), fifo.data(), length);
    pdu = fifo.data();
    crc_bytes = fifo.data() + length;
  } else {
    // Longer than the FIFO: a capture from some other receiver.
    for (std::size_t i = 0; i < length; ++i) pdu_out[i] = static_cast<std::uint8_t>(kReversed[frame[i]] ^ w[i]);
    for (std::size_t i = 0; i < kCrcLength; ++i) {
      fifo[i] = static_cast<std::uint8_t>(kReversed[frame[length + i]] ^ w[length + i]);
    }
    crc_bytes = fifo.data();
  }
  const std::uint32_t crc = crc_update(kAdvertisingCrcState, pdu, length);
  const std::uint32_t received = crc_bytes[0] | std::uint32_t{crc_bytes[1]} << 8 | std::uint32_t{crc_bytes[2]} << 16;
  if (crc != received) return std::nullopt;
  return length;
}

namespace {

// Appends `bytes` as UTF-8, each maximal ill-formed subsequence replaced by
// U+FFFD, the way a script's decoder does it.
void append_utf8(std::span<const std::uint8_t> bytes, std::string& out) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (!bytes.empty()) {
    const utf8::Step c = utf8::next(bytes);
    if (c.well_formed) {
      out.append(reinterpret_cast<const char*>(bytes.data()), c.length);
    } else {
      out += kReplacement;
    }
    bytes = bytes.subspan(c.length);
  }
}

std::string utf8_text(std::span<const std::uint8_t> bytes) {
  std::string text;
  append_utf8(bytes, text);
  return text;
}

constexpr std::uint16_t kUuidBattery = 0x180F;
constexpr std::uint16_t kUuidThermometer = 0x1809;
constexpr std::uint16_t kUuidEddystone = 0xFEAA;
constexpr std::uint8_t kEddystoneUrlFrame = 0x10;

// Extended header flags: which optional fields follow, in this order.
constexpr std::uint8_t kExtAdvA = 0x01;
constexpr std::uint8_t kExtTargetA = 0x02;
constexpr std::uint8_t kExtLengthMask = 0x3F;
// Two addresses, as SCAN_REQ, CONNECT_IND and ADV_DIRECT_IND carry them.
constexpr std::size_t kSecondAddress = kHeaderLength + kAddressLength;

void note_first(Slot& slot, std::size_t offset, std::size_t length) noexcept {
  if (!slot) slot = Slot{static_cast<std::int16_t>(offset), static_cast<std::uint8_t>(length)};
}

// Records every structure in pdu[begin, end), and the first of each type a
// member reads.
void walk_ad_data(PduLayout& l, std::span<const std::uint8_t> pdu, std::size_t begin, std::size_t end) noexcept {
  using namespace problem;
  std::size_t pos = begin;
  while (pos < end) {
    const std::size_t length = pdu[pos];
    if (length == 0) break;
    if (length >= end - pos) {
      l.problems |= kCutStructure;
      break;
    }
    const std::uint8_t type = pdu[pos + 1];
    const std::size_t at = pos + 2;
    const std::size_t n = length - 1;
    pos += 1 + length;
    l.structures[l.structure_count++] = {static_cast<std::int16_t>(at), static_cast<std::uint8_t>(n)};
    switch (type) {
      case kTypeFlags: note_first(l.flags, at, n); break;
      case kTypeIncompleteUuids16:
      case kTypeCompleteUuids16:
        if (n % 2 != 0) l.problems |= kUuidListOdd;
        note_first(l.service_uuids, at, n);
        break;
      case kTypeShortName: note_first(l.short_name, at, n); break;
      case kTypeCompleteName: note_first(l.complete_name, at, n); break;
      case kTypeTxPower:
        if (n != 1) l.problems |= kTxPowerSize;
        note_first(l.tx_power, at, n);
        break;
      case kTypeManufacturer:
        if (n < kCompanyIdLength) l.problems |= kManufacturerShort;
        note_first(l.manufacturer, at, n);
        break;
      case kTypeServiceData16: {
        if (n < 2) {
          l.problems |= kServiceDataShort;
          break;
        }
        const auto uuid = static_cast<std::uint16_t>(pdu[at] | pdu[at + 1] << 8);
        const std::size_t data = n - 2;
        if (uuid == kUuidBattery && data != 1) l.problems |= kBatterySize;
        if (uuid == kUuidThermometer && data < 4) l.problems |= kTemperatureShort;
        if (uuid == kUuidEddystone && data < 2) l.problems |= kEddystoneShort;
        Slot* slot = uuid == kUuidBattery ? &l.battery
                     : uuid == kUuidThermometer ? &l.thermometer
                     : uuid == kUuidEddystone ? &l.eddystone
                                              : nullptr;
        if (slot) note_first(*slot, at + 2, data);
        break;
      }
      default: break;
    }
  }
}

// The payload lengths a legacy PDU type allows (Core Vol 6, Part B, 2.3).
constexpr bool legacy_length_fits(std::uint8_t type, std::size_t payload) noexcept {
  switch (type) {
    case kAdvDirectInd:
    case kScanReq: return payload == 2 * kAddressLength;
    case kConnectInd: return payload == 34;
    default: return payload >= kAddressLength && payload <= 37;
  }
}

MacAddress address_at(std::span<const std::uint8_t> pdu, std::size_t offset) noexcept {
  MacAddress mac{};
  for (std::size_t i = 0; i < kAddressLength; ++i) mac[i] = pdu[offset + kAddressLength - 1 - i];
  return mac;
}

constexpr std::array<double, 23> kPowersOfTen = [] {
  std::array<double, 23> p{};
  double v = 1.0;
  for (double& x : p) {
    x = v;
    v *= 10.0;
  }
  return p;
}();

}  // namespace

double read_ieee11073_float(std::span<const std::uint8_t, 4> bytes) noexcept {
  const std::uint32_t raw = bytes[0] | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16;
  // The special values are told by the mantissa alone, as TemperatureService
  // reads its own record.
  switch (raw) {
    case 0x7FFFFF:  // NaN
    case 0x800000:  // NRes
    case 0x800001:  // reserved
      return std::numeric_limits<double>::quiet_NaN();
    case 0x7FFFFE:
      return std::numeric_limits<double>::infinity();
    case 0x800002:
      return -std::numeric_limits<double>::infinity();
    default:
      break;
  }
  const auto exponent = static_cast<std::int8_t>(bytes[3]);
  // Sign-extends the 24-bit two's complement mantissa.
  const std::int32_t mantissa = static_cast<std::int32_t>(raw << 8) >> 8;
  // Powers of ten up to 10^22 are exact doubles, so one multiplication or
  // division rounds once, to the nearest double.
  if (exponent >= 0 && exponent < static_cast<int>(kPowersOfTen.size())) return mantissa * kPowersOfTen[exponent];
  if (exponent < 0 && -exponent < static_cast<int>(kPowersOfTen.size())) return mantissa / kPowersOfTen[-exponent];
  // Beyond them the decimal parser rounds the exact value once.
  std::array<char, 24> text{};
  char* end = std::to_chars(text.data(), text.data() + text.size(), mantissa).ptr;
  *end++ = 'e';
  end = std::to_chars(end, text.data() + text.size(), int{exponent}).ptr;
  double value = 0.0;
  std::from_chars(text.data(), end, value);
  return value;
}

bool pdu_layout(std::span<const std::uint8_t> pdu, PduLayout& l) noexcept {
  if (pdu.size() < kHeaderLength) return false;
  const std::size_t end = kHeaderLength + pdu[1];
  if (end > pdu.size()) return false;
  l.pdu_type = pdu[0] & 0x0F;
  const bool tx_add = (pdu[0] & kTxAdd) != 0;
  l.rx_add = (pdu[0] & kRxAdd) != 0;
  l.ch_sel = (pdu[0] & kChSel) != 0;
  l.adv_random = tx_add;
  std::size_t data_begin = end;
  if (l.pdu_type == kAdvExtInd || l.pdu_type == kAuxConnectRsp) {
    // The common extended payload: a length byte (with the mode), then the
    // extended header, whose flags byte says which fields it holds.
    if (end < kHeaderLength + 1) return false;
    const std::size_t header_end = kHeaderLength + 1 + (pdu[kHeaderLength] & kExtLengthMask);
    if (header_end > end) return false;
    if ((pdu[kHeaderLength] >> 6) == 3) l.problems |= problem::kExtAdvModeReserved;
    if (header_end > kHeaderLength + 1) {
      const std::uint8_t flags = pdu[kHeaderLength + 1];
      std::size_t pos = kHeaderLength + 2;
      // The optional fields in their order, with their sizes: AdvA, TargetA,
      // CTEInfo, ADI, AuxPtr, SyncInfo, TxPower; bit 7 is reserved.
      constexpr std::array<std::size_t, 7> kFieldSizes{kAddressLength, kAddressLength, 1, 2, 3, 18, 1};
      std::size_t fields_end = pos;
      for (std::size_t bit = 0; bit < kFieldSizes.size(); ++bit) {
        if (flags & (1u << bit)) fields_end += kFieldSizes[bit];
      }
      if (fields_end > header_end) l.problems |= problem::kExtFieldsPastHeader;
      if (flags & kExtAdvA) {
        if (pos + kAddressLength <= header_end) l.adv_a = static_cast<std::int16_t>(pos);
        pos += kAddressLength;
      }
      if ((flags & kExtTargetA) && pos + kAddressLength <= header_end) {
        l.peer = static_cast<std::int16_t>(pos);
        l.peer_random = l.rx_add;
      }
    }
    data_begin = header_end;
    if (l.pdu_type == kAdvExtInd && header_end < end) l.problems |= problem::kExtDataOnPrimary;
  } else {
    if (end < kAdOffset) return false;
    if (l.pdu_type > kAuxConnectRsp) l.problems |= problem::kReservedType;
    else if (!legacy_length_fits(l.pdu_type, end - kHeaderLength)) l.problems |= problem::kLegacyLength;
    const bool second = end >= kSecondAddress + kAddressLength;
    switch (l.pdu_type) {
      case kAdvInd:
      case kAdvNonconnInd:
      case kScanRsp:
      case kAdvScanInd:
        l.adv_a = kHeaderLength;
        data_begin = kAdOffset;
        break;
      case kAdvDirectInd:
        l.adv_a = kHeaderLength;
        if (second) l.peer = kSecondAddress;
        l.peer_random = l.rx_add;
        break;
      case kScanReq:
      case kConnectInd:
        // The scanner or initiator first, then the advertiser it addresses.
        l.peer = kHeaderLength;
        l.peer_random = tx_add;
        if (second) l.adv_a = kSecondAddress;
        l.adv_random = l.rx_add;
        break;
      default:
        break;
    }
  }
  walk_ad_data(l, pdu, data_begin, end);
  return true;
}

std::optional<std::string> eddystone_url(std::span<const std::uint8_t> data) {
  // Frame type, TX power, then the URL from its scheme code on.
  if (data.size() < 2 || data[0] != kEddystoneUrlFrame) return std::nullopt;
  std::string url;
  services::decode_url(data.subspan(2), url);
  return url;
}

bool describe_pdu(std::span<const std::uint8_t> pdu, std::span<std::int32_t, description::kLength> d,
                  std::span<std::uint8_t> room) noexcept {
  using namespace description;
  if (room.size() < kScratchLength) return false;
  PduLayout l;
  if (!pdu_layout(pdu, l)) return false;
  // pdu_layout has checked that the header's length fits the bytes.
  pdu = pdu.first(kHeaderLength + pdu[1]);
  std::memcpy(room.data(), pdu.data(), pdu.size());
  std::size_t used = pdu.size();
  const auto keep_address = [&](std::int16_t offset) -> std::int32_t {
    if (offset < 0) return -1;
    const auto at = static_cast<std::int32_t>(used);
    const MacAddress mac = address_at(pdu, static_cast<std::size_t>(offset));
    std::memcpy(room.data() + used, mac.data(), mac.size());
    used += mac.size();
    return at;
  };
  const auto put_slot = [&](Slot s, std::size_t at, std::size_t len_at) {
    d[at] = s.offset;
    d[len_at] = s.length;
  };
  d[kPduType] = l.pdu_type;
  d[kBits] = (l.adv_random ? kBitAdvRandom : 0) | (l.peer_random ? kBitPeerRandom : 0) | (l.rx_add ? kBitRxAdd : 0) |
             (l.ch_sel ? kBitChSel : 0);
  d[kMac] = keep_address(l.adv_a);
  d[kPeer] = keep_address(l.peer);
  d[kFlags] = l.flags.length >= 1 ? pdu[l.flags.offset] : -1;
  d[kTxPower] = l.tx_power.length >= 1 ? static_cast<std::int8_t>(pdu[l.tx_power.offset]) : kNoTxPower;
  put_slot(l.short_name, kShortName, kShortNameLength);
  put_slot(l.complete_name, kCompleteName, kCompleteNameLength);
  d[kCompanyId] = -1;
  if (l.manufacturer.length >= kCompanyIdLength) {
    const std::uint8_t* m = pdu.data() + l.manufacturer.offset;
    d[kCompanyId] = m[0] | m[1] << 8;
    d[kMakerData] = l.manufacturer.offset + static_cast<std::int32_t>(kCompanyIdLength);
    d[kMakerDataLength] = l.manufacturer.length - static_cast<std::int32_t>(kCompanyIdLength);
  }
  d[kUuidCount] = -1;
  if (l.service_uuids) {
    const std::uint8_t* u = pdu.data() + l.service_uuids.offset;
    const std::size_t count = l.service_uuids.length / 2u;
    for (std::size_t i = 0; i < count; ++i) d[kUuids + i] = u[2 * i] | u[2 * i + 1] << 8;
    d[kUuidCount] = static_cast<std::int32_t>(count);
  }
  d[kBattery] = l.battery.length >= 1 ? pdu[l.battery.offset] : -1;
  d[kHasTemperature] = l.thermometer.length >= 4;
  if (d[kHasTemperature]) {
    const double t = read_ieee11073_float(pdu.subspan(static_cast<std::size_t>(l.thermometer.offset)).first<4>());
    std::memcpy(d.data() + kTemperature, &t, sizeof t);
  }
  d[kUrl] = -1;
  // Frame type and TX power, then the URL from its scheme code on.
  if (l.eddystone.length >= 2 && pdu[l.eddystone.offset] == kEddystoneUrlFrame) {
    const auto encoded = pdu.subspan(static_cast<std::size_t>(l.eddystone.offset) + 2, l.eddystone.length - 2u);
    if (const auto n = services::decode_url(encoded, room.subspan(used))) {
      d[kUrl] = static_cast<std::int32_t>(used);
      d[kUrlLength] = static_cast<std::int32_t>(*n);
      used += *n;
    }
  }
  std::int32_t services = 0;
  for (std::size_t i = 0; i < l.structure_count; ++i) {
    const Slot s = l.structures[i];
    const std::uint8_t type = pdu[static_cast<std::size_t>(s.offset) - 1];
    d[kStructures + 3 * i] = type;
    d[kStructures + 3 * i + 1] = s.offset;
    d[kStructures + 3 * i + 2] = s.length;
    if (type == kTypeServiceData16 && s.length >= 2) {
      const std::uint8_t* at = pdu.data() + s.offset;
      const std::size_t j = kServiceData + 3 * static_cast<std::size_t>(services++);
      d[j] = at[0] | at[1] << 8;
      d[j + 1] = s.offset + 2;
      d[j + 2] = s.length - 2;
    }
  }
  d[kStructureCount] = l.structure_count;
  d[kServiceDataCount] = services;
  d[kProblems] = static_cast<std::int32_t>(l.problems);
  return true;
}

std::optional<Advertisement> parse_pdu(std::span<const std::uint8_t> pdu) {
  using namespace description;
  std::array<std::int32_t, kLength> d;
  std::array<std::uint8_t, kScratchLength> room;
  if (!describe_pdu(pdu, d, room)) return std::nullopt;
  const auto part = [&](std::size_t at, std::size_t length) { return pdu.subspan(static_cast<std::size_t>(d[at]), length); };
  const auto address = [&](std::size_t at) {
    MacAddress mac;
    std::memcpy(mac.data(), room.data() + d[at], mac.size());
    return mac;
  };
  Advertisement a{};
  a.problems = static_cast<std::uint32_t>(d[kProblems]);
  a.pdu_type = static_cast<std::uint8_t>(d[kPduType]);
  a.random_address = (d[kBits] & kBitAdvRandom) != 0;
  if (d[kMac] >= 0) a.mac = address(kMac);
  if (d[kPeer] >= 0) {
    a.peer = address(kPeer);
    a.peer_random = (d[kBits] & kBitPeerRandom) != 0;
  }
  a.rx_add = (d[kBits] & kBitRxAdd) != 0;
  a.ch_sel = (d[kBits] & kBitChSel) != 0;
  if (d[kFlags] >= 0) a.flags = static_cast<std::uint8_t>(d[kFlags]);
  if (d[kShortName] >= 0) a.short_name = utf8_text(part(kShortName, d[kShortNameLength]));
  if (d[kCompleteName] >= 0) a.complete_name = utf8_text(part(kCompleteName, d[kCompleteNameLength]));
  if (d[kTxPower] != kNoTxPower) a.tx_power = static_cast<std::int8_t>(d[kTxPower]);
  if (d[kCompanyId] >= 0) {
    a.manufacturer = Manufacturer{static_cast<std::uint16_t>(d[kCompanyId]), part(kMakerData, d[kMakerDataLength])};
  }
  if (d[kUuidCount] >= 0) a.service_uuids.emplace(d.begin() + kUuids, d.begin() + kUuids + d[kUuidCount]);
  if (d[kBattery] >= 0) a.battery_charge = static_cast<std::uint8_t>(d[kBattery]);
  if (d[kHasTemperature]) {
    double t = 0;
    std::memcpy(&t, d.data() + kTemperature, sizeof t);
    a.temperature = t;
  }
  if (d[kUrl] >= 0) a.url.emplace(reinterpret_cast<const char*>(room.data() + d[kUrl]), d[kUrlLength]);
  a.structures.reserve(static_cast<std::size_t>(d[kStructureCount]));
  for (std::size_t k = kStructures; k < kStructures + 3 * static_cast<std::size_t>(d[kStructureCount]); k += 3) {
    a.structures.push_back({static_cast<std::uint8_t>(d[k]), part(k + 1, d[k + 2])});
  }
  for (std::size_t k = kServiceData; k < kServiceData + 3 * static_cast<std::size_t>(d[kServiceDataCount]); k += 3) {
    a.service_data.push_back({static_cast<std::uint16_t>(d[k]), part(k + 1, d[k + 2])});
  }
  return a;
}

}  // namespace vantri_node::fake_ble::advertising
