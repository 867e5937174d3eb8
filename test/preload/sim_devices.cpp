// Test-only, preloaded (LD_PRELOAD): serves /dev/spidev0.0, /dev/spidev0.1
// and /dev/gpiochip0 from two virtual transceivers on one virtual air that
// runs in real time, so that the Linux transport's own system calls run
// unchanged against them.
//
//   radio 0: /dev/spidev0.0, CE on GPIO25, IRQ on GPIO24
//   radio 1: /dev/spidev0.1, CE on GPIO26, IRQ on GPIO23
//
// Each served descriptor is a real one (an eventfd), so poll, ppoll and epoll
// work on it unchanged; a line's descriptor is readable while edge events are
// queued. ioctl, read and close are answered here as the kernel's spidev and
// GPIO uAPI v2 answer them, with the kernel's refusals. poll and ppoll pass
// through and are counted.
//
// Controls, read from the environment when a device is opened (a script may
// change process.env between opens):
//   VANTRI_SIM_FAULTS     comma-separated: spi-missing (ENOENT), spi-denied and
//                         gpio-denied (EACCES), busy (GPIO25 and GPIO26 held by
//                         "other-app"), silent (spidev opened now clocks in zeros)
//   VANTRI_SIM_SPI_BUFSIZ what /sys/module/spidev/parameters/bufsiz reads (4096)
// Listing /dev shows the served devices (the SPI ones unless spi-missing).
// Reading /dev/vantri-sim-counts gives the system calls made on each served
// device so far, and each chip's CE level and violations, as JSON.
//
// Faults while running: opening /dev/vantri-sim-live/<list> (comma-separated,
// empty for none) sets them for both radios at once, in place of any before:
//   miso-ff, miso-00   every byte clocked in reads FF or 00 (the chip still
//                      takes what it is sent)
//   spi-eio            every SPI message fails with EIO; spi-eio-once the next one
//   ce-eio-once        the next GPIO value write fails with EIO
//   unbound            the devices are gone: spidev ioctls fail with ESHUTDOWN,
//                      GPIO ones with ENODEV
//   irq-dead           no IRQ edge reaches a line's descriptor
//   irq-storm          an edge event on every look at the air, whatever the pin does
//   eintr              every spidev and GPIO ioctl is interrupted by a signal (EINTR)
#include "radio/sim/virtual_radio.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#define VANTRI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vantri_node::radio::sim::VirtualAir;
using vantri_node::radio::sim::VirtualRadio;

template <class F>
F* real(const char* name) {
  return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
}
#define REAL(fn) (*[] { static auto* p = real<decltype(::fn)>(#fn); return p; }())

constexpr std::string_view kSpiPaths[] = {"/dev/spidev0.0", "/dev/spidev0.1"};
constexpr std::string_view kChipPath = "/dev/gpiochip0";
constexpr std::string_view kCountsPath = "/dev/vantri-sim-counts";
constexpr std::string_view kLivePrefix = "/dev/vantri-sim-live/";

enum Live : unsigned {
  kMisoFF = 1,
  kMiso00 = 2,
  kSpiEio = 4,
  kSpiEioOnce = 8,
  kCeEioOnce = 16,
  kUnbound = 32,
  kIrqDead = 64,
  kIrqStorm = 128,
  kEintr = 256,
};
std::atomic<unsigned> g_live{0};

