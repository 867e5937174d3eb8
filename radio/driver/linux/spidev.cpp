#include "radio/driver/linux/spidev.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

namespace vantri_node::radio::linux {

namespace {

// The largest message the ioctl's 14-bit size field describes.
constexpr std::size_t kMaxTransfers = ((1u << _IOC_SIZEBITS) - 1) / sizeof(spi_ioc_transfer);
// The largest alignment a kernel rounds a transfer up to when it counts a
// message against its buffer (ARCH_KMALLOC_MINALIGN on arm64).
constexpr std::size_t kTransferAlign = 128;

std::size_t read_bufsiz(const char* path) {
  Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return SpiDevice::kDefaultBufsiz;
  char text[32];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  std::size_t value = 0;
  if (n <= 0 || std::from_chars(text, text + n, value).ec != std::errc{} || value == 0) {
    return SpiDevice::kDefaultBufsiz;
  }
  return value;
}

}  // namespace

SpiDevice::SpiDevice(Descriptor fd, std::string path, std::uint32_t speed_hz, std::size_t bufsiz)
    : fd_(std::move(fd)), path_(std::move(path)), speed_hz_(speed_hz), bufsiz_(bufsiz) {}

Outcome<SpiDevice> SpiDevice::open(const std::string& path, std::uint32_t speed_hz, const char* bufsiz_path) {
  if (speed_hz == 0) return refuse("the SPI clock must be above 0 Hz");
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
      return refuse(errno_code(ENOENT),
                    path + " not found: enable SPI (raspi-config, Interface Options, SPI; or dtparam=spi=on in "
                           "config.txt) and check the bus and chip-select numbers");
    }
    return open_refusal(error, path, "spi");
  }
  std::uint8_t mode = SPI_MODE_0;
  std::uint8_t bits = 8;
  std::uint32_t speed = speed_hz;
  if (ioctl_retrying(fd.get(), SPI_IOC_WR_MODE, &mode) < 0) return system_refusal(errno, "cannot set SPI mode 0 on " + path);
  if (ioctl_retrying(fd.get(), SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) {
    return system_refusal(errno, "cannot set 8 bits per word on " + path);
  }
  if (ioctl_retrying(fd.get(), SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
    return system_refusal(errno, "cannot set an SPI clock of " + std::to_string(speed_hz) + " Hz on " + path);
  }
  return SpiDevice(std::move(fd), path, speed_hz, read_bufsiz(bufsiz_path));
}

Outcome<void> SpiDevice::transfer(std::span<const driver::Transaction> transactions) {
  std::size_t next = 0;
  while (next < transactions.size()) {
    message_.clear();
    std::size_t tx_total = 0;
    std::size_t rx_total = 0;
    for (; next < transactions.size() && message_.size() < kMaxTransfers; ++next) {
      const driver::Transaction& t = transactions[next];
      const std::size_t len = t.tx.size();
      if (len == 0) return refuse("an SPI transaction has no bytes");
      if (!t.rx.empty() && t.rx.size() != len) return refuse("an SPI transaction reads a different length than it writes");
      if (len > bufsiz_) {
        return refuse("an SPI transaction of " + std::to_string(len) + " bytes exceeds the buffer of " + path_ +
                      " (" + std::to_string(bufsiz_) + " bytes)");
      }
      // The kernel limits the bytes written and the bytes read per message
      // each to its buffer, counting every transfer rounded up to its
      // allocation alignment: 8 bytes on x86-64, up to 128 on arm64 kernels.
      // Counted at the largest, a message fits on every one of them; a
      // transaction alone is the kernel's to judge.
      const std::size_t counted = (len + kTransferAlign - 1) / kTransferAlign * kTransferAlign;
      if (!message_.empty() && (tx_total + counted > bufsiz_ || (!t.rx.empty() && rx_total + counted > bufsiz_))) break;
      tx_total += counted;
      if (!t.rx.empty()) rx_total += counted;
      spi_ioc_transfer x{};
      x.tx_buf = reinterpret_cast<std::uintptr_t>(t.tx.data());
      x.rx_buf = t.rx.empty() ? 0 : reinterpret_cast<std::uintptr_t>(t.rx.data());
      x.len = static_cast<std::uint32_t>(len);
      x.speed_hz = speed_hz_;
      x.bits_per_word = 8;
      // Chip select goes up after each transfer but the last: on the last one
      // the flag would keep the chip selected after the message.
      x.cs_change = 1;
      message_.push_back(x);
    }
    message_.back().cs_change = 0;
    if (auto sent = send(message_.size()); !sent) return sent;
  }
  return {};
}

Outcome<void> SpiDevice::send(std::size_t count) {
  // SPI_IOC_MESSAGE(n) for a count known only at run time.
  const unsigned long request = _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, count * sizeof(spi_ioc_transfer));
  if (ioctl_retrying(fd_.get(), request, message_.data()) < 0) return system_refusal(errno, "SPI transfer on " + path_ + " failed");
  return {};
}

}  // namespace vantri_node::radio::linux
