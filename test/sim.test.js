'use strict';
// vantri/sim as scripts use it: the beacon example run unchanged against a
// virtual radio and checked as BLE (by an independent decoder and by tshark),
// two radios on one air in every packet format, the on-air bits worked out
// from the documented format, register read-back, and the refusals.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VirtualRadio, VirtualAir, toPcap } = require('../lib/sim');
const { Command, Register, configurationWrites, decodeStatus, payloadWrite, registerImages } = require('../lib/registers');
const { advertisingPdu, channels } = require('../lib/advertising');
const { RadioConfig, bleConfig, CrcLength, DataRate } = require('../lib/index');
const { distinctConfig } = require('./fixtures/radio/helpers');
const { runBeacon } = require('../examples/spi-beacon');

// --- Independent encoders: the documented formats, bit by bit ---------------

// MSB first: [value, width] pairs as a list of bits.
const bitsOf = (...fields) => fields.flatMap(([value, width]) =>
  Array.from({ length: width }, (_, i) => (value >> (width - 1 - i)) & 1));
const bytesOf = (bytes) => bitsOf(...[...bytes].map((b) => [b, 8]));
// A packet's bits as a list, its `bits` read MSB first.
const onAir = (p) => Array.from({ length: p.bitLength }, (_, i) => (p.bits[i >> 3] >> (7 - (i & 7))) & 1);
// The packed form the radio reports: first bit in the MSB of byte 0, zero padded.
const packed = (bits) => {
  const out = Buffer.alloc(Math.ceil(bits.length / 8));
  bits.forEach((b, i) => { out[i >> 3] |= b << (7 - (i & 7)); });
  return { bits: out, bitLength: bits.length };
};

// The transceiver's CRC, bit-serial: x^8 + x^2 + x + 1 from 0xFF, or
// x^16 + x^12 + x^5 + 1 from 0xFFFF.
function crc(bits, width) {
  const poly = width === 16 ? 0x1021 : 0x07;
  const mask = (1 << width) - 1;
  let r = mask;
  for (const b of bits) {
    const feedback = (r >> (width - 1)) ^ b;
    r = (r << 1) & mask;
    if (feedback) r ^= poly;
  }
  return r;
}

// BLE sends every byte least significant bit first.
const bleBits = (bytes) => [...bytes].flatMap((b) => Array.from({ length: 8 }, (_, i) => (b >> i) & 1));
const BLE_ACCESS_ADDRESS = bleBits([0xd6, 0xbe, 0x89, 0x8e]); // 8E89BED6, least significant byte first

// CRC-24 over the PDU as sent (x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1,
// initial 0x555555 with its bit 0 in position 0); sent from position 23 down.
function bleCrc(bits) {
  let r = 0x555555;
  for (const b of bits) {
    const feedback = (r >> 23) ^ b;
    r = (r << 1) & 0xffffff;
    if (feedback) r ^= 0x65b;
  }
  return Array.from({ length: 24 }, (_, i) => (r >> (23 - i)) & 1);
}

// Whitening (x^7 + x^4 + 1): position 0 starts at 1, positions 1 to 6 hold
// the channel index, its MSB in position 1. Its own inverse.
function whiten(bits, index) {
  const lfsr = [1, ...[5, 4, 3, 2, 1, 0].map((k) => (index >> k) & 1)];
  return bits.map((b) => {
    const out = lfsr[6];
    for (let k = 6; k > 0; k--) lfsr[k] = lfsr[k - 1];
    lfsr[0] = out;
    lfsr[4] ^= out;
    return b ^ out;
  });
}

test('the independent CRC is the standard CRC-16 (check value of "123456789")', () => {
  assert.equal(crc(bytesOf(Buffer.from('123456789')), 16), 0x29b1);
});

// --- Helpers ------------------------------------------------------------------

const write = (radio, register, ...bytes) => radio.transfer(Buffer.from([Command.W_REGISTER | register, ...bytes]));
const read = (radio, register, n = 1) => radio.transfer(Buffer.from([Command.R_REGISTER | register, ...Array(n).fill(0xff)])).subarray(1);
const readByte = (radio, register) => read(radio, register)[0];
const status = (radio) => radio.transfer(Buffer.from([Command.NOP]))[0];
const hex = (buf) => Buffer.from(buf).toString('hex');

function configured(cfg, options, air) {
  const radio = new VirtualRadio();
  if (air) air.attach(radio);
  for (const w of configurationWrites(cfg, options)) radio.transfer(w);
  return radio;
}

// Every payload in the RX FIFO, oldest first, as [hex, pipe].
function drain(radio, staticWidth) {
  const out = [];
  while ((readByte(radio, Register.FIFO_STATUS) & 1) === 0) {
    const pipe = decodeStatus(status(radio)).rxPipe;
    const width = staticWidth ?? radio.transfer(Buffer.from([Command.R_RX_PL_WID, 0]))[1];
    out.push([hex(radio.transfer(Buffer.alloc(width + 1, Command.R_RX_PAYLOAD).fill(0, 1)).subarray(1)), pipe]);
  }
  return out;
}

