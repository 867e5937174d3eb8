// One line of the GPIO character device (uAPI v2), requested by the name the
// kernel reports for it or by chip and offset.
#pragma once

#include "radio/driver/linux/descriptor.hpp"
#include "common/outcome.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vantri_node::radio::linux {

struct LineId {
  // A line name ("GPIO25"), looked up across every /dev/gpiochip*; when empty,
  // `offset` on `chip`.
  std::string name;
  std::string chip;
  std::uint32_t offset = 0;
};

class GpioLine {
 public:
  enum class Mode { Output, FallingEdgeInput };

  static constexpr const char* kConsumer = "vantri";

  // `initial` is the level of an output from the moment it is requested.
  static Outcome<GpioLine> request(const LineId& wanted, Mode mode, bool initial = false,
                                   const char* dev_dir = "/dev");

  // Outputs only; a level already set costs no system call.
  Outcome<void> set(bool high);

  int fd() const noexcept { return fd_.get(); }
  // "GPIO25 (/dev/gpiochip0 line 25)".
  const std::string& label() const noexcept { return label_; }

 private:
  GpioLine(Descriptor fd, std::string label, bool level) : fd_(std::move(fd)), label_(std::move(label)), level_(level) {}

  Descriptor fd_;
  std::string label_;
  bool level_;
};

// The chips /dev holds, in their numbering order.
std::vector<std::string> gpio_chips(const char* dev_dir = "/dev");

}  // namespace vantri_node::radio::linux
