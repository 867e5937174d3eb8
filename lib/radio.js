'use strict';
// vantri/radio: a Radio over a transport. The driver is native: each call
// starts one of its operations and runs it; whenever the operation has to wait
// (a power-up, a CE pulse, the IRQ line), the radio's host does the wait. A
// virtual radio's wait is a wake-up on its air's one clock: the native host
// moves the time itself while no other radio of the air waits to be resumed,
// and otherwise parks the operation here until its host is ready. A real-time
// host does each wait itself (a call gives true while one is pending) and the
// loop below resumes the driver from the event loop.
const { EventEmitter } = require('node:events');
const load = require('./load');
const { RadioConfig, bleConfig } = require('./index');
const { registerImages, configFromRegisters } = require('./registers');
const { ownMembers } = require('./config-record');
const { radioFrame, readRadioFrame, parsePdu, channels: advertisingChannels } = require('./advertising');
const { invalidArg, moduleError, abortError, checkSignal } = require('./errors');
const { listDevices } = require('./devices');
const { registerDump, DUMP_BYTES } = require('./register-dump');

const native = load.entry('radio');
const kCreate = Symbol('vantri.radio.create');
const ALL_CHANNELS = Object.freeze(Array.from({ length: 126 }, (_, i) => i));
const DEFAULT_SEND = Object.freeze({ __proto__: null });
// The code of every call a closed radio refuses, the running and the queued included.
const closedError = () => moduleError('RadioClosed', 'the radio is closed');
// Where the native side puts a packet's or an ACK payload's bytes, and a
// packet's time after them, and how it packs a send's result and a packet
// into one number: read once, here, from the driver's binding. Copied out at
// once, so one scratch serves every radio.
const {
  acked: ACKED, retransmitsKnown: RETRANSMITS_KNOWN, retransmitsShift: RETRANSMITS_SHIFT,
  retransmitsMask: RETRANSMITS_MASK, pipeMask: PIPE_MASK, lengthShift: LENGTH_SHIFT, lengthMask: LENGTH_MASK,
  none: NO_PACKET, timeAt: TIME_AT, newsAt: NEWS_AT, scratchSize: SCRATCH_SIZE,
} = native.packedLayout;
const scratchMemory = new ArrayBuffer(SCRATCH_SIZE);
const scratch = Buffer.from(scratchMemory);
const scratchTime = new Float64Array(scratchMemory, TIME_AT, 1);

// A view of the scratch's first n bytes for each length a payload can have:
// a copy through one of them is a plain typed-array set.
const heads = Array.from({ length: LENGTH_MASK + 1 }, (_, n) => new Uint8Array(scratchMemory, 0, Math.min(n, TIME_AT)));

function copied(length) {
  const bytes = Buffer.allocUnsafe(length);
  bytes.set(heads[length]);
  return bytes;
}

function sendResultOf(r) {
  const ackLength = (r >> LENGTH_SHIFT) & LENGTH_MASK;
  return {
    acked: (r & ACKED) !== 0,
    retransmits: r & RETRANSMITS_KNOWN ? (r >> RETRANSMITS_SHIFT) & RETRANSMITS_MASK : null,
    ackPayload: ackLength ? copied(ackLength) : null,
  };
}

function packetOf(n) {
  return n === NO_PACKET ? null
    : { pipe: n & PIPE_MASK, payload: copied((n >> LENGTH_SHIFT) & LENGTH_MASK), time: scratchTime[0] };
}

// A copy of what a RadioConfig holds now, read through its public members.
const snapshot = (config) => configFromRegisters(registerImages(config));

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
// With it, listening ended on a failure the driver keeps for the script.
const FAILURE_NEWS = 2 ** 30;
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

// Packets went to their listeners' turn of the loop, and the caller that
// moved the time goes on in the same turn: a handler that answers parks its
// operation there (see `VirtualTransport`'s first wait), to be resumed at the
// end of that turn, once both have run, and not one turn later.
function tickAfterTurn() {
  if (ticking) return;
  ticking = true;
  setImmediate(tick);
}

