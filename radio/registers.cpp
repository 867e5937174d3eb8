/*
 * Translates between radio settings, the byte images of the chip's registers, and the SPI
 * transactions that load them. Settings are copied out of a configuration record or back onto it;
 * register_images encodes them, and settings_from_registers decodes images step by step, stopping
 * at the first refusal. One walk over the image registers serves reading, filling and the
 * configuration writes, so its order decides what goes on the bus first. The encoder clamps or
 * masks most oversized values, whereas the decoder refuses what the settings could not reproduce.
 * Small helpers for payload writes, channel writes and the two status bytes complete the bridge.
 */
#include "radio/registers.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantri_node::radio::registers {
namespace {

// SETUP_AW stores the width less this minimum, so codes 0 to 3 stand for 2 to 5 bytes.
constexpr std::uint8_t kMinAddressWidth = 2;
constexpr std::uint8_t kMaxAddressWidth = 5;
constexpr std::uint8_t kAllPipes = 0x3F;
// The record's own eight-bit pipe masks; the chip has six pipes.
constexpr std::uint8_t kReservedPipeBits = static_cast<std::uint8_t>(~kAllPipes);

// CONFIG bits 7, RF_SETUP bits 7, 6 and 4, FEATURE bits 7 to 3: reserved on the
// chip, or (CONT_WAVE, PLL_LOCK) test modes that the record has no place for.
constexpr std::uint8_t kConfigReserved = 0x80;
constexpr Field kRfSetupReserved{6, 1};
// Comes to 0xD0, which leaves bits 5 and 3 to 0 for the data rate, power and LNA fields.
constexpr std::uint8_t kRfSetupForeign =
    static_cast<std::uint8_t>(kContWave.mask() | kRfSetupReserved.mask() | kPllLock.mask());
constexpr std::uint8_t kFeatureReserved =
    static_cast<std::uint8_t>(~(kEnDpl.mask() | kEnAckPay.mask() | kEnDynAck.mask()));

constexpr std::uint8_t bit(bool on) noexcept { return on ? 1 : 0; }

// Gives 0x08 for Bit8 and 0x0C for Bit16. Disabled, like a value outside the enum, gives 0, so
// CRCO is not set without EN_CRC, a pair that read_config refuses.
constexpr std::uint8_t crc_code(CrcLength length) noexcept {
  switch (length) {
    case CrcLength::Bit8:
      return make<kEnCrc>(1);
    case CrcLength::Bit16:
      return static_cast<std::uint8_t>(make<kEnCrc>(1) | make<kCrcO>(1));
    default:
      return 0;
  }
}

// The rate is split over two separate bits: 0x08 for 2 Mbps, 0x20 for 250 kbps, neither for 1
// Mbps. Both at once is never produced, and read_rf refuses it.
constexpr std::uint8_t data_rate_code(DataRate rate) noexcept {
  switch (rate) {
    case DataRate::Mbps2:
      return make<kRfDrHigh>(1);
    case DataRate::Kbps250:
      return make<kRfDrLow>(1);
    default:
      return 0;
  }
}

// What the record stores for a width, so that a hand-made Settings gives the
// same bytes as the record it stands for.
constexpr std::uint8_t address_width(std::uint8_t length) noexcept {
  // A length of 0 becomes 2 and one of 9 becomes 5. Without the clamp, subtracting the minimum
  // could wrap below zero and address_image could copy past the five address bytes.
  return std::clamp(length, kMinAddressWidth, kMaxAddressWidth);
}

// The width must already be at most 5, since it is the copy count. Bytes past it stay zero, and
// neither view() nor the comparison looks at them.
AddressImage address_image(const config::Address& address, std::uint8_t width) noexcept {
  AddressImage image;
  image.width = width;
  std::copy_n(address.begin(), width, image.bytes.begin());
  return image;
}

// The command byte is W_REGISTER with the address in its low five bits, so RF_CH (0x05) is written
// with 0x25. At most five data bytes fit and more are cut off; size counts the command byte too.
RegisterWrite write_of(Register reg, std::span<const std::uint8_t> value) noexcept {
  RegisterWrite t;
  t.bytes[0] = static_cast<std::uint8_t>(command::W_REGISTER |
                                         (address_of(reg) & command::kRegisterAddressMask));
  const std::size_t n = std::min(value.size(), t.bytes.size() - 1);
  std::copy_n(value.begin(), n, t.bytes.begin() + 1);
  t.size = 1 + n;
  return t;
}

// Two upper-case digits without a prefix: 76 becomes "4C".
std::string hex(std::uint8_t value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string{kDigits[value >> 4], kDigits[value & 0x0F]};
}

// Builds the message from register name, value and reason, as in "RF_CH 7E: above 125".
[[gnu::cold]] Refusal refuse_register(Register reg, std::uint8_t value, std::string_view why) {
  return refuse(std::string(name_of(reg)) + " " + hex(value) + ": " + std::string(why));
}

}  // namespace

