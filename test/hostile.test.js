'use strict';
// Hostile input from scripts. Every accessor, method and constructor of every
// class (found through the prototypes, so a new member is covered without
// touching this file) is called with values meant to break a native binding:
// BigInts, symbols, proxies whose traps throw, objects whose toJSON throws,
// cyclic objects, huge strings, lone surrogates, embedded NULs, views into
// larger or detached buffers, typed arrays that are not Buffers, receivers of
// the wrong class. The process must survive; every throw must be one the
// module is allowed to make; a failed call must leave every record as it was.
//
// First a sweep (every member with every value), then a seeded random walk.
// Seed and length: VANTRI_HOSTILE_SEED, VANTRI_HOSTILE_COUNT; a failure names
// the seed that reproduces it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const { vantri, testAddon } = require('./support/vantri');

const SEED = process.env.VANTRI_HOSTILE_SEED !== undefined
  ? Number(process.env.VANTRI_HOSTILE_SEED) >>> 0
  : (Math.random() * 2 ** 32) >>> 0;
const COUNT = Number(process.env.VANTRI_HOSTILE_COUNT || 3000);

// Collections between calls let finalizers run in the middle of the walk.
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const STATUS_NAMES = new Set([
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected', 'DetachableArraybufferExpected',
  'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
]);
const PAYLOAD_REFUSAL = 'Class contains no `constructor`, can not new it!';

const { RadioConfig, BatteryService, TemperatureService, UrlService, BlePayload, bleConfig } = vantri;
// Payload objects come from the test-only addon, a second copy of the module
// with classes of its own: its payload class joins the watched classes, and
// its objects are foreign receivers for the module's.
const pa = testAddon();
const classes = [
  ...Object.entries(vantri).filter(([name, v]) => typeof v === 'function' && /^[A-Z]/.test(name)),
  ['BlePayload (test addon)', pa.BlePayload],
];
const serviceClasses = [BatteryService, TemperatureService, UrlService, pa.BatteryService, pa.TemperatureService,
  pa.UrlService];

// ---------------------------------------------------------------------------
// Values. Everything a hostile value throws is a sentinel, recognised by identity.
const sentinels = new Set();
const sentinel = (v) => (sentinels.add(v), v);
const trapError = sentinel(new Error('hostile trap'));
const toJSONError = sentinel(new Error('hostile toJSON'));
const toJSONPrimitive = sentinel('hostile toJSON primitive');
const nameError = sentinel(new RangeError('hostile function name'));
const getterError = sentinel(new Error('hostile getter'));

const throwingHandler = Object.fromEntries(
  ['get', 'set', 'has', 'ownKeys', 'getOwnPropertyDescriptor', 'defineProperty', 'deleteProperty',
    'getPrototypeOf', 'setPrototypeOf', 'isExtensible', 'preventExtensions', 'apply', 'construct']
    .map((trap) => [trap, () => { throw trapError; }]));

const bigBacking = new ArrayBuffer(64);
new Uint8Array(bigBacking).forEach((_, i, a) => { a[i] = 0x40 + i; });
const detached = (() => {
  const ab = new ArrayBuffer(16);
  const view = new Uint8Array(ab);
  structuredClone(ab, { transfer: [ab] });
  return view;
})();
// Resizable ArrayBuffers came with Node.js 20; on older versions this value is
// a plain short view.
const shrunk = (() => {
  const ab = new ArrayBuffer(8, { maxByteLength: 16 });
  const view = new Uint8Array(ab); // tracks the length
  if (typeof ab.resize !== 'function') return view.subarray(0, 3);
  ab.resize(3);
  return view;
})();
const shared = new Uint8Array(new SharedArrayBuffer(6)).fill(0x5a);

const cyclic = { name: 'loop' };
cyclic.self = cyclic;
const throwingName = function named() {};
Object.defineProperty(throwingName, 'name', { get() { throw nameError; } });
const selfNamed = function selfish() {};
Object.defineProperty(selfNamed, 'name', { value: selfNamed });
const jsonNamed = function jsonish() {};
Object.defineProperty(jsonNamed, 'name', { value: { toJSON() { throw toJSONError; } } });