// After anything that may have moved virtual time: the radios whose hosts
// have something for the script hear of it. True when one queued packets.
// `news` false: the call said there is none to take.
function afterTime(news = true) {
  // A radio that ran may have let one parked behind it go on.
  scheduleTick();
  for (const radio of timed) radio._tick();
  if (!news) return false;
  const ids = native.takeNews();
  if (ids === null) return false;
  let packets = false;
  for (const news of ids) {
    // The top bit: packets queued (or a listener's failure, with the next
    // bit), not only a parked operation woken.
    if (news < PACKETS_NEWS) continue;
    const failed = (news - PACKETS_NEWS) >= FAILURE_NEWS;
    const id = news - PACKETS_NEWS - (failed ? FAILURE_NEWS : 0);
    const radio = virtualRadios.get(id)?.deref();
    if (radio === undefined) virtualRadios.delete(id);
    else if (radio._serve(failed)) packets = true;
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
  // The operation that waits is over (aborted, closed): it goes on at once,
  // to find that out.
  forget(core) {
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
    // The operation that waits is over (aborted, closed): its wait ends now,
    // and the waiter's end, when it comes, resumes nothing.
    forget() {
      const r = resume;
      resume = null;
      r?.();
    },
  };
  return host;
}

const LINE_HELP = "a line name such as 'GPIO25', or { chip: '/dev/gpiochip0', line: 25 }";

const own = (object, key) => (Object.hasOwn(object, key) ? object[key] : undefined);

function lineOf(value, name) {
  if (typeof value === 'string' && value !== '') return { name: value, chip: '', line: 0 };
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    const chip = own(value, 'chip');
    const line = own(value, 'line');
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
    const minUs = own(value, 'minUs');
    const medianUs = own(value, 'medianUs');
    const maxUs = own(value, 'maxUs');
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


// The options a call was given, own properties only, on an object with no
// prototype: what Object.prototype holds is never an option.
function checkOptions(options, known, what) {
  const out = { __proto__: null };
  if (options === undefined) return out;
  if (options === null || typeof options !== 'object') throw invalidArg(`${what} options must be an object`);
  for (const key of Object.keys(options)) {
    if (!known.includes(key)) throw invalidArg(`unknown option \`${key}\``);
    out[key] = options[key];
  }
  return out;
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
  #running = null; // the operation that waits: { resolve, reject, options, onAbort }
  #held = null; // a run that holds the radio (advertise)
  #queue = []; // calls made meanwhile, in order
  #sinks = new Set();
  #scheduled = false;
  #timers = [];
  #notifying = false;
  // What a send that waited gives at its end.
  #sendOver = { __proto__: null, result: () => sendResultOf(this.#core.sendResult(scratch)) };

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
    // The chip's SPI takes up to 10 MHz.
    checkInteger(speedHz, 'speedHz', 1, 10_000_000);
    const [minUs, medianUs, maxUs] = latencyOf(hostLatency);
    checkInteger(seed, 'seed', 0, 2 ** 53);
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
    // The chip's SPI takes up to 10 MHz.
    checkInteger(speedHz, 'speedHz', 1, 10_000_000);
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
    if (this.#closed) return;
    // Listening ended on the native thread's look at the chip: the driver
    // kept why, for `_serve` to report.
    if (!this.#core.listening) {
      this._serve();
      return;
    }
    try {
      this.#core.service(true);
    } catch (err) {
      this.#listeningFailed(err);
      return;
    }
    // The watch goes on before the handlers run, whatever they do; they run
    // from the wake-up itself, where no operation of the radio is half-way.
    this.#core.watch(true);
    this._serve(true, true);
  }

  // The driver stopped listening on a failure (CE low): the packets it took
  // before go out, then the error.
  #listeningFailed(err) {
    try {
      this.#core.listenFailure(); // the same failure, kept for hosts that serve behind the script's back
    } catch {
      // reported below
    }
    this.#host.listen(this, false);
    if (!this.#scheduled) this._serve();
    setImmediate(() => { if (!this.#closed) this.emit('error', err); });
  }

  #open() {
    if (this.#closed) throw closedError();
  }

  // One operation at a time: a call waits for the ones before (and for a
  // run that holds the radio), then starts its own and runs it to the end.
  // Gives what `result()` reads at the end, before a later operation starts:
  // at once when the operation is over already, else a promise. `close()`
  // rejects the running call and the queued ones; `signal` rejects its own
  // with AbortError and leaves the chip as a failure would.
  #op(start, options) {
    this.#open();
    const signal = options?.signal;
    if (signal?.aborted) throw abortError(signal);
    if (this.#running !== null || this.#held !== null || this.#queue.length > 0) return this.#enqueue({ __proto__: null, start, options });
    return this.#start(start, options);
  }

  #enqueue(call) {
    return new Promise((resolve, reject) => {
      Object.assign(call, { resolve, reject, onAbort: null });
      const signal = call.options?.signal;
      if (signal) {
        call.onAbort = () => {
          const at = this.#queue.indexOf(call);
          if (at >= 0) this.#queue.splice(at, 1);
          reject(abortError(signal));
        };
        signal.addEventListener('abort', call.onAbort, { once: true });
      }
      this.#queue.push(call);
    });
  }

  #start(start, options) {
    let wait;
    let heard = false;
    try {
      wait = start(this.#core);
    } finally {
      heard = afterTime();
    }
    return this.#started(wait, heard, options);
  }

  // An operation started: over (`wait` null) with what `result()` reads, or
  // driven on from its first wait.
  #started(wait, heard, options) {
    if (wait === null) {
      const value = options?.result?.();
      // Packets heard meanwhile reach their listeners before the caller goes on.
      if (!heard) return value;
      const turn = yieldToLoop().then(() => value);
      tickAfterTurn();
      return turn;
    }
    return new Promise((resolve, reject) => {
      const running = { resolve, reject, options, onAbort: null };
      this.#running = running;
      const signal = options?.signal;
      if (signal) {
        running.onAbort = () => this.#abort(running);
        signal.addEventListener('abort', running.onAbort, { once: true });
      }
      this.#drive(running, wait);
    });
  }

  async #drive(running, first) {
    try {
      for (let wait = first; wait !== null;) {
        await this.#host.wait(wait, this.#core);
        if (this.#running !== running) return; // aborted or closed: settled already
        try {
          wait = this.#core.run();
        } finally {
          afterTime();
        }
      }
      const value = running.options?.result?.();
      this.#over(running);
      running.resolve(value);
    } catch (err) {
      if (this.#running !== running) return;
      this.#over(running);
      running.reject(err);
    }
  }

  // The running operation is over: the next call starts.
  #over(running) {
    running.options?.signal?.removeEventListener('abort', running.onAbort);
    if (this.#running === running) this.#running = null;
    this.#next();
  }

  #next() {
    while (this.#running === null && this.#held === null && this.#queue.length > 0 && !this.#closed) {
      const call = this.#queue.shift();
      call.options?.signal?.removeEventListener('abort', call.onAbort);
      try {
        const value = call.body ? this.#hold(call.body) : this.#start(call.start, call.options);
        if (value instanceof Promise) value.then(call.resolve, call.reject);
        else call.resolve(value);
      } catch (err) {
        call.reject(err);
      }
    }
  }

  #abort(running) {
    if (this.#running !== running) return;
    this.#host.forget(this.#core);
    let err = abortError(running.options.signal);
    try {
      this.#core.abort();
    } catch (failure) {
      err = failure; // the chip did not take the stop: that is what the caller must know
    }
    this.#over(running);
    running.reject(err);
  }

  // Runs `body` with the radio held: calls made meanwhile wait until it ends.
  // Inside, operations go through #run.
  #exclusive(body) {
    this.#open();
    if (this.#running !== null || this.#held !== null || this.#queue.length > 0) return this.#enqueue({ __proto__: null, body });
    return this.#hold(body);
  }

  async #hold(body) {
    const held = {};
    this.#held = held;
    try {
      return await body();
    } finally {
      if (this.#held === held) this.#held = null;
      this.#next();
    }
  }

  // One operation of a held radio, started and run to its end.
  async #run(start) {
    this.#open();
    await this.#start(start);
  }

  // Lets the radio's time reach `until` (µs), with the event loop running,
  // in steps short enough that `stop()` is honoured within one.
  async #sleepUntil(until, stop) {
    for (let left = until - this.#core.now; left > 0 && !stop(); left = until - this.#core.now) {
      const step = Math.min(left, SLEEP_STEP_US);
      let idle;
      try {
        idle = this.#core.idle(step);
      } finally {
        afterTime();
      }
      // A sleep the host parked (another radio of the air was woken) goes
      // on once the host is ready, as a parked operation does.
      for (let wait = idle ? null : SLEEPING; wait !== null;) {
        await this.#host.wait(wait, this.#core);
        try {
          wait = this.#core.run();
        } finally {
          afterTime();
        }
      }
      await yieldToLoop();
    }
  }

  // Resolves to HOP once the radio's clock reaches `until` (µs). A virtual
  // radio's clock moves with its air, so its timers are looked at whenever
  // another radio's operation has moved the time; a real radio's is the
  // host's.
  #hopAt(until, owner) {
    return new Promise((resolve) => {
      if (this.#host === virtualHost) {
        timed.add(this);
        this.#timers.push({ until, resolve, owner });
        // The air's clock stops there for this radio's script to hop.
        this.#core.wakeAt(until);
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
  _serve(failed = true, now = false) {
    if (this.#closed) return false;
    if (failed) {
      try {
        this.#core.listenFailure();
      } catch (err) {
        this.#listeningFailed(err);
      }
    }
    return this.#handOut(now);
  }

  // Queued packets to the listeners, from the event loop (see `_serve`), or
  // `now`, from a wake-up of the event loop that is the radio's own.
  #handOut(now = false) {
    if (this.#sinks.size === 0 && this.listenerCount('packet') === 0) return false;
    if (this.#scheduled) return true;
    if (this.#core.queued === 0) return false;
    if (now) {
      this.#deliver();
      return true;
    }
    this.#scheduled = true;
    setImmediate(() => {
      this.#scheduled = false;
      this.#deliver();
    });
    return true;
  }

  #deliver() {
    if (this.#closed || (this.#sinks.size === 0 && this.listenerCount('packet') === 0)) return;
    for (let p = packetOf(this.#core.take(scratch)); p !== null; p = packetOf(this.#core.take(scratch))) {
      for (const sink of this.#sinks) sink(p);
      this.emit('packet', p);
    }
  }

  // The config as the call found it. A plain RadioConfig goes to the driver as
  // it is, whose record is read in the same crossing that starts the
  // operation; a subclass is read through its members, and a call that waits
  // behind another one takes a copy, so that what is set on the config
  // afterwards does not count.
  #recordOf(config) {
    const waits = this.#running !== null || this.#held !== null || this.#queue.length > 0;
    return waits || ownMembers(config) ? snapshot(config) : config;
  }

  async begin(config = new RadioConfig()) {
    const record = this.#recordOf(config);
    await this.#op((core) => core.begin(record));
    this.#begun = true;
    // begin stops listening (CE low): so does the host's watch for packets.
    this.#host.listen(this, false);
  }

  async configure(config) {
    const record = this.#recordOf(config);
    await this.#op((core) => core.configure(record));
  }

  /** What the chip holds: a new RadioConfig read from its registers, or null before `begin`. */
  get config() {
    this.#open();
    return this.#begun ? this.#core.config : null;
  }

  get stats() {
    this.#open();
    return this.#core.stats;
  }

  /** Every register read from the chip now, named and decoded, and as text for a bug report. */
  async dumpRegisters() {
    const bytes = Buffer.alloc(DUMP_BYTES);
    await this.#op((core) => { core.dumpRegisters(bytes); return null; });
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
    // A send the host runs through gives its result at once, packed, from
    // one crossing: with nothing before it, it starts here.
    if (this.#running === null && this.#held === null && this.#queue.length === 0) {
      this.#open();
      let out;
      let heard = false;
      // The call clears it when it ends with no news for the script.
      scratch[NEWS_AT] = 1;
      try {
        out = this.#core.send(payload, noAck, retransmits, scratch);
      } finally {
        heard = afterTime(scratch[NEWS_AT] !== 0);
      }
      if (typeof out !== 'number') return this.#started(out, heard, this.#sendOver);
      const value = sendResultOf(out);
      if (!heard) return value;
      const turn = yieldToLoop().then(() => value);
      tickAfterTurn();
      return turn;
    }
    let result = null;
    return this.#op((core) => {
      const out = core.send(payload, noAck, retransmits, scratch);
      if (typeof out !== 'number') return out;
      result = sendResultOf(out);
      return null;
    }, { __proto__: null, result: () => result ?? sendResultOf(this.#core.sendResult(scratch)) });
  }

  async sendMany(payloads, options) {
    if (!Array.isArray(payloads)) throw invalidArg('payloads must be an array');
    const { signal } = checkOptions(options, ['signal'], 'sendMany');
    checkSignal(signal);
    return this.#op((core) => core.sendMany(payloads), { __proto__: null, signal, result: () => this.#core.streamResult });
  }

  startListening() {
    this.#open();
    // A virtual host watches for packets from the same crossing.
    if (this.#host === virtualHost) {
      this.#core.startListening(true);
      return;
    }
    this.#core.startListening();
    this.#host.listen(this, true);
  }

  stopListening() {
    this.#open();
    if (this.#host === virtualHost) {
      this.#reporting(() => this.#core.stopListening(true));
      // A failure of the host's own listening was heard already: its news
      // are taken after every call that moves the time.
      this.#handOut();
      return;
    }
    this.#reporting(() => this.#core.stopListening());
    this._serve();
    this.#host.listen(this, false);
  }

  /** The oldest packet received and not yet handed out, or null. */
  read() {
    this.#open();
    scratch[NEWS_AT] = 1;
    try {
      return packetOf(this.#core.read(scratch));
    } catch (err) {
      this.#failedRead();
      throw err;
    } finally {
      afterTime(scratch[NEWS_AT] !== 0);
    }
  }

  // A call that reads the chip for a listener: a failure that ended the
  // listening is the caller's to hear, thrown, and not an 'error' event as well.
  #reporting(call) {
    try {
      return call();
    } catch (err) {
      this.#failedRead();
      throw err;
    }
  }

  #failedRead() {
    try {
      this.#core.listenFailure();
    } catch {
      this.#host.listen(this, false);
    }
  }

  setAckPayload(pipe, bytes) {
    this.#open();
    checkInteger(pipe, 'pipe', 0, 5);
    this.#core.setAckPayload(pipe, bytes);
  }

  /** Packets as they are received, until `signal` aborts or the radio closes. */
  async *packets(options) {
    const { signal } = checkOptions(options, ['signal'], 'packets');
    checkSignal(signal);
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
    const { channels = ALL_CHANNELS, dwell = 128, passes = 1, signal } =
      checkOptions(options, ['channels', 'dwell', 'passes', 'signal'], 'scan');
    // A list too long, or not a list, is the native side's to refuse, before it reads an element.
    if (Array.isArray(channels) && channels.length <= ALL_CHANNELS.length) {
      for (let i = 0; i < channels.length; i += 1) checkInteger(channels[i], 'channel', 0, 125);
    }
    checkInteger(dwell, 'dwell', 40, 0xFFFFFFFF);
    checkInteger(passes, 'passes', 1, 0xFFFFFFFF);
    checkSignal(signal);
    return this.#op((core) => core.scan(channels, dwell, passes), { __proto__: null, signal, result: () => this.#core.scanResult });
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
      await this.#run((core) => core[saved ? 'configure' : 'begin'](bleConfig()));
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
        if (saved && !this.#closed) await this.#run((core) => core.configure(saved));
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
      return cfg;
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
    // Every call that has not ended ends now, the running one first; a run
    // that holds the radio ends at its next step, refused as closed.
    const running = this.#running;
    this.#running = null;
    const queued = this.#queue.splice(0);
    // A parked operation goes on, to hear that the radio is closed.
    this.#host.forget(this.#core);
    if (running) {
      running.options?.signal?.removeEventListener('abort', running.onAbort);
      running.reject(closedError());
    }
    for (const call of queued) {
      call.options?.signal?.removeEventListener('abort', call.onAbort);
      call.reject(closedError());
    }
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
