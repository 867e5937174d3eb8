// Random operation sequences on one radio configuration record. After every
// step: the record's invariants hold, the operation changed no bit outside the
// bits it owns, and what it wrote reads back.
//
// Input: a sequence of steps, each an operation byte followed by its
// arguments; an address step is [op][pipe][length][length bytes].
#include "radio/radio_config.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace {

namespace radio = vantri_node::radio;
using radio::config::Address;
using radio::config::RadioConfig;

using Image = std::array<std::uint8_t, sizeof(RadioConfig)>;

// Aborting makes the fuzzer keep the current input as a crash. The number printed is the switch
// case that was running, or -1 for the check made before the first step.
[[noreturn]] void fail(const char* what, int op) {
  std::fprintf(stderr, "radio_config_fuzzer: %s (operation %d)\n", what, op);
  std::abort();
}

// Copies the record's raw bytes, so a later comparison covers every byte of it and not just the
// fields that have a getter. This relies on the record being trivially copyable.
Image image(const RadioConfig& c) {
  Image out;
  std::memcpy(out.data(), &c, sizeof c);
  return out;
}

// Which bits of the record an operation may change.
class Allowed {
 public:
  // ORs into the mask, so calls add up and can be chained, as the case for ack payloads does with
  // one bit group and one whole byte.
  Allowed& bits(std::size_t offset, std::uint8_t mask) {
    mask_[offset] |= mask;
    return *this;
  }
  // Nothing checks the range here: offset plus count must stay within the record.
  Allowed& bytes(std::size_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) mask_[offset + i] = 0xFF;
    return *this;
  }
  // XOR leaves the bits that differ, and the inverted mask drops the ones the operation owns. With
  // before 0x07, after 0x0F and mask 0x06, the difference is 0x08, which survives the mask, so the
  // result is false.
  bool only_these_changed(const Image& before, const Image& after) const {
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (((before[i] ^ after[i]) & ~mask_[i]) != 0) return false;
    }
    return true;
  }

 private:
  // Starts all zero: an operation that declares nothing may change nothing.
  Image mask_{};
};

#define FIELD(f) offsetof(RadioConfig, f)

