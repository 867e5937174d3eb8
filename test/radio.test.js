'use strict';
// vantri/radio as scripts use it: two Radios on one virtual air, in every
// packet format the driver handles; packets as reads, events and async
// iterators; the beacon checked by tshark and heard by a second Radio; the
// refusals, which change nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Radio } = require('../lib/radio');
const { VirtualRadio, VirtualAir, toPcap } = require('../lib/sim');
const { advertisingPdu } = require('../lib/advertising');
const { Command, configurationWrites } = require('../lib/registers');
const { BatteryService, RadioConfig, DataRate } = require('../lib/index');

const { LINK, senderConfig, receiverConfig, p32, sendCases } = require('./fixtures/radio/send-cases');

// The radios' own violations list, where the virtual chip keeps one.
const violationsOf = (v) => (Array.isArray(v.violations) ? v.violations : []);

// Two virtual transceivers on one air, each driven by a Radio.
function onOneAir(host) {
  const air = new VirtualAir();
  const va = new VirtualRadio();
  const vb = new VirtualRadio();
  air.attach(va);
  air.attach(vb);
  return { air, va, vb, a: Radio.virtual(va, host), b: Radio.virtual(vb, host && { ...host, seed: 1 }) };
}

async function pair(t, { both, sender, receiver } = {}, host = undefined) {
  const { air, va, vb, a, b } = onOneAir(host);
  t.after(() => {
    a.close();
    b.close();
    // The driver keeps every documented timing of the chip.
    assert.deepEqual([...violationsOf(va), ...violationsOf(vb)], []);
  });
  await a.begin(senderConfig((c) => { both?.(c); sender?.(c); }));
  await b.begin(receiverConfig((c) => { both?.(c); receiver?.(c); }));
  return { air, va, vb, a, b };
}

test('send between two Radios on one air, with a prompt host and a late one', async (t) => {
  for (const [host, options] of [['prompt', undefined], ['late', { hostLatency: 'linux' }]]) {
    for (const row of sendCases) {
      await t.test(`${row.name} (${host} host)`, async (t) => {
        const { va, vb, a, b } = await pair(t, row, options);
        if (row.ackPayload) b.setAckPayload(1, row.ackPayload);
        b.startListening();
        va.clearSent();
        assert.deepEqual(await a.send(row.payload, row.options), row.result);
        assert.equal(va.sent.length, row.onAir ?? 1);
        const heard = [];
        for (let p = b.read(); p !== null; p = b.read()) heard.push(p);
        assert.deepEqual(heard.map(({ pipe, payload }) => ({ pipe, payload })), row.heard.map((payload) => ({ pipe: 1, payload })));
        assert.ok(heard.every((p) => Number.isInteger(p.time) && p.time > 0 && p.time <= vb.time), 'taken at a virtual time');
        assert.deepEqual(
          [a.stats.sent, a.stats.acked, a.stats.lost, a.stats.retransmits, b.stats.received],
          [1, row.result.acked ? 1 : 0, row.result.acked ? 0 : 1, row.result.retransmits ?? 0, row.heard.length]);
      });
    }
  }
});

test('a packet heard twice (its PID repeated) is handed out once', async (t) => {
  const { air, va, a, b } = await pair(t);
  b.startListening();
  await a.send(p32(7));
  air.inject(va.sent[0]);
  await a.send(p32(8));
  const heard = [b.read(), b.read(), b.read()];
  assert.deepEqual(heard.map((p) => p && { pipe: p.pipe, payload: p.payload }), [{ pipe: 1, payload: p32(7) }, { pipe: 1, payload: p32(8) }, null]);
  assert.ok(heard[0].time < heard[1].time);
});

