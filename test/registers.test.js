'use strict';
// vantri/registers through the real host: the shapes scripts get, the
// refusals as they see them, the known register images, and configurations
// read back from register bytes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { vantri } = require('./support/vantri');
const { moduleError, snapshot, DEFAULTS, BLE_PROFILE } = require('./fixtures/radio/helpers');
const registers = require('../lib/registers');

const { RadioConfig, bleConfig, CrcLength, DataRate, FifoState, PaLevel } = vantri;
const {
  Register, Command, registerImages, configurationWrites, configFromRegisters, payloadWrite, channelWrite,
  fifoState, decodeStatus,
} = registers;

const hex = (s) => Buffer.from(s.replace(/\s/g, ''), 'hex');
const IMAGE_NAMES = [
  'CONFIG', 'EN_AA', 'EN_RXADDR', 'SETUP_AW', 'SETUP_RETR', 'RF_CH', 'RF_SETUP', 'RX_ADDR_P0', 'RX_ADDR_P1',
  'RX_ADDR_P2', 'RX_ADDR_P3', 'RX_ADDR_P4', 'RX_ADDR_P5', 'TX_ADDR', 'RX_PW_P0', 'RX_PW_P1', 'RX_PW_P2', 'RX_PW_P3',
  'RX_PW_P4', 'RX_PW_P5', 'DYNPD', 'FEATURE',
];

test('Register and Command are frozen name-to-byte tables', () => {
  assert.deepEqual(Register, {
    CONFIG: 0x00, EN_AA: 0x01, EN_RXADDR: 0x02, SETUP_AW: 0x03, SETUP_RETR: 0x04, RF_CH: 0x05, RF_SETUP: 0x06,
    STATUS: 0x07, OBSERVE_TX: 0x08, RPD: 0x09, RX_ADDR_P0: 0x0a, RX_ADDR_P1: 0x0b, RX_ADDR_P2: 0x0c, RX_ADDR_P3: 0x0d,
    RX_ADDR_P4: 0x0e, RX_ADDR_P5: 0x0f, TX_ADDR: 0x10, RX_PW_P0: 0x11, RX_PW_P1: 0x12, RX_PW_P2: 0x13, RX_PW_P3: 0x14,
    RX_PW_P4: 0x15, RX_PW_P5: 0x16, FIFO_STATUS: 0x17, DYNPD: 0x1c, FEATURE: 0x1d,
  });
  assert.deepEqual(Command, {
    R_REGISTER: 0x00, W_REGISTER: 0x20, R_RX_PL_WID: 0x60, R_RX_PAYLOAD: 0x61, W_TX_PAYLOAD: 0xa0, W_ACK_PAYLOAD: 0xa8,
    W_TX_PAYLOAD_NOACK: 0xb0, FLUSH_TX: 0xe1, FLUSH_RX: 0xe2, REUSE_TX_PL: 0xe3, NOP: 0xff,
  });
  for (const table of [Register, Command]) {
    assert.ok(Object.isFrozen(table));
    assert.throws(() => { 'use strict'; table.NOP = 1; }, TypeError);
  }
});

test('known answers: a new RadioConfig and bleConfig() as register images', () => {
  assert.deepEqual(registerImages(new RadioConfig()), {
    CONFIG: 0x0c, EN_AA: 0x3f, EN_RXADDR: 0x02, SETUP_AW: 0x03, SETUP_RETR: 0x5f, RF_CH: 0x4c, RF_SETUP: 0x07,
    RX_ADDR_P0: hex('e7e7e7e7e7'), RX_ADDR_P1: hex('c2c2c2c2c2'),
    RX_ADDR_P2: 0xc3, RX_ADDR_P3: 0xc4, RX_ADDR_P4: 0xc5, RX_ADDR_P5: 0xc6, TX_ADDR: hex('e7e7e7e7e7'),
    RX_PW_P0: 0x20, RX_PW_P1: 0x20, RX_PW_P2: 0x20, RX_PW_P3: 0x20, RX_PW_P4: 0x20, RX_PW_P5: 0x20,
    DYNPD: 0x00, FEATURE: 0x00,
  });
  const ble = registerImages(bleConfig(), { powerUp: true });
  assert.deepEqual(
    { CONFIG: ble.CONFIG, EN_AA: ble.EN_AA, SETUP_AW: ble.SETUP_AW, SETUP_RETR: ble.SETUP_RETR, RF_CH: ble.RF_CH,
      TX_ADDR: ble.TX_ADDR, RX_ADDR_P1: ble.RX_ADDR_P1 },
    { CONFIG: 0x02, EN_AA: 0x00, SETUP_AW: 0x02, SETUP_RETR: 0x00, RF_CH: 0x02,
      TX_ADDR: hex('71917d6b'), RX_ADDR_P1: hex('71917d6b') });
});