// The bytes are zeroed first so that a shorter value leaves no tail of the previous one. The width
// keeps the full length even when bytes are dropped: seven bytes store five and a width of 7,
// which take_address then refuses by that number.
void AddressImage::assign(std::span<const std::uint8_t> value) noexcept {
  bytes = {};
  std::copy_n(value.begin(), std::min(value.size(), bytes.size()), bytes.begin());
  width = value.size();
}

std::span<const std::uint8_t> AddressImage::view() const noexcept {
  // The width can exceed the array, so the span is cut to the bytes that exist.
  return {bytes.data(), std::min(width, bytes.size())};
}

bool AddressImage::operator==(const AddressImage& other) const noexcept {
  const auto a = view();
  const auto b = other.view();
  // The widths are compared as well as the views, because images given six and seven bytes both
  // show only five and could otherwise pass as equal.
  return width == other.width && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Settings settings_of(config::RadioConfig& cfg) noexcept {
  Settings s;
  s.channel = cfg.channel();
  s.data_rate = cfg.data_rate();
  s.pa_level = cfg.pa_level();
  s.lna_enable = cfg.lna_enable();
  s.crc_length = cfg.crc_length();
  s.address_length = cfg.address_length();
  s.auto_ack = cfg.auto_ack();
  s.auto_retry_delay = cfg.auto_retry_delay();
  s.auto_retry_count = cfg.auto_retry_count();
  s.payload_length = cfg.payload_length();
  s.dynamic_payloads = cfg.dynamic_payloads();
  s.ack_payloads = cfg.ack_payloads();
  s.ask_no_ack = cfg.ask_no_ack();
  s.rx_dr = cfg.rx_dr();
  s.tx_ds = cfg.tx_ds();
  s.tx_df = cfg.tx_df();
  for (std::uint8_t p = 0; p < kPipes; ++p) {
    s.pipe_enabled[p] = cfg.is_rx_pipe_enabled(p);
    s.rx_address[p] = cfg.rx_address(p);
  }
  s.tx_address = cfg.tx_address();
  return s;
}

// The order is documented in the header: the binding replays it.
void apply(const Settings& s, config::RadioConfig& cfg) noexcept {
  for (std::uint8_t p = 0; p < kPipes; ++p) cfg.set_rx_address(p, s.rx_address[p]);
  // A second pass, since the first has opened every pipe. With default settings it closes pipes 0
  // and 2 to 5 and leaves pipe 1 open.
  for (std::uint8_t p = 0; p < kPipes; ++p) {
    if (!s.pipe_enabled[p]) cfg.close_rx_pipe(p);
  }
  cfg.set_tx_address(s.tx_address);
  cfg.set_dynamic_payloads(s.dynamic_payloads);
  cfg.set_ack_payloads(s.ack_payloads);
  // Has to follow the ack payloads: a mask of 0x03 set before them would be replaced by 255 when
  // they are turned on.
  cfg.set_auto_ack(s.auto_ack);
  cfg.set_channel(s.channel);
  cfg.set_data_rate(s.data_rate);
  cfg.set_pa_level(s.pa_level);
  cfg.set_lna_enable(s.lna_enable);
  cfg.set_crc_length(s.crc_length);
  cfg.set_address_length(s.address_length);
  cfg.set_auto_retries(s.auto_retry_delay, s.auto_retry_count);
  cfg.set_payload_length(s.payload_length);
  cfg.set_ask_no_ack(s.ask_no_ack);
  cfg.set_rx_dr(s.rx_dr);
  cfg.set_tx_ds(s.tx_ds);
  cfg.set_tx_df(s.tx_df);
}

// Encodes without refusing anything. Default settings and options give CONFIG 0x0C, EN_AA 0x3F,
// EN_RXADDR 0x02, SETUP_AW 3, SETUP_RETR 0x5F, RF_CH 76 and RF_SETUP 0x07.
RegisterImages register_images(const Settings& s, Options options) noexcept {
  RegisterImages r;
  // The chip's interrupt bits are masks, so they are the inverse of the settings: rx_dr true
  // leaves MASK_RX_DR at 0.
  r.config = static_cast<std::uint8_t>(make<kMaskRxDr>(bit(!s.rx_dr)) | make<kMaskTxDs>(bit(!s.tx_ds)) |
                                       make<kMaskMaxRt>(bit(!s.tx_df)) | crc_code(s.crc_length) |
                                       make<kPwrUp>(bit(options.power_up)) |
                                       make<kPrimRx>(bit(options.primary_rx)));
  // The record's mask has eight bits, and turning ack payloads on sets it to 255; only 0x3F of
  // that reaches the chip.
  r.en_aa = static_cast<std::uint8_t>(s.auto_ack & kAllPipes);
  for (std::size_t p = 0; p < kPipes; ++p) {
    r.en_rxaddr = static_cast<std::uint8_t>(r.en_rxaddr | (bit(s.pipe_enabled[p]) << p));
  }
  const std::uint8_t width = address_width(s.address_length);
  r.setup_aw = make<kAw>(static_cast<std::uint8_t>(width - kMinAddressWidth));
  // Each field holds 0 to 15. make keeps the low four bits and does not clamp, so a count of 16
  // would be encoded as 0.
  r.setup_retr = static_cast<std::uint8_t>(make<kArd>(s.auto_retry_delay) | make<kArc>(s.auto_retry_count));
  r.rf_ch = std::min(s.channel, kMaxChannel);
  r.rf_setup = static_cast<std::uint8_t>(data_rate_code(s.data_rate) |
                                         make<kRfPwr>(static_cast<std::uint8_t>(s.pa_level)) |
                                         make<kLnaHcurr>(bit(s.lna_enable)));
  r.rx_addr_p0 = address_image(s.rx_address[0], width);
  r.rx_addr_p1 = address_image(s.rx_address[1], width);
  // Pipes 2 to 5 have a one-byte register holding only the least significant byte; the chip takes
  // their other bytes from pipe 1.
  r.rx_addr_p2 = s.rx_address[2][0];
  r.rx_addr_p3 = s.rx_address[3][0];
  r.rx_addr_p4 = s.rx_address[4][0];
  r.rx_addr_p5 = s.rx_address[5][0];
  r.tx_addr = address_image(s.tx_address, width);
  // The chip takes 0 to 32 and would keep only the low six bits of more.
  const auto pw = static_cast<std::uint8_t>(std::min<std::size_t>(s.payload_length, kMaxPayload));
  r.rx_pw_p0 = r.rx_pw_p1 = r.rx_pw_p2 = r.rx_pw_p3 = r.rx_pw_p4 = r.rx_pw_p5 = pw;
  // DYNPD and EN_DPL come from the same flag, which gives the agreement that read_features insists
  // on.
  r.dynpd = s.dynamic_payloads ? kAllPipes : 0x00;
  r.feature = static_cast<std::uint8_t>(make<kEnDpl>(bit(s.dynamic_payloads)) |
                                        make<kEnAckPay>(bit(s.ack_payloads)) |
                                        make<kEnDynAck>(bit(s.ask_no_ack)));
  return r;
}

namespace {

// The steps of settings_from_registers, each over the registers it names;
// the first refusal ends the walk, in address order.

// CONFIG: the interrupt masks and the CRC.
Outcome<void> read_config(const RegisterImages& r, Settings& s) {
  if (r.config & kConfigReserved) return refuse_register(Register::CONFIG, r.config, "reserved bit 7 set");
  s.rx_dr = field<kMaskRxDr>(r.config) == 0;
  s.tx_ds = field<kMaskTxDs>(r.config) == 0;
  s.tx_df = field<kMaskMaxRt>(r.config) == 0;
  // Of the four combinations, 0x0C reads as Bit16, 0x08 as Bit8 and 0 as Disabled; 0x04 alone is
  // refused.
  if (field<kEnCrc>(r.config)) {
    s.crc_length = field<kCrcO>(r.config) ? CrcLength::Bit16 : CrcLength::Bit8;
  } else if (field<kCrcO>(r.config)) {
    // The record reads this as Bit16, which it writes back with EN_CRC set.
    return refuse_register(Register::CONFIG, r.config, "CRCO set without EN_CRC");
  } else {
    s.crc_length = CrcLength::Disabled;
  }
  return {};
}

// EN_AA, EN_RXADDR and SETUP_AW: the pipes and the address width.
Outcome<void> read_pipes(const RegisterImages& r, Settings& s) {
  // register_images masks these bits away, so accepting them would break the promise that the
  // result encodes back to the same images.
  if (r.en_aa & kReservedPipeBits) return refuse_register(Register::EN_AA, r.en_aa, "reserved bits 7-6 set");
  s.auto_ack = r.en_aa;
  if (r.en_rxaddr & kReservedPipeBits) {
    return refuse_register(Register::EN_RXADDR, r.en_rxaddr, "reserved bits 7-6 set");
  }
  for (std::size_t p = 0; p < kPipes; ++p) s.pipe_enabled[p] = (r.en_rxaddr >> p) & 1;
  if (r.setup_aw & ~kAw.mask()) return refuse_register(Register::SETUP_AW, r.setup_aw, "above 3");
  // read_addresses takes its width from here. The check above leaves codes 0 to 3, so the length
  // is 2 to 5.
  s.address_length = static_cast<std::uint8_t>(field<kAw>(r.setup_aw) + kMinAddressWidth);
  return {};
}

// SETUP_RETR, RF_CH and RF_SETUP: retries, channel, data rate and power.
Outcome<void> read_rf(const RegisterImages& r, Settings& s) {
  // The two fields cover the whole byte, so every value of SETUP_RETR is accepted: 0x5F gives
  // delay 5 and count 15.
  s.auto_retry_delay = field<kArd>(r.setup_retr);
  s.auto_retry_count = field<kArc>(r.setup_retr);
  // Refused rather than clamped, because 126 would be written back as 125.
  if (r.rf_ch > kMaxChannel) return refuse_register(Register::RF_CH, r.rf_ch, "above 125");
  s.channel = r.rf_ch;
  if (r.rf_setup & kRfSetupForeign) {
    return refuse_register(Register::RF_SETUP, r.rf_setup, "bits 7, 6 or 4 set");
  }
  const bool dr_low = field<kRfDrLow>(r.rf_setup);
  const bool dr_high = field<kRfDrHigh>(r.rf_setup);
  if (dr_low && dr_high) {
    return refuse_register(Register::RF_SETUP, r.rf_setup, "RF_DR_LOW and RF_DR_HIGH both set");
  }
  s.data_rate = dr_low ? DataRate::Kbps250 : dr_high ? DataRate::Mbps2 : DataRate::Mbps1;
  // The two-bit field yields 0 to 3, exactly the values PaLevel names, so the cast cannot leave
  // the enum.
  s.pa_level = static_cast<PaLevel>(field<kRfPwr>(r.rf_setup));
  s.lna_enable = field<kLnaHcurr>(r.rf_setup);
  return {};
}

// One address register of the width SETUP_AW gave. Bytes beyond the width
// are not on the chip; they keep the defaults.
Outcome<void> take_address(Register reg, const AddressImage& image, std::uint8_t width, config::Address& into) {
  // Also guards the copy below: the image's width may be more than five, but the expected one is 2
  // to 5, so equality keeps the copy inside both arrays.
  if (image.width != width) {
    return refuse(std::string(name_of(reg)) + ": " + std::to_string(image.width) + " bytes, but SETUP_AW says " +
                  std::to_string(width));
  }
  // With a width of 3, bytes 0 to 2 are replaced and bytes 3 and 4 stay as they were.
  std::copy_n(image.bytes.begin(), width, into.begin());
  return {};
}

// RX_ADDR_P0 to RX_ADDR_P5 and TX_ADDR, after read_pipes set the width.
Outcome<void> read_addresses(const RegisterImages& r, Settings& s) {
  const std::uint8_t width = s.address_length;
  if (auto ok = take_address(Register::RX_ADDR_P0, r.rx_addr_p0, width, s.rx_address[0]); !ok) return ok;
  if (auto ok = take_address(Register::RX_ADDR_P1, r.rx_addr_p1, width, s.rx_address[1]); !ok) return ok;
  const std::array<std::uint8_t, 4> lsbs{r.rx_addr_p2, r.rx_addr_p3, r.rx_addr_p4, r.rx_addr_p5};
  for (std::size_t p = 2; p < kPipes; ++p) {
    // Needs pipe 1 decoded first. The whole address is copied, defaults beyond the width included,
    // and then byte 0 is replaced: C2 C2 C2 C2 C2 with a low byte of C3 gives C3 C2 C2 C2 C2.
    s.rx_address[p] = s.rx_address[1];
    s.rx_address[p][0] = lsbs[p - 2];
  }
  return take_address(Register::TX_ADDR, r.tx_addr, width, s.tx_address);
}

// RX_PW_P0 to RX_PW_P5: the record keeps one payload length for all pipes.
Outcome<void> read_payload_widths(const RegisterImages& r, Settings& s) {
  const std::array<std::uint8_t, kPipes> widths{r.rx_pw_p0, r.rx_pw_p1, r.rx_pw_p2,
                                                r.rx_pw_p3, r.rx_pw_p4, r.rx_pw_p5};
  for (std::size_t p = 0; p < kPipes; ++p) {
    // Relies on the six RX_PW registers having consecutive addresses: p = 3 gives 0x14, RX_PW_P3.
    const auto reg = static_cast<Register>(address_of(Register::RX_PW_P0) + p);
    // Tested before the comparison so that pipe 0, which always equals itself, still has its range
    // checked.
    if (widths[p] > kMaxPayload) return refuse_register(reg, widths[p], "above 32");
    if (widths[p] != widths[0]) return refuse_register(reg, widths[p], "differs from RX_PW_P0");
  }
  s.payload_length = widths[0];
  return {};
}

// DYNPD and FEATURE, which must agree.
Outcome<void> read_features(const RegisterImages& r, Settings& s) {
  if (r.dynpd != 0x00 && r.dynpd != kAllPipes) {
    return refuse_register(Register::DYNPD, r.dynpd, "neither 00 nor 3F");
  }
  if (r.feature & kFeatureReserved) {
    return refuse_register(Register::FEATURE, r.feature, "reserved bits 7-3 set");
  }
  s.dynamic_payloads = field<kEnDpl>(r.feature);
  s.ack_payloads = field<kEnAckPay>(r.feature);
  s.ask_no_ack = field<kEnDynAck>(r.feature);
  // Either side may be the odd one out; the message is filed under DYNPD and says which way EN_DPL
  // stands.
  if ((r.dynpd == kAllPipes) != s.dynamic_payloads) {
    return refuse_register(Register::DYNPD, r.dynpd,
                           s.dynamic_payloads ? "disagrees with EN_DPL set in FEATURE"
                                              : "disagrees with EN_DPL clear in FEATURE");
  }
  // The record turns dynamic payloads on with ack payloads.
  if (s.ack_payloads && !s.dynamic_payloads) {
    // FEATURE 0x02 with DYNPD 00 passes the agreement test and stops here, since apply could not
    // keep that pair; 0x06 with DYNPD 3F is accepted.
    return refuse_register(Register::FEATURE, r.feature, "EN_ACK_PAY set without EN_DPL");
  }
  return {};
}

}  // namespace

Outcome<Settings> settings_from_registers(const RegisterImages& r) {
  Settings s;
  // read_pipes must stay ahead of read_addresses, which uses the width it sets. A step may have
  // filled part of the settings before it refuses, but they are local and are dropped with the
  // return.
  for (auto step : {&read_config, &read_pipes, &read_rf, &read_addresses, &read_payload_widths, &read_features}) {
    if (auto ok = step(r, s); !ok) return std::move(ok).refusal();
  }
  return s;
}

namespace {

// The registers of RegisterImages in address order, each handed to `visit`
// with its member; one list for both the reading and the filling walk.
template <class Images, class Visit>
void visit_registers(Images& r, Visit&& visit) {
  // Images may be const or not, which is what lets one list serve both callers. CONFIG must stay
  // first, as configuration_writes takes entry 0 for it. The number of calls must equal
  // kImageRegisters: one more would write past the callers' arrays, one fewer would leave a blank
  // entry.
  visit(Register::CONFIG, r.config);
  visit(Register::EN_AA, r.en_aa);
  visit(Register::EN_RXADDR, r.en_rxaddr);
  visit(Register::SETUP_AW, r.setup_aw);
  visit(Register::SETUP_RETR, r.setup_retr);
  visit(Register::RF_CH, r.rf_ch);
  visit(Register::RF_SETUP, r.rf_setup);
  visit(Register::RX_ADDR_P0, r.rx_addr_p0);
  visit(Register::RX_ADDR_P1, r.rx_addr_p1);
  visit(Register::RX_ADDR_P2, r.rx_addr_p2);
  visit(Register::RX_ADDR_P3, r.rx_addr_p3);
  visit(Register::RX_ADDR_P4, r.rx_addr_p4);
  visit(Register::RX_ADDR_P5, r.rx_addr_p5);
  visit(Register::TX_ADDR, r.tx_addr);
  visit(Register::RX_PW_P0, r.rx_pw_p0);
  visit(Register::RX_PW_P1, r.rx_pw_p1);
  visit(Register::RX_PW_P2, r.rx_pw_p2);
  visit(Register::RX_PW_P3, r.rx_pw_p3);
  visit(Register::RX_PW_P4, r.rx_pw_p4);
  visit(Register::RX_PW_P5, r.rx_pw_p5);
  visit(Register::DYNPD, r.dynpd);
  visit(Register::FEATURE, r.feature);
}

}  // namespace

// Nothing is copied: the spans refer to the caller's images, which must outlive the result.
std::array<RegisterValue, kImageRegisters> register_values(const RegisterImages& images) noexcept {
  std::array<RegisterValue, kImageRegisters> values{};
  std::size_t i = 0;
  visit_registers(images, [&](Register reg, const auto& member) {
    // Chosen at compile time because the member is either an AddressImage or a plain byte, and
    // each branch compiles only for its own type. An address yields as many bytes as its view, the
    // others a single one.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, AddressImage>) {
      values[i++] = {reg, name_of(reg), member.view()};
    } else {
      values[i++] = {reg, name_of(reg), std::span<const std::uint8_t>(&member, 1)};
    }
  });
  return values;
}

