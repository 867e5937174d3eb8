// The transceiver's driver: power-up, configuration with read-back, sending
// with auto-ack and retransmits, streams that keep the TX FIFO full, listening,
// ACK payloads, a channel survey and the frames of a beacon round.
//
// Each operation is a coroutine over a `Transport`: it runs until it has to
// wait, then hands the host a `Wait` and is resumed by `step()`. The driver
// never sleeps and never reads a clock but the transport's, so the same code
// runs against the virtual chip (whose host moves virtual time) and against a
// real one (whose host waits in its event loop).
//
// Timing kept, from the chip's documentation: CE is low whenever a
// configuration register is written (standby-I or power-down); after PWR_UP
// the driver waits the start-up time before the chip is used; CE stays high
// from a payload write until its packet ends, beyond the 10 µs a transmission
// needs; RPD is read only after the RX settling time and a dwell; SPI waits
// at least 4 µs after CE rises.
#pragma once

#include "common/outcome.hpp"
#include "radio/registers.hpp"
#include "radio/driver/transport.hpp"

#include <array>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <span>
#include <vector>

namespace vantri_node::radio::driver {

namespace timing {
// Power-down to standby: the longest start-up the documentation gives
// (4.5 ms, with a crystal of high inductance), rounded up.
inline constexpr std::uint64_t kPowerUp = 5000;
// Standby to TX or RX mode.
inline constexpr std::uint64_t kSettle = 130;
// From CE rising to the next chip select.
inline constexpr std::uint64_t kCeToCsn = 4;
// STATUS is polled this often where no IRQ line tells.
inline constexpr std::uint64_t kPoll = 100;
}  // namespace timing

// Up to one FIFO entry of bytes, kept inline.
struct Payload {
  std::array<std::uint8_t, registers::kMaxPayload> bytes{};
  std::uint8_t length = 0;

  std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), length}; }
  // Refuses 0 or more than 32 bytes, naming `what`.
  static Outcome<Payload> of(std::span<const std::uint8_t> bytes, const char* what = "payload");
};

struct Received {
  std::uint8_t pipe = 0;
  Payload payload;
  // When the driver took it from the chip, on the transport's clock.
  std::uint64_t time = 0;
};

struct SendResult {
  bool acked = false;
  // Empty when the count was not asked for and the packet was acked.
  std::optional<std::uint8_t> retransmits;
  std::optional<Payload> ack_payload;
};

// A send's result and a received packet as the binding hands them over:
// one number, the bytes (an ACK payload, a packet's payload) at the start of
// a scratch, a packet's time as a double after them, and after that a byte
// that says whether any virtual host has news for the script.
namespace packed {
inline constexpr std::uint32_t kAcked = 1u << 0;
inline constexpr std::uint32_t kRetransmitsKnown = 1u << 1;
inline constexpr unsigned kRetransmitsShift = 2;
inline constexpr std::uint32_t kRetransmitsMask = 0x0F;
inline constexpr std::uint32_t kPipeMask = 0x07;
inline constexpr unsigned kLengthShift = 8;
inline constexpr std::uint32_t kLengthMask = 0x3F;
// No packet.
inline constexpr std::int32_t kNone = -1;
inline constexpr std::size_t kTimeAt = registers::kMaxPayload;
inline constexpr std::size_t kNewsAt = kTimeAt + sizeof(double);
inline constexpr std::size_t kScratchSize = kNewsAt + 1;
static_assert(registers::kMaxPayload <= kLengthMask && 15 <= kRetransmitsMask);
static_assert(kRetransmitsMask << kRetransmitsShift < 1u << kLengthShift && kPipeMask < 1u << kLengthShift);
static_assert(kTimeAt % alignof(double) == 0);
}  // namespace packed

struct StreamResult {
  std::uint32_t sent = 0;
  std::uint32_t acked = 0;
  std::uint32_t lost = 0;
};

struct ChannelHits {
  std::uint8_t channel = 0;
  std::uint32_t hits = 0;
};

struct Stats {
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::uint64_t lost = 0;
  std::uint64_t retransmits = 0;
  std::uint64_t received = 0;
  std::uint64_t oversized = 0;
  std::uint64_t crc_errors = 0;
};

struct SendOptions {
  bool no_ack = false;
  // Reading OBSERVE_TX costs one SPI transaction on an acked packet.
  bool count_retransmits = true;
};

// One frame of a beacon round: where and what.
struct ChannelFrame {
  std::uint8_t rf_channel = 0;
  Payload frame;
};

// What `step()` says: the operation is over, or the host waits and resumes.
struct Step {
  bool done = false;
  Wait wait;
};

// A coroutine that is one of the driver's operations. Suspends on a `Wait`,
// ends with an Outcome.
class Operation {
 public:
  struct promise_type {
    Wait wait;
    std::optional<Refusal> failure;

