/*
 * Finds a GPIO line, by name or by chip and offset, and requests it from the kernel through the
 * GPIO character device's v2 interface. Each step returns an Outcome, and the first refusal is
 * passed up unchanged. The chip stays open from the search to the request, so the line asked for
 * is on the very chip that was examined. After that the line has a descriptor of its own, and
 * setting a level goes through that one.
 */
#include "radio/driver/linux/gpio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace vantri_node::radio::linux {

namespace {

constexpr std::string_view kChipPrefix = "gpiochip";

// Takes the array by reference so that only fields of exactly this size fit, and stops at the size
// when the kernel's text fills the field.
std::string name_of(const char (&field)[GPIO_MAX_NAME_SIZE]) { return std::string(field, strnlen(field, GPIO_MAX_NAME_SIZE)); }

Outcome<Descriptor> open_chip(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    // Saved first, because building the message below may change errno.
    const int error = errno;
    if (error == ENOENT) return refuse(errno_code(error), path + " not found");
    return open_refusal(error, path, "gpio");
  }
  return fd;
}

Outcome<gpiochip_info> chip_info(int fd, const std::string& path) {
  gpiochip_info info{};
  if (ioctl_retrying(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
    return system_refusal(errno, path + " is not a GPIO chip the kernel's uAPI answers");
  }
  return info;
}

Outcome<gpio_v2_line_info> line_info(int fd, std::uint32_t offset, const std::string& path) {
  gpio_v2_line_info info{};
  info.offset = offset;
  if (ioctl_retrying(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0) {
    return system_refusal(errno, "cannot read line " + std::to_string(offset) + " of " + path +
                                     " (the GPIO uAPI v2 needs Linux 5.10 or later)");
  }
  return info;
}

// A line that was located, along with the open chip it sits on. Owning the descriptor keeps the
// chip open until the request is made.
struct Found {
  Descriptor chip;
  std::string path;
  std::uint32_t offset;
};

// Searches the chips in numeric order and their lines by offset, so the first of several lines
// with the same name wins. A chip that cannot be opened or read ends the search with its own
// refusal; "not found" therefore means that each chip listed was searched in full.
Outcome<Found> find_by_name(const std::string& name, const char* dev_dir) {
  const std::vector<std::string> chips = gpio_chips(dev_dir);
  std::string searched;
  for (const std::string& path : chips) {
    auto chip = open_chip(path);
    if (!chip) return std::move(chip).refusal();
    auto info = chip_info(chip->get(), path);
    if (!info) return std::move(info).refusal();
    for (std::uint32_t offset = 0; offset < info->lines; ++offset) {
      auto line = line_info(chip->get(), offset, path);
      if (!line) return std::move(line).refusal();
      if (name_of(line->name) == name) return Found{std::move(*chip), path, offset};
    }
    searched += searched.empty() ? path : ", " + path;
  }
  if (chips.empty()) {
    return refuse("ENOENT", "GPIO line " + name + " not found: there is no GPIO chip in " + dev_dir +
                                " (the GPIO character device needs Linux 5.10 or later)");
  }
  return refuse("ENOENT", "GPIO line " + name + " not found on " + searched +
                              " (give a name the kernel reports for a line, or { chip, line })");
}

// A name, if given, takes precedence, and the chip and offset are then ignored.
Outcome<Found> find(const LineId& wanted, const char* dev_dir) {
  if (!wanted.name.empty()) return find_by_name(wanted.name, dev_dir);
  auto chip = open_chip(wanted.chip);
  if (!chip) return std::move(chip).refusal();
  auto info = chip_info(chip->get(), wanted.chip);
  if (!info) return std::move(info).refusal();
  if (wanted.offset >= info->lines) {
    return refuse("EINVAL", "line " + std::to_string(wanted.offset) + " is out of range: " + wanted.chip + " has " +
                                std::to_string(info->lines) + " lines");
  }
  return Found{std::move(*chip), wanted.chip, wanted.offset};
}

}  // namespace

// A directory that cannot be opened gives an empty list, not an error.
std::vector<std::string> gpio_chips(const char* dev_dir) {
  std::vector<std::pair<unsigned, std::string>> numbered;
  if (DIR* dir = ::opendir(dev_dir)) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      unsigned number = 0;
      if (!name.starts_with(kChipPrefix)) continue;
      const char* digits = name.data() + kChipPrefix.size();
      const auto [end, ec] = std::from_chars(digits, name.data() + name.size(), number);
      // The rest of the name must be digits to its end: "gpiochip0" passes, while "gpiochip" and
      // "gpiochip0x" are skipped.
      if (ec != std::errc{} || end != name.data() + name.size() || digits == end) continue;
      numbered.emplace_back(number, std::string(dev_dir) + "/" + std::string(name));
    }
    ::closedir(dir);
  }
  // Pairs sort by number first, so gpiochip2 comes before gpiochip10, which text order would
  // reverse.
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> paths;
  for (auto& [number, path] : numbered) paths.push_back(std::move(path));
  return paths;
}

Outcome<GpioLine> GpioLine::request(const LineId& wanted, Mode mode, bool initial, const char* dev_dir) {
  auto found = find(wanted, dev_dir);
  if (!found) return std::move(found).refusal();
  const std::string where = found->path + " line " + std::to_string(found->offset);
  std::string label = wanted.name.empty() ? where : wanted.name + " (" + where + ")";

  // Zeroed, so fields not set below reach the kernel as 0, and the consumer name copied without
  // its terminator is still followed by one if it is shorter than the field.
  gpio_v2_line_request req{};
  req.offsets[0] = found->offset;
  req.num_lines = 1;
  std::memcpy(req.consumer, kConsumer, std::strlen(kConsumer));
  if (mode == Mode::Output) {
    req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    req.config.num_attrs = 1;
    req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    req.config.attrs[0].attr.values = initial ? 1 : 0;
    req.config.attrs[0].mask = 1;
  } else {
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  }
  if (ioctl_retrying(found->chip.get(), GPIO_V2_GET_LINE_IOCTL, &req) < 0) {
    const int error = errno;
    if (error == EBUSY) {
      // A second query, made only to name the holder. It may fail, or the holder may have let go
      // by now; either way the message does without a name.
      auto info = line_info(found->chip.get(), found->offset, found->path);
      const std::string consumer = info ? name_of(info->consumer) : std::string();
      return refuse("EBUSY", label + " is already in use by " +
                                 (consumer.empty() ? std::string("another consumer (it gave no name)") : consumer) +
                                 ": free it or choose another line");
    }
    return system_refusal(error, "cannot request " + label);
  }
  // Owned from here on, so the early return below closes it and gives the line back.
  Descriptor line(req.fd);
  // An edge's events are read only after a poll says they are there; should
  // another reader have taken them meanwhile, the read must not block.
  if (mode == Mode::FallingEdgeInput && ::fcntl(line.get(), F_SETFL, ::fcntl(line.get(), F_GETFL) | O_NONBLOCK) < 0) {
    return system_refusal(errno, "cannot set " + label + " non-blocking");
  }
  return GpioLine(std::move(line), std::move(label), initial);
}

// A level equal to the last one set costs no system call. level_ changes only once the kernel has
// accepted the new value, so after a failure the same call tries again.
Outcome<void> GpioLine::set(bool high) {
  if (high == level_) return {};
  gpio_v2_line_values values{};
  values.bits = high ? 1 : 0;
  values.mask = 1;
  if (ioctl_retrying(fd_.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0) {
    return system_refusal(errno, "cannot set " + label_);
  }
  level_ = high;
  return {};
}

}  // namespace vantri_node::radio::linux
