/*
 * Surveys the SPI devices and GPIO chips in a directory without configuring any of them. Entries
 * are picked by name, put in numeric order, and then opened once each. A failure becomes the code
 * and message in that entry's access field, so one bad device does not hide the others. A GPIO
 * chip that opens is also asked for its label and lines before its descriptor closes.
 */
#include "radio/driver/linux/devices.hpp"

#include "radio/driver/linux/descriptor.hpp"
#include "radio/driver/linux/gpio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <tuple>

namespace vantri_node::radio::linux {

namespace {

constexpr std::string_view kSpiPrefix = "spidev";

// The length is bounded by the field's size, so a field filled to its last byte, with no
// terminator, is not read past its end.
std::string text_of(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// "0.1" as bus 0, chip select 1; false for anything else.
bool spi_numbers(std::string_view rest, std::uint32_t& bus, std::uint32_t& cs) {
  // In "0.1" the first parse stops at the dot and the second must reach the end. "0." fails for
  // want of digits, "0.1x" for what is left over, and a number too large for 32 bits as out of
  // range.
  const char* end = rest.data() + rest.size();
  const auto [dot, e1] = std::from_chars(rest.data(), end, bus);
  if (e1 != std::errc{} || dot == rest.data() || dot == end || *dot != '.') return false;
  const auto [last, e2] = std::from_chars(dot + 1, end, cs);
  return e2 == std::errc{} && last == end && last != dot + 1;
}

// Opens the device as the transport would, and says why it did not.
Descriptor try_open(const std::string& path, std::string_view group, AccessCheck& access) {
  // Opened for both reading and writing, so a device that may only be read counts as one that does
  // not open.
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    Refusal r = open_refusal(errno, path, group);
    access = AccessCheck{std::move(r.code), std::move(r.reason)};
  }
  return fd;
}

// Fills in the label and lines. If a line cannot be read, those before it stay in the list and
// access says why it stopped.
void read_chip(GpioChipEntry& chip, int fd) {
  gpiochip_info info{};
  if (ioctl_retrying(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
    Refusal r = system_refusal(errno, chip.path + " is not a GPIO chip the kernel's uAPI answers");
    chip.access = AccessCheck{std::move(r.code), std::move(r.reason)};
    return;
  }
  chip.label = text_of(info.label, sizeof info.label);
  for (std::uint32_t offset = 0; offset < info.lines; ++offset) {
    gpio_v2_line_info line{};
    line.offset = offset;
    if (ioctl_retrying(fd, GPIO_V2_GET_LINEINFO_IOCTL, &line) < 0) {
      Refusal r = system_refusal(errno, "cannot read line " + std::to_string(offset) + " of " + chip.path +
                                            " (the GPIO uAPI v2 needs Linux 5.10 or later)");
      chip.access = AccessCheck{std::move(r.code), std::move(r.reason)};
      return;
    }
    chip.lines.push_back(GpioLineEntry{offset, text_of(line.name, sizeof line.name),
                                       text_of(line.consumer, sizeof line.consumer),
                                       (line.flags & GPIO_V2_LINE_FLAG_USED) != 0});
  }
}

}  // namespace

DeviceList list_devices(const char* dev_dir) {
  DeviceList out;
  if (DIR* dir = ::opendir(dev_dir)) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      SpiDeviceEntry spi;
      if (!name.starts_with(kSpiPrefix) || !spi_numbers(name.substr(kSpiPrefix.size()), spi.bus, spi.chip_select)) {
        continue;
      }
      spi.path = std::string(dev_dir) + "/" + std::string(name);
      out.spi.push_back(std::move(spi));
    }
    ::closedir(dir);
  }
  // Compares numbers, not text, so bus 2 comes before bus 10.
  std::sort(out.spi.begin(), out.spi.end(),
            [](const auto& a, const auto& b) { return std::tie(a.bus, a.chip_select) < std::tie(b.bus, b.chip_select); });
  // The returned descriptor is dropped at once, which closes the device; only the access result is
  // kept.
  for (SpiDeviceEntry& spi : out.spi) try_open(spi.path, "spi", spi.access);

  for (std::string& path : gpio_chips(dev_dir)) {
    GpioChipEntry chip;
    // The name must be cut out before the next line moves the path away.
    chip.name = path.substr(path.rfind('/') + 1);
    chip.path = std::move(path);
    // The chip is listed whether or not it opens; its descriptor closes at the end of this
    // statement.
    if (Descriptor fd = try_open(chip.path, "gpio", chip.access)) read_chip(chip, fd.get());
    out.gpio.push_back(std::move(chip));
  }
  return out;
}

}  // namespace vantri_node::radio::linux
