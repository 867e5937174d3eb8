'use strict';
// vantri/radio: a Radio over a transport. The driver is native: each call
// starts one of its operations and runs it; whenever the operation has to wait
// (a power-up, a CE pulse, the IRQ line), the radio's host does the wait. A
// virtual radio's host moves virtual time at once, so such a wait never reaches
// this file; a real-time host hands it back as `{ until, irq }` and the loop
// below resumes the driver from the event loop.
const { EventEmitter } = require('node:events');
const load = require('./load');
const { RadioConfig, bleConfig } = require('./index');
const { registerImages, configFromRegisters } = require('./registers');
const { radioFrame, parseRadioFrame, channels: advertisingChannels } = require('./advertising');
const { invalidArg, moduleError } = require('./errors');
const { listDevices } = require('./devices');
const { registerDump, DUMP_BYTES } = require('./register-dump');

const native = load.entry('radio');
const kCreate = Symbol('vantri.radio.create');
const ALL_CHANNELS = Object.freeze(Array.from({ length: 126 }, (_, i) => i));
const DEFAULT_SEND = Object.freeze({});
// Where the native side puts a packet's or an ACK payload's bytes; copied out
// at once, so one serves every radio.
const scratch = Buffer.alloc(32);

function copied(length) {
  const bytes = Buffer.allocUnsafe(length);
  scratch.copy(bytes, 0, 0, length);
  return bytes;
}

// bit 0 acked, bit 1 the retransmit count known, bits 2-5 the count, bits
// 8-13 the ACK payload's length, its bytes in the scratch.
function sendResultOf(r) {
  const ackLength = (r >> 8) & 63;
  return { acked: (r & 1) !== 0, retransmits: r & 2 ? (r >> 2) & 15 : null, ackPayload: ackLength ? copied(ackLength) : null };
}

function packetOf(n) {
  return n < 0 ? null : { pipe: n & 7, payload: copied((n >> 8) & 63) };
}

// Virtual radios that listen. Another radio's operation moves their air's time
// and the driver reads their FIFOs as it goes; afterwards the packets go to
// their listeners here.
const served = new Set();
function serveListeners() {
  for (const radio of served) radio._serve();
}

const virtualHost = {
  listen(radio, on) {
    if (on) served.add(radio);
    else served.delete(radio);
  },
  // Virtual waits are done natively: `run` and `idle` never hand one back.
  wait() {
    throw new Error('vantri: a virtual radio waited in script');
  },
};
virtualHost.sleep = virtualHost.wait;

// A radio over Linux spidev and the GPIO character device: its waits are
// done by a native thread, whose end arrives here through the event loop as
// `ready()`. It resumes the operation that waits, or, while the radio
// listens, reads what came and waits again.
function linuxHost() {
  let resume = null;
  let listener = null;
  const host = {
    ready() {
      if (resume) {
        const r = resume;
        resume = null;
        r();
      } else if (listener) {
        listener._heard();
      }
    },
    listen(radio, on) {
      if (on === (listener === radio)) return;
      listener = on ? radio : null;
      radio._watch(on);
    },
    // A time wait and an IRQ wait end alike, in `ready()`.
    wait() {
      return new Promise((resolve) => { resume = resolve; });
    },
  };
  host.sleep = host.wait;
  return host;
}

const LINE_HELP = "a line name such as 'GPIO25', or { chip: '/dev/gpiochip0', line: 25 }";

function lineOf(value, name) {
  if (typeof value === 'string' && value !== '') return { name: value, chip: '', line: 0 };
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    const { chip, line } = value;
    if (typeof chip === 'string' && chip !== '' && Number.isInteger(line) && line >= 0 && line <= 0xFFFFFFFF) {
      return { name: '', chip, line };
    }
  }
  throw invalidArg(`${name} must be ${LINE_HELP}`);
}

const yieldToLoop = () => new Promise((resolve) => setImmediate(resolve));

