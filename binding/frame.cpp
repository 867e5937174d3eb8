/*
 * Builds the errors and makes the Node-API calls that the templates in frame.hpp share, so that
 * each instantiation carries only a call to them. Each helper turns a failed napi_status into an
 * Error with its own message and hands it back in a Result; run_frame later throws it. Argument
 * readers use the member and element getters, and result converters use the setters.
 * Reading::recheck_views comes last in argument conversion, just before the native operation runs.
 */
#include "binding/binding.hpp"

#include <string>

namespace vantri_node::binding::detail {

// The underlying status is kept, so a script sees the same code as for a failed plain number read;
// only the message gains the enum's name in front.
Error enum_read_error(const char* enum_name, Error underlying) {
  std::string message = "Failed to convert napi value into enum `";
  message += enum_name;
  message += "`. ";
  message += underlying.display();
  return Error(underlying.status(), std::move(message));
}

// For a value that did read as a 32-bit number but equals no member: 7 for an enum `E` gives
// "value `7` does not match any variant of enum `E`".
Error enum_value_error(const char* enum_name, std::int32_t value) {
  std::string message = "value `";
  message += std::to_string(value);
  message += "` does not match any variant of enum `";
  message += enum_name;
  message += '`';
  return Error(ErrorStatus::InvalidArg, std::move(message));
}

// unwrap_this also comes here when napi_unwrap succeeded but gave a null pointer. The status is
// then napi_ok, which cannot describe a failure, so napi_invalid_arg takes its place.
Error unwrap_error(napi_status status, const ClassInfo* cls) {
  std::string message = "Failed to unwrap exclusive reference of `";
  message += cls->name;
  message += "` type from napi value";
  return Error(status == napi_ok ? napi_invalid_arg : status, std::move(message));
}

Error not_constructed_error(const ClassInfo* cls) {
  std::string message = "Class constructor `";
  message += cls->name;
  message += "` cannot be invoked without 'new'";
  return Error(ErrorStatus::InvalidArg, std::move(message));
}

// A refusal the system made keeps its name; one of the input is InvalidArg.
Error refusal_error(const Refusal& refusal) {
  if (!refusal.code.empty()) return Error::coded(refusal.code, refusal.reason);
  return Error(ErrorStatus::InvalidArg, refusal.reason);
}

Error reference_error(napi_status status) { return Error(status, "Failed to create reference"); }

Error function_type_error(napi_status status) { return Error(status, "Failed to get type"); }

Error function_expected_error() { return Error(ErrorStatus::FunctionExpected, "A function was expected"); }

Error call_context_error(napi_status status) { return Error(status, "Failed to initialize napi function call."); }

// Raised from the claimed length alone, before any element is read.
Error too_many_elements(std::size_t most, std::uint32_t given) {
  return Error(ErrorStatus::InvalidArg,
               "expected an array of at most " + std::to_string(most) + " elements, not " + std::to_string(given));
}

Error view_changed_error() {
  return Error(ErrorStatus::InvalidArg,
               "a Buffer argument was detached or resized while the arguments after it were read");
}

Result<napi_value> new_object(napi_env env) {
  napi_value object = nullptr;
  if (const napi_status s = napi_create_object(env, &object); s != napi_ok) {
    return Error(s, "Failed to create napi object");
  }
  return object;
}

Error object_expected(napi_env env, napi_value value) {
  return kind_error(env, value, napi_object_expected, "an object");
}

Error unknown_member(std::string_view name) {
  std::string message = "unknown option `";
  message += name;
  message += '`';
  return Error(ErrorStatus::InvalidArg, std::move(message));
}

// Only `undefined` counts as left out. A `null` gives false, so an optional argument or struct
// member given as null goes on to its conversion.
Result<bool> is_undefined(napi_env env, napi_value value) {
  napi_valuetype kind{};
  if (const napi_status s = napi_typeof(env, value, &kind); s != napi_ok) return Error(s, "Failed to get the type of a napi value");
  return kind == napi_undefined;
}

// napi_typeof reports functions apart from other objects, yet they carry properties too, so both
// are accepted. `null` has a kind of its own and gives false.
Result<bool> is_object(napi_env env, napi_value value) {
  napi_valuetype kind{};
  if (const napi_status s = napi_typeof(env, value, &kind); s != napi_ok) return Error(s, "Failed to get the type of a napi value");
  return kind == napi_object || kind == napi_function;
}

// An ordinary property read: it follows the prototype chain and can run a getter or a proxy trap.
// A caller holding borrowed views must call Reading::may_run_script first.
Result<napi_value> get_member(napi_env env, napi_value object, const char* name) {
  napi_value out = nullptr;
  if (const napi_status s = napi_get_named_property(env, object, name, &out); s != napi_ok) {
    std::string message = "Failed to get property `";
    message += name;
    message += '`';
    return Error(s, std::move(message));
  }
  return out;
}

Result<napi_value> get_own_member(napi_env env, napi_value object, const char* name) {
  auto value = get_member(env, object, name);
  if (!value) return value;
  napi_valuetype kind{};
  if (const napi_status s = napi_typeof(env, *value, &kind); s != napi_ok) {
    return Error(s, "Failed to get the type of a napi value");
  }
  // An absent member reads as undefined either way; one that is there is
  // asked whether it is the object's own, after the read, so that the common
  // case of a member left out costs nothing more.
  if (kind == napi_undefined) return value;
  // The ownership query takes the name as a script value, not as a C string. Its two calls share
  // one failure branch, so neither status survives and the error is a GenericFailure.
  napi_value key = nullptr;
  bool own = false;
  if (napi_create_string_latin1(env, name, NAPI_AUTO_LENGTH, &key) != napi_ok ||
      napi_has_own_property(env, object, key, &own) != napi_ok) {
    std::string message = "Failed to get property `";
    message += name;
    message += '`';
    return Error(ErrorStatus::GenericFailure, std::move(message));
  }
  if (own) return value;
  // The value came from the prototype chain, so it is dropped. With Object.prototype.size set to
  // 5, reading `size` from {} finds 5, then own is false, and the caller gets undefined.
  napi_value undefined = nullptr;
  if (const napi_status s = napi_get_undefined(env, &undefined); s != napi_ok) return Error(s, "Get undefined value failed");
  return undefined;
}

// This is an assignment, not a definition, so an inherited setter can run here. That is why
// to_script_result refuses results whose members borrow their bytes.
Result<void> set_member(napi_env env, napi_value object, const char* name, napi_value value) {
  if (const napi_status s = napi_set_named_property(env, object, name, value); s != napi_ok) {
    std::string message = "Failed to set property `";
    message += name;
    message += '`';
    return Error(s, std::move(message));
  }
  return {};
}

Result<napi_value> new_array(napi_env env, std::size_t length) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_array_with_length(env, length, &out); s != napi_ok) {
    return Error(s, "Failed to create napi array");
  }
  return out;
}

