#include "bindings/node/src/advertising/advertising.hpp"

#include "ble/advertising.hpp"

#include <algorithm>
#include <string>

namespace adv = vantri_node::fake_ble::advertising;

namespace vantri_node::bindings::advertising {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Up to a frame's worth of bytes, kept off the heap.
template <std::size_t N>
struct InlineBytes {
  std::array<std::uint8_t, N> bytes;
  std::size_t size = 0;
  operator Bytes() const noexcept { return {bytes.data(), size}; }
};

// What a field function makes: the script entry calls one native function
// for all three, with the fields as separate arguments, so that each call
// crosses once and reads no option object.
enum class Build : std::int32_t { Data = 0, Pdu = 1, Left = 2 };

// The core's fields borrow from the arguments, which live for the call. The AD
// data holds no address, so only the PDU needs one; a given address is checked
// either way, so that the same fields behave alike in every call. Data and a
// PDU are written at `offset` into `out`, a slab of the entry's that always
// has a frame's room there; the result is their length, or the bytes left.
Outcome<std::int32_t> build(std::int32_t mode, binding::WritableBuffer out, std::int32_t offset,
                            std::optional<std::string_view> mac_text, std::optional<Bytes> mac_bytes, bool random,
                            std::optional<std::int32_t> flags, std::optional<std::vector<std::int32_t>> uuids,
                            std::optional<std::string_view> short_name, std::optional<std::string_view> complete_name,
                            std::optional<std::int32_t> tx_power, std::optional<std::int32_t> company_id,
                            std::optional<Bytes> manufacturer_data, std::optional<std::vector<Bytes>> services) {
  const auto kind = static_cast<Build>(mode);
  adv::AdvertisementFields f;
  const bool has_mac = mac_text || mac_bytes;
  if (has_mac) {
    auto mac = mac_bytes ? adv::mac_from_bytes(*mac_bytes) : adv::mac_from_text(*mac_text);
    if (!mac) return std::move(mac).refusal();
    f.mac = *mac;
  } else if (kind == Build::Pdu) {
    return refuse("macAddress is required: 6 bytes or text such as \"C0:FF:EE:00:00:01\"");
  }
  f.random_address = random;
  f.flags = flags;
  if (uuids) f.service_uuids = std::span<const std::int32_t>(*uuids);
  f.short_name = short_name;
  f.complete_name = complete_name;
  f.tx_power = tx_power;
  if (company_id || manufacturer_data) {
    f.manufacturer = adv::ManufacturerData{company_id.value_or(0), manufacturer_data.value_or(Bytes{})};
  }
  // Every entry is checked as AD structures: a service object's own bytes
  // always pass, so the entry need not say which is which.
  std::array<adv::ServiceEntry, 16> inline_entries;
  std::vector<adv::ServiceEntry> many;
  if (services) {
    std::span<adv::ServiceEntry> entries = inline_entries;
    if (services->size() > inline_entries.size()) {
      many.resize(services->size());
      entries = many;
    }
    for (std::size_t i = 0; i < services->size(); ++i) entries[i] = {(*services)[i], true};
    f.services = entries.first(services->size());
  }
  const auto at = static_cast<std::size_t>(std::clamp<std::int32_t>(offset, 0, static_cast<std::int32_t>(out.bytes.size())));
  const std::span<std::uint8_t> room = out.bytes.subspan(at);
  // write_pdu checks a random address itself; the others after the data, as it does.
  if (kind == Build::Pdu) {
    auto n = adv::write_pdu(f, room);
    if (!n) return std::move(n).refusal();
    return static_cast<std::int32_t>(*n);
  }
  auto n = kind == Build::Left ? adv::advertising_data_length(f) : adv::write_advertising_data(f, room);
  if (!n) return std::move(n).refusal();
  if (has_mac && random) {
    if (auto checked = adv::check_random_address(f.mac); !checked) return std::move(checked).refusal();
  }
  if (kind == Build::Left) return static_cast<std::int32_t>(adv::kMaxDataLength) - static_cast<std::int32_t>(*n);
  return static_cast<std::int32_t>(*n);
}

using Frame = InlineBytes<adv::kMaxFrameLength>;

Outcome<std::variant<Frame, binding::WritableBuffer>> radio_frame(Bytes pdu, std::int32_t channel,
                                                                  std::optional<binding::WritableBuffer> target) {
  auto ch = adv::advertising_channel(channel);
  if (!ch) return std::move(ch).refusal();
  if (target) {
    const std::span<std::uint8_t> out = target->bytes;
    const std::size_t length = pdu.size() + adv::kCrcLength;
    const bool apart = out.data() == pdu.data() || out.data() + out.size() <= pdu.data() ||
                       pdu.data() + pdu.size() <= out.data();
    if (apart && length <= adv::kMaxFrameLength && out.size() >= length) {
      // Nothing can refuse it now, and the framing may start at the PDU itself.
      auto n = adv::write_radio_frame(pdu, ch->index, out);
      if (!n) return std::move(n).refusal();
      return std::variant<Frame, binding::WritableBuffer>(*target);
    }
    // Framed aside first: a refused call leaves the target as it was, and a
    // target that overlaps the PDU otherwise cannot corrupt it.
    Frame frame;
    auto n = adv::write_radio_frame(pdu, ch->index, frame.bytes);
    if (!n) return std::move(n).refusal();
    if (target->bytes.size() < *n) {
      return refuse("target of " + std::to_string(target->bytes.size()) + " bytes is too short: the frame has " +
                    std::to_string(*n));
    }
    std::copy_n(frame.bytes.begin(), *n, target->bytes.begin());
    return std::variant<Frame, binding::WritableBuffer>(*target);
  }
  Frame frame;
  auto n = adv::write_radio_frame(pdu, ch->index, frame.bytes);
  if (!n) return std::move(n).refusal();
  frame.size = *n;
  return std::variant<Frame, binding::WritableBuffer>(frame);
}

using Pdu = InlineBytes<adv::kMaxPduLength>;

Outcome<std::optional<Pdu>> read_radio_frame(Bytes frame, std::int32_t channel) {
  auto ch = adv::advertising_channel(channel);
  if (!ch) return std::move(ch).refusal();
  Pdu pdu;
  auto n = adv::read_radio_frame(frame, ch->index, pdu.bytes);
  if (!n) return std::optional<Pdu>();
  pdu.size = *n;
  return std::optional<Pdu>(pdu);
}

std::optional<adv::Advertisement> parse_pdu(Bytes pdu) { return adv::parse_pdu(pdu); }

using FrameAdvertisement = binding::Stored<adv::Advertisement, Pdu>;

Outcome<std::optional<FrameAdvertisement>> parse_radio_frame(Bytes frame, std::int32_t channel) {
  auto ch = adv::advertising_channel(channel);
  if (!ch) return std::move(ch).refusal();
  // The advertisement points into the PDU read from the frame.
  auto pdu = std::make_unique<Pdu>();
  auto n = adv::read_radio_frame(frame, ch->index, pdu->bytes);
  if (!n) return std::optional<FrameAdvertisement>();
  pdu->size = *n;
  auto ad = adv::parse_pdu(*pdu);
  if (!ad) return std::optional<FrameAdvertisement>();
  return std::optional<FrameAdvertisement>(FrameAdvertisement{std::move(pdu), std::move(*ad)});
}

Outcome<std::array<std::uint8_t, 3>> crc24(Bytes bytes, std::optional<std::uint32_t> init) {
  const std::uint32_t value = init.value_or(adv::kAdvertisingCrcInit);
  if (value > 0xFFFFFF) return refuse("CRC init " + std::to_string(value) + " does not fit in 24 bits");
  return adv::crc24(bytes, value);
}

Outcome<std::vector<std::uint8_t>> whiten(Bytes bytes, std::int32_t channel_index) {
  auto ch = adv::whitening_channel(channel_index);
  if (!ch) return std::move(ch).refusal();
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  adv::whiten(out, *ch);
  return out;
}

constexpr std::uint32_t kMaxFrameLength = adv::kMaxFrameLength;
constexpr std::uint32_t kMaxDataLength = adv::kMaxDataLength;

}  // namespace
}  // namespace vantri_node::bindings::advertising

