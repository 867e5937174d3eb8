'use strict';
// vantri/radio: a Radio over a transport. The driver is native: each call
// starts one of its operations and runs it; whenever the operation has to wait
// (a power-up, a CE pulse, the IRQ line), the radio's host does the wait. A
// virtual radio's wait is a wake-up on its air's one clock: the native host
// moves the time itself while no other radio of the air waits to be resumed,
// and otherwise parks the operation here until its host is ready. A real-time
// host hands each wait back as `{ until, irq }` and the loop below resumes the
// driver from the event loop.
const { EventEmitter } = require('node:events');
const load = require('./load');
const { RadioConfig, bleConfig } = require('./index');
const { registerImages, configFromRegisters } = require('./registers');
const { radioFrame, readRadioFrame, parsePdu, channels: advertisingChannels } = require('./advertising');
const { invalidArg, moduleError, abortError, checkSignal } = require('./errors');

const native = load.entry('radio');
const kCreate = Symbol('vantri.radio.create');
const ALL_CHANNELS = Object.freeze(Array.from({ length: 126 }, (_, i) => i));
const DEFAULT_SEND = Object.freeze({});
// Where the native side puts a packet's or an ACK payload's bytes, and a
// packet's time after them (a double at byte 32); copied out at once, so one
// serves every radio.
const scratchMemory = new ArrayBuffer(40);
const scratch = Buffer.from(scratchMemory);
const scratchTime = new Float64Array(scratchMemory, 32, 1);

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
  return n < 0 ? null : { pipe: n & 7, payload: copied((n >> 8) & 63), time: scratchTime[0] };
}

// Virtual radios share their air's one clock: a radio whose operation waits
// while another radio of its air has been woken (or whose wait ended at
// another radio's wake-up) is parked here, and resumed from the event loop
// once its host is ready. Radios are found by their host's number, weakly,
// so that a listening radio nothing can reach is collected.
const virtualRadios = new Map();
const forgotten = new FinalizationRegistry((id) => {
  if (virtualRadios.get(id)?.deref() === undefined) virtualRadios.delete(id);
});
const parked = new Map();
const PACKETS_NEWS = 2 ** 31;
// Virtual radios with hop timers pending (an iteration holds them anyway).
const timed = new Set();
let ticking = false;

function tick() {
  ticking = false;
  const go = [];
  for (const [core, resolve] of parked) if (core.ready) go.push([core, resolve]);
  for (const [core, resolve] of go) {
    parked.delete(core);
    resolve();
  }
}

function scheduleTick() {
  if (ticking || parked.size === 0) return;
  ticking = true;
  setImmediate(tick);
}

// After anything that may have moved virtual time: the radios whose hosts
// have something for the script hear of it. True when one queued packets.
function afterTime() {
  // A radio that ran may have let one parked behind it go on.
  scheduleTick();
  for (const radio of timed) radio._tick();
  const ids = native.takeNews();
  if (ids.length === 0) return false;
  let packets = false;
  for (const news of ids) {
    // The top bit: packets queued, not only a parked operation woken.
    if (news < PACKETS_NEWS) continue;
    const id = news - PACKETS_NEWS;
    const radio = virtualRadios.get(id)?.deref();
    if (radio === undefined) virtualRadios.delete(id);
    else if (radio._serve()) packets = true;
  }
  return packets;
}

require('./sim')[Symbol.for('vantri.sim.afterTime')] = afterTime;

const virtualHost = {
  listen(radio, on) {
    radio._watch(on);
  },
  wait(wait, core) {
    return new Promise((resolve) => {
      parked.set(core, resolve);
      scheduleTick();
    });
  },
  release(core) {
    const resolve = parked.get(core);
    if (resolve === undefined) return;
    parked.delete(core);
    resolve();
  },
};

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
    release() {},
  };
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
const SLEEPING = Object.freeze({});

