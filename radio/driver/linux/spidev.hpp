// A Linux spidev device in mode 0, 8 bits per word, at a given clock.
#pragma once

#include "radio/driver/linux/descriptor.hpp"
#include "common/outcome.hpp"
#include "radio/driver/transport.hpp"

#include <linux/spi/spidev.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantri_node::radio::linux {

class SpiDevice {
 public:
  // Opens `path` and sets mode 0, 8 bits per word and `speed_hz`. The
  // kernel's limit of bytes per message in either direction is read from
  // `bufsiz_path` (4096 when it cannot be read).
  static Outcome<SpiDevice> open(const std::string& path, std::uint32_t speed_hz,
                                 const char* bufsiz_path = kBufsizPath);

  // The transactions in order, chip select released between them: one
  // SPI_IOC_MESSAGE for as many as fit in the device's buffer.
  Outcome<void> transfer(std::span<const driver::Transaction> transactions);

  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }
  std::size_t buffer_size() const noexcept { return bufsiz_; }

  static constexpr const char* kBufsizPath = "/sys/module/spidev/parameters/bufsiz";
  static constexpr std::size_t kDefaultBufsiz = 4096;

 private:
  SpiDevice(Descriptor fd, std::string path, std::uint32_t speed_hz, std::size_t bufsiz);
  Outcome<void> send(std::size_t count);

  Descriptor fd_;
  std::string path_;
  std::uint32_t speed_hz_;
  std::size_t bufsiz_;
  std::vector<spi_ioc_transfer> message_;
};

}  // namespace vantri_node::radio::linux