test('registerImages: every image register in address order, addresses as Buffers of addressLength bytes', () => {
  for (const length of [2, 3, 4, 5]) {
    const cfg = new RadioConfig();
    cfg.addressLength = length;
    const images = registerImages(cfg);
    assert.deepEqual(Object.keys(images), IMAGE_NAMES);
    for (const name of IMAGE_NAMES) {
      if (['RX_ADDR_P0', 'RX_ADDR_P1', 'TX_ADDR'].includes(name)) {
        assert.ok(Buffer.isBuffer(images[name]), name);
        assert.equal(images[name].length, length, name);
      } else {
        assert.equal(typeof images[name], 'number', name);
      }
    }
    assert.equal(images.SETUP_AW, length - 2, 'the 2-byte width is SETUP_AW 0');
  }
  const OPTIONS = [
    // options                                  CONFIG of a new record
    [undefined, 0x0c],
    [{}, 0x0c],
    [{ powerUp: true }, 0x0e],
    [{ primaryRx: 1 }, 0x0d],
    [{ powerUp: true, primaryRx: true }, 0x0f],
    [{ powerUp: undefined }, 0x0c],
  ];
  for (const [options, config] of OPTIONS) {
    assert.equal(registerImages(new RadioConfig(), options).CONFIG, config, JSON.stringify(options));
  }
});

test('configurationWrites: CONFIG powered down, every other register in address order, then CONFIG as asked', () => {
  const cfg = new RadioConfig();
  cfg.ackPayloads = true;
  cfg.addressLength = 3;
  for (const options of [undefined, { powerUp: true, primaryRx: true }]) {
    const images = registerImages(cfg, options);
    const expected = [Buffer.from([Command.W_REGISTER | Register.CONFIG, images.CONFIG & ~0x02])];
    for (const name of IMAGE_NAMES.slice(1)) {
      expected.push(Buffer.concat([Buffer.from([Command.W_REGISTER | Register[name]]), Buffer.from([images[name]].flat().flatMap((v) => (Buffer.isBuffer(v) ? [...v] : [v])))]));
    }
    expected.push(Buffer.from([Command.W_REGISTER | Register.CONFIG, images.CONFIG]));
    const writes = configurationWrites(cfg, options);
    assert.ok(writes.every(Buffer.isBuffer));
    assert.deepEqual(writes, expected);
  }
});

test('configurationWrites(bleConfig(), { powerUp: true }) are the bytes of the register map', () => {
  // Each row: W_REGISTER | address, then the value the table gives for bleConfig().
  const expected = [
    '20 00', // CONFIG: masks clear (rxDr, txDs, txDf on), CRC off, PWR_UP held clear while set up
    '21 00', // EN_AA: autoAck 0
    '22 02', // EN_RXADDR: pipe 1 only
    '23 02', // SETUP_AW: 4 bytes
    '24 00', // SETUP_RETR: delay 0, count 0
    '25 02', // RF_CH: 2 (2402 MHz)
    '26 07', // RF_SETUP: 1 Mbps, Max, LNA on
    '2a e7e7e7e7', // RX_ADDR_P0
    '2b 71917d6b', // RX_ADDR_P1
    '2c c3', '2d c4', '2e c5', '2f c6', // RX_ADDR_P2 to P5
    '30 71917d6b', // TX_ADDR
    '31 20', '32 20', '33 20', '34 20', '35 20', '36 20', // RX_PW_P0 to P5
    '3c 00', // DYNPD
    '3d 00', // FEATURE
    '20 02', // CONFIG: PWR_UP
  ].map(hex);
  assert.deepEqual(configurationWrites(bleConfig(), { powerUp: true }), expected);
});