// Re-enters the module while the outer call is describing it, on objects that
// are not part of the checked state, including a failing call of its own.
const scratch = { cfg: new RadioConfig(), url: new UrlService() };
const reentrant = {
  toJSON() {
    scratch.cfg.channel = 7;
    scratch.url.data = 'http://re.entered';
    try { scratch.cfg.paLevel = 'loud'; } catch { /* expected */ }
    return { channel: scratch.cfg.channel, config: bleConfig().channel, url: scratch.url.data };
  },
};

const valid = [
  ['0', 0], ['1', 1], ['2', 2], ['3', 3], ['5', 5], ['9', 9], ['76', 76], ['125', 125], ['200', 200],
  ['255', 255], ['-1', -1], ['-25', -25], ['127', 127], ['-128', -128], ['21.5', 21.5], ['36.6', 36.6],
  ['1e300', 1e300], ['NaN', NaN], ['Infinity', Infinity], ['-0', -0], ['2**32+7', 2 ** 32 + 7],
  ['true', true], ['false', false], ["'https://www.example.com/'", 'https://www.example.com/'],
  ["'http://a.comet'", 'http://a.comet'], ["''", ''],
  ['Buffer(7)', Buffer.from([1, 2, 3, 4, 5, 6, 7])], ['Buffer(AA BB)', Buffer.from([0xaa, 0xbb])],
  ['Buffer(0)', Buffer.alloc(0)],
];
const hostile = [
  ['1n', 1n], ['2n**70n', 2n ** 70n], ['Symbol', Symbol('hostile')],
  ['throwing proxy', new Proxy({}, throwingHandler)],
  ['throwing function proxy', new Proxy(function target() {}, throwingHandler)],
  ['proxy of a Buffer', new Proxy(Buffer.from([1, 2, 3]), {})],
  ['toJSON throws Error', { toJSON() { throw toJSONError; } }],
  ['toJSON throws primitive', { toJSON() { throw toJSONPrimitive; } }],
  ['getter throws', Object.defineProperty({}, 'x', { enumerable: true, get() { throw getterError; } })],
  ['cyclic', cyclic], ['BigInt inside', { n: 1n }], ['reentrant toJSON', reentrant],
  ['1M chars', 'x'.repeat(1_000_000)], ['1M two-byte chars', '\u00e9'.repeat(1_000_000)],
  ['object with 1M chars', { s: 'y'.repeat(1_000_000) }],
  ['lone high surrogate', '\uD800'], ['lone low surrogate', 'a\uDC00b'], ['embedded NUL', 'a\0b.com\0'],
  ['NUL', '\0'], ['control characters', '\t\r\x01\x0e'],
  ['Buffer view into a larger ArrayBuffer', Buffer.from(bigBacking, 3, 4)],
  ['Uint8Array view', new Uint8Array(bigBacking, 17, 9)], ['Float64Array', new Float64Array([1.5, -2])],
  ['Uint16Array', new Uint16Array([0xBEEF, 0xCAFE, 7])], ['DataView', new DataView(bigBacking, 30, 6)],
  ['detached view', detached], ['shrunk resizable view', shrunk], ['SharedArrayBuffer view', shared],
  ['ArrayBuffer', new ArrayBuffer(4)], ['undefined', undefined], ['null', null], ['{}', {}], ['[]', []],
  ['[1,2,3]', [1, 2, 3]], ['Date', new Date(0)], ['RegExp', /x/g], ['null prototype', Object.create(null)],
  ['function with throwing name', throwingName], ['function named itself', selfNamed],
  ['function with a JSON-throwing name', jsonNamed], ['arrow', () => {}], ['class', class Hostile {}],
  ['RadioConfig object', new RadioConfig()], ['UrlService object', new UrlService()],
];
const values = [...valid, ...hostile];

