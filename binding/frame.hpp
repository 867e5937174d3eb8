// The one callback frame behind every accessor, method, constructor and
// function of the module, and the property-table builders that instantiate it.
//
// A call runs: call context -> unwrap `this` -> convert arguments in order ->
// record operation -> convert result. The first failure becomes the thrown
// exception; since every argument is converted before the operation runs, a
// failed call never changes a record.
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

// ---------------------------------------------------------------------------
// Reading the arguments of a call whose parameters have members or elements.
//
// Byte views are borrowed, not copied; but reading a member or an element can
// run script code (a getter, a proxy trap), and that code can detach or
// resize a view read before it. So every view is noted with the range it
// showed and the step it was read at, and once the last argument is read,
// every view read before a step that could run script code is read again: it
// must show the same range, or the call is refused. The record operation
// reads the bytes only after that, and nothing it or the result conversion
// does runs script code while a result still points into them (see
// `owns_its_bytes`).
class Reading {
 public:
  explicit Reading(napi_env env) noexcept : env_(env) {}
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  napi_env env() const noexcept { return env_; }
  // Before each step that can run script code.
  void may_run_script() noexcept { ++step_; }
  void borrowed(napi_value value, const void* data, std::size_t size) {
    const View view{value, data, size, step_};
    if (count_ < inline_.size()) inline_[count_] = view;
    else more_.push_back(view);
    ++count_;
  }
  // Whether every view still shows what it showed when it was read.
  [[gnu::always_inline]] Result<void> recheck() const {
    if (step_ == 0) [[likely]] return {};
    return recheck_views();
  }

 private:
  struct View {
    napi_value value;
    const void* data;
    std::size_t size;
    std::uint32_t step;
  };
  Result<void> recheck_views() const;

  napi_env env_;
  std::uint32_t step_ = 0;
  std::size_t count_ = 0;
  std::array<View, 4> inline_;  // the first count_ are set
  std::vector<View> more_;
};

// ---------------------------------------------------------------------------
// Argument conversion, chosen by the parameter's type. `Held` is what lives
// for the duration of the call; it converts to the parameter type.
//
// A leaf (a number, a string, a record, a byte view) reads with
// `read(napi_env, napi_value)` and runs no script code on its way to success;
// one that borrows bytes also has `read(Reading&, napi_value)`, which notes
// the view. A parameter with members or elements reads only through a
// `Reading`, and says so with `runs_script`.
template <class A>
struct Param;

template <class A>
concept reads_members = requires { requires Param<A>::runs_script; };

template <class A>
[[gnu::always_inline]] inline auto read_param(napi_env env, napi_value v) {
  return Param<A>::read(env, v);
}

template <class A>
[[gnu::always_inline]] inline auto read_param(Reading& r, napi_value v) {
  if constexpr (requires { Param<A>::read(r, v); }) {
    return Param<A>::read(r, v);
  } else {
    return Param<A>::read(r.env(), v);
  }
}

template <class A>
using held_t = std::remove_cvref_t<decltype(*read_param<A>(std::declval<Reading&>(), napi_value{}))>;

// An array argument of at most Max elements. An array parameter is always a
// List, so that no list is read, or room reserved for it, on the strength of
// a length the script chose: the longest one the operation can use is part
// of its signature.
template <class T, std::size_t Max>
struct List : std::vector<T> {
  static_assert(Max > 0 && Max <= 0xFFFFFFFF);
  static constexpr std::size_t max = Max;
};