test('a lossy link: retransmits counted against ARC, and each packet handed out once though heard again', async (t) => {
  const ARC = 5;
  const { air, va, a, b } = await pair(t, { both: (c) => c.setAutoRetries(1, ARC) });
  air.seed(7);
  air.lossRate = 0.45; // packets and ACKs alike
  b.startListening();
  const results = [];
  for (let i = 0; i < 40; i += 1) {
    va.clearSent();
    const r = await a.send(p32(i));
    results.push(r);
    assert.equal(va.sent.length, r.retransmits + 1, `packet ${i}: one attempt and its retransmits on air`);
    assert.ok(r.acked || r.retransmits === ARC, `packet ${i}: lost only after ARC retransmits`);
  }
  const heard = [];
  for (let p = b.read(); p !== null; p = b.read()) heard.push(p.payload[0]);
  assert.deepEqual(heard, [...new Set(heard)], 'a packet whose ACK was lost is heard again, and dropped');
  const acked = results.flatMap((r, i) => (r.acked ? [i] : []));
  assert.ok(acked.every((i) => heard.includes(i)), 'every acked packet was handed out');
  assert.ok(acked.length > 0 && acked.length < 40 && results.some((r) => r.acked && r.retransmits > 0), 'the seed loses some');
  assert.equal(a.stats.retransmits, results.reduce((n, r) => n + r.retransmits, 0));
});

test('sendMany keeps the FIFO full: counts, order, and a listener that keeps up', async (t) => {
  const rows = [
    { name: 'all acked', count: 200, listen: true, result: { sent: 200, acked: 200, lost: 0 } },
    { name: 'nobody listens', count: 4, listen: false, result: { sent: 4, acked: 0, lost: 4 } },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const { a, b } = await pair(t, { both: (c) => { c.dataRate = DataRate.Mbps2; c.setAutoRetries(1, 1); } });
      const heard = [];
      b.on('packet', (p) => heard.push(p.payload[0]));
      if (row.listen) b.startListening();
      const payloads = Array.from({ length: row.count }, (_, i) => p32(i & 0xff));
      assert.deepEqual(await a.sendMany(payloads), row.result);
      await new Promise(setImmediate); // events come from the event loop
      assert.deepEqual(heard, row.listen ? payloads.map((p) => p[0]) : []);
    });
  }
});

test('packets() yields what arrives while another radio moves the time, until its signal aborts', async (t) => {
  const { a, b } = await pair(t);
  b.startListening();
  const ac = new AbortController();
  const got = [];
  const reader = (async () => {
    for await (const p of b.packets({ signal: ac.signal })) {
      got.push(p.payload[0]);
      if (got.length === 3) ac.abort();
    }
  })();
  for (let i = 0; i < 3; i += 1) await a.send(p32(i));
  await reader;
  assert.deepEqual(got, [0, 1, 2]);
});

test('ping-pong: each side listens for the other in turn', async (t) => {
  const { a, b } = await pair(t, { both: (c) => { c.setRxAddress(1, LINK); c.txAddress = LINK; c.setRxAddress(0, LINK); } });
  b.startListening();
  // The reply is still waiting for its ACK when the ping's sender hears it.
  let replying = null;
  b.on('packet', (p) => {
    replying = (async () => {
      b.stopListening();
      await b.send(Buffer.from([p.payload[0] + 1, ...p.payload.subarray(1)]));
      b.startListening();
    })();
  });
  const replies = [];
  for (let i = 0; i < 5; i += 1) {
    const heard = new Promise((resolve) => a.once('packet', resolve));
    await a.send(p32(i * 10));
    a.startListening();
    replies.push((await heard).payload[0]);
    a.stopListening();
  }
  await replying;
  assert.deepEqual(replies, [1, 11, 21, 31, 41]);
});

test('begin reads the configuration back; config shows what the chip holds', async (t) => {
  const { a, va } = await pair(t, { sender: (c) => { c.channel = 40; c.addressLength = 3; } });
  const cfg = a.config;
  assert.ok(cfg instanceof RadioConfig);
  assert.equal(cfg.channel, 40);
  assert.equal(cfg.addressLength, 3);
  assert.equal(va.ce, false);
  await a.configure(senderConfig((c) => { c.channel = 90; }));
  assert.equal(a.config.channel, 90);
});

