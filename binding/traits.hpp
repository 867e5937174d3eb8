// What the conversions know of a type: script enumerations and records,
// strict and required field lists, name tables, and the host helpers the
// conversions share.
#pragma once

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/fields.hpp"
#include "binding/wrap.hpp"
#include "common/outcome.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace vantri_node::binding {

// ---------------------------------------------------------------------------
// Enumerations crossing as 32-bit numbers. Specialised by the file that
// exports the enumeration:
//   template <> struct ScriptEnum<E> {
//     static constexpr const char* name = "E";
//     static constexpr std::array<EnumMember<E>, N> members{...};  // declaration order
//   };
template <class E>
struct EnumMember {
  const char* name;
  E value;
};

template <class E>
struct ScriptEnum;

template <class E>
concept script_enum = std::is_enum_v<E> && requires { ScriptEnum<E>::members; };

template <class R>
concept script_record = requires { ScriptClass<R>::info; };

namespace detail {

[[gnu::cold]] Error enum_read_error(const char* enum_name, Error underlying);
[[gnu::cold]] Error enum_value_error(const char* enum_name, std::int32_t value);
[[gnu::cold]] Error unwrap_error(napi_status status, const ClassInfo* cls);
[[gnu::cold]] Error not_constructed_error(const ClassInfo* cls);
[[gnu::cold]] Error call_context_error(napi_status status);
[[gnu::cold]] Error refusal_error(const Refusal& refusal);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct optional_inner {
  using type = T;
};
template <class T>
struct optional_inner<std::optional<T>> {
  using type = T;
};

template <class T>
struct is_stored : std::false_type {};
template <class T, class S>
struct is_stored<Stored<T, S>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

template <class T>
struct is_sequence : std::false_type {};
template <class T, class A>
struct is_sequence<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct is_sequence<std::array<T, N>> : std::true_type {};
template <class T, std::size_t N>
struct is_sequence<std::span<T, N>> : std::true_type {};

template <class>
inline constexpr bool always_false = false;

// Whether the members are numbered 0, 1, 2, ... in declaration order, so that
// a range test finds them.
template <class E>
constexpr bool dense_members() {
  std::int32_t i = 0;
  for (const auto& member : ScriptEnum<E>::members) {
    if (static_cast<std::int32_t>(member.value) != i++) return false;
  }
  return true;
}
}  // namespace detail

template <script_enum E>
[[gnu::always_inline]] inline Result<E> from_script_enum(napi_env env, napi_value value) {
  auto n = from_script_i32(env, value);
  if (!n) [[unlikely]] return detail::enum_read_error(ScriptEnum<E>::name, std::move(n).error());
  if constexpr (detail::dense_members<E>()) {
    constexpr auto count = static_cast<std::int32_t>(std::size(ScriptEnum<E>::members));
    if (*n >= 0 && *n < count) [[likely]] return ScriptEnum<E>::members[static_cast<std::size_t>(*n)].value;
  } else {
    for (const auto& member : ScriptEnum<E>::members) {
      if (*n == static_cast<std::int32_t>(member.value)) return member.value;
    }
  }
  return detail::enum_value_error(ScriptEnum<E>::name, *n);
}

template <class T>
Result<napi_value> to_script_value(napi_env env, const T& v);

// A struct whose field list is strict refuses an object with other own
// properties (an options object with a misspelt option, say).
template <class S>
inline constexpr bool strict_fields = false;

// A struct whose field list is required refuses an object that leaves a member
// `undefined`, naming it: there, a default would hide a mistake.
template <class S>
inline constexpr bool required_fields = false;

// A constant table of names and values, which crosses as an object keyed by
// name (a register map, say).
template <class T>
struct NamedValue {
  const char* name;
  T value;
};
template <class T, std::size_t N>
struct NameTable {
  std::array<NamedValue<T>, N> entries;
};

namespace detail {
[[gnu::cold]] Error object_expected(napi_env env, napi_value value);
[[gnu::cold]] Error unknown_member(std::string_view name);
Result<napi_value> new_object(napi_env env);
Result<bool> is_undefined(napi_env env, napi_value value);
Result<bool> is_object(napi_env env, napi_value value);
Result<napi_value> get_member(napi_env env, napi_value object, const char* name);
// The member if it is the object's own property, else undefined.
Result<napi_value> get_own_member(napi_env env, napi_value object, const char* name);
Result<void> set_member(napi_env env, napi_value object, const char* name, napi_value value);
Result<napi_value> new_array(napi_env env, std::size_t length);
Result<void> set_element(napi_env env, napi_value array, std::size_t index, napi_value value);
Result<std::uint32_t> array_length(napi_env env, napi_value value);
Result<napi_value> get_element(napi_env env, napi_value array, std::uint32_t index);
// Own enumerable property names of `object` that are not in `known`, first one only.
Result<std::optional<std::string>> first_unknown_member(napi_env env, napi_value object,
                                                        std::span<const char* const> known);
[[gnu::cold]] inline Error missing_member(const char* name) {
  return Error(ErrorStatus::InvalidArg, std::string(name) + " is missing");
}
[[gnu::cold]] inline Error length_error(const char* what, std::size_t expected, std::size_t given) {
  return Error(ErrorStatus::InvalidArg,
               "expected " + std::string(what) + " of " + std::to_string(expected) + ", not " + std::to_string(given));
}

[[gnu::cold]] Error too_many_elements(std::size_t most, std::uint32_t given);
[[gnu::cold]] Error view_changed_error();

template <class T>
struct is_name_table : std::false_type {};
template <class T, std::size_t N>
struct is_name_table<NameTable<T, N>> : std::true_type {};
}  // namespace detail

}  // namespace vantri_node::binding
