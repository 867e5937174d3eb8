// The radio enumerations as scripts see them: plain objects of numbers.
#pragma once

#include "binding/binding.hpp"
#include "radio/radio_config.hpp"

namespace vantri_node::binding {

// An enumeration reaches scripts by this specialization and an `enum_export` line in module.cpp;
// one without the other is not enough.
template <>
struct ScriptEnum<radio::PaLevel> {
  using E = radio::PaLevel;
  static constexpr const char* name = "PaLevel";
  // The size is written by hand: a member beyond it does not compile, but a size above the list
  // would leave an empty entry at the end.
  static constexpr std::array<EnumMember<E>, 4> members{
      {{"Min", E::Min}, {"Low", E::Low}, {"High", E::High}, {"Max", E::Max}}};
};

template <>
struct ScriptEnum<radio::DataRate> {
  using E = radio::DataRate;
  static constexpr const char* name = "DataRate";
  static constexpr std::array<EnumMember<E>, 3> members{{{"Mbps1", E::Mbps1}, {"Mbps2", E::Mbps2}, {"Kbps250", E::Kbps250}}};
};

template <>
struct ScriptEnum<radio::CrcLength> {
  using E = radio::CrcLength;
  static constexpr const char* name = "CrcLength";
  static constexpr std::array<EnumMember<E>, 3> members{
      {{"Disabled", E::Disabled}, {"Bit8", E::Bit8}, {"Bit16", E::Bit16}}};
};

// Also the result type of `fifoState` in registers.cpp, which includes this header for it.
template <>
struct ScriptEnum<radio::FifoState> {
  using E = radio::FifoState;
  static constexpr const char* name = "FifoState";
  static constexpr std::array<EnumMember<E>, 3> members{
      {{"Full", E::Full}, {"Empty", E::Empty}, {"Occupied", E::Occupied}}};
};

}  // namespace vantri_node::binding
