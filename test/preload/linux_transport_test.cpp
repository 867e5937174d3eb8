// The Linux transport against the devices that libvantri_sim_devices serves
// (run with it preloaded; ctest does so). Every case runs in its own process.
#include "radio/driver/linux/descriptor.hpp"
#include "radio/driver/linux/linux_transport.hpp"
#include "radio/driver/linux/scheduler.hpp"
#include "radio/driver/linux/waiter.hpp"
#include "radio/register_map.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace lx = vantri_node::radio::linux;
namespace cmd = vantri_node::radio::registers::command;
using vantri_node::radio::driver::Transaction;
using vantri_node::radio::driver::Wait;
using vantri_node::radio::registers::address_of;
using vantri_node::radio::registers::Register;
using Bytes = std::vector<std::uint8_t>;

lx::LinuxOptions radio_a(bool irq = true) {
  lx::LinuxOptions o;
  o.spi = "/dev/spidev0.0";
  o.ce.name = "GPIO25";
  if (irq) o.irq = lx::LineId{"GPIO24", "", 0};
  return o;
}

lx::LinuxOptions radio_b() {
  lx::LinuxOptions o;
  o.spi = "/dev/spidev0.1";
  o.ce = lx::LineId{"", "/dev/gpiochip0", 26};
  o.irq = lx::LineId{"GPIO23", "", 0};
  return o;
}

std::unique_ptr<lx::LinuxTransport> open_ok(const lx::LinuxOptions& o) {
  auto t = lx::LinuxTransport::open(o);
  EXPECT_TRUE(t) << (t ? "" : t.refusal().reason);
  return t ? std::move(*t) : nullptr;
}

Bytes spi(lx::LinuxTransport& t, Bytes in) {
  Bytes out(in.size(), 0xEE);
  const Transaction x{in, out};
  const auto done = t.transfer({&x, 1});
  EXPECT_TRUE(done) << (done ? "" : done.refusal().reason);
  return out;
}

void write_reg(lx::LinuxTransport& t, Register r, Bytes value) {
  value.insert(value.begin(), static_cast<std::uint8_t>(cmd::W_REGISTER | address_of(r)));
  spi(t, value);
}

std::uint8_t read_reg(lx::LinuxTransport& t, Register r) {
  return spi(t, {static_cast<std::uint8_t>(cmd::R_REGISTER | address_of(r)), cmd::NOP})[1];
}

