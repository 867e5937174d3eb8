// Arguments that are one of several kinds, told apart without running script
// code: the module's records, Buffers, null and strings; enumerations that
// cross as names (or null); and parameters read as one type and then made
// into another.
#pragma once

#include "binding/params.hpp"
#include "binding/results.hpp"

#include <array>
#include <optional>
#include <string>
#include <variant>

namespace vantri_node::binding {

// The script's `null`, as an alternative.
struct Null {};

// One of the alternatives, tested in the order given; `std::monostate` when
// the value is none of them, which the caller names in its own words.
// An alternative is one of
//   Null                              the script's null
//   std::string                       a string
//   std::span<const std::uint8_t>     a Buffer, borrowed for the call
//   const R*                          an object holding a record of R's class
template <class... A>
struct OneOf : std::variant<std::monostate, A...> {
  using std::variant<std::monostate, A...>::variant;
  bool matched() const noexcept { return this->index() != 0; }
};

namespace detail {

// What a value is, each answer asked of the host at most once. A failed
// question answers "not that".
class Looks {
 public:
  Looks(napi_env env, napi_value v) noexcept : env_(env), v_(v) {}
  napi_valuetype kind() noexcept;
  bool buffer() noexcept;
  // The value's record if it holds one of this environment's, else null.
  const WrapHeader* record() noexcept;

 private:
  napi_env env_;
  napi_value v_;
  std::optional<napi_valuetype> kind_;
  std::optional<bool> buffer_;
  std::optional<const WrapHeader*> record_;
};

template <class T>
struct is_record_pointer : std::false_type {};
template <script_record R>
struct is_record_pointer<const R*> : std::true_type {};

// Whether `v` is alternative A: then `out` holds it (or `failure` what went
// wrong while reading it), and the search ends.
template <class A, class Out, class Source>
bool take_alternative(Source& source, napi_value v, Looks& looks, Out& out, std::optional<Error>& failure) {
  if constexpr (std::is_same_v<A, Null>) {
    if (looks.kind() != napi_null) return false;
    out.template emplace<Null>();
  } else if constexpr (std::is_same_v<A, std::string>) {
    if (looks.kind() != napi_string) return false;
    auto text = from_script_string(env_of(source), v);
    if (!text) return failure.emplace(std::move(text).error()), true;
    out.template emplace<std::string>(std::move(*text));
  } else if constexpr (std::is_same_v<A, std::span<const std::uint8_t>>) {
    if (!looks.buffer()) return false;
    auto bytes = read_param<std::span<const std::uint8_t>>(source, v);
    if (!bytes) return failure.emplace(std::move(bytes).error()), true;
    out.template emplace<A>(bytes->view());
  } else {
    static_assert(is_record_pointer<A>::value, "an alternative is Null, a string, a byte view or a record");
    using R = std::remove_cvref_t<std::remove_pointer_t<A>>;
    const WrapHeader* header = looks.record();
    if (header == nullptr || header->cls != info_of<R>()) return false;
    out.template emplace<A>(&static_cast<const Wrapped<R>*>(header)->record);
  }
  return true;
}

}  // namespace detail

template <class... A>
struct Param<OneOf<A...>> {
  template <class Source>
  static Result<OneOf<A...>> read(Source&& source, napi_value v) {
    detail::Looks looks(detail::env_of(source), v);
    OneOf<A...> out;
    std::optional<Error> failure;
    (void)(detail::take_alternative<A>(source, v, looks, out, failure) || ...);
    if (failure) [[unlikely]] return std::move(*failure);
    return out;
  }
};

// ---------------------------------------------------------------------------
// An enumeration that crosses as names, one of which may be `null`:
//   inline constexpr ScriptNames<Fault, 3> kFaultNames{
//       "fault", {{{Fault::None, nullptr}, {Fault::Dead, "dead"}, {Fault::Stuck, "stuck"}}}};
//   template <> struct Param<Fault> : NamedEnum<kFaultNames> {};
// Anything else is refused with "<what> must be null, 'dead' or 'stuck'".
template <class E>
struct ScriptName {
  E value;
  const char* name;  // null: the script's null
};
template <class E, std::size_t N>
struct ScriptNames {
  using value_type = E;
  const char* what;
  std::array<ScriptName<E>, N> names;
};

namespace detail {
[[gnu::cold]] Error names_error(const char* what, std::span<const char* const> names);
}  // namespace detail

template <const auto& Names>
struct NamedEnum {
  using E = typename std::remove_cvref_t<decltype(Names)>::value_type;
  static Result<E> read(napi_env env, napi_value v) {
    auto given = Param<OneOf<Null, std::string>>::read(env, v);
    if (!given) [[unlikely]] return std::move(given).error();
    const std::string* text = std::get_if<std::string>(&*given);
    for (const auto& entry : Names.names) {
      if (std::holds_alternative<Null>(*given) ? entry.name == nullptr
                                                : text != nullptr && entry.name != nullptr && *text == entry.name) {
        return entry.value;
      }
    }
    return refused();
  }
  static Result<napi_value> write(napi_env env, E v) {
    for (const auto& entry : Names.names) {
      if (entry.value != v) continue;
      if (entry.name == nullptr) return to_script_null(env);
      return to_script_string(env, entry.name);
    }
    return to_script_null(env);
  }