test('registerImages and configurationWrites read a RadioConfig through its public members', () => {
  class FixedChannel extends RadioConfig {
    get channel() { return 40; }
  }
  class Beacon extends RadioConfig {
    constructor() {
      super();
      this.addressLength = 3;
    }
  }
  assert.equal(registerImages(new FixedChannel()).RF_CH, 40, "the subclass's own getter counts");
  assert.deepEqual(configurationWrites(new FixedChannel()).find((w) => w[0] === (Command.W_REGISTER | Register.RF_CH)),
    hex('25 28'));
  assert.equal(registerImages(new Beacon()).TX_ADDR.length, 3);
});

test('configFromRegisters: a new RadioConfig whose register images are the ones given', () => {
  class Beacon extends RadioConfig {
    constructor() {
      super();
      this.channel = 80;
      this.crcLength = CrcLength.Bit8;
    }
  }
  const CASES = [
    // name, the configuration, whether the chip holds all of it (pipes 6 and 7, autoAck bits 6-7 and
    // payloadLength above 32 are the model's only)
    ['defaults', () => new RadioConfig(), true],
    ['bleConfig()', () => bleConfig(), true],
    ['a subclass', () => new Beacon(), true],
    ['ack payloads on a few pipes: ackPayloads sets autoAck, which is set after it', () => {
      const c = new RadioConfig();
      c.ackPayloads = true;
      c.autoAck = 0x01;
      return c;
    }, true],
    ['dynamic payloads without ack payloads, and every other setting off its default', () => {
      const c = new RadioConfig();
      c.dynamicPayloads = true;
      c.askNoAck = true;
      c.autoAck = 0x05;
      c.crcLength = CrcLength.Disabled;
      c.dataRate = DataRate.Kbps250;
      c.paLevel = PaLevel.Low;
      c.lnaEnable = false;
      c.rxDr = false;
      c.txDs = false;
      c.setAutoRetries(2, 9);
      c.channel = 125;
      c.payloadLength = 0;
      return c;
    }, true],
    ['3-byte addresses, a closed pipe that has an address, pipe 1 closed', () => {
      const c = new RadioConfig();
      c.addressLength = 3;
      c.setRxAddress(0, hex('0a0b0c'));
      c.setRxAddress(3, hex('33'));
      c.setRxAddress(5, hex('55'));
      c.closeRxPipe(5);
      c.closeRxPipe(1);
      c.txAddress = hex('010203');
      c.dataRate = DataRate.Mbps2;
      return c;
    }, true],
    ['the 2-byte width (SETUP_AW 0)', () => {
      const c = new RadioConfig();
      c.addressLength = 2;
      c.txAddress = hex('abcd');
      return c;
    }, true],
    ['what the chip cannot hold: pipe 6, autoAck bits 6-7, payloadLength 200', () => {
      const c = new RadioConfig();
      c.setRxAddress(6, hex('66'));
      c.autoAck = 0xc1;
      c.payloadLength = 200;
      return c;
    }, false],
  ];
  for (const [name, make, whole] of CASES) {
    const cfg = make();
    const images = registerImages(cfg, { powerUp: true, primaryRx: true });
    const back = configFromRegisters(images);
    assert.equal(Object.getPrototypeOf(back), RadioConfig.prototype, `${name}: the main module's own class`);
    assert.deepEqual(registerImages(back, { powerUp: true, primaryRx: true }), images, name);
    if (whole) assert.deepEqual(snapshot(back), snapshot(cfg), `${name}: every reading`);
  }
  assert.deepEqual(snapshot(configFromRegisters(registerImages(bleConfig()))), BLE_PROFILE);
  // PWR_UP and PRIM_RX are not settings; bytes beyond the width keep the defaults.
  const narrow = { ...registerImages(new RadioConfig()), CONFIG: 0x0f, SETUP_AW: 1, TX_ADDR: hex('010203'),
    RX_ADDR_P0: hex('040506'), RX_ADDR_P1: hex('070809') };
  assert.deepEqual(snapshot(configFromRegisters(narrow)), {
    ...DEFAULTS, addressLength: 3, txAddress: '010203e7e7', rx0: '040506e7e7', rx1: '070809c2c2',
    rx2: 'c30809c2c2', rx3: 'c40809c2c2', rx4: 'c50809c2c2', rx5: 'c60809c2c2', rx6: 'c70809c2c2', rx7: 'c80809c2c2',
  });
  // Register bytes read off a chip may come as any view.
  const views = { ...registerImages(new RadioConfig()), TX_ADDR: new Uint8Array([1, 2, 3, 4, 5]),
    RX_ADDR_P0: new DataView(new Uint8Array([9, 6, 7, 8, 9, 10, 9]).buffer, 1, 5) };
  const fromViews = configFromRegisters(views);
  assert.equal(fromViews.txAddress.toString('hex'), '0102030405');
  assert.equal(fromViews.getRxAddress(0).toString('hex'), '060708090a');
});