unsigned parse_live(std::string_view list) {
  static constexpr std::pair<std::string_view, Live> kNames[] = {
      {"miso-ff", kMisoFF}, {"miso-00", kMiso00}, {"spi-eio", kSpiEio}, {"spi-eio-once", kSpiEioOnce},
      {"ce-eio-once", kCeEioOnce}, {"unbound", kUnbound}, {"irq-dead", kIrqDead}, {"irq-storm", kIrqStorm}, {"eintr", kEintr}};
  unsigned bits = 0;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    for (const auto& [n, b] : kNames) {
      if (n == name) bits |= b;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return bits;
}

bool live(unsigned bit) { return (g_live.load() & bit) != 0; }
// A fault that fires once: true the first time only.
bool live_once(unsigned bit) { return (g_live.fetch_and(~bit) & bit) != 0; }
constexpr std::string_view kBufsizPath = "/sys/module/spidev/parameters/bufsiz";
constexpr std::uint32_t kLineCount = 54;
constexpr std::uint32_t kCeLines[] = {25, 26};
constexpr std::uint32_t kIrqLines[] = {24, 23};
constexpr const char* kForeignConsumer = "other-app";
constexpr std::uint32_t kMaxSpeedHz = 125'000'000;

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool fault(std::string_view name) {
  const char* faults = std::getenv("VANTRI_SIM_FAULTS");
  if (faults == nullptr) return false;
  std::string_view rest = faults;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::size_t spi_bufsiz() {
  const char* text = std::getenv("VANTRI_SIM_SPI_BUFSIZ");
  const long value = text ? std::strtol(text, nullptr, 10) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : 4096;
}

struct Counts {
  std::uint64_t open = 0, ioctl = 0, read = 0, poll = 0, close = 0;
  std::uint64_t messages = 0, transactions = 0, refused = 0;
  std::uint64_t largest = 0;  // the most chip transactions in one message
};

struct Line {
  std::string name;
  bool requested = false;
  bool output = false;
  std::uint64_t flags = 0;
  bool level = false;  // the pin's level: an output's value, an IRQ input's inverse of the chip's IRQ
  int fd = -1;         // the request's descriptor
  std::deque<gpio_v2_line_event> events;
  std::uint32_t seqno = 0;
};

enum class Kind : std::uint8_t { None, Spi, Chip, Line };

struct Served {
  Kind kind = Kind::None;
  int index = 0;  // radio for Spi, line offset for Line
  std::uint8_t mode = SPI_MODE_0;
  std::uint8_t bits = 8;
  std::uint32_t speed_hz = kMaxSpeedHz;
  bool silent = false;
};

// Never destroyed: the air's thread runs until the process ends.
struct World {
  std::mutex mutex;
  VirtualAir air;
  VirtualRadio radios[2];
  std::uint64_t start_ns = monotonic_ns();
  std::array<Line, kLineCount> lines;
  std::map<int, Served> fds;
  std::map<std::string, Counts> counts;
  std::once_flag started;

  World() {
    air.attach(radios[0]);
    air.attach(radios[1]);
    for (std::uint32_t i = 0; i < 28; ++i) lines[i].name = "GPIO" + std::to_string(i);
    for (std::uint32_t i : kIrqLines) lines[i].level = true;  // pulled up, IRQ idle
  }

  int radio_of_irq(std::uint32_t offset) const {
    for (int r = 0; r < 2; ++r) {
      if (kIrqLines[r] == offset) return r;
    }
    return -1;
  }
  int radio_of_ce(std::uint32_t offset) const {
    for (int r = 0; r < 2; ++r) {
      if (kCeLines[r] == offset) return r;
    }
    return -1;
  }

  // Brings the air to the present and turns IRQ changes into edge events.
  void sync() {
    const std::uint64_t now_us = (monotonic_ns() - start_ns) / 1000;
    if (now_us > air.time()) air.advance(now_us - air.time());
    edges();
  }

  // The IRQ pins' levels now, as edge events. Called after SPI transactions
  // too, before the air moves on: a flag cleared and raised again within one
  // move is a pulse on a real pin, and its falling edge must not be lost.
  void edges() {
    for (int r = 0; r < 2; ++r) {
      radios[r].clear_sent();
      Line& line = lines[kIrqLines[r]];
      const bool level = !radios[r].irq();
      const bool storm = live(kIrqStorm) && line.requested;
      if (level == line.level && !storm) continue;
      line.level = level;
      const std::uint64_t wanted = level ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING;
      if (!line.requested || ((line.flags & wanted) == 0 && !storm) || live(kIrqDead)) continue;
      gpio_v2_line_event e{};
      e.timestamp_ns = monotonic_ns();
      e.id = level ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
      e.offset = kIrqLines[r];
      e.seqno = e.line_seqno = ++line.seqno;
      if (line.events.size() == 16) line.events.pop_front();  // the kernel's full queue drops the oldest
      line.events.push_back(e);
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(line.fd, &one, sizeof one);
    }
  }

  Counts& count(const Served& s) {
    switch (s.kind) {
      case Kind::Spi: return counts[std::string(kSpiPaths[s.index])];
      case Kind::Line: return counts[lines[s.index].name];
      default: return counts[std::string(kChipPath)];
    }
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

// Served descriptors, for a check that takes no lock on every read and close.
constexpr int kFdSlots = 4096;
std::atomic<bool> g_served[kFdSlots];

bool served(int fd) { return fd >= 0 && fd < kFdSlots && g_served[fd].load(std::memory_order_acquire); }

void start_air(World& w) {
  std::call_once(w.started, [&w] {
    std::thread([&w] {
      for (;;) {
        timespec step{0, 20'000};
        ::nanosleep(&step, nullptr);
        std::lock_guard lock(w.mutex);
        w.sync();
      }
    }).detach();
  });
}

int fail(int error) {
  errno = error;
  return -1;
}

int add_fd(World& w, Served s, bool cloexec) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | (cloexec ? EFD_CLOEXEC : 0));
  if (fd < 0) return -1;
  if (fd >= kFdSlots) {
    REAL(close)(fd);
    return fail(EMFILE);
  }
  w.fds[fd] = s;
  ++w.count(s).open;
  g_served[fd].store(true, std::memory_order_release);
  return fd;
}

std::string counts_json(World& w) {
  std::string out = "{";
  for (const auto& [key, c] : w.counts) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":{\"open\":" + std::to_string(c.open) + ",\"ioctl\":" + std::to_string(c.ioctl) +
           ",\"read\":" + std::to_string(c.read) + ",\"poll\":" + std::to_string(c.poll) +
           ",\"close\":" + std::to_string(c.close) + ",\"messages\":" + std::to_string(c.messages) +
           ",\"transactions\":" + std::to_string(c.transactions) + ",\"refused\":" + std::to_string(c.refused) +
           ",\"largest\":" + std::to_string(c.largest) + "}";
  }
  // Each chip's CE level and the documented rules broken so far, as the
  // virtual chip's own `ce` and `violations` say.
  for (int r = 0; r < 2; ++r) {
    if (out.size() > 1) out += ",";
    out += "\"chip" + std::to_string(r) + "\":{\"ce\":" + (w.radios[r].ce() ? "true" : "false") +
           ",\"violations\":[";
    bool first = true;
    for (const auto& v : w.radios[r].violations()) {
      if (!first) out += ",";
      first = false;
      out += "\"";
      for (char ch : v.message) out += ch == '"' || ch == '\\' ? '_' : ch;
      out += "\"";
    }
    out += "]}";
  }
  return out + "}";
}

int text_fd(const std::string& text) {
  const int fd = ::memfd_create("vantri-sim", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
    REAL(close)(fd);
    return fail(EIO);
  }
  return fd;
}

// -2: not a path served here.
int serve_open(const char* path, int flags) {
  if (path == nullptr) return -2;
  const std::string_view p = path;
  const bool cloexec = (flags & O_CLOEXEC) != 0;
  if (p == kBufsizPath) return text_fd(std::to_string(spi_bufsiz()) + "\n");
  if (p.substr(0, kLivePrefix.size()) == kLivePrefix) {
    g_live = parse_live(p.substr(kLivePrefix.size()));
    return text_fd("");
  }
  World& w = world();
  std::lock_guard lock(w.mutex);
  if (p == kCountsPath) return text_fd(counts_json(w));
  for (int r = 0; r < 2; ++r) {
    if (p != kSpiPaths[r]) continue;
    if (fault("spi-missing")) return fail(ENOENT);
    if (fault("spi-denied")) return fail(EACCES);
    start_air(w);
    Served s;
    s.kind = Kind::Spi;
    s.index = r;
    s.silent = fault("silent");
    return add_fd(w, s, cloexec);
  }
  if (p == kChipPath) {
    if (fault("gpio-denied")) return fail(EACCES);
    start_air(w);
    Served s;
    s.kind = Kind::Chip;
    return add_fd(w, s, cloexec);
  }
  return -2;
}

int spi_message(World& w, Served& s, unsigned long request, void* arg) {
  const std::size_t size = _IOC_SIZE(request);
  if (size % sizeof(spi_ioc_transfer) != 0) return fail(EINVAL);
  const std::size_t n = size / sizeof(spi_ioc_transfer);
  if (n == 0) return 0;
  const auto* xfers = static_cast<const spi_ioc_transfer*>(arg);
  std::size_t tx_total = 0, rx_total = 0, total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (xfers[i].bits_per_word != 0 && xfers[i].bits_per_word != 8) return fail(EINVAL);
    // As the kernel counts them: each transfer rounded up to its allocation
    // alignment (8 bytes on x86-64, where the test runs).
    const std::size_t counted = (xfers[i].len + 7u) & ~std::size_t{7};
    if (xfers[i].tx_buf) tx_total += counted;
    if (xfers[i].rx_buf) rx_total += counted;
    total += xfers[i].len;
  }
  const std::size_t bufsiz = spi_bufsiz();
  if (tx_total > bufsiz || rx_total > bufsiz) return fail(EMSGSIZE);
  if (live(kUnbound)) return fail(ESHUTDOWN);
  if (live(kSpiEio) || live_once(kSpiEioOnce)) return fail(EIO);
  Counts& c = w.count(s);
  ++c.messages;
  // A chip transaction runs from chip select down to chip select up: the
  // transfers up to one with cs_change set, or to the end of the message.
  std::size_t first = 0;
  std::uint64_t in_message = 0;
  std::vector<std::uint8_t> in, out;
  for (std::size_t i = 0; i < n; ++i) {
    if (xfers[i].cs_change == 0 && i + 1 < n) continue;
    in.clear();
    for (std::size_t k = first; k <= i; ++k) {
      const auto* tx = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(xfers[k].tx_buf));
      if (tx) in.insert(in.end(), tx, tx + xfers[k].len);
      else in.insert(in.end(), xfers[k].len, 0);
    }
    out.assign(in.size(), 0);
    if (!in.empty()) {
      ++c.transactions;
      ++in_message;
      // A chip clocked in another mode, or not there, reads as zeros.
      if (!s.silent && (s.mode & (SPI_CPHA | SPI_CPOL)) == 0) {
        if (!w.radios[s.index].transfer(in, out)) {
          ++c.refused;
          std::fill(out.begin(), out.end(), 0);
        }
      }
      if (live(kMisoFF)) std::fill(out.begin(), out.end(), 0xFF);
      if (live(kMiso00)) std::fill(out.begin(), out.end(), 0);
    }
    std::size_t at = 0;
    for (std::size_t k = first; k <= i; ++k) {
      auto* rx = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(xfers[k].rx_buf));
      if (rx) std::memcpy(rx, out.data() + at, xfers[k].len);
      at += xfers[k].len;
    }
    first = i + 1;
  }
  c.largest = std::max<std::uint64_t>(c.largest, in_message);
  w.edges();
  w.sync();
  return static_cast<int>(total);
}