// What describing a value for a failed string conversion throws, if anything:
// JSON.stringify of an object (a trap, a toJSON, a getter, or the engine's own
// TypeError for a cycle, a BigInt or a Buffer's toJSON on a proxy), or reading
// a function's name. The script must get exactly that.
function describeThrows(v) {
  try {
    if (typeof v === 'function') {
      const name = v.name;
      if (name !== null && typeof name === 'object') JSON.stringify(name);
    } else if (v !== null && typeof v === 'object') {
      JSON.stringify(v);
    }
  } catch (e) {
    return { thrown: e };
  }
  return null;
}
const describeOutcome = new Map(values.map(([, v]) => [v, describeThrows(v)]));
const sameThrow = (got, want) => got === want ||
  (want instanceof TypeError && got instanceof TypeError && got.message === want.message && !sentinels.has(want));

// ---------------------------------------------------------------------------
// The records under watch: one object of each class, some made by native code.
const franken = Reflect.construct(RadioConfig, [], BatteryService); // a RadioConfig record behind a Battery prototype
class SubConfig extends RadioConfig {}
const watched = [
  { label: 'config', cls: RadioConfig, obj: new RadioConfig() },
  { label: 'bleConfig()', cls: RadioConfig, obj: bleConfig() },
  { label: 'subclass', cls: RadioConfig, obj: new SubConfig() },
  { label: 'franken', cls: RadioConfig, obj: franken },
  { label: 'battery', cls: BatteryService, obj: Object.assign(new BatteryService(), { data: 85 }) },
  { label: 'temperature', cls: TemperatureService, obj: Object.assign(new TemperatureService(), { data: 21.5 }) },
  { label: 'url', cls: UrlService, obj: Object.assign(new UrlService(), { data: 'https://www.example.com/' }) },
  { label: 'empty url', cls: UrlService, obj: new UrlService() },
  {
    label: 'payload',
    cls: pa.BlePayload,
    obj: pa.makePayload({
      macAddress: Buffer.from([1, 2, 3, 4, 5, 6]), shortName: 'beacon', txPower: -20,
      batteryCharge: 85, temperature: 21.5, url: 'https://www.example.com/',
    }),
  },
  { label: 'bare payload', cls: pa.BlePayload, obj: pa.makePayload({ macAddress: Buffer.alloc(0) }) },
];

const getters = (cls) => Object.entries(Object.getOwnPropertyDescriptors(cls.prototype))
  .filter(([, d]) => d.get).map(([name, d]) => [name, d.get]);
const getterTable = new Map([...classes.map(([, cls]) => cls), ...serviceClasses].map((cls) => [cls, getters(cls)]));

function observe(value) {
  if (Buffer.isBuffer(value)) return `Buffer ${value.toString('hex')}`;
  if (value !== null && typeof value === 'object') {
    const cls = serviceClasses.find((c) => value instanceof c);
    assert.ok(cls, 'a getter returned an object of no service class');
    return { [cls.name]: stateOf(value, cls) };
  }
  return value;
}

function stateOf(obj, cls) {
  const state = {};
  if (cls === RadioConfig) {
    // First read: byte 0 shows what the previous address read left behind.
    state.carried = observe(RadioConfig.prototype.getRxAddress.call(obj, 9));
  }
  for (const [name, get] of getterTable.get(cls)) state[name] = observe(get.call(obj));
  if (cls === RadioConfig) {
    state.rx = [];
    state.enabled = [];
    for (let pipe = 0; pipe <= 9; pipe++) {
      state.rx.push(observe(RadioConfig.prototype.getRxAddress.call(obj, pipe)));
      state.enabled.push(RadioConfig.prototype.isRxPipeEnabled.call(obj, pipe));
    }
  }
  return state;
}

const snapshot = () => watched.map(({ obj, cls }) => stateOf(obj, cls));

// After a snapshot the carried address byte is that of the last read (pipe 9),
// so an untouched record shows exactly that at the next snapshot.
function assertUnchanged(before, after) {
  for (let i = 0; i < watched.length; i++) {
    const expected = before[i].carried === undefined ? before[i] : { ...before[i], carried: before[i].rx[9] };
    assert.deepEqual(after[i], expected, `${watched[i].label} changed by a failed call`);
  }
}

