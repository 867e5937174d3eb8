'use strict';
// vantri/advertising as scripts see it: shapes, errors, targets, and round
// trips from the main module's services through a frame and back. The codec's
// own tables (CRC, whitening, every malformed frame) live in the native suite.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { vantri } = require('./support/vantri');
const { moduleError } = require('./fixtures/radio/helpers');

const { BatteryService, TemperatureService, UrlService, RadioConfig } = vantri;

// What the main entry looks like before the subpath is loaded, to show that
// loading it adds nothing.
const MAIN_EXPORTS = [
  'PaLevel', 'DataRate', 'CrcLength', 'FifoState', 'bleConfig',
  'TemperatureService', 'BlePayload', 'BatteryService', 'UrlService', 'RadioConfig',
];
const prototypeKeys = () => MAIN_EXPORTS.slice(5).map((name) => Reflect.ownKeys(vantri[name].prototype));
const keysBefore = prototypeKeys();

const adv = require('../lib/advertising');

const hex = (s) => Buffer.from(s.replace(/[\s:]+/g, ''), 'hex');
const MAC = 'C0:FF:EE:00:00:01';
const CHANNELS = [37, 38, 39];

const battery = (level) => Object.assign(new BatteryService(), { data: level });
const temperature = (value) => Object.assign(new TemperatureService(), { data: value });
const url = (text) => Object.assign(new UrlService(), { data: text });

// An ADV_NONCONN_IND-shaped PDU of `type` from C0:FF:EE:00:00:01 with `data`.
const pduOf = (type, data) => Buffer.concat([Buffer.from([type | 0x40, 6 + data.length]), hex('01 00 00 EE FF C0'), data]);

const ADVERTISEMENT_KEYS = [
  'pduType', 'randomAddress', 'macAddress', 'peerRandom', 'peerAddress', 'rxAdd', 'chSel', 'flags', 'shortName',
  'completeName', 'txPower', 'manufacturerData', 'serviceUuids', 'batteryCharge', 'temperature', 'url', 'serviceData',
  'structures', 'problems',
];
// What parsePdu gives for an ADV_NONCONN_IND of pduOf without AD data.
const EMPTY_AD = {
  pduType: 2, randomAddress: true, macAddress: hex(MAC), peerRandom: null, peerAddress: null, rxAdd: false,
  chSel: false, flags: null, shortName: null, completeName: null, txPower: null, manufacturerData: null,
  serviceUuids: null, batteryCharge: null, temperature: null, url: null, serviceData: [], structures: [],
  problems: [],
};
// What parsePdu says of a PDU its format does not allow.
const PROBLEM = {
  reservedType: 'the PDU type is reserved',
  length: 'the payload length is not one that the PDU type allows',
  cut: 'an AD structure runs past the end of the data',
  txPower: 'a TX Power Level structure is not 1 byte',
  serviceData: 'a Service Data structure is shorter than its 16-bit UUID',
  manufacturer: 'a Manufacturer Specific Data structure is shorter than its company identifier',
  uuids: 'a list of 16-bit service UUIDs has an odd number of bytes',
  battery: 'Battery Service data is not 1 byte',
  temperature: 'Health Thermometer service data is shorter than its 4-byte FLOAT',
  eddystone: 'Eddystone service data is shorter than its frame type and TX power',
  extFields: 'the extended header is shorter than the fields its flags announce',
  advMode: "the extended header's AdvMode is the reserved value 3",
  extData: 'an ADV_EXT_IND carries AdvData, which belongs in the auxiliary packet',
};

describe('entry points', () => {
  test('the exports, in order, and the constants', () => {
    assert.deepEqual(Object.keys(adv), [
      'channels', 'maxFrameLength', 'maxDataLength', 'advertisingData', 'advertisingPdu', 'radioFrame',
      'dataLeft', 'readRadioFrame', 'parsePdu', 'parseRadioFrame', 'crc24', 'whiten',
    ]);
    assert.equal(adv.maxFrameLength, 32);
    assert.equal(adv.maxDataLength, 21);
  });

  test('channels: a frozen array of frozen channel objects', () => {
    assert.deepEqual(adv.channels, [
      { index: 37, radioChannel: 2, frequency: 2402 },
      { index: 38, radioChannel: 26, frequency: 2426 },
      { index: 39, radioChannel: 80, frequency: 2480 },
    ]);
    assert.ok(Array.isArray(adv.channels));
    assert.ok(Object.isFrozen(adv.channels));
    for (const c of adv.channels) {
      assert.ok(Object.isFrozen(c));
      assert.equal(Object.getPrototypeOf(c), Object.prototype);
      assert.equal(c.frequency, 2400 + c.radioChannel, 'radioChannel is MHz above 2400');
    }
    assert.throws(() => { adv.channels[0].index = 1; }, TypeError);
    assert.throws(() => adv.channels.push({}), TypeError);
  });

  test('the main entry keeps exactly its ten exports and its classes', () => {
    assert.deepEqual(Reflect.ownKeys(vantri), MAIN_EXPORTS);
    assert.deepEqual(prototypeKeys(), keysBefore);
  });

  test('the ES module entry names the same objects, and the exports map resolves the subpath', async () => {
    const esm = await import('../lib/advertising.mjs');
    assert.equal(esm.default, adv);
    for (const [name, value] of Object.entries(adv)) assert.equal(esm[name], value, name);
    assert.equal(require.resolve('vantri/advertising'), path.join(__dirname, '..', 'lib', 'advertising.js'));
  });
});

