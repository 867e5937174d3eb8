'use strict';
// Script value -> native value, through real members, as one table: what a
// value is stored as, or the error it raises. Every failed write must leave
// the member as it was.
const test = require('node:test');
const assert = require('node:assert/strict');
const { inspect } = require('node:util');
const { vantri } = require('./support/vantri');
const { moduleError } = require('./fixtures/radio/helpers');

const { RadioConfig, UrlService, TemperatureService } = vantri;

// One member per native type. `seed` is a valid value written first; it
// differs from every stored result below, so a write that does nothing shows.
const TARGETS = {
  u8: { member: 'RadioConfig#payloadLength', make: () => new RadioConfig(), key: 'payloadLength', seed: () => 9 },
  i8: { member: 'UrlService#paLevel', make: () => new UrlService(), key: 'paLevel', seed: () => 9 },
  enum: { member: 'RadioConfig#paLevel', make: () => new RadioConfig(), key: 'paLevel', seed: () => 3 },
  f64: { member: 'TemperatureService#data', make: () => new TemperatureService(), key: 'data', seed: () => 12.5 },
  bool: { member: 'RadioConfig#lnaEnable', make: () => new RadioConfig(), key: 'lnaEnable', seed: (stored) => !stored },
  string: { member: 'UrlService#data', make: () => new UrlService(), key: 'data', seed: () => 'https://a.b' },
};

const stores = (value) => ({ stores: value });
const fails = (code, message) => ({ fails: moduleError(code, message) });
// The script's own exception comes through untouched, not wrapped in ours.
const passesOn = (check) => ({ fails: (e) => { assert.ok(!Object.hasOwn(Object(e), 'code'), 'not our error'); return check(e); } });

const u8Range = fails('GenericFailure', 'Failed to convert u32 to u8');
const i8Range = fails('GenericFailure', 'Failed to convert i32 to i8');
const notNumber = (kind, target) =>
  fails('NumberExpected', `Failed to convert napi value of kind \`${kind}\` into ${target}`);
const notU8 = (kind) => notNumber(kind, 'an unsigned 8-bit integer');
const notPaLevel = (kind) => fails('NumberExpected', 'Failed to convert napi value into enum `PaLevel`. NumberExpected, ' +
  `Failed to convert napi value of kind \`${kind}\` into a signed 32-bit integer`);
const noPaLevel = (n) => fails('InvalidArg', `value \`${n}\` does not match any variant of enum \`PaLevel\``);
const notString = (description) =>
  fails('StringExpected', `Failed to convert JavaScript value \`${description}\` into a string`);

const cyclic = {};
cyclic.self = cyclic;
const selfNamed = function () {};
Object.defineProperty(selfNamed, 'name', { value: selfNamed });
const nameThrows = new RangeError('name getter');
const badName = function () {};
Object.defineProperty(badName, 'name', { get() { throw nameThrows; } });
const thrownByToJSON = new SyntaxError('from toJSON');

const CASES = [
  // target    value                     stored or error
  ['u8', 255, stores(255)],
  ['u8', 255.9, stores(255)],
  ['u8', -0.5, stores(0)],
  ['u8', 256, u8Range],
  ['u8', -1, u8Range],
  ['u8', NaN, stores(0)],
  ['u8', Infinity, stores(0)],
  ['u8', -Infinity, stores(0)],
  ['u8', 2 ** 32 + 7, stores(7)],
  ['u8', '5', notU8('String')],
  ['u8', undefined, notU8('Undefined')],
  ['u8', null, notU8('Null')],
  ['u8', true, notU8('Boolean')],
  ['u8', 10n, notU8('Unknown')],
  ['u8', Symbol('s'), notU8('Symbol')],
  ['u8', {}, notU8('Object')],
  ['u8', new Number(5), notU8('Object')],
  ['u8', () => 5, notU8('Function')],

  ['i8', -128, stores(-128)],
  ['i8', 127, stores(127)],
  ['i8', -129, i8Range],
  ['i8', 128, i8Range],
  ['i8', 2 ** 32 - 1, stores(-1)],
  ['i8', '1', notNumber('String', 'a signed 8-bit integer')],

  ['enum', 2.9, stores(2)],
  ['enum', 2 ** 32 + 1, stores(1)],
  ['enum', NaN, stores(0)],
  ['enum', 4, noPaLevel(4)],
  ['enum', -1, noPaLevel(-1)],
  ['enum', 2 ** 31, noPaLevel(-2147483648)],
  ['enum', '1', notPaLevel('String')],
  ['enum', null, notPaLevel('Null')],

  ['f64', 21.5, stores(21.5)],
  ['f64', NaN, stores(NaN)],
  ['f64', '21', notNumber('String', 'a 64-bit float')],
  ['f64', 1n, notNumber('Unknown', 'a 64-bit float')],

  ['bool', 'no', stores(true)],
  ['bool', {}, stores(true)],
  ['bool', [], stores(true)],
  ['bool', -1, stores(true)],
  ['bool', Symbol('s'), stores(true)],
  ['bool', '', stores(false)],
  ['bool', 0, stores(false)],
  ['bool', -0, stores(false)],
  ['bool', NaN, stores(false)],
  ['bool', 0n, stores(false)],
  ['bool', null, stores(false)],
  ['bool', undefined, stores(false)],

  ['string', 'https://www.example.com/', stores('https://www.example.com/')],
  ['string', 5, notString('Number 5')],
  ['string', 1.5, notString('Number 1.5')],
  ['string', true, notString('Boolean true')],
  ['string', { a: 1 }, notString('Object {"a":1}')],
  ['string', [1, 'x'], notString('Object [1,"x"]')],
  ['string', function foo() {}, notString('function foo(..)')],
  ['string', [() => {}][0], notString('function anonymous(..)')],
  ['string', undefined, notString('Undefined')],
  ['string', null, notString('Null')],
  ['string', Symbol('s'), notString('Symbol')],
  ['string', 10n, notString('Unknown')],
  // The description of a description fails: that failure is reported.
  ['string', { toJSON() { return undefined; } }, notString('Undefined')],
  // A function named by itself: the chain of descriptions is cut.
  ['string', selfNamed, notString('Function')],
  ['string', cyclic, passesOn((e) => e instanceof TypeError && /circular/.test(e.message))],
  ['string', { big: 1n }, passesOn((e) => e instanceof TypeError && /BigInt/.test(e.message))],
  ['string', { toJSON() { throw 'toJSON says no'; } }, passesOn((e) => e === 'toJSON says no')],
  ['string', { toJSON() { throw thrownByToJSON; } }, passesOn((e) => e === thrownByToJSON)],
  // An exception already pending while we describe the value stays.
  ['string', badName, passesOn((e) => e === nameThrows)],
];

// inspect() itself reads a function's name, which one case makes throw.
const show = (value) => { try { return inspect(value, { depth: 0 }); } catch { return `a ${typeof value}`; } };

test('conversions of script values', async (t) => {
  for (const [type, value, expected] of CASES) {
    const { member, make, key, seed } = TARGETS[type];
    await t.test(`${member} = ${show(value)}`, () => {
      const obj = make();
      obj[key] = seed(expected.stores);
      const before = obj[key];
      if ('stores' in expected) {
        obj[key] = value;
        assert.equal(obj[key], expected.stores);
      } else {
        assert.throws(() => { obj[key] = value; }, expected.fails);
        assert.equal(obj[key], before, 'unchanged after the failed write');
      }
    });
  }
});
