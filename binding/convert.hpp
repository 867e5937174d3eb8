// Conversions between script values and native values. The success paths are
// forced inline into the callback and allocate nothing for scalars; every
// failure is built by a cold function out of line, so that the callback's
// success path carries no message text, no string and no large stack frame.
#pragma once

#include "binding/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vantri_node::binding {

// Kind names as napi_typeof reports them, for messages.
std::string_view kind_name(napi_valuetype kind) noexcept;

namespace detail {
// The error for a value of the wrong kind: the host's status and the value's kind.
[[gnu::cold]] Error kind_error(napi_env env, napi_value value, napi_status status, std::string_view target);
[[gnu::cold]] Error create_error(napi_status status, std::string_view native_type);
[[gnu::cold]] Error u8_range_error();
[[gnu::cold]] Error i8_range_error();
[[gnu::cold]] Error undefined_error(napi_status status);
[[gnu::cold]] Error bool_coerce_error(napi_status status);
[[gnu::cold]] Error bool_read_error(napi_status status);
}  // namespace detail

[[gnu::always_inline]] inline Result<std::uint8_t> from_script_u8(napi_env env, napi_value value) {
  std::uint32_t n = 0;
  if (const napi_status s = napi_get_value_uint32(env, value, &n); s != napi_ok) [[unlikely]] {
    return detail::kind_error(env, value, s, "an unsigned 8-bit integer");
  }
  if (n > 0xFF) [[unlikely]] {
    return detail::u8_range_error();
  }
  return static_cast<std::uint8_t>(n);
}

[[gnu::always_inline]] inline Result<std::int8_t> from_script_i8(napi_env env, napi_value value) {
  std::int32_t n = 0;
  if (const napi_status s = napi_get_value_int32(env, value, &n); s != napi_ok) [[unlikely]] {
    return detail::kind_error(env, value, s, "a signed 8-bit integer");
  }
  if (n < -128 || n > 127) [[unlikely]] {
    return detail::i8_range_error();
  }
  return static_cast<std::int8_t>(n);
}

[[gnu::always_inline]] inline Result<std::uint32_t> from_script_u32(napi_env env, napi_value value) {
  std::uint32_t n = 0;
  if (const napi_status s = napi_get_value_uint32(env, value, &n); s != napi_ok) [[unlikely]] {
    return detail::kind_error(env, value, s, "an unsigned 32-bit integer");
  }
  return n;
}

[[gnu::always_inline]] inline Result<std::int32_t> from_script_i32(napi_env env, napi_value value) {
  std::int32_t n = 0;
  if (const napi_status s = napi_get_value_int32(env, value, &n); s != napi_ok) [[unlikely]] {
    return detail::kind_error(env, value, s, "a signed 32-bit integer");
  }
  return n;
}

[[gnu::always_inline]] inline Result<double> from_script_f64(napi_env env, napi_value value) {
  double d = 0;
  if (const napi_status s = napi_get_value_double(env, value, &d); s != napi_ok) [[unlikely]] {
    return detail::kind_error(env, value, s, "a 64-bit float");
  }
  return d;
}

[[gnu::always_inline]] inline Result<bool> from_script_bool(napi_env env, napi_value value) {
  napi_value coerced = nullptr;
  if (const napi_status s = napi_coerce_to_bool(env, value, &coerced); s != napi_ok) [[unlikely]] {
    return detail::bool_coerce_error(s);
  }
  bool flag = false;
  if (const napi_status s = napi_get_value_bool(env, coerced, &flag); s != napi_ok) [[unlikely]] {
    return detail::bool_read_error(s);
  }
  return flag;
}

[[gnu::always_inline]] inline Result<napi_value> to_script_u8(napi_env env, std::uint8_t v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_uint32(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "an unsigned 8-bit integer");
  }
  return out;
}

[[gnu::always_inline]] inline Result<napi_value> to_script_i8(napi_env env, std::int8_t v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_int32(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "a signed 8-bit integer");
  }
  return out;
}

[[gnu::always_inline]] inline Result<napi_value> to_script_u32(napi_env env, std::uint32_t v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_uint32(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "an unsigned 32-bit integer");
  }
  return out;
}

[[gnu::always_inline]] inline Result<napi_value> to_script_f64(napi_env env, double v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_double(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "a 64-bit float");
  }
  return out;
}

