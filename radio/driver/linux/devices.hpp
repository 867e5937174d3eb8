// What a first try on hardware needs to know before it opens anything: the
// spidev devices and GPIO chips /dev holds, the named lines of each chip, and
// whether this process may open them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantri_node::radio::linux {

// Why a device would not open: an errno name ("EACCES") and the advice the
// transport gives for it. Both empty when it opens.
struct AccessCheck {
  std::string code;
  std::string message;
};

struct SpiDeviceEntry {
  std::string path;  // "/dev/spidev0.1"
  std::uint32_t bus = 0;
  std::uint32_t chip_select = 0;
  AccessCheck access;
};

struct GpioLineEntry {
  std::uint32_t offset = 0;
  std::string name;      // what the kernel reports, often empty
  std::string consumer;  // who holds the line, if anyone
  bool used = false;
};

struct GpioChipEntry {
  std::string path;   // "/dev/gpiochip0"
  std::string name;   // "gpiochip0"
  std::string label;  // the driver's label ("pinctrl-bcm2711")
  std::vector<GpioLineEntry> lines;  // empty when the chip does not open
  AccessCheck access;
};

struct DeviceList {
  std::vector<SpiDeviceEntry> spi;
  std::vector<GpioChipEntry> gpio;
};

// Every /dev/spidevB.C in bus and chip-select order, and every GPIO chip in
// its numbering order. Each device is opened and closed once to learn whether
// it opens; nothing is configured or requested.
DeviceList list_devices(const char* dev_dir = "/dev");

}  // namespace vantri_node::radio::linux
