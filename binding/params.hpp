// Conversion: Param<T> is the converter of type T in both directions. It
// reads a script value as a parameter of type T, and writes a T (an
// operation's result, a member of one) as a script value. Reading keeps
// borrowed byte views valid while members are read.
#pragma once

#include "binding/traits.hpp"

namespace vantri_node::binding {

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
// Conversion, chosen by the type. A converter has what its type needs of
//   static Result<Held> read(napi_env, napi_value)   an argument
//   static Result<napi_value> write(napi_env, const T&)   a result
// `Held` is what lives for the duration of the call; it converts to the
// parameter type. A type that only crosses one way has only that direction;
// the ones here are the leaves and shapes both directions share, and
// binding/results.hpp has the ones only results take.
//
// A leaf (a number, a string, a record, a byte view) reads with
// `read(napi_env, napi_value)` and runs no script code on its way to success;
// one that borrows bytes also has `read(Reading&, napi_value)`, which notes
// the view. A parameter with members or elements reads only through a
// `Reading`, and says so with `runs_script`.
template <class A>
struct Param;

// Bytes cross one way each, whatever type holds them: in, a view borrowed
// from the script's Buffer for the duration of the call; out, a new Buffer
// holding a copy, which the script owns.
struct Bytes {
  static Result<BorrowedBuffer> read(napi_env env, napi_value v) { return from_script_buffer(env, v); }
  static Result<BorrowedBuffer> read(Reading& r, napi_value v) {
    auto bytes = from_script_buffer(r.env(), v);
    if (bytes) r.borrowed(v, bytes->view().data(), bytes->view().size());
    return bytes;
  }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::span<const std::uint8_t> bytes) {
    return to_script_buffer(env, bytes);
  }
};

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
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, bool v) { return to_script_bool(env, v); }
};
template <>
struct Param<std::uint8_t> {
  [[gnu::always_inline]] static Result<std::uint8_t> read(napi_env env, napi_value v) { return from_script_u8(env, v); }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::uint8_t v) { return to_script_u8(env, v); }
};
template <>
struct Param<std::int8_t> {
  [[gnu::always_inline]] static Result<std::int8_t> read(napi_env env, napi_value v) { return from_script_i8(env, v); }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::int8_t v) { return to_script_i8(env, v); }
};
template <>
struct Param<std::int32_t> {
  [[gnu::always_inline]] static Result<std::int32_t> read(napi_env env, napi_value v) {
    return from_script_i32(env, v);
  }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::int32_t v) { return to_script_i32(env, v); }
};
template <>
struct Param<double> {
  [[gnu::always_inline]] static Result<double> read(napi_env env, napi_value v) { return from_script_f64(env, v); }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, double v) { return to_script_f64(env, v); }
};
template <>
struct Param<std::string_view> {
  static Result<OwnedText> read(napi_env env, napi_value v) { return from_script_text(env, v); }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::string_view v) {
    return to_script_string(env, v);
  }
};
template <>
struct Param<std::span<const std::uint8_t>> : Bytes {};
template <script_enum E>
struct Param<E> {
  [[gnu::always_inline]] static Result<E> read(napi_env env, napi_value v) { return from_script_enum<E>(env, v); }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, E v) {
    return to_script_i32(env, static_cast<std::int32_t>(v));
  }
};
template <>
struct Param<std::string> {
  static Result<std::string> read(napi_env env, napi_value v) { return from_script_string(env, v); }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::string_view v) {
    return to_script_string(env, v);
  }
};
template <>
struct Param<WritableBuffer> {
  static Result<WritableBuffer> read(napi_env env, napi_value v) { return from_script_writable(env, v); }
  static Result<WritableBuffer> read(Reading& r, napi_value v) {
    auto target = from_script_writable(r.env(), v);
    if (target) r.borrowed(v, target->bytes.data(), target->bytes.size());
    return target;
  }
  // The script's own target, written into by the operation.
  [[gnu::always_inline]] static Result<napi_value> write(napi_env, const WritableBuffer& v) { return v.value; }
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
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, std::uint32_t v) {
    return to_script_u32(env, v);
  }
};

namespace detail {
[[gnu::always_inline]] inline napi_env env_of(napi_env env) noexcept { return env; }
[[gnu::always_inline]] inline napi_env env_of(Reading& r) noexcept { return r.env(); }
}  // namespace detail

