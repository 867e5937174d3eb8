'use strict';
// The flat layouts native code declares and the entries' scripts read: each
// table frozen, read by its script from the addon when it loads, and the
// native writing and the script's reading agreeing on a record whose slots
// all hold different values.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const load = require('../lib/load');
const { RadioConfig } = require('../lib/index');
const registers = require('../lib/registers');
const advertising = require('../lib/advertising');
const { Radio } = require('../lib/radio');
const { VirtualAir, VirtualRadio } = require('../lib/sim');
const { distinctConfig } = require('./fixtures/radio/helpers');

const nativeRegisters = load.entry('registers');
const nativeAdvertising = load.entry('advertising');
const nativeRadio = load.entry('radio');

const tables = [
  // entry, table, the script that reads it
  ['registers', 'scratchLayout', 'registers.js'],
  ['registers', 'registerMap', 'register-dump.js'],
  ['radio', 'packedLayout', 'radio.js'],
  ['advertising', 'descriptionLayout', 'advertising.js'],
  ['advertising', 'buildModes', 'advertising.js'],
  ['advertising', 'buildArguments', 'advertising.js'],
  ['advertising', 'frameLayout', 'advertising.js'],
];

function deeplyFrozen(value) {
  if (typeof value !== 'object' || value === null) return true;
  return Object.isFrozen(value) && Object.values(value).every(deeplyFrozen);
}

// The names a script reads off its native entry while it loads, in a fresh
// copy of the script, and the members of its tables it reads that the table
// does not have (`missing`); the module in use is left as it was.
function readAtLoad(script, entryName, missing = new Set()) {
  const file = path.join(__dirname, '..', 'lib', script);
  const kept = require.cache[file];
  const hook = Symbol.for('vantri.sim.afterTime');
  const sim = require('../lib/sim');
  const keptHook = sim[hook];
  const realEntry = load.entry;
  const read = new Set();
  load.entry = (name) => {
    const real = realEntry(name);
    if (name !== entryName) return real;
    const tableOf = (table, value) => new Proxy(value, {
      get: (target, key) => {
        if (!(key in target)) missing.add(`${table}.${String(key)}`);
        return Reflect.get(target, key);
      },
    });
    return new Proxy(real, {
      get: (target, key) => {
        read.add(key);
        const value = Reflect.get(target, key);
        return value !== null && typeof value === 'object' && Object.isFrozen(value) ? tableOf(key, value) : value;
      },
    });
  };
  delete require.cache[file];
  try {
    require(file);
  } finally {
    load.entry = realEntry;
    require.cache[file] = kept;
    sim[hook] = keptHook;
  }
  return read;
}

