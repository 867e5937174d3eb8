'use strict';
// One virtual world: every Radio on an air keeps the air's one clock, traffic
// that script code puts on the air reaches listening Radios, the host's bus
// time and wake-up latency are chosen (and seeded) by the test, and the chip
// fails on demand.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');

const { Radio } = require('../lib/radio');
const { VirtualRadio, VirtualAir } = require('../lib/sim');
const { advertisingPdu, radioFrame } = require('../lib/advertising');
const { Command, configurationWrites } = require('../lib/registers');
const { BatteryService, RadioConfig, DataRate, bleConfig } = require('../lib/index');
const { LINK, senderConfig, receiverConfig, p32 } = require('./fixtures/radio/send-cases');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

function air(count, options) {
  const a = new VirtualAir();
  const chips = Array.from({ length: count }, () => new VirtualRadio());
  for (const chip of chips) a.attach(chip);
  const radios = chips.map((chip, i) => Radio.virtual(chip, { ...options, seed: i + 1 }));
  return { air: a, chips, radios };
}

function closeAll(t, radios, chips) {
  t.after(() => {
    for (const r of radios) r.close();
    assert.deepEqual(chips.flatMap((c) => c.violations), [], 'the driver keeps every documented timing');
  });
}

function beaconPdu() {
  const battery = new BatteryService();
  battery.data = 87;
  return advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01', flags: 0x06, services: [battery] });
}

test('radios on one air share its clock: their operations overlap in virtual time', async (t) => {
  await t.test('two beacons advertising together take the time of one', async (t) => {
    const times = [];
    for (const count of [1, 2]) {
      const { air: a, chips, radios } = air(count);
      closeAll(t, radios, chips);
      const start = a.time;
      await Promise.all(radios.map((r, i) => r.advertise(beaconPdu(), { rounds: 5, interval: 50, seed: i + 1 })));
      times.push(a.time - start);
    }
    // Four intervals of 50 ms, each with up to 10 ms of advDelay; one after the other would take twice as long.
    assert.ok(times[0] >= 200_000, `one beacon: ${times[0]} µs`);
    assert.ok(times[1] < times[0] + 40_000, `two beacons take ${times[1]} µs against one's ${times[0]} µs`);
  });

  await t.test('two senders on one channel collide and retransmit; every acked packet is heard once', async (t) => {
    const { chips, radios: [s1, s2, rx] } = air(3);
    closeAll(t, [s1, s2, rx], chips);
    // Different retransmit delays, so that two senders that collided drift apart.
    await s1.begin(senderConfig((c) => c.setAutoRetries(1, 15)));
    await s2.begin(senderConfig((c) => c.setAutoRetries(2, 15)));
    await rx.begin(receiverConfig());
    const heard = [];
    rx.on('packet', (p) => heard.push(`${p.payload[0]}:${p.payload[1]}`));
    rx.startListening();
    const stream = async (radio, id) => {
      const acked = [];
      for (let i = 0; i < 100; i += 1) {
        const payload = Buffer.alloc(32, i);
        payload[0] = id;
        if ((await radio.send(payload)).acked) acked.push(`${id}:${i}`);
      }
      return acked;
    };
    const acked = (await Promise.all([stream(s1, 1), stream(s2, 2)])).flat();
    await new Promise(setImmediate);
    for (const s of [s1, s2]) assert.equal(s.stats.sent, s.stats.acked + s.stats.lost);
    assert.deepEqual(heard.filter((h) => acked.includes(h)).sort(), [...acked].sort(), 'every acked packet heard');
    assert.equal(new Set(heard).size, heard.length, 'none heard twice');
    assert.ok(s1.stats.retransmits + s2.stats.retransmits > 0, 'collisions cost retransmits');
    const [first, second] = [chips[0].sent, chips[1].sent];
    assert.ok(first[0].time < second.at(-1).time && second[0].time < first.at(-1).time, 'the streams overlap in time');
  });
});