describe('building', () => {
  test('advertisingData: flags, name, TX power, then the services in their order', () => {
    const fields = { services: [battery(87), hex('03 19 C1 03')], txPower: -4, shortName: 'vé', flags: 6 };
    const data = hex('02 01 06  04 08 76 C3 A9  02 0A FC  04 16 0F 18 57  03 19 C1 03');
    assert.deepEqual(adv.advertisingData(fields), data);
    assert.deepEqual(adv.advertisingPdu({ ...fields, macAddress: MAC }).subarray(8), data);
    assert.deepEqual(adv.advertisingData({}), Buffer.alloc(0));
  });

  // fields (with macAddress C0:FF:EE:00:00:01 unless given)    header
  const headers = [
    [{},                                                         '42 06'],
    [{ randomAddress: true },                                    '42 06'],
    [{ randomAddress: false },                                   '02 06'],
    [{ randomAddress: 0 },                                       '02 06'],
    [{ randomAddress: 'yes' },                                   '42 06'],
    [{ flags: 6 },                                               '42 09'],
  ];
  for (const [fields, header] of headers) {
    test(`advertisingPdu header of ${JSON.stringify(fields)}`, () => {
      assert.deepEqual(adv.advertisingPdu({ macAddress: MAC, ...fields }).subarray(0, 2), hex(header));
    });
  }

  const addresses = ['C0:FF:EE:00:00:01', 'c0:ff:ee:00:00:01', hex('C0 FF EE 00 00 01'), new Uint8Array(hex('C0FFEE000001'))];
  for (const macAddress of addresses) {
    test(`macAddress ${Buffer.isBuffer(macAddress) ? 'Buffer' : String(macAddress).slice(0, 17)} is sent least significant byte first`, () => {
      assert.deepEqual(adv.advertisingPdu({ macAddress }).subarray(2), hex('01 00 00 EE FF C0'));
    });
  }

  // fields                                                         bytes left
  const left = [
    [{},                                                            21],
    [{ flags: 6 },                                                  18],
    [{ flags: 6, services: [battery(1)] },                          13],
    [{ services: [temperature(1), url('https://x.io')] },           2],
    [{ shortName: 'x'.repeat(19) },                                 0],
    [{ shortName: 'x'.repeat(20) },                                 -1],
    [{ flags: 6, shortName: 'beacon', services: [url('https://www.example.com/')] }, -5],
  ];
  for (const [fields, n] of left) {
    test(`dataLeft is ${n} for ${JSON.stringify(Object.keys(fields))}`, () => {
      assert.equal(adv.dataLeft(fields), n);
      if (n >= 0) assert.equal(adv.advertisingData(fields).length, 21 - n);
    });
  }
});

describe('scanner fields', () => {
  // An independent reading of AD data: each structure's type and bytes.
  const structuresOf = (data) => {
    const out = [];
    for (let pos = 0; pos < data.length; pos += 1 + data[pos]) out.push([data[pos + 1], data.subarray(pos + 2, pos + 1 + data[pos])]);
    return out;
  };
  const u16 = (b, i) => b[i] | (b[i + 1] << 8);

  test('completeName, manufacturerData and serviceUuids as scanners read them', () => {
    const fields = {
      services: [battery(5)], manufacturerData: { companyId: 0x0059, data: hex('01') },
      completeName: 'é', serviceUuids: [0xFEAA], flags: 6,
    };
    const data = adv.advertisingData(fields);
    const [flags, uuids, name, maker, service] = structuresOf(data);
    assert.deepEqual(flags, [0x01, hex('06')]);
    assert.deepEqual(uuids, [0x03, hex('AA FE')], 'the complete list of 16-bit UUIDs Eddystone asks for');
    assert.deepEqual([name[0], name[1].toString()], [0x09, 'é']);
    assert.deepEqual([maker[0], u16(maker[1], 0), maker[1].subarray(2)], [0xFF, 0x0059, hex('01')]);
    assert.deepEqual([service[0], u16(service[1], 0)], [0x16, 0x180F]);
    assert.equal(adv.dataLeft(fields), 0, 'exactly full');
    const ad = adv.parsePdu(adv.advertisingPdu({ macAddress: MAC, ...fields }));
    assert.equal(ad.completeName, 'é');
    assert.deepEqual(ad.manufacturerData, { companyId: 0x0059, data: hex('01') });
    assert.deepEqual(ad.serviceUuids, [0xFEAA]);
    assert.equal(ad.batteryCharge, 5);
  });

  test('an empty UUID list and manufacturer data without data', () => {
    assert.deepEqual(adv.advertisingData({ serviceUuids: [], manufacturerData: { companyId: 0xFFFF } }), hex('01 03  03 FF FF FF'));
  });

  // Which Eddystone-URL frames fit next to the UUID list and the flags: the
  // URL's bytes after its scheme code, and what fits with what.
  const eddystone = [
    // url                         bytes  both   UUIDs only  flags only
    ['https://abc.com',            4,     true,  true,       true],
    ['https://x.io/ab',            7,     true,  true,       true],
    ['https://www.example.com/',   8,     false, true,       true],
    ['https://abcde.io/xy',        11,    false, false,      true],
  ];
  for (const [text, encoded, both, uuidsOnly, flagsOnly] of eddystone) {
    test(`an Eddystone-URL frame of ${text}`, () => {
      const svc = url(text);
      assert.equal(svc.buffer.length, 7 + encoded);
      const fit = (fields) => adv.dataLeft({ services: [svc], ...fields }) >= 0;
      assert.equal(fit({ flags: 6, serviceUuids: [0xFEAA] }), both);
      assert.equal(fit({ serviceUuids: [0xFEAA] }), uuidsOnly);
      assert.equal(fit({ flags: 6 }), flagsOnly);
      if (!both) {
        const need = 3 + 4 + svc.buffer.length;
        assert.throws(() => adv.advertisingData({ flags: 6, serviceUuids: [0xFEAA], services: [svc] }),
          moduleError('InvalidArg', `advertising data of ${need} bytes does not fit: 21 fit`));
      }
    });
  }
});