describe('layouts declared natively', () => {
  test('each table is frozen and read by its script from the addon at load', () => {
    const entries = { registers: nativeRegisters, radio: nativeRadio, advertising: nativeAdvertising };
    for (const [entry, table, script] of tables) {
      assert.ok(deeplyFrozen(entries[entry][table]), `${entry}.${table} is frozen`);
      const missing = new Set();
      assert.ok(readAtLoad(script, entry, missing).has(table), `lib/${script} reads ${entry}.${table}`);
      assert.deepEqual([...missing].filter((m) => m.startsWith(`${table}.`)), [], `lib/${script} reads only what ${table} has`);
    }
  });

  test('register images, writes and the way back: the scratch and the objects agree', () => {
    const cfg = distinctConfig();
    // A subclass is read through its members and crosses as objects, which
    // the native side builds through its field lists.
    class Same extends RadioConfig {}
    const same = registers.configFromRegisters(registers.registerImages(cfg));
    Object.setPrototypeOf(same, Same.prototype);
    const options = { powerUp: true, primaryRx: true };
    const images = registers.registerImages(cfg, options);
    assert.deepEqual(images, registers.registerImages(same, options), 'register images');
    // 19 byte registers, of which the six payload widths are one setting.
    assert.equal(new Set(Object.values(images).filter((v) => typeof v === 'number')).size, 14,
      'the byte registers hold different values');
    assert.deepEqual(registers.configurationWrites(cfg, options), registers.configurationWrites(same, options), 'writes');
    // Back from the images: through the scratch, and through the object.
    const fromScratch = registers.configFromRegisters(images);
    const fromObject = nativeRegisters.configFromRegisters(images);
    assert.deepEqual(registers.registerImages(fromScratch, options), images, 'images through the scratch');
    assert.deepEqual(registers.registerImages(fromObject, options), images, 'images through the object');
  });

  test('a packet and a send result: the packed number and the scratch agree', async (t) => {
    const air = new VirtualAir();
    const [va, vb] = [new VirtualRadio(), new VirtualRadio()];
    air.attach(va);
    air.attach(vb);
    const [a, b] = [Radio.virtual(va), Radio.virtual(vb)];
    t.after(() => { a.close(); b.close(); });
    const pipe2 = Buffer.from([0xc3, 0xb2, 0xc3, 0xd4, 0xe5]);
    const both = (c) => { c.ackPayloads = true; return c; };
    const sender = both(new RadioConfig());
    sender.txAddress = pipe2;
    sender.setRxAddress(0, pipe2);
    const receiver = both(new RadioConfig());
    receiver.setRxAddress(1, Buffer.from([0xa1, 0xb2, 0xc3, 0xd4, 0xe5]));
    receiver.setRxAddress(2, pipe2);
    await a.begin(sender);
    await b.begin(receiver);
    const ack = Buffer.from([9, 8, 7, 6, 5, 4, 3, 2, 1]);
    b.setAckPayload(2, ack);
    b.startListening();
    const payload = Buffer.from(Array.from({ length: 17 }, (_, i) => 0x40 + i));
    assert.deepEqual(await a.send(payload), { acked: true, retransmits: 0, ackPayload: ack });
    const packet = b.read();
    assert.deepEqual({ pipe: packet.pipe, payload: packet.payload }, { pipe: 2, payload });
    assert.ok(Number.isInteger(packet.time) && packet.time > 0 && packet.time <= vb.time, 'the time after the payload');
    assert.equal(b.read(), null, 'no packet: none');
  });

  test('the build through its argument table gives the bytes the script builder writes', () => {
    const { buildModes, buildArguments } = nativeAdvertising;
    assert.equal(new Set(Object.values(buildModes)).size, 3, 'modes apart');
    const data = Buffer.from([0xee]);
    const services = [Buffer.from('021601', 'hex')];
    const rows = [
      // fields, and the build's arguments by name
      [{ macAddress: 'C1:02:03:04:05:06', flags: 0x1a, serviceUuids: [0xfeaa], shortName: 'a', txPower: -7,
        manufacturerData: { companyId: 0x0659, data }, services },
      { macText: 'C1:02:03:04:05:06', macBytes: undefined, randomAddress: true, flags: 0x1a, serviceUuids: [0xfeaa],
        shortName: 'a', completeName: undefined, txPower: -7, companyId: 0x0659, data, services }],
      [{ macAddress: Buffer.from('020304050607', 'hex'), randomAddress: false, completeName: 'cde', services },
      { macText: undefined, macBytes: Buffer.from('020304050607', 'hex'), randomAddress: false, flags: undefined,
        serviceUuids: undefined, shortName: undefined, completeName: 'cde', txPower: undefined, companyId: undefined,
        data: undefined, services }],
    ];
    const out = Buffer.alloc(64);
    const { pdu, data: dataMode, left } = buildModes;
    for (const [fields, given] of rows) {
      assert.deepEqual([...buildArguments].sort(), Object.keys(given).sort(), 'every argument named once');
      const build = (mode) => nativeAdvertising.build(mode, out, ...buildArguments.map((name) => given[name]));
      assert.deepEqual(out.subarray(0, build(pdu)), advertising.advertisingPdu(fields), 'the PDU');
      assert.deepEqual(out.subarray(0, build(dataMode)), advertising.advertisingData(fields), 'the data');
      assert.equal(build(left), advertising.dataLeft(fields), 'the bytes left');
    }
  });

  test('the link layer\'s constants are the functions\' own', () => {
    const { crcInit, crcLength, channelIndices, headerLength, addressLength } = nativeAdvertising.frameLayout;
    const pdu = advertising.advertisingPdu({ macAddress: 'C1:02:03:04:05:06', shortName: 'x' });
    assert.deepEqual(advertising.crc24(pdu, crcInit), advertising.crc24(pdu), 'the advertising CRC init');
    assert.equal(advertising.radioFrame(pdu, 37).length, pdu.length + crcLength, 'the CRC length');
    assert.equal(pdu.length, headerLength + addressLength + 3, 'the header and address before the data');
    assert.equal(nativeAdvertising.whiten(pdu, channelIndices - 1, Buffer.alloc(pdu.length)).length, pdu.length);
    assert.throws(() => nativeAdvertising.whiten(pdu, channelIndices, Buffer.alloc(pdu.length)), /outside 0 to 39/);
  });
});