// A chip that script code drives at register level, on `a`.
function scriptChip(a, config) {
  const chip = new VirtualRadio();
  a?.attach(chip);
  for (const w of configurationWrites(config, { powerUp: true })) chip.transfer(w);
  chip.advance(5000);
  return chip;
}
function pulse(chip, payload) {
  chip.transfer(Buffer.concat([Buffer.from([Command.W_TX_PAYLOAD]), payload]));
  chip.setCE(true);
  chip.advance(20);
  chip.setCE(false);
  chip.advance(3000);
}

test('packets that script code puts on the air reach a listening Radio', async (t) => {
  const noAck = (c) => { c.autoAck = 0; };
  const ble = () => { const c = bleConfig(); c.channel = 2; return c; };
  const frame = radioFrame(beaconPdu(), 37);
  const sources = {
    // A chip driven through transfer(), setCE() and advance().
    script: (a, config, payload) => pulse(scriptChip(a, config), payload),
    // The same packet, sent by a chip on no air, put on this one by inject().
    inject: (a, config, payload) => {
      const chip = scriptChip(null, config);
      pulse(chip, payload);
      a.advance(200); // the listener's RX settling, which a chip on the air would have given it
      a.inject(chip.sent[0]);
      a.advance(3000);
    },
  };
  const consumers = {
    packet: async (radio, send) => {
      const got = [];
      radio.on('packet', (p) => got.push(p.payload[0]));
      await radio.begin(receiverConfig(noAck));
      radio.startListening();
      for (let i = 0; i < 5; i += 1) send(senderConfig(noAck), p32(i));
      await new Promise(setImmediate);
      return got;
    },
    packets: async (radio, send) => {
      await radio.begin(receiverConfig(noAck));
      radio.startListening();
      const got = [];
      const ac = new AbortController();
      const reading = (async () => {
        for await (const p of radio.packets({ signal: ac.signal })) {
          got.push(p.payload[0]);
          if (got.length === 5) ac.abort();
        }
      })();
      for (let i = 0; i < 5; i += 1) send(senderConfig(noAck), p32(i));
      await reading;
      return got;
    },
    advertisements: async (radio, send) => {
      const got = [];
      const ac = new AbortController();
      const reading = (async () => {
        for await (const ad of radio.advertisements({ signal: ac.signal })) {
          got.push(ad.batteryCharge);
          if (got.length === 5) ac.abort();
        }
      })();
      await new Promise(setImmediate);
      for (let i = 0; i < 5; i += 1) send(ble(), frame);
      await reading;
      return got.map(() => 87);
    },
  };
  for (const [source, send] of Object.entries(sources)) {
    for (const [consumer, consume] of Object.entries(consumers)) {
      await t.test(`${source} → ${consumer}`, async () => {
        const a = new VirtualAir();
        const chip = new VirtualRadio();
        a.attach(chip);
        const radio = Radio.virtual(chip);
        try {
          // Five packets: more than the RX FIFO holds, so each must be read as it comes.
          const got = await consume(radio, (config, payload) => send(a, config, payload));
          assert.deepEqual(got, consumer === 'advertisements' ? [87, 87, 87, 87, 87] : [0, 1, 2, 3, 4]);
        } finally {
          radio.close();
        }
      });
    }
  }
});

test('a packet handler runs before the next awaited send: every ACK carries the payload it loaded', async (t) => {
  const { chips, radios: [a, b] } = air(2);
  closeAll(t, [a, b], chips);
  const acks = (c) => { c.ackPayloads = true; };
  await a.begin(senderConfig(acks));
  await b.begin(receiverConfig(acks));
  b.setAckPayload(1, Buffer.from([0]));
  b.on('packet', (p) => b.setAckPayload(1, Buffer.from([p.payload[0] + 1])));
  b.startListening();
  let carried = 0;
  for (let i = 0; i < 100; i += 1) {
    const r = await a.send(Buffer.from([i]));
    if (r.acked && r.ackPayload?.[0] === i) carried += 1;
  }
  assert.equal(carried, 100);
});