// ---------------------------------------------------------------------------
// Calls.
const thisValues = [
  ...watched.map((w) => [w.label, w.obj]),
  ['{}', {}], ['prototype-only object', Object.create(RadioConfig.prototype)],
  ['RadioConfig.prototype', RadioConfig.prototype], ['UrlService.prototype', UrlService.prototype],
  ['transparent proxy of a config', new Proxy(watched[0].obj, {})],
  ['throwing proxy', new Proxy({}, throwingHandler)], ['undefined', undefined], ['null', null],
  ['0', 0], ["'str'", 'str'], ['Symbol', Symbol('this')], ['1n', 1n], ['function', function f() {}],
  ['Buffer', Buffer.from([1])], ['globalThis', globalThis], ['test-addon RadioConfig', new pa.RadioConfig()],
  ['test-addon UrlService', new pa.UrlService()],
];
const newTargets = [
  ...classes.map(([name, cls]) => [name, cls]), ['plain function', function Plain() {}],
  ['class', class Other {}], ['throwing constructor proxy', new Proxy(class T {}, throwingHandler)],
];

// Every way a script can reach native code.
const members = [];
for (const [name, cls] of classes) {
  for (const [key, d] of Object.entries(Object.getOwnPropertyDescriptors(cls.prototype))) {
    if (key === 'constructor') continue;
    if (d.get) {
      members.push({ label: `${name}#${key} get`, cls, kind: 'accessor', arity: 0, call: (self) => d.get.call(self) });
    }
    if (d.set) {
      members.push({
        label: `${name}#${key} set`, cls, key, kind: 'accessor', setter: true, arity: 1,
        call: (self, args) => d.set.apply(self, args.slice(0, 1)),
      });
    }
    if (typeof d.value === 'function') {
      members.push({
        label: `${name}#${key}()`, cls, kind: 'method', arity: 2, call: (self, args) => d.value.apply(self, args),
      });
    }
  }
  members.push({ label: `new ${name}`, cls, kind: 'constructor', arity: 2, call: (self, args) => new cls(...args) });
  members.push({ label: `${name}.call`, cls, kind: 'constructor', arity: 1, call: (self, args) => cls.apply(self, args) });
  for (const [tname, target] of newTargets) {
    members.push({
      label: `Reflect.construct(${name}, .., ${tname})`, cls, kind: 'constructor', arity: 0,
      call: (self, args) => Reflect.construct(cls, args, target),
    });
  }
}
members.push({
  label: 'bleConfig()', cls: null, kind: 'function', arity: 2, call: (self, args) => bleConfig.apply(self, args),
});

function acceptable(err, member, args) {
  if (sentinels.has(err)) return true; // a hostile value's own exception, unchanged
  if (!(err instanceof Error)) return false;
  if (err instanceof TypeError && err.message === 'Illegal invocation') return true; // the engine's receiver check
  if (args.some((a) => describeOutcome.get(a) && sameThrow(err, describeOutcome.get(a).thrown))) return true;
  const payloadClass = member.cls === BlePayload || member.cls === pa.BlePayload;
  if (payloadClass && member.kind === 'constructor' && err.message === PAYLOAD_REFUSAL) {
    return !Object.hasOwn(err, 'code');
  }
  return Object.hasOwn(err, 'code') && STATUS_NAMES.has(err.code) && typeof err.message === 'string' &&
    Object.getPrototypeOf(err) === Error.prototype;
}

const isTxAddressSetter = (m) => m.cls === RadioConfig && m.key === 'txAddress' && m.setter;
// Setters that read a string: they take 'x' and refuse 5 as not a string.
const takesString = new Set(members.filter((m) => m.setter).filter((m) => {
  const obj = new m.cls();
  try { m.call(obj, ['x']); } catch { return false; }
  try { m.call(obj, [5]); } catch (e) { return e.code === 'StringExpected'; }
  return false;
}));
assert.ok(takesString.size > 0, 'no setter takes a string');
const holdsRecordOf = (self, cls) => watched.some((w) => w.obj === self && w.cls === cls);
const unwrapMessage = (cls) => `Failed to unwrap exclusive reference of \`${cls.name}\` type from napi value`;