 private:
  [[gnu::cold]] static Error refused() {
    std::array<const char*, std::size(Names.names)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = Names.names[i].name;
    return detail::names_error(Names.what, names);
  }
};

// ---------------------------------------------------------------------------
// An object of R's class as an argument, as T (R* by default). A value that
// is no instance of the class at all is told so by name ("expected a
// RadioConfig"); an instance without a usable record (of another copy of the
// module, a bare instance) is refused as every accessor refuses it.
namespace detail {
[[gnu::cold]] Error expected_instance(const ClassInfo* cls);
bool holds_any_record(napi_env env, napi_value v) noexcept;
}  // namespace detail

template <script_record R, class T = R*>
struct Instance {
  static Result<T> read(napi_env env, napi_value v) {
    auto record = Param<R>::read(env, v);
    if (record) [[likely]] return T{*record};
    if (!detail::holds_any_record(env, v) && !is_instance_of<R>(env, v)) return detail::expected_instance(info_of<R>());
    return std::move(record).error();
  }
};

// ---------------------------------------------------------------------------
// A record made from a Buffer's bytes, copied: by `T::of(bytes)`, which may
// refuse, or else by `assign(bytes)`. Out, a Buffer of its `view()`.
template <class T>
struct BytesRecord {
  static Result<T> read(napi_env env, napi_value v) {
    auto bytes = from_script_bytes(env, v);
    if (!bytes) [[unlikely]] return std::move(bytes).error();
    if constexpr (requires { T::of(std::span<const std::uint8_t>(*bytes)); }) {
      auto made = T::of(*bytes);
      if (!made) [[unlikely]] return detail::refusal_error(made.refusal());
      return std::move(*made);
    } else {
      T out;
      out.assign(*bytes);
      return out;
    }
  }
  [[gnu::always_inline]] static Result<napi_value> write(napi_env env, const T& v) { return Bytes::write(env, v.view()); }
};

// ---------------------------------------------------------------------------
// A parameter read as `Source`, then made into T by `make(const Source&)`,
// which gives an Outcome<T>: its refusal is the call's.
template <class T, class Source, auto Make>
struct Via {
  static constexpr bool runs_script = reads_members<Source>;
  template <class S>
  static Result<T> read(S&& source, napi_value v) {
    auto read = read_param<Source>(source, v);
    if (!read) [[unlikely]] return std::move(read).error();
    Outcome<T> made = Make(pass(*read));
    if (!made) [[unlikely]] return detail::refusal_error(made.refusal());
    return std::move(*made);
  }
};

// ---------------------------------------------------------------------------
// An array argument of at most Max elements, the first Inline of them kept
// without a heap allocation.
template <class T, std::size_t Inline, std::size_t Max>
class InlineList {
 public:
  static_assert(Inline > 0 && Inline <= Max && Max <= 0xFFFFFFFF);
  static constexpr std::size_t max = Max;

  void push_back(T value) {
    if (size_ < Inline) {
      inline_[size_++] = std::move(value);
      return;
    }
    if (size_ == Inline) spilled_.assign(std::make_move_iterator(inline_.begin()), std::make_move_iterator(inline_.end()));
    spilled_.push_back(std::move(value));
    ++size_;
  }
  std::size_t size() const noexcept { return size_; }
  std::span<const T> view() const noexcept {
    return size_ <= Inline ? std::span<const T>(inline_.data(), size_) : std::span<const T>(spilled_);
  }

 private:
  std::array<T, Inline> inline_{};
  std::vector<T> spilled_;
  std::size_t size_ = 0;
};

template <class T, std::size_t Inline, std::size_t Max>
struct Param<InlineList<T, Inline, Max>> {
  static constexpr bool runs_script = true;
  static Result<InlineList<T, Inline, Max>> read(Reading& r, napi_value v) {
    auto length = detail::array_length(r.env(), v);
    if (!length) [[unlikely]] return std::move(length).error();
    if (*length > Max) [[unlikely]] return detail::too_many_elements(Max, *length);
    InlineList<T, Inline, Max> out;
    for (std::uint32_t i = 0; i < *length; ++i) {
      auto value = detail::element_of<T>(r, v, i);
      if (!value) [[unlikely]] return std::move(value).error();
      out.push_back(std::move(*value));
    }
    return out;
  }
};

}  // namespace vantri_node::binding
