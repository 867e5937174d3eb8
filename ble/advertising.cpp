#include "ble/advertising.hpp"

#include "ble/services.hpp"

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

constexpr std::uint8_t kMaxChannelIndex = 39;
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
constexpr std::uint8_t kTypeShortName = 0x08;
constexpr std::uint8_t kTypeCompleteName = 0x09;
constexpr std::uint8_t kTypeTxPower = 0x0A;
constexpr std::uint8_t kTypeServiceData16 = 0x16;
constexpr std::uint8_t kAdvNonconnInd = 0x02;
constexpr std::uint8_t kTxAdd = 0x40;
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

// The fields have been checked, they fit in a frame and `out` has room.
void put_data(const AdvertisementFields& f, std::uint8_t* out) noexcept {
  if (f.flags) {
    const auto flags = static_cast<std::uint8_t>(*f.flags);
    out = put_structure(out, kTypeFlags, {&flags, 1});
  }
  if (f.short_name) {
    out = put_structure(out, kTypeShortName,
                        {reinterpret_cast<const std::uint8_t*>(f.short_name->data()), f.short_name->size()});
  }
  if (f.tx_power) {
    const auto dbm = static_cast<std::uint8_t>(*f.tx_power);
    out = put_structure(out, kTypeTxPower, {&dbm, 1});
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

Outcome<std::size_t> advertising_data_length(const AdvertisementFields& f) {
  std::size_t length = 0;
  if (f.flags) {
    if (*f.flags < 0 || *f.flags > 255) return refuse("flags " + std::to_string(*f.flags) + " is outside 0 to 255");
    length += 3;
  }
  if (f.short_name) length += 2 + f.short_name->size();
  if (f.tx_power) {
    if (*f.tx_power < std::numeric_limits<std::int8_t>::min() ||
        *f.tx_power > std::numeric_limits<std::int8_t>::max()) {
      return refuse("txPower " + std::to_string(*f.tx_power) + " is outside -128 to 127");
    }
    length += 3;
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
  const auto payload = static_cast<std::uint8_t>(kReversed[frame[1]] ^ w[1]);
  const std::size_t length = kHeaderLength + payload;
  if (payload < kAddressLength || frame.size() < length + kCrcLength || pdu_out.size() < length) return std::nullopt;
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
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    std::size_t end = i + 1;
    for (std::size_t k = 0; k < need && end < bytes.size() && bytes[end] >= low && bytes[end] <= high; ++k) {
      ++end;
      low = 0x80;
      high = 0xBF;
    }
    if (need > 0 && end - i == need + 1) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), end - i);
    } else {
      // The byte that broke the sequence starts the next one.
      out += kReplacement;
    }
    i = end;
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

constexpr bool carries_ad_data(std::uint8_t pdu_type) noexcept {
  // ADV_IND, ADV_NONCONN_IND, SCAN_RSP, ADV_SCAN_IND
  return pdu_type == 0 || pdu_type == 2 || pdu_type == 4 || pdu_type == 6;
}

void read_service_data(Advertisement& a, const ServiceData& s, std::bitset<3>& seen) {
  switch (s.uuid) {
    case kUuidBattery:
      if (seen[0]) return;
      seen[0] = true;
      if (!s.data.empty()) a.battery_charge = s.data[0];
      return;
    case kUuidThermometer:
      if (seen[1]) return;
      seen[1] = true;
      if (s.data.size() >= 4) a.temperature = read_ieee11073_float(s.data.first<4>());
      return;
    case kUuidEddystone:
      if (seen[2]) return;
      seen[2] = true;
      // Frame type, TX power, then the URL from its scheme code on.
      if (s.data.size() >= 2 && s.data[0] == kEddystoneUrlFrame) {
        a.url.emplace();
        services::decode_url(s.data.subspan(2), *a.url);
      }
      return;
    default:
      return;
  }
}

// The first structure of a type (and the first service data of a UUID) gives
// its member, or leaves it null if too short for it.
void read_ad_data(Advertisement& a, std::span<const std::uint8_t> data) {
  std::bitset<256> seen_type;
  std::bitset<3> seen_uuid;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t length = data[pos];
    if (length == 0 || length >= data.size() - pos) break;
    const Structure s{data[pos + 1], data.subspan(pos + 2, length - 1)};
    pos += 1 + length;
    a.structures.push_back(s);
    if (s.type == kTypeServiceData16 && s.data.size() >= 2) {
      a.service_data.push_back({static_cast<std::uint16_t>(s.data[0] | s.data[1] << 8), s.data.subspan(2)});
      read_service_data(a, a.service_data.back(), seen_uuid);
    }
    if (seen_type[s.type]) continue;
    seen_type[s.type] = true;
    switch (s.type) {
      case kTypeFlags:
        if (!s.data.empty()) a.flags = s.data[0];
        break;
      case kTypeShortName:
        a.short_name = utf8_text(s.data);
        break;
      case kTypeCompleteName:
        a.complete_name = utf8_text(s.data);
        break;
      case kTypeTxPower:
        if (!s.data.empty()) a.tx_power = static_cast<std::int8_t>(s.data[0]);
        break;
      default:
        break;
    }
  }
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

std::optional<Advertisement> parse_pdu(std::span<const std::uint8_t> pdu) {
  if (pdu.size() < kAdOffset) return std::nullopt;
  const std::size_t payload = pdu[1];
  if (payload < kAddressLength || kHeaderLength + payload > pdu.size()) return std::nullopt;
  Advertisement a{};
  a.pdu_type = pdu[0] & 0x0F;
  a.random_address = (pdu[0] & kTxAdd) != 0;
  for (std::size_t i = 0; i < kAddressLength; ++i) a.mac[i] = pdu[kAdOffset - 1 - i];
  if (carries_ad_data(a.pdu_type)) read_ad_data(a, pdu.subspan(kAdOffset, payload - kAddressLength));
  return a;
}

}  // namespace vantri_node::fake_ble::advertising
