// A script object kept alive from native code, with the record it wraps:
// what a native object holds when it uses another object's record between
// calls (a driver over a chip's record, say). The reference goes with it.
#pragma once

#include "binding/params.hpp"

#include <utility>

namespace vantri_node::binding {

template <class R>
class Retained {
 public:
  Retained(napi_env env, napi_ref ref, R* record) noexcept : env_(env), ref_(ref), record_(record) {}
  Retained(Retained&& other) noexcept
      : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)), record_(other.record_) {}
  Retained& operator=(Retained&&) = delete;
  ~Retained() {
    if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  }
  R& get() const noexcept { return *record_; }

 private:
  napi_env env_;
  napi_ref ref_;
  R* record_;
};

namespace detail {
[[gnu::cold]] Error reference_error(napi_status status);
}  // namespace detail

// In, an object of R's class, which is then kept until the holder lets it go.
template <script_record R>
struct Param<Retained<R>> {
  static Result<Retained<R>> read(napi_env env, napi_value v) {
    auto record = Param<R>::read(env, v);
    if (!record) [[unlikely]] return std::move(record).error();
    napi_ref ref = nullptr;
    if (const napi_status s = napi_create_reference(env, v, 1, &ref); s != napi_ok) [[unlikely]] {
      return detail::reference_error(s);
    }
    return Retained<R>(env, ref, *record);
  }
};

}  // namespace vantri_node::binding
