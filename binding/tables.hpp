// Property tables, export tables and registration: what an entry declares,
// and how the module puts it on its exports.
#pragma once

#include "binding/callbacks.hpp"

namespace vantri_node::binding {

// ---------------------------------------------------------------------------
// Property tables.
struct PropertyEntry {
  const char* name;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  napi_callback method = nullptr;
  napi_property_attributes attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                                               napi_configurable);
  bool is_constructor = false;
};

template <auto Get, auto Set>
constexpr PropertyEntry accessor(const char* name) {
  return PropertyEntry{.name = name, .getter = &member_callback<Get>, .setter = &member_callback<Set>};
}

template <auto Get>
constexpr PropertyEntry getter(const char* name) {
  return PropertyEntry{.name = name, .getter = &member_callback<Get>};
}

template <auto Op>
constexpr PropertyEntry method(const char* name) {
  return PropertyEntry{.name = name, .method = &member_callback<Op>};
}

template <class R>
constexpr PropertyEntry constructor() {
  return PropertyEntry{.name = "constructor", .method = &constructor_callback<R>, .is_constructor = true};
}

template <class R, auto Init>
constexpr PropertyEntry constructor() {
  return PropertyEntry{.name = "constructor", .method = &constructor_callback_with<R, Init>, .is_constructor = true};
}

struct ClassEntry {
  const ClassInfo* info;
  std::span<const PropertyEntry> properties;
};

// An entry of the export list: a value made once per environment.
struct ExportEntry {
  const char* name;
  const char* native_name;
  napi_callback function;
  Result<napi_value> (*create)(napi_env env, const ExportEntry& self);
};

template <script_enum E>
Result<napi_value> create_enum_object(napi_env env, const ExportEntry&);

Result<napi_value> create_function(napi_env env, const ExportEntry& self);

template <script_enum E>
constexpr ExportEntry enum_export() {
  return ExportEntry{ScriptEnum<E>::name, ScriptEnum<E>::name, nullptr, &create_enum_object<E>};
}

template <auto Fn>
constexpr ExportEntry function_export(const char* name, const char* native_name) {
  return ExportEntry{name, native_name, &function_callback<Fn>, &create_function};
}

namespace detail {
// Freezes the value and everything reachable through its own properties.
Result<void> deep_freeze(napi_env env, napi_value value);
}  // namespace detail

// A value made once per environment from a native constant, frozen.
template <const auto& Value>
Result<napi_value> create_constant(napi_env env, const ExportEntry&) {
  auto value = to_script_value(env, Value);
  if (!value) return value;
  auto frozen = detail::deep_freeze(env, *value);
  if (!frozen) return std::move(frozen).error();
  return value;
}

template <const auto& Value>
constexpr ExportEntry constant_export(const char* name) {
  return ExportEntry{name, name, nullptr, &create_constant<Value>};
}

namespace detail {
Result<void> set_enum_member(napi_env env, napi_value object, const char* enum_name, const char* member,
                             std::int32_t value);
}  // namespace detail

template <script_enum E>
Result<napi_value> create_enum_object(napi_env env, const ExportEntry&) {
  auto object = detail::new_object(env);
  if (!object) return object;
  for (const auto& member : ScriptEnum<E>::members) {
    auto set = detail::set_enum_member(env, *object, ScriptEnum<E>::name, member.name,
                                       static_cast<std::int32_t>(member.value));
    if (!set) return std::move(set).error();
  }
  return object;
}

// An entry point of the package beside the main one: its exports and classes
// go on an object of their own, which only the package's scripts reach.
struct EntryTable {
  const char* name;
  std::span<const ExportEntry> exports;
  std::span<const ClassEntry* const> classes;
};

napi_value register_module_impl(napi_env env, napi_value exports, std::span<const ExportEntry> export_list,
                                std::span<const ClassEntry* const> class_list,
                                std::span<const EntryTable> entries = {}) noexcept;

// Sets every export and class on `exports` in order; a failure does not stop
// registration, and the first one is thrown at the end. The class list's
// length is checked here, so a class can never be dropped from the table.
template <std::size_t E>
napi_value register_module(napi_env env, napi_value exports, const ExportEntry (&export_list)[E]) noexcept {
  return register_module_impl(env, exports, export_list, {});
}

template <std::size_t E, std::size_t C>
napi_value register_module(napi_env env, napi_value exports, const ExportEntry (&export_list)[E],
                           const ClassEntry* const (&class_list)[C]) noexcept {
  static_assert(C <= EnvState::kMaxClasses, "raise EnvState::kMaxClasses: the constructor table is too small");
  return register_module_impl(env, exports, export_list, class_list);
}

// The same, and every entry table on the object kept under the key
// Symbol.for('vantri.entries') of a prototype put between `exports` and
// Object.prototype: the exports object keeps exactly its own properties, and
// nothing else of the module is enumerable.
template <std::size_t E, std::size_t C, std::size_t N>
napi_value register_module(napi_env env, napi_value exports, const ExportEntry (&export_list)[E],
                           const ClassEntry* const (&class_list)[C], const EntryTable (&entries)[N]) noexcept {
  return register_module_impl(env, exports, export_list, class_list, entries);
}

}  // namespace vantri_node::binding
