/*
 * Converts strings and byte buffers between script and native code, and builds the messages for
 * values that cannot be converted. A string is measured, then copied; if the host refuses it, the
 * error text describes the value, which can mean reading further strings. That makes reading and
 * describing mutually recursive, so a depth count, started at 0 by the public entry points, runs
 * through both. A failure met while describing replaces the message that was being built.
 */
#include "binding/convert.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

namespace vantri_node::binding {

std::string_view kind_name(napi_valuetype kind) noexcept {
  static constexpr std::array<std::string_view, 9> kNames{
      "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object", "Function", "External"};
  // The table follows the numbering of napi_valuetype. A kind past its end, such as a BigInt (9),
  // becomes "Unknown".
  const auto n = static_cast<std::size_t>(kind);
  return n < kNames.size() ? kNames[n] : std::string_view{"Unknown"};
}

namespace detail {

Error kind_error(napi_env env, napi_value value, napi_status status, std::string_view target) {
  napi_valuetype kind{};
  // If even the kind cannot be read, that status replaces the caller's and the reason stays empty.
  if (const napi_status t = napi_typeof(env, value, &kind); t != napi_ok) return Error(t, std::string{});
  std::string message = "Failed to convert napi value of kind `";
  message += kind_name(kind);
  message += "` into ";
  message += target;
  return Error(status, std::move(message));
}

Error create_error(napi_status status, std::string_view native_type) {
  std::string message = "Failed to convert ";
  message += native_type;
  message += " into a napi value";
  return Error(status, std::move(message));
}

// The host's read has already succeeded here, so there is no host status to pass on: 256 reads
// well as a u32 and only then fails the 0xFF check.
Error u8_range_error() { return Error(ErrorStatus::GenericFailure, "Failed to convert u32 to u8"); }

Error i8_range_error() { return Error(ErrorStatus::GenericFailure, "Failed to convert i32 to i8"); }

Error undefined_error(napi_status status) { return Error(status, "Failed to create napi undefined value"); }

// With an empty reason, display() gives the status name alone.
Error bool_coerce_error(napi_status status) { return Error(status, std::string{}); }

Error bool_read_error(napi_status status) { return Error(status, "Failed to convert napi value into a boolean"); }

}  // namespace detail

namespace {

// Describing a value can lead to describing another one (a function's name,
// a JSON text); the limit keeps a name that refers back to its function from
// recursing without end.
constexpr int kMaxDescribeDepth = 4;

Result<std::string> read_string(napi_env env, napi_value value, int depth);

Result<napi_value> named_property(napi_env env, napi_value object, const char* name, const char* failure) {
  napi_value out = nullptr;
  if (const napi_status s = napi_get_named_property(env, object, name, &out); s != napi_ok) return Error(s, failure);
  return out;
}

// Runs script code: a toJSON method or a getter on the value may execute, and may throw.
Result<std::string> json_text(napi_env env, napi_value value, int depth) {
  napi_value global = nullptr;
  if (const napi_status s = napi_get_global(env, &global); s != napi_ok) {
    return Error(s, "Get global object from Env failed");
  }
  auto json = named_property(env, global, "JSON", "Failed to get property `JSON` of the global object");
  if (!json) return std::move(json).error();
  auto stringify = named_property(env, *json, "stringify", "Failed to get property `stringify` of `JSON`");
  if (!stringify) return std::move(stringify).error();
  napi_value receiver = nullptr;
  if (const napi_status s = napi_get_undefined(env, &receiver); s != napi_ok) {
    return Error(s, "Get undefined value failed");
  }
  napi_value text = nullptr;
  if (const napi_status s = napi_call_function(env, receiver, *stringify, 1, &value, &text); s != napi_ok) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (!pending) return Error(s, "Call Function failed");
    // Clearing the exception lets it travel as an ordinary Error; throw_error later throws the
    // same value again.
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      fatal("from_script_string", "Get and clear last exception failed");
    }
    return Error::script_exception(exception);
  }
  // JSON.stringify can return undefined, for instance when toJSON does. read_string then refuses
  // it, one level deeper.
  return read_string(env, text, depth + 1);
}

Result<std::string> describe(napi_env env, napi_value value, int depth) {
  napi_valuetype kind{};
  if (const napi_status t = napi_typeof(env, value, &kind); t != napi_ok) return Error(t, std::string{});
  std::string text{kind_name(kind)};
  // At the limit the kind name alone is returned, which reads no further string. For a function
  // whose `name` is itself, reads go down to depth 4, where the text is just "Function", and that
  // innermost error is handed back unchanged through every level.
  if (depth >= kMaxDescribeDepth) return text;
  switch (kind) {
    case napi_boolean:
    case napi_number: {
      // The number 42 becomes "Number 42".
      napi_value str = nullptr;
      if (const napi_status s = napi_coerce_to_string(env, value, &str); s != napi_ok) {
        return Error(s, "Failed to coerce napi value to a string");
      }
      auto own = read_string(env, str, depth + 1);
      if (!own) return own;
      text += ' ';
      text += *own;
      return text;
    }
    case napi_object: {
      auto json = json_text(env, value, depth);
      if (!json) return json;
      text += ' ';
      text += *json;
      return text;
    }
    case napi_function: {
      auto name_value = named_property(env, value, "name", "Get function name failed");
      if (!name_value) return std::move(name_value).error();
      auto name = read_string(env, *name_value, depth + 1);
      if (!name) return name;
      // Replaces the kind name instead of extending it: "function foo(..)", or "function
      // anonymous(..)" for an empty name.
      text = "function ";
      text += name->empty() ? std::string_view{"anonymous"} : std::string_view{*name};
      text += "(..)";
      return text;
    }
    default:
      return text;
  }
}