void check_invariants(const RadioConfig& c, int op) {
  // The two rate bits, 0x20 and 0x08, are not adjacent. Either one alone, or neither, is accepted;
  // only both together fail.
  const std::uint8_t rate = c.rf_setup & 0x28;
  if (rate == 0x28) fail("data-rate bits 11", op);
  if ((c.rf_setup >> 6) > 3) fail("address-width code above 3", op);
  if ((c.config_bits & 0x83) != 0) fail("reserved config bits set", op);
  if ((c.rf_setup & 0x10) != 0) fail("reserved rf_setup bit 4 set", op);
  if ((c.feature_bits & 0xF8) != 0) fail("reserved feature bits set", op);
  if (c.rf_channel > 125) fail("channel above 125", op);
  const std::uint8_t width = c.address_length();
  if (width < 2 || width > 5) fail("address length outside 2..5", op);
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  // Past the end this yields 0 instead of failing, so a step whose arguments are cut short still
  // runs, with zeros in their place.
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

// Reads the address argument into an exact-size heap copy, so that reading
// past its end is caught; an empty address is a null view, as the binding
// hands over for an empty Buffer.
std::unique_ptr<std::uint8_t[]> address_arg(Reader& in, std::span<const std::uint8_t>& view) {
  const std::size_t n = std::min<std::size_t>(in.byte(), in.size - std::min(in.at, in.size));
  std::unique_ptr<std::uint8_t[]> copy(n > 0 ? new std::uint8_t[n] : nullptr);
  if (n > 0) std::memcpy(copy.get(), in.data + in.at, n);
  // Moves past the address bytes, so that the next operation byte is the one after them.
  in.at += n;
  view = std::span<const std::uint8_t>(copy.get(), n);
  // The view points into this array, so the caller has to hold the returned owner for as long as
  // it uses the view.
  return copy;
}

// Models a partial write: a short address replaces only the leading bytes, and a long one is cut
// to the size of the field. Writing {9, 8} over {1, 2, 3, 4, 5} gives {9, 8, 3, 4, 5}, and an
// empty address gives back the old value.
Address expected_after_write(const Address& before, std::span<const std::uint8_t> bytes) {
  Address out = before;
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

}  // namespace

// One record lives through the whole input, so each operation meets the state the earlier ones
// left. Each pass consumes at least the operation byte, which is what ends the loop.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RadioConfig c;
  if (c.channel() != 76 || c.address_length() != 5) fail("defaults", -1);
  Reader in{data, size};
  while (!in.empty()) {
    // Values 0 to 19 have their own cases and 20 to 25 share the default one. A byte of 45, for
    // example, selects case 19.
    const int op = in.byte() % 26;
    // Both copies must be taken before the switch: this one lets the checks compare single fields
    // and getters, the image below compares raw bytes.
    const RadioConfig old = c;
    const Image before = image(c);
    Allowed allowed;
    switch (op) {
      case 0: {
        const std::uint8_t v = in.byte();
        c.set_channel(v);
        allowed.bytes(FIELD(rf_channel), 1);
        // Values above 125 are clamped, not rejected: 200 reads back as 125.
        if (c.channel() != std::min<std::uint8_t>(v, 125)) fail("channel read-back", op);
        break;
      }
      case 1: {
        const std::uint8_t v = in.byte();
        c.set_payload_length(v);
        allowed.bytes(FIELD(static_payload_len), 1);
        if (c.payload_length() != v) fail("payload length read-back", op);
        break;
      }
      case 2: {
        const std::uint8_t v = in.byte();
        c.set_address_length(v);
        allowed.bits(FIELD(rf_setup), 0xC0);
        // Out-of-range lengths go to the nearest limit: 0 reads back as 2, and 9 as 5.
        if (c.address_length() != std::clamp<std::uint8_t>(v, 2, 5)) fail("address length read-back", op);
        break;
      }
      case 3: {
        const auto v = static_cast<radio::CrcLength>(in.byte() % 3);
        c.set_crc_length(v);
        allowed.bits(FIELD(config_bits), 0x0C);
        if (c.crc_length() != v) fail("CRC length read-back", op);
        break;
      }
      case 4: {
        const auto v = static_cast<radio::PaLevel>(in.byte() % 4);
        c.set_pa_level(v);
        allowed.bits(FIELD(rf_setup), 0x06);
        if (c.pa_level() != v) fail("PA level read-back", op);
        break;
      }
      case 5: {
        const bool v = in.byte() & 1;
        c.set_lna_enable(v);
        allowed.bits(FIELD(rf_setup), 0x01);
        if (c.lna_enable() != v) fail("LNA read-back", op);
        break;
      }
      case 6: {
        const auto v = static_cast<radio::DataRate>(in.byte() % 3);
        c.set_data_rate(v);
        allowed.bits(FIELD(rf_setup), 0x28);
        if (c.data_rate() != v) fail("data rate read-back", op);
        break;
      }
      case 7: {
        const std::uint8_t v = in.byte();
        c.set_auto_ack(v);
        allowed.bytes(FIELD(auto_ack_mask), 1);
        if (c.auto_ack() != v) fail("auto-ack read-back", op);
        break;
      }
      case 8: {
        const std::uint8_t delay = in.byte();
        const std::uint8_t count = in.byte();
        c.set_auto_retries(delay, count);
        // Delay and count share this one byte, and each is limited to 15 on its own: a delay of 20
        // with a count of 3 reads back as 15 and 3.
        allowed.bytes(FIELD(retry_setup), 1);
        if (c.auto_retry_delay() != std::min<std::uint8_t>(delay, 15) ||
            c.auto_retry_count() != std::min<std::uint8_t>(count, 15)) {
          fail("retries read-back", op);
        }
        break;
      }
      case 9: {
        const bool v = in.byte() & 1;
        c.set_dynamic_payloads(v);
        // Both bits are allowed because switching dynamic payloads off must also switch ack
        // payloads off. Switching them on must leave ack payloads as they were.
        allowed.bits(FIELD(feature_bits), 0x06);
        if (c.dynamic_payloads() != v) fail("dynamic payloads read-back", op);
        if (!v && c.ack_payloads()) fail("ack payloads survive dynamic payloads off", op);
        if (v && c.ack_payloads() != old.ack_payloads()) fail("dynamic payloads on changed ack payloads", op);
        break;
      }
      case 10: {
        const bool v = in.byte() & 1;
        c.set_ack_payloads(v);
        // Switching on pulls in dynamic payloads and auto-ack for all eight mask bits; switching
        // off must leave both alone. The mask has to permit the wider case, so the checks below
        // tell the two directions apart.
        allowed.bits(FIELD(feature_bits), 0x06).bytes(FIELD(auto_ack_mask), 1);
        if (c.ack_payloads() != v) fail("ack payloads read-back", op);
        if (v && (!c.dynamic_payloads() || c.auto_ack() != 0xFF)) fail("ack payloads on without couplings", op);
        if (!v && (c.dynamic_payloads() != old.dynamic_payloads() || c.auto_ack() != old.auto_ack())) {
          fail("ack payloads off changed more than itself", op);
        }
        break;
      }
      case 11: {
        const bool v = in.byte() & 1;
        c.set_ask_no_ack(v);
        allowed.bits(FIELD(feature_bits), 0x01);
        if (c.ask_no_ack() != v) fail("ask-no-ack read-back", op);
        break;
      }
      case 12:
      case 13:
      case 14: {
        const bool v = in.byte() & 1;
        // The comma keeps the setter and its permission under the same condition, so each
        // operation is granted just its own interrupt bit.
        if (op == 12) c.set_rx_dr(v), allowed.bits(FIELD(config_bits), 0x40);
        if (op == 13) c.set_tx_ds(v), allowed.bits(FIELD(config_bits), 0x20);
        if (op == 14) c.set_tx_df(v), allowed.bits(FIELD(config_bits), 0x10);
        const bool read = op == 12 ? c.rx_dr() : op == 13 ? c.tx_ds() : c.tx_df();
        if (read != v) fail("interrupt read-back", op);
        break;
      }
      case 15: {
        const std::uint8_t pipe = in.byte();
        c.close_rx_pipe(pipe);
        allowed.bytes(FIELD(open_pipes), 1);
        if (c.is_rx_pipe_enabled(pipe)) fail("closed pipe still enabled", op);
        if (pipe >= 8 && c.open_pipes != old.open_pipes) fail("closing pipe 8 or more changed the mask", op);
        break;
      }
      case 16: {
        const std::uint8_t pipe = in.byte();
        std::span<const std::uint8_t> address;
        const auto keep = address_arg(in, address);
        c.set_rx_address(pipe, address);
        // This is the union over all pipes, since the pipe number decides which of these fields is
        // written. The checks below look at the field that belongs to the pipe.
        allowed.bytes(FIELD(open_pipes), 1)
            .bytes(FIELD(rx_addr_p0), 5)
            .bytes(FIELD(rx_addr_p1), 5)
            .bytes(FIELD(pipe_lsbs), 6);
        // These inputs must be a complete no-op. Leaving the case here also protects the checks
        // below, which read address[0] and index pipe_lsbs with pipe - 2.
        if (address.empty() || pipe >= 8) {
          if (image(c) != before) fail("empty address or pipe 8 or more changed the record", op);
          break;
        }
        if (!c.is_rx_pipe_enabled(pipe)) fail("giving a pipe an address did not open it", op);
        if (pipe == 0 && c.rx_addr_p0 != expected_after_write(old.rx_addr_p0, address)) fail("pipe 0 address", op);
        if (pipe == 1 && c.rx_addr_p1 != expected_after_write(old.rx_addr_p1, address)) fail("pipe 1 address", op);
        // Pipes 2 to 7 store only the first address byte, pipe 4 in slot 2 for instance. The rest
        // is shared with pipe 1, whose address must therefore stay untouched.
        if (pipe >= 2 && (c.pipe_lsbs[pipe - 2] != address[0] || c.rx_addr_p1 != old.rx_addr_p1)) {
          fail("pipe 2..7 address", op);
        }
        break;
      }
      case 17: {
        std::span<const std::uint8_t> address;
        const auto keep = address_arg(in, address);
        c.set_tx_address(address);
        allowed.bytes(FIELD(tx_addr), 5);
        if (c.tx_addr != expected_after_write(old.tx_addr, address)) fail("transmit address", op);
        break;
      }
      case 18: {
        const std::uint8_t pipe = in.byte();
        const Address got = c.rx_address(pipe);
        // This read is not free of side effects: it may write the scratch field inside the record,
        // so those five bytes are permitted to change.
        allowed.bytes(FIELD(address_scratch), 5);
        Address want{};
        if (pipe == 0) {
          want = old.rx_addr_p0;
        } else if (pipe == 1) {
          want = old.rx_addr_p1;
        } else {
          want = old.rx_addr_p1;
          // From pipe 2 up, the result is pipe 1's address with its first byte replaced. For pipe
          // 8 or more that byte is whatever the scratch held before the call, so it has to come
          // from the old copy.
          want[0] = pipe < 8 ? old.pipe_lsbs[pipe - 2] : old.address_scratch[0];
        }
        if (got != want) fail("pipe address read", op);
        break;
      }
      case 19: {
        const Address got = c.tx_address();
        allowed.bytes(FIELD(address_scratch), 5);
        if (got != old.tx_addr) fail("transmit address read", op);
        break;
      }
      default: {
        // The remaining reads must not change anything.
        const std::uint8_t pipe = in.byte();
        (void)c.is_rx_pipe_enabled(pipe);
        (void)c.crc_length();
        (void)c.data_rate();
        (void)c.pa_level();
        (void)c.auto_retry_count();
        (void)c.auto_retry_delay();
        if (pipe >= 8 && c.is_rx_pipe_enabled(pipe)) fail("pipe 8 or more enabled", op);
        break;
      }
    }
    // The image is taken after the read-back calls in the case, so a getter that alters the record
    // is caught here as well. A break out of any case still reaches both checks.
    if (!allowed.only_these_changed(before, image(c))) fail("operation changed bits it does not own", op);
    check_invariants(c, op);
  }
  return 0;
}
