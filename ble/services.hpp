// BLE service data encoders: each record is one complete advertising-data
// structure of AD type 0x16 (service data, 16-bit UUID). Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"

namespace vantri_node::fake_ble::services {

using Bytes = std::span<const std::uint8_t>;

class BatteryService {
 public:
  static constexpr std::size_t kSize = 5;
  Bytes buffer() const noexcept { return bytes_; }
  std::uint8_t data() const noexcept;
  void set_data(std::uint8_t level) noexcept;

 private:
  std::array<std::uint8_t, kSize> bytes_{0x04, 0x16, 0x0F, 0x18, 0x00};
};

class TemperatureService {
 public:
  static constexpr std::size_t kSize = 8;
  // IEEE 11073-20601 FLOAT mantissas (24-bit, two's complement). The five
  // values nearest the ends of the range are the format's special values, so
  // the finite ones end at +/-(2^23 - 3).
  static constexpr std::int32_t kMaxFinite = 0x7FFFFD;
  static constexpr std::int32_t kPlusInfinity = 0x7FFFFE;
  static constexpr std::int32_t kNaN = 0x7FFFFF;
  static constexpr std::int32_t kNRes = -0x800000;
  static constexpr std::int32_t kReserved = -0x7FFFFF;
  static constexpr std::int32_t kMinusInfinity = -0x7FFFFE;
  Bytes buffer() const noexcept { return bytes_; }
  // The special values read as NaN (NaN, NRes, reserved) or an infinity.
  float data() const noexcept;
  // Degrees Celsius, rounded to hundredths; finite values beyond the finite
  // mantissas are clamped to them. Never refuses.
  void set_data(double celsius) noexcept;

 private:
  std::array<std::uint8_t, kSize> bytes_{0x07, 0x16, 0x09, 0x18, 0x00, 0x00, 0x00, 0xFE};
};

class UrlService {
 public:
  static constexpr std::size_t kCapacity = 18;
  // Encoded URL bytes that fit after a scheme code, and without one.
  static constexpr std::size_t kRoomAfterScheme = kCapacity - 7;
  static constexpr std::size_t kRoomWithoutScheme = kCapacity - 6;
  // Bytes 0 through L, L being byte 0: one byte (0x00) for a new record.
  Bytes buffer() const noexcept { return Bytes(bytes_.data(), std::size_t{bytes_[0]} + 1); }
  // Longest decoded URL: a 12-character scheme and 11 bytes of ".info/".
  static constexpr std::size_t kMaxText = 12 + kRoomAfterScheme * 6;
  // The decoded URL, kept off the heap.
  class Text {
   public:
    // A piece of text padded to a fixed width, so that appending one is a
    // copy of fixed size whatever its length.
    struct Piece {
      std::array<char, 15> chars;
      std::uint8_t size;
    };
    operator std::string_view() const noexcept { return {reinterpret_cast<const char*>(chars_.data()), size_}; }
    bool operator==(std::string_view other) const noexcept { return std::string_view(*this) == other; }
    void append(const Piece& piece) noexcept {
      std::memcpy(chars_.data() + size_, piece.chars.data(), sizeof piece.chars);
      size_ += piece.size;
    }

   private:
    // Room for the longest URL and the padding of its last piece. Left
    // uncleared (only the first size_ bytes are ever read): clearing it cost
    // as much as decoding a short URL. Unsigned, so that copying the unused
    // tail is defined.
    std::array<unsigned char, kMaxText + sizeof(Piece::chars)> chars_;
    std::size_t size_ = 0;
  };
  // A URL never written reads as the empty string.
  Text data() const noexcept;
  // Refuses, leaving the record as it was, a URL that would not read back as
  // written: one whose encoding does not fit, or that holds a character
  // above U+00FF, one of U+0000 to U+000D (they would read back as
  // expansions), or bytes that are not UTF-8. Positions in the reasons count
  // UTF-16 code units from 0, as a script indexes the string.
  Outcome<void> set_data(std::string_view url);
  std::int8_t pa_level() const noexcept;
  void set_pa_level(std::int8_t dbm) noexcept;

 private:
  std::array<std::uint8_t, kCapacity> bytes_{0x00, 0x16, 0xAA, 0xFE, 0x10, 0xE7};
};

// Decodes Eddystone-URL bytes (the scheme code or first URL byte onwards, of
// any length) by the same rules as UrlService::data, appending to `out`.
void decode_url(Bytes encoded, std::string& out);

// The same into `out`: the decoded length, or nothing (and `out` as it was
// past what fits) when the URL does not fit in it.
std::optional<std::size_t> decode_url(Bytes encoded, std::span<std::uint8_t> out) noexcept;

}  // namespace vantri_node::fake_ble::services

namespace vantri_node::fake_ble::payload {

// The fields of one advertisement; the record owns everything it holds.
struct BlePayload {
  std::optional<services::BatteryService> battery_charge;
  std::vector<std::uint8_t> mac_address;
  std::optional<std::string> short_name;
  std::optional<services::TemperatureService> temperature;
  std::optional<std::int8_t> tx_power;
  std::optional<services::UrlService> url;
};

}  // namespace vantri_node::fake_ble::payload
