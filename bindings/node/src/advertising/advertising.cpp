#include "bindings/node/src/advertising/advertising.hpp"

#include "ble/advertising.hpp"
#include "bindings/node/src/fake_ble/services.hpp"


#include <algorithm>
#include <cstring>
#include <string>

namespace adv = vantri_node::fake_ble::advertising;

namespace vantri_node::bindings::advertising {

namespace svc = vantri_node::fake_ble::services;

// The services list: byte views, and the module's own service objects, whose
// bytes are used where their records keep them. The entry hands over a copy
// of the script's array, so reading its elements runs no script code. As
// many as the AD data could hold: a service that is not empty takes at least
// a byte of it.
using ServiceList = binding::InlineList<adv::ServiceEntry, 16, adv::kMaxDataLength>;
using ServiceArg = binding::OneOf<const svc::BatteryService*, const svc::TemperatureService*, const svc::UrlService*,
                                  std::span<const std::uint8_t>>;

Outcome<ServiceList> service_list(const binding::InlineList<ServiceArg, 16, adv::kMaxDataLength>& given) {
  ServiceList list;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const ServiceArg& arg = given.view()[i];
    if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&arg)) {
      list.push_back({*bytes, true});
    } else if (const auto* battery = std::get_if<const svc::BatteryService*>(&arg)) {
      list.push_back({(*battery)->buffer(), false});
    } else if (const auto* temperature = std::get_if<const svc::TemperatureService*>(&arg)) {
      list.push_back({(*temperature)->buffer(), false});
    } else if (const auto* url = std::get_if<const svc::UrlService*>(&arg)) {
      // A UrlService without a URL is the single byte 0, which a reader
      // takes for the end of the data: everything after it would be lost.
      if ((*url)->buffer()[0] == 0) [[unlikely]] {
        return refuse("services[" + std::to_string(i) + "] is a UrlService without a URL: set its data first");
      }
      list.push_back({(*url)->buffer(), false});
    } else {
      return refuse("services[" + std::to_string(i) +
                    "] is neither a BatteryService, TemperatureService or UrlService nor a Buffer");
    }
  }
  return list;
}

}  // namespace vantri_node::bindings::advertising

namespace vantri_node::binding {

template <>
struct Param<bindings::advertising::ServiceList>
    : Via<bindings::advertising::ServiceList, InlineList<bindings::advertising::ServiceArg, 16, adv::kMaxDataLength>,
          &bindings::advertising::service_list> {};

}  // namespace vantri_node::binding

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
// crosses once and reads no option object. Results whose length only the
// native side knows (data, PDUs, a parse) go into a scratch array of the
// entry's, which copies them into Buffers of Node's pool.
enum class Build : std::int32_t { Data = 0, Pdu = 1, Left = 2 };

// As many as the AD data could hold: a UUID takes 2 bytes of it.
using UuidList = binding::List<std::int32_t, adv::kMaxDataLength / 2>;

