#include "binding/binding.hpp"
#include "binding/fallible.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vantri_node::binding {

namespace {

constexpr const char* kEntriesKey = "vantri.entries";

Error named_error(napi_status status, const char* prefix, const char* name) {
  std::string message = prefix;
  message += name;
  message += '`';
  return Error(status, std::move(message));
}

// For a class that declares no constructor: scripts cannot make one, but the
// module can (under the construction marker) and attach a record itself.
napi_value default_constructor(napi_env env, napi_callback_info info) noexcept {
  napi_value self = nullptr;
  void* data = nullptr;
  std::size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, nullptr, &self, &data) == napi_ok && data != nullptr &&
      static_cast<const EnvState*>(data)->constructing) {
    return nullptr;
  }
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

// Constructor references live as long as their environment; the host does not
// free references an addon made, so they go with it, or every worker that
// loads the module would leak them. The state itself stays until its last
// record is freed, since records may be finalized after this.
void finalize_state(napi_env env, void* data, void*) noexcept {
  auto* state = static_cast<EnvState*>(data);
  for (std::size_t i = 0; i < state->constructor_count; ++i) {
    if (state->constructors[i].ref != nullptr) napi_delete_reference(env, state->constructors[i].ref);
    state->constructors[i].ref = nullptr;
  }
  state->environment_gone = true;
  if (state->records.live() == 0) delete state;
}

// Registration records its first failure and goes on: once an exception is
// pending, every later host call would fail, so it is thrown at the end.
class Registration {
 public:
  void fail(Error error) {
    if (!first_) first_.emplace(std::move(error));
  }
  void finish(napi_env env) {
    if (first_) throw_error(env, std::move(*first_));
  }

 private:
  std::optional<Error> first_;
};

void define_class(napi_env env, napi_value exports, const ClassEntry& entry, EnvState& state, EnvState& table,
                  Registration& registration) {
  napi_callback constructor = nullptr;
  std::vector<napi_property_descriptor> descriptors;
  descriptors.reserve(entry.properties.size());
  for (const PropertyEntry& p : entry.properties) {
    if (p.is_constructor) {
      if (constructor == nullptr) constructor = p.method;
      continue;
    }
    // Every callback gets the state as its data: unwrapping needs its live records.
    descriptors.push_back(napi_property_descriptor{p.name, nullptr, p.method, p.getter, p.setter, nullptr,
                                                   p.attributes, &state});
  }
  if (constructor == nullptr) constructor = &default_constructor;

  const char* name = entry.info->name.data();
  napi_value cls = nullptr;
  napi_status s = fallible::define_class(env, name, entry.info->name.size(), constructor, &state, descriptors.size(),
                                     descriptors.data(), &cls);
  if (s != napi_ok) {
    registration.fail(named_error(s, "Failed to register class `", name));
    cls = nullptr;
  }
  // A class that failed to define still gets its (empty) slot, so that making
  // an instance of it later reports a missing constructor.
  napi_ref ref = nullptr;
  if (cls != nullptr) napi_create_reference(env, cls, 1, &ref);
  // register_module checks the class list's length when it is compiled.
  if (table.constructor_count == table.constructors.size()) fatal("register_module", "too many classes");
  table.constructors[table.constructor_count++] = EnvState::Constructor{entry.info, ref};
  if (cls == nullptr) return;
  if (s = napi_set_named_property(env, exports, name, cls); s != napi_ok) {
    registration.fail(named_error(s, "Failed to register class `", name));
  }
}

void define_entry(napi_env env, napi_value target, std::span<const ExportEntry> export_list,
                  std::span<const ClassEntry* const> class_list, EnvState& state, EnvState& table,
                  Registration& registration) {
  for (const ExportEntry& entry : export_list) {
    auto value = fallible::fails("export", entry.name) ? Result<napi_value>(named_error(napi_generic_failure,
                                                                                    "Failed to register export `",
                                                                                    entry.name))
                                                    : entry.create(env, entry);
    if (!value) {
      registration.fail(std::move(value).error());
      continue;
    }
    if (const napi_status s = napi_set_named_property(env, target, entry.name, *value); s != napi_ok) {
      registration.fail(named_error(s, "Failed to register export `", entry.name));
    }
  }
  for (const ClassEntry* entry : class_list) define_class(env, target, *entry, state, table, registration);
}

