// Conversions between script values and native values. The success paths are
// inline and allocate nothing for scalars; failure text is built out of line.
#pragma once

#include "binding/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantri_node::binding {

// Kind names as napi_typeof reports them, for messages.
std::string_view kind_name(napi_valuetype kind) noexcept;

namespace detail {
// The error for a failed number read: the host's status and the value's kind.
Error number_error(napi_env env, napi_value value, napi_status status, std::string_view target);
Error create_error(napi_status status, std::string_view native_type);
}  // namespace detail

inline Result<std::uint8_t> from_script_u8(napi_env env, napi_value value) {
  std::uint32_t n = 0;
  if (const napi_status s = napi_get_value_uint32(env, value, &n); s != napi_ok) [[unlikely]] {
    return detail::number_error(env, value, s, "an unsigned 8-bit integer");
  }
  if (n > 0xFF) [[unlikely]] {
    return Error(ErrorStatus::GenericFailure, "Failed to convert u32 to u8");
  }
  return static_cast<std::uint8_t>(n);
}

inline Result<std::int8_t> from_script_i8(napi_env env, napi_value value) {
  std::int32_t n = 0;
  if (const napi_status s = napi_get_value_int32(env, value, &n); s != napi_ok) [[unlikely]] {
    return detail::number_error(env, value, s, "a signed 8-bit integer");
  }
  if (n < -128 || n > 127) [[unlikely]] {
    return Error(ErrorStatus::GenericFailure, "Failed to convert i32 to i8");
  }
  return static_cast<std::int8_t>(n);
}

inline Result<std::int32_t> from_script_i32(napi_env env, napi_value value) {
  std::int32_t n = 0;
  if (const napi_status s = napi_get_value_int32(env, value, &n); s != napi_ok) [[unlikely]] {
    return detail::number_error(env, value, s, "a signed 32-bit integer");
  }
  return n;
}

inline Result<double> from_script_f64(napi_env env, napi_value value) {
  double d = 0;
  if (const napi_status s = napi_get_value_double(env, value, &d); s != napi_ok) [[unlikely]] {
    return detail::number_error(env, value, s, "a 64-bit float");
  }
  return d;
}

Result<bool> from_script_bool(napi_env env, napi_value value);

inline Result<napi_value> to_script_u8(napi_env env, std::uint8_t v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_uint32(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "an unsigned 8-bit integer");
  }
  return out;
}

inline Result<napi_value> to_script_i8(napi_env env, std::int8_t v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_int32(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "a signed 8-bit integer");
  }
  return out;
}

inline Result<napi_value> to_script_i32(napi_env env, std::int32_t v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_int32(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "a signed 32-bit integer");
  }
  return out;
}

inline Result<napi_value> to_script_f32(napi_env env, float v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_double(env, static_cast<double>(v), &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "a 32-bit float");
  }
  return out;
}

inline Result<napi_value> to_script_bool(napi_env env, bool v) {
  napi_value out = nullptr;
  if (const napi_status s = napi_get_boolean(env, v, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "a boolean");
  }
  return out;
}

inline Result<napi_value> to_script_null(napi_env env) {
  napi_value out = nullptr;
  if (const napi_status s = napi_get_null(env, &out); s != napi_ok) [[unlikely]] {
    return detail::create_error(s, "an optional value");
  }
  return out;
}

inline Result<napi_value> to_script_undefined(napi_env env) {
  napi_value out = nullptr;
  if (const napi_status s = napi_get_undefined(env, &out); s != napi_ok) [[unlikely]] {
    return Error(s, "Failed to create napi undefined value");
  }
  return out;
}

Result<std::string> from_script_string(napi_env env, napi_value value);
Result<napi_value> to_script_string(napi_env env, std::string_view text);

// A script Buffer's bytes, read in place and held by a reference until the
// operation that reads them is done.
class BorrowedBuffer {
 public:
  BorrowedBuffer(napi_env env, napi_ref ref, const std::uint8_t* data, std::size_t size) noexcept
      : env_(env), ref_(ref), data_(data), size_(size) {}
  BorrowedBuffer(BorrowedBuffer&& other) noexcept
      : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)), data_(other.data_), size_(other.size_) {}
  BorrowedBuffer& operator=(BorrowedBuffer&&) = delete;
  ~BorrowedBuffer() { release(); }

  std::span<const std::uint8_t> view() const noexcept { return {data_, size_}; }

 private:
  void release() noexcept;

  napi_env env_;
  napi_ref ref_;
  const std::uint8_t* data_;
  std::size_t size_;
};

Result<BorrowedBuffer> from_script_buffer(napi_env env, napi_value value);
// A new script Buffer holding a copy of the bytes; the Buffer owns that copy.
Result<napi_value> to_script_buffer(napi_env env, std::span<const std::uint8_t> bytes);

}  // namespace vantri_node::binding