// One call, checked. Returns the state to compare the next call against.
function attempt(member, selfEntry, argEntries, state) {
  const [, self] = selfEntry;
  const args = argEntries.map(([, v]) => v);
  const where = () => `${member.label} on ${selfEntry[0]} with (${argEntries.map(([l]) => l).join(', ')})`;
  let threw = false;
  let error;
  try {
    member.call(self, args);
  } catch (e) {
    threw = true;
    error = e;
  }
  const shown = () =>
    (error instanceof Error ? `${error.constructor.name} code=${error.code} ${error.message}` : String(error));
  if ((member.kind === 'accessor' || member.kind === 'method') && !holdsRecordOf(self, member.cls)) {
    // A receiver without a record of the member's class is refused before
    // anything else is looked at: by the engine (methods) or by the unwrap.
    assert.ok(threw, `${where()} ran on a receiver without a record of its class`);
    const byEngine = member.kind === 'method' && error instanceof TypeError && error.message === 'Illegal invocation';
    const byUnwrap = error instanceof Error && error.code === 'InvalidArg' && error.message === unwrapMessage(member.cls);
    assert.ok(byEngine || byUnwrap, `${where()} was not refused with the unwrap error: ${shown()}`);
  }
  if (takesString.has(member) && holdsRecordOf(self, member.cls) && describeOutcome.get(args[0])) {
    assert.ok(threw && sameThrow(error, describeOutcome.get(args[0]).thrown),
      `${where()} did not hand on what describing the value threw: ${shown()}`);
  }
  if (threw) {
    assert.ok(acceptable(error, member, args), `${where()} threw what the module may not throw: ${shown()}`);
    const after = snapshot();
    assertUnchanged(state, after);
    return after;
  }
  const after = snapshot();
  const index = watched.findIndex((w) => w.obj === self);
  if (isTxAddressSetter(member) && index >= 0) {
    // A borrowed view is read exactly: its own bytes, from its own offset.
    const value = args[0];
    assert.ok(ArrayBuffer.isView(value), `${where()} accepted a value that is not a byte view`);
    const bytes = value.byteLength === 0
      ? Buffer.alloc(0) // detached
      : Buffer.from(value.buffer, value.byteOffset, value.byteLength);
    const expected = Buffer.from(state[index].txAddress.slice('Buffer '.length), 'hex');
    bytes.copy(expected, 0, 0, Math.min(bytes.length, 5));
    assert.equal(after[index].txAddress, `Buffer ${expected.toString('hex')}`, `${where()} stored other bytes`);
  }
  return after;
}

function guarded(step, fn) {
  try {
    fn();
  } catch (e) {
    e.message = `${e.message}\n    at hostile step ${step}; reproduce with VANTRI_HOSTILE_SEED=${SEED} ` +
      `VANTRI_HOSTILE_COUNT=${COUNT}`;
    throw e;
  }
}

// The receiver a member normally runs on: a watched object of its class.
const ownThis = (member) => {
  const w = watched.find((x) => x.cls === member.cls && x.obj !== franken);
  return w ? [w.label, w.obj] : ['undefined', undefined];
};

test('every member with every value, and on every receiver', () => {
  let state = snapshot();
  for (const member of members) {
    for (const entry of member.arity ? values : []) {
      guarded(`sweep ${member.label}`, () => { state = attempt(member, ownThis(member), [entry], state); });
      if (member.arity === 2) {
        // As the second argument, after a valid first one.
        guarded(`sweep ${member.label}`, () => { state = attempt(member, ownThis(member), [['1', 1], entry], state); });
      }
    }
    guarded(`sweep ${member.label}`, () => { state = attempt(member, ownThis(member), [], state); });
    for (const self of thisValues) {
      guarded(`sweep ${member.label}`, () => { state = attempt(member, self, [], state); });
    }
  }
  gc();
});