describe('known answers', () => {
  const beacon = hex('42 0E 01 00 00 EE FF C0 02 01 06 04 16 0F 18 57');
  const stub = hex('02 0E 66 55 44 33 22 11 02 01 06 04 16 AA FE 10');

  test('the PDUs come from their fields', () => {
    assert.deepEqual(adv.advertisingPdu({ macAddress: MAC, flags: 6, services: [battery(87)] }), beacon);
    assert.deepEqual(
      adv.advertisingPdu({ macAddress: '11:22:33:44:55:66', randomAddress: false, flags: 6, services: [hex('04 16 AA FE 10')] }),
      stub);
  });

  test('CRCs and the channel 37 frame', () => {
    assert.deepEqual(adv.crc24(stub), hex('42 6D C1'));
    assert.deepEqual(adv.crc24(beacon), hex('12 FA 01'));
    assert.deepEqual(adv.crc24(beacon, 0x555555), hex('12 FA 01'), 'the default init');
    assert.notDeepEqual(adv.crc24(beacon, 0), hex('12 FA 01'), 'init is used');
    assert.deepEqual(adv.radioFrame(beacon, 37), hex('F3 3B 6A 85 BC 92 99 0E EE 0C E8 32 01 1E 07 2D 2A C8 55'));
  });

  const reverseBits = (b) => parseInt(b.toString(2).padStart(8, '0').split('').reverse().join(''), 2);
  for (const channel of CHANNELS) {
    test(`channel ${channel}: the frame is the whitened PDU and CRC, each byte's bits reversed`, () => {
      const whitened = adv.whiten(Buffer.concat([beacon, adv.crc24(beacon)]), channel);
      assert.deepEqual(adv.radioFrame(beacon, channel), Buffer.from([...whitened].map(reverseBits)));
    });
  }

  test('whiten returns a new Buffer, leaves its input, and is its own inverse', () => {
    const input = Buffer.from(beacon);
    for (const index of [0, 37, 39]) {
      const out = adv.whiten(input, index);
      assert.ok(Buffer.isBuffer(out) && out !== input);
      assert.deepEqual(input, beacon);
      assert.notDeepEqual(out, beacon);
      assert.deepEqual(adv.whiten(out, index), beacon);
    }
    assert.notDeepEqual(adv.whiten(beacon, 0), adv.whiten(beacon, 1), 'the index seeds the register');
  });
});

describe('round trips through a frame', () => {
  const services = [
    // service                                  member           expected read-back
    [battery(0),                                'batteryCharge', 0],
    [battery(87),                               'batteryCharge', 87],
    [battery(255),                              'batteryCharge', 255],
    [temperature(21.5),                         'temperature',   21.5],
    [temperature(-40.25),                       'temperature',   -40.25],
    // The service reads its FLOAT back in single precision, the parser in double.
    [temperature(0.1),                          'temperature',   0.1],
    [temperature(NaN),                          'temperature',   NaN],
    [temperature(Infinity),                     'temperature',   Infinity],
    [temperature(-Infinity),                    'temperature',   -Infinity],
    [url('https://www.example.com/'),           'url',           'https://www.example.com/'],
    [url('http://x.io/a%b'),                    'url',           null],
  ];
  for (const [svc, member, expected] of services) {
    for (const channel of CHANNELS) {
      test(`${svc.constructor.name} ${JSON.stringify(String(svc.data))} on channel ${channel}`, () => {
        const pdu = adv.advertisingPdu({ macAddress: MAC, flags: 6, services: [svc] });
        const frame = adv.radioFrame(pdu, channel);
        assert.equal(frame.length, pdu.length + 3);
        assert.deepEqual(adv.readRadioFrame(frame, channel), pdu);
        const ad = adv.parseRadioFrame(frame, channel);
        assert.deepEqual(ad, adv.parsePdu(pdu));
        const want = expected ?? svc.data;
        assert.equal(ad[member], want);
        if (member === 'temperature') assert.equal(Math.fround(ad.temperature), svc.data, "the service's own reading");
        assert.deepEqual(ad.structures, [{ type: 0x01, data: hex('06') }, { type: 0x16, data: svc.buffer.subarray(2) }]);
        for (const other of CHANNELS.filter((c) => c !== channel)) {
          assert.equal(adv.readRadioFrame(frame, other), null, `not readable on channel ${other}`);
        }
      });
    }
  }

  const extremes = [
    ['no data at all', { macAddress: hex('11 22 33 44 55 66'), randomAddress: false }, 11],
    ['21 bytes of data', { macAddress: MAC, flags: 6, shortName: 'vantri', txPower: -128, services: [battery(9), hex('01 FF')] }, 32],
  ];
  for (const [name, fields, length] of extremes) {
    test(`${name}: a frame of ${length} bytes that reads back on each channel`, () => {
      const pdu = adv.advertisingPdu(fields);
      for (const channel of CHANNELS) {
        const frame = adv.radioFrame(pdu, channel);
        assert.equal(frame.length, length);
        const ad = adv.parseRadioFrame(frame, channel);
        assert.equal(ad.randomAddress, fields.randomAddress ?? true);
        assert.deepEqual(ad.macAddress, typeof fields.macAddress === 'string' ? hex(fields.macAddress) : fields.macAddress);
        assert.equal(ad.shortName, fields.shortName ?? null);
        assert.equal(ad.txPower, fields.txPower ?? null);
      }
    });
  }

  test('a frame read with the rest of a 32-byte payload after it', () => {
    const pdu = adv.advertisingPdu({ macAddress: MAC, services: [battery(50)] });
    const padded = Buffer.alloc(32, 0x5A);
    adv.radioFrame(pdu, 38, padded);
    assert.deepEqual(adv.readRadioFrame(padded, 38), pdu);
    assert.equal(adv.parseRadioFrame(padded, 38).batteryCharge, 50);
  });
});