test('a refused registerImages or configurationWrites changes nothing, the address scratch included', () => {
  class Sub extends RadioConfig {}
  const CALLS = [
    ['registerImages(cfg, null)', (c) => registerImages(c, null)],
    ['registerImages(cfg, 1)', (c) => registerImages(c, 1)],
    ['configurationWrites(cfg, { powerup: true })', (c) => configurationWrites(c, { powerup: true })],
    ['configurationWrites(cfg, { get powerUp() { throw } })', (c) => configurationWrites(c, { get powerUp() { throw new Error('getter'); } })],
  ];
  for (const [kind, make] of [['RadioConfig', () => new RadioConfig()], ['a subclass', () => new Sub()]]) {
    for (const [what, call] of CALLS) {
      const cfg = make();
      cfg.setRxAddress(3, hex('33'));
      cfg.getRxAddress(3); // the scratch now starts with 33
      const before = snapshot(cfg);
      cfg.getRxAddress(3);
      assert.throws(() => call(cfg), undefined, `${kind}: ${what}`);
      assert.equal(cfg.getRxAddress(8).toString('hex'), '33c2c2c2c2', `${kind}: ${what} left the scratch`);
      assert.deepEqual(snapshot(cfg), before, `${kind}: ${what}`);
    }
  }
});

test('a call made from a getter of another call\'s argument leaves that call\'s result as it was', () => {
  const images = registerImages(bleConfig());
  const nested = () => configFromRegisters(registerImages(new RadioConfig(), { powerUp: true }));
  let inner = null;
  const hostile = { ...images, get RF_CH() { inner = nested(); configurationWrites(new RadioConfig()); return 2; } };
  assert.deepEqual(snapshot(configFromRegisters(hostile)), snapshot(configFromRegisters(images)));
  assert.deepEqual(snapshot(inner), snapshot(new RadioConfig()));
  const options = { get powerUp() { nested(); return true; } };
  assert.deepEqual(registerImages(bleConfig(), options), registerImages(bleConfig(), { powerUp: true }));
  assert.deepEqual(configurationWrites(bleConfig(), options), configurationWrites(bleConfig(), { powerUp: true }));
});

