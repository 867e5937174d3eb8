// Plain structs that cross as plain objects: a struct's field list, written
// once next to the binding that uses it, names each member's property.
//
//   template <> constexpr auto fields_of<Channel> = field_list(
//       field<&Channel::index>("index"), field<&Channel::radio_channel>("radioChannel"));
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>

namespace vantri_node::binding {

template <auto Member>
struct Field {
  static constexpr auto member = Member;
  const char* name;
};

template <auto Member>
constexpr Field<Member> field(const char* name) {
  return Field<Member>{name};
}

template <class... F>
struct FieldList {
  std::tuple<F...> fields;
};

template <class... F>
constexpr FieldList<F...> field_list(F... fields) {
  return FieldList<F...>{{fields...}};
}

// A result that points into storage of its own: the storage lives on the
// heap, so moving the result does not move what it points into.
template <class T, class Storage>
struct Stored {
  std::unique_ptr<Storage> storage;
  T value;
};

struct NoFields {};

// Specialised for every struct that crosses as a plain object.
template <class S>
inline constexpr NoFields fields_of{};

template <class S>
concept plain_struct = !std::is_same_v<std::remove_cvref_t<decltype(fields_of<S>)>, NoFields>;

template <class M>
struct member_of;
template <class S, class T>
struct member_of<T S::*> {
  using type = T;
};

template <auto Member>
using member_type = typename member_of<std::remove_cv_t<decltype(Member)>>::type;

// Calls f(field) for each field of S's list, in order, until f returns false.
template <class S, class F>
constexpr bool each_field(F&& f) {
  return std::apply([&](const auto&... fields) { return (f(fields) && ...); }, fields_of<S>.fields);
}

}  // namespace vantri_node::binding