[[gnu::always_inline]] inline Result<napi_value> to_script_i32(napi_env env, std::int32_t v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_int32(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "a signed 32-bit integer");
  }
  return out;
}

[[gnu::always_inline]] inline Result<napi_value> to_script_f32(napi_env env, float v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_double(env, static_cast<double>(v), &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "a 32-bit float");
  }
  return out;
}

[[gnu::always_inline]] inline Result<napi_value> to_script_bool(napi_env env, bool v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_get_boolean(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "a boolean");
  }
  return out;
}

[[gnu::always_inline]] inline Result<napi_value> to_script_null(napi_env env) {
  napi_value out = nullptr;
  if (const napi_status s = napi_get_null(env, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "an optional value");
  }
  return out;
}

[[gnu::always_inline]] inline Result<napi_value> to_script_undefined(napi_env env) {
  napi_value out = nullptr;
  if (const napi_status s = napi_get_undefined(env, &out); s != napi_ok) [[unlikely]] {
    return detail::undefined_error(s);
  }
  return out;
}

// A string argument's UTF-8 bytes, read by the two host calls straight into
// storage of their exact size. Short texts stay inline; the storage is not
// cleared first, since the host writes every byte that is read back, and
// clearing would be a second pass over a long argument.
class OwnedText {
 public:
  explicit OwnedText(std::size_t capacity);
  OwnedText(OwnedText&& other) noexcept;
  OwnedText& operator=(OwnedText&&) = delete;
  ~OwnedText() = default;

  char* data() noexcept { return data_; }
  void set_size(std::size_t size) noexcept { size_ = size; }
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  static constexpr std::size_t kInline = 32;
  std::unique_ptr<char[]> heap_;
  char* data_;
  std::size_t size_ = 0;
  char inline_[kInline];
};

Result<OwnedText> from_script_text(napi_env env, napi_value value);
Result<std::string> from_script_string(napi_env env, napi_value value);
Result<napi_value> to_script_string(napi_env env, std::string_view text);

namespace detail {
[[gnu::cold]] Error buffer_type_error(napi_env env, napi_value value, napi_status status);
[[gnu::cold]] Error buffer_info_error(napi_status status);
}  // namespace detail

// A script Buffer's bytes, read in place for the duration of a synchronous
// call. No reference is taken: the call's handle scope already keeps the
// value alive, and a reference would not stop its ArrayBuffer from being
// detached either. Script code that runs after the view is taken (a getter
// of a later argument) can detach or resize it: the frame reads such views
// again before they are used (`Reading`).
class BorrowedBuffer {
 public:
  BorrowedBuffer(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  std::span<const std::uint8_t> view() const noexcept { return {data_, size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// The same, writable, with the value it came from (a target a call writes
// into and hands back).
struct WritableBuffer {
  napi_value value;
  std::span<std::uint8_t> bytes;
};

// Before Node.js 20, napi_get_buffer_info aborted the process on a value that
// is not an ArrayBufferView; napi_is_buffer tests exactly that on every
// version, so the refusal is the same everywhere.
[[gnu::always_inline]] inline Result<std::span<std::uint8_t>> from_script_bytes(napi_env env, napi_value value) {
  bool is_view = false;
  if (const napi_status s = napi_is_buffer(env, value, &is_view); s != napi_ok || !is_view) [[unlikely]] {
    return detail::buffer_type_error(env, value, s);
  }
  void* data = nullptr;
  std::size_t size = 0;
  if (const napi_status s = napi_get_buffer_info(env, value, &data, &size); s != napi_ok) [[unlikely]] {
    return detail::buffer_info_error(s);
  }
  if (data == nullptr) size = 0;
  return std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), size);
}

[[gnu::always_inline]] inline Result<BorrowedBuffer> from_script_buffer(napi_env env, napi_value value) {
  auto bytes = from_script_bytes(env, value);
  if (!bytes) [[unlikely]] return std::move(bytes).error();
  return BorrowedBuffer(bytes->data(), bytes->size());
}

[[gnu::always_inline]] inline Result<WritableBuffer> from_script_writable(napi_env env, napi_value value) {
  auto bytes = from_script_bytes(env, value);
  if (!bytes) [[unlikely]] return std::move(bytes).error();
  return WritableBuffer{value, *bytes};
}

// A new script Buffer holding a copy of the bytes; the Buffer owns that copy.
Result<napi_value> to_script_buffer(napi_env env, std::span<const std::uint8_t> bytes);

}  // namespace vantri_node::binding
