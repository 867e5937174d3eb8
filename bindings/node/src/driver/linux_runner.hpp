// The Linux runner of a Radio: the driver over spidev and the GPIO character
// device, scheduled beside the transport (radio/driver/linux/scheduler.hpp),
// whose waiter thread reaches the script through a wake-up on the event loop.
#pragma once

#include "binding/fields.hpp"
#include "binding/binding.hpp"
#include "bindings/node/src/driver/runner.hpp"
#include "common/outcome.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vantri_node::bindings::driver {

// Where the radio is wired, as the script gives it: a line is a name, or a
// chip and an offset (`line_chip` not empty).
struct LinuxWiring {
  std::string spi = "/dev/spidev0.0";
  std::uint32_t speed_hz = 8'000'000;
  std::string ce_name;
  std::string ce_chip;
  std::uint32_t ce_line = 0;
  bool irq = false;
  std::string irq_name;
  std::string irq_chip;
  std::uint32_t irq_line = 0;
};

// A refusal of the system, with the name the script sees as `code`.
struct SystemError {
  std::string code;
  std::string message;
};

// A runner, or what the system refused. `on_ready` is called with no
// argument, on the event loop, each time a wait the runner armed is over.
Outcome<std::variant<std::unique_ptr<RadioRunner>, SystemError>> open_linux_runner(const LinuxWiring& wiring,
                                                                                   const binding::ScriptFunction& on_ready);

}  // namespace vantri_node::bindings::driver

namespace vantri_node::binding {

template <>
inline constexpr auto fields_of<bindings::driver::LinuxWiring> = [] {
  using W = bindings::driver::LinuxWiring;
  return field_list(field<&W::spi>("spi"), field<&W::speed_hz>("speedHz"), field<&W::ce_name>("ceName"),
                    field<&W::ce_chip>("ceChip"), field<&W::ce_line>("ceLine"), field<&W::irq>("irq"),
                    field<&W::irq_name>("irqName"), field<&W::irq_chip>("irqChip"), field<&W::irq_line>("irqLine"));
}();
template <>
inline constexpr auto fields_of<bindings::driver::SystemError> = field_list(
    field<&bindings::driver::SystemError::code>("code"), field<&bindings::driver::SystemError::message>("message"));

}  // namespace vantri_node::binding