test('refusals: InvalidArg with the reason, and nothing changes', async (t) => {
  const { air, va, a, b } = await pair(t);
  b.startListening();
  const closed = Radio.virtual(new VirtualRadio());
  closed.close();
  const cases = [
    ['an empty payload', () => a.send(Buffer.alloc(0)), 'payload of 0 bytes: the transceiver sends 1 to 32'],
    ['33 bytes', () => a.send(Buffer.alloc(33)), 'payload of 33 bytes: the transceiver sends 1 to 32'],
    ['one of many too long', () => a.sendMany([p32(1), Buffer.alloc(40)]), 'payload of 40 bytes: the transceiver sends 1 to 32'],
    ['send while listening', () => b.send(p32(1)), 'the radio is listening: call stopListening() first'],
    ['sendMany while listening', () => b.sendMany([p32(1)]), 'the radio is listening: call stopListening() first'],
    ['pipe 6', () => b.setAckPayload(6, Buffer.from([1])), 'pipe 6 is outside 0 to 5'],
    ['ACK payloads off', () => b.setAckPayload(1, Buffer.from([1])), 'ACK payloads are off: set ackPayloads in the configuration'],
    ['a scan channel', () => a.scan({ channels: [126] }), 'channel 126 is outside 0 to 125'],
    ['an unknown option', () => a.send(p32(1), { noack: true }), 'unknown option `noack`'],
    ['not a RadioConfig', () => a.begin({ channel: 1 }), 'expected a RadioConfig'],
    ['after close', () => closed.send(p32(1)), 'the radio is closed'],
    ['read after close', () => closed.read(), 'the radio is closed'],
    ['a Radio without a transport', () => new Radio(), 'a Radio is made by Radio.virtual(virtualRadio) or Radio.open(options)'],
  ];
  for (const [name, call, message] of cases) {
    const before = [air.time, va.sent.length, a.stats.sent, a.config.channel];
    await assert.rejects(async () => call(), { code: 'InvalidArg', message }, name);
    assert.deepEqual([air.time, va.sent.length, a.stats.sent, a.config.channel], before, name);
  }
});

test('close releases the transport; Symbol.asyncDispose closes', { skip: typeof Symbol.asyncDispose !== 'symbol' }, async () => {
  const v = new VirtualRadio();
  const radio = Radio.virtual(v);
  await radio.begin();
  radio.startListening();
  await radio[Symbol.asyncDispose]();
  assert.equal(v.ce, false);
  assert.throws(() => radio.stats, { code: 'InvalidArg', message: 'the radio is closed' });
});

test('scan counts the looks in which the energy detector fired', async (t) => {
  // What keeps channel 40 busy while a third radio surveys 40 and 41.
  const busyRows = [
    {
      name: 'a 250 kbps stream between two Radios, already on air as each look starts',
      busy: async (air, t) => {
        const [vs, vr] = [new VirtualRadio(), new VirtualRadio()];
        air.attach(vs);
        air.attach(vr);
        const [s, r] = [Radio.virtual(vs), Radio.virtual(vr)];
        t.after(() => { s.close(); r.close(); });
        const slow = (c) => { c.channel = 40; c.dataRate = DataRate.Kbps250; c.setAutoRetries(2, 3); };
        await s.begin(senderConfig(slow));
        await r.begin(receiverConfig(slow));
        r.startListening();
        return { stream: s.sendMany(Array.from({ length: 60 }, (_, i) => p32(i))), chips: [vs, vr] };
      },
      hits: (n) => n >= 15,
    },
    {
      name: 'the constant-carrier test of a chip driven at register level',
      busy: async (air) => {
        const chip = new VirtualRadio();
        air.attach(chip);
        const c = new RadioConfig();
        c.channel = 40;
        for (const w of configurationWrites(c, { powerUp: true })) chip.transfer(w);
        chip.transfer(Buffer.from([0x20 | 0x06, 0x96])); // RF_SETUP: CONT_WAVE, PLL_LOCK, 1 Mbps, 0 dBm
        chip.advance(5000);
        chip.setCE(true);
        return { chips: [chip] };
      },
      hits: (n) => n === 20,
    },
  ];
  for (const row of busyRows) {
    await t.test(row.name, async (t) => {
      const { air, b } = await pair(t);
      const { stream, chips } = await row.busy(air, t);
      const [busy, quiet] = await b.scan({ channels: [40, 41], dwell: 128, passes: 20 });
      await stream;
      assert.equal(busy.channel, 40);
      assert.ok(row.hits(busy.hits), `${busy.hits} hits of 20 on the busy channel`);
      assert.deepEqual(quiet, { channel: 41, hits: 0 });
      assert.equal(b.config.channel, 76, 'the channel is put back');
      assert.equal(b.read(), null, 'what the survey heard is not handed out');
      assert.deepEqual(chips.flatMap((c) => c.violations), []);
    });
  }
});

// --- BLE ---------------------------------------------------------------------