function checkOptions(options, known, what) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object') throw invalidArg(`${what} options must be an object`);
  for (const key of Object.keys(options)) {
    if (!known.includes(key)) throw invalidArg(`unknown option \`${key}\``);
  }
  return options;
}

function checkCount(value, name, { min = 0, infinite = false } = {}) {
  if (typeof value !== 'number' || Number.isNaN(value) || value < min ||
      (!infinite && !Number.isFinite(value)) || (Number.isFinite(value) && !Number.isInteger(value))) {
    throw invalidArg(`${name} must be a whole number of at least ${min}${infinite ? ' (or Infinity)' : ''}`);
  }
  return value;
}

class Radio extends EventEmitter {
  #core;
  #host;
  #closed = false;
  #begun = false;
  #busy = null;
  #sinks = new Set();
  #scheduled = false;

  /** @internal Radios are made by `Radio.virtual` (and the other transports' factories). */
  constructor(token, core, host) {
    if (token !== kCreate) throw invalidArg('a Radio is made by Radio.virtual(virtualRadio) or Radio.open(options)');
    super();
    this.#core = core;
    this.#host = host;
  }

  /** A Radio driving a VirtualRadio of vantri/sim; its waits move virtual time. */
  static virtual(virtualRadio) {
    const core = new native.RadioCore();
    core.attachVirtual(virtualRadio);
    return new Radio(kCreate, core, virtualHost);
  }

  /**
   * A Radio on real hardware through Linux spidev and the GPIO character
   * device: CE is required, IRQ optional (without it STATUS is polled).
   */
  static async open(options) {
    const { spi = '/dev/spidev0.0', speedHz = 8_000_000, ce, irq } =
      checkOptions(options, ['spi', 'speedHz', 'ce', 'irq'], 'open');
    if (typeof spi !== 'string' || spi === '') throw invalidArg("spi must be a device path such as '/dev/spidev0.0'");
    if (!Number.isInteger(speedHz) || speedHz < 1 || speedHz > 0xFFFFFFFF) {
      throw invalidArg('speedHz must be a whole number of Hz from 1 to 4294967295');
    }
    if (ce === undefined) throw invalidArg(`ce is required: ${LINE_HELP}`);
    const c = lineOf(ce, 'ce');
    const i = irq === undefined ? null : lineOf(irq, 'irq');
    const host = linuxHost();
    const core = new native.RadioCore();
    const failure = core.attachLinux({
      spi, speedHz, ceName: c.name, ceChip: c.chip, ceLine: c.line,
      irq: i !== null, irqName: i?.name ?? '', irqChip: i?.chip ?? '', irqLine: i?.line ?? 0,
    }, () => host.ready());
    if (failure !== null) throw moduleError(failure.code, failure.message);
    return new Radio(kCreate, core, host);
  }