template <>
struct Param<bool> {
  [[gnu::always_inline]] static Result<bool> read(napi_env env, napi_value v) { return from_script_bool(env, v); }
};
template <>
struct Param<std::uint8_t> {
  [[gnu::always_inline]] static Result<std::uint8_t> read(napi_env env, napi_value v) { return from_script_u8(env, v); }
};
template <>
struct Param<std::int8_t> {
  [[gnu::always_inline]] static Result<std::int8_t> read(napi_env env, napi_value v) { return from_script_i8(env, v); }
};
template <>
struct Param<std::int32_t> {
  [[gnu::always_inline]] static Result<std::int32_t> read(napi_env env, napi_value v) {
    return from_script_i32(env, v);
  }
};
template <>
struct Param<double> {
  [[gnu::always_inline]] static Result<double> read(napi_env env, napi_value v) { return from_script_f64(env, v); }
};
template <>
struct Param<std::string_view> {
  static Result<OwnedText> read(napi_env env, napi_value v) { return from_script_text(env, v); }
};
template <>
struct Param<std::span<const std::uint8_t>> {
  static Result<BorrowedBuffer> read(napi_env env, napi_value v) { return from_script_buffer(env, v); }
  static Result<BorrowedBuffer> read(Reading& r, napi_value v) {
    auto bytes = from_script_buffer(r.env(), v);
    if (bytes) r.borrowed(v, bytes->view().data(), bytes->view().size());
    return bytes;
  }
};
template <script_enum E>
struct Param<E> {
  [[gnu::always_inline]] static Result<E> read(napi_env env, napi_value v) { return from_script_enum<E>(env, v); }
};
template <>
struct Param<std::string> {
  static Result<std::string> read(napi_env env, napi_value v) { return from_script_string(env, v); }
};
template <>
struct Param<WritableBuffer> {
  static Result<WritableBuffer> read(napi_env env, napi_value v) { return from_script_writable(env, v); }
  static Result<WritableBuffer> read(Reading& r, napi_value v) {
    auto target = from_script_writable(r.env(), v);
    if (target) r.borrowed(v, target->bytes.data(), target->bytes.size());
    return target;
  }
};

template <class Held>
[[gnu::always_inline]] inline decltype(auto) pass(Held& held) {
  if constexpr (std::is_same_v<Held, BorrowedBuffer> || std::is_same_v<Held, OwnedText>) {
    return held.view();
  } else if constexpr (std::is_pointer_v<Held> && script_record<std::remove_pointer_t<Held>>) {
    return *held;
  } else if constexpr (detail::is_optional<Held>::value) {
    using Passed = std::remove_cvref_t<decltype(pass(*held))>;
    return held ? std::optional<Passed>(pass(*held)) : std::optional<Passed>();
  } else {
    return (held);
  }
}

template <>
struct Param<std::uint32_t> {
  static Result<std::uint32_t> read(napi_env env, napi_value v) { return from_script_u32(env, v); }
};

namespace detail {
[[gnu::always_inline]] inline napi_env env_of(napi_env env) noexcept { return env; }
[[gnu::always_inline]] inline napi_env env_of(Reading& r) noexcept { return r.env(); }
}  // namespace detail

// The first alternative that converts; the last one's failure otherwise. Both
// are leaves, and a string goes last: describing a value that is not a string
// runs script code.
template <class A, class B>
struct Param<std::variant<A, B>> {
  static_assert(!reads_members<A> && !reads_members<B>, "variant alternatives are leaves");
  static_assert(!std::is_same_v<A, std::string> && !std::is_same_v<A, std::string_view>,
                "a string alternative goes last");
  template <class Source>
  static Result<std::variant<A, B>> read(Source&& source, napi_value v) {
    if (auto a = read_param<A>(source, v)) return std::variant<A, B>(std::in_place_index<0>, pass(*a));
    auto b = read_param<B>(source, v);
    if (!b) return std::move(b).error();
    return std::variant<A, B>(std::in_place_index<1>, pass(*b));
  }
};

namespace detail {
template <class T>
Result<T> element_of(Reading& r, napi_value array, std::uint32_t index) {
  r.may_run_script();
  auto element = get_element(r.env(), array, index);
  if (!element) [[unlikely]] return std::move(element).error();
  auto value = read_param<T>(r, *element);
  if (!value) [[unlikely]] return std::move(value).error();
  return T(pass(*value));
}
}  // namespace detail

template <class T>
struct Param<std::vector<T>> {
  static_assert(detail::always_false<T>, "an array parameter is a binding::List<T, Max>, which names its longest length");
};

// An array, element by element. Room grows with the elements read, never
// with the length the array claims.
template <class T, std::size_t Max>
struct Param<List<T, Max>> {
  static constexpr bool runs_script = true;
  static Result<List<T, Max>> read(Reading& r, napi_value v) {
    auto length = detail::array_length(r.env(), v);
    if (!length) [[unlikely]] return std::move(length).error();
    if (*length > Max) [[unlikely]] return detail::too_many_elements(Max, *length);
    List<T, Max> out;
    for (std::uint32_t i = 0; i < *length; ++i) {
      auto value = detail::element_of<T>(r, v, i);
      if (!value) [[unlikely]] return std::move(value).error();
      out.push_back(std::move(*value));
    }
    return out;
  }
};

