// Test-only, in the kernel test's guest: the chips behind the test module's
// SPI bus and GPIO lines. Two virtual transceivers on one virtual air in real
// time, wired as the preloaded library wires them:
//
//   radio 0: chip select 0 (/dev/spidev0.0), CE on GPIO25, IRQ on GPIO24
//   radio 1: chip select 1 (/dev/spidev0.1), CE on GPIO26, IRQ on GPIO23
//
//   vantri-chips serve        answers the module's /dev/vantri-chips until killed;
//                             prints "ready" once the IRQ pins are idle
//   vantri-chips hold LINE CONSUMER
//                             requests a line of /dev/gpiochip0 as input, prints
//                             "held", keeps it until its standard input ends
//   vantri-chips message DEVICE LEN...
//                             sends one SPI message of transfers of LEN bytes
//                             each (written and read) and prints "ok" or the error
//
// A transfer that the chip would not take as one transaction (its chip select
// not low, or a second transfer in one selection) is answered with zeros and
// counted in /run/vantri-chips-faults, which a test reads; the chip's rules
// that the driver broke go to the console and, one message a line, to
// /run/vantri-chips-violations-0 and -1.
#include "radio/sim/virtual_radio.hpp"
#include "test/kernel/vantri_chips.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vantri_node::radio::sim::VirtualAir;
using vantri_node::radio::sim::VirtualRadio;

constexpr unsigned kCeLines[] = {25, 26};
constexpr unsigned kIrqLines[] = {24, 23};
// How often the air is brought to the present while nothing happens on the bus.
constexpr long kTickNs = 200'000;

std::uint64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "vantri-chips: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Bench {
  int fd;
  VirtualAir air;
  VirtualRadio radios[2];
  bool irq_level[2] = {true, true};
  bool selected[2] = {false, false};
  bool used[2] = {false, false};  // a transfer went in this selection
  std::uint64_t start_us = monotonic_us();
  unsigned long faults = 0;

  explicit Bench(int device) : fd(device) {
    air.attach(radios[0]);
    air.attach(radios[1]);
  }

  void send(std::uint8_t kind, unsigned index, bool value, const std::vector<std::uint8_t>& data = {}) {
    std::vector<std::uint8_t> out(sizeof(vc_record) + data.size());
    vc_record rec{};
    rec.kind = kind;
    rec.index = static_cast<std::uint8_t>(index);
    rec.value = value;
    rec.len = static_cast<std::uint32_t>(data.size());
    std::memcpy(out.data(), &rec, sizeof rec);
    if (!data.empty()) std::memcpy(out.data() + sizeof rec, data.data(), data.size());
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) die("write /dev/vantri-chips");
  }

  // Brings the air to `at_us` on the monotonic clock (the present by
  // default); each IRQ pin (active low) follows its chip.
  void sync(bool force = false, std::uint64_t at_us = 0) {
    const std::uint64_t when = at_us ? at_us : monotonic_us();
    const std::uint64_t now = when > start_us ? when - start_us : 0;
    if (now > air.time()) air.advance(now - air.time());
    for (int r = 0; r < 2; ++r) {
      radios[r].clear_sent();
      const bool level = !radios[r].irq();
      if (level == irq_level[r] && !force) continue;
      irq_level[r] = level;
      send(VC_PIN, kIrqLines[r], level);
    }
  }

  void fault(const char* what, unsigned cs) {
    ++faults;
    std::fprintf(stderr, "vantri-chips: chip select %u: %s\n", cs, what);
    if (FILE* f = std::fopen("/run/vantri-chips-faults", "w")) {
      std::fprintf(f, "%lu\n", faults);
      std::fclose(f);
    }
  }

  void report_violations() {
    for (unsigned r = 0; r < 2; ++r) {
      if (radios[r].violations().empty()) continue;
      const std::string path = "/run/vantri-chips-violations-" + std::to_string(r);
      FILE* f = std::fopen(path.c_str(), "a");
      for (const auto& v : radios[r].violations()) {
        std::fprintf(stderr, "vantri-chips: radio %u at %llu us: %s: %s\n", r, static_cast<unsigned long long>(v.time),
                     vantri_node::radio::sim::rule_name(v.rule), v.message.c_str());
        std::string line = v.message;
        std::replace(line.begin(), line.end(), '\n', ' ');
        if (f) std::fprintf(f, "%s\n", line.c_str());
      }
      if (f) std::fclose(f);
      radios[r].clear_violations();
    }
  }

  void on(const vc_record& rec, const std::uint8_t* data) {
    const unsigned i = rec.index;
    switch (rec.kind) {
      case VC_SELECT:
        if (i >= 2) return;
        selected[i] = rec.value == 0;
        used[i] = false;
        return;
      case VC_XFER: {
        std::vector<std::uint8_t> out(rec.len, 0);
        if (i >= 2) {
          send(VC_RX, i, false, out);
          return;
        }
        if (!selected[i]) fault("a transfer with the chip not selected", i);
        else if (used[i]) fault("a transfer went on in the selection of another: one transaction split", i);
        // A chip clocked in another mode reads as zeros.
        else if ((rec.mode & 3) == 0 && !radios[i].transfer({data, rec.len}, out)) std::fill(out.begin(), out.end(), 0);
        used[i] = true;
        send(VC_RX, i, false, out);
        return;
      }
      case VC_LINE:
        for (int r = 0; r < 2; ++r) {
          if (kCeLines[r] == i) radios[r].set_ce(rec.value != 0);
        }
        return;
      default:
        return;
    }
  }

  [[noreturn]] void serve() {
    sync(true);
    std::puts("ready");
    std::fflush(stdout);
    std::vector<std::uint8_t> buf(sizeof(vc_record) + 65536);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const timespec tick{0, kTickNs};
      if (::ppoll(&p, 1, &tick, nullptr) < 0 && errno != EINTR) die("poll /dev/vantri-chips");
      // Each change meets the air at the time the host made it, and a
      // transfer is answered as the chip stood then: a model that runs late
      // must not see a CE pulse as no pulse, nor answer a read too early.
      for (;;) {
        // A change not read yet was made after this time: the air goes no
        // further while the queue is empty, however late this process runs.
        const std::uint64_t before = monotonic_us();
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EAGAIN) {
          sync(false, before);
          break;
        }
        if (n < static_cast<ssize_t>(sizeof(vc_record))) die("read /dev/vantri-chips");
        vc_record rec;
        std::memcpy(&rec, buf.data(), sizeof rec);
        sync(false, rec.time_ns / 1000);
        on(rec, buf.data() + sizeof rec);
        report_violations();
      }
    }
  }
};