// The counter `field` of `device` in the library's counts.
std::uint64_t count(const std::string& device, const std::string& field) {
  const int fd = ::open("/dev/vantri-sim-counts", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::string text(1 << 14, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t at = text.find("\"" + device + "\":{");
  if (at == std::string::npos) return 0;
  const std::size_t key = text.find("\"" + field + "\":", at);
  return std::strtoull(text.c_str() + key + field.size() + 3, nullptr, 10);
}

struct Flag {
  std::atomic<int> reports{0};
  std::atomic<std::uint64_t> last{0};
  static std::optional<vantri_node::radio::driver::Wait> ready(void* self, std::uint64_t wait) noexcept {
    static_cast<Flag*>(self)->last = wait;
    static_cast<Flag*>(self)->reports.fetch_add(1);
    return std::nullopt;
  }
  bool wait_for(int n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (reports.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  }
};

TEST(LinuxTransport, ReadsTheChipAndBatchesTransactionsIntoOneMessage) {
  auto t = open_ok(radio_a());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->has_irq());
  EXPECT_EQ(read_reg(*t, Register::CONFIG), 0x08);  // the chip's reset value
  const std::uint64_t before = count("/dev/spidev0.0", "messages");
  const Bytes w{static_cast<std::uint8_t>(cmd::W_REGISTER | address_of(Register::RF_CH)), 28};
  const Bytes r{address_of(Register::RF_CH), cmd::NOP};
  Bytes r_out(2), nop_out(1);
  const Bytes nop{cmd::NOP};
  const Transaction batch[] = {{w, {}}, {r, r_out}, {nop, nop_out}};
  ASSERT_TRUE(t->transfer(batch));
  EXPECT_EQ(count("/dev/spidev0.0", "messages") - before, 1u);
  EXPECT_EQ(count("/dev/spidev0.0", "transactions"), 4u);  // chip select rose between each
  EXPECT_EQ(r_out[1], 28);
  EXPECT_EQ(nop_out[0], 0x0E);  // STATUS at reset
}

TEST(LinuxTransport, SplitsMessagesAtTheDeviceBuffer) {
  ::setenv("VANTRI_SIM_SPI_BUFSIZ", "64", 1);
  auto t = open_ok(radio_a(false));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->spi().buffer_size(), 64u);
  const Bytes tx(20, cmd::NOP);
  std::vector<Bytes> rx(5, Bytes(20));
  std::vector<Transaction> batch;
  for (auto& b : rx) batch.push_back({tx, b});
  ASSERT_TRUE(t->transfer(batch));
  // Each transfer counts as 128 bytes, the most a kernel rounds one up to: one a message.
  EXPECT_EQ(count("/dev/spidev0.0", "messages"), 5u);
  EXPECT_EQ(count("/dev/spidev0.0", "transactions"), 5u);
  const Bytes big(65, cmd::NOP);
  const Transaction too_big{big, {}};
  const auto refused = t->transfer({&too_big, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.refusal().reason, "an SPI transaction of 65 bytes exceeds the buffer of /dev/spidev0.0 (64 bytes)");

  // At the default buffer a whole exchange of small transactions is one message.
  t.reset();
  ::setenv("VANTRI_SIM_SPI_BUFSIZ", "4096", 1);
  auto d = open_ok(radio_a(false));
  ASSERT_TRUE(d);
  std::vector<Bytes> rx32(32, Bytes(20));
  std::vector<Transaction> batch32;
  for (auto& b : rx32) batch32.push_back({tx, b});
  const std::uint64_t before = count("/dev/spidev0.0", "messages");
  ASSERT_TRUE(d->transfer(batch32));
  EXPECT_EQ(count("/dev/spidev0.0", "messages") - before, 1u);
}

TEST(LinuxTransport, CarriesAnAckedPacketBetweenTwoRadiosAndWakesOnTheIrqEdge) {
  auto a = open_ok(radio_a());
  auto b = open_ok(radio_b());
  ASSERT_TRUE(a && b);
  write_reg(*b, Register::RX_PW_P0, {4});
  write_reg(*b, Register::CONFIG, {0x0B});  // PWR_UP, EN_CRC, PRIM_RX
  write_reg(*a, Register::CONFIG, {0x0A});  // PWR_UP, EN_CRC
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(b->set_ce(true));

  Flag flag;
  auto waiter = lx::Waiter::start(a->irq_fd(), &Flag::ready, &flag);
  ASSERT_TRUE(waiter);
  spi(*a, {cmd::W_TX_PAYLOAD, 1, 2, 3, 4});
  const std::uint64_t polls = count("GPIO24", "poll");
  ASSERT_TRUE(a->set_ce(true));
  (*waiter)->arm(Wait{a->now() + 2'000'000, true});
  ASSERT_TRUE(flag.wait_for(1, std::chrono::seconds(5)));
  EXPECT_EQ(spi(*a, {cmd::NOP})[0] & 0x20, 0x20);  // TX_DS: acked
  EXPECT_GE(count("GPIO24", "poll") - polls, 1u);
  EXPECT_EQ(count("GPIO24", "read"), 1u);  // the edge, read once

  pollfd p{b->irq_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);  // the receiver's IRQ fell too
  gpio_v2_line_event events[4];
  ASSERT_EQ(::read(b->irq_fd(), events, sizeof events), static_cast<ssize_t>(sizeof(gpio_v2_line_event)));
  EXPECT_EQ(events[0].id, static_cast<std::uint32_t>(GPIO_V2_LINE_EVENT_FALLING_EDGE));
  EXPECT_EQ(events[0].offset, 23u);
  EXPECT_EQ(spi(*b, {cmd::R_RX_PAYLOAD, 0, 0, 0, 0}), (Bytes{0x40, 1, 2, 3, 4}));
}

TEST(LinuxTransport, SettingCeToItsLevelCostsNoSystemCall) {
  auto t = open_ok(radio_a(false));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->set_ce(false));
  EXPECT_EQ(count("GPIO25", "ioctl"), 0u);
  ASSERT_TRUE(t->set_ce(true));
  ASSERT_TRUE(t->set_ce(true));
  EXPECT_EQ(count("GPIO25", "ioctl"), 1u);
}

TEST(LinuxTransport, ClosingReleasesEveryDescriptor) {
  {
    auto t = open_ok(radio_a());
    ASSERT_TRUE(t);
  }
  auto again = open_ok(radio_a());  // the lines are free again
  ASSERT_TRUE(again);
  again.reset();
  for (const char* device : {"/dev/spidev0.0", "/dev/gpiochip0", "GPIO25", "GPIO24"}) {
    EXPECT_EQ(count(device, "open"), count(device, "close")) << device;
  }
}

struct OpenFailure {
  const char* faults;
  lx::LinuxOptions options;
  const char* code;
  std::string message;
};

TEST(LinuxTransport, RefusesWhatAUserCanFixWithTheirCodesAndMessages) {
  lx::LinuxOptions missing_line = radio_a();
  missing_line.ce.name = "GPIO99";
  lx::LinuxOptions out_of_range = radio_a();
  out_of_range.ce = lx::LineId{"", "/dev/gpiochip0", 60};
  const OpenFailure cases[] = {
      {"spi-missing", radio_a(), "ENOENT",
       "/dev/spidev0.0 not found: enable SPI (raspi-config, Interface Options, SPI; or dtparam=spi=on in "
       "config.txt) and check the bus and chip-select numbers"},
      {"spi-denied", radio_a(), "EACCES",
       "permission denied opening /dev/spidev0.0: it opens for root and the group spi (sudo usermod -aG spi "
       "$USER, then log in again)"},
      {"gpio-denied", radio_a(), "EACCES",
       "permission denied opening /dev/gpiochip0: it opens for root and the group gpio (sudo usermod -aG gpio "
       "$USER, then log in again)"},
      {"", missing_line, "ENOENT",
       "GPIO line GPIO99 not found on /dev/gpiochip0 (give a name the kernel reports for a line, or { chip, line })"},
      {"", out_of_range, "EINVAL", "line 60 is out of range: /dev/gpiochip0 has 54 lines"},
      {"busy", radio_a(), "EBUSY",
       "GPIO25 (/dev/gpiochip0 line 25) is already in use by other-app: free it or choose another line"},
  };
  for (const OpenFailure& c : cases) {
    ::setenv("VANTRI_SIM_FAULTS", c.faults, 1);
    auto t = lx::LinuxTransport::open(c.options);
    ASSERT_FALSE(t) << c.faults;
    EXPECT_EQ(t.refusal().code, c.code) << c.faults;
    EXPECT_EQ(t.refusal().reason, c.message) << c.faults;
  }
  ::unsetenv("VANTRI_SIM_FAULTS");
  for (const char* device : {"/dev/spidev0.0", "/dev/gpiochip0"}) {
    EXPECT_EQ(count(device, "open"), count(device, "close")) << device;  // a failed open keeps nothing
  }
  auto held = open_ok(radio_a());
  auto second = lx::LinuxTransport::open(radio_a());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.refusal().reason, "GPIO25 (/dev/gpiochip0 line 25) is already in use by vantri: free it or choose another line");
}