// Node-API indexes are 32 bits wide, so index must fit in a std::uint32_t.
Result<void> set_element(napi_env env, napi_value array, std::size_t index, napi_value value) {
  if (const napi_status s = napi_set_element(env, array, static_cast<std::uint32_t>(index), value); s != napi_ok) {
    return Error(s, "Failed to set an array element");
  }
  return {};
}

// The length is only what the array showed at this moment. Reading elements can run script code
// that shortens it, and an index past the end then reads as undefined.
Result<std::uint32_t> array_length(napi_env env, napi_value value) {
  bool is_array = false;
  if (const napi_status s = napi_is_array(env, value, &is_array); s != napi_ok) return Error(s, "Failed to check for an array");
  if (!is_array) return kind_error(env, value, napi_array_expected, "an array");
  std::uint32_t length = 0;
  if (const napi_status s = napi_get_array_length(env, value, &length); s != napi_ok) {
    return Error(s, "Failed to get the length of an array");
  }
  return length;
}

Result<napi_value> get_element(napi_env env, napi_value array, std::uint32_t index) {
  napi_value out = nullptr;
  if (const napi_status s = napi_get_element(env, array, index, &out); s != napi_ok) {
    return Error(s, "Failed to get an array element");
  }
  return out;
}

// An empty optional means every name is known; a failed Result means the names could not be read.
// Symbol keys are skipped and so never refused. Integer keys arrive as strings, which lets
// from_script_string read them all.
Result<std::optional<std::string>> first_unknown_member(napi_env env, napi_value object,
                                                        std::span<const char* const> known) {
  napi_value names = nullptr;
  // Own members only: what an object's prototype chain holds is not a member.
  if (const napi_status s = napi_get_all_property_names(env, object, napi_key_own_only,
                                                        static_cast<napi_key_filter>(napi_key_enumerable |
                                                                                     napi_key_skip_symbols),
                                                        napi_key_numbers_to_strings, &names);
      s != napi_ok) {
    return Error(s, "Failed to get property names");
  }
  std::uint32_t count = 0;
  if (const napi_status s = napi_get_array_length(env, names, &count); s != napi_ok) {
    return Error(s, "Failed to get property names");
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value name = nullptr;
    if (const napi_status s = napi_get_element(env, names, i, &name); s != napi_ok) {
      return Error(s, "Failed to get property names");
    }
    auto text = from_script_string(env, name);
    if (!text) return std::move(text).error();
    bool found = false;
    // Compares text, not pointers. With known {"size", "mode"} and an object {size: 1, mdoe: 2},
    // the second pass finds no match and "mdoe" is returned.
    for (const char* k : known) found = found || *text == k;
    if (!found) return std::optional<std::string>(std::move(*text));
  }
  return std::optional<std::string>();
}

