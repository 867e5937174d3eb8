/*
 * Decides, in fault-injection builds, whether a named host call must fail, from a list read once
 * per process.
 */
#include "binding/fallible.hpp"

#ifdef VANTRI_FAULT_INJECTION
#include <cstdlib>
#include <string>

namespace vantri_node::binding::fallible {

bool fails(std::string_view site, std::string_view name) noexcept {
  static const std::string armed = [] {
    const char* v = std::getenv("VANTRI_TEST_FAULTS");
    std::string list(1, ',');
    if (v != nullptr) list.append(v);
    list.push_back(',');
    return list;
  }();
  // Commas on both ends prevent partial matches; a bare site matches whatever the name.
  std::string key = ",";
  key += site;
  if (armed.find(key + ",") != std::string::npos) return true;
  if (name.empty()) return false;
  key += '=';
  key += name;
  key += ',';
  return armed.find(key) != std::string::npos;
}

}  // namespace vantri_node::binding::fallible
#endif