describe('radioFrame target', () => {
  const pdu = adv.advertisingPdu({ macAddress: MAC, flags: 6, services: [battery(87)] });
  const frame = adv.radioFrame(pdu, 37);

  test('the frame is written at the start of target, which is returned; the rest is left', () => {
    const target = Buffer.alloc(32, 0xAA);
    assert.equal(adv.radioFrame(pdu, 37, target), target);
    assert.deepEqual(target.subarray(0, frame.length), frame);
    assert.deepEqual(target.subarray(frame.length), Buffer.alloc(32 - frame.length, 0xAA));
  });

  test('one target serves every channel in turn', () => {
    const target = Buffer.alloc(frame.length);
    for (const channel of CHANNELS) {
      assert.equal(adv.radioFrame(pdu, channel, target), target);
      assert.deepEqual(target, adv.radioFrame(pdu, channel));
    }
  });

  test('a view into a larger buffer is written at its own start', () => {
    const backing = Buffer.alloc(40, 0xAA);
    const view = backing.subarray(4, 4 + frame.length);
    assert.equal(adv.radioFrame(pdu, 37, view), view);
    assert.deepEqual(backing.subarray(0, 4), hex('AAAAAAAA'));
    assert.deepEqual(view, frame);
    assert.deepEqual(backing.subarray(4 + frame.length), Buffer.alloc(40 - 4 - frame.length, 0xAA));
  });

  test('framing in place: the target holding the PDU, or overlapping it anywhere', () => {
    const buf = Buffer.alloc(32);
    pdu.copy(buf);
    adv.radioFrame(buf.subarray(0, pdu.length), 39, buf);
    assert.deepEqual(buf.subarray(0, frame.length), adv.radioFrame(pdu, 39));
    // Where the target starts, from the PDU's start: each gets the frame of
    // the PDU as it was before any byte was written.
    for (const shift of [-7, -1, 1, 2, pdu.length - 1, pdu.length]) {
      const backing = Buffer.alloc(96, 0xAA);
      const at = 40;
      pdu.copy(backing, at);
      const target = backing.subarray(at + shift, at + shift + frame.length);
      assert.equal(adv.radioFrame(backing.subarray(at, at + pdu.length), 38, target), target, `shift ${shift}`);
      assert.deepEqual(target, adv.radioFrame(pdu, 38), `shift ${shift}`);
    }
  });
});