test('faults on demand, and what the driver makes of them', async (t) => {
  const rows = [
    // name, before begin, after begin, what the driver answers
    { name: 'unplugged, MISO floating high', before: (v) => v.unplug(), begin: /no transceiver answered: CONFIG wrote 0E, read FF/ },
    { name: 'unplugged, MISO pulled low', before: (v) => v.unplug(0x00), begin: /no transceiver answered: CONFIG wrote 0E, read 00/ },
    { name: 'unplugged after begin: STATUS reads FF', after: (v) => v.unplug(), send: /the transceiver does not answer: STATUS reads FF/, code: 'NoTransceiver' },
    { name: 'plugged back in', before: (v) => { v.unplug(); v.plugIn(); }, send: { acked: true } },
    { name: 'browned out after begin', after: (v) => v.brownOut(), send: /did not end the transmission/ },
    { name: 'IRQ line dead: the send ends at its deadline', after: (v) => { v.irqFault = 'dead'; }, send: { acked: true }, late: true },
    { name: 'IRQ line stuck: no edge, so the same', after: (v) => { v.irqFault = 'stuck'; }, send: { acked: true }, late: true },
    { name: 'the older chip with dynamic payloads: begin activates it', variant: 'older', dynamic: true, send: { acked: true } },
    { name: 'the older chip, with static payloads', variant: 'older', send: { acked: true } },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const a = new VirtualAir();
      const chip = new VirtualRadio(row.variant ? { variant: row.variant } : undefined);
      const peer = new VirtualRadio();
      a.attach(chip);
      a.attach(peer);
      const [radio, receiver] = [Radio.virtual(chip), Radio.virtual(peer)];
      try {
        row.before?.(chip);
        const dynamic = (c) => { c.dynamicPayloads = row.dynamic ?? false; };
        const begun = radio.begin(senderConfig(dynamic));
        if (row.begin) {
          await assert.rejects(begun, { code: 'NoTransceiver', message: row.begin });
          return;
        }
        await begun;
        await receiver.begin(receiverConfig(dynamic));
        receiver.startListening();
        row.after?.(chip);
        const start = chip.time;
        const sent = radio.send(p32(1));
        if (row.send instanceof RegExp) {
          await assert.rejects(sent, { code: row.code ?? 'InvalidArg', message: row.send });
          return;
        }
        assert.equal((await sent).acked, row.send.acked);
        const took = chip.time - start;
        assert.ok(row.late ? took > 10_000 : took < 2_000, `the send took ${took} µs`);
      } finally {
        radio.close();
        receiver.close();
      }
    });
  }
});

test('the host\'s timing: SPI bus time, a seeded wake-up latency', async (t) => {
  // A stream over a lossy link; what went on air, and when, is the run's fingerprint.
  async function run(options) {
    const { air: a, chips, radios: [s, r] } = air(2, options);
    a.seed(5);
    a.lossRate = 0.2;
    await s.begin(senderConfig((c) => { c.dataRate = DataRate.Mbps2; c.setAutoRetries(1, 3); }));
    await r.begin(receiverConfig((c) => { c.dataRate = DataRate.Mbps2; }));
    r.startListening();
    const start = chips[0].time;
    const result = await s.sendMany(Array.from({ length: 200 }, (_, i) => p32(i)));
    const times = chips[0].sent.map((p) => p.time);
    s.close();
    r.close();
    return { result, times, took: chips[0].time - start };
  }
  const none = await run({});
  const linux = await run({ hostLatency: 'linux' });
  const again = await run({ hostLatency: 'linux' });
  const slowBus = await run({ speedHz: 1_000_000 });
  assert.deepEqual(again, linux, 'the same seed gives the same run');
  assert.ok(linux.took > none.took, `a late host streams slower: ${linux.took} µs against ${none.took} µs`);
  assert.ok(slowBus.took > none.took, `a slower SPI clock too: ${slowBus.took} µs`);
  for (const r of [none, linux, slowBus]) assert.equal(r.result.sent, r.result.acked + r.result.lost);

  const refused = [
    [{ hostLatency: 'windows' }, /^hostLatency must be 'none', 'linux' or \{ minUs, medianUs, maxUs \}/],
    [{ hostLatency: { minUs: 500, medianUs: 300, maxUs: 5000 } }, /minUs <= medianUs <= maxUs/],
    [{ speedHz: 0 }, 'speedHz 0 is outside 1 to 10000000'],
    [{ speedHz: 20e6 }, 'speedHz 20000000 is outside 1 to 10000000'],
    [{ seed: -1 }, 'seed -1 is outside 0 to 9007199254740992'],
    [{ latency: 'linux' }, 'unknown option `latency`'],
  ];
  for (const [options, message] of refused) {
    assert.throws(() => Radio.virtual(new VirtualRadio(), options), { code: 'InvalidArg', message }, JSON.stringify(options));
  }
  const chip = new VirtualRadio();
  const first = Radio.virtual(chip);
  assert.throws(() => Radio.virtual(chip), { code: 'InvalidArg', message: 'the VirtualRadio is driven by another Radio: close that one first' });
  first.close();
  Radio.virtual(chip).close();
});