    // Frames come from a small per-thread cache: a radio runs one operation
    // at a time, and most of them are sends of one size.
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

    Operation get_return_object() noexcept {
      return Operation(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Outcome<void> outcome) {
      if (!outcome) failure = std::move(outcome).refusal();
    }
    // Only allocation throws in an operation; the host decides what that means.
    void unhandled_exception() { throw; }
    std::suspend_always await_transform(Wait w) noexcept {
      wait = w;
      return {};
    }
  };

  Operation() = default;
  Operation(Operation&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Operation& operator=(Operation&& other) noexcept;
  ~Operation();

  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
  bool done() const noexcept { return !handle_ || handle_.done(); }
  void resume() { handle_.resume(); }
  const Wait& wait() const noexcept { return handle_.promise().wait; }
  std::optional<Refusal> take_failure() noexcept { return std::move(handle_.promise().failure); }

 private:
  explicit Operation(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

class Driver {
 public:
  explicit Driver(Transport& transport) noexcept : t_(transport) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starting an operation: refused (changing nothing) when another runs, the
  // radio is not begun, listening, or the input is bad. The operation then
  // runs through `step()`.
  Outcome<void> begin(const registers::Settings& settings);
  Outcome<void> configure(const registers::Settings& settings);
  Outcome<void> send(std::span<const std::uint8_t> payload, SendOptions options = {});
  Outcome<void> send_many(std::vector<Payload> payloads);
  Outcome<void> scan(std::vector<std::uint8_t> channels, std::uint32_t dwell, std::uint32_t passes);
  // Sends each frame once on its RF channel, without ACK (a beacon round).
  Outcome<void> send_frames(std::vector<ChannelFrame> frames);
  Outcome<void> power_down();

  // Runs the current operation until it waits or ends. `done` with a
  // refusal when it failed; the failure is the operation's last word.
  Outcome<Step> step();
  bool busy() const noexcept { return static_cast<bool>(op_) && !op_.done(); }

  // Immediate: CE and a few SPI transactions, no waiting. What the RX FIFO
  // holds stays there when listening stops: the host serves it first when
  // its IRQ line says there is something.
  Outcome<void> start_listening();
  Outcome<void> stop_listening();
  // While listening the payload goes to the chip at once; before, it waits in
  // the driver and goes when listening starts, so that no send takes it for
  // its own packet.
  Outcome<void> set_ack_payload(std::uint8_t pipe, std::span<const std::uint8_t> bytes);
  // Moves what the RX FIFO holds into the driver's queue and clears the
  // flags; for a host whose IRQ line went active or whose poll came. On a
  // failure listening stops (CE low), and the failure is also kept for
  // `take_listen_failure` (a host that serves listeners behind the script's
  // back reports it from there).
  Outcome<void> service();
  // The same, for a host that looks without an edge or a poll telling it to
  // (a script's read): STATUS comes first, and first again at the next look,
  // since the edge of what this one takes may still come.
  Outcome<void> service_unprompted();
  std::optional<Refusal> take_listen_failure() noexcept { return std::exchange(listen_failure_, std::nullopt); }
  // Stops the running operation (nothing when none runs) and leaves the chip
  // as a failed one would: CE low, its payloads flushed, its flags cleared,
  // CONFIG and RF_CH as configured.
  Outcome<void> abort();
  std::optional<Received> read();
  std::size_t queued() const noexcept { return queue_.size(); }
  // Every register as the chip holds it now, in address order: the address
  // registers RX_ADDR_P0, RX_ADDR_P1 and TX_ADDR as 5 bytes, the others as
  // one; `out` takes kDumpBytes. Refused while an operation runs.
  static constexpr std::size_t kDumpBytes = 38;
  Outcome<void> dump_registers(std::span<std::uint8_t> out);
  // What a closed radio leaves behind: nothing running, CE low, the TX FIFO
  // flushed and the TX flags cleared.
  void halt() noexcept;

  bool begun() const noexcept { return begun_; }
  bool listening() const noexcept { return listening_; }
  bool powered() const noexcept { return powered_; }
  // When the host should look at STATUS again while listening without an IRQ
  // line: 0 when the IRQ line tells.
  std::uint64_t poll_interval() const noexcept;

  const registers::RegisterImages& images() const noexcept { return images_; }
  const Stats& stats() const noexcept { return stats_; }
  void count_crc_error() noexcept { ++stats_.crc_errors; }

  const SendResult& send_result() const noexcept { return send_result_; }
  // Microseconds on the transport's clock.
  std::uint64_t now() const noexcept { return t_.now(); }
  const StreamResult& stream_result() const noexcept { return stream_result_; }
  const std::vector<ChannelHits>& scan_result() const noexcept { return scan_result_; }

 private:
  Outcome<void> ready_to_start(bool needs_power) const;
  Outcome<void> start(Operation op);

  Operation run_begin(registers::Settings settings, bool fresh);
  Operation run_send(Payload payload, SendOptions options);
  Operation run_send_many(std::vector<Payload> payloads);
  Operation run_scan(std::vector<std::uint8_t> channels, std::uint32_t dwell, std::uint32_t passes);
  Operation run_send_frames(std::vector<ChannelFrame> frames);
  Operation run_power_down();

  // CE high, and when it rose: the chip takes no SPI transaction for a few
  // µs after, which a wait that ends at once (an IRQ line stuck active, an
  // edge left from before) must still keep.
  Outcome<void> raise_ce();
  std::uint64_t ce_gap() const noexcept;
  Outcome<std::uint8_t> command(std::uint8_t cmd);
  Outcome<std::uint8_t> write_register(registers::Register reg, std::uint8_t value);
  Outcome<std::uint8_t> read_register(registers::Register reg);
  // W_REGISTER STATUS with the flags to clear: STATUS as it was before.
  Outcome<std::uint8_t> clear_status(std::uint8_t flags);
  // RX_DR and TX_DS cleared, then FIFO_STATUS read: whether an entry waits
  // (one that came during the clear lost its RX_DR to it).
  Outcome<bool> clear_heard();
  Outcome<std::uint8_t> write_payload(const Payload& payload, bool no_ack);
  // The head of the RX FIFO, with the STATUS flags `clear` cleared in the
  // same exchange as the payload read (none for 0).
  struct Taken {
    std::optional<Received> packet;
    bool oversized = false;  // a width above 32: flushed
    bool empty = false;
    // Another entry waits (FIFO_STATUS read after the clear).
    bool more = false;
    // STATUS as the first transaction clocked it out; FF: nothing was read.
    std::uint8_t status = 0;
  };
  Outcome<Taken> take_rx(std::uint8_t clear);
  Outcome<void> take_all();
  // After a failed or stopped operation: see `abort`. Best effort: a step
  // the transport refuses does not stop the others.
  Outcome<void> recover();
  // The width a payload is sent with: its own with a dynamic width, else the
  // configured static width (shorter payloads padded with zeros).
  Outcome<Payload> to_send(std::span<const std::uint8_t> bytes) const;
  // What a STATUS byte that no chip drives says, or nothing.
  std::optional<Refusal> absent(std::uint8_t status) const;
  // How many payloads one load of the TX FIFO takes in a stream.
  std::size_t tx_batch() const noexcept;
  // A stream's payloads and how far the TX FIFO has taken them.
  struct StreamFill {
    std::span<const Payload> payloads;
    std::size_t next = 0;     // the next payload to write
    std::size_t in_fifo = 0;  // how many of ours the TX FIFO holds, as far as known
    std::uint8_t last_status = 0;
  };
  // Writes until the FIFO holds `batch` or is full.
  Outcome<void> fill_tx(StreamFill& fill, std::size_t batch);
  // With CE low: how many entries the TX FIFO holds.
  Outcome<std::size_t> tx_entries_held();
  // After a send's TX_DS or MAX_RT, with CE low: the result, the ACK payload
  // taken and the FIFO and flags left clean.
  Outcome<SendResult> end_send(std::uint8_t status, std::optional<std::uint8_t> observe_tx, SendOptions options);

  // Whether the IRQ line reports `flag` (a STATUS flag field's mask).
  bool irq_reports(std::uint8_t flag) const noexcept;
  // The longest one packet can take to end in TX_DS or MAX_RT, with margin.
  std::uint64_t send_deadline() const noexcept;
  bool dynamic_on(std::uint8_t pipe) const noexcept;
  std::uint8_t rx_width(std::uint8_t pipe) const noexcept;
  std::uint8_t config_byte(bool primary_rx) const noexcept;

  Transport& t_;
  Operation op_;
  registers::RegisterImages images_{};
  bool begun_ = false;
  bool powered_ = false;
  bool listening_ = false;
  std::uint64_t ce_rose_ = 0;
  std::deque<Received> queue_;
  Stats stats_{};
  SendResult send_result_{};
  StreamResult stream_result_{};
  std::vector<ChannelHits> scan_result_;
  std::optional<Refusal> listen_failure_;
  // The last look left entries in the RX FIFO whose RX_DR it cleared: the
  // next look is a poll, as no edge will tell.
  bool backlog_ = false;
  // The next look at a listening chip starts with STATUS (see take_all).
  bool look_first_ = true;
  std::uint64_t served_at_ = 0;
  // A survey or a beacon round has RF_CH, CONFIG or EN_RXADDR away from the
  // configuration.
  bool retuned_ = false;
  // ACK payloads given before listening, written when it starts.
  std::vector<std::pair<std::uint8_t, Payload>> pending_acks_;
};

// The code of an operation that met a chip that does not answer.
inline constexpr char kNoTransceiver[] = "NoTransceiver";

}  // namespace vantri_node::radio::driver
