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
const { Command, configurationWrites, registerImages } = require('../lib/registers');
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
    ['after close', () => closed.send(p32(1)), 'the radio is closed', 'RadioClosed'],
    ['read after close', () => closed.read(), 'the radio is closed', 'RadioClosed'],
    ['a Radio without a transport', () => new Radio(), 'a Radio is made by Radio.virtual(virtualRadio) or Radio.open(options)'],
  ];
  for (const [name, call, message, code = 'InvalidArg'] of cases) {
    const before = [air.time, va.sent.length, a.stats.sent, a.config.channel];
    await assert.rejects(async () => call(), { code, message }, name);
    assert.deepEqual([air.time, va.sent.length, a.stats.sent, a.config.channel], before, name);
  }
});

test('close releases the transport; Symbol.dispose and Symbol.asyncDispose close', async (t) => {
  for (const [name, symbol] of [['Symbol.dispose', Symbol.dispose], ['Symbol.asyncDispose', Symbol.asyncDispose]]) {
    await t.test(name, { skip: typeof symbol !== 'symbol' && `${name} is missing` }, async () => {
      const v = new VirtualRadio();
      const radio = Radio.virtual(v);
      await radio.begin();
      radio.startListening();
      await radio[symbol]();
      assert.equal(v.ce, false);
      assert.throws(() => radio.stats, { code: 'RadioClosed', message: 'the radio is closed' });
    });
  }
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

test('a hopping scanner hops on time while a stream of other radios runs on the same air', async (t) => {
  const air = new VirtualAir();
  const chips = [0, 1, 2, 3].map(() => {
    const v = new VirtualRadio();
    air.attach(v);
    return v;
  });
  const [a, b, beacon, scanner] = chips.map((v) => Radio.virtual(v));
  t.after(() => { for (const r of [a, b, beacon, scanner]) r.close(); });
  await a.begin(senderConfig());
  await b.begin(receiverConfig());
  b.startListening();
  const ac = new AbortController();
  const heard = { 37: 0, 38: 0, 39: 0 };
  const scanning = (async () => {
    for await (const ad of scanner.advertisements({ window: 20, signal: ac.signal })) heard[ad.channel] += 1;
  })();
  await new Promise(setImmediate);
  const [stream] = await Promise.all([a.sendMany(Array.from({ length: 3000 }, () => p32(1))),
    beacon.advertise(beaconPdu(), { rounds: 40, interval: 20, seed: 1 })]);
  ac.abort();
  await scanning;
  assert.equal(stream.acked, 3000);
  // The stream's operation runs for the whole beacon: the hops are the air's own wake-ups.
  for (const channel of [37, 38, 39]) assert.ok(heard[channel] >= 8, `heard ${JSON.stringify(heard)}`);
  assert.deepEqual(chips.flatMap(violationsOf), []);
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

test('the examples run on the virtual air, and each says its usage with --help', async (t) => {
  const cases = [
    ['ping-pong.js', ['3'], /ping {3}4 {2}acked true, retransmits \d+ {2}pong {3}5/],
    ['beacon.js', [], /a second Radio scanning channel 37 heard:\n {2}C0 FF EE 00 00 01, flags 6, battery 87 %/],
    ['ack-payloads.js', ['--rounds', '2'], /sent 18\.5 °C, acked true, setpoint 20\.0 °C in the ACK\n.*\n.*setpoint 20\.5 °C in the ACK/],
    // Pipe 4 is closed and 99 is nobody's: those two are not acked.
    ['pipes.js', [], /A1: acked true.*pipe 1\n.*A2: acked true.*pipe 2\n.*A3: acked true.*pipe 3\n.*A4: acked false.*no pipe\n.*A5: acked true.*pipe 5\n.*99: acked false.*no pipe/],
    // Every reading arrives once, whatever the lossy air made the chips retransmit.
    ['sensor-network.js', ['--readings', '5'], /^(?: +\d +\d +5 +0 +\d+ +5\n){5}\nduplicates stored by the hub: 0$/m],
    ['configuration.js', [], /channel = 300 +GenericFailure.*\n(?:.*\n){3}  channel is still 125/],
  ];
  const run = (file, args) => spawnSync(process.execPath, [path.join(__dirname, '..', 'examples', file), ...args], { encoding: 'utf8' });
  for (const [file, args, expected] of cases) {
    await t.test(file, () => {
      const r = run(file, args);
      assert.equal(r.status, 0, r.stderr);
      assert.match(r.stdout, expected, file);
    });
  }
  await t.test('--help', () => {
    const files = fs.readdirSync(path.join(__dirname, '..', 'examples')).filter((f) => f.endsWith('.js'));
    for (const file of files) {
      const r = run(file, ['--help']);
      assert.equal(r.status, 0, `${file}: ${r.stderr}`);
      assert.match(r.stdout, new RegExp(`^Usage: node ${file.replace('.', '\\.')}`), file);
    }
  });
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

test('dumpRegisters reads every register from the chip now, named and decoded', async (t) => {
  const { a, va } = await pair(t, { sender: (c) => { c.channel = 40; } });
  const cfg = senderConfig((c) => { c.channel = 40; });
  const { registers, text } = await a.dumpRegisters();
  assert.deepEqual(registers.map((r) => r.address), [...Array(0x18).keys(), 0x1c, 0x1d]);
  const images = registerImages(cfg, { powerUp: true });
  for (const [name, bytes] of Object.entries(images)) {
    assert.deepEqual(registers.find((r) => r.name === name).bytes, Buffer.from(typeof bytes === 'number' ? [bytes] : bytes), name);
  }
  const byName = Object.fromEntries(registers.map((r) => [r.name, r]));
  assert.deepEqual(byName.STATUS.fields, { RX_DR: false, TX_DS: false, MAX_RT: false, RX_P_NO: 7, TX_FULL: false });
  assert.equal(byName.RF_CH.fields.RF_CH, 40);
  assert.equal(byName.CONFIG.fields.PWR_UP, true);
  assert.deepEqual(byName.TX_ADDR.fields, {});
  assert.deepEqual(byName.FIFO_STATUS.fields, { TX_REUSE: false, TX_FULL: false, TX_EMPTY: true, RX_FULL: false, RX_EMPTY: true });
  const lines = text.trimEnd().split('\n');
  assert.equal(lines.length, 26);
  assert.equal(lines[5], '05 RF_CH       28             RF_CH=40');
  assert.equal(lines[7], '07 STATUS      0E             RX_DR=0 TX_DS=0 MAX_RT=0 RX_P_NO=7 TX_FULL=0');
  // It reads the chip, not the driver's images: a register written behind the driver's back shows.
  va.transfer(Buffer.from([Command.W_REGISTER | 0x05, 41]));
  assert.equal((await a.dumpRegisters()).registers[5].fields.RF_CH, 41);
  // A bus with no chip on it says so, for either level the line floats to.
  for (const [miso, hint] of [[0xff, 'every register reads FF: no chip drives MISO (check its supply, MISO and CSN)'],
    [0x00, 'every register reads 00: no chip answers (check its supply, MISO, SCK and CSN)']]) {
    va.unplug(miso);
    assert.equal((await a.dumpRegisters()).text.trimEnd().split('\n').pop(), hint);
    va.plugIn();
  }
});

test('a survey acknowledges nothing: a packet addressed to the scanning radio is not reported delivered', async (t) => {
  const { air, b } = await pair(t);
  // A chip at register level sends to the scanner's address, with auto-ack and retransmits.
  const sender = new VirtualRadio();
  air.attach(sender);
  for (const w of configurationWrites(senderConfig((c) => c.setAutoRetries(1, 15)), { powerUp: true })) sender.transfer(w);
  sender.advance(5000);
  sender.transfer(Buffer.concat([Buffer.from([Command.W_TX_PAYLOAD]), p32(1)]));
  sender.setCE(true);
  await b.scan({ channels: [76], dwell: 20_000 });
  sender.advance(20_000);
  const status = sender.transfer(Buffer.from([Command.NOP]))[0];
  assert.equal(status & 0x30, 0x10, 'MAX_RT, never TX_DS');
  assert.equal(b.read(), null);
  assert.deepEqual(violationsOf(sender), []);
});

test('an ACK payload given before listening waits for it, and no send takes it for its packet', async (t) => {
  const { a, b } = await pair(t, { both: (c) => { c.ackPayloads = true; c.setRxAddress(0, LINK); c.txAddress = LINK; } });
  b.setAckPayload(0, Buffer.from([0xac])); // both listen on LINK with pipe 0 as well
  a.startListening();
  assert.deepEqual(await b.send(Buffer.from([7])), { acked: true, retransmits: 0, ackPayload: null });
  const { pipe, payload } = a.read();
  assert.deepEqual({ pipe, payload }, { pipe: 0, payload: Buffer.from([7]) }, 'the packet b sent is its own');
  a.stopListening();
  b.startListening();
  assert.deepEqual((await a.send(Buffer.from([8]))).ackPayload, Buffer.from([0xac]));
  assert.throws(() => { for (let i = 0; i < 4; i += 1) a.setAckPayload(0, Buffer.from([i])); },
    { code: 'InvalidArg', message: 'the TX FIFO is full: three ACK payloads wait already' });
});

test('a stream without auto-ack stays in TX mode under 4 ms at a time, at every data rate', async (t) => {
  const rates = [[DataRate.Kbps250, 0.25], [DataRate.Mbps1, 1], [DataRate.Mbps2, 2]];
  for (const [rate, bitsPerUs] of rates) {
    await t.test(`${bitsPerUs * 1000} kbps`, async (t) => {
      const { va, a, b } = await pair(t, { both: (c) => { c.autoAck = 0; c.dataRate = rate; } });
      b.startListening();
      va.clearSent();
      assert.deepEqual(await a.sendMany(Array.from({ length: 12 }, (_, i) => p32(i))), { sent: 12, acked: 12, lost: 0 });
      // Back-to-back packets are one stay in TX mode; a stay ends when the FIFO runs empty.
      let stay = null;
      let longest = 0;
      for (const p of va.sent) {
        const end = p.time + p.bitLength / bitsPerUs;
        if (stay && p.time - stay.end < 100) stay.end = end;
        else stay = { start: p.time, end };
        longest = Math.max(longest, stay.end - stay.start);
      }
      assert.ok(longest < 4000 - 130, `a stay of ${longest} µs in TX mode`);
      assert.equal(b.stats.received, 12);
    });
  }
});

// Options a polluted Object.prototype would give, key by key: the call
// gives what it gives without them.
const polluting = { noAck: true, retransmits: false, signal: 5, channels: [1], dwell: 1e9, passes: 3, spi: '/dev/null',
  speedHz: 1, ce: 'GPIO1', irq: 'GPIO2', interval: -1, rounds: 0, channel: 39, chip: '/dev/null', line: 3,
  hostLatency: 'linux', seed: 9, minUs: 1, medianUs: 2, maxUs: 3, variant: 'older' };

test('options are own properties: a polluted Object.prototype changes no result', async (t) => {
  const calls = [
    ['send', (r) => r.send(p32(1))],
    ['send with options', (r) => r.send(p32(1), {})],
    ['sendMany', (r) => r.sendMany([p32(1), p32(2)], {})],
    ['scan', (r) => r.scan({ channels: [76, 2] })],
    ['packets', async (r) => { const ac = new AbortController(); ac.abort(); for await (const p of r.packets({ signal: ac.signal })) return p; return 'ended'; }],
    ['Radio.virtual and new VirtualRadio', async (r, air) => {
      const v = new VirtualRadio({});
      air.attach(v);
      assert.throws(() => Radio.virtual(v, { hostLatency: { minUs: 0, medianUs: 0 } }), { code: 'InvalidArg' });
      const other = Radio.virtual(v, {});
      const start = air.time;
      await other.begin(senderConfig());
      const sent = await other.send(p32(3), {});
      other.close();
      return [v.variant, sent, air.time - start];
    }],
  ];
  for (const [name, call] of calls) {
    const outcomes = [];
    for (const polluted of [false, true]) {
      const { air, va, a, b } = await pair(t);
      b.startListening();
      if (polluted) Object.assign(Object.prototype, polluting);
      try {
        outcomes.push([await call(a, air), va.sent.length, a.stats]);
      } finally {
        for (const key of Object.keys(polluting)) delete Object.prototype[key];
      }
    }
    assert.deepEqual(outcomes[1], outcomes[0], name);
  }
});

test('numbers out of range are refused naming the option and its range, changing nothing and sending nothing', async (t) => {
  const { air, va, a, b } = await pair(t, { both: (c) => { c.ackPayloads = true; } });
  const range = (name, value, min, max) => `${name} ${typeof value === 'number' ? value : typeof value} is outside ${min} to ${max}`;
  const cases = [
    ['scan dwell 2^32 + 100', () => a.scan({ dwell: 2 ** 32 + 100 }), range('dwell', 2 ** 32 + 100, 40, 4294967295)],
    ['scan dwell 10', () => a.scan({ dwell: 10 }), range('dwell', 10, 40, 4294967295)],
    ['scan passes 0', () => a.scan({ passes: 0 }), range('passes', 0, 1, 4294967295)],
    ['scan passes 1.5', () => a.scan({ passes: 1.5 }), range('passes', 1.5, 1, 4294967295)],
    ['scan channel -1', () => a.scan({ channels: [-1] }), range('channel', -1, 0, 125)],
    ['scan channel 126', () => a.scan({ channels: [1, 126] }), range('channel', 126, 0, 125)],
    ['scan channel "7"', () => a.scan({ channels: ['7'] }), range('channel', '7', 0, 125)],
    ['setAckPayload NaN', () => b.setAckPayload(NaN, Buffer.from([1])), range('pipe', NaN, 0, 5)],
    ['setAckPayload 1.5', () => b.setAckPayload(1.5, Buffer.from([1])), range('pipe', 1.5, 0, 5)],
    ['setAckPayload 2^32', () => b.setAckPayload(2 ** 32, Buffer.from([1])), range('pipe', 2 ** 32, 0, 5)],
    ['setAckPayload 6', () => b.setAckPayload(6, Buffer.from([1])), range('pipe', 6, 0, 5)],
    ['setAckPayload -0.5', () => b.setAckPayload(-0.5, Buffer.from([1])), range('pipe', -0.5, 0, 5)],
    ['a signal that is not one', () => a.sendMany([p32(1)], { signal: {} }), 'signal must be an AbortSignal'],
    ['packets signal 5', () => b.packets({ signal: 5 }).next(), 'signal must be an AbortSignal'],
    ['scan signal', () => a.scan({ signal: 'no' }), 'signal must be an AbortSignal'],
    ['advertise signal {}', () => a.advertise(p32(1), { signal: {} }), 'signal must be an AbortSignal'],
    ['advertisements signal', () => a.advertisements({ signal: true }).next(), 'signal must be an AbortSignal'],
    ['Radio.virtual speedHz 20 MHz', () => Radio.virtual(new VirtualRadio(), { speedHz: 20e6 }), range('speedHz', 20e6, 1, 10_000_000)],
    ['Radio.virtual seed 1.5', () => Radio.virtual(new VirtualRadio(), { seed: 1.5 }), range('seed', 1.5, 0, 2 ** 53)],
    ['VirtualAir seed -1', () => air.seed(-1), range('seed', -1, 0, 4294967295)],
    ['VirtualAir seed 2^32', () => air.seed(2 ** 32), range('seed', 2 ** 32, 0, 4294967295)],
    ['VirtualRadio sentCapacity 2^32 + 1', () => { va.sentCapacity = 2 ** 32 + 1; }, range('sentCapacity', 2 ** 32 + 1, 0, 4294967295)],
    ['VirtualRadio sentCapacity -1', () => { va.sentCapacity = -1; }, range('sentCapacity', -1, 0, 4294967295)],
  ];
  for (const [name, call, message] of cases) {
    const before = [air.time, va.sent.length, a.stats.sent, b.stats.received];
    await assert.rejects(async () => call(), { code: 'InvalidArg', message }, name);
    assert.deepEqual([air.time, va.sent.length, a.stats.sent, b.stats.received], before, name);
  }
  assert.equal(va.sentCapacity, 1024, 'the capacity as it was');
  await a.configure(senderConfig((c) => { c.payloadLength = 8; }));
  const before = [air.time, va.sent.length, a.stats.sent];
  await assert.rejects(a.send(p32(1)), { code: 'InvalidArg',
    message: 'payload of 32 bytes is longer than the static width of 8: set payloadLength or dynamicPayloads in the configuration' });
  assert.deepEqual([air.time, va.sent.length, a.stats.sent], before, 'a payload longer than the static width');
  b.startListening();
  await a.configure(senderConfig((c) => { c.ackPayloads = true; }));
  assert.equal((await a.send(Buffer.from([1]))).ackPayload, null, 'no refused ACK payload reached the chip');
});

test('an AbortSignal already aborted: the call rejects with AbortError and sends nothing', async (t) => {
  const { va, a } = await pair(t);
  const reason = new Error('stop');
  const signal = AbortSignal.abort(reason);
  for (const call of [() => a.sendMany([p32(1)], { signal }), () => a.scan({ channels: [1], signal })]) {
    await assert.rejects(call(), (err) => err.name === 'AbortError' && err.code === 'ABORT_ERR' && err.cause === reason);
  }
  assert.equal(va.sent.length, 0);
});

test('a listening radio whose chip stops answering emits error and stops listening', async (t) => {
  for (const miso of [0xff, 0x00]) {
    await t.test(`MISO ${miso ? 'high' : 'low'}`, async (t) => {
      const { air, vb, b } = await pair(t);
      b.startListening();
      const failed = new Promise((resolve) => b.once('error', resolve));
      vb.unplug(miso);
      air.advance(200_000); // past the host's periodic look at the chip
      const err = await failed;
      assert.equal(err.code, 'NoTransceiver');
      assert.match(err.message, /^the transceiver does not answer: STATUS reads (FF|00)/);
      assert.equal(b.listening, false);
      assert.equal(b.stats.received, 0, 'no zero-filled packet');
      vb.plugIn();
    });
  }
});

test('close() settles the run that holds the radio and every call queued behind it, with RadioClosed', async (t) => {
  const { a } = await pair(t);
  const ran = [];
  const beacon = a.advertise(beaconPdu(), { interval: 20 }).finally(() => ran.push('advertise'));
  const queued = [a.send(p32(1)).finally(() => ran.push('send')), a.sendMany([p32(2)]).finally(() => ran.push('sendMany')),
    a.dumpRegisters().finally(() => ran.push('dumpRegisters'))];
  for (let i = 0; i < 5; i += 1) await new Promise(setImmediate);
  const settled = Promise.allSettled([beacon, ...queued]);
  a.close();
  for (const r of await settled) {
    assert.equal(r.status, 'rejected');
    assert.deepEqual([r.reason.code, r.reason.message], ['RadioClosed', 'the radio is closed']);
  }
  assert.deepEqual(ran.sort(), ['advertise', 'dumpRegisters', 'send', 'sendMany']);
});

test('a late host on the virtual air: a stream of 1,000 is all acked and heard once, in order', async (t) => {
  const air = new VirtualAir();
  const [va, vb] = [new VirtualRadio(), new VirtualRadio()];
  air.attach(va);
  air.attach(vb);
  const a = Radio.virtual(va, { hostLatency: 'linux', seed: 1 });
  const b = Radio.virtual(vb, { hostLatency: 'linux', seed: 2 });
  t.after(() => {
    a.close();
    b.close();
    assert.deepEqual([...violationsOf(va), ...violationsOf(vb)], []);
  });
  const fast = (c) => { c.dataRate = DataRate.Mbps2; };
  await a.begin(senderConfig(fast));
  await b.begin(receiverConfig(fast));
  const heard = [];
  b.on('packet', (p) => heard.push(p.payload.readUInt16BE(0)));
  b.startListening();
  const payloads = Array.from({ length: 1000 }, (_, i) => { const p = p32(0); p.writeUInt16BE(i, 0); return p; });
  assert.deepEqual(await a.sendMany(payloads), { sent: 1000, acked: 1000, lost: 0 });
  await new Promise(setImmediate);
  assert.deepEqual(heard, payloads.map((_, i) => i));
});