template <class R>
inline Result<R*> unwrap_this(napi_env env, const EnvState* state, napi_value self);

// An object of one of the module's classes, as an argument: its record.
template <script_record R>
struct Param<R> {
  static Result<R*> read(napi_env env, napi_value v) {
    auto state = env_state(env);
    if (!state) [[unlikely]] return std::move(state).error();
    return unwrap_this<R>(env, *state, v);
  }
};

// A fixed number of elements: an array of exactly N.
template <class T, std::size_t N>
struct Param<std::array<T, N>> {
  static constexpr bool runs_script = true;
  static Result<std::array<T, N>> read(Reading& r, napi_value v) {
    auto length = detail::array_length(r.env(), v);
    if (!length) [[unlikely]] return std::move(length).error();
    if (*length != N) [[unlikely]] return detail::length_error("an array", N, *length);
    std::array<T, N> out{};
    for (std::uint32_t i = 0; i < N; ++i) {
      auto value = detail::element_of<T>(r, v, i);
      if (!value) [[unlikely]] return std::move(value).error();
      out[i] = std::move(*value);
    }
    return out;
  }
};

// Bytes of a fixed length: a Buffer of exactly N bytes, copied.
template <std::size_t N>
struct Param<std::array<std::uint8_t, N>> {
  static Result<std::array<std::uint8_t, N>> read(napi_env env, napi_value v) {
    auto bytes = from_script_bytes(env, v);
    if (!bytes) [[unlikely]] return std::move(bytes).error();
    if (bytes->size() != N) [[unlikely]] return detail::length_error("a Buffer", N, bytes->size());
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes->begin(), N, out.begin());
    return out;
  }
};

// An argument the script may leave out (`undefined`).
template <class T>
struct Param<std::optional<T>> {
  static constexpr bool runs_script = reads_members<T>;
  using Held = held_t<T>;
  template <class Source>
  static Result<std::optional<Held>> read(Source&& source, napi_value v) {
    auto absent = detail::is_undefined(detail::env_of(source), v);
    if (!absent) [[unlikely]] return std::move(absent).error();
    if (*absent) return std::optional<Held>();
    auto value = read_param<T>(source, v);
    if (!value) [[unlikely]] return std::move(value).error();
    return std::optional<Held>(std::move(*value));
  }
};

// A target to write into, which scripts usually give: the view test comes
// first, so that a given target costs no type query.
template <>
struct Param<std::optional<WritableBuffer>> {
  template <class Source>
  static Result<std::optional<WritableBuffer>> read(Source&& source, napi_value v) {
    bool is_view = false;
    if (napi_is_buffer(detail::env_of(source), v, &is_view) == napi_ok && is_view) [[likely]] {
      auto target = read_param<WritableBuffer>(source, v);
      if (!target) [[unlikely]] return std::move(target).error();
      return std::optional<WritableBuffer>(*target);
    }
    auto absent = detail::is_undefined(detail::env_of(source), v);
    if (!absent) [[unlikely]] return std::move(absent).error();
    if (*absent) return std::optional<WritableBuffer>();
    auto target = read_param<WritableBuffer>(source, v);
    if (!target) return std::move(target).error();
    return std::optional<WritableBuffer>(*target);
  }
};

// A plain object read through the struct's field list. A member the object
// leaves `undefined` keeps the struct's default.
template <plain_struct S>
struct Param<S> {
  static constexpr bool runs_script = true;
  static Result<S> read(Reading& r, napi_value v) {
    const napi_env env = r.env();
    auto object = detail::is_object(env, v);
    if (!object) [[unlikely]] return std::move(object).error();
    if (!*object) [[unlikely]] return detail::object_expected(env, v);
    if constexpr (strict_fields<S>) {
      constexpr auto known = std::apply([](const auto&... f) { return std::array<const char*, sizeof...(f)>{f.name...}; },
                                        fields_of<S>.fields);
      r.may_run_script();  // a proxy's traps
      auto unknown = detail::first_unknown_member(env, v, known);
      if (!unknown) [[unlikely]] return std::move(unknown).error();
      if (*unknown) [[unlikely]] return detail::unknown_member(**unknown);
    }
    S out{};
    std::optional<Error> failure;
    each_field<S>([&]<auto M>(const Field<M>& f) {
      using T = std::remove_cvref_t<member_type<M>>;
      using Inner = typename detail::optional_inner<T>::type;
      static_assert(!std::is_same_v<Inner, std::string_view>, "a struct member cannot borrow a string");
      r.may_run_script();
      auto member = detail::get_member(env, v, f.name);
      if (!member) return failure.emplace(std::move(member).error()), false;
      auto absent = detail::is_undefined(env, *member);
      if (!absent) return failure.emplace(std::move(absent).error()), false;
      if (*absent) {
        if constexpr (required_fields<S>) return failure.emplace(detail::missing_member(f.name)), false;
        return true;
      }
      auto value = read_param<Inner>(r, *member);
      if (!value) return failure.emplace(std::move(value).error()), false;
      out.*M = pass(*value);
      return true;
    });
    if (failure) [[unlikely]] return std::move(*failure);
    return out;
  }
};