namespace vantri_node::binding {

template <>
inline constexpr auto fields_of<adv::Channel> = field_list(field<&adv::Channel::index>("index"),
                                                           field<&adv::Channel::radio_channel>("radioChannel"),
                                                           field<&adv::Channel::frequency>("frequency"));

template <>
inline constexpr auto fields_of<adv::Manufacturer> = field_list(field<&adv::Manufacturer::company_id>("companyId"),
                                                                field<&adv::Manufacturer::data>("data"));

template <>
inline constexpr auto fields_of<adv::ServiceData> = field_list(field<&adv::ServiceData::uuid>("uuid"),
                                                               field<&adv::ServiceData::data>("data"));

template <>
inline constexpr auto fields_of<adv::Structure> = field_list(field<&adv::Structure::type>("type"),
                                                             field<&adv::Structure::data>("data"));

template <>
inline constexpr auto fields_of<adv::Advertisement> = field_list(
    field<&adv::Advertisement::pdu_type>("pduType"), field<&adv::Advertisement::random_address>("randomAddress"),
    field<&adv::Advertisement::mac>("macAddress"), field<&adv::Advertisement::peer_random>("peerRandom"),
    field<&adv::Advertisement::peer>("peerAddress"), field<&adv::Advertisement::rx_add>("rxAdd"),
    field<&adv::Advertisement::ch_sel>("chSel"), field<&adv::Advertisement::flags>("flags"),
    field<&adv::Advertisement::short_name>("shortName"), field<&adv::Advertisement::complete_name>("completeName"),
    field<&adv::Advertisement::tx_power>("txPower"), field<&adv::Advertisement::manufacturer>("manufacturerData"),
    field<&adv::Advertisement::service_uuids>("serviceUuids"),
    field<&adv::Advertisement::battery_charge>("batteryCharge"),
    field<&adv::Advertisement::temperature>("temperature"), field<&adv::Advertisement::url>("url"),
    field<&adv::Advertisement::service_data>("serviceData"), field<&adv::Advertisement::structures>("structures"));

}  // namespace vantri_node::binding

namespace vantri_node::bindings::advertising {

using namespace binding;

constinit const ExportEntry kChannelsExport = constant_export<adv::kChannels>("channels");
constinit const ExportEntry kMaxFrameLengthExport = constant_export<kMaxFrameLength>("maxFrameLength");
constinit const ExportEntry kMaxDataLengthExport = constant_export<kMaxDataLength>("maxDataLength");
constinit const ExportEntry kBuildExport = function_export<&build>("build", "build");
constinit const ExportEntry kRadioFrameExport = function_export<&radio_frame>("radioFrame", "radio_frame");
constinit const ExportEntry kReadRadioFrameExport = function_export<&read_radio_frame>("readRadioFrame", "read_radio_frame");
constinit const ExportEntry kParsePduExport = function_export<&parse_pdu>("parsePdu", "parse_pdu");
constinit const ExportEntry kParseRadioFrameExport = function_export<&parse_radio_frame>("parseRadioFrame", "parse_radio_frame");
constinit const ExportEntry kCrc24Export = function_export<&crc24>("crc24", "crc24");
constinit const ExportEntry kWhitenExport = function_export<&whiten>("whiten", "whiten");

}  // namespace vantri_node::bindings::advertising