int spi_ioctl(World& w, Served& s, unsigned long request, void* arg) {
  if (_IOC_TYPE(request) != SPI_IOC_MAGIC) return fail(ENOTTY);
  if (_IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE) return spi_message(w, s, request, arg);
  switch (request) {
    case SPI_IOC_RD_MODE: *static_cast<std::uint8_t*>(arg) = s.mode; return 0;
    case SPI_IOC_WR_MODE: s.mode = *static_cast<const std::uint8_t*>(arg); return 0;
    case SPI_IOC_RD_MODE32: *static_cast<std::uint32_t*>(arg) = s.mode; return 0;
    case SPI_IOC_WR_MODE32: {
      const std::uint32_t mode = *static_cast<const std::uint32_t*>(arg);
      if (mode > 0xFF) return fail(EINVAL);
      s.mode = static_cast<std::uint8_t>(mode);
      return 0;
    }
    case SPI_IOC_RD_LSB_FIRST: *static_cast<std::uint8_t*>(arg) = 0; return 0;
    case SPI_IOC_WR_LSB_FIRST: return *static_cast<const std::uint8_t*>(arg) ? fail(EINVAL) : 0;
    case SPI_IOC_RD_BITS_PER_WORD: *static_cast<std::uint8_t*>(arg) = s.bits; return 0;
    case SPI_IOC_WR_BITS_PER_WORD: {
      const std::uint8_t bits = *static_cast<const std::uint8_t*>(arg);
      if (bits != 0 && bits != 8) return fail(EINVAL);
      s.bits = 8;
      return 0;
    }
    case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<std::uint32_t*>(arg) = s.speed_hz; return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ: {
      const std::uint32_t speed = *static_cast<const std::uint32_t*>(arg);
      if (speed == 0) return fail(EINVAL);
      // Reads back as written: only the transfers are clocked at the controller's limit.
      s.speed_hz = speed;
      return 0;
    }
    default: return fail(ENOTTY);
  }
}

