'use strict';
// BLE service classes as scripts see them: bytes, strings and numbers
// crossing the binding, errors, copies and foreign receivers. The full
// encoder tables live in the native suite; these vectors are chosen to show
// that the host values reach the encoders intact.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { vantri } = require('./support/vantri');
const sloppyAssign = require('./fixtures/ble/sloppy_assign');

const { BatteryService, TemperatureService, UrlService } = vantri;
const classes = { BatteryService, TemperatureService, UrlService };

const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');
const URL_HEAD = '16 AA FE 10 E7'; // AD type, UUID, frame type, TX power -25

// Everything a script can observe of a service; paLevel is undefined on the
// classes that lack it.
const snapshot = (svc) => ({ buffer: svc.buffer, data: svc.data, paLevel: svc.paLevel });

// A module error: a plain Error with its status name as own `code`.
function moduleError(code, message) {
  return (err) => {
    assert.equal(Object.getPrototypeOf(err), Error.prototype);
    assert.equal(err.message, message);
    assert.ok(Object.hasOwn(err, 'code'), 'code is an own property');
    assert.equal(err.code, code);
    return true;
  };
}
const unwrapError = (className) =>
  moduleError('InvalidArg', `Failed to unwrap exclusive reference of \`${className}\` type from napi value`);

// Services holding something other than their initial bytes, so that a write
// that resets or corrupts the record shows.
const prepared = {
  BatteryService: () => Object.assign(new BatteryService(), { data: 85 }),
  TemperatureService: () => Object.assign(new TemperatureService(), { data: 21.5 }),
  UrlService: () => Object.assign(new UrlService(), { data: 'https://www.example.com/', paLevel: 4 }),
};

describe('new service objects', () => {
  const fresh = [
    // class              buffer                       data  paLevel
    [BatteryService,      '04 16 0F 18 00',            0,    undefined],
    [TemperatureService,  '07 16 09 18 00 00 00 FE',   0,    undefined],
    [UrlService,          '00',                        '',   -25],
  ];
  for (const [Class, bytes, data, paLevel] of fresh) {
    test(`${Class.name} starts from its initial record`, () => {
      const svc = new Class();
      assert.ok(Buffer.isBuffer(svc.buffer));
      assert.deepEqual(snapshot(svc), { buffer: hex(bytes), data, paLevel });
    });
  }

  const ignoredArgs = [
    [BatteryService, [200]],
    [TemperatureService, [21.5, 'x']],
    [UrlService, ['https://x.com']],
  ];
  for (const [Class, args] of ignoredArgs) {
    test(`${Class.name} ignores constructor arguments`, () => {
      assert.deepEqual(snapshot(new Class(...args)), snapshot(new Class()));
    });
  }
});

describe('BatteryService data', () => {
  for (const level of [85, 150, 255, 0]) {
    test(`${level} is stored unchanged in byte 4`, () => {
      const svc = new BatteryService();
      svc.data = level;
      assert.deepEqual(svc.buffer, Buffer.from([0x04, 0x16, 0x0f, 0x18, level]));
      assert.equal(svc.data, level);
    });
  }
});

describe('TemperatureService data', () => {
  // The full table (rounding, clamp edges, a decoder of the format) is in the
  // native suite; these show the numbers a script can pass arriving intact.
  const cases = [
    // written     mantissa     reads back
    [21.5,         '66 08 00',  21.5],
    [36.6,         '4C 0E 00',  36.599998474121094],   // rounded, then single precision
    [-10,          '18 FC FF',  -10],                  // signed, two's complement
    [-0.004,       '00 00 00',  0],
    [100000,       'FD FF 7F',  83886.046875],         // clamped to the largest finite mantissa
    [1e39,         'FD FF 7F',  83886.046875],         // finite, though not in single precision
    [-1e39,        '03 00 80',  -83886.046875],
    [NaN,          'FF FF 7F',  NaN],
    [Infinity,     'FE FF 7F',  Infinity],
    [-Infinity,    '02 00 80',  -Infinity],
  ];
  for (const [value, mantissa, readBack] of cases) {
    test(`${value} encodes to mantissa ${mantissa}`, () => {
      const svc = new TemperatureService();
      svc.data = value;
      assert.deepEqual(svc.buffer, hex(`07 16 09 18 ${mantissa} FE`));
      assert.equal(svc.data, readBack);
    });
  }
});

