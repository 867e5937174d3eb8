// A wake-up of the script's thread from another one: `post` queues a call on
// the event loop, where a native hook runs first and the script's function
// is then called with no argument. The wake-up keeps the loop alive only
// while it is referenced, and it ends with its environment: a hook given at
// opening runs then, before the function is let go, so that a thread that
// posts can be stopped first.
#pragma once

#include "binding/params.hpp"

#include <cstdint>
#include <memory>

namespace vantri_node::binding {

class Wakeup {
 public:
  // On the loop, for each post, with the token it was given: whether the
  // script's function is called for it.
  using OnLoop = bool (*)(void* context, std::uint64_t token) noexcept;
  // On the script's thread, when the environment ends while the wake-up is
  // open; nothing is posted after it returns.
  using OnTeardown = void (*)(void* context) noexcept;

  // Unreferenced to begin with.
  static Result<std::unique_ptr<Wakeup>> open(const ScriptFunction& function, const char* name, OnLoop on_loop,
                                              OnTeardown on_teardown, void* context);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Any thread, until `close`: the owner stops every thread that posts
  // before it closes the wake-up (`OnTeardown` is where it does so).
  void post(std::uint64_t token) noexcept;
  // The script's thread.
  void ref() noexcept;
  void unref() noexcept;
  // No hook runs and no function is called after it; idempotent.
  void close() noexcept;

  // What the function's queue calls into; it outlives the wake-up.
  struct Shared;

 private:
  Wakeup(napi_env env, Shared* shared, napi_threadsafe_function function) noexcept
      : env_(env), function_(function), shared_(shared) {}
  static void on_cleanup(void* self) noexcept;

  napi_env env_;
  const napi_threadsafe_function function_;  // posted to from other threads
  Shared* shared_;                           // freed by the function's finalizer
  bool hooked_ = false;
};

}  // namespace vantri_node::binding