// `global[outer][inner]`, looked up while the module registers.
Result<napi_value> global_member(napi_env env, const char* outer, const char* inner) {
  napi_value global = nullptr, object = nullptr, member = nullptr;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, outer, &object) != napi_ok ||
      napi_get_named_property(env, object, inner, &member) != napi_ok) {
    return named_error(napi_generic_failure, "Failed to look up `", outer);
  }
  return member;
}

// The entries go on a prototype of their own, under a registered symbol that
// the package's scripts name: the exports object's own properties stay the
// main entry's alone, and nothing else is enumerable.
Result<void> hide_entries(napi_env env, napi_value exports, napi_value holder) {
  const auto failed = [] { return Error(napi_generic_failure, "Failed to register the package's entries"); };
  auto symbol_for = global_member(env, "Symbol", "for");
  auto set_prototype = global_member(env, "Object", "setPrototypeOf");
  if (!symbol_for || !set_prototype) return failed();
  napi_value description = nullptr, key = nullptr, proto = nullptr, undefined = nullptr, ignored = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok ||
      napi_create_string_utf8(env, kEntriesKey, NAPI_AUTO_LENGTH, &description) != napi_ok ||
      napi_call_function(env, undefined, *symbol_for, 1, &description, &key) != napi_ok ||
      napi_create_object(env, &proto) != napi_ok) {
    return failed();
  }
  // Read-only, not enumerable, not configurable.
  const napi_property_descriptor entry{nullptr, key, nullptr, nullptr, nullptr, holder, napi_default, nullptr};
  napi_value args[] = {exports, proto};
  if (napi_define_properties(env, proto, 1, &entry) != napi_ok ||
      napi_call_function(env, undefined, *set_prototype, 2, args, &ignored) != napi_ok) {
    return failed();
  }
  return {};
}

}  // namespace

Result<napi_value> create_function(napi_env env, const ExportEntry& self) {
  napi_value fn = nullptr;
  if (const napi_status s = napi_create_function(env, self.name, std::strlen(self.name), self.function, nullptr, &fn);
      s != napi_ok) {
    return named_error(s, "Failed to register function `", self.native_name);
  }
  return fn;
}

napi_value register_module_impl(napi_env env, napi_value exports, std::span<const ExportEntry> export_list,
                                std::span<const ClassEntry* const> class_list,
                                std::span<const EntryTable> entries) noexcept {
  try {
    // The state outlives every callback of this environment: the host frees
    // it when the environment shuts down.
    auto* state = new EnvState();
    if (napi_set_instance_data(env, state, finalize_state, nullptr) != napi_ok) {
      delete state;
      throw_error(env, Error(ErrorStatus::GenericFailure, "Failed to keep the module's per-environment state"));
      return exports;
    }

    Registration registration;
    EnvState table;
    define_entry(env, exports, export_list, class_list, *state, table, registration);
    if (!entries.empty()) {
      napi_value holder = nullptr;
      if (const napi_status s = napi_create_object(env, &holder); s != napi_ok) {
        registration.fail(Error(s, "Failed to register the package's entries"));
      } else {
        for (const EntryTable& entry : entries) {
          napi_value target = nullptr;
          napi_status s = napi_create_object(env, &target);
          if (s == napi_ok) {
            define_entry(env, target, entry.exports, entry.classes, *state, table, registration);
            s = napi_set_named_property(env, holder, entry.name, target);
          }
          if (s != napi_ok) registration.fail(named_error(s, "Failed to register entry `", entry.name));
        }
        if (auto hidden = hide_entries(env, exports, holder); !hidden) registration.fail(std::move(hidden).error());
      }
    }
    state->constructors = table.constructors;
    state->constructor_count = table.constructor_count;
    registration.finish(env);
  } catch (...) {
    fatal("napi_register_module_v1", "out of memory while registering the module");
  }
  return exports;
}

}  // namespace vantri_node::binding