namespace detail {
// Whether a value holds bytes it does not own (a span, a string view) inside
// members or elements. Such a result would be read while its object is built,
// and setting a property can run script code (a setter on Object.prototype)
// that frees what the bytes are in: a result with members keeps its bytes in
// storage of its own (`Stored`), or copies them.
template <class T>
constexpr bool borrows_bytes(bool inside);

template <class S, class... F>
constexpr bool fields_borrow(const std::tuple<F...>&) {
  return (borrows_bytes<std::remove_cvref_t<member_type<F::member>>>(true) || ...);
}

template <class... V>
constexpr bool alternatives_borrow(const std::variant<V...>*, bool inside) {
  return (borrows_bytes<V>(inside) || ...);
}

template <class T>
constexpr bool borrows_bytes(bool inside) {
  if constexpr (std::is_same_v<T, std::span<const std::uint8_t>> || std::is_same_v<T, std::span<std::uint8_t>> ||
                std::is_same_v<T, std::string_view>) {
    return inside;
  } else if constexpr (is_stored<T>::value || std::is_convertible_v<const T&, std::span<const std::uint8_t>> ||
                       std::is_convertible_v<const T&, std::string_view>) {
    return false;
  } else if constexpr (is_optional<T>::value) {
    return borrows_bytes<typename T::value_type>(inside);
  } else if constexpr (std::is_same_v<T, Outcome<void>>) {
    return false;
  } else if constexpr (is_outcome<T>::value) {
    return borrows_bytes<std::remove_cvref_t<decltype(*std::declval<const T&>())>>(inside);
  } else if constexpr (is_variant<T>::value) {
    return alternatives_borrow(static_cast<const T*>(nullptr), inside);
  } else if constexpr (plain_struct<T>) {
    return fields_borrow<T>(fields_of<T>.fields);
  } else if constexpr (is_sequence<T>::value) {
    return borrows_bytes<std::remove_cv_t<typename T::value_type>>(true);
  } else {
    return false;
  }
}
}  // namespace detail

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

// ---------------------------------------------------------------------------
// What a member pointer is: its record type, parameters and result.
template <class F>
struct Member;