// In, the first alternative that converts; the last one's failure otherwise.
// An argument has two alternatives, both leaves, and a string goes last:
// describing a value that is not a string runs script code. Out, the
// alternative held.
template <class... V>
struct Param<std::variant<V...>> {
  template <class Source>
  static Result<std::variant<V...>> read(Source&& source, napi_value v) {
    static_assert(sizeof...(V) == 2, "a variant parameter has two alternatives");
    return read_either<V...>(source, v);
  }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const std::variant<V...>& v) {
    return std::visit([&](const auto& alternative) { return to_script_value(env, alternative); }, v);
  }

 private:
  template <class A, class B, class Source>
  static Result<std::variant<V...>> read_either(Source& source, napi_value v) {
    static_assert(!reads_members<A> && !reads_members<B>, "variant alternatives are leaves");
    static_assert(!std::is_same_v<A, std::string> && !std::is_same_v<A, std::string_view>,
                  "a string alternative goes last");
    if (auto a = read_param<A>(source, v)) return std::variant<V...>(std::in_place_index<0>, pass(*a));
    auto b = read_param<B>(source, v);
    if (!b) return std::move(b).error();
    return std::variant<V...>(std::in_place_index<1>, pass(*b));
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

namespace detail {
// Out, a sequence crosses as an array of its elements.
template <class Sequence>
[[gnu::always_inline]] inline Result<napi_value> write_elements(napi_env env, const Sequence& v) {
  auto array = new_array(env, std::size(v));
  if (!array) [[unlikely]] return array;
  std::size_t i = 0;
  for (const auto& element : v) {
    auto value = to_script_value(env, element);
    if (!value) [[unlikely]] return value;
    auto set = set_element(env, *array, i++, *value);
    if (!set) [[unlikely]] return std::move(set).error();
  }
  return array;
}
}  // namespace detail

template <class T, class A>
struct Param<std::vector<T, A>> {
  template <class Source>
  static Result<std::vector<T, A>> read(Source&&, napi_value) {
    static_assert(detail::always_false<Source>,
                  "an array parameter is a binding::List<T, Max>, which names its longest length");
    return {};
  }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const std::vector<T, A>& v) {
    return detail::write_elements(env, v);
  }
};
template <class A>
struct Param<std::vector<std::uint8_t, A>> {
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const std::vector<std::uint8_t, A>& v) {
    return Bytes::write(env, v);
  }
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
  // Out, a new object that owns a copy of the record.
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const R& v) {
    return to_script_object<R>(env, v);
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
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const std::array<T, N>& v) {
    return detail::write_elements(env, v);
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
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const std::array<std::uint8_t, N>& v) {
    return Bytes::write(env, v);
  }
};

// An argument the script may leave out (`undefined`).
template <class T>
struct Param<std::optional<T>> {
  static constexpr bool runs_script = reads_members<T>;
  // Deduced, so that a T that is only ever written is never read.
  template <class Source>
  static auto read(Source&& source, napi_value v) {
    using Out = Result<std::optional<held_t<T>>>;
    auto absent = detail::is_undefined(detail::env_of(source), v);
    if (!absent) [[unlikely]] return Out(std::move(absent).error());
    if (*absent) return Out(std::nullopt);
    auto value = read_param<T>(source, v);
    if (!value) [[unlikely]] return Out(std::move(value).error());
    return Out(std::optional<held_t<T>>(std::move(*value)));
  }
  // Out, `null` for none.
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const std::optional<T>& v) {
    if (!v) return to_script_null(env);
    return to_script_value(env, *v);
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
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const std::optional<WritableBuffer>& v) {
    if (!v) return to_script_null(env);
    return Param<WritableBuffer>::write(env, *v);
  }
};

// A plain object through the struct's field list, both ways: its own
// properties, as a member the object leaves `undefined` (or only inherits)
// keeps the struct's default.
template <plain_struct S>
  requires(!script_record<S>)
struct Param<S> {
  static constexpr bool runs_script = true;
  static Result<S> read(Reading& r, napi_value v) {
    const napi_env env = r.env();
    auto object = detail::is_object(env, v);
    if (!object) [[unlikely]] return std::move(object).error();
    if (!*object) [[unlikely]] return detail::object_expected(env, v);
    if constexpr (strict_fields<S>) {
      constexpr auto known = std::apply(
          [](const auto&... f) { return std::array<const char*, sizeof...(f)>{f.name...}; }, fields_of<S>.fields);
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
      auto member = detail::get_own_member(env, v, f.name);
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
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const S& v) {
    auto object = detail::new_object(env);
    if (!object) [[unlikely]] return object;
    std::optional<Error> failure;
    each_field<S>([&]<auto M>(const Field<M>& f) {
      auto value = to_script_value(env, v.*M);
      if (!value) return failure.emplace(std::move(value).error()), false;
      auto set = detail::set_member(env, *object, f.name, *value);
      if (!set) return failure.emplace(std::move(set).error()), false;
      return true;
    });
    if (failure) [[unlikely]] return std::move(*failure);
    return object;
  }
};

// A script function, as an argument: the value, valid for the call that
// takes it (a wake-up made from it keeps it longer).
struct ScriptFunction {
  napi_env env;
  napi_value value;
};

namespace detail {
[[gnu::cold]] Error function_type_error(napi_status status);
[[gnu::cold]] Error function_expected_error();
}  // namespace detail

template <>
struct Param<ScriptFunction> {
  static Result<ScriptFunction> read(napi_env env, napi_value v) {
    napi_valuetype type = napi_undefined;
    if (const napi_status s = napi_typeof(env, v, &type); s != napi_ok) [[unlikely]] {
      return detail::function_type_error(s);
    }
    if (type != napi_function) [[unlikely]] return detail::function_expected_error();
    return ScriptFunction{env, v};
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

}  // namespace vantri_node::binding
