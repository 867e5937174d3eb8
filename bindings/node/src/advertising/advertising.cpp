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

// The fields as scripts give them; the script entry has already turned each
// service into its bytes and whether they are the caller's own AD structures.
struct FieldsArg {
  std::optional<std::variant<Bytes, std::string>> mac_address;
  bool random_address = true;
  std::optional<std::int32_t> flags;
  std::optional<std::string> short_name;
  std::optional<std::int32_t> tx_power;
  std::vector<adv::ServiceEntry> services;
};

// The core's fields borrow from the arguments, which live for the call. The AD
// data holds no address, so only the PDU needs one; a given address is checked
// either way, so that the same fields behave alike in every call.
Outcome<adv::AdvertisementFields> core_fields(const FieldsArg& arg, bool need_mac) {
  adv::AdvertisementFields out;
  if (arg.mac_address) {
    auto mac = arg.mac_address->index() == 0 ? adv::mac_from_bytes(std::get<0>(*arg.mac_address))
                                             : adv::mac_from_text(std::get<1>(*arg.mac_address));
    if (!mac) return std::move(mac).refusal();
    out.mac = *mac;
  } else if (need_mac) {
    return refuse("macAddress is required: 6 bytes or text such as \"C0:FF:EE:00:00:01\"");
  }
  out.random_address = arg.random_address;
  out.flags = arg.flags;
  if (arg.short_name) out.short_name = std::string_view(*arg.short_name);
  out.tx_power = arg.tx_power;
  out.services = arg.services;
  return out;
}

Outcome<InlineBytes<adv::kMaxDataLength>> advertising_data(const FieldsArg& arg) {
  auto f = core_fields(arg, false);
  if (!f) return std::move(f).refusal();
  InlineBytes<adv::kMaxDataLength> out{};
  auto n = adv::write_advertising_data(*f, out.bytes);
  if (!n) return std::move(n).refusal();
  out.size = *n;
  return out;
}

Outcome<InlineBytes<adv::kMaxFrameLength>> advertising_pdu(const FieldsArg& arg) {
  auto f = core_fields(arg, true);
  if (!f) return std::move(f).refusal();
  InlineBytes<adv::kMaxFrameLength> out{};
  auto n = adv::write_pdu(*f, out.bytes);
  if (!n) return std::move(n).refusal();
  out.size = *n;
  return out;
}

Outcome<std::int32_t> data_left(const FieldsArg& arg) {
  auto f = core_fields(arg, false);
  if (!f) return std::move(f).refusal();
  auto n = adv::advertising_data_length(*f);
  if (!n) return std::move(n).refusal();
  return static_cast<std::int32_t>(adv::kMaxDataLength) - static_cast<std::int32_t>(*n);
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

using vantri_node::bindings::advertising::FieldsArg;

template <>
inline constexpr auto fields_of<adv::Channel> = field_list(field<&adv::Channel::index>("index"),
                                                           field<&adv::Channel::radio_channel>("radioChannel"),
                                                           field<&adv::Channel::frequency>("frequency"));

template <>
inline constexpr auto fields_of<adv::ServiceEntry> = field_list(field<&adv::ServiceEntry::bytes>("bytes"),
                                                                field<&adv::ServiceEntry::raw>("raw"));

template <>
inline constexpr auto fields_of<FieldsArg> = field_list(
    field<&FieldsArg::mac_address>("macAddress"), field<&FieldsArg::random_address>("randomAddress"),
    field<&FieldsArg::flags>("flags"), field<&FieldsArg::short_name>("shortName"),
    field<&FieldsArg::tx_power>("txPower"), field<&FieldsArg::services>("services"));

template <>
inline constexpr auto fields_of<adv::ServiceData> = field_list(field<&adv::ServiceData::uuid>("uuid"),
                                                               field<&adv::ServiceData::data>("data"));

template <>
inline constexpr auto fields_of<adv::Structure> = field_list(field<&adv::Structure::type>("type"),
                                                             field<&adv::Structure::data>("data"));

template <>
inline constexpr auto fields_of<adv::Advertisement> = field_list(
    field<&adv::Advertisement::pdu_type>("pduType"), field<&adv::Advertisement::random_address>("randomAddress"),
    field<&adv::Advertisement::mac>("macAddress"), field<&adv::Advertisement::flags>("flags"),
    field<&adv::Advertisement::short_name>("shortName"), field<&adv::Advertisement::complete_name>("completeName"),
    field<&adv::Advertisement::tx_power>("txPower"), field<&adv::Advertisement::battery_charge>("batteryCharge"),
    field<&adv::Advertisement::temperature>("temperature"), field<&adv::Advertisement::url>("url"),
    field<&adv::Advertisement::service_data>("serviceData"), field<&adv::Advertisement::structures>("structures"));

}  // namespace vantri_node::binding

namespace vantri_node::bindings::advertising {

using namespace binding;

constinit const ExportEntry kChannelsExport = constant_export<adv::kChannels>("channels");
constinit const ExportEntry kMaxFrameLengthExport = constant_export<kMaxFrameLength>("maxFrameLength");
constinit const ExportEntry kMaxDataLengthExport = constant_export<kMaxDataLength>("maxDataLength");
constinit const ExportEntry kAdvertisingDataExport = function_export<&advertising_data>("advertisingData", "advertising_data");
constinit const ExportEntry kAdvertisingPduExport = function_export<&advertising_pdu>("advertisingPdu", "advertising_pdu");
constinit const ExportEntry kRadioFrameExport = function_export<&radio_frame>("radioFrame", "radio_frame");
constinit const ExportEntry kDataLeftExport = function_export<&data_left>("dataLeft", "data_left");
constinit const ExportEntry kReadRadioFrameExport = function_export<&read_radio_frame>("readRadioFrame", "read_radio_frame");
constinit const ExportEntry kParsePduExport = function_export<&parse_pdu>("parsePdu", "parse_pdu");
constinit const ExportEntry kParseRadioFrameExport = function_export<&parse_radio_frame>("parseRadioFrame", "parse_radio_frame");
constinit const ExportEntry kCrc24Export = function_export<&crc24>("crc24", "crc24");
constinit const ExportEntry kWhitenExport = function_export<&whiten>("whiten", "whiten");

}  // namespace vantri_node::bindings::advertising