// Returns the describing step's own error if that fails, so an exception thrown by the script's
// toJSON reaches the script in place of this message.
Error not_a_string(napi_env env, napi_value value, napi_status status, int depth) {
  auto description = describe(env, value, depth);
  if (!description) return std::move(description).error();
  std::string message = "Failed to convert JavaScript value `";
  message += *description;
  message += "` into a string";
  return Error(status, std::move(message));
}

// The first host call, given no buffer, reports the length without the NUL; the second fills the
// storage. For "abc" that is length 3, capacity 4, written 3.
Result<OwnedText> read_text(napi_env env, napi_value value, int depth) {
  std::size_t length = 0;
  if (const napi_status s = napi_get_value_string_utf8(env, value, nullptr, 0, &length); s != napi_ok) [[unlikely]] {
    return not_a_string(env, value, s, depth);
  }
  // One more byte for the terminating NUL the host writes.
  OwnedText text(length + 1);
  std::size_t written = 0;
  if (const napi_status s = napi_get_value_string_utf8(env, value, text.data(), length + 1, &written); s != napi_ok)
      [[unlikely]] {
    return not_a_string(env, value, s, depth);
  }
  // Bytes past this size are uninitialised, so view() must not reach them.
  text.set_size(written);
  return text;
}

Result<std::string> read_string(napi_env env, napi_value value, int depth) {
  auto text = read_text(env, value, depth);
  if (!text) return std::move(text).error();
  return std::string(text->view());
}

}  // namespace

// The capacity includes the NUL, so texts of up to 31 bytes stay inline and one of 32 bytes
// (capacity 33) goes to the heap.
OwnedText::OwnedText(std::size_t capacity) : data_(inline_) {
  if (capacity > kInline) {
    heap_ = std::make_unique_for_overwrite<char[]>(capacity);
    data_ = heap_.get();
  }
}

// Heap storage keeps its address and only changes owner. The source must not be read afterwards,
// as its pointer still refers to that storage.
OwnedText::OwnedText(OwnedText&& other) noexcept : heap_(std::move(other.heap_)), size_(other.size_) {
  if (heap_) {
    data_ = heap_.get();
  } else {
    // Inline bytes live inside the object, so the pointer must aim at this object's own array.
    // Only size_ bytes are copied, so set_size has to come before a move.
    data_ = inline_;
    std::memcpy(inline_, other.inline_, size_);
  }
}

Result<OwnedText> from_script_text(napi_env env, napi_value value) { return read_text(env, value, 0); }

Result<std::string> from_script_string(napi_env env, napi_value value) { return read_string(env, value, 0); }

Result<napi_value> to_script_string(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  if (const napi_status s = napi_create_string_utf8(env, text.data(), text.size(), &out); s != napi_ok) {
    return Error(s, "Failed to convert a string into a napi string");
  }
  return out;
}

namespace detail {

Error buffer_type_error(napi_env env, napi_value value, napi_status status) {
  // A failed check keeps the host's status; napi_ok here means the check worked and the value is
  // no buffer.
  if (status != napi_ok) return Error(status, "Failed to get Buffer pointer and length");
  // No reference is taken, but the messages are kept for compatibility: those
  // of a conversion that referenced the value first, which the host allows for
  // objects, functions, externals and symbols only. They are the same on every
  // host version.
  napi_valuetype kind{};
  if (const napi_status t = napi_typeof(env, value, &kind); t != napi_ok) return Error(t, std::string{});
  // A plain object thus gets the "pointer and length" text and the number 5 the "reference" text,
  // both with InvalidArg.
  const bool referable = kind == napi_object || kind == napi_function || kind == napi_symbol || kind == napi_external;
  return Error(ErrorStatus::InvalidArg,
               referable ? "Failed to get Buffer pointer and length" : "Failed to create reference from Buffer");
}

Error buffer_info_error(napi_status status) { return Error(status, "Failed to get Buffer pointer and length"); }

}  // namespace detail

Result<napi_value> to_script_buffer(napi_env env, std::span<const std::uint8_t> bytes) {
  // Always a copy: handing bytes over as an external buffer measured slower
  // at every size, and held memory until the loop yielded (bench/RESULTS.md).
  napi_value out = nullptr;
  // Receives the address of the host's copy, which is not needed here.
  void* unused = nullptr;
  if (const napi_status s = napi_create_buffer_copy(env, bytes.size(), bytes.data(), &unused, &out); s != napi_ok) {
    return Error(s, "Failed to create napi buffer");
  }
  return out;
}

}  // namespace vantri_node::binding