function latencyOf(value) {
  if (value === 'none') return [0, 0, 0];
  if (value === 'linux') return LINUX_LATENCY;
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    const { minUs, medianUs, maxUs } = value;
    const whole = (v) => Number.isInteger(v) && v >= 0 && v <= 2 ** 53;
    if (whole(minUs) && whole(medianUs) && whole(maxUs) && minUs <= medianUs && medianUs <= maxUs) {
      return [minUs, medianUs, maxUs];
    }
  }
  throw invalidArg("hostLatency must be 'none', 'linux' or { minUs, medianUs, maxUs } in whole µs, " +
    'minUs <= medianUs <= maxUs');
}
// A Linux board's event loop woken from a GPIO line: µs.
const LINUX_LATENCY = Object.freeze([60, 300, 5000]);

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

// A whole number from `min` to `max`, or a refusal that names the option and
// its range.
function checkInteger(value, name, min, max, unit = '') {
  if (!Number.isInteger(value) || value < min || value > max) {
    const shown = typeof value === 'number' ? String(value) : typeof value;
    throw invalidArg(`${name} ${shown} is outside ${min} to ${max}${unit ? ` ${unit}` : ''}`);
  }
  return value;
}

// Advertising intervals: 20 ms is the least for non-connectable advertising,
// 0xFFFFFF units of 0.625 ms the longest an advertising set takes.
const MIN_INTERVAL = 20;
const MAX_INTERVAL = 10_485_759;
// advDelay: 0 to 10 ms, in whole microseconds, added to every event.
const ADV_DELAY_US = 10_000;
// How long a wait between events runs before it looks at its signal again.
const SLEEP_STEP_US = 10_000;

// advDelay from a small seeded generator (mulberry32): the same seed gives
// the same delays, uniform over 0 to 10 ms.
function advDelays(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) % (ADV_DELAY_US + 1);
  };
}

// One PDU or a list: each event's frames on 37, 38 and 39, made now, so that
// a PDU refused is refused before anything goes on air.
function eventsOf(pdus) {
  const list = Array.isArray(pdus) ? pdus : [pdus];
  if (list.length === 0) throw invalidArg('advertise needs a PDU, or a list of at least one');
  return list.map((pdu, i) => {
    const name = Array.isArray(pdus) ? `pdus[${i}]` : 'pdu';
    if (!ArrayBuffer.isView(pdu)) throw invalidArg(`${name} must be a Buffer or another ArrayBufferView`);
    if (pdu.byteLength < 2) throw invalidArg(`${name} of ${pdu.byteLength} bytes is not a PDU: a PDU has a 2-byte header`);
    return advertisingChannels.map(({ index, radioChannel }) => ({ rfChannel: radioChannel, frame: radioFrame(pdu, index) }));
  });
}

// What a hop timer of `advertisements()` resolves to.
const HOP = Symbol('hop');

class Radio extends EventEmitter {
  #core;
  #host;
  #closed = false;
  #begun = false;
  #busy = null;
  #sinks = new Set();
  #scheduled = false;
  #notifying = false;
  #timers = [];