function sendOne(radio, payload, options) {
  radio.transfer(payloadWrite(Buffer.from(payload), options));
  radio.setCE(true);
  radio.advance(10_000);
  radio.setCE(false);
}

// --- The beacon example, unchanged, on a virtual radio --------------------------

const MAC = 'C0:FF:EE:00:00:01';
const beaconPdu = advertisingPdu({ macAddress: MAC, shortName: 'vantri' });

async function beaconRun(rounds) {
  const radio = new VirtualRadio();
  const io = { transfer: (bytes) => radio.transfer(bytes), setChipEnable: (high) => radio.setCE(high) };
  const sleep = async (ms) => radio.advance(ms * 1000);
  const stats = await runBeacon(io, { pdu: beaconPdu, rounds, sleep });
  return { radio, stats };
}

test('the beacon example sends, on each advertising channel in turn, a BLE advertising packet with a correct CRC', async () => {
  const { radio, stats } = await beaconRun(2);
  assert.deepEqual(stats, { frames: 6, sent: 6 }, 'every frame reported sent');
  const sent = radio.sent;
  assert.equal(sent.length, 6, 'one packet per CE pulse, no ACKs or retransmits');
  const pduBits = bleBits(beaconPdu);
  sent.forEach((p, i) => {
    const channel = channels[i % 3];
    const at = `packet ${i}, channel ${channel.index}`;
    assert.equal(p.frequency, channel.frequency, at);
    assert.equal(p.dataRate, DataRate.Mbps1, at);
    const bits = onAir(p);
    assert.equal(bits.length, 32 + pduBits.length + 24, `${at}: access address, PDU and CRC, no control field or transceiver CRC`);
    assert.deepEqual(bits.slice(0, 32), BLE_ACCESS_ADDRESS, `${at}: access address`);
    const plain = whiten(bits.slice(32), channel.index);
    assert.deepEqual(plain.slice(0, pduBits.length), pduBits, `${at}: PDU`);
    assert.deepEqual(plain.slice(pduBits.length), bleCrc(pduBits), `${at}: CRC`);
  });
  assert.ok(sent[1].time > sent[0].time && sent[3].time >= sent[2].time + 100_000, 'the sleeps moved virtual time');
});

const tsharkMissing = spawnSync('tshark', ['--version']).error
  ? 'tshark is not on PATH (Debian package: tshark)' : false;