TEST(LinuxTransport, WaiterReportsADeadlineAndStopsWithoutReporting) {
  auto t = open_ok(radio_a());
  ASSERT_TRUE(t);
  Flag flag;
  {
    auto waiter = lx::Waiter::start(t->irq_fd(), &Flag::ready, &flag);
    ASSERT_TRUE(waiter);
    const std::uint64_t start = t->now();
    (*waiter)->arm(Wait{start + 3000, false});
    ASSERT_TRUE(flag.wait_for(1, std::chrono::seconds(5)));
    EXPECT_GE(t->now(), start + 3000);
    // A far wait replaced by a near one reports once, for the near one.
    (*waiter)->arm(Wait{t->now() + 60'000'000, true});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint64_t rearmed = t->now();
    EXPECT_EQ((*waiter)->arm(Wait{rearmed + 3000, false}), 3u);
    ASSERT_TRUE(flag.wait_for(2, std::chrono::seconds(5)));
    EXPECT_EQ(flag.last.load(), 3u);  // the replaced wait never reports
    EXPECT_GE(t->now(), rearmed + 3000);
    // An IRQ wait with no edge coming and a far deadline: ended by the destructor.
    (*waiter)->arm(Wait{t->now() + 60'000'000, true});
  }
  EXPECT_EQ(flag.reports.load(), 2);
}