const MAC = 'C0:FF:EE:00:00:01';
function beaconPdu() {
  const battery = new BatteryService();
  battery.data = 87;
  return advertisingPdu({ macAddress: MAC, flags: 0x06, services: [battery] });
}

const tsharkMissing = spawnSync('tshark', ['--version']).error ? 'tshark is not on PATH (Debian package: tshark)' : false;

test('advertise for two rounds: six advertisements that tshark reads as valid', { skip: tsharkMissing }, async (t) => {
  const v = new VirtualRadio();
  const radio = Radio.virtual(v);
  t.after(() => radio.close());
  await radio.begin();
  const before = radio.config.channel;
  assert.deepEqual(await radio.advertise(beaconPdu(), { rounds: 2, interval: 20 }), { rounds: 2, frames: 6 });
  assert.deepEqual(violationsOf(v), []);
  assert.equal(radio.config.channel, before, 'the configuration is put back');
  assert.deepEqual(v.sent.map((p) => p.frequency), [2402, 2426, 2480, 2402, 2426, 2480]);
  assert.ok(v.sent[3].time - v.sent[0].time >= 20_000, 'rounds are an interval apart');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-radio-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'beacon.pcap');
  fs.writeFileSync(file, toPcap(v.sent));
  const fields = ['btle.access_address', 'btle.advertising_header.pdu_type', 'btle.advertising_address',
    'btle.crc.incorrect'];
  const r = spawnSync('tshark', ['-r', file, '-T', 'fields', '-E', 'separator=,', ...fields.flatMap((f) => ['-e', f])],
    { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const rows = r.stdout.trim().split('\n');
  assert.deepEqual(rows, Array(6).fill(`0x8e89bed6,0x02,${MAC.toLowerCase()},`));
});

test('advertising events are interval plus advDelay apart, the PDUs of a list in turn', async (t) => {
  const v = new VirtualRadio();
  const radio = Radio.virtual(v);
  t.after(() => radio.close());
  v.sentCapacity = 4096;
  const other = advertisingPdu({ macAddress: MAC, shortName: 'b' });
  const rounds = 400;
  assert.deepEqual(await radio.advertise([beaconPdu(), other], { rounds, interval: 20, seed: 7 }),
    { rounds, frames: 3 * rounds });
  assert.deepEqual(violationsOf(v), []);
  const events = v.sent.filter((p) => p.frequency === 2402);
  assert.equal(events.length, rounds);
  const gaps = events.slice(1).map((p, i) => p.time - events[i].time);
  assert.ok(gaps.every((g) => g >= 20_000 && g <= 30_000), `gaps from ${Math.min(...gaps)} to ${Math.max(...gaps)} µs`);
  assert.ok(new Set(gaps).size > rounds / 2, 'the gaps are not all equal');
  const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
  assert.ok(Math.abs(mean - 25_000) < 500, `mean gap ${mean} µs`);
  // Each event one PDU on 37, 38 and 39; the list in turn.
  const pdus = events.map((p) => (p.bitLength === v.sent[0].bitLength ? 'battery' : 'name'));
  assert.deepEqual(pdus.slice(0, 4), ['battery', 'name', 'battery', 'name']);
  assert.deepEqual(v.sent.slice(0, 3).map((p) => p.frequency), [2402, 2426, 2480]);
  // The same seed, the same delays.
  v.clearSent();
  await radio.advertise([beaconPdu(), other], { rounds: 10, interval: 20, seed: 7 });
  const again = v.sent.filter((p) => p.frequency === 2402);
  assert.deepEqual(again.slice(1).map((p, i) => p.time - again[i].time), gaps.slice(0, 9));
});

test('advertise refuses before anything goes on air', async (t) => {
  const v = new VirtualRadio();
  const radio = Radio.virtual(v);
  t.after(() => radio.close());
  await radio.begin();
  const images = radio.config;
  const refused = (message) => ({ code: 'InvalidArg', message });
  const rows = [
    // PDUs, options, refusal
    [beaconPdu(), { interval: 19 }, refused('interval 19 is outside 20 to 10485759 ms')],
    [beaconPdu(), { interval: 20.5 }, refused('interval 20.5 is outside 20 to 10485759 ms')],
    [beaconPdu(), { interval: '100' }, refused('interval string is outside 20 to 10485759 ms')],
    [beaconPdu(), { seed: -1 }, refused('seed -1 is outside 0 to 4294967295')],
    [beaconPdu(), { signal: {} }, refused('signal must be an AbortSignal')],
    [beaconPdu(), { rounds: -1 }, refused('rounds must be a whole number of at least 0 (or Infinity)')],
    [Buffer.alloc(0), {}, refused('pdu of 0 bytes is not a PDU: a PDU has a 2-byte header')],
    [[], {}, refused('advertise needs a PDU, or a list of at least one')],
    [[beaconPdu(), 'x'], {}, refused('pdus[1] must be a Buffer or another ArrayBufferView')],
    [Buffer.alloc(30), {}, { code: 'InvalidArg', message: /frame of 33 bytes/ }],
  ];
  for (const [pdus, options, error] of rows) {
    await assert.rejects(radio.advertise(pdus, options), error, JSON.stringify(options));
  }
  assert.deepEqual(v.sent, [], 'nothing went on air');
  assert.deepEqual(radio.config, images, 'the configuration is as it was');
  const ac = new AbortController();
  ac.abort();
  await assert.rejects(radio.advertise(beaconPdu(), { signal: ac.signal }), { name: 'AbortError' });
  assert.deepEqual(v.sent, []);
});

test('advertise holds the radio: a send made meanwhile waits for the beacon to end', async (t) => {
  const { va, a, b } = await pair(t);
  b.startListening();
  const beacon = a.advertise(beaconPdu(), { rounds: 3, interval: 20 });
  const sent = a.send(p32(1));
  assert.deepEqual(await beacon, { rounds: 3, frames: 9 });
  assert.equal((await sent).acked, true, 'sent with the configuration given to begin');
  assert.deepEqual(va.sent.map((p) => p.frequency), [2402, 2426, 2480, 2402, 2426, 2480, 2402, 2426, 2480, 2476]);
});

test('advertise ends within one event of its signal', async (t) => {
  const v = new VirtualRadio();
  const radio = Radio.virtual(v);
  t.after(() => radio.close());
  const ac = new AbortController();
  const running = radio.advertise(beaconPdu(), { interval: 3000, signal: ac.signal });
  while (v.sent.length < 3) await new Promise(setImmediate);
  const at = v.time;
  ac.abort();
  await assert.rejects(running, { name: 'AbortError' });
  assert.equal(v.sent.length, 3);
  assert.ok(v.time - at <= 10_000, `ended ${v.time - at} µs after the abort`);
});

test('a hopping scanner hears a beacon on 37, 38 and 39, each advertisement with its channel and time', async (t) => {
  const { va, vb, a: beacon, b: scanner } = onOneAir();
  t.after(() => { beacon.close(); scanner.close(); });
  const ac = new AbortController();
  const heard = [];
  const listening = (async () => {
    for await (const ad of scanner.advertisements({ window: 30, signal: ac.signal })) heard.push(ad);
  })();
  await new Promise(setImmediate);
  await beacon.advertise(beaconPdu(), { rounds: 40, interval: 20, seed: 1 });
  ac.abort();
  await listening;
  const channels = new Set(heard.map((ad) => ad.channel));
  assert.deepEqual([...channels].sort(), [37, 38, 39]);
  const sent = new Map(va.sent.map((p) => [p.time, p.frequency]));
  for (const ad of heard) {
    assert.equal(ad.macAddress.toString('hex'), 'c0ffee000001');
    assert.deepEqual(ad.pdu, beaconPdu());
    assert.ok(ad.time > 0 && ad.time <= vb.time);
  }
  // Each one heard on the channel it was sent on: the frame just before it.
  for (const ad of heard) {
    const before = [...sent.keys()].filter((time) => time <= ad.time).pop();
    assert.equal(sent.get(before), { 37: 2402, 38: 2426, 39: 2480 }[ad.channel], `heard at ${ad.time}`);
  }
  assert.equal(scanner.stats.crcErrors, 0);
  assert.deepEqual([...violationsOf(va), ...violationsOf(vb)], []);
});

test('a scanner with duplicateWindow yields an advertisement once per window', async (t) => {
  const { a: beacon, b: scanner } = onOneAir();
  t.after(() => { beacon.close(); scanner.close(); });
  const ac = new AbortController();
  const heard = [];
  const listening = (async () => {
    for await (const ad of scanner.advertisements({ channel: 37, duplicateWindow: 100, signal: ac.signal })) heard.push(ad.time);
  })();
  await new Promise(setImmediate);
  await beacon.advertise(beaconPdu(), { rounds: 20, interval: 20, seed: 2 });
  ac.abort();
  await listening;
  assert.ok(heard.length >= 3 && heard.length <= 6, `${heard.length} heard`);
  assert.ok(heard.slice(1).every((time, i) => time - heard[i] >= 100_000));
});

test('advertisements() on one radio yields what advertise on another sends', async (t) => {
  const { va, vb, a: beacon, b: scanner } = onOneAir();
  t.after(() => { beacon.close(); scanner.close(); });
  const ac = new AbortController();
  const heard = [];
  const listening = (async () => {
    for await (const ad of scanner.advertisements({ channel: 38, signal: ac.signal })) {
      heard.push(ad);
      if (heard.length === 2) ac.abort();
    }
  })();
  await new Promise(setImmediate);
  assert.equal(scanner.listening, true);
  await beacon.advertise(beaconPdu(), { rounds: 2, interval: 20 });
  await listening;
  assert.equal(scanner.listening, false, 'the iteration\'s end stops the listening');
  assert.deepEqual(heard.map((ad) => [ad.macAddress.toString('hex'), ad.batteryCharge, ad.flags]),
    [['c0ffee000001', 87, 6], ['c0ffee000001', 87, 6]]);
  assert.equal(scanner.stats.crcErrors, 0);
  assert.deepEqual([...violationsOf(va), ...violationsOf(vb)], []);
});

test('advertisements() counts frames that fail their CRC and yields only the good ones', async (t) => {
  const { air, va, vb, a: beacon, b: scanner } = onOneAir();
  air.seed(3);
  air.bitErrorRate = 0.004;
  t.after(() => { beacon.close(); scanner.close(); });
  const ac = new AbortController();
  const heard = [];
  const listening = (async () => {
    for await (const ad of scanner.advertisements({ signal: ac.signal })) heard.push(ad.macAddress.toString('hex'));
  })();
  await new Promise(setImmediate);
  await beacon.advertise(beaconPdu(), { rounds: 30, interval: 20 });
  await new Promise(setImmediate);
  ac.abort();
  await listening;
  const { crcErrors } = scanner.stats;
  assert.ok(crcErrors > 0 && heard.length > 0, `${heard.length} heard, ${crcErrors} CRC errors`);
  assert.ok(heard.length + crcErrors <= 30);
  assert.deepEqual([...new Set(heard)], ['c0ffee000001']);
});

test('the examples run: ping-pong over the virtual air, and npm start\'s beacon heard by a second Radio', () => {
  const cases = [
    ['ping-pong.js', ['3'], /ping {3}4 {2}acked true, retransmits \d+ {2}pong {3}5/],
    ['beacon.js', [], /a second Radio scanning channel 37 heard:\n {2}C0 FF EE 00 00 01, flags 6, battery 87 %/],
  ];
  for (const [file, args, expected] of cases) {
    const r = spawnSync(process.execPath, [path.join(__dirname, '..', 'examples', file), ...args], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, expected, file);
  }
});

test('in a worker thread, two Radios on an air of their own', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort } = require('node:worker_threads');
    const { Radio } = require(${JSON.stringify(require.resolve('../lib/radio'))});
    const { VirtualRadio, VirtualAir } = require(${JSON.stringify(require.resolve('../lib/sim'))});
    const { RadioConfig } = require(${JSON.stringify(require.resolve('../lib/index'))});
    (async () => {
      const air = new VirtualAir();
      const [va, vb] = [new VirtualRadio(), new VirtualRadio()];
      air.attach(va);
      air.attach(vb);
      const [a, b] = [Radio.virtual(va), Radio.virtual(vb)];
      const link = Buffer.from('LINK!');
      const tx = new RadioConfig();
      tx.txAddress = link;
      tx.setRxAddress(0, link);
      const rx = new RadioConfig();
      rx.setRxAddress(1, link);
      await a.begin(tx);
      await b.begin(rx);
      b.startListening();
      const r = await a.send(Buffer.alloc(32, 9));
      parentPort.postMessage({ acked: r.acked, heard: b.read()?.payload[0] });
    })();`;
  const worker = new Worker(source, { eval: true });
  const [message] = await Promise.all([
    new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(message, { acked: true, heard: 9 });
});