test('refusals as scripts see them', () => {
  const images = (changes) => ({ ...registerImages(new RadioConfig()), ...changes });
  const withoutRfCh = images();
  delete withoutRfCh.RF_CH;
  const CASES = [
    // call                                                        code, message
    [() => registerImages({ channel: 2 }), 'InvalidArg', 'expected a RadioConfig'],
    [() => registerImages(null), 'InvalidArg', 'expected a RadioConfig'],
    [() => configurationWrites(RadioConfig), 'InvalidArg', 'expected a RadioConfig'],
    [() => registerImages(Object.create(RadioConfig.prototype)), 'InvalidArg',
      'Failed to unwrap exclusive reference of `RadioConfig` type from napi value'],
    [() => registerImages(new RadioConfig(), { powerup: true }), 'InvalidArg', 'unknown option `powerup`'],
    [() => configurationWrites(new RadioConfig(), { primaryRX: true }), 'InvalidArg', 'unknown option `primaryRX`'],
    [() => registerImages(new RadioConfig(), 1), 'ObjectExpected', 'Failed to convert napi value of kind `Number` into an object'],
    [() => registerImages(new RadioConfig(), null), 'ObjectExpected', 'Failed to convert napi value of kind `Null` into an object'],

    [() => configFromRegisters(images({ DYNPD: 0x01 })), 'InvalidArg', 'DYNPD 01: neither 00 nor 3F'],
    [() => configFromRegisters(images({ DYNPD: 0x3f })), 'InvalidArg', 'DYNPD 3F: disagrees with EN_DPL clear in FEATURE'],
    [() => configFromRegisters(images({ FEATURE: 0x04 })), 'InvalidArg', /^DYNPD 00/],
    [() => configFromRegisters(images({ SETUP_AW: 4 })), 'InvalidArg', 'SETUP_AW 04: above 3'],
    [() => configFromRegisters(images({ SETUP_AW: 2 })), 'InvalidArg', 'RX_ADDR_P0: 5 bytes, but SETUP_AW says 4'],
    [() => configFromRegisters(images({ TX_ADDR: Buffer.alloc(6) })), 'InvalidArg', 'TX_ADDR: 6 bytes, but SETUP_AW says 5'],
    [() => configFromRegisters(images({ EN_AA: 0x40 })), 'InvalidArg', 'EN_AA 40: reserved bits 7-6 set'],
    [() => configFromRegisters(images({ RF_CH: 126 })), 'InvalidArg', 'RF_CH 7E: above 125'],
    [() => configFromRegisters(images({ RX_PW_P3: 0x21 })), 'InvalidArg', 'RX_PW_P3 21: above 32'],
    [() => configFromRegisters(withoutRfCh), 'InvalidArg', 'RF_CH is missing'],
    [() => configFromRegisters(images({ RF_CH: 256 })), 'GenericFailure', 'Failed to convert u32 to u8'],
    [() => configFromRegisters(images({ RF_CH: '2' })), 'NumberExpected',
      'Failed to convert napi value of kind `String` into an unsigned 8-bit integer'],
    [() => configFromRegisters(images({ TX_ADDR: [1, 2, 3, 4, 5] })), 'InvalidArg', 'Failed to get Buffer pointer and length'],
    [() => configFromRegisters(undefined), 'ObjectExpected', 'Failed to convert napi value of kind `Undefined` into an object'],

    [() => payloadWrite(Buffer.alloc(0)), 'InvalidArg', 'frame of 0 bytes: a payload is 1 to 32 bytes'],
    [() => payloadWrite(Buffer.alloc(33)), 'InvalidArg', 'frame of 33 bytes: a payload is 1 to 32 bytes'],
    [() => payloadWrite(Buffer.alloc(1), { noack: true }), 'InvalidArg', 'unknown option `noack`'],
    [() => payloadWrite('ab'), 'InvalidArg', 'Failed to create reference from Buffer'],
    [() => channelWrite(256), 'GenericFailure', 'Failed to convert u32 to u8'],
    [() => channelWrite(), 'NumberExpected', 'Failed to convert napi value of kind `Undefined` into an unsigned 8-bit integer'],
    [() => fifoState(0x11, 'both'), 'InvalidArg', "the FIFO is 'tx' or 'rx'"],
    [() => fifoState(0x11), 'StringExpected', 'Failed to convert JavaScript value `Undefined` into a string'],
    [() => decodeStatus(-1), 'GenericFailure', 'Failed to convert u32 to u8'],
  ];
  for (const [call, code, message] of CASES) assert.throws(call, moduleError(code, message), String(call));
});