// The core's fields borrow from the arguments, which live for the call. The AD
// data holds no address, so only the PDU needs one; a given address is checked
// either way, so that the same fields behave alike in every call. Data and a
// PDU are written into `out`, the entry's scratch array; the result is their
// length, or the bytes left.
Outcome<std::int32_t> build(std::int32_t mode, binding::WritableBuffer out,
                            std::optional<std::string_view> mac_text, std::optional<Bytes> mac_bytes, bool random,
                            std::optional<std::int32_t> flags, std::optional<UuidList> uuids,
                            std::optional<std::string_view> short_name, std::optional<std::string_view> complete_name,
                            std::optional<std::int32_t> tx_power, std::optional<std::int32_t> company_id,
                            std::optional<Bytes> manufacturer_data, std::optional<ServiceList> services) {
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
  if (services) f.services = services->view();
  const std::span<std::uint8_t> room = out.bytes;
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

// The modes and the arguments after `mode` and `out`, by name, in the order
// build takes them: the entry reads both once, at load, and calls build
// through them.
constexpr binding::NameTable<std::int32_t, 3> kBuildModes{{{
    {"data", static_cast<std::int32_t>(Build::Data)},
    {"pdu", static_cast<std::int32_t>(Build::Pdu)},
    {"left", static_cast<std::int32_t>(Build::Left)},
}}};
constexpr std::array<const char*, 11> kBuildArguments{"macText",  "macBytes",  "randomAddress", "flags",
                                                      "serviceUuids", "shortName", "completeName", "txPower",
                                                      "companyId", "data", "services"};
template <class R, class... A>
constexpr std::size_t arity(R (*)(A...)) {
  return sizeof...(A);
}
static_assert(arity(&build) == 2 + kBuildArguments.size(), "a build argument without a name");

// The services list into `out` at `at`, for the entry's script builder,
// which writes every other field itself: the end of what was written, or -1
// for a list the full build refuses (which then says why).
Outcome<std::int32_t> append_services(binding::WritableBuffer out, std::int32_t at, ServiceList services) {
  if (at < 0 || static_cast<std::size_t>(at) > out.bytes.size()) return refuse("append_services past its target");
  const auto n = adv::append_services(services.view(), out.bytes.subspan(static_cast<std::size_t>(at)));
  return n ? at + static_cast<std::int32_t>(*n) : -1;
}

using Frame = InlineBytes<adv::kMaxFrameLength>;

Outcome<std::variant<Frame, binding::WritableBuffer>> radio_frame(Bytes pdu, std::int32_t channel,
                                                                  std::optional<binding::WritableBuffer> target) {
  auto ch = adv::advertising_channel(channel);
  if (!ch) return std::move(ch).refusal();
  if (target) {
    const std::span<std::uint8_t> out = target->bytes;
    const std::size_t length = pdu.size() + adv::kCrcLength;
    // The framing may run in place (the target starts at the PDU) or into a
    // target apart from it, not into one that overlaps it otherwise.
    const bool in_place_or_apart = out.data() == pdu.data() || out.data() + out.size() <= pdu.data() ||
                                   pdu.data() + pdu.size() <= out.data();
    if (in_place_or_apart && length <= adv::kMaxFrameLength && out.size() >= length) {
      // The lengths are checked, so the writer refuses nothing here; its
      // refusal is still handed on rather than assumed away.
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

namespace desc = adv::description;

// The description's slots and the view a parse takes, read by the entry once
// when it loads: the layout has this one source.
struct DescriptionLayout {
  std::int32_t pdu_type = desc::kPduType, bits = desc::kBits, mac = desc::kMac, peer = desc::kPeer,
               flags = desc::kFlags, tx_power = desc::kTxPower, short_name = desc::kShortName,
               short_name_length = desc::kShortNameLength, complete_name = desc::kCompleteName,
               complete_name_length = desc::kCompleteNameLength, maker_data_length = desc::kMakerDataLength,
               url_length = desc::kUrlLength, company_id = desc::kCompanyId, maker_data = desc::kMakerData,
               uuid_count = desc::kUuidCount, battery = desc::kBattery, has_temperature = desc::kHasTemperature,
               url = desc::kUrl, structure_count = desc::kStructureCount,
               service_data_count = desc::kServiceDataCount, temperature = desc::kTemperature,
               structures = desc::kStructures, service_data = desc::kServiceData, uuids = desc::kUuids,
               problems = desc::kProblems, length = desc::kLength;
  std::int32_t adv_random = desc::kBitAdvRandom, peer_random = desc::kBitPeerRandom, rx_add = desc::kBitRxAdd,
               ch_sel = desc::kBitChSel, no_tx_power = desc::kNoTxPower;
  std::int32_t scratch_length = desc::kScratchLength;
};
constexpr DescriptionLayout kDescriptionLayout{};

// Whether the bytes are an advertisement, then described. `shared` holds the
// description, then the scratch array: one view for both, read once.
Outcome<bool> describe_pdu(Bytes pdu, binding::WritableBuffer& shared) {
  constexpr std::size_t kDescBytes = desc::kLength * sizeof(std::int32_t);
  if (shared.bytes.size() < kDescBytes + desc::kScratchLength ||
      reinterpret_cast<std::uintptr_t>(shared.bytes.data()) % alignof(double) != 0) {
    return refuse("the description needs an aligned view of " + std::to_string(kDescBytes + desc::kScratchLength) +
                  " bytes");
  }
  const std::span<std::int32_t, desc::kLength> d(reinterpret_cast<std::int32_t*>(shared.bytes.data()), desc::kLength);
  return adv::describe_pdu(pdu, d, shared.bytes.subspan(kDescBytes));
}

Outcome<bool> parse_pdu(Bytes pdu, binding::WritableBuffer shared) { return describe_pdu(pdu, shared); }

Outcome<bool> parse_radio_frame(Bytes frame, std::int32_t channel, binding::WritableBuffer shared) {
  auto ch = adv::advertising_channel(channel);
  if (!ch) return std::move(ch).refusal();
  Pdu pdu;
  auto n = adv::read_radio_frame(frame, ch->index, pdu.bytes);
  if (!n) return false;
  return describe_pdu(Bytes(pdu.bytes.data(), *n), shared);
}

// The PDU's length, the PDU written into the scratch array, or -1.
Outcome<std::int32_t> read_radio_frame(Bytes frame, std::int32_t channel, binding::WritableBuffer scratch) {
  auto ch = adv::advertising_channel(channel);
  if (!ch) return std::move(ch).refusal();
  auto n = adv::read_radio_frame(frame, ch->index, scratch.bytes);
  if (!n) return -1;
  return static_cast<std::int32_t>(*n);
}

// Into `out`, a Buffer of 3 bytes that the entry made.
Outcome<binding::WritableBuffer> crc24(Bytes bytes, std::optional<std::uint32_t> init, binding::WritableBuffer out) {
  const std::uint32_t value = init.value_or(adv::kAdvertisingCrcInit);
  if (value > 0xFFFFFF) return refuse("CRC init " + std::to_string(value) + " does not fit in 24 bits");
  if (out.bytes.size() != adv::kCrcLength) return refuse("crc24 needs a target of 3 bytes");
  const auto crc = adv::crc24(bytes, value);
  std::memcpy(out.bytes.data(), crc.data(), crc.size());
  return out;
}

// Into `out`, a Buffer of the input's length that the entry made.
Outcome<binding::WritableBuffer> whiten(Bytes bytes, std::int32_t channel_index, binding::WritableBuffer out) {
  auto ch = adv::whitening_channel(channel_index);
  if (!ch) return std::move(ch).refusal();
  if (out.bytes.size() != bytes.size()) return refuse("whiten needs a target of the input's length");
  // An empty view may have no storage at all, which memmove must not be given.
  if (!bytes.empty()) std::memmove(out.bytes.data(), bytes.data(), bytes.size());
  adv::whiten(out.bytes, *ch);
  return out;
}

// The link layer's sizes and constants the entry's script twins use, read
// once at load.
struct FrameLayout {
  std::int32_t header_length = adv::kHeaderLength, address_length = adv::kAddressLength,
               crc_length = adv::kCrcLength, crc_init = adv::kAdvertisingCrcInit,
               max_pdu_length = adv::kMaxPduLength, channel_indices = adv::kMaxChannelIndex + 1;
};
constexpr FrameLayout kFrameLayout{};

constexpr std::uint32_t kMaxFrameLength = adv::kMaxFrameLength;
constexpr std::uint32_t kMaxDataLength = adv::kMaxDataLength;

}  // namespace
}  // namespace vantri_node::bindings::advertising

namespace vantri_node::binding {

using bindings::advertising::DescriptionLayout;
template <>
inline constexpr auto fields_of<DescriptionLayout> = field_list(
    field<&DescriptionLayout::pdu_type>("pduType"), field<&DescriptionLayout::bits>("bits"),
    field<&DescriptionLayout::mac>("mac"), field<&DescriptionLayout::peer>("peer"),
    field<&DescriptionLayout::flags>("flags"), field<&DescriptionLayout::tx_power>("txPower"),
    field<&DescriptionLayout::short_name>("shortName"), field<&DescriptionLayout::short_name_length>("shortNameLength"),
    field<&DescriptionLayout::complete_name>("completeName"),
    field<&DescriptionLayout::complete_name_length>("completeNameLength"),
    field<&DescriptionLayout::maker_data_length>("makerDataLength"), field<&DescriptionLayout::url_length>("urlLength"),
    field<&DescriptionLayout::company_id>("companyId"), field<&DescriptionLayout::maker_data>("makerData"),
    field<&DescriptionLayout::uuid_count>("uuidCount"), field<&DescriptionLayout::battery>("battery"),
    field<&DescriptionLayout::has_temperature>("hasTemperature"), field<&DescriptionLayout::url>("url"),
    field<&DescriptionLayout::structure_count>("structureCount"),
    field<&DescriptionLayout::service_data_count>("serviceDataCount"),
    field<&DescriptionLayout::temperature>("temperature"), field<&DescriptionLayout::structures>("structures"),
    field<&DescriptionLayout::service_data>("serviceData"), field<&DescriptionLayout::uuids>("uuids"),
    field<&DescriptionLayout::problems>("problems"),
    field<&DescriptionLayout::length>("length"), field<&DescriptionLayout::adv_random>("advRandom"),
    field<&DescriptionLayout::peer_random>("peerRandom"), field<&DescriptionLayout::rx_add>("rxAdd"),
    field<&DescriptionLayout::ch_sel>("chSel"), field<&DescriptionLayout::no_tx_power>("noTxPower"),
    field<&DescriptionLayout::scratch_length>("scratchLength"));

using bindings::advertising::FrameLayout;
template <>
inline constexpr auto fields_of<FrameLayout> = field_list(
    field<&FrameLayout::header_length>("headerLength"), field<&FrameLayout::address_length>("addressLength"),
    field<&FrameLayout::crc_length>("crcLength"), field<&FrameLayout::crc_init>("crcInit"),
    field<&FrameLayout::max_pdu_length>("maxPduLength"), field<&FrameLayout::channel_indices>("channelIndices"));

template <>
inline constexpr auto fields_of<adv::Channel> = field_list(field<&adv::Channel::index>("index"),
                                                           field<&adv::Channel::radio_channel>("radioChannel"),
                                                           field<&adv::Channel::frequency>("frequency"));

}  // namespace vantri_node::binding

namespace vantri_node::bindings::advertising {

using namespace binding;

constinit const ExportEntry kChannelsExport = constant_export<adv::kChannels>("channels");
constinit const ExportEntry kMaxFrameLengthExport = constant_export<kMaxFrameLength>("maxFrameLength");
constinit const ExportEntry kDescriptionLayoutExport = constant_export<kDescriptionLayout>("descriptionLayout");
constinit const ExportEntry kProblemMessagesExport = constant_export<adv::kProblemMessages>("problemMessages");
constinit const ExportEntry kMaxDataLengthExport = constant_export<kMaxDataLength>("maxDataLength");
constinit const ExportEntry kBuildExport = function_export<&build>("build", "build");
constinit const ExportEntry kFrameLayoutExport = constant_export<kFrameLayout>("frameLayout");
constinit const ExportEntry kBuildModesExport = constant_export<kBuildModes>("buildModes");
constinit const ExportEntry kBuildArgumentsExport = constant_export<kBuildArguments>("buildArguments");
constinit const ExportEntry kAppendServicesExport = function_export<&append_services>("appendServices", "append_services");
constinit const ExportEntry kRadioFrameExport = function_export<&radio_frame>("radioFrame", "radio_frame");
constinit const ExportEntry kReadRadioFrameExport = function_export<&read_radio_frame>("readRadioFrame", "read_radio_frame");
constinit const ExportEntry kParsePduExport = function_export<&parse_pdu>("parsePdu", "parse_pdu");
constinit const ExportEntry kParseRadioFrameExport = function_export<&parse_radio_frame>("parseRadioFrame", "parse_radio_frame");
constinit const ExportEntry kCrc24Export = function_export<&crc24>("crc24", "crc24");
constinit const ExportEntry kWhitenExport = function_export<&whiten>("whiten", "whiten");

}  // namespace vantri_node::bindings::advertising