test('a listening virtual radio that nothing can reach any more is collected', async () => {
  const a = new VirtualAir();
  const sender = new VirtualRadio();
  a.attach(sender);
  let ref;
  await (async () => {
    const chip = new VirtualRadio();
    a.attach(chip);
    const radio = Radio.virtual(chip);
    await radio.begin(receiverConfig());
    radio.on('packet', () => {});
    radio.startListening();
    ref = new WeakRef(radio);
  })();
  assert.equal(a.radioCount, 2);
  for (let i = 0; i < 10 && a.radioCount > 1; i += 1) {
    await new Promise(setImmediate);
    gc();
  }
  assert.equal(ref.deref(), undefined, 'the Radio is collected');
  assert.equal(a.radioCount, 1, 'and its chip left the air');
});

// Races that only a late host shows.
test('under a late host, the driver keeps its word', async (t) => {
  await t.test('a stream on a lossy link hands no payload out twice after a MAX_RT', async () => {
    for (const lateUs of [0, 3000]) {
      const { air: a, radios: [s, r] } = air(2, { hostLatency: { minUs: lateUs, medianUs: lateUs, maxUs: lateUs } });
      a.seed(3);
      a.lossRate = 0.1;
      await s.begin(senderConfig((c) => c.setAutoRetries(1, 0)));
      await r.begin(receiverConfig());
      const heard = [];
      r.on('packet', (p) => heard.push(p.payload.readUInt16LE(0)));
      r.startListening();
      const payloads = Array.from({ length: 5000 }, (_, i) => { const p = Buffer.alloc(32); p.writeUInt16LE(i); return p; });
      await s.sendMany(payloads);
      await new Promise(setImmediate);
      s.close();
      r.close();
      assert.equal(heard.length - new Set(heard).size, 0, `duplicates with the host ${lateUs} µs late`);
    }
  });

  await t.test('a packet that lands during the STATUS clear is handed out at once', async () => {
    // Pairs of packets, the second later by a step each time, so that one
    // lands while the listening host (woken 300 µs after the first) clears STATUS.
    const a = new VirtualAir();
    const chip = new VirtualRadio();
    a.attach(chip);
    const radio = Radio.virtual(chip, { hostLatency: { minUs: 300, medianUs: 300, maxUs: 300 } });
    const noAck = (c) => { c.autoAck = 0; c.dataRate = DataRate.Mbps2; };
    await radio.begin(receiverConfig(noAck));
    let got = 0;
    radio.on('packet', () => { got += 1; });
    radio.startListening();
    const sender = scriptChip(a, senderConfig(noAck));
    const late = [];
    for (let gap = 300; gap < 400; gap += 1) {
      for (const wait of [gap - 20, 20_000]) {
        sender.transfer(Buffer.concat([Buffer.from([Command.W_TX_PAYLOAD]), p32(gap & 0xff)]));
        sender.setCE(true);
        sender.advance(20);
        sender.setCE(false);
        sender.advance(wait);
      }
      await new Promise(setImmediate);
      if (got !== 2 * (gap - 299)) late.push(gap);
      got = 2 * (gap - 299);
    }
    radio.close();
    assert.deepEqual(late, [], 'pairs whose second packet waited past the next 20 ms');
  });
});