bool held_by_other(std::uint32_t offset) {
  return fault("busy") && (offset == kCeLines[0] || offset == kCeLines[1]);
}

void fill_info(World& w, std::uint32_t offset, gpio_v2_line_info& info) {
  const Line& line = w.lines[offset];
  std::memset(&info, 0, sizeof info);
  std::memcpy(info.name, line.name.data(), std::min(line.name.size(), sizeof info.name - 1));
  info.offset = offset;
  const char* consumer = line.requested ? "vantri" : held_by_other(offset) ? kForeignConsumer : nullptr;
  if (consumer) std::memcpy(info.consumer, consumer, std::strlen(consumer));
  info.flags = line.requested ? (line.flags | GPIO_V2_LINE_FLAG_USED)
                              : std::uint64_t{line.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT};
  if (!line.requested && consumer) info.flags |= GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_OUTPUT;
}

template <class T, std::size_t N>
bool zero(const T (&padding)[N]) {
  return std::all_of(std::begin(padding), std::end(padding), [](T v) { return v == 0; });
}

constexpr std::uint64_t kKnownFlags = (GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE << 1) - 1 - GPIO_V2_LINE_FLAG_USED;

// The kernel's checks of a line configuration's flags.
bool valid_flags(std::uint64_t flags) {
  if ((flags & ~kKnownFlags) != 0) return false;
  const bool input = flags & GPIO_V2_LINE_FLAG_INPUT;
  const bool output = flags & GPIO_V2_LINE_FLAG_OUTPUT;
  if (input && output) return false;
  if ((flags & (GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING)) && !input) return false;
  if ((flags & (GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE)) && !output) return false;
  const std::uint64_t bias = flags & (GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                      GPIO_V2_LINE_FLAG_BIAS_DISABLED);
  if (bias & (bias - 1)) return false;
  return (input || output) || bias == 0;
}