test('payloadWrite and channelWrite', () => {
  const CASES = [
    // call                                                   bytes
    [() => payloadWrite(hex('42')), 'a042'],
    [() => payloadWrite(hex('42'), { noAck: true }), 'b042'],
    [() => payloadWrite(hex('42'), { noAck: false }), 'a042'],
    [() => payloadWrite(new Uint8Array([9, 1, 2, 9]).subarray(1, 3)), 'a00102'],
    [() => payloadWrite(Buffer.alloc(32, 0xab)), `a0${'ab'.repeat(32)}`],
    [() => channelWrite(0), '2500'],
    [() => channelWrite(80), '2550'],
    [() => channelWrite(125), '257d'],
    [() => channelWrite(126), '257d'],
    [() => channelWrite(255), '257d'],
  ];
  for (const [call, bytes] of CASES) {
    const out = call();
    assert.ok(Buffer.isBuffer(out));
    assert.equal(out.toString('hex'), bytes, String(call));
  }
});

test('fifoState and decodeStatus', () => {
  const FIFO = [
    // FIFO_STATUS   tx                   rx
    [0x11, FifoState.Empty, FifoState.Empty], // a FIFO_STATUS after reset
    [0x00, FifoState.Occupied, FifoState.Occupied],
    [0x20, FifoState.Full, FifoState.Occupied],
    [0x12, FifoState.Empty, FifoState.Full],
    [0xff, FifoState.Full, FifoState.Full], // a floating bus
  ];
  for (const [byte, tx, rx] of FIFO) {
    assert.equal(fifoState(byte, 'tx'), tx, `tx of ${byte.toString(16)}`);
    assert.equal(fifoState(byte, 'rx'), rx, `rx of ${byte.toString(16)}`);
  }
  const none = { rxDataReady: false, txDataSent: false, maxRetries: false, rxPipe: null, txFull: false };
  const STATUS = [
    // STATUS   decoded
    [0x0e, none], // after reset: RX FIFO empty
    [0x0c, none], // RX_P_NO 6 is unused
    [0x00, { ...none, rxPipe: 0 }],
    [0x4a, { ...none, rxDataReady: true, rxPipe: 5 }],
    [0x2f, { ...none, txDataSent: true, txFull: true }],
    [0x13, { ...none, maxRetries: true, rxPipe: 1, txFull: true }],
  ];
  for (const [byte, decoded] of STATUS) assert.deepEqual(decodeStatus(byte), decoded, `STATUS ${byte.toString(16)}`);
});

test('the ES module entry has the CommonJS entry\'s objects', async () => {
  const esm = await import('../lib/registers.mjs');
  assert.equal(esm.default, registers);
  for (const name of Object.keys(registers)) assert.equal(esm[name], registers[name], name);
});

test('examples/spi-beacon.js: configures the chip, then sends on each advertising channel in turn', async () => {
  const { runBeacon } = require('../examples/spi-beacon.js');
  const { advertisingPdu, channels, radioFrame } = require('../lib/advertising');
  const pdu = advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01', shortName: 'vt' });
  const log = [];
  const io = {
    transfer: (bytes) => {
      log.push(Buffer.from(bytes).toString('hex'));
      return Buffer.from([0x2e]); // STATUS: TX_DS set, RX FIFO empty
    },
    setChipEnable: (high) => { log.push(high ? 'CE high' : 'CE low'); },
  };
  const sleeps = [];
  const stats = await runBeacon(io, { pdu, rounds: 2, sleep: async (ms) => { sleeps.push(ms); } });
  const setup = ['CE low', ...configurationWrites(bleConfig(), { powerUp: true }).map((b) => b.toString('hex')), 'e1', '2770'];
  const hop = (ch) => [channelWrite(ch.radioChannel).toString('hex'),
    payloadWrite(radioFrame(pdu, ch.index)).toString('hex'), 'CE high', 'CE low', 'e1', '2770'];
  const round = channels.flatMap(hop);
  assert.deepEqual(log, [...setup, ...round, ...round]);
  assert.deepEqual(stats, { frames: 6, sent: 6 });
  assert.ok(sleeps.length > 0, 'the pacing goes through the injected sleep');
});
