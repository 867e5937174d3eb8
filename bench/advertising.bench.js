'use strict';
// vantri/advertising next to the plain JavaScript of bench/js_advertising.js,
// over a corpus of 1,000 realistic PDUs: battery and temperature beacons,
// Eddystone-URL frames, names, manufacturer data.
const path = require('node:path');
const { isDeepStrictEqual } = require('node:util');
const js = require('./js_advertising.js');
const user = require('./js_user_advertising.js');

const N = 1000;

// A fixed corpus: the same beacons on every run.
function corpus(ours, { BatteryService, TemperatureService, UrlService }) {
  let seed = 0x5eed;
  const rand = (n) => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return (seed >>> 8) % n;
  };
  const pick = (list) => list[rand(list.length)];
  const hex2 = (n) => n.toString(16).padStart(2, '0').toUpperCase();
  // Random static addresses: the top two bits set.
  const mac = () => [0xc0 | rand(64), ...Array.from({ length: 5 }, () => rand(256))].map(hex2).join(':');
  const NAMES = ['vantri', 'Kitchen', 'beacon-07', 'Thermo', 'Garage door', 'Büro', 'Sensor 3', 'tag'];
  const URLS = ['https://abc.com', 'https://x.io/ab', 'https://www.example.com/', 'http://vantri.org', 'https://go.gl/q',
    'https://a.co/b'];
  const beacon = () => {
    const fields = { macAddress: mac() };
    switch (rand(5)) {
      case 0: {
        const battery = new BatteryService();
        battery.data = rand(101);
        Object.assign(fields, { flags: 0x06, services: [battery] });
        if (rand(2)) fields.shortName = pick(NAMES).slice(0, 8);
        break;
      }
      case 1: {
        const thermometer = new TemperatureService();
        thermometer.data = (rand(8000) - 2000) / 100;
        Object.assign(fields, { flags: 0x06, services: [thermometer] });
        if (rand(2)) fields.txPower = rand(40) - 30;
        break;
      }
      case 2: {
        const url = new UrlService();
        url.data = pick(URLS);
        Object.assign(fields, { serviceUuids: [0xfeaa], services: [url] });
        if (ours.dataLeft({ ...fields, flags: 6 }) >= 0) fields.flags = 0x06;
        break;
      }
      case 3:
        Object.assign(fields, { flags: 0x06, completeName: pick(NAMES), txPower: rand(20) - 20 });
        break;
      default:
        fields.manufacturerData = { companyId: rand(0x10000), data: Buffer.from(Array.from({ length: 1 + rand(10) }, () => rand(256))) };
        if (rand(2)) fields.shortName = pick(NAMES).slice(0, 4);
    }
    return fields;
  };
  const fields = Array.from({ length: N }, beacon);
  const pdus = fields.map((f) => ours.advertisingPdu(f));
  const channels = pdus.map((_, i) => 37 + (i % 3));
  return {
    fields,
    dataFields: fields.map(({ macAddress, ...rest }) => rest),
    pdus,
    channels,
    frames: pdus.map((p, i) => ours.radioFrame(p, channels[i])),
    indices: channels.map((c, i) => c - 37 + (i % 4) * 10),
  };
}