test('toPcap of what the beacon sent decodes in tshark as ADV_NONCONN_IND with correct CRCs, one per channel', { skip: tsharkMissing }, async (t) => {
  const { radio } = await beaconRun(1);
  // A non-BLE packet too: the file keeps it on its own interface.
  const other = configured(new RadioConfig(), { powerUp: true });
  sendOne(other, [1, 2, 3]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-sim-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'beacon.pcap');
  fs.writeFileSync(file, toPcap([...radio.sent, other.sent[0]]));
  const fields = ['frame.interface_id', 'btle.access_address', 'btle.advertising_header.pdu_type',
    'btle.advertising_address', 'btle.length', 'btle.crc.incorrect', 'btle.crc.indeterminate'];
  const r = spawnSync('tshark', ['-r', file, '-T', 'fields', '-E', 'separator=,', ...fields.flatMap((f) => ['-e', f])],
    { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const rows = r.stdout.trim().split('\n').map((line) => line.split(','));
  const mac = MAC.toLowerCase();
  const adv = ['0', '0x8e89bed6', 0x02, mac, String(beaconPdu.length - 2), '', ''];
  assert.deepEqual(rows.map(([iface, aa, type, ...rest]) => [iface, aa, type === '' ? '' : Number(type), ...rest]), [
    adv, adv, adv,
    ['1', '', '', '', '', '', ''],
  ]);
});

// --- Two radios on one air, one row per format ----------------------------------

const ADDRESS = Buffer.from([0xa1, 0xb2, 0xc3, 0xd4, 0xe5]);

const linkCases = [
  // name, settings for both, then what each side did and what it shows
  {
    name: 'compatible format without CRC',
    both: (c) => { c.autoAck = 0; c.crcLength = CrcLength.Disabled; c.payloadLength = 4; },
    payload: [1, 2, 3, 4],
    expect: { sent: [[0, 40 + 32]], acks: [], received: [['01020304', 1]], txDataSent: true, maxRetries: false, observeTx: 0 },
  },
  {
    name: 'compatible format with an 8-bit CRC',
    both: (c) => { c.autoAck = 0; c.crcLength = CrcLength.Bit8; c.payloadLength = 4; },
    payload: [1, 2, 3, 4],
    expect: { sent: [[0, 40 + 32 + 8]], acks: [], received: [['01020304', 1]], txDataSent: true, maxRetries: false, observeTx: 0 },
  },
  {
    name: 'compatible format: a receiver expecting a CRC does not take a packet without one',
    both: (c) => { c.autoAck = 0; c.crcLength = CrcLength.Disabled; c.payloadLength = 4; },
    receiver: (c) => { c.crcLength = CrcLength.Bit8; },
    payload: [1, 2, 3, 4],
    expect: { sent: [[0, 72]], acks: [], received: [], txDataSent: true, maxRetries: false, observeTx: 0 },
  },
  {
    name: 'enhanced format with auto-ack',
    both: (c) => { c.payloadLength = 4; },
    payload: [1, 2, 3, 4],
    expect: { sent: [[0, 40 + 9 + 32 + 16]], acks: [40 + 9 + 16], received: [['01020304', 1]], txDataSent: true, maxRetries: false, observeTx: 0 },
  },
  {
    name: 'enhanced format with an ack payload',
    both: (c) => { c.ackPayloads = true; },
    beforeSend: (rx) => rx.transfer(Buffer.from([Command.W_ACK_PAYLOAD | 1, 0xac, 0x4b])),
    payload: [9, 8, 7],
    expect: {
      sent: [[0, 40 + 9 + 24 + 16]], acks: [40 + 9 + 16 + 16], received: [['090807', 1]], ackPayloads: [['ac4b', 0]],
      txDataSent: true, maxRetries: false, observeTx: 0,
    },
  },
  {
    name: 'dynamic payloads without auto-ack',
    both: (c) => { c.dynamicPayloads = true; c.autoAck = 0; },
    payload: [0x55, 0xaa, 0x55],
    expect: { sent: [[0, 40 + 9 + 24 + 16]], acks: [], received: [['55aa55', 1]], txDataSent: true, maxRetries: false, observeTx: 0 },
  },
  {
    name: 'lost ACK: the receiver\'s pipe is closed, so MAX_RT after ARC retries, ARD apart',
    both: (c) => { c.payloadLength = 4; c.setAutoRetries(1, 3); },
    receiver: (c) => c.closeRxPipe(1),
    payload: [1, 2, 3, 4],
    expect: {
      // 97 bits and the 8-bit preamble take 105 us at 1 Mbps; ARD (500 us) runs from the end of each.
      sent: [0, 1, 2, 3].map((i) => [i * (105 + 500), 97]), acks: [], received: [],
      txDataSent: false, maxRetries: true, observeTx: 0x13, txFifoEmpty: false,
    },
  },
  {
    name: 'a repeated PID is dropped, and acknowledged again',
    both: (c) => { c.payloadLength = 4; },
    payload: [1, 2, 3, 4],
    afterSend: ({ air, tx }) => { air.inject(tx.sent[0]); air.advance(1000); },
    expect: { sent: [[0, 97]], acks: [65, 65], received: [['01020304', 1]], txDataSent: true, maxRetries: false, observeTx: 0 },
  },
];

test('two radios on one air', async (t) => {
  for (const row of linkCases) {
    await t.test(row.name, () => {
      const settings = (side) => {
        const c = new RadioConfig();
        row.both(c);
        side?.(c);
        return c;
      };
      const air = new VirtualAir();
      const txCfg = settings((c) => {
        c.txAddress = ADDRESS;
        c.setRxAddress(0, ADDRESS); // where the sender takes its ACK
      });
      const rxCfg = settings((c) => {
        c.setRxAddress(1, ADDRESS);
        row.receiver?.(c);
      });
      const tx = configured(txCfg, { powerUp: true }, air);
      const rx = configured(rxCfg, { powerUp: true, primaryRx: true }, air);
      rx.setCE(true);
      row.beforeSend?.(rx);
      sendOne(tx, row.payload);
      row.afterSend?.({ air, tx, rx });
      const t0 = tx.sent[0]?.time ?? 0;
      const s = decodeStatus(status(tx));
      const seen = {
        sent: tx.sent.map((p) => [p.time - t0, p.bitLength]),
        acks: rx.sent.map((p) => p.bitLength),
        received: drain(rx, rxCfg.dynamicPayloads ? undefined : rxCfg.payloadLength),
        txDataSent: s.txDataSent,
        maxRetries: s.maxRetries,
        observeTx: readByte(tx, Register.OBSERVE_TX),
      };
      if ('ackPayloads' in row.expect) seen.ackPayloads = drain(tx);
      if ('txFifoEmpty' in row.expect) seen.txFifoEmpty = (readByte(tx, Register.FIFO_STATUS) & 0x10) !== 0;
      assert.deepEqual(seen, row.expect);
    });
  }
});

// --- Known answers: one packet in each format, from the documented layout -------

const knownAnswers = [
  // name, settings, payload write options, the fields on air (the CRC is added below)
  {
    name: 'compatible format, no CRC, 3-byte address',
    set: (c) => { c.autoAck = 0; c.crcLength = CrcLength.Disabled; c.addressLength = 3; c.payloadLength = 2; c.channel = 40; },
    payload: [0xde, 0xad],
    fields: [[0x03, 8], [0x02, 8], [0x01, 8], [0xde, 8], [0xad, 8]],
    crcWidth: 0, frequency: 2440, dataRate: DataRate.Mbps1,
  },
  {
    name: 'compatible format, 8-bit CRC, 250 kbps',
    set: (c) => { c.autoAck = 0; c.crcLength = CrcLength.Bit8; c.addressLength = 3; c.payloadLength = 1; c.dataRate = DataRate.Kbps250; },
    payload: [0x5a],
    fields: [[0x03, 8], [0x02, 8], [0x01, 8], [0x5a, 8]],
    crcWidth: 8, frequency: 2476, dataRate: DataRate.Kbps250,
  },
  {
    // length 3, PID 0 (the first packet), NO_ACK set: nothing is byte-aligned after it
    name: 'enhanced format, dynamic payload sent with NO_ACK, 16-bit CRC',
    set: (c) => { c.dynamicPayloads = true; c.askNoAck = true; c.addressLength = 4; c.dataRate = DataRate.Mbps2; },
    noAck: true,
    payload: [0xff, 0x00, 0x81],
    fields: [[0x04, 8], [0x03, 8], [0x02, 8], [0x01, 8], [3, 6], [0, 2], [1, 1], [0xff, 8], [0x00, 8], [0x81, 8]],
    crcWidth: 16, frequency: 2476, dataRate: DataRate.Mbps2,
  },
];

test('on-air bits of one packet in each format', async (t) => {
  for (const row of knownAnswers) {
    await t.test(row.name, () => {
      const c = new RadioConfig();
      c.txAddress = Buffer.from([0x01, 0x02, 0x03, 0x04, 0x05]); // least significant byte first
      row.set(c);
      const radio = configured(c, { powerUp: true });
      sendOne(radio, row.payload, { noAck: Boolean(row.noAck) });
      const body = bitsOf(...row.fields);
      const bits = row.crcWidth ? [...body, ...bitsOf([crc(body, row.crcWidth), row.crcWidth])] : body;
      const [p] = radio.sent;
      assert.equal(radio.sent.length, 1);
      assert.deepEqual({ bits: p.bits, bitLength: p.bitLength }, packed(bits));
      assert.deepEqual([p.frequency, p.dataRate], [row.frequency, row.dataRate]);
    });
  }
});

test('PID counts up by one for each new packet and stays on a retransmit', () => {
  const c = new RadioConfig();
  c.setAutoRetries(0, 1);
  const radio = configured(c, { powerUp: true });
  sendOne(radio, [1]); // no ACK alone on the air: sent twice, then MAX_RT
  write(radio, Register.STATUS, 0x70);
  radio.transfer(Buffer.from([Command.FLUSH_TX]));
  sendOne(radio, [2]);
  const pidAt = 40 + 6;
  assert.deepEqual(radio.sent.map((p) => onAir(p).slice(pidAt, pidAt + 2).join('')), ['00', '00', '01', '01']);
});

// --- Registers as the chip gives them -------------------------------------------

test('reset values and reserved bits read as the chip documents them', () => {
  const radio = new VirtualRadio();
  const reset = [
    [Register.CONFIG, '08'], [Register.EN_AA, '3f'], [Register.EN_RXADDR, '03'], [Register.SETUP_AW, '03'],
    [Register.SETUP_RETR, '03'], [Register.RF_CH, '02'], [Register.RF_SETUP, '0e'], [Register.STATUS, '0e'],
    [Register.OBSERVE_TX, '00'], [Register.RPD, '00'], [Register.RX_ADDR_P0, 'e7e7e7e7e7', 5],
    [Register.RX_ADDR_P1, 'c2c2c2c2c2', 5], [Register.RX_ADDR_P2, 'c3'], [Register.RX_ADDR_P5, 'c6'],
    [Register.TX_ADDR, 'e7e7e7e7e7', 5], [Register.RX_PW_P0, '00'], [Register.FIFO_STATUS, '11'],
    [Register.DYNPD, '00'], [Register.FEATURE, '00'],
  ];
  for (const [register, value, n] of reset) assert.equal(hex(read(radio, register, n)), value, `reset ${register}`);

  // register, written, read back: reserved bits read 0, read-only registers ignore writes
  const writes = [
    [Register.CONFIG, 0xff, 0x7f], [Register.EN_AA, 0xff, 0x3f], [Register.EN_RXADDR, 0xff, 0x3f],
    [Register.SETUP_AW, 0xff, 0x03], [Register.RF_CH, 0xff, 0x7f], [Register.RF_SETUP, 0xff, 0xbf],
    [Register.RX_PW_P3, 0xff, 0x3f], [Register.DYNPD, 0xff, 0x3f], [Register.FEATURE, 0xff, 0x07],
    [Register.STATUS, 0xff, 0x0e], [Register.OBSERVE_TX, 0xff, 0x00], [Register.FIFO_STATUS, 0xff, 0x11],
    [0x18, 0xff, 0x00],
  ];
  for (const [register, value, back] of writes) {
    write(radio, register, value);
    assert.equal(readByte(radio, register), back, `register 0x${register.toString(16)} after writing 0x${value.toString(16)}`);
  }
});


const readBackCases = [
  ['new RadioConfig()', () => new RadioConfig(), {}],
  ['bleConfig(), powered up', bleConfig, { powerUp: true }],
  ['everything changed, powered up as a receiver', distinctConfig, { powerUp: true, primaryRx: true }],
  ['ack payloads on', () => { const c = new RadioConfig(); c.ackPayloads = true; return c; }, {}],
  ['a payload length above 32, a 2-byte address', () => {
    const c = new RadioConfig();
    c.payloadLength = 40;
    c.addressLength = 2;
    return c;
  }, { powerUp: true }],
];

test('what configurationWrites writes reads back through R_REGISTER as registerImages gives it', () => {
  for (const [name, make, options] of readBackCases) {
    const cfg = make();
    const radio = configured(cfg, options);
    const images = registerImages(cfg, options);
    const back = Object.fromEntries(Object.entries(images).map(([register, value]) => [register, Buffer.isBuffer(value)
      ? read(radio, Register[register], value.length) : readByte(radio, Register[register])]));
    assert.deepEqual(back, images, name);
  }
});

// --- The chip's time and the unkind air, as scripts see them ---------------------

// Two radios on one air, configured, powered up (1500 us) and the receiver
// listening (130 us later).
function pair(txCfg, rxCfg, air = new VirtualAir()) {
  const tx = configured(txCfg, { powerUp: true }, air);
  const rx = configured(rxCfg, { powerUp: true, primaryRx: true }, air);
  air.advance(1500);
  rx.setCE(true);
  air.advance(130);
  return { air, tx, rx };
}

// A pair on one address without ACKs, one-byte payloads.
function oneBytePair() {
  const cfg = new RadioConfig();
  cfg.autoAck = 0;
  cfg.payloadLength = 1;
  cfg.txAddress = ADDRESS;
  cfg.setRxAddress(1, ADDRESS);
  return pair(cfg, cfg);
}

test('a BLE beacon is heard by a receiver 32 bytes wide with CRC off: its bytes, then noise', async () => {
  const wide = bleConfig();
  wide.payloadLength = 32;
  const air = new VirtualAir();
  air.seed(5);
  const { tx, rx } = pair(bleConfig(), wide, air);
  const io = { transfer: (bytes) => tx.transfer(bytes), setChipEnable: (high) => tx.setCE(high) };
  await runBeacon(io, { pdu: beaconPdu, rounds: 1, sleep: async (ms) => air.advance(ms * 1000) });
  const frame = tx.sent[0].bits.subarray(4); // after the access address
  assert.ok(frame.length < 32);
  const [[bytes, pipe], ...more] = drain(rx, 32);
  assert.deepEqual([pipe, more], [1, []], 'heard once, on pipe 1, on its own channel');
  assert.equal(bytes.slice(0, 2 * frame.length), hex(frame));
  assert.notEqual(bytes.slice(2 * frame.length), '00'.repeat(32 - frame.length), 'noise past the frame, not zeros');
  assert.deepEqual([tx.violations, rx.violations], [[], []]);
});

test('injected packets that overlap collide; seeded loss repeats; sent keeps a bounded history', () => {
  const { air, tx, rx } = oneBytePair();
  tx.transfer(payloadWrite(Buffer.from([7])));
  tx.setCE(true);
  air.advance(1000);
  tx.setCE(false);
  const [packet] = tx.takeSent();
  assert.deepEqual(tx.sent, [], 'takeSent keeps nothing');
  assert.deepEqual(drain(rx, 1), [['07', 1]]);
  const heard = (gap) => {
    air.inject(packet);
    air.advance(gap);
    air.inject(packet);
    air.advance(1000);
    return drain(rx, 1).length;
  };
  // The preamble's 8 bits and the packet's take a microsecond each at 1 Mbps.
  const onAirUs = 8 + packet.bitLength;
  assert.deepEqual([heard(0), heard(onAirUs - 1), heard(onAirUs)], [0, 0, 2]);

  const lossy = (seed) => {
    air.seed(seed);
    air.lossRate = 0.5;
    let n = 0;
    for (let i = 0; i < 200; i++) {
      air.inject(packet);
      air.advance(100);
      n += drain(rx, 1).length;
    }
    air.lossRate = 0;
    return n;
  };
  const first = lossy(42);
  assert.equal(lossy(42), first, 'the same seed loses the same packets');
  assert.ok(first > 60 && first < 140, `about half of 200 arrive: ${first}`);
  assert.throws(() => { air.lossRate = 2; }, { code: 'InvalidArg', message: 'a loss rate must be a number from 0 to 1, not 2.000000' });

  tx.sentCapacity = 2;
  for (let i = 0; i < 3; i++) {
    tx.transfer(payloadWrite(Buffer.from([i])));
    tx.setCE(true);
    air.advance(1000);
    tx.setCE(false);
  }
  assert.equal(tx.sentCapacity, 2);
  assert.deepEqual(tx.sent.map((p) => p.bits[5]), [1, 2], 'the oldest went'); // after the 5-byte address
});

test('sent is one frozen array until what it holds changes', () => {
  const { air, tx } = oneBytePair();
  const send = (byte) => {
    tx.transfer(payloadWrite(Buffer.from([byte])));
    tx.setCE(true);
    air.advance(1000);
    tx.setCE(false);
  };
  send(1);
  const cases = [
    // what happens,                    a new array, payload bytes kept after it
    ['nothing',                         () => {},               false, [1]],
    ['time moves, nothing sent',        () => air.advance(500), false, [1]],
    ['a packet sent',                   () => send(2),          true,  [1, 2]],
    ['sentCapacity = 1',                () => { tx.sentCapacity = 1; }, true, [2]],
    ['a packet sent past the capacity', () => send(3),          true,  [3]],
    ['takeSent',                        () => tx.takeSent(),    true,  []],
    ['clearSent of nothing kept',       () => tx.clearSent(),   false, []],
    ['sentCapacity = 8, nothing to drop', () => { tx.sentCapacity = 8; }, false, []],
  ];
  for (const [name, act, fresh, kept] of cases) {
    const before = tx.sent;
    act();
    const after = tx.sent;
    assert.equal(after !== before, fresh, `${name}: ${fresh ? 'a new array' : 'the same array'}`);
    assert.deepEqual(after.map((p) => p.bits[5]), kept, `${name}: what is kept`); // after the 5-byte address
    assert.ok(Object.isFrozen(after) && after.every(Object.isFrozen), `${name}: frozen, packets too`);
  }
  assert.equal(Object.hasOwn(Object.getPrototypeOf(tx), 'sentVersion'), false, 'no member beyond the documented ones');
});

test('transfer into a buffer of the caller', () => {
  const radio = new VirtualRadio();
  const readAddress = Buffer.from([Command.R_REGISTER | Register.TX_ADDR, 0, 0, 0, 0, 0]);
  const expected = hex(radio.transfer(readAddress));
  const cases = [
    // into,                                   what it holds after
    [Buffer.alloc(6),                          expected],
    [Buffer.alloc(8, 0xaa),                    `${expected}aaaa`],
    [new Uint8Array(6),                        expected],
    [Buffer.from(readAddress),                 expected], // the bytes going in, read before they are overwritten
  ];
  for (const [into, holds] of cases) {
    const given = Buffer.from(into).equals(readAddress) ? into : readAddress;
    assert.equal(radio.transfer(given, into), into, `${into.constructor.name} of ${into.length}: handed back`);
    assert.equal(hex(into), holds, `${into.constructor.name} of ${into.length}: what the chip clocked out`);
  }
  const short = Buffer.alloc(5, 0xaa);
  assert.throws(() => radio.transfer(readAddress, short),
    { code: 'InvalidArg', message: 'the output has room for 5 bytes, but the transaction clocks 6' });
  assert.equal(hex(short), 'aa'.repeat(5), 'a refused transfer writes nothing');
  // Right after CE rises a transaction breaks a timing rule; a refused one is none.
  const broken = radio.violations.length;
  radio.setCE(true);
  assert.throws(() => radio.transfer(readAddress, short), { code: 'InvalidArg' });
  assert.throws(() => radio.transfer(Buffer.alloc(0)), { code: 'InvalidArg' });
  assert.equal(radio.violations.length, broken, 'a refused transfer breaks no rule');
  radio.setCE(false);
  assert.throws(() => radio.transfer(readAddress, [0, 0, 0, 0, 0, 0]), { code: 'InvalidArg', message: 'Failed to get Buffer pointer and length' });
  assert.equal(hex(radio.transfer(readAddress, undefined)), expected, 'undefined: a new Buffer');
});

test('the chip as its documentation has it, where an earlier model differed', async (t) => {
  const noAck = () => {
    const c = new RadioConfig();
    c.autoAck = 0;
    c.txAddress = ADDRESS;
    c.setRxAddress(1, ADDRESS);
    return c;
  };
  const rows = [
    ['RPD: a transmission already on air when listening starts sets it after 40 µs, and a read gives it as it is', () => {
      const air = new VirtualAir();
      const slow = noAck();
      slow.dataRate = DataRate.Kbps250;
      const tx = configured(slow, { powerUp: true }, air);
      const rx = configured(slow, { powerUp: true, primaryRx: true }, air);
      air.advance(1500);
      tx.transfer(payloadWrite(Buffer.alloc(32, 1)));
      tx.setCE(true);
      air.advance(400); // on air from 130 µs, for 1,248 µs
      rx.setCE(true);
      const rpd = () => readByte(rx, Register.RPD);
      const seen = [];
      for (const step of [130 + 30, 20, 2000]) { air.advance(step); seen.push(rpd()); }
      rx.setCE(false);
      seen.push(rpd());
      // 30 µs of listening: not yet; 50 µs: set; the carrier gone: clear; latched as listening ended: clear.
      assert.deepEqual(seen, [0, 1, 0, 0]);
    }],
    ['an ACK payload left in the TX FIFO goes out as a packet once the radio transmits', () => {
      const cfg = new RadioConfig();
      cfg.dynamicPayloads = true;
      cfg.ackPayloads = true;
      const air = new VirtualAir();
      const radio = configured(cfg, { powerUp: true, primaryRx: true }, air);
      radio.transfer(Buffer.from([Command.W_ACK_PAYLOAD | 0, 0xac]));
      write(radio, Register.CONFIG, readByte(radio, Register.CONFIG) & ~1); // PRIM_RX off
      air.advance(1500);
      radio.setCE(true);
      air.advance(1000);
      // Address, control field (length 1), the ACK payload's byte, CRC: nobody acknowledges it, so it is tried again.
      assert.ok(radio.sent.length >= 1);
      const bits = onAir(radio.sent[0]);
      assert.equal(parseInt(bits.slice(40, 46).join(''), 2), 1, 'one payload byte');
      assert.equal(parseInt(bits.slice(49, 57).join(''), 2), 0xac, 'the ACK payload\'s');
    }],
    ['a CE pulse that ends while the chip powers up sends nothing', () => {
      const radio = configured(noAck(), { powerUp: true });
      radio.transfer(payloadWrite(Buffer.from([1])));
      radio.advance(900);
      radio.setCE(true);
      radio.advance(100);
      radio.setCE(false);
      radio.advance(5000);
      assert.deepEqual(radio.sent, []);
      assert.equal(radio.violations.map((v) => v.rule).join(), 'power-up');
    }],
    ['the constant-carrier test jams its channel: a packet sent there is not heard', () => {
      const { air, tx, rx } = pair(noAck(), noAck());
      const jammer = configured(new RadioConfig(), { powerUp: true }, air);
      write(jammer, Register.RF_CH, readByte(tx, Register.RF_CH));
      write(jammer, Register.RF_SETUP, 0x96); // CONT_WAVE, PLL_LOCK
      air.advance(1500);
      jammer.setCE(true);
      sendOne(tx, Buffer.alloc(32, 1));
      assert.equal(tx.sent.length, 1);
      assert.deepEqual(drain(rx, 32), []);
      jammer.setCE(false);
      sendOne(tx, Buffer.alloc(32, 2));
      assert.equal(drain(rx, 32).length, 1, 'heard once the carrier is off');
    }],
  ];
  for (const [name, run] of rows) await t.test(name, run);
});

test('the chip\'s rules broken are recorded as violations, and the chip runs on', () => {
  const radio = new VirtualRadio();
  write(radio, Register.CONFIG, 0x0a); // PWR_UP, EN_CRC
  radio.transfer(payloadWrite(Buffer.from([1])));
  radio.advance(200);
  radio.setCE(true);
  radio.advance(4);
  radio.setCE(false);
  radio.advance(5000);
  assert.deepEqual(radio.violations.map((v) => [v.time, v.rule, v.message]), [
    [200, 'power-up', 'sending 200 \u00b5s after PWR_UP: the chip needs 1500 \u00b5s to power up'],
    [204, 'ce-pulse', 'CE high for 4 \u00b5s: a transmission needs at least 10 \u00b5s'],
  ]);
  assert.deepEqual(radio.sent, [], 'the short pulse sent nothing');
});

test('toPcap writes the same file whichever way its packets come', async () => {
  // The entry writes what the radios report itself; any other view takes the
  // native writer. Both must give the same bytes.
  const { radio } = await beaconRun(1);
  const raw = { time: 2 ** 40 + 3, frequency: 2410, dataRate: DataRate.Kbps250, bits: Buffer.from([0xff, 0xff, 0xff]), bitLength: 19 };
  const shortBle = { ...radio.sent[0], bitLength: 40 }; // the access address and one byte
  const packets = [...radio.sent, raw, shortBle, { ...raw, time: undefined, bits: Buffer.from([1, 2, 3, 4, 5]).subarray(1) }];
  const asView = (p) => ({ ...p, bits: new DataView(p.bits.buffer, p.bits.byteOffset, p.bits.length) });
  const mine = toPcap(packets);
  assert.deepEqual(mine, toPcap(packets.map(asView)));
});

// --- Refusals as scripts see them ------------------------------------------------

test('refusals', () => {
  const radio = new VirtualRadio();
  const air = new VirtualAir();
  const packet = { time: 0, frequency: 2402, dataRate: DataRate.Mbps1, bits: Buffer.alloc(1), bitLength: 8 };
  const invalid = (message) => ({ code: 'InvalidArg', message });
  const cases = [
    // call, error
    [() => VirtualRadio(), invalid("Class constructor `VirtualRadio` cannot be invoked without 'new'")],
    [() => radio.transfer([0xff]), invalid('Failed to get Buffer pointer and length')],
    [() => radio.transfer(Buffer.alloc(0)), invalid('an SPI transaction starts with a command byte, and this one is empty')],
    [() => radio.advance(-1), { code: 'InvalidArg', message: /^microseconds must be a number from 0 to 2\^53/ }],
    [() => radio.advance('1'), { code: 'NumberExpected' }],
    [() => air.attach(new VirtualAir()), invalid('Failed to unwrap exclusive reference of `VirtualRadio` type from napi value')],
    [() => air.inject({ ...packet, bitLength: 9 }), invalid('bitLength 9 is more than the 8 bits given')],
    [() => air.inject({ ...packet, frequency: 2528 }), invalid('frequency 2528 MHz is outside 2400 to 2527 MHz')],
    [() => air.inject({ ...packet, dataRate: 3 }), { code: 'InvalidArg', message: /DataRate/ }],
    [() => toPcap(packet), { code: 'ArrayExpected' }],
    [() => toPcap([{ ...packet, frequency: 65536 }]), invalid('frequency 65536 MHz is out of range')],
    [() => toPcap([{}]), invalid('frequency is missing')],
    [() => toPcap([{ ...packet, bits: undefined }]), invalid('bits is missing')],
    [() => toPcap([{ ...packet, time: 2 ** 64 }]), invalid('microseconds must be a number from 0 to 2^53, not 18446744073709551616')],
    [() => air.inject({ ...packet, time: 1e300 }), { code: 'InvalidArg', message: /^microseconds must be a number from 0 to 2\^53/ }],
    [() => { radio.advance(2 ** 53); radio.advance(1); }, { code: 'InvalidArg', message: /is past 2\^53$/ }],
  ];
  for (const [call, error] of cases) assert.throws(call, error, call.toString());
  assert.equal(status(radio), 0x0e, 'a refused transaction changed nothing');
  assert.equal(readByte(radio, Register.FIFO_STATUS), 0x11, 'the refused ack payload was not queued');
});

test('a command the chip does not have clocks out STATUS and is recorded as a violation', () => {
  const radio = new VirtualRadio();
  radio.advance(3);
  assert.equal(hex(radio.transfer(Buffer.from([0x50, 0x73]))), '0e00');
  assert.equal(hex(radio.transfer(Buffer.from([Command.W_ACK_PAYLOAD | 6, 1]))), '0e00');
  assert.deepEqual(radio.violations, [
    { time: 3, rule: 'command', message: 'command 0x50 is not one of the transceiver\'s commands' },
    { time: 3, rule: 'command', message: 'command 0xAE is not one of the transceiver\'s commands' },
  ]);
  assert.equal(readByte(radio, Register.FIFO_STATUS), 0x11, 'nothing was queued');
  radio.clearViolations();
  assert.deepEqual(radio.violations, []);
});

test('advanceUntilIrq stops when the IRQ pin goes active', () => {
  const radio = new VirtualRadio();
  write(radio, Register.CONFIG, 0x0a); // PWR_UP, EN_CRC
  radio.transfer(payloadWrite(Buffer.from([1])));
  radio.setCE(true);
  const moved = radio.advanceUntilIrq(1e6);
  assert.ok(moved > 0 && moved < 1e6, `moved ${moved}`);
  assert.equal(radio.time, moved);
  assert.ok(radio.irq);
  assert.equal(radio.advanceUntilIrq(10), 0);
  assert.throws(() => radio.advanceUntilIrq(-1), { code: 'InvalidArg' });
});

test('examples/virtual-beacon.js writes beacon.pcap into the folder it is given', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-sim-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const r = spawnSync(process.execPath, [path.join(__dirname, '..', 'examples', 'virtual-beacon.js'), dir], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const file = fs.readFileSync(path.join(dir, 'beacon.pcap'));
  assert.equal(file.readUInt32LE(0), 0x0a0d0d0a, 'a pcapng section header');
  assert.match(r.stdout, /6 frames handed to the radio, 6 reported sent/);
});