describe('UrlService data', () => {
  const cases = [
    // label                  written                      bytes after the header                reads back
    ['scheme and expansion',  'https://www.example.com/',  '01 65 78 61 6D 70 6C 65 00',         'https://www.example.com/'],
    ['11 bytes after a scheme', 'https://abcdefghijk',     '03 61 62 63 64 65 66 67 68 69 6A 6B', 'https://abcdefghijk'],
    ['Latin-1 characters',    'é.com/ÿ',                   'E9 00 FF',                           'é.com/ÿ'],
    ['leading expansion reads as a scheme', '.com/x',      '00 78',                              'http://www.x'],
    ['empty',                 '',                          '',                                   ''],
  ];
  for (const [label, url, encoded, readBack] of cases) {
    test(label, () => {
      const svc = new UrlService();
      svc.data = url;
      const tail = hex(`${URL_HEAD} ${encoded}`);
      assert.deepEqual(svc.buffer, Buffer.concat([Buffer.from([tail.length]), tail]));
      assert.equal(svc.data, readBack);
      assert.equal(svc.paLevel, -25);
    });
  }
});

describe('UrlService data refuses what would not read back as written', () => {
  const cases = [
    // label                       written                                 message
    ['too long after a scheme',    'https://www.example.com/abcdefgh',     'URL needs 16 encoded bytes, 11 fit'],
    ['too long without a scheme',  'abcdefghijklm',                        'URL needs 13 encoded bytes, 12 fit'],
    ['a million ASCII chars',      'x'.repeat(1e6),                        'URL needs 1000000 encoded bytes, 12 fit'],
    ['a million é',                'é'.repeat(1e6),                        'URL needs 1000000 encoded bytes, 12 fit'],
    ['above U+00FF',               'https://x.com/€',                      'URL character U+20AC at position 14 cannot be encoded'],
    ['astral character',           'https://x.com/😀',                     'URL character U+1F600 at position 14 cannot be encoded'],
    ['after a Latin-1 character',  'é€',                                   'URL character U+20AC at position 1 cannot be encoded'],
    ['NUL inside',                 'https://x.co\u0000m',                  'URL character U+0000 at position 12 cannot be encoded'],
    ['tab',                        'ab\tcd',                               'URL character U+0009 at position 2 cannot be encoded'],
    ['bad character beyond the room', 'https://www.example.com/abcdefgh€', 'URL character U+20AC at position 32 cannot be encoded'],
  ];
  for (const [label, url, message] of cases) {
    test(label, () => {
      const svc = prepared.UrlService();
      const before = snapshot(svc);
      assert.throws(() => { svc.data = url; }, moduleError('InvalidArg', message));
      assert.deepEqual(snapshot(svc), before);
      // The position indexes the string as scripts do.
      const named = /U\+([0-9A-F]+) at position (\d+)/.exec(message);
      if (named) assert.equal(url.codePointAt(Number(named[2])), parseInt(named[1], 16));
    });
  }

  test('a lone surrogate reaches the encoder as U+FFFD', () => {
    const svc = prepared.UrlService();
    const before = snapshot(svc);
    assert.throws(() => { svc.data = 'a\uD800'; },
      moduleError('InvalidArg', 'URL character U+FFFD at position 1 cannot be encoded'));
    assert.deepEqual(snapshot(svc), before);
  });
});

describe('UrlService paLevel', () => {
  const levels = [
    // written  byte 5
    [-100,      0x9c],
    [4,         0x04],
    [-128,      0x80],
    [127,       0x7f],
  ];
  for (const [level, byte] of levels) {
    test(`${level} sets byte 5 only`, () => {
      const svc = prepared.UrlService();
      const before = svc.buffer;
      svc.paLevel = level;
      const expected = Buffer.from(before);
      expected[5] = byte;
      assert.deepEqual(svc.buffer, expected);
      assert.equal(svc.paLevel, level);
      assert.equal(svc.data, 'https://www.example.com/');
    });
  }

  test('on an empty record it keeps the length byte and survives a later URL write', () => {
    const svc = new UrlService();
    svc.paLevel = -100;
    assert.deepEqual(svc.buffer, hex('00'));
    svc.data = 'example.com';
    assert.deepEqual(svc.buffer, hex('0D 16 AA FE 10 9C 65 78 61 6D 70 6C 65 07'));
    assert.equal(svc.paLevel, -100);
  });
});

describe('rejected writes leave the record unchanged', () => {
  const u8Kind = 'Failed to convert napi value of kind `String` into an unsigned 8-bit integer';
  const cases = [
    // class                 property   value      code              message
    ['BatteryService',       'data',    256,       'GenericFailure', 'Failed to convert u32 to u8'],
    ['BatteryService',       'data',    -1,        'GenericFailure', 'Failed to convert u32 to u8'],
    ['BatteryService',       'data',    '5',       'NumberExpected', u8Kind],
    ['UrlService',           'paLevel', 128,       'GenericFailure', 'Failed to convert i32 to i8'],
    ['UrlService',           'paLevel', -129,      'GenericFailure', 'Failed to convert i32 to i8'],
    ['UrlService',           'paLevel', null,      'NumberExpected', 'Failed to convert napi value of kind `Null` into a signed 8-bit integer'],
    ['TemperatureService',   'data',    '21',      'NumberExpected', 'Failed to convert napi value of kind `String` into a 64-bit float'],
    ['UrlService',           'data',    5,         'StringExpected', 'Failed to convert JavaScript value `Number 5` into a string'],
    ['UrlService',           'data',    { a: 1 },  'StringExpected', 'Failed to convert JavaScript value `Object {"a":1}` into a string'],
  ];
  for (const [className, prop, value, code, message] of cases) {
    test(`${className}.${prop} = ${typeof value === 'object' && value ? JSON.stringify(value) : String(value)}`, () => {
      const svc = prepared[className]();
      const before = snapshot(svc);
      assert.throws(() => { svc[prop] = value; }, moduleError(code, message));
      assert.deepEqual(snapshot(svc), before);
    });
  }
});

