// A value or the reason it was refused, for the core's operations that can
// turn an input down. Node-free: the binding layer throws a refusal as an
// `InvalidArg` error whose message is the reason.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantri_node {

struct Refusal {
  std::string reason;
  // The system's name for what refused ("ENOENT", "EBUSY") when the operating
  // system did; empty for a refused input.
  std::string code = {};
};

// Built only on the failure path, so that success allocates nothing.
[[gnu::cold]] inline Refusal refuse(std::string reason) { return Refusal{std::move(reason)}; }
[[gnu::cold]] inline Refusal refuse(std::string code, std::string reason) {
  return Refusal{std::move(reason), std::move(code)};
}

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Refusal refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}
  explicit operator bool() const noexcept { return v_.index() == 0; }
  T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() noexcept { return std::get_if<0>(&v_); }
  const T* operator->() const noexcept { return std::get_if<0>(&v_); }
  const Refusal& refusal() const& noexcept { return *std::get_if<1>(&v_); }
  Refusal&& refusal() && noexcept { return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, Refusal> v_;
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Refusal refusal) : refusal_(std::move(refusal)) {}
  explicit operator bool() const noexcept { return !refusal_.has_value(); }
  const Refusal& refusal() const& noexcept { return *refusal_; }
  Refusal&& refusal() && noexcept { return std::move(*refusal_); }

 private:
  std::optional<Refusal> refusal_;
};

template <class T>
struct is_outcome : std::false_type {};
template <class T>
struct is_outcome<Outcome<T>> : std::true_type {};

}  // namespace vantri_node