int chip_request(World& w, gpio_v2_line_request& req) {
  if (req.num_lines != 1) return fail(req.num_lines == 0 || req.num_lines > GPIO_V2_LINES_MAX ? EINVAL : ENOTSUP);
  if (!zero(req.padding) || !zero(req.config.padding) || req.config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) {
    return fail(EINVAL);
  }
  const std::uint32_t offset = req.offsets[0];
  if (offset >= kLineCount) return fail(EINVAL);
  std::uint64_t flags = req.config.flags;
  bool initial = false;
  for (std::uint32_t i = 0; i < req.config.num_attrs; ++i) {
    const auto& a = req.config.attrs[i];
    if ((a.mask & 1) == 0) continue;
    if (a.attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS) flags = a.attr.flags;
    else if (a.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES) initial = a.attr.values & 1;
    else if (a.attr.id != GPIO_V2_LINE_ATTR_ID_DEBOUNCE) return fail(EINVAL);
  }
  if (!valid_flags(flags)) return fail(EINVAL);
  Line& line = w.lines[offset];
  if (line.requested || held_by_other(offset)) return fail(EBUSY);
  Served s;
  s.kind = Kind::Line;
  s.index = static_cast<int>(offset);
  const int fd = add_fd(w, s, true);
  if (fd < 0) return -1;
  line.requested = true;
  line.flags = flags;
  line.output = flags & GPIO_V2_LINE_FLAG_OUTPUT;
  line.fd = fd;
  line.events.clear();
  line.seqno = 0;
  if (line.output) {
    line.level = initial;
    if (const int r = w.radio_of_ce(offset); r >= 0) w.radios[r].set_ce(initial);
  }
  req.fd = fd;
  w.sync();
  return 0;
}

int chip_ioctl(World& w, unsigned long request, void* arg) {
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
      auto* info = static_cast<gpiochip_info*>(arg);
      std::memset(info, 0, sizeof *info);
      std::strcpy(info->name, "gpiochip0");
      std::strcpy(info->label, "pinctrl-sim");
      info->lines = kLineCount;
      return 0;
    }
    case GPIO_V2_GET_LINEINFO_IOCTL: {
      auto* info = static_cast<gpio_v2_line_info*>(arg);
      const std::uint32_t offset = info->offset;
      if (offset >= kLineCount || !zero(info->padding)) return fail(EINVAL);
      fill_info(w, offset, *info);
      return 0;
    }
    case GPIO_V2_GET_LINE_IOCTL: return chip_request(w, *static_cast<gpio_v2_line_request*>(arg));
    default: return fail(EINVAL);
  }
}

