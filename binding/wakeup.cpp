#include "binding/wakeup.hpp"

#include <utility>

namespace vantri_node::binding {

// Outlives the wake-up: the function's queue may still hold posts when it is
// closed, and the function's finalizer frees it.
struct Wakeup::Shared {
  napi_threadsafe_function function = nullptr;
  OnLoop on_loop;
  OnTeardown on_teardown;
  void* context;
  bool closed = false;
};

namespace {

void call_on_loop(napi_env env, napi_value callback, void* context, void* data) noexcept {
  auto* shared = static_cast<Wakeup::Shared*>(context);
  if (env == nullptr || shared->closed) return;
  if (!shared->on_loop(shared->context, reinterpret_cast<std::uintptr_t>(data))) return;
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  napi_call_function(env, undefined, callback, 0, nullptr, nullptr);
}

void free_shared(napi_env, void* data, void*) noexcept { delete static_cast<Wakeup::Shared*>(data); }

[[gnu::cold]] Error wakeup_error() { return Error(ErrorStatus::GenericFailure, "cannot make a thread-safe function"); }

}  // namespace

Result<std::unique_ptr<Wakeup>> Wakeup::open(const ScriptFunction& function, const char* name, OnLoop on_loop,
                                             OnTeardown on_teardown, void* context) {
  const napi_env env = function.env;
  auto* shared = new Shared{nullptr, on_loop, on_teardown, context};
  napi_value resource_name = nullptr;
  if (napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name) != napi_ok ||
      napi_create_threadsafe_function(env, function.value, nullptr, resource_name, 0, 1, shared, &free_shared, shared,
                                      &call_on_loop, &shared->function) != napi_ok) {
    delete shared;
    return wakeup_error();
  }
  std::unique_ptr<Wakeup> wakeup(new Wakeup(env, shared, shared->function));
  if (napi_unref_threadsafe_function(env, shared->function) != napi_ok) return wakeup_error();
  // Registered after the function, so that it runs before the function's own
  // teardown (cleanup hooks run in reverse order).
  if (napi_add_env_cleanup_hook(env, &Wakeup::on_cleanup, wakeup.get()) != napi_ok) return wakeup_error();
  wakeup->hooked_ = true;
  return wakeup;
}

Wakeup::~Wakeup() {
  if (hooked_) napi_remove_env_cleanup_hook(env_, &Wakeup::on_cleanup, this);
  close();
}

void Wakeup::on_cleanup(void* self) noexcept {
  auto* wakeup = static_cast<Wakeup*>(self);
  wakeup->hooked_ = false;
  if (wakeup->shared_ != nullptr) wakeup->shared_->on_teardown(wakeup->shared_->context);
  wakeup->close();
}

void Wakeup::post(std::uint64_t token) noexcept {
  // The function is released only on the script's thread, after the poster
  // was stopped (`on_teardown`, or the owner's own order).
  napi_call_threadsafe_function(function_, reinterpret_cast<void*>(static_cast<std::uintptr_t>(token)),
                                napi_tsfn_nonblocking);
}

void Wakeup::ref() noexcept {
  if (shared_ != nullptr) napi_ref_threadsafe_function(env_, shared_->function);
}

void Wakeup::unref() noexcept {
  if (shared_ != nullptr) napi_unref_threadsafe_function(env_, shared_->function);
}

void Wakeup::close() noexcept {
  if (shared_ == nullptr) return;
  shared_->closed = true;
  napi_release_threadsafe_function(std::exchange(shared_, nullptr)->function, napi_tsfn_abort);
}

}  // namespace vantri_node::binding