  /** @internal Arms (or ends) the wait for packets while listening. */
  _watch(on) {
    if (!this.#closed) this.#core.watch(on);
  }

  /** @internal The wait for packets is over: what the chip holds goes to the listeners. */
  _heard() {
    if (this.#closed || !this.#core.listening) return;
    this.#core.service();
    this._serve();
    this.#core.watch(true);
  }

  #open() {
    if (this.#closed) throw invalidArg('the radio is closed');
  }

  // One operation at a time: a call waits for the one before, then starts its
  // own and runs it to the end. A promise only when there is something to
  // wait for; null when the operation is over already.
  #op(start) {
    if (this.#busy) return this.#busy.then(() => this.#op(start));
    this.#open();
    const wait = start(this.#core);
    if (wait === null) {
      serveListeners();
      return null;
    }
    return this.#resume(wait);
  }

  async #resume(first) {
    let release;
    this.#busy = new Promise((resolve) => { release = resolve; });
    try {
      for (let wait = first; wait !== null; wait = this.#core.run()) await this.#host.wait(wait, this.#core);
    } finally {
      this.#busy = null;
      release();
    }
    serveListeners();
  }

  // Lets `us` of the radio's time pass, and the event loop run.
  async #sleep(us) {
    if (!this.#core.idle(us)) await this.#host.sleep(us);
    serveListeners();
    await yieldToLoop();
  }

  /**
   * @internal Hands queued packets to the listeners, if there are any, from
   * the event loop: the operation that moved the time finishes first, as the
   * chip's own delays would have it, so that its caller can listen for the
   * reply a handler sends.
   */
  _serve() {
    if (this.#scheduled || this.#closed) return;
    if (this.#sinks.size === 0 && this.listenerCount('packet') === 0) return;
    this.#scheduled = true;
    setImmediate(() => {
      this.#scheduled = false;
      if (this.#closed || (this.#sinks.size === 0 && this.listenerCount('packet') === 0)) return;
      for (let p = packetOf(this.#core.take(scratch)); p !== null; p = packetOf(this.#core.take(scratch))) {
        for (const sink of this.#sinks) sink(p);
        this.emit('packet', p);
      }
    });
  }

  async begin(config = new RadioConfig()) {
    const images = registerImages(config);
    await this.#op((core) => core.begin(images));
    this.#begun = true;
  }

  async configure(config) {
    const images = registerImages(config);
    await this.#op((core) => core.configure(images));
  }

  /** What the chip holds: a new RadioConfig read from its registers, or null before `begin`. */
  get config() {
    this.#open();
    return this.#begun ? configFromRegisters(this.#core.images) : null;
  }

  get stats() {
    this.#open();
    return this.#core.stats;
  }

  /** Every register read from the chip now, named and decoded, and as text for a bug report. */
  async dumpRegisters() {
    const bytes = Buffer.alloc(DUMP_BYTES);
    const running = this.#op((core) => { core.dumpRegisters(bytes); return null; });
    if (running) await running;
    return registerDump(bytes);
  }

  /** SPI transactions with the chip since the radio was made. */
  get transactions() {
    this.#open();
    return this.#core.transactions;
  }

  get listening() {
    this.#open();
    return this.#core.listening;
  }

  async send(payload, options) {
    const { noAck = false, retransmits = true } = options === undefined ? DEFAULT_SEND
      : checkOptions(options, ['noAck', 'retransmits'], 'send');
    // A send the host runs through gives its result at once, packed.
    let result = null;
    const running = this.#op((core) => {
      const out = core.send(payload, noAck, retransmits, scratch);
      if (typeof out !== 'number') return out;
      result = sendResultOf(out);
      return null;
    });
    if (running) await running;
    return result ?? sendResultOf(this.#core.sendResult(scratch));
  }

  async sendMany(payloads) {
    if (!Array.isArray(payloads)) throw invalidArg('payloads must be an array');
    await this.#op((core) => core.sendMany(payloads));
    return this.#core.streamResult;
  }

  startListening() {
    this.#open();
    this.#core.startListening();
    this.#host.listen(this, true);
  }

  stopListening() {
    this.#open();
    this.#core.stopListening();
    this._serve();
    this.#host.listen(this, false);
  }

  /** The oldest packet received and not yet handed out, or null. */
  read() {
    this.#open();
    return packetOf(this.#core.read(scratch));
  }

  setAckPayload(pipe, bytes) {
    this.#open();
    this.#core.setAckPayload(pipe, bytes);
  }

  /** Packets as they are received, until `signal` aborts or the radio closes. */
  async *packets(options) {
    const { signal } = checkOptions(options, ['signal'], 'packets');
    this.#open();
    const queue = [];
    let wake = null;
    const sink = (p) => {
      if (p !== null) queue.push(p);
      if (wake) wake();
    };
    const onAbort = () => sink(null);
    this.#sinks.add(sink);
    signal?.addEventListener('abort', onAbort);
    try {
      this._serve();
      for (;;) {
        while (queue.length > 0) yield queue.shift();
        if (signal?.aborted || this.#closed) return;
        await new Promise((resolve) => { wake = resolve; });
        wake = null;
      }
    } finally {
      this.#sinks.delete(sink);
      signal?.removeEventListener('abort', onAbort);
    }
  }

  async scan(options) {
    const { channels = ALL_CHANNELS, dwell = 128, passes = 1 } =
      checkOptions(options, ['channels', 'dwell', 'passes'], 'scan');
    checkCount(dwell, 'dwell');
    checkCount(passes, 'passes', { min: 1 });
    await this.#op((core) => core.scan(channels, dwell, passes));
    return this.#core.scanResult;
  }

  /**
   * The BLE beacon: the PDU's frame on channels 37, 38 and 39 in turn, every
   * `interval` ms, with the chip set up as `bleConfig()` says; the
   * configuration before is put back afterwards.
   */
  async advertise(pdu, options) {
    const { interval = 100, rounds = Infinity, signal } =
      checkOptions(options, ['interval', 'rounds', 'signal'], 'advertise');
    checkCount(interval, 'interval');
    checkCount(rounds, 'rounds', { infinite: true });
    this.#open();
    const frames = advertisingChannels.map(({ index, radioChannel }) => ({ rfChannel: radioChannel, frame: radioFrame(pdu, index) }));
    const saved = this.#begun ? this.config : null;
    await (saved ? this.configure(bleConfig()) : this.begin(bleConfig()));
    let done = 0;
    try {
      while (done < rounds && !signal?.aborted) {
        if (done > 0) {
          await this.#sleep(interval * 1000);
          if (signal?.aborted) break;
        }
        await this.#op((core) => core.sendFrames(frames));
        done += 1;
      }
    } finally {
      if (saved && !this.#closed) await this.configure(saved);
    }
    return { rounds: done, frames: done * frames.length };
  }

  /**
   * The BLE advertisements heard on one advertising channel, as
   * `parseRadioFrame` reads them; frames whose CRC fails are counted in
   * `stats.crcErrors`. The radio listens from the first `next()` until the
   * iteration ends, and then gets its configuration back.
   */
  advertisements(options) {
    const { channel = 37, signal } = checkOptions(options, ['channel', 'signal'], 'advertisements');
    this.#open();
    const where = advertisingChannels.find((c) => c.index === channel);
    if (!where) throw invalidArg(`channel ${channel} is not an advertising channel: 37, 38 or 39`);
    const cfg = bleConfig();
    cfg.channel = where.radioChannel;
    const core = this.#core;
    const radio = this;
    return (async function* heard() {
      const saved = radio.#begun ? radio.config : null;
      await (saved ? radio.configure(cfg) : radio.begin(cfg));
      radio.startListening();
      try {
        for await (const { payload } of radio.packets({ signal })) {
          const ad = parseRadioFrame(payload, channel);
          if (ad) yield ad;
          else core.countCrcError();
        }
      } finally {
        if (!radio.#closed) {
          radio.stopListening();
          if (saved) await radio.configure(saved);
        }
      }
    })();
  }

  async powerDown() {
    await this.#op((core) => core.powerDown());
    this.#host.listen(this, false);
  }

  /** CE low, the transport let go; every later call is refused. */
  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#host.listen(this, false);
    this.#core.close();
    for (const sink of this.#sinks) sink(null);
  }
}

// `using radio = ...` closes it at the end of the block: close() is synchronous.
if (typeof Symbol.dispose === 'symbol') {
  Object.defineProperty(Radio.prototype, Symbol.dispose, {
    value: function dispose() { this.close(); },
    writable: true,
    configurable: true,
  });
}

if (typeof Symbol.asyncDispose === 'symbol') {
  Object.defineProperty(Radio.prototype, Symbol.asyncDispose, {
    value: async function asyncDispose() { this.close(); },
    writable: true,
    configurable: true,
  });
}

module.exports = { Radio, listDevices };