int line_ioctl(World& w, Served& s, unsigned long request, void* arg) {
  Line& line = w.lines[s.index];
  switch (request) {
    case GPIO_V2_LINE_SET_VALUES_IOCTL: {
      const auto* v = static_cast<const gpio_v2_line_values*>(arg);
      if ((v->mask & 1) == 0) return fail(EINVAL);
      if (!line.output) return fail(EPERM);
      if (live(kUnbound)) return fail(ENODEV);
      if (live_once(kCeEioOnce)) return fail(EIO);
      line.level = v->bits & 1;
      if (const int r = w.radio_of_ce(static_cast<std::uint32_t>(s.index)); r >= 0) w.radios[r].set_ce(line.level);
      w.sync();
      return 0;
    }
    case GPIO_V2_LINE_GET_VALUES_IOCTL: {
      auto* v = static_cast<gpio_v2_line_values*>(arg);
      if ((v->mask & 1) == 0) return fail(EINVAL);
      v->bits = line.level ? 1 : 0;
      return 0;
    }
    default: return fail(EINVAL);
  }
}

ssize_t line_read(int fd, void* buf, std::size_t count) {
  if (count < sizeof(gpio_v2_line_event)) return fail(EINVAL);
  World& w = world();
  for (;;) {
    {
      std::lock_guard lock(w.mutex);
      auto it = w.fds.find(fd);
      if (it == w.fds.end()) return fail(EBADF);
      ++w.count(it->second).read;
      Line& line = w.lines[it->second.index];
      std::size_t n = 0;
      auto* out = static_cast<gpio_v2_line_event*>(buf);
      while (!line.events.empty() && (n + 1) * sizeof(gpio_v2_line_event) <= count) {
        out[n++] = line.events.front();
        line.events.pop_front();
      }
      if (line.events.empty()) {
        std::uint64_t drained;
        [[maybe_unused]] const ssize_t r = REAL(read)(fd, &drained, sizeof drained);
      }
      if (n > 0) return static_cast<ssize_t>(n * sizeof(gpio_v2_line_event));
    }
    // Blocks as the kernel's read does until an edge comes.
    pollfd p{fd, POLLIN, 0};
    REAL(poll)(&p, 1, -1);
  }
}

void count_polls(const pollfd* fds, nfds_t n) {
  bool any = false;
  for (nfds_t i = 0; i < n && !any; ++i) any = served(fds[i].fd);
  if (!any) return;
  World& w = world();
  std::lock_guard lock(w.mutex);
  for (nfds_t i = 0; i < n; ++i) {
    if (auto it = w.fds.find(fds[i].fd); it != w.fds.end()) ++w.count(it->second).poll;
  }
}

bool wants_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The entries /dev lists here that it does not hold: the chip, and the SPI
// devices while they are not faulted missing.
constexpr std::string_view kListed[] = {"gpiochip0", "spidev0.0", "spidev0.1"};
constexpr std::size_t kListedCount = std::size(kListed);

struct Listing {
  std::size_t next = 0;  // of kListed, once /dev's own entries are done
  bool seen[kListedCount] = {};
  dirent entry{};
  dirent64 entry64{};
};
std::mutex g_dirs_mutex;
std::map<DIR*, Listing> g_dirs;

bool listed_now(std::string_view name) { return !name.starts_with("spidev") || !fault("spi-missing"); }

// After /dev's own entries, those served here that /dev does not hold.
template <class Entry>
Entry* listed(DIR* dir, Entry* entry) {
  std::lock_guard lock(g_dirs_mutex);
  auto it = g_dirs.find(dir);
  if (it == g_dirs.end()) return entry;
  Listing& l = it->second;
  if (entry != nullptr) {
    for (std::size_t i = 0; i < kListedCount; ++i) {
      if (kListed[i] == entry->d_name) l.seen[i] = true;
    }
    return entry;
  }
  while (l.next < kListedCount && (l.seen[l.next] || !listed_now(kListed[l.next]))) ++l.next;
  if (l.next == kListedCount) return nullptr;
  const std::string_view name = kListed[l.next++];
  Entry* slot;
  if constexpr (std::is_same_v<Entry, dirent64>) slot = &l.entry64;
  else slot = &l.entry;
  Entry& e = *slot;
  e = Entry{};
  e.d_ino = 1;
  e.d_type = DT_CHR;
  e.d_reclen = sizeof e;
  std::memcpy(e.d_name, name.data(), name.size());
  return &e;
}

}  // namespace