describe('parsing', () => {
  test('an advertisement is a plain object with every member, null for what the packet lacks', () => {
    const ad = adv.parsePdu(pduOf(2, Buffer.alloc(0)));
    assert.equal(Object.getPrototypeOf(ad), Object.prototype);
    assert.deepEqual(Object.keys(ad), ADVERTISEMENT_KEYS);
    assert.deepEqual(ad, EMPTY_AD);
    assert.ok(Buffer.isBuffer(ad.macAddress));
  });

  // PDU type, AD data, and the members expected (the rest null or empty)
  const pdus = [
    ['names and TX power', 0, '03 09 76 74  03 08 76 C3  02 0A 80',
      { completeName: 'vt', shortName: 'v\uFFFD', txPower: -128 }],
    ['invalid UTF-8 as a script decodes it', 4, '07 09 E0 80 41 F0 9F 98',
      { completeName: Buffer.from([0xE0, 0x80, 0x41, 0xF0, 0x9F, 0x98]).toString() }],
    ['ADV_SCAN_IND carries data', 6, '02 01 1A', { flags: 0x1A }],
    ['ADV_DIRECT_IND does not', 1, '02 01 06', { problems: [PROBLEM.length] }],
    ['SCAN_REQ does not, and its first address is the scanner\'s', 3, '02 01 06',
      { randomAddress: false, macAddress: null, peerRandom: true, peerAddress: hex(MAC), problems: [PROBLEM.length] }],
    ['manufacturer data and a UUID list, the first of each', 2, '05 FF 59 00 BE EF  05 03 AA FE 0F 18  03 02 09 18  02 FF 01',
      { manufacturerData: { companyId: 0x0059, data: hex('BE EF') }, serviceUuids: [0xFEAA, 0x180F], problems: [PROBLEM.manufacturer] }],
    ['an incomplete UUID list, and an odd byte left out', 2, '04 02 0F 18 09', { serviceUuids: [0x180F], problems: [PROBLEM.uuids] }],
    ['manufacturer data too short for a company', 2, '02 FF 59', { problems: [PROBLEM.manufacturer] }],
    ['a length of 0 ends the data', 2, '02 01 06  00  02 0A 04', { flags: 6 }],
    ['a structure past the end is not read', 2, '02 01 06  05 09 41 42', { flags: 6, problems: [PROBLEM.cut] }],
    ['the first of a type gives the member', 2, '02 01 06  02 01 07  04 16 0F 18 10  04 16 0F 18 20',
      { flags: 6, batteryCharge: 0x10 }],
    ['service data: UUIDs little-endian, every one listed', 2, '05 16 CD AB 01 02  03 16 09 18',
      { serviceData: [{ uuid: 0xABCD, data: hex('01 02') }, { uuid: 0x1809, data: Buffer.alloc(0) }],
        problems: [PROBLEM.temperature] }],
    ['a thermometer FLOAT', 2, '07 16 09 18 0B FF FF FF', { temperature: -24.5 }],
    ['FLOAT NRes reads as NaN', 2, '07 16 09 18 00 00 80 00', { temperature: NaN }],
    ['FLOAT reserved reads as NaN', 2, '07 16 09 18 01 00 80 05', { temperature: NaN }],
    ['FLOAT +INFINITY', 2, '07 16 09 18 FE FF 7F 00', { temperature: Infinity }],
    ['an Eddystone frame other than a URL', 2, '05 16 AA FE 00 E7', { url: null }],
    ['an Eddystone URL', 2, '08 16 AA FE 10 E7 03 61 07', { url: 'https://a.com' }],
  ];
  for (const [name, type, data, members] of pdus) {
    test(`parsePdu: ${name}`, () => {
      const bytes = hex(data);
      const ad = adv.parsePdu(pduOf(type, bytes));
      const carries = [0, 2, 4, 6].includes(type);
      const structures = [];
      if (carries) {
        for (let pos = 0; pos < bytes.length && bytes[pos] !== 0 && pos + bytes[pos] < bytes.length; pos += 1 + bytes[pos]) {
          structures.push({ type: bytes[pos + 1], data: bytes.subarray(pos + 2, pos + 1 + bytes[pos]) });
        }
      }
      const serviceData = structures.filter((s) => s.type === 0x16)
        .map((s) => ({ uuid: s.data.readUInt16LE(0), data: s.data.subarray(2) }));
      assert.deepEqual(ad, { ...EMPTY_AD, pduType: type, serviceData, structures, ...members });
    });
  }

  // Which address is whose, by PDU type, and the header bits. Addresses as
  // written (most significant first); the PDU holds them reversed.
  const A = 'C0FFEE000001';
  const B = '111111111111';
  const C = '2233445566AA';
  const air = (text) => Buffer.from(hex(text)).reverse().toString('hex');
  const addressed = [
    // name                      header  payload after the length byte             AdvA (random)  peer (random)   rxAdd chSel
    ['ADV_IND with ChSel',       0x60, air(A),                                     [A, true],     null,           false, true],
    ['ADV_DIRECT_IND',           0xC1, air(A) + air(B),                            [A, true],     [B, true],      true,  false],
    ['ADV_NONCONN_IND, public',  0x02, air(A),                                     [A, false],    null,           false, false],
    ['SCAN_REQ',                 0x83, air(B) + air(A),                            [A, true],     [B, false],     true,  false],
    ['SCAN_RSP',                 0x44, air(A),                                     [A, true],     null,           false, false],
    ['CONNECT_IND',              0x65, air(B) + air(A) + '00'.repeat(22),          [A, false],    [B, true],      false, true],
    ['ADV_SCAN_IND',             0x46, air(A),                                     [A, true],     null,           false, false],
    ['ADV_EXT_IND, AdvA cut off', 0x07, '06 01 01 02 03 04 05 00',                  [null, false], null,           false, false],
    ['ADV_EXT_IND with AdvA',    0x47, '07 01' + air(A),                           [A, true],     null,           false, false],
    ['ADV_EXT_IND, AdvA, TargetA', 0xC7, '0D 03' + air(A) + air(C),                [A, true],     [C, true],      true,  false],
    ['ADV_EXT_IND, TargetA only', 0x87, '07 02' + air(C),                           [null, false], [C, true],      true,  false],
    ['ADV_EXT_IND, ADI and AuxPtr', 0x07, '06 18 01 02 03 04 05',                   [null, false], null,           false, false],
    ['a reserved type',          0x4F, air(A),                                     [null, true],  null,           false, false],
  ];
  for (const [name, header, payload, [adv_, advRandom], peer, rxAdd, chSel] of addressed) {
    test(`parsePdu addresses: ${name}`, () => {
      const body = hex(payload);
      const ad = adv.parsePdu(Buffer.concat([Buffer.from([header, body.length]), body]));
      assert.equal(ad.pduType, header & 0x0F);
      assert.deepEqual(ad.macAddress, adv_ === null ? null : hex(adv_));
      assert.equal(ad.randomAddress, advRandom);
      assert.deepEqual(ad.peerAddress, peer === null ? null : hex(peer[0]));
      assert.equal(ad.peerRandom, peer === null ? null : peer[1]);
      assert.equal(ad.rxAdd, rxAdd);
      assert.equal(ad.chSel, chSel);
    });
  }

  test('an extended PDU carries AD data after its extended header', () => {
    const ad = adv.parsePdu(hex('07 0C 07 01' + air(A) + '02 01 06 00'));
    assert.equal(ad.flags, 6);
    assert.equal(adv.parsePdu(hex('07 03 03 01 02')), null, 'an extended header past the payload');
  });

  test('every Buffer of a result is its own copy', () => {
    const pdu = adv.advertisingPdu({ macAddress: MAC, manufacturerData: { companyId: 1, data: hex('AA') }, services: [battery(7)] });
    const ad = adv.parsePdu(pdu);
    const again = adv.parsePdu(pdu);
    for (const b of [ad.macAddress, ad.manufacturerData.data, ...ad.structures.map((s) => s.data), ad.serviceData[0].data]) b.fill(0);
    assert.deepEqual(adv.parsePdu(pdu), again, 'neither the input nor a later result changed');
    assert.deepEqual(again.serviceData[0].data, hex('07'));
    const data = adv.advertisingData({ flags: 6 });
    const frame = adv.readRadioFrame(adv.radioFrame(pdu, 37), 37);
    data.fill(0);
    assert.deepEqual(frame, pdu);
  });

  // A capture or receive buffer passed whole: only the announced bytes are
  // read, however many follow, and the longest URL a PDU can carry with them.
  // One Eddystone-URL structure filling the PDU: "https://www." and 242 ".info/".
  const longUrl = pduOf(2, Buffer.concat([hex('F8 16 AA FE 10 00 01'), Buffer.alloc(242, 0x04)]));
  const trailing = [
    // PDU                          bytes after it
    [pduOf(2, hex('02 01 06')),     hex('02 0A 04')],
    [hex('42 06 01 00 00 EE FF C0'), Buffer.alloc(4083)],
    [hex('42 06 01 00 00 EE FF C0'), Buffer.alloc(64 * 1024)],
    [longUrl,                        Buffer.alloc(2628, 0x04)],
    [longUrl,                        Buffer.alloc(1024 * 1024, 0xFF)],
  ];
  test('parsePdu ignores bytes after the announced length, however many', () => {
    for (const [pdu, after] of trailing) {
      const alone = adv.parsePdu(pdu);
      assert.notEqual(alone, null);
      for (let i = 0; i < 20; i++) assert.deepEqual(adv.parsePdu(Buffer.concat([pdu, after])), alone);
    }
    assert.equal(longUrl.length, 257);
    assert.equal(adv.parsePdu(longUrl).url, `https://www.${'.info/'.repeat(242)}`);
  });

  const malformed = [
    ['empty', ''],
    ['an extended PDU without its length byte', '07 00'],
    ['7 bytes', '42 06 01 00 00 EE FF'],
    ['a length past the end', '42 07 01 00 00 EE FF C0'],
    ['a length below the address', '42 05 01 00 00 EE FF C0'],
  ];
  for (const [name, bytes] of malformed) {
    test(`parsePdu: null for ${name}`, () => assert.equal(adv.parsePdu(hex(bytes)), null));
  }

  // PDUs that parse, with what they hold that their format does not allow.
  const flawed = [
    // name                                  PDU                                              problems
    ['a clean ADV_NONCONN_IND',              '42 09 01 00 00 EE FF C0 02 01 06',               []],
    ['a legacy payload past 37 bytes',       `42 26 01 00 00 EE FF C0 ${'00 '.repeat(32)}`,    [PROBLEM.length]],
    ['a CONNECT_IND without its LLData',     '05 0C 11 11 11 11 11 11 01 00 00 EE FF C0',      [PROBLEM.length]],
    ['a reserved type',                      '49 06 01 00 00 EE FF C0',                        [PROBLEM.reservedType]],
    ['a TX Power of 2 bytes, flags cut off', '42 0C 01 00 00 EE FF C0 03 0A 04 00 02 01',      [PROBLEM.cut, PROBLEM.txPower]],
    ['service data without its UUID',        '42 09 01 00 00 EE FF C0 02 16 0F',               [PROBLEM.serviceData]],
    ['a battery level of 2 bytes',           '42 0C 01 00 00 EE FF C0 05 16 0F 18 50 00',      [PROBLEM.battery]],
    ['an Eddystone frame of 1 byte',         '42 0B 01 00 00 EE FF C0 04 16 AA FE 10',         [PROBLEM.eddystone]],
    ['AdvA announced, 5 bytes there',        '07 07 06 01 01 02 03 04 05',                     [PROBLEM.extFields]],
    ['the reserved AdvMode',                 '07 04 C3 08 34 12',                              [PROBLEM.advMode]],
    ['AdvData in an ADV_EXT_IND',            '07 07 03 08 34 12 02 01 06',                     [PROBLEM.extData]],
    ['the smallest extended PDU',            '07 04 03 08 34 12',                              []],
    ['AdvData in an AUX_CONNECT_RSP is no fault of its own', '08 07 03 08 34 12 02 01 06',     []],
  ];
  test('parsePdu says what a PDU holds that its format does not allow', () => {
    for (const [name, bytes, problems] of flawed) {
      const pdu = hex(bytes);
      assert.deepEqual(adv.parsePdu(pdu).problems, problems, name);
      // The framer and the reader agree on every PDU that parses.
      for (const channel of CHANNELS) assert.deepEqual(adv.readRadioFrame(adv.radioFrame(pdu.subarray(0, 29), channel), channel), pdu.length <= 29 ? pdu : null, `${name} framed on ${channel}`);
    }
  });

  const pdu = adv.advertisingPdu({ macAddress: MAC, flags: 6 });
  const frame = adv.radioFrame(pdu, 37);
  const flipped = (i) => Buffer.from(frame).fill(frame[i] ^ 0x01, i, i + 1);
  const badFrames = [
    ['empty', Buffer.alloc(0)],
    ['a lone header byte', frame.subarray(0, 1)],
    ['a frame shorter than its header says', frame.subarray(0, frame.length - 1)],
    ['a header length below 6, with its CRC right', adv.radioFrame(hex('42 05 01 00 00 EE FF'), 37)],
    ['a flipped header bit', flipped(0)],
    ['a flipped data bit', flipped(9)],
    ['a flipped CRC bit', flipped(frame.length - 1)],
  ];
  for (const [name, bytes] of badFrames) {
    test(`readRadioFrame and parseRadioFrame: null for ${name}`, () => {
      assert.equal(adv.readRadioFrame(bytes, 37), null);
      assert.equal(adv.parseRadioFrame(bytes, 37), null);
    });
  }

  test('any bytes read as null or an advertisement, never a throw', () => {
    let seed = 12;
    const rand = () => (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24;
    const bytes = (n) => Buffer.from({ length: n }, rand);
    for (let i = 0; i < 2000; i++) {
      const data = bytes(rand() % 22);
      const channel = CHANNELS[i % 3];
      // A valid frame around hostile data: it must parse, whatever the data.
      const pdu = Buffer.concat([hex('40'), Buffer.from([6 + data.length]), bytes(6), data]);
      pdu[0] = rand() & 0xCF;
      const ad = adv.parseRadioFrame(adv.radioFrame(pdu, channel), channel);
      assert.deepEqual(Object.keys(ad), ADVERTISEMENT_KEYS);
      // Random bytes of any length, as frame and as PDU.
      const noise = bytes(rand() + 8);
      const read = adv.readRadioFrame(noise, channel);
      assert.ok(read === null || Buffer.isBuffer(read));
      const parsed = adv.parsePdu(noise);
      assert.ok(parsed === null || Object.keys(parsed).length === ADVERTISEMENT_KEYS.length);
    }
  });
});

describe('errors', () => {
  const pdu = adv.advertisingPdu({ macAddress: MAC, flags: 6 });
  const frame = adv.radioFrame(pdu, 37);
  const InvalidArg = (message) => ['InvalidArg', message];
  const notNumber = (kind, bits = 'a signed 32-bit integer') =>
    ['NumberExpected', `Failed to convert napi value of kind \`${kind}\` into ${bits}`];
  const noReference = InvalidArg('Failed to create reference from Buffer');
  const notBuffer = InvalidArg('Failed to get Buffer pointer and length');
  const notAdvertising = (n) => InvalidArg(`channel ${n} is not an advertising channel: 37, 38 or 39`);

  // What the three field functions refuse alike. The fields carry a macAddress.
  const fieldErrors = [
    ['a 5-byte macAddress',                                 { macAddress: hex('C0 FF EE 00 00') },    InvalidArg('macAddress of 5 bytes is not 6 bytes')],
    ['a macAddress with dashes',                            { macAddress: 'C0-FF-EE-00-00-01' },      InvalidArg('macAddress "C0-FF-EE-00-00-01" is not of the form "C0:FF:EE:00:00:01"')],
    ['a macAddress with a non-hex digit',                   { macAddress: 'C0:FF:EE:00:00:0G' },      InvalidArg('macAddress "C0:FF:EE:00:00:0G" is not of the form "C0:FF:EE:00:00:01"')],
    ['a macAddress with a trailing colon',                  { macAddress: 'C0:FF:EE:00:00:01:' },     InvalidArg('macAddress "C0:FF:EE:00:00:01:" is not of the form "C0:FF:EE:00:00:01"')],
    ['a numeric macAddress',                                { macAddress: 5 },                        ['StringExpected', 'Failed to convert JavaScript value `Number 5` into a string']],
    ['txPower 128',                                         { txPower: 128 },                         InvalidArg('txPower 128 is outside -128 to 127')],
    ['txPower -129',                                        { txPower: -129 },                        InvalidArg('txPower -129 is outside -128 to 127')],
    ['txPower as a string',                                 { txPower: '1' },                         notNumber('String')],
    ['flags 256',                                           { flags: 256 },                           InvalidArg('flags 256 is outside 0 to 255')],
    ['flags -1',                                            { flags: -1 },                            InvalidArg('flags -1 is outside 0 to 255')],
    ['flags null',                                          { flags: null },                          notNumber('Null')],
    ['a numeric shortName',                                 { shortName: 5 },                         ['StringExpected', 'Failed to convert JavaScript value `Number 5` into a string']],
    ['services that is not an array',                       { services: battery(1) },                 InvalidArg('`services` must be an array of service objects and Buffers')],
    ['a number among the services',                         { services: [battery(1), 5] },            InvalidArg('services[1] is neither a BatteryService, TemperatureService or UrlService nor a Buffer')],
    ['a RadioConfig among the services',                    { services: [new RadioConfig()] },        InvalidArg('services[0] is neither a BatteryService, TemperatureService or UrlService nor a Buffer')],
    ['an AD Buffer with a zero length byte',                { services: [hex('02 01 06 00')] },       InvalidArg('services[0] has an AD structure of length 0 at byte 3')],
    ['an AD Buffer whose last structure runs past the end', { services: [hex('02 01 06 03 FF 00')] }, InvalidArg('services[0] has an AD structure at byte 3 that runs past the end: its length byte is 3, 2 bytes follow')],
    ['a UrlService without a URL',                          { services: [new UrlService()] },         InvalidArg('services[0] is a UrlService without a URL: set its data first')],
    ['a UUID above 16 bits',                                { serviceUuids: [0xFEAA, 0x10000] },      InvalidArg('serviceUuids[1] 65536 is outside 0 to 0xFFFF')],
    ['a UUID list that is not an array',                    { serviceUuids: 0xFEAA },                 ['ArrayExpected', 'Failed to convert napi value of kind `Number` into an array']],
    ['a numeric completeName',                              { completeName: 5 },                      ['StringExpected', 'Failed to convert JavaScript value `Number 5` into a string']],
    ['manufacturerData that is not an object',              { manufacturerData: 5 },                  ['ObjectExpected', 'Failed to convert napi value of kind `Number` into an object']],
    ['manufacturerData without companyId',                  { manufacturerData: { data: hex('01') } }, InvalidArg('manufacturerData.companyId is required: a number from 0 to 0xFFFF')],
    ['a company above 16 bits',                             { manufacturerData: { companyId: 0x10000 } }, InvalidArg('manufacturerData.companyId 65536 is outside 0 to 0xFFFF')],
    ['manufacturer data that is not bytes',                 { manufacturerData: { companyId: 1, data: 'x' } }, noReference],
    // Unknown names, with the nearest known one when it is close.
    ['a misspelt services',                                 { service: [] },                          InvalidArg('unknown field `service`: did you mean `services`?')],
    ['a misspelt completeName',                             { completName: 'x' },                     InvalidArg('unknown field `completName`: did you mean `completeName`?')],
    ['a name in the wrong case',                            { macaddress: MAC },                      InvalidArg('unknown field `macaddress`: did you mean `macAddress`?')],
    ['a name like none',                                    { colour: 'red' },                        InvalidArg('unknown field `colour`: the fields are `macAddress`, `randomAddress`, `flags`, `serviceUuids`, `shortName`, `completeName`, `txPower`, `manufacturerData`, `services`')],
    ['a misspelt companyId',                                { manufacturerData: { companyID: 1 } },   InvalidArg('unknown field `manufacturerData.companyID`: did you mean `manufacturerData.companyId`?')],
    // Random addresses: the top bits say the kind.
    ['a random address with the reserved top bits',         { macAddress: '80:00:00:00:00:01' },      InvalidArg('macAddress 80:00:00:00:00:01 is random with the top bits 10, which are reserved: a random address\'s two most significant bits say its kind (11 static, 01 resolvable private, 00 non-resolvable private); a public address takes randomAddress: false')],
    ['a static address of all ones',                        { macAddress: hex('FF FF FF FF FF FF') }, InvalidArg('macAddress FF:FF:FF:FF:FF:FF is a random static address whose random part is all ones: a random address\'s two most significant bits say its kind (11 static, 01 resolvable private, 00 non-resolvable private), and the bits after them may be neither all 0 nor all 1')],
  ];
  for (const fn of ['advertisingData', 'advertisingPdu', 'dataLeft']) {
    for (const [name, fields, [code, message]] of fieldErrors) {
      test(`${fn} with ${name} throws ${code}`, () => {
        const given = Object.getPrototypeOf(fields) === Object.prototype ? { macAddress: MAC, ...fields }
          : Object.assign(fields, { macAddress: MAC });
        assert.throws(() => adv[fn](given), moduleError(code, message));
      });
    }
  }

  test('a random address refused is a public one\'s right', () => {
    assert.deepEqual(adv.advertisingPdu({ macAddress: '80:00:00:00:00:01', randomAddress: false }).subarray(0, 8),
      hex('02 06 01 00 00 00 00 80'));
  });

  const tooLong = InvalidArg('advertising data of 22 bytes does not fit: 21 fit');
  const calls = [
    ['advertisingPdu()',                    () => adv.advertisingPdu(),                        ['ObjectExpected', 'Failed to convert napi value of kind `Undefined` into an object']],
    ['advertisingData(null)',               () => adv.advertisingData(null),                   ['ObjectExpected', 'Failed to convert napi value of kind `Null` into an object']],
    ['dataLeft(1)',                         () => adv.dataLeft(1),                             ['ObjectExpected', 'Failed to convert napi value of kind `Number` into an object']],
    ['advertisingPdu without macAddress',   () => adv.advertisingPdu({ flags: 6 }),            InvalidArg('macAddress is required: 6 bytes or text such as "C0:FF:EE:00:00:01"')],
    ['advertisingPdu of 22 bytes of data',  () => adv.advertisingPdu({ macAddress: MAC, shortName: 'x'.repeat(20) }), tooLong],
    ['advertisingData of 22 bytes of data', () => adv.advertisingData({ services: [battery(1), battery(2), battery(3), battery(4), hex('01 FF')] }), tooLong],
    ['radioFrame on channel 36',            () => adv.radioFrame(pdu, 36),                     notAdvertising(36)],
    ['radioFrame on channel 0',             () => adv.radioFrame(pdu, 0),                      notAdvertising(0)],
    ['radioFrame on channel "37"',          () => adv.radioFrame(pdu, '37'),                   notNumber('String')],
    ['radioFrame with no channel',          () => adv.radioFrame(pdu),                         notNumber('Undefined')],
    ['radioFrame of a string',              () => adv.radioFrame('pdu', 37),                   noReference],
    ['radioFrame of an array',              () => adv.radioFrame([...pdu], 37),                notBuffer],
    ['radioFrame of a 30-byte PDU',         () => adv.radioFrame(Buffer.alloc(30), 37),        InvalidArg('a PDU of 30 bytes makes a frame of 33 bytes: 32 fit')],
    ['radioFrame into a number',            () => adv.radioFrame(pdu, 37, 32),                 noReference],
    ['radioFrame into a short target',      () => adv.radioFrame(pdu, 37, Buffer.alloc(13)),   InvalidArg('target of 13 bytes is too short: the frame has 14')],
    ['readRadioFrame on channel 40',        () => adv.readRadioFrame(frame, 40),               notAdvertising(40)],
    ['readRadioFrame of an array',          () => adv.readRadioFrame([...frame], 37),          notBuffer],
    ['readRadioFrame of a string',          () => adv.readRadioFrame('frame', 37),             noReference],
    ['parseRadioFrame on channel 40.9',     () => adv.parseRadioFrame(frame, 40.9),        notAdvertising(40)],
    ['parseRadioFrame with no frame',       () => adv.parseRadioFrame(undefined, 37),          noReference],
    ['parsePdu of null',                    () => adv.parsePdu(null),                          noReference],
    ['crc24 with init above 24 bits',       () => adv.crc24(pdu, 0x1000000),                   InvalidArg('CRC init 16777216 does not fit in 24 bits')],
    ['crc24 with init "1"',                 () => adv.crc24(pdu, '1'),                         notNumber('String', 'an unsigned 32-bit integer')],
    ['whiten for index 40',                 () => adv.whiten(pdu, 40),                         InvalidArg('channel index 40 is outside 0 to 39')],
    ['whiten for index -1',                 () => adv.whiten(pdu, -1),                         InvalidArg('channel index -1 is outside 0 to 39')],
  ];
  for (const [name, call, [code, message]] of calls) {
    test(`${name} throws ${code}`, () => assert.throws(call, moduleError(code, message)));
  }

  const failingIntoTarget = [
    ['a channel of 36',          (t) => adv.radioFrame(pdu, 36, t)],
    ['a channel of the wrong type', (t) => adv.radioFrame(pdu, null, t)],
    ['a PDU too long to frame',  (t) => adv.radioFrame(Buffer.alloc(30, 1), 37, t)],
    ['a PDU of the wrong type',  (t) => adv.radioFrame('pdu', 37, t)],
    ['a target too short',       (t) => adv.radioFrame(pdu, 37, t.subarray(0, frame.length - 1))],
  ];
  for (const [name, call] of failingIntoTarget) {
    test(`radioFrame with ${name} leaves target untouched`, () => {
      const target = Buffer.alloc(32, 0xAA);
      assert.throws(() => call(target), { code: /./ });
      assert.deepEqual(target, Buffer.alloc(32, 0xAA));
    });
  }
});
