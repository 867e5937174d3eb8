// The callbacks the host calls: the frame behind every accessor, method,
// constructor and function.
//
// A call runs: call context -> unwrap `this` -> convert arguments in order ->
// record operation -> convert result. The first failure becomes the thrown
// exception; since every argument is converted before the operation runs, a
// failed call never changes a record.
#pragma once

#include "binding/params.hpp"
#include "binding/results.hpp"

// The callback bodies are lambdas the frame must inline; MSVC has no such
// attribute for a lambda and inlines them at its own discretion.
#if defined(__GNUC__) || defined(__clang__)
#define VANTRI_INLINE_LAMBDA __attribute__((always_inline))
#else
#define VANTRI_INLINE_LAMBDA
#endif

namespace vantri_node::binding {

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
  return run_frame(env, [&]() VANTRI_INLINE_LAMBDA -> Result<napi_value> {
    CallContext<M::arity> ctx;
    if (const napi_status s = detail::read_call_context(env, info, ctx); s != napi_ok) [[unlikely]] {
      return detail::call_context_error(s);
    }
    auto record = unwrap_this<R>(env, static_cast<const EnvState*>(ctx.data), ctx.self);
    if (!record) [[unlikely]] return std::move(record).error();
    R& rec = **record;
    auto finish = [&](auto&&... args) VANTRI_INLINE_LAMBDA -> Result<napi_value> {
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
  return run_frame(env, [&]() VANTRI_INLINE_LAMBDA -> Result<napi_value> {
    auto finish = [&](auto&&... args) VANTRI_INLINE_LAMBDA -> Result<napi_value> {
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
  return run_frame(env, [&]() VANTRI_INLINE_LAMBDA -> Result<napi_value> {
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

// Class constructor whose record is made from the arguments: `Make(args...)`
// gives what the record is constructed with (an Outcome), the arguments
// converted first, so that a refused construction attaches nothing.
template <class R, auto Make>
napi_value constructor_callback_with(napi_env env, napi_callback_info info) noexcept {
  using F = Function<decltype(Make)>;
  return run_frame(env, [&]() VANTRI_INLINE_LAMBDA -> Result<napi_value> {
    CallContext<F::arity> ctx;
    if (const napi_status s = detail::read_call_context(env, info, ctx); s != napi_ok) [[unlikely]] {
      return detail::call_context_error(s);
    }
    auto* state = static_cast<EnvState*>(ctx.data);
    if (state == nullptr) [[unlikely]] return detail::call_context_error(napi_generic_failure);
    if (state->constructing) return napi_value{nullptr};
    napi_value new_target = nullptr;
    if (napi_get_new_target(env, info, &new_target) != napi_ok || new_target == nullptr) [[unlikely]] {
      return detail::not_constructed_error(info_of<R>());
    }
    auto finish = [&](auto&&... args) VANTRI_INLINE_LAMBDA -> Result<napi_value> {
      auto made = Make(args...);
      if (!made) [[unlikely]] return detail::refusal_error(made.refusal());
      auto attached = attach_record<R>(env, *state, ctx.self, "Failed to initialize class `constructor`", *made);
      if (!attached) [[unlikely]] return std::move(attached).error();
      return ctx.self;
    };
    return detail::with_args<typename F::Args>(env, ctx.args.data(), finish);
  });
}

}  // namespace vantri_node::binding