  /** @internal Radios are made by `Radio.virtual` (and the other transports' factories). */
  constructor(token, core, host) {
    if (token !== kCreate) throw invalidArg('a Radio is made by Radio.virtual(virtualRadio) or Radio.open(options)');
    super();
    this.#core = core;
    this.#host = host;
    if (host === virtualHost) {
      this.on('newListener', (name) => { if (name === 'packet') this.#notify(true); });
      this.on('removeListener', (name) => { if (name === 'packet') this.#notify(); });
    }
  }

  // Whether the host stops the clock to hand packets to the script: only
  // while something listens for them.
  #notify(on = this.#sinks.size > 0 || this.listenerCount('packet') > 0) {
    if (this.#closed || on === this.#notifying || this.#host !== virtualHost) return;
    this.#notifying = on;
    this.#core.notify(on);
  }

  /**
   * A Radio driving a VirtualRadio of vantri/sim, on its air's clock, with
   * the host's SPI clock and wake-up latency (seeded) as given.
   */
  static virtual(virtualRadio, options) {
    const { speedHz = 8_000_000, hostLatency = 'none', seed = 0 } =
      checkOptions(options, ['speedHz', 'hostLatency', 'seed'], 'virtual');
    if (!Number.isInteger(speedHz) || speedHz < 1 || speedHz > 0xFFFFFFFF) {
      throw invalidArg('speedHz must be a whole number of Hz from 1 to 4294967295');
    }
    const [minUs, medianUs, maxUs] = latencyOf(hostLatency);
    if (!Number.isInteger(seed) || seed < 0 || seed > 2 ** 53) throw invalidArg('seed must be a whole number from 0 to 2^53');
    const core = new native.RadioCore();
    core.attachVirtual(virtualRadio, speedHz, minUs, medianUs, maxUs, seed);
    const radio = new Radio(kCreate, core, virtualHost);
    const id = core.hostId;
    virtualRadios.set(id, new WeakRef(radio));
    forgotten.register(radio, id);
    return radio;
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
    let wait;
    let heard = false;
    try {
      wait = start(this.#core);
    } finally {
      heard = afterTime();
    }
    if (wait !== null) return this.#resume(wait);
    // Packets heard meanwhile reach their listeners before the caller goes on.
    return heard ? yieldToLoop() : null;
  }

  async #resume(first) {
    let release;
    this.#busy = new Promise((resolve) => { release = resolve; });
    try {
      for (let wait = first; wait !== null;) {
        await this.#host.wait(wait, this.#core);
        try {
          wait = this.#core.run();
        } finally {
          afterTime();
        }
      }
    } finally {
      this.#busy = null;
      release();
    }
  }

  // Runs `body` with the radio held: calls made meanwhile wait until it ends.
  // Inside, operations go through #run.
  async #exclusive(body) {
    while (this.#busy) await this.#busy;
    this.#open();
    let release;
    this.#busy = new Promise((resolve) => { release = resolve; });
    try {
      return await body();
    } finally {
      this.#busy = null;
      release();
    }
  }

  // One operation of a held radio, started and run to its end.
  async #run(start) {
    this.#open();
    let wait;
    try {
      wait = start(this.#core);
    } finally {
      afterTime();
    }
    while (wait !== null) {
      await this.#host.wait(wait, this.#core);
      try {
        wait = this.#core.run();
      } finally {
        afterTime();
      }
    }
  }

  // Lets the radio's time reach `until` (µs), with the event loop running,
  // in steps short enough that `stop()` is honoured within one.
  async #sleepUntil(until, stop) {
    for (let left = until - this.#core.now; left > 0 && !stop(); left = until - this.#core.now) {
      const step = Math.min(left, SLEEP_STEP_US);
      await this.#run((core) => (core.idle(step) ? null : SLEEPING));
      await yieldToLoop();
    }
  }

  // Resolves to HOP once the radio's clock reaches `until` (µs). A virtual
  // radio's clock moves with its air, so its timers are looked at whenever
  // the time has moved; a real radio's is the host's.
  #hopAt(until, owner) {
    return new Promise((resolve) => {
      if (this.#host === virtualHost) {
        this.#timers.push({ until, resolve, owner });
        timed.add(this);
      } else {
        const timeout = setTimeout(() => {
          this.#timers = this.#timers.filter((t) => t.timeout !== timeout);
          resolve(HOP);
        }, Math.max(0, (until - this.#core.now) / 1000));
        this.#timers.push({ timeout, owner });
      }
    });
  }

  /** @internal A virtual radio's timers that are due. */
  _tick() {
    if (this.#timers.length === 0 || this.#closed) {
      timed.delete(this);
      return;
    }
    const now = this.#core.now;
    this.#timers = this.#timers.filter((t) => (t.until <= now ? (t.resolve(HOP), false) : true));
    if (this.#timers.length === 0) timed.delete(this);
  }

  /**
   * @internal Hands queued packets to the listeners, if there are any, from
   * the event loop: the operation that moved the time finishes first, as the
   * chip's own delays would have it, so that its caller can listen for the
   * reply a handler sends.
   */
  _serve() {
    if (this.#closed) return false;
    if (this.#sinks.size === 0 && this.listenerCount('packet') === 0) return false;
    if (this.#scheduled) return true;
    if (this.#core.queued === 0) return false;
    this.#scheduled = true;
    setImmediate(() => {
      this.#scheduled = false;
      if (this.#closed || (this.#sinks.size === 0 && this.listenerCount('packet') === 0)) return;
      for (let p = packetOf(this.#core.take(scratch)); p !== null; p = packetOf(this.#core.take(scratch))) {
        for (const sink of this.#sinks) sink(p);
        this.emit('packet', p);
      }
    });
    return true;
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
    try {
      return packetOf(this.#core.read(scratch));
    } finally {
      afterTime();
    }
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
    this.#notify(true);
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
      this.#notify();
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
   * The BLE beacon: advertising events `interval` ms plus advDelay apart,
   * each one PDU's frames on channels 37, 38 and 39 in turn, the PDUs of a
   * list in turn, with the chip set up as `bleConfig()` says; the
   * configuration before is put back afterwards. The radio is held for the
   * whole run: calls made meanwhile wait their turn.
   */
  async advertise(pdus, options) {
    const { interval = 100, rounds = Infinity, signal, seed } =
      checkOptions(options, ['interval', 'rounds', 'signal', 'seed'], 'advertise');
    // Everything is checked before anything goes on air.
    checkInteger(interval, 'interval', MIN_INTERVAL, MAX_INTERVAL, 'ms');
    checkCount(rounds, 'rounds', { infinite: true });
    checkSignal(signal);
    const delay = advDelays(seed === undefined ? (Math.random() * 2 ** 32) >>> 0 : checkInteger(seed, 'seed', 0, 0xFFFFFFFF));
    const events = eventsOf(pdus);
    this.#open();
    if (signal?.aborted) throw abortError(signal);
    return this.#exclusive(async () => {
      const saved = this.#begun ? this.config : null;
      await this.#run((core) => core[saved ? 'configure' : 'begin'](registerImages(bleConfig())));
      this.#begun = true;
      let done = 0;
      let aborted = false;
      const onAbort = () => { aborted = true; };
      signal?.addEventListener('abort', onAbort, { once: true });
      try {
        // Each event starts interval + advDelay after the one before, however
        // long the event itself took.
        let next = this.#core.now;
        while (done < rounds) {
          if (done > 0) {
            next += interval * 1000 + delay();
            await this.#sleepUntil(next, () => aborted || this.#closed);
          }
          if (aborted) throw abortError(signal);
          this.#open();
          await this.#run((core) => core.sendFrames(events[done % events.length]));
          done += 1;
        }
      } finally {
        signal?.removeEventListener('abort', onAbort);
        if (saved && !this.#closed) await this.#run((core) => core.configure(registerImages(saved)));
      }
      return { rounds: done, frames: done * advertisingChannels.length };
    });
  }

  /**
   * The BLE advertisements heard, as `parseRadioFrame` reads them, each with
   * its PDU, the channel it was heard on and when: on 37, 38 and 39 in turn, `window`
   * ms on each, or on one `channel`. Frames whose CRC fails are counted in
   * `stats.crcErrors`. With `duplicateWindow`, an advertisement with the
   * address and data of one yielded less than that many ms before is left
   * out. The radio listens from the first `next()` until the iteration ends,
   * and then gets its configuration back.
   */
  advertisements(options) {
    const { channel, window = 100, duplicateWindow = 0, signal } =
      checkOptions(options, ['channel', 'window', 'duplicateWindow', 'signal'], 'advertisements');
    this.#open();
    if (channel !== undefined && !advertisingChannels.some((c) => c.index === channel)) {
      throw invalidArg(`channel ${channel} is not an advertising channel: 37, 38 or 39`);
    }
    checkInteger(window, 'window', 1, MAX_INTERVAL, 'ms');
    checkInteger(duplicateWindow, 'duplicateWindow', 0, MAX_INTERVAL, 'ms');
    checkSignal(signal);
    const hops = channel === undefined ? advertisingChannels : advertisingChannels.filter((c) => c.index === channel);
    const configs = hops.map(({ radioChannel }) => {
      const cfg = bleConfig();
      cfg.channel = radioChannel;
      return registerImages(cfg);
    });
    const radio = this;
    const core = this.#core;
    return (async function* heard() {
      const saved = radio.#begun ? radio.config : null;
      const seen = new Map();
      // When each hop began: a packet's channel is the one it was taken on.
      const tuned = [];
      let hop = 0;
      const tune = async () => {
        await radio.#op((c) => c[radio.#begun ? 'configure' : 'begin'](configs[hop]));
        radio.#begun = true;
        tuned.push({ at: core.now, index: hops[hop].index });
        if (tuned.length > 2) tuned.shift();
        radio.startListening();
      };
      const channelAt = (time) => (time >= tuned[tuned.length - 1].at ? tuned[tuned.length - 1] : tuned[0]).index;
      if (signal?.aborted) return;
      const ac = new AbortController();
      const onAbort = () => ac.abort(signal.reason);
      signal?.addEventListener('abort', onAbort, { once: true });
      let listening = false;
      try {
        await tune();
        listening = true;
        const packets = radio.packets({ signal: ac.signal })[Symbol.asyncIterator]();
        let until = core.now + window * 1000;
        let hopping = hops.length > 1 ? radio.#hopAt(until, ac) : null;
        let next = packets.next();
        for (;;) {
          const got = hopping ? await Promise.race([next, hopping]) : await next;
          if (got === HOP) {
            radio.stopListening();
            listening = false;
            hop = (hop + 1) % hops.length;
            await tune();
            listening = true;
            until = Math.max(until + window * 1000, core.now);
            hopping = radio.#hopAt(until, ac);
            continue;
          }
          if (got.done) return;
          next = packets.next();
          const ad = checked(got.value);
          if (ad) yield ad;
        }
      } finally {
        signal?.removeEventListener('abort', onAbort);
        ac.abort();
        radio.#timers = radio.#timers.filter((timer) => timer.owner !== ac || clearTimeout(timer.timeout));
        if (!radio.#closed) {
          if (listening) radio.stopListening();
          if (saved) await radio.configure(saved);
        }
      }
      function checked({ payload, time }) {
        const index = channelAt(time);
        // The PDU itself goes with what it says, for a capture to hold.
        const pdu = readRadioFrame(payload, index);
        const ad = pdu === null ? null : parsePdu(pdu);
        if (!ad) {
          core.countCrcError();
          return null;
        }
        if (duplicateWindow > 0) {
          const key = `${ad.macAddress?.toString('hex')}/${ad.structures.map((st) => `${st.type}.${st.data.toString('hex')}`).join(',')}`;
          const last = seen.get(key);
          if (last !== undefined && time - last < duplicateWindow * 1000) return null;
          seen.set(key, time);
        }
        ad.channel = index;
        ad.time = time;
        ad.pdu = pdu;
        return ad;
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
    // A parked operation goes on, to hear that the radio is closed.
    this.#host.release(this.#core);
    for (const sink of this.#sinks) sink(null);
  }
}

if (typeof Symbol.asyncDispose === 'symbol') {
  Object.defineProperty(Radio.prototype, Symbol.asyncDispose, {
    value: async function asyncDispose() { this.close(); },
    writable: true,
    configurable: true,
  });
}

module.exports = { Radio };
