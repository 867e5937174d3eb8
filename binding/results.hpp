// Result conversion: to_script_value makes the script value of an
// operation's result.
#pragma once

#include "binding/traits.hpp"

namespace vantri_node::binding {

// ---------------------------------------------------------------------------
// Result conversion, chosen by the operation's result type.
template <class T>
[[gnu::always_inline]] inline Result<napi_value> to_script_value(napi_env env, const T& v) {
  if constexpr (std::is_same_v<T, napi_value>) {
    return v;
  } else if constexpr (std::is_same_v<T, WritableBuffer>) {
    return v.value;
  } else if constexpr (std::is_same_v<T, double>) {
    return to_script_f64(env, v);
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>) {
    return to_script_u32(env, v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // Exact up to 2^53, beyond any virtual time a script can reach.
    return to_script_f64(env, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return to_script_bool(env, v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return to_script_u8(env, v);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return to_script_i8(env, v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return to_script_i32(env, v);
  } else if constexpr (std::is_same_v<T, float>) {
    return to_script_f32(env, v);
  } else if constexpr (script_enum<T>) {
    return to_script_i32(env, static_cast<std::int32_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // std::string, or any text type of an operation that keeps its result
    // off the heap.
    return to_script_string(env, std::string_view(v));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return to_script_buffer(env, std::span<const std::uint8_t>(v));
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) return to_script_null(env);
    return to_script_value(env, *v);
  } else if constexpr (std::is_same_v<T, Outcome<void>>) {
    if (!v) [[unlikely]] return detail::refusal_error(v.refusal());
    return to_script_undefined(env);
  } else if constexpr (is_outcome<T>::value) {
    if (!v) [[unlikely]] return detail::refusal_error(v.refusal());
    return to_script_value(env, *v);
  } else if constexpr (script_record<T>) {
    return to_script_object<T>(env, v);
  } else if constexpr (detail::is_stored<T>::value) {
    return to_script_value(env, v.value);
  } else if constexpr (detail::is_variant<T>::value) {
    return std::visit([&](const auto& alternative) { return to_script_value(env, alternative); }, v);
  } else if constexpr (requires { { v.view() } -> std::convertible_to<std::span<const std::uint8_t>>; }) {
    // A type that keeps its bytes inline and shows them through `view()`.
    return to_script_buffer(env, v.view());
  } else if constexpr (detail::is_name_table<T>::value) {
    auto object = detail::new_object(env);
    if (!object) [[unlikely]] return object;
    for (const auto& entry : v.entries) {
      auto value = to_script_value(env, entry.value);
      if (!value) [[unlikely]] return value;
      auto set = detail::set_member(env, *object, entry.name, *value);
      if (!set) [[unlikely]] return std::move(set).error();
    }
    return object;
  } else if constexpr (plain_struct<T>) {
    auto object = detail::new_object(env);
    if (!object) [[unlikely]] return object;
    std::optional<Error> failure;
    each_field<T>([&]<auto M>(const Field<M>& f) {
      auto value = to_script_value(env, v.*M);
      if (!value) return failure.emplace(std::move(value).error()), false;
      auto set = detail::set_member(env, *object, f.name, *value);
      if (!set) return failure.emplace(std::move(set).error()), false;
      return true;
    });
    if (failure) [[unlikely]] return std::move(*failure);
    return object;
  } else if constexpr (detail::is_sequence<T>::value) {
    auto array = detail::new_array(env, std::size(v));
    if (!array) [[unlikely]] return array;
    std::size_t i = 0;
    for (const auto& element : v) {
      auto value = to_script_value(env, element);
      if (!value) [[unlikely]] return value;
      auto set = detail::set_element(env, *array, i++, *value);
      if (!set) [[unlikely]] return std::move(set).error();
    }
    return array;
  } else {
    static_assert(detail::always_false<T>, "no script conversion for this result type");
  }
}

}  // namespace vantri_node::binding