VANTRI_EXPORT int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (wants_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const int fd = serve_open(path, flags);
  return fd == -2 ? REAL(open)(path, flags, mode) : fd;
}

VANTRI_EXPORT int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (wants_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const int fd = serve_open(path, flags);
  return fd == -2 ? REAL(open64)(path, flags, mode) : fd;
}

VANTRI_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (wants_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const int fd = path[0] == '/' || dirfd == AT_FDCWD ? serve_open(path, flags) : -2;
  return fd == -2 ? REAL(openat)(dirfd, path, flags, mode) : fd;
}

VANTRI_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (wants_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const int fd = path[0] == '/' || dirfd == AT_FDCWD ? serve_open(path, flags) : -2;
  return fd == -2 ? REAL(openat64)(dirfd, path, flags, mode) : fd;
}

VANTRI_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!served(fd)) return REAL(ioctl)(fd, request, arg);
  World& w = world();
  std::lock_guard lock(w.mutex);
  auto it = w.fds.find(fd);
  if (it == w.fds.end()) return REAL(ioctl)(fd, request, arg);
  Served& s = it->second;
  ++w.count(s).ioctl;
  w.sync();
  if (live(kEintr)) return fail(EINTR);
  switch (s.kind) {
    case Kind::Spi: return spi_ioctl(w, s, request, arg);
    case Kind::Chip: return chip_ioctl(w, request, arg);
    case Kind::Line: return line_ioctl(w, s, request, arg);
    default: return fail(EINVAL);
  }
}

VANTRI_EXPORT ssize_t read(int fd, void* buf, std::size_t count) {
  if (!served(fd)) return REAL(read)(fd, buf, count);
  Kind kind;
  {
    World& w = world();
    std::lock_guard lock(w.mutex);
    auto it = w.fds.find(fd);
    if (it == w.fds.end()) return REAL(read)(fd, buf, count);
    kind = it->second.kind;
    if (kind != Kind::Line) {
      ++w.count(it->second).read;
      // spidev reads half-duplex bytes; the transport never does, and a
      // chip's descriptor reads line-info events, which are not served.
      return fail(kind == Kind::Spi ? EINVAL : EAGAIN);
    }
  }
  return line_read(fd, buf, count);
}

VANTRI_EXPORT int close(int fd) {
  if (served(fd)) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    if (auto it = w.fds.find(fd); it != w.fds.end()) {
      ++w.count(it->second).close;
      if (it->second.kind == Kind::Line) {
        Line& line = w.lines[it->second.index];
        line.requested = false;
        line.fd = -1;
        line.events.clear();
        // A released output stays an output at its last level, as the kernel leaves it.
      }
      w.fds.erase(it);
      g_served[fd].store(false, std::memory_order_release);
    }
  }
  return REAL(close)(fd);
}

// glibc declares the descriptors write-only, which they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
VANTRI_EXPORT int poll(pollfd* fds, nfds_t n, int timeout) {
  count_polls(fds, n);
  return REAL(poll)(fds, n, timeout);
}

VANTRI_EXPORT int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  count_polls(fds, n);
  return REAL(ppoll)(fds, n, timeout, mask);
}

VANTRI_EXPORT DIR* opendir(const char* path) {
  DIR* dir = REAL(opendir)(path);
  if (dir != nullptr && (std::string_view(path) == "/dev" || std::string_view(path) == "/dev/")) {
    std::lock_guard lock(g_dirs_mutex);
    g_dirs[dir] = Listing{};
  }
  return dir;
}

VANTRI_EXPORT dirent* readdir(DIR* dir) { return listed(dir, REAL(readdir)(dir)); }

VANTRI_EXPORT dirent64* readdir64(DIR* dir) { return listed(dir, REAL(readdir64)(dir)); }

VANTRI_EXPORT int closedir(DIR* dir) {
  {
    std::lock_guard lock(g_dirs_mutex);
    g_dirs.erase(dir);
  }
  return REAL(closedir)(dir);
}