describe('buffer is a copy', () => {
  for (const [name, make] of Object.entries(prepared)) {
    test(`${name}: each read is a new, independent Buffer`, () => {
      const svc = make();
      const first = svc.buffer;
      const second = svc.buffer;
      assert.notEqual(first, second);
      assert.notEqual(first.buffer, second.buffer, 'no shared backing store');
      assert.deepEqual(first, second);
      const original = Buffer.from(first);
      first.fill(0xaa);
      assert.deepEqual(second, original);
      assert.deepEqual(svc.buffer, original);
    });
  }

  const writes = [
    ['BatteryService', 'data', 7],
    ['TemperatureService', 'data', 36.6],
    ['UrlService', 'data', 'http://a.comet'],
    ['UrlService', 'paLevel', -100],
  ];
  for (const [name, prop, value] of writes) {
    test(`${name}: a Buffer read before a ${prop} write keeps its bytes`, () => {
      const svc = prepared[name]();
      const earlier = svc.buffer;
      const bytes = Buffer.from(earlier);
      svc[prop] = value;
      assert.notDeepEqual(svc.buffer, bytes, 'the write changed the record');
      assert.deepEqual(earlier, bytes);
    });
  }

  for (const [name, make] of Object.entries(prepared)) {
    test(`${name}: two objects do not share a record`, () => {
      const Class = classes[name];
      const written = make();
      const untouched = new Class();
      assert.notDeepEqual(snapshot(written), snapshot(untouched));
      assert.deepEqual(snapshot(untouched), snapshot(new Class()));
    });
  }
});

describe('accessors refuse a receiver without their record', () => {
  const setterValues = { data: { BatteryService: 7, TemperatureService: 25, UrlService: 'x.org' }, paLevel: { UrlService: 4 } };
  const receivers = [
    // label                                  receiver                           holds a record of its own
    ['a plain object',                        () => ({}),                        false],
    ['an object of the class prototype',      (Class) => Object.create(Class.prototype), false],
    ['an object of another service class',    (Class) =>
      Class === BatteryService ? prepared.TemperatureService() : prepared.BatteryService(), true],
  ];

  for (const [name, Class] of Object.entries(classes)) {
    const props = name === 'UrlService' ? ['buffer', 'data', 'paLevel'] : ['buffer', 'data'];
    for (const [label, makeReceiver, hasRecord] of receivers) {
      test(`${name} accessors on ${label}`, () => {
        const receiver = makeReceiver(Class);
        const before = hasRecord ? snapshot(receiver) : null;
        for (const prop of props) {
          const { get, set } = Object.getOwnPropertyDescriptor(Class.prototype, prop);
          assert.throws(() => get.call(receiver), unwrapError(name), `${prop} getter`);
          if (set) assert.throws(() => set.call(receiver, setterValues[prop][name]), unwrapError(name), `${prop} setter`);
        }
        if (hasRecord) assert.deepEqual(snapshot(receiver), before, 'the foreign record is untouched');
      });
    }
  }

  test('the receiver is checked before the argument is converted', () => {
    const { set } = Object.getOwnPropertyDescriptor(BatteryService.prototype, 'data');
    assert.throws(() => set.call({}, 256), unwrapError('BatteryService'));
    const { set: setPa } = Object.getOwnPropertyDescriptor(UrlService.prototype, 'paLevel');
    assert.throws(() => setPa.call(prepared.BatteryService(), 'x'), unwrapError('UrlService'));
  });
});

describe('buffer is read-only', () => {
  for (const [name, make] of Object.entries(prepared)) {
    test(`${name}: assignment is dropped in sloppy code and refused by the engine in strict code`, () => {
      const svc = make();
      const before = snapshot(svc);
      sloppyAssign(svc, 'buffer', Buffer.alloc(18, 0xff));
      assert.ok(!Object.hasOwn(svc, 'buffer'));
      assert.deepEqual(snapshot(svc), before);
      assert.throws(() => { svc.buffer = Buffer.alloc(18, 0xff); }, (err) => {
        assert.equal(Object.getPrototypeOf(err), TypeError.prototype);
        assert.ok(!Object.hasOwn(err, 'code'), 'an engine error, not a module error');
        return true;
      });
      assert.deepEqual(snapshot(svc), before);
    });
  }
});