// The writable counterpart of register_values. Pointers go into the caller's images, so filling a
// slot changes them directly, and they must outlive the slots.
std::array<RegisterSlot, kImageRegisters> register_slots(RegisterImages& images) noexcept {
  std::array<RegisterSlot, kImageRegisters> slots{};
  std::size_t i = 0;
  visit_registers(images, [&](Register reg, auto& member) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, AddressImage>) {
      slots[i++] = {reg, name_of(reg), nullptr, &member};
    } else {
      slots[i++] = {reg, name_of(reg), &member, nullptr};
    }
  });
  return slots;
}

std::array<RegisterWrite, kConfigurationWrites> configuration_writes(const Settings& settings,
                                                                   Options options) noexcept {
  const RegisterImages images = register_images(settings, options);
  // Holds spans into the local images. write_of copies the bytes, so the returned writes do not
  // depend on either local.
  const auto values = register_values(images);
  std::array<RegisterWrite, kConfigurationWrites> writes{};
  // Only PWR_UP differs from the final CONFIG: default settings with power_up asked for start with
  // 0x0C and end with 0x0E.
  const std::uint8_t powered_down = with_field<kPwrUp>(images.config, 0);
  writes[0] = write_of(Register::CONFIG, std::span(&powered_down, 1));
  // values[0] is CONFIG itself: it goes last, as asked.
  for (std::size_t i = 1; i < kImageRegisters; ++i) writes[i] = write_of(values[i].reg, values[i].bytes);
  // Entry 22, the last of 23. Moving it earlier would power the chip up before the remaining
  // registers are set.
  writes[kImageRegisters] = write_of(Register::CONFIG, values[0].bytes);
  return writes;
}

