// Native records attached to script objects, and the per-environment state
// the module needs when it makes instances of its own classes.
#pragma once

#include "binding/error.hpp"
#include "binding/record_pool.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vantri_node::binding {

struct WrapHeader;

// What the binding layer knows of a script class: its names for messages and
// how to free a record attached for it.
struct ClassInfo {
  std::string_view name;       // script name, e.g. "RadioConfig"
  std::string_view type_path;  // native type path named by construction failures
  void (*destroy)(WrapHeader*) noexcept;
};

// Every attached record starts with the class it was attached for, so that an
// accessor can refuse a record of another class.
struct WrapHeader {
  const ClassInfo* cls;
};

template <class R>
struct Wrapped : WrapHeader {
  template <class... A>
  explicit Wrapped(const ClassInfo* c, A&&... args) : WrapHeader{c}, record(std::forward<A>(args)...) {}
  R record;
};

// Ends the record's life; its slot goes back to the pool that holds it.
template <class R>
void destroy_wrapped(WrapHeader* header) noexcept {
  static_cast<Wrapped<R>*>(header)->~Wrapped<R>();
}

// Specialised once per record type by the file that defines its script class:
//   template <> struct ScriptClass<Record> { static constexpr ClassInfo info = class_info<Record>("Name", "path"); };
template <class R>
struct ScriptClass;

template <class R>
constexpr ClassInfo class_info(std::string_view name, std::string_view type_path) {
  return ClassInfo{name, type_path, &destroy_wrapped<R>};
}

template <class R>
constexpr const ClassInfo* info_of() noexcept {
  return &ScriptClass<R>::info;
}

// Per-environment state, kept as the environment's instance data. It lives
// until the environment has shut down and its last record is freed, in
// whichever order the host runs those finalizers.
struct EnvState {
  static constexpr std::size_t kMaxClasses = 16;
  struct Constructor {
    const ClassInfo* cls;
    napi_ref ref;
  };
  std::array<Constructor, kMaxClasses> constructors{};
  std::size_t constructor_count = 0;
  // Set only while the module itself constructs an instance of one of its
  // classes; constructors then return the bare object and attach nothing.
  bool constructing = false;
  bool environment_gone = false;
  RecordPool records;

  const Constructor* find_constructor(const ClassInfo* cls) const noexcept;
};

Result<EnvState*> env_state(napi_env env);

// The one finalizer every attachment registers; its hint is the EnvState.
void finalize_wrapped(napi_env env, void* data, void* hint) noexcept;

// Hands the record to the object; on failure the record is freed at once.
napi_status attach_header(napi_env env, EnvState& state, napi_value object, WrapHeader* header);

template <class R, class... A>
Result<void> attach_record(napi_env env, EnvState& state, napi_value object, std::string_view failure_message,
                           A&&... args) {
  const napi_status s =
      attach_header(env, state, object, state.records.make<Wrapped<R>>(info_of<R>(), std::forward<A>(args)...));
  if (s != napi_ok) [[unlikely]] return Error(s, std::string{failure_message});
  return {};
}

// Whether `v` is an instance of the class in this environment, record or not
// (an object made from its prototype, say). Only for telling failures apart:
// `instanceof` may run script code.
bool is_instance_of(napi_env env, napi_value v, const ClassInfo* cls) noexcept;
template <class R>
bool is_instance_of(napi_env env, napi_value v) noexcept {
  return is_instance_of(env, v, info_of<R>());
}

// "<prefix><type path>`", for the failures of making an instance from native code.
Error class_error(napi_status status, std::string_view prefix, const ClassInfo* cls);

// A new, bare instance of the class, made under the construction marker.
Result<napi_value> new_bare_instance(napi_env env, EnvState& state, const ClassInfo* cls);

// A new script object of R's class that owns the given record.
template <class R>
Result<napi_value> to_script_object(napi_env env, R record) {
  auto state = env_state(env);
  if (!state) return std::move(state).error();
  auto object = new_bare_instance(env, **state, info_of<R>());
  if (!object) return object;
  const napi_status s =
      attach_header(env, **state, *object, (*state)->records.make<Wrapped<R>>(info_of<R>(), std::move(record)));
  if (s != napi_ok) [[unlikely]] return class_error(s, "Failed to wrap native object of class `", info_of<R>());
  return object;
}

}  // namespace vantri_node::binding
