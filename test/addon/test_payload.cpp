// Test-only addon: the module's exports plus makePayload(fields), which turns
// the given fields into a native payload record and hands it to the script
// the way native code would. Never shipped.
#include "bindings/node/src/fake_ble/services.hpp"
#include "bindings/node/src/module.hpp"

namespace {

using namespace vantri_node::binding;
using vantri_node::fake_ble::payload::BlePayload;

// Keeps three cases apart: an Error when a Node-API call fails, a null handle when the property is
// absent, and the value otherwise. A property set to undefined counts as present and goes on to
// the caller's converter.
Result<napi_value> field(napi_env env, napi_value fields, const char* name) {
  bool has = false;
  if (napi_has_named_property(env, fields, name, &has) != napi_ok) return Error(napi_generic_failure, "has");
  if (!has) return napi_value{nullptr};
  napi_value v = nullptr;
  if (napi_get_named_property(env, fields, name, &v) != napi_ok) return Error(napi_generic_failure, "get");
  return v;
}

// Every field is optional, and an absent one leaves its member as BlePayload constructs it. The
// first field that cannot be read or converted ends the call, so the script never receives a
// half-filled record.
Result<napi_value> make_payload(napi_env env, napi_callback_info info) {
  auto ctx = get_call_context<1>(env, info);
  if (!ctx) return std::move(ctx).error();
  napi_value fields = ctx->args[0];
  BlePayload payload;

  auto mac = field(env, fields, "macAddress");
  if (!mac) return std::move(mac).error();
  if (*mac) {
    auto bytes = from_script_buffer(env, *mac);
    if (!bytes) return std::move(bytes).error();
    // Copies the bytes, so the payload does not depend on the script's buffer afterwards.
    payload.mac_address.assign(bytes->view().begin(), bytes->view().end());
  }
  if (auto v = field(env, fields, "shortName"); !v) return std::move(v).error();
  else if (*v) {
    auto s = from_script_string(env, *v);
    if (!s) return std::move(s).error();
    payload.short_name = *s;
  }
  if (auto v = field(env, fields, "txPower"); !v) return std::move(v).error();
  else if (*v) {
    auto n = from_script_i8(env, *v);
    if (!n) return std::move(n).error();
    payload.tx_power = *n;
  }
  if (auto v = field(env, fields, "batteryCharge"); !v) return std::move(v).error();
  else if (*v) {
    auto n = from_script_u8(env, *v);
    if (!n) return std::move(n).error();
    // Engaged only after the conversion succeeded: a batteryCharge of 0 is a present reading of 0,
    // while a missing one leaves the member empty.
    payload.battery_charge.emplace().set_data(*n);
  }
  if (auto v = field(env, fields, "temperature"); !v) return std::move(v).error();
  else if (*v) {
    auto n = from_script_f64(env, *v);
    if (!n) return std::move(n).error();
    payload.temperature.emplace().set_data(*n);
  }
  if (auto v = field(env, fields, "url"); !v) return std::move(v).error();
  else if (*v) {
    auto s = from_script_string(env, *v);
    if (!s) return std::move(s).error();
    // A string that converted can still be refused as a URL; the refusal's reason then becomes the
    // error's message.
    if (auto set = payload.url.emplace().set_data(*s); !set) {
      return Error(ErrorStatus::InvalidArg, std::move(set).refusal().reason);
    }
  }
  return to_script_object(env, std::move(payload));
}

// The engine calls this through a C function pointer, so no exception may leave it; noexcept would
// end the process instead.
napi_value make_payload_callback(napi_env env, napi_callback_info info) noexcept {
  return run_frame(env, [&] { return make_payload(env, info); });
}

}  // namespace

// Node looks this symbol up by name when it loads the addon, hence the C linkage.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  vantri_node::bindings::register_module(env, exports);
  napi_value fn = nullptr;
  napi_create_function(env, "makePayload", NAPI_AUTO_LENGTH, make_payload_callback, nullptr, &fn);
  napi_set_named_property(env, exports, "makePayload", fn);
  return exports;
}