// Freezing is shallow, so members are frozen first by recursion, then the value itself: for {a:
// {b: 1}}, 1 returns at once, then the inner object is frozen, then the outer. Visited objects are
// not tracked, so the value must hold no cycles.
Result<void> deep_freeze(napi_env env, napi_value value) {
  auto object = is_object(env, value);
  if (!object) return std::move(object).error();
  if (!*object) return {};
  napi_value names = nullptr;
  std::uint32_t count = 0;
  if (napi_get_property_names(env, value, &names) != napi_ok || napi_get_array_length(env, names, &count) != napi_ok) {
    return Error(ErrorStatus::GenericFailure, "Failed to freeze a constant");
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value name = nullptr;
    napi_value member = nullptr;
    if (napi_get_element(env, names, i, &name) != napi_ok || napi_get_property(env, value, name, &member) != napi_ok) {
      return Error(ErrorStatus::GenericFailure, "Failed to freeze a constant");
    }
    auto inner = deep_freeze(env, member);
    if (!inner) return inner;
  }
  if (const napi_status s = napi_object_freeze(env, value); s != napi_ok) return Error(s, "Failed to freeze a constant");
  return {};
}

// Called once for each member; a failure names the enum, not the member.
Result<void> set_enum_member(napi_env env, napi_value object, const char* enum_name, const char* member,
                             std::int32_t value) {
  auto number = to_script_i32(env, value);
  if (!number) return std::move(number).error();
  if (const napi_status s = napi_set_named_property(env, object, member, *number); s != napi_ok) {
    std::string message = "Failed to define enum `";
    message += enum_name;
    message += '`';
    return Error(s, std::move(message));
  }
  return {};
}

}  // namespace vantri_node::binding::detail

namespace vantri_node::binding {

// Reached only when step_ is not 0. For a Buffer, a one-field object that is not strict, and a
// second Buffer, the first view has step 0 and the second step 1; step_ ends at 1, so only the
// first is read again.
Result<void> Reading::recheck_views() const {
  for (std::size_t i = 0; i < count_; ++i) {
    // The first four views sit in inline_ and later ones in more_: with i = 5 the view is
    // more_[1].
    const View& view = i < inline_.size() ? inline_[i] : more_[i - inline_.size()];
    if (view.step == step_) continue;  // no script code ran after it was read
    auto now = from_script_bytes(env_, view.value);
    if (!now) return std::move(now).error();
    // Both parts matter, since a resize can keep the address and change only the size. Contents
    // are not compared: script code may change the bytes, and the operation then sees the new
    // ones.
    if (static_cast<const void*>(now->data()) != view.data || now->size() != view.size) {
      return detail::view_changed_error();
    }
  }
  return {};
}

}  // namespace vantri_node::binding