// Both checks come before the first store, so a refusal leaves `out` untouched. A full 32-byte
// frame needs 33 bytes of room for the command.
Outcome<std::size_t> payload_write(std::span<const std::uint8_t> frame, bool no_ack,
                                   std::span<std::uint8_t> out) {
  if (frame.empty() || frame.size() > kMaxPayload) {
    return refuse("frame of " + std::to_string(frame.size()) + " bytes: a payload is 1 to 32 bytes");
  }
  if (out.size() < frame.size() + 1) {
    return refuse("payload write of " + std::to_string(frame.size() + 1) + " bytes does not fit in " +
                  std::to_string(out.size()));
  }
  out[0] = no_ack ? command::W_TX_PAYLOAD_NOACK : command::W_TX_PAYLOAD;
  // `out` must not overlap the frame so that its second byte lies inside it, because std::copy
  // does not allow a destination that starts within the source.
  std::copy(frame.begin(), frame.end(), out.begin() + 1);
  return frame.size() + 1;
}

// Yields a complete transaction, command byte first: channel 76 gives 25 4C, and 200 gives 25 7D.
std::array<std::uint8_t, 2> channel_write(std::uint8_t channel) noexcept {
  return {static_cast<std::uint8_t>(command::W_REGISTER | address_of(Register::RF_CH)),
          std::min(channel, kMaxChannel)};
}