module.exports = {
  title: 'vantri/advertising next to plain JavaScript',
  note: 'Pure JS (`bench/js_advertising.js`): what a program would write instead, building the same results with ' +
    'the same checks, over 1,000 PDUs (battery, temperature, Eddystone-URL, names, manufacturer data; each call ' +
    'takes the next one), every result checked equal on the whole corpus first. `user` (`bench/js_user_advertising.js`) ' +
    'is the builders and framing as a program would write them for itself: tables, no checks but the format\'s. `floor` is one crossing that only ' +
    'reads a byte view, a number and a target view and hands the target back (`advFrameInto` of ' +
    '`bench/floor/floor.c`): the least any native function taking bytes costs. Where that floor alone comes to ' +
    'what plain JavaScript spends on the whole job (framing, CRC, whitening and reading a frame of 20 to 30 ' +
    'bytes), no native function can meet the goal, and ours stays within its own work of the floor. ' +
    'So `crc24`, `whiten`, `readRadioFrame` and `radioFrame` (without a target, or into a Uint8Array that does not ' +
    'start within the PDU), of a Uint8Array of up to 64 ' +
    'bytes (all of this corpus) run in script, with tables taken from the native functions; these rows time ' +
    'that path (longer inputs and other views cross into native code). The builders write their fields in script ' +
    '(lib/twins/builder.js) straight into their result, and cross only to copy the main module\'s service objects\' ' +
    'bytes; the parses cross once. ' +
    'Goal ≤ 1.0 × pure JS (aim 0.5 ×).',
  cases({ vantri, buildDir }) {
    const ours = require(path.join(__dirname, '..', 'lib', 'advertising.js'));
    let floor = null;
    try {
      floor = require(path.join(buildDir, 'floor.node'));
    } catch {
      floor = null;
    }
    const c = corpus(ours, vantri);
    // A target of its frame's length per PDU, for each side.
    const target = c.frames.map((f) => Buffer.alloc(f.length));
    const targetJs = c.frames.map((f) => Buffer.alloc(f.length));
    const spare = Buffer.alloc(4096);
    const call = {
      'parsePdu(pdu)': [(f) => (i) => f(c.pdus[i]), (i) => [c.pdus[i], 0]],
      'parseRadioFrame(frame, channel)': [(f) => (i) => f(c.frames[i], c.channels[i]), (i) => [c.frames[i], c.channels[i]]],
      'readRadioFrame(frame, channel)': [(f) => (i) => f(c.frames[i], c.channels[i]), (i) => [c.frames[i], c.channels[i]]],
      'advertisingPdu(fields)': [(f) => (i) => f(c.fields[i]), (i) => [c.pdus[i], 0]],
      'advertisingData(fields)': [(f) => (i) => f(c.dataFields[i]), (i) => [c.pdus[i], 0]],
      'radioFrame(pdu, channel)': [(f) => (i) => f(c.pdus[i], c.channels[i]), (i) => [c.pdus[i], c.channels[i]]],
      'radioFrame(pdu, channel, target)': [(f, t) => (i) => f(c.pdus[i], c.channels[i], t[i]), (i) => [c.pdus[i], c.channels[i]]],
      'crc24(pdu)': [(f) => (i) => f(c.pdus[i]), (i) => [c.pdus[i], 0]],
      'whiten(pdu, index)': [(f) => (i) => f(c.pdus[i], c.indices[i]), (i) => [c.pdus[i], c.indices[i]]],
    };
    // The builders are held to what a program would write for itself too.
    const targetUser = c.frames.map((f) => Buffer.alloc(f.length));
    // Every target calls through functions compiled from a source text of
    // their own, as the runner's loops are: a call site shared by the
    // targets of every case would be megamorphic, costing each target a
    // generic call that its own program would not pay.
    let serial = 0;
    const fresh = (make) => new Function('c', `// target ${serial++}\nreturn ${make};`)(c);
    const cases = [];
    for (const [name, [shared, floorArgs]] of Object.entries(call)) {
      const make = (f, t) => fresh(shared)(f, t);
      const fn = name.slice(0, name.indexOf('('));
      const a = make(ours[fn], target);
      const b = make(js[fn], targetJs);
      const u = user[fn] ? make(user[fn], targetUser) : null;
      // The whole corpus agrees before anything is timed (the runner checks one call).
      const expected = [];
      for (let i = 0; i < N; i++) {
        const x = a(i);
        if (!isDeepStrictEqual(x, b(i))) {
          throw new Error(`${name} differs from its plain version on PDU ${i} (${c.pdus[i].toString('hex')})`);
        }
        if (u && !isDeepStrictEqual(x, u(i))) {
          throw new Error(`${name} differs from a program's own on PDU ${i} (${c.pdus[i].toString('hex')})`);
        }
        expected.push(x);
      }
      // Each target walks the corpus with a counter of its own.
      const walk = (f) => new Function('f', 'N', `// walk ${serial++}\nlet i = -1;\nreturn () => f((i = (i + 1) % N));`)(f, N);
      const targets = { ours: walk(a), js: walk(b) };
      if (u) targets.user = walk(u);
      if (floor) {
        targets.floor = walk((i) => {
          const [bytes, n] = floorArgs(i);
          floor.advFrameInto(bytes, n, spare);
          return expected[i];
        });
      }
      cases.push({ name, goal: u ? { js: 1.0, user: 1.0 } : { js: 1.0 }, targets });
    }
    return cases;
  },
};