test('seeded random walk over members, receivers and arguments', () => {
  let seed = SEED;
  const random = () => { // mulberry32
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
  const pick = (list) => list[Math.floor(random() * list.length)];
  let state = snapshot();
  for (let step = 0; step < COUNT; step++) {
    const member = pick(members);
    const own = watched.filter((w) => w.cls === member.cls).map((w) => [w.label, w.obj]);
    const self = own.length > 0 && random() < 0.75 ? pick(own) : pick(thisValues);
    // Half ordinary values, so that state keeps changing between hostile calls.
    const argCount = Math.floor(random() * 4);
    const args = Array.from({ length: argCount }, () => (random() < 0.5 ? pick(valid) : pick(hostile)));
    guarded(step, () => { state = attempt(member, self, args, state); });
    if (step % 500 === 499) gc();
  }
  gc();
});

// ---------------------------------------------------------------------------
// The subpath entries: calls whose arguments are read member by member. A
// getter read after a byte view was taken runs script code that detaches the
// view's ArrayBuffer (and lets the collector free it), shrinks it, or throws.
// The call must then succeed with the bytes as they were before the getter
// ran, or throw a coded error (the getter's own exception, for the one that
// throws); never read what the getter freed.
const advertising = require('../lib/advertising');
const registers = require('../lib/registers');
const sim = require('../lib/sim');

const resizable = typeof new ArrayBuffer(1, { maxByteLength: 2 }).resize === 'function';
// Bytes in a plain view (its memory from the allocator the sanitizers watch),
// or in a length-tracking view of a resizable ArrayBuffer for the case that
// shrinks it (Node.js 20 and later).
const freshBytes = (bytes, tracking = false) => {
  const view = new Uint8Array(tracking ? new ArrayBuffer(bytes.length, { maxByteLength: bytes.length }) : bytes.length);
  view.set(bytes);
  return view;
};
const lateError = sentinel(new Error('hostile late getter'));
const lateActions = [
  // name, what the getter does to the view, whether the view tracks a resizable buffer
  ['nothing', () => {}, false],
  ['detach and collect', (view) => { structuredClone(view.buffer, { transfer: [view.buffer] }); gc(); }, false],
  ['throw', () => { throw lateError; }, false],
  // Without resizable ArrayBuffers (Node.js 18) nothing can shrink a view in place.
  ...(resizable ? [['shrink to 1 byte', (view) => view.buffer.resize(1), true]] : []),
];

// `late(value)` is a getter descriptor read after `bytes`: it runs the case's
// action on them, then returns `value`.
const withLate = (object, key, descriptor) => Object.defineProperty(object, key, { ...descriptor, enumerable: true });
const MAC = [0xc0, 0xff, 0xee, 0x00, 0x00, 0x01];
const packetOf = (bits) => ({ time: 5, frequency: 2402, dataRate: 0, bits, bitLength: bits.length * 8 });
const TxConfig = class extends RadioConfig {};
const configWithTx = (bytes) => Object.defineProperty(new TxConfig(), 'txAddress', { get: () => bytes });
const imagesOf = (cfg) => registers.registerImages(cfg);
const lateGetterCalls = [
  // name, the bytes given first, the call
  ['advertisingPdu: macAddress, then serviceUuids[1]', MAC,
    (bytes, late) => advertising.advertisingPdu({ macAddress: bytes, serviceUuids: withLate([0x180f], '1', late(0x181a)) })],
  ['advertisingData: macAddress, then serviceUuids[1]', MAC,
    (bytes, late) => advertising.advertisingData({ macAddress: bytes, serviceUuids: withLate([0x180f], '1', late(0x181a)) })],
  ['dataLeft: macAddress, then serviceUuids[1]', MAC,
    (bytes, late) => advertising.dataLeft({ macAddress: bytes, serviceUuids: withLate([0x180f], '1', late(0x181a)) })],
  ['payloadWrite: frame, then options.noAck', [1, 2, 3, 4, 5, 6, 7, 8],
    (bytes, late) => registers.payloadWrite(bytes, withLate({}, 'noAck', late(true)))],
  ['registerImages: txAddress, then options.powerUp', [1, 2, 3, 4, 5],
    (bytes, late) => registers.registerImages(configWithTx(bytes), withLate({}, 'powerUp', late(true)))],
  ['configurationWrites: txAddress, then options.primaryRx', [1, 2, 3, 4, 5],
    (bytes, late) => registers.configurationWrites(configWithTx(bytes), withLate({}, 'primaryRx', late(true)))],
  ['configFromRegisters: RX_ADDR_P0, then FEATURE', [9, 8, 7, 6, 5],
    (bytes, late) => {
      const images = { ...imagesOf(new RadioConfig()), RX_ADDR_P0: bytes };
      return imagesOf(registers.configFromRegisters(withLate(images, 'FEATURE', late(images.FEATURE))));
    }],
  ['VirtualAir#inject: bits, then bitLength', [0xaa, 0x55],
    (bytes, late) => new sim.VirtualAir().inject(withLate(packetOf(bytes), 'bitLength', late(16)))],
  ['toPcap: packets[0].bits, then packets[1].bits', [0x6b, 0x7d, 0x91, 0x71, 0x40],
    (bytes, late) => sim.toPcap([packetOf(bytes), withLate(packetOf(Buffer.alloc(1)), 'bits', late(Buffer.from([3])))])],
  ['toPcap: packets[0].bits, then the element packets[1]', [1, 2, 3],
    (bytes, late) => sim.toPcap(withLate([packetOf(bytes)], '1', late(packetOf(Buffer.from([4])))))],
];

test('a getter read after a byte view cannot make a call read what it freed or changed', () => {
  for (const [name, bytes, call] of lateGetterCalls) {
    const expected = call(freshBytes(bytes), (value) => ({ get: () => value }));
    for (const [action, act, tracking] of lateActions) {
      const view = freshBytes(bytes, tracking);
      let result;
      let error;
      try {
        result = call(view, (value) => ({ get() { act(view); return value; } }));
      } catch (e) {
        error = e;
      }
      gc();
      const where = `${name}, with a getter that does ${action}`;
      if (action === 'throw') {
        assert.equal(error, lateError, `${where}: not the getter's own exception`);
      } else if (error !== undefined) {
        assert.ok(action !== 'nothing', `${where}: refused an ordinary call: ${error && error.message}`);
        assert.ok(error instanceof Error && STATUS_NAMES.has(error.code), `${where}: threw without a code: ${error}`);
      } else {
        assert.deepEqual(result, expected, `${where}: did not use the bytes as they were`);
      }
    }
  }
});

// Every array a subpath function reads: the length is checked before any
// element is read or room is reserved for it.
const { Radio } = require('../lib/radio');
let begunRadio;
const radio = async () => {
  if (!begunRadio) {
    begunRadio = Radio.virtual(new sim.VirtualRadio());
    await begunRadio.begin(new RadioConfig());
  }
  return begunRadio;
};
const arrayArguments = [
  ['toPcap(packets)', (list) => sim.toPcap(list)],
  ['Radio#sendMany(payloads)', async (list) => (await radio()).sendMany(list)],
  ['Radio#scan({ channels })', async (list) => (await radio()).scan({ channels: list })],
  ['advertisingData({ services })', (list) => advertising.advertisingData({ services: list })],
  ['advertisingPdu({ services })', (list) => advertising.advertisingPdu({ macAddress: Buffer.from(MAC), services: list })],
  ['dataLeft({ serviceUuids })', (list) => advertising.dataLeft({ serviceUuids: list })],
  ['advertisingData({ serviceUuids })', (list) => advertising.advertisingData({ serviceUuids: list })],
];

test('huge and sparse array lengths are refused with a coded error, and reserve nothing', async (t) => {
  t.after(() => begunRadio?.close());
  for (const [name, call] of arrayArguments) {
    for (const length of [2 ** 32 - 1, 1e8]) {
      gc();
      const before = process.memoryUsage.rss();
      await assert.rejects(async () => call(new Array(length)),
        (e) => e.code === 'InvalidArg' && /at most \d+ elements/.test(e.message), `${name} with an array of length ${length}`);
      const grown = process.memoryUsage.rss() - before;
      assert.ok(grown < 64 * 2 ** 20, `${name} with an array of length ${length} grew RSS by ${grown} bytes`);
    }
    // Within the limit, a hole is an element like any other: the first one is refused.
    await assert.rejects(async () => call(new Array(3)), (e) => STATUS_NAMES.has(e.code), `${name} with three holes`);
  }
});

// A refused call of a subpath function changes nothing it could reach: the
// watched records (the address scratch included), the service records it was
// given, and the virtual transceiver and air.
const failedAir = new sim.VirtualAir();
const failedRadio = new sim.VirtualRadio();
failedAir.attach(failedRadio);
const simState = () => ({
  radio: { time: failedRadio.time, ce: failedRadio.ce, irq: failedRadio.irq, sent: failedRadio.sent },
  air: { time: failedAir.time, radioCount: failedAir.radioCount },
});
const [cfg, , sub] = watched.map((w) => w.obj);
const services = watched.filter((w) => serviceClasses.includes(w.cls) && w.label !== 'empty url').map((w) => w.obj);
const packet = packetOf(Buffer.from([0x6b, 0x7d, 0x91, 0x71]));
const failedSubpathCalls = [
  ['registerImages(cfg, null)', () => registers.registerImages(cfg, null)],
  ['registerImages(subclass, { powerup })', () => registers.registerImages(sub, { powerup: true })],
  ['configurationWrites(cfg, { powerup })', () => registers.configurationWrites(cfg, { powerup: true })],
  ['configurationWrites(cfg, 5)', () => registers.configurationWrites(cfg, 5)],
  ['configFromRegisters(images without FEATURE)', () => {
    const images = registers.registerImages(cfg);
    delete images.FEATURE;
    return registers.configFromRegisters(images);
  }],
  ['payloadWrite(33 bytes)', () => registers.payloadWrite(Buffer.alloc(33))],
  ['payloadWrite(frame, { noack })', () => registers.payloadWrite(Buffer.alloc(3), { noack: true })],
  ['channelWrite(256)', () => registers.channelWrite(256)],
  ["fifoState(0, 'up')", () => registers.fifoState(0, 'up')],
  ['decodeStatus(-1)', () => registers.decodeStatus(-1)],
  ['advertisingPdu({ services, flags: 256 })', () => advertising.advertisingPdu({ macAddress: Buffer.from(MAC), services, flags: 256 })],
  ['advertisingData({ services, txPower: 200 })', () => advertising.advertisingData({ services, txPower: 200 })],
  ['dataLeft({ services, macAddress: 5 })', () => advertising.dataLeft({ services, macAddress: 5 })],
  ['radioFrame(pdu, 40)', () => advertising.radioFrame(Buffer.alloc(8), 40)],
  ['readRadioFrame(frame, 36)', () => advertising.readRadioFrame(Buffer.alloc(11), 36)],
  ['parsePdu(5)', () => advertising.parsePdu(5)],
  ['parseRadioFrame(frame, 41)', () => advertising.parseRadioFrame(Buffer.alloc(11), 41)],
  ['crc24(bytes, 2 ** 24)', () => advertising.crc24(Buffer.alloc(3), 2 ** 24)],
  ['whiten(bytes, 40)', () => advertising.whiten(Buffer.alloc(3), 40)],
  ['toPcap([packet, bad frequency])', () => sim.toPcap([packet, { ...packet, frequency: 65536 }])],
  ['VirtualAir#inject(bitLength past the bits)', () => failedAir.inject({ ...packet, bitLength: 33 })],
  ['VirtualAir#advance(-1)', () => failedAir.advance(-1)],
  ['VirtualAir#attach(cfg)', () => failedAir.attach(cfg)],
  ['VirtualRadio#advance(NaN)', () => failedRadio.advance(NaN)],
  ['VirtualRadio#transfer(5)', () => failedRadio.transfer(5)],
];

test('a refused call of a subpath function changes nothing', () => {
  for (const [name, call] of failedSubpathCalls) {
    const before = { records: snapshot(), sim: simState() };
    assert.throws(call, (e) => e instanceof Error && STATUS_NAMES.has(e.code), `${name} was not refused with a code`);
    assertUnchanged(before.records, snapshot());
    assert.deepEqual(simState(), before.sim, `${name} changed the virtual transceiver or air`);
  }
});