// What the scheduler tells its caller: the waits handed to the waiter thread
// and their ends.
struct Reports final : lx::Scheduler::Listener {
  std::atomic<int> armed_count{0};
  std::atomic<int> over_count{0};
  std::atomic<int> packets_news{0};
  void armed() noexcept override { armed_count.fetch_add(1); }
  void over(std::uint64_t wait) noexcept override {
    over_count.fetch_add(1);
    if (wait == lx::Scheduler::kPackets) packets_news.fetch_add(1);
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Runs the scheduler's current operation to its end as the script does,
// resuming it after each report; the calls of `run` it took.
int run_to_end(lx::Scheduler& s, Reports& r) {
  for (int calls = 1;; ++calls) {
    const int seen = r.over_count.load();
    auto ran = s.run();
    EXPECT_TRUE(ran) << (ran ? "" : ran.refusal().reason);
    if (!ran || !*ran) return calls;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (r.over_count.load() == seen) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the waiter thread never reported";
        return calls;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

// A send whose ACK comes at once ends on the calling thread (unless the
// machine is too slow for the budget); a stream that retransmits for longer
// than the budget goes to the waiter thread, which runs it through every
// retransmit to its end and reports once.
TEST(LinuxScheduler, EndsASendWhereItStartsAndAStreamOnTheWaiterThreadWithOneReport) {
  auto b = open_ok(radio_b());
  ASSERT_TRUE(b);
  // The driver's defaults at 2 Mbps, as the chip's reset values leave the rest.
  write_reg(*b, Register::RX_PW_P0, {32});
  write_reg(*b, Register::RF_CH, {76});
  write_reg(*b, Register::CONFIG, {0x0F});  // PWR_UP, EN_CRC, CRCO (16 bits), PRIM_RX
  Reports reports;
  auto scheduler = lx::Scheduler::start(open_ok(radio_a()), reports);
  ASSERT_TRUE(scheduler);
  lx::Scheduler& s = **scheduler;
  vantri_node::radio::registers::Settings settings;
  settings.pipe_enabled[0] = true;  // the ACKs come on pipe 0
  settings.data_rate = vantri_node::radio::DataRate::Mbps2;
  ASSERT_TRUE(s.driver().begin(settings));
  run_to_end(s, reports);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::array<std::uint8_t, 32> bytes{1, 2, 3};

  // Acked: the receiver listens; the send ends in the call that starts it.
  ASSERT_TRUE(b->set_ce(true));
  int reported = reports.over_count.load();
  ASSERT_TRUE(s.driver().send(bytes, {.count_retransmits = true}));
  int runs = run_to_end(s, reports);
  EXPECT_LE(runs, 2);
  EXPECT_EQ(reports.over_count.load() - reported, runs - 1);
  EXPECT_TRUE(s.driver().send_result().acked);
  EXPECT_EQ(s.driver().send_result().retransmits, std::optional<std::uint8_t>(0));

  // Lost: 15 retransmits 1.5 ms apart, each a wait, and one report.
  ASSERT_TRUE(b->set_ce(false));
  reported = reports.over_count.load();
  auto payload = vantri_node::radio::driver::Payload::of(bytes);
  ASSERT_TRUE(payload);
  ASSERT_TRUE(s.driver().send_many({*payload}));
  s.stream_next();
  runs = run_to_end(s, reports);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(reports.over_count.load() - reported, 1);
  EXPECT_EQ(s.driver().stream_result().lost, 1u);
  EXPECT_EQ(s.driver().stream_result().acked, 0u);
}

// A listener whose caller is away: the waiter thread takes each packet as it
// comes, so the chip acks every one of a stream far longer than its RX FIFO;
// the caller hears of them once, and again only after it has looked.
TEST(LinuxScheduler, AListenersWaiterThreadTakesEveryPacketAndTellsTheCallerOnce) {
  Reports ra, rb;
  auto sa = lx::Scheduler::start(open_ok(radio_a()), ra);
  auto sb = lx::Scheduler::start(open_ok(radio_b()), rb);
  ASSERT_TRUE(sa && sb);
  lx::Scheduler& a = **sa;
  lx::Scheduler& b = **sb;
  vantri_node::radio::registers::Settings settings;
  settings.pipe_enabled[0] = true;
  settings.data_rate = vantri_node::radio::DataRate::Mbps2;
  ASSERT_TRUE(a.driver().begin(settings));
  run_to_end(a, ra);
  ASSERT_TRUE(b.driver().begin(settings));
  run_to_end(b, rb);
  ASSERT_TRUE(b.driver().start_listening());
  b.watch(true);
  const int armed = rb.armed_count.load();

  std::vector<vantri_node::radio::driver::Payload> payloads(60);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    payloads[i].bytes[0] = static_cast<std::uint8_t>(i);
    payloads[i].length = 32;
  }
  ASSERT_TRUE(a.driver().send_many(payloads));
  a.stream_next();
  run_to_end(a, ra);
  EXPECT_EQ(a.driver().stream_result().acked, 60u);
  ASSERT_TRUE(eventually([&] { return b.queued() == 60; })) << b.queued() << " queued";
  EXPECT_EQ(rb.packets_news.load(), 1);
  for (std::uint8_t i = 0; i < 60; ++i) {
    const auto p = b.take();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload.bytes[0], i);
  }
  EXPECT_TRUE(b.listening());

  // Woken, the caller finds nothing to look at; its watch goes on as it was.
  EXPECT_TRUE(b.service(true));
  b.watch(true);
  EXPECT_EQ(rb.armed_count.load(), armed);
  payloads.resize(1);
  ASSERT_TRUE(a.driver().send_many(payloads));
  a.stream_next();
  run_to_end(a, ra);
  EXPECT_TRUE(eventually([&] { return rb.packets_news.load() == 2; }));
  EXPECT_TRUE(b.take());
  // Taken back by any other call, the driver is the caller's alone again.
  EXPECT_EQ(b.driver().stats().received, 61u);
}

// The served devices answer as the kernel does: a few of its refusals.
// The permission hint names a group only where the device's mode lets its
// group read and write it; errno names are the system's own, for every errno.
TEST(LinuxTransport, PermissionHintsAndErrnoNames) {
  char path[] = "/tmp/vantri-deviceXXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    mode_t mode;
    const char* message;
  };
  const Case cases[] = {
      {0600, ": no group may open it for reading and writing, only its owner (a udev rule can give it to a group such as spi)"},
      {0640, ": no group may open it for reading and writing, only its owner (a udev rule can give it to a group such as spi)"},
      {0660, ": it opens for root and the group spi (sudo usermod -aG spi $USER, then log in again)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path, c.mode), 0);
    const auto r = lx::open_refusal(EACCES, path, "spi");
    EXPECT_EQ(r.code, "EACCES");
    EXPECT_EQ(r.reason, std::string("permission denied opening ") + path + c.message);
  }
  ::unlink(path);
  EXPECT_EQ(lx::errno_code(EISDIR), "EISDIR");
  EXPECT_EQ(lx::errno_code(ESHUTDOWN), "ESHUTDOWN");
  EXPECT_EQ(lx::errno_code(EOPNOTSUPP), "ENOTSUP");
  EXPECT_EQ(lx::errno_code(4095), "errno 4095");
}

TEST(SimDevices, RejectWhatTheKernelRejects) {
  const int chip = ::open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
  ASSERT_GE(chip, 0);
  gpio_v2_line_request both{};
  both.offsets[0] = 24;
  both.num_lines = 1;
  both.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
  gpio_v2_line_request edge_output = both;
  edge_output.config.flags = GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  gpio_v2_line_request input = both;
  input.config.flags = GPIO_V2_LINE_FLAG_INPUT;
  struct Case {
    const char* what;
    int fd;
    unsigned long request;
    void* arg;
    int error;
  };
  const Case requests[] = {
      {"input and output", chip, GPIO_V2_GET_LINE_IOCTL, &both, EINVAL},
      {"edges on an output", chip, GPIO_V2_GET_LINE_IOCTL, &edge_output, EINVAL},
  };
  for (const Case& c : requests) {
    errno = 0;
    EXPECT_EQ(::ioctl(c.fd, c.request, c.arg), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  ASSERT_EQ(::ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &input), 0);
  gpio_v2_line_values high{1, 1};
  gpio_v2_line_values none{1, 0};
  const int spidev = ::open("/dev/spidev0.0", O_RDWR | O_CLOEXEC);
  ASSERT_GE(spidev, 0);
  std::uint8_t tx[8] = {cmd::NOP};
  spi_ioc_transfer big{};
  big.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  big.len = 5000;
  const Case after[] = {
      {"setting an input", input.fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &high, EPERM},
      {"an empty mask", input.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &none, EINVAL},
      {"the line again", chip, GPIO_V2_GET_LINE_IOCTL, &input, EBUSY},
      {"a message beyond bufsiz", spidev, SPI_IOC_MESSAGE(1), &big, EMSGSIZE},
      {"a GPIO request on spidev", spidev, GPIO_GET_CHIPINFO_IOCTL, &high, ENOTTY},
  };
  for (const Case& c : after) {
    errno = 0;
    EXPECT_EQ(::ioctl(c.fd, c.request, c.arg), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  gpio_v2_line_event e;
  EXPECT_EQ(::read(input.fd, &e, sizeof e - 1), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(input.fd);
  ::close(spidev);
  ::close(chip);
}

}  // namespace