template <class R, class Ret, class... A>
struct Member<Ret (R::*)(A...)> {
  using Record = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class Ret, class... A>
struct Member<Ret (R::*)(A...) noexcept> : Member<Ret (R::*)(A...)> {};
template <class R, class Ret, class... A>
struct Member<Ret (R::*)(A...) const> : Member<Ret (R::*)(A...)> {};
template <class R, class Ret, class... A>
struct Member<Ret (R::*)(A...) const noexcept> : Member<Ret (R::*)(A...)> {};
// A free function whose first parameter is the record: a method or accessor
// that the record type does not have itself (an adapter in the class file).
template <class R, class Ret, class... A>
struct Member<Ret (*)(R&, A...)> {
  using Record = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class Ret, class... A>
struct Member<Ret (*)(R&, A...) noexcept> : Member<Ret (*)(R&, A...)> {};
template <class R, class Ret, class... A>
struct Member<Ret (*)(const R&, A...)> : Member<Ret (*)(R&, A...)> {};
template <class R, class Ret, class... A>
struct Member<Ret (*)(const R&, A...) noexcept> : Member<Ret (*)(R&, A...)> {};
template <class R, class T>
  requires(!std::is_function_v<T>)
struct Member<T R::*> {
  using Record = R;
  using Args = std::tuple<>;
  static constexpr std::size_t arity = 0;
};

// ---------------------------------------------------------------------------
// The frame.
template <std::size_t N>
struct CallContext {
  napi_value self = nullptr;
  void* data = nullptr;  // the environment's state, for members of a class
  std::array<napi_value, N> args{};
};

namespace detail {
// Fills `ctx` in place: the host writes `this` and the arguments as separate
// words, and copying the context on as one value reads them back with one
// wide load that the CPU cannot forward from those stores (a stall on every
// call).
template <std::size_t N>
[[gnu::always_inline]] inline napi_status read_call_context(napi_env env, napi_callback_info info,
                                                            CallContext<N>& ctx) noexcept {
  std::size_t argc = N;
  // Slots of arguments the script did not pass come back as `undefined`.
  return napi_get_cb_info(env, info, &argc, ctx.args.data(), &ctx.self, &ctx.data);
}
}  // namespace detail

template <std::size_t N>
[[gnu::always_inline]] inline Result<CallContext<N>> get_call_context(napi_env env, napi_callback_info info) {
  CallContext<N> ctx;
  if (const napi_status s = detail::read_call_context(env, info, ctx); s != napi_ok) [[unlikely]] {
    return detail::call_context_error(s);
  }
  return ctx;
}

// Nothing is read through the pointer in the wrap slot until it is known to be
// one of this environment's live records: another addon may have put anything
// there.
template <class R>
[[gnu::always_inline]] inline Result<R*> unwrap_this(napi_env env, const EnvState* state, napi_value self) {
  void* data = nullptr;
  const napi_status s = napi_unwrap(env, self, &data);
  if (s != napi_ok || data == nullptr) [[unlikely]] return detail::unwrap_error(s, info_of<R>());
  if (state == nullptr || !state->records.owns(data)) [[unlikely]] {
    return detail::unwrap_error(napi_invalid_arg, info_of<R>());
  }
  auto* header = static_cast<WrapHeader*>(data);
  if (header->cls != info_of<R>()) [[unlikely]] return detail::unwrap_error(napi_invalid_arg, info_of<R>());
  return &static_cast<Wrapped<R>*>(header)->record;
}

// Runs a callback body; the only place where a failure becomes an exception.
template <class Body>
[[gnu::always_inline]] inline napi_value run_frame(napi_env env, Body&& body) noexcept {
  try {
    Result<napi_value> result = body();
    if (result) [[likely]] return *result;
    throw_error(env, std::move(result).error());
  } catch (...) {
    // Only allocation can throw here; nothing may unwind into the host.
    fatal("vantri", "out of memory in a native callback");
  }
  return nullptr;
}

namespace detail {

// Converts the arguments from first to last, then runs `finish` with them.
// `Source` is the environment when no parameter has members or elements (no
// script code can run), and the call's `Reading` otherwise.
template <class Args, std::size_t I = 0, class Source, class Finish, class... Held>
[[gnu::always_inline]] inline Result<napi_value> read_args(Source& source, const napi_value* argv, Finish& finish,
                                                           Held&... held) {
  if constexpr (I == std::tuple_size_v<Args>) {
    if constexpr (std::is_same_v<Source, Reading>) {
      auto same = source.recheck();
      if (!same) [[unlikely]] return std::move(same).error();
    }
    return finish(pass(held)...);
  } else {
    auto arg = read_param<std::tuple_element_t<I, Args>>(source, argv[I]);
    if (!arg) [[unlikely]] return std::move(arg).error();
    return read_args<Args, I + 1>(source, argv, finish, held..., *arg);
  }
}

template <class Args>
inline constexpr bool any_reads_members = false;
template <class... A>
inline constexpr bool any_reads_members<std::tuple<A...>> = (reads_members<A> || ...);

template <class Args, class Finish>
[[gnu::always_inline]] inline Result<napi_value> with_args(napi_env env, const napi_value* argv, Finish& finish) {
  if constexpr (any_reads_members<Args>) {
    Reading reading(env);
    return read_args<Args>(reading, argv, finish);
  } else {
    return read_args<Args>(env, argv, finish);
  }
}

// Every result crosses through here.
template <class T>
[[gnu::always_inline]] inline Result<napi_value> to_script_result(napi_env env, const T& v) {
  static_assert(!borrows_bytes<T>(false),
                "a result with members or elements must own its bytes: keep them in `Stored` storage or copy them");
  return to_script_value(env, v);
}

}  // namespace detail

// Accessor, setter or method: one record operation on the record of `this`.
template <auto Op>
napi_value member_callback(napi_env env, napi_callback_info info) noexcept {
  using M = Member<decltype(Op)>;
  using R = typename M::Record;
  return run_frame(env, [&]() __attribute__((always_inline)) -> Result<napi_value> {
    CallContext<M::arity> ctx;
    if (const napi_status s = detail::read_call_context(env, info, ctx); s != napi_ok) [[unlikely]] {
      return detail::call_context_error(s);
    }
    auto record = unwrap_this<R>(env, static_cast<const EnvState*>(ctx.data), ctx.self);
    if (!record) [[unlikely]] return std::move(record).error();
    R& rec = **record;
    auto finish = [&](auto&&... args) __attribute__((always_inline)) -> Result<napi_value> {
      if constexpr (std::is_member_object_pointer_v<decltype(Op)>) {
        return detail::to_script_result(env, rec.*Op);
      } else if constexpr (!std::is_member_function_pointer_v<decltype(Op)>) {
        if constexpr (std::is_void_v<decltype(Op(rec, args...))>) {
          Op(rec, args...);
          return to_script_undefined(env);
        } else {
          return detail::to_script_result(env, Op(rec, args...));
        }
      } else if constexpr (std::is_void_v<decltype((rec.*Op)(args...))>) {
        (rec.*Op)(args...);
        return to_script_undefined(env);
      } else {
        return detail::to_script_result(env, (rec.*Op)(args...));
      }
    };
    return detail::with_args<typename M::Args>(env, ctx.args.data(), finish);
  });
}

template <class F>
struct Function;
template <class Ret, class... A>
struct Function<Ret (*)(A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class Ret, class... A>
struct Function<Ret (*)(A...) noexcept> : Function<Ret (*)(A...)> {};

// A plain function: its parameter types pick the argument conversions and
// its result type the result's. One without parameters reads neither
// arguments nor `this`.
template <auto Fn>
napi_value function_callback(napi_env env, napi_callback_info info) noexcept {
  using F = Function<decltype(Fn)>;
  return run_frame(env, [&]() __attribute__((always_inline)) -> Result<napi_value> {
    auto finish = [&](auto&&... args) __attribute__((always_inline)) -> Result<napi_value> {
      if constexpr (std::is_void_v<decltype(Fn(args...))>) {
        Fn(args...);
        return to_script_undefined(env);
      } else {
        return detail::to_script_result(env, Fn(args...));
      }
    };
    if constexpr (F::arity == 0) {
      return finish();
    } else {
      CallContext<F::arity> ctx;
      if (const napi_status s = detail::read_call_context(env, info, ctx); s != napi_ok) [[unlikely]] {
        return detail::call_context_error(s);
      }
      return detail::with_args<typename F::Args>(env, ctx.args.data(), finish);
    }
  });
}

// Class constructor: a new default record attached to `this`.
template <class R>
napi_value constructor_callback(napi_env env, napi_callback_info info) noexcept {
  return run_frame(env, [&]() __attribute__((always_inline)) -> Result<napi_value> {
    napi_value self = nullptr;
    void* data = nullptr;
    std::size_t argc = 0;
    if (const napi_status s = napi_get_cb_info(env, info, &argc, nullptr, &self, &data); s != napi_ok) [[unlikely]] {
      return detail::call_context_error(s);
    }
    // While the module constructs an instance itself, it attaches the record.
    auto* state = static_cast<EnvState*>(data);
    if (state == nullptr) [[unlikely]] return detail::call_context_error(napi_generic_failure);
    if (state->constructing) return napi_value{nullptr};
    // Without `new`, `this` is whatever the caller chose (the global object,
    // say): attach nothing to it.
    napi_value new_target = nullptr;
    if (napi_get_new_target(env, info, &new_target) != napi_ok || new_target == nullptr) [[unlikely]] {
      return detail::not_constructed_error(info_of<R>());
    }
    auto attached = attach_record<R>(env, *state, self, "Failed to initialize class `constructor`");
    if (!attached) [[unlikely]] return std::move(attached).error();
    return self;
  });
}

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