int hold(unsigned line, const char* consumer) {
  const int chip = ::open("/dev/gpiochip0", O_RDONLY | O_CLOEXEC);
  if (chip < 0) die("open /dev/gpiochip0");
  gpio_v2_line_request req{};
  req.offsets[0] = line;
  req.num_lines = 1;
  req.config.flags = GPIO_V2_LINE_FLAG_INPUT;
  std::strncpy(req.consumer, consumer, sizeof req.consumer - 1);
  if (::ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) < 0) die("request the line");
  std::puts("held");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int message(const char* device, int count, char** lens) {
  const int fd = ::open(device, O_RDWR | O_CLOEXEC);
  if (fd < 0) die(device);
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<spi_ioc_transfer> xfers(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) bufs.emplace_back(static_cast<std::size_t>(std::atoi(lens[i])), 0xFF);
  for (int i = 0; i < count; ++i) {
    auto& x = xfers[static_cast<std::size_t>(i)];
    auto& b = bufs[static_cast<std::size_t>(i)];
    x.tx_buf = x.rx_buf = reinterpret_cast<std::uintptr_t>(b.data());
    x.len = static_cast<std::uint32_t>(b.size());
    x.cs_change = i + 1 < count;
  }
  const unsigned long request = _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, xfers.size() * sizeof(spi_ioc_transfer));
  if (::ioctl(fd, request, xfers.data()) >= 0) std::puts("ok");
  else std::puts(errno == EMSGSIZE ? "EMSGSIZE" : std::strerror(errno));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) return hold(static_cast<unsigned>(std::atoi(argv[2])), argv[3]);
  if (mode == "message" && argc >= 4) return message(argv[2], argc - 3, argv + 3);
  if (mode == "serve" && argc == 2) {
    const int fd = ::open("/dev/vantri-chips", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("open /dev/vantri-chips");
    static Bench bench(fd);
    bench.serve();
  }
  std::fprintf(stderr, "usage: vantri-chips serve | hold LINE CONSUMER | message DEVICE LEN...\n");
  return 2;
}
