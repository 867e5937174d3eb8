// The converters only results take, and to_script_value, which makes the
// script value of an operation's result through the converter of its type.
#pragma once

#include "binding/params.hpp"

namespace vantri_node::binding {

template <class T>
[[gnu::always_inline]] inline Result<napi_value> to_script_value(napi_env env, const T& v) {
  return Param<T>::write(env, v);
}

// A value the operation made itself.
template <>
struct Param<napi_value> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env, napi_value v) { return v; }
};
template <>
struct Param<std::uint16_t> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::uint16_t v) {
    return to_script_u32(env, v);
  }
};
template <>
struct Param<std::uint64_t> {
  // Exact up to 2^53, beyond any virtual time a script can reach.
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::uint64_t v) {
    return to_script_f64(env, static_cast<double>(v));
  }
};
template <>
struct Param<float> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, float v) { return to_script_f32(env, v); }
};

// Text a result keeps in a type of its own (off the heap, say).
template <class T>
concept text_result = std::is_convertible_v<const T&, std::string_view>;

template <text_result T>
struct Param<T> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const T& v) {
    return to_script_string(env, std::string_view(v));
  }
};

// Bytes a result keeps in a type of its own: one that converts to a byte
// span, or one that keeps them inline and shows them through `view()`.
template <class T>
concept byte_span_result = !text_result<T> && std::is_convertible_v<const T&, std::span<const std::uint8_t>>;
template <class T>
concept byte_view_result = !text_result<T> && !byte_span_result<T> && requires(const T& v) {
  { v.view() } -> std::convertible_to<std::span<const std::uint8_t>>;
};

template <byte_span_result T>
struct Param<T> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const T& v) {
    return Bytes::write(env, std::span<const std::uint8_t>(v));
  }
};
template <byte_view_result T>
struct Param<T> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const T& v) {
    return Bytes::write(env, v.view());
  }
};
template <std::size_t N>
struct Param<std::span<const std::uint8_t, N>> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::span<const std::uint8_t, N> v) {
    return Bytes::write(env, v);
  }
};
template <std::size_t N>
struct Param<std::span<std::uint8_t, N>> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::span<std::uint8_t, N> v) {
    return Bytes::write(env, v);
  }
};
template <class T, std::size_t N>
struct Param<std::span<T, N>> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::span<T, N> v) {
    return detail::write_elements(env, v);
  }
};

// A refusal becomes the thrown error; success, its value (`undefined` for
// none).
template <>
struct Param<Outcome<void>> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const Outcome<void>& v) {
    if (!v) [[unlikely]] return detail::refusal_error(v.refusal());
    return to_script_undefined(env);
  }
};
template <class T>
struct Param<Outcome<T>> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const Outcome<T>& v) {
    if (!v) [[unlikely]] return detail::refusal_error(v.refusal());
    return to_script_value(env, *v);
  }
};

// A value whose bytes live in the storage it carries.
template <class T, class S>
struct Param<Stored<T, S>> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const Stored<T, S>& v) {
    return to_script_value(env, v.value);
  }
};

template <class T, std::size_t N>
struct Param<NameTable<T, N>> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const NameTable<T, N>& v) {
    auto object = detail::new_object(env);
    if (!object) [[unlikely]] return object;
    for (const auto& entry : v.entries) {
      auto value = to_script_value(env, entry.value);
      if (!value) [[unlikely]] return value;
      auto set = detail::set_member(env, *object, entry.name, *value);
      if (!set) [[unlikely]] return std::move(set).error();
    }
    return object;
  }
};

}  // namespace vantri_node::binding