FifoState fifo_state(std::uint8_t fifo_status, bool tx) noexcept {
  // The transmit FIFO is described by bits 5 and 4, the receive FIFO by bits 1 and 0. A byte of
  // 0x11 thus reads as Empty for both, and 0x00 as Occupied for both.
  const bool full = tx ? field<kFifoTxFull>(fifo_status) : field<kRxFull>(fifo_status);
  const bool empty = tx ? field<kTxEmpty>(fifo_status) : field<kRxEmpty>(fifo_status);
  if (full) return FifoState::Full;
  return empty ? FifoState::Empty : FifoState::Occupied;
}

Status decode_status(std::uint8_t status) noexcept {
  Status s;
  s.rx_data_ready = field<kRxDr>(status);
  s.tx_data_sent = field<kTxDs>(status);
  s.max_retries = field<kMaxRt>(status);
  const std::uint8_t pipe = field<kRxPNo>(status);
  // The field holds 0 to 7, so excluding 6 and 7 leaves only real pipes. 0x42 gives data ready on
  // pipe 1; 0x0E carries 7 and leaves rx_pipe without a value.
  if (pipe != kRxPipeUnused && pipe != kRxFifoEmpty) s.rx_pipe = pipe;
  s.tx_full = field<kStatusTxFull>(status);
  return s;
}

}  // namespace vantri_node::radio::registers
