// BLE advertisements as the transceiver carries them: building the PDU and
// its frame for an advertising channel, and reading a received frame back.
// Plain values over byte spans; no Node header, and no allocation on the
// frame paths.
#pragma once

#include "common/outcome.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantri_node::fake_ble::advertising {

// --- Link-layer bit work -----------------------------------------------------
//
// crc24, whiten, write_radio_frame and read_radio_frame have a script twin,
// lib/twins/frames.js, that vantri/advertising runs for short Uint8Arrays;
// test/twins.test.js holds the two equal. A change here is made there too.

// The transceiver sends a byte most significant bit first, BLE least
// significant bit first.
constexpr std::uint8_t reverse_bits(std::uint8_t b) noexcept {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

// The advertising channels' CRC initialization value.
constexpr std::uint32_t kAdvertisingCrcInit = 0x555555;

// CRC-24 of `bytes` (polynomial x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1),
// as the three bytes that follow them in a packet, in the same byte and bit
// order as `bytes`. Only the low 24 bits of `init` count.
std::array<std::uint8_t, 3> crc24(std::span<const std::uint8_t> bytes,
                                  std::uint32_t init = kAdvertisingCrcInit) noexcept;

// Data whitening (x^7 + x^4 + 1) for BLE channel index 0 to 39, in place; its
// own inverse. An index above 39 is the caller's fault: only its low six bits
// are used.
void whiten(std::span<std::uint8_t> bytes, std::uint8_t channel_index) noexcept;

// A channel index that `whiten` takes: 0 to 39.
constexpr std::uint8_t kMaxChannelIndex = 39;
Outcome<std::uint8_t> whitening_channel(std::int32_t index);

// --- Channels and sizes ------------------------------------------------------

// The transceiver's payload FIFO.
constexpr std::size_t kMaxFrameLength = 32;
constexpr std::size_t kHeaderLength = 2;
constexpr std::size_t kAddressLength = 6;
constexpr std::size_t kCrcLength = 3;
// Advertising data that fits in one frame.
constexpr std::size_t kMaxDataLength = kMaxFrameLength - kHeaderLength - kAddressLength - kCrcLength;
// The longest PDU a header can announce: what `read_radio_frame` may write.
constexpr std::size_t kMaxPduLength = kHeaderLength + 255;

struct Channel {
  std::uint8_t index;          // BLE channel index
  std::uint8_t radio_channel;  // the transceiver's channel: MHz above 2400
  std::uint16_t frequency;     // MHz
};

constexpr std::array<Channel, 3> kChannels{{{37, 2, 2402}, {38, 26, 2426}, {39, 80, 2480}}};

// One of the advertising channels 37, 38 and 39.
Outcome<Channel> advertising_channel(std::int32_t index);

// --- Building ----------------------------------------------------------------

// Most significant byte first, as an address is written.
using MacAddress = std::array<std::uint8_t, 6>;

// "C0:FF:EE:00:00:01": six hex pairs, either case, separated by ':'.
Outcome<MacAddress> mac_from_text(std::string_view text);
Outcome<MacAddress> mac_from_bytes(std::span<const std::uint8_t> bytes);

// One entry of the services list. `raw` bytes come from a user and must be
// complete AD structures; the others are a service record's own structure.
struct ServiceEntry {
  std::span<const std::uint8_t> bytes;
  bool raw;
};

struct ManufacturerData {
  std::int32_t company_id = 0;  // 0 to 0xFFFF, little-endian on air
  std::span<const std::uint8_t> data;
};

// Numbers are kept wide so that an out-of-range value is refused with a
// reason rather than wrapped by a conversion.
struct AdvertisementFields {
  MacAddress mac{};
  bool random_address = true;
  std::optional<std::int32_t> flags;  // 0 to 255
  std::optional<std::span<const std::int32_t>> service_uuids;  // each 0 to 0xFFFF
  std::optional<std::string_view> short_name;
  std::optional<std::string_view> complete_name;
  std::optional<std::int32_t> tx_power;  // -128 to 127 dBm
  std::optional<ManufacturerData> manufacturer;
  std::span<const ServiceEntry> services;
};

// A random address's two most significant bits say its kind; 10 is reserved.
// The bits after them (of a static or non-resolvable address), or the 22
// random bits of a resolvable address's prand, may be neither all 0 nor all 1.
Outcome<void> check_random_address(const MacAddress& mac);

// Length of the AD structures the fields make, whether or not they fit.
Outcome<std::size_t> advertising_data_length(const AdvertisementFields& fields);

// The AD structures: flags, 16-bit service UUIDs, shortened and complete
// local name, TX power, manufacturer data, then each service in order. Refuses more than kMaxDataLength bytes, and an `out`
// shorter than the data; writes nothing when it refuses. Returns the length.
Outcome<std::size_t> write_advertising_data(const AdvertisementFields& fields, std::span<std::uint8_t> out);

// The services' bytes one after the other, as the data ends with them:
// their length, or nothing when a raw entry is not whole AD structures or
// `out` is too short (the refusals write_advertising_data gives with their
// reasons). For a script builder that writes the other fields itself.
std::optional<std::size_t> append_services(std::span<const ServiceEntry> services,
                                           std::span<std::uint8_t> out) noexcept;

// The ADV_NONCONN_IND PDU: header, AdvA least significant byte first, data.
// Refuses as write_advertising_data does, and a random address that
// check_random_address refuses. Returns the length.
Outcome<std::size_t> write_pdu(const AdvertisementFields& fields, std::span<std::uint8_t> out);

// What the transceiver sends for `pdu` on channel index 0 to 39: the PDU and
// its CRC, whitened, each byte's bits reversed. Refuses a frame longer than
// kMaxFrameLength and an `out` shorter than the frame; writes nothing when it
// refuses. Returns the frame's length, the PDU's + 3.
// `out` may overlap `pdu` (framing in place).
Outcome<std::size_t> write_radio_frame(std::span<const std::uint8_t> pdu, std::uint8_t channel_index,
                                       std::span<std::uint8_t> out);

// --- Reading -----------------------------------------------------------------

// The inverse of write_radio_frame: writes the PDU to `pdu_out` and returns its
// length. Nothing when the frame is shorter than its header says, the header's
// length is below 6, the CRC does not match, the channel index is above 39 or
// `pdu_out` cannot hold the PDU (kMaxPduLength bytes always can); what
// `pdu_out` holds then is unspecified. Bytes after the CRC are ignored. Safe
// for any bytes of any length.
std::optional<std::size_t> read_radio_frame(std::span<const std::uint8_t> frame, std::uint8_t channel_index,
                                            std::span<std::uint8_t> pdu_out) noexcept;

// Where the parts of a PDU lie: offsets into it, -1 for what it lacks. Made
// without allocating, for readers that build their own result from it.
struct Slot {
  std::int16_t offset = -1;
  std::uint8_t length = 0;
  explicit operator bool() const noexcept { return offset >= 0; }
};

constexpr std::size_t kMaxStructures = 128;  // of 2 bytes or more in 255

// What a PDU holds that its format does not allow, one bit each; a reader
// still gives every field it can read. kProblemMessages says each in words.
namespace problem {
enum Bit : std::uint32_t {
  kReservedType = 1u << 0,
  kLegacyLength = 1u << 1,
  kCutStructure = 1u << 2,
  kTxPowerSize = 1u << 3,
  kServiceDataShort = 1u << 4,
  kManufacturerShort = 1u << 5,
  kUuidListOdd = 1u << 6,
  kBatterySize = 1u << 7,
  kTemperatureShort = 1u << 8,
  kEddystoneShort = 1u << 9,
  kExtFieldsPastHeader = 1u << 10,
  kExtAdvModeReserved = 1u << 11,
  kExtDataOnPrimary = 1u << 12,
};
}  // namespace problem

// In the order of the bits.
inline constexpr std::array<const char*, 13> kProblemMessages{
    "the PDU type is reserved",
    "the payload length is not one that the PDU type allows",
    "an AD structure runs past the end of the data",
    "a TX Power Level structure is not 1 byte",
    "a Service Data structure is shorter than its 16-bit UUID",
    "a Manufacturer Specific Data structure is shorter than its company identifier",
    "a list of 16-bit service UUIDs has an odd number of bytes",
    "Battery Service data is not 1 byte",
    "Health Thermometer service data is shorter than its 4-byte FLOAT",
    "Eddystone service data is shorter than its frame type and TX power",
    "the extended header is shorter than the fields its flags announce",
    "the extended header's AdvMode is the reserved value 3",
    "an ADV_EXT_IND carries AdvData, which belongs in the auxiliary packet",
};

struct PduLayout {
  std::uint32_t problems = 0;  // problem::Bit
  std::uint8_t pdu_type = 0;
  bool rx_add = false;
  bool ch_sel = false;
  bool adv_random = false;  // TxAdd or RxAdd, whichever qualifies AdvA
  bool peer_random = false;
  std::int16_t adv_a = -1;  // offset of the advertiser's address
  std::int16_t peer = -1;   // of the scanner's, initiator's or target's
  // The first structure of each type read into a member: its data after the
  // type byte (after the UUID for service data).
  Slot flags, short_name, complete_name, tx_power, manufacturer, service_uuids, battery, thermometer, eddystone;
  std::uint8_t structure_count = 0;
  // Each one's data after the type byte; only the first structure_count are
  // written, so that a parse does not first fill all 128 of them.
  struct StructureSlot {
    std::int16_t offset;
    std::uint8_t length;
    operator Slot() const noexcept { return Slot{offset, length}; }
  };
  std::array<StructureSlot, kMaxStructures> structures;
};

// Nothing for a PDU shorter than 8 bytes, or whose header announces more
// bytes than it has or fewer than an address; bytes after the announced
// length are ignored. An extended advertising PDU (type 7 or 8) needs only
// its header and the extended header's length byte. Which address is the
// advertiser's follows the type: the second one of SCAN_REQ and CONNECT_IND,
// the extended header's AdvA when its flags say it is there. AD data is read
// for ADV_IND, ADV_NONCONN_IND, SCAN_RSP, ADV_SCAN_IND and after an extended
// header, up to a length byte of 0 or a structure that runs past the end.
// The layout is written into `out`, a PduLayout as constructed (the caller's,
// so that its structures are not copied on return); false for no PDU.
[[nodiscard]] bool pdu_layout(std::span<const std::uint8_t> pdu, PduLayout& out) noexcept;

// The description of a PDU that every reader builds its result from: one
// flat record of numbers, and of offsets into a scratch copy with lengths,
// -1 for what the PDU lacks. The script entry reads its slots (their numbers
// cross once, when the entry loads) and parse_pdu reads them too, so there
// is one reader of hostile bytes, and it is the one the fuzzers run.
namespace description {
enum Index : std::size_t {
  kPduType, kBits, kMac, kPeer, kFlags, kTxPower, kShortName, kShortNameLength, kCompleteName,
  kCompleteNameLength, kCompanyId, kMakerData, kMakerDataLength, kUuidCount, kBattery, kHasTemperature, kUrl,
  kUrlLength, kStructureCount, kServiceDataCount,
  kTemperature,                                  // two slots: a double, at an 8-byte boundary
  kStructures = kTemperature + 2,                // type, offset, length each
  kServiceData = kStructures + 3 * kMaxStructures,  // uuid, offset, length each
  kUuids = kServiceData + 3 * kMaxStructures,
  kProblems = kUuids + kMaxStructures,           // problem::Bit
  kLength,
};
static_assert(kTemperature % 2 == 0, "the temperature's double must be aligned in the description");
// kBits
constexpr std::int32_t kBitAdvRandom = 1, kBitPeerRandom = 2, kBitRxAdd = 4, kBitChSel = 8;
// kTxPower when the PDU has none (every real value is -128 to 127).
constexpr std::int32_t kNoTxPower = -1000;
// The longest piece a URL byte or scheme code decodes to ("https://www.").
constexpr std::size_t kLongestUrlPiece = 12;
// The most the scratch holds: the PDU, its two addresses (most significant
// byte first), and its URL.
constexpr std::size_t kScratchLength = kMaxPduLength + 2 * kAddressLength + kLongestUrlPiece * kMaxPduLength;
}  // namespace description

// Describes the PDU's announced bytes (its header and the length its header
// gives; bytes after them are not read) into `desc`, and into `scratch`,
// which starts with a copy of those bytes, so that an offset in `desc` is one
// into the PDU and into the scratch alike. False for what pdu_layout refuses,
// and for a scratch shorter than kScratchLength. Safe for any bytes of any
// length: nothing is written past either span.
[[nodiscard]] bool describe_pdu(std::span<const std::uint8_t> pdu, std::span<std::int32_t, description::kLength> desc,
                                std::span<std::uint8_t> scratch) noexcept;

// Spans point into the PDU that was parsed.
struct ServiceData {
  std::uint16_t uuid;
  std::span<const std::uint8_t> data;  // after the UUID
};

struct Structure {
  std::uint8_t type;
  std::span<const std::uint8_t> data;  // after the type
};

struct Manufacturer {
  std::uint16_t company_id;
  std::span<const std::uint8_t> data;  // after the company identifier
};

struct Advertisement {
  std::uint32_t problems;  // problem::Bit
  std::uint8_t pdu_type;
  bool random_address;
  std::optional<MacAddress> mac;
  std::optional<bool> peer_random;
  std::optional<MacAddress> peer;
  bool rx_add;
  bool ch_sel;
  std::optional<std::uint8_t> flags;
  std::optional<std::string> short_name;
  std::optional<std::string> complete_name;
  std::optional<std::int8_t> tx_power;
  std::optional<Manufacturer> manufacturer;
  std::optional<std::vector<std::uint16_t>> service_uuids;
  std::optional<std::uint8_t> battery_charge;
  std::optional<double> temperature;
  std::optional<std::string> url;
  std::vector<ServiceData> service_data;
  std::vector<Structure> structures;
};

// describe_pdu's description, read into members: the first structure of a type (the first
// service data of a UUID, the first list of 16-bit UUIDs, complete or not)
// gives its member, which stays empty if that structure is too short for it.
// Names are UTF-8, ill-formed parts U+FFFD.
std::optional<Advertisement> parse_pdu(std::span<const std::uint8_t> pdu);

// The URL of an Eddystone frame's service data (after the UUID), decoded as
// UrlService reads it; nothing for other Eddystone frames.
std::optional<std::string> eddystone_url(std::span<const std::uint8_t> data);

// An IEEE 11073-20601 FLOAT: 24-bit signed mantissa, then a signed exponent
// of ten, little-endian. The special mantissas (NaN, NRes, the reserved value,
// the infinities) read as NaN and infinities whatever the exponent.
// The value is the double nearest mantissa x 10^exponent.
double read_ieee11073_float(std::span<const std::uint8_t, 4> bytes) noexcept;

}  // namespace vantri_node::fake_ble::advertising
