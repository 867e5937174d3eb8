'use strict';
// vantri doctor: a first try on hardware. Which devices there are, whether
// this user may open them, whether a transceiver answers where the wiring
// says, and when none does, what the registers read back tells.
const fs = require('node:fs');
const os = require('node:os');
const { RadioConfig } = require('../index');
const { Radio, listDevices } = require('../radio');
const { registerImages } = require('../registers');
const { parse, wiring, hex } = require('./common');
const { describe } = require('./radio');
const { VirtualWorld } = require('./virtual');

const command = {
  name: 'doctor',
  synopsis: '[--spi DEVICE] [--ce LINE] [--irq LINE] | --virtual',
  summary: 'Checks a first try on hardware: lists the SPI devices and the GPIO chips with their named lines, says\n' +
    'which of them this user may not open and which group to join, then begins a radio where the wiring\n' +
    'says (default /dev/spidev0.0, CE GPIO25, IRQ GPIO24) and, when no transceiver answers, what the\n' +
    'registers read back means.',
  details: 'With --virtual it begins a radio on the virtual air instead, to show what a working chip reports.',
  options: {},
};

const DEFAULT_WIRING = { spi: '/dev/spidev0.0', ce: 'GPIO25', irq: 'GPIO24' };

const WIRING_TABLE = `Wiring on a Raspberry Pi's 40-pin header (SPI0, chip select 0: /dev/spidev0.0):

  Module pin  Header pin      Pi signal
  VCC         1 or 17         3.3 V (never 5 V)
  GND         6 (or any GND)  GND
  MOSI        19              GPIO10 (SPI0 MOSI)
  MISO        21              GPIO9 (SPI0 MISO)
  SCK         23              GPIO11 (SPI0 SCLK)
  CSN         24              GPIO8 (SPI0 CE0; pin 26, GPIO7, for /dev/spidev0.1)
  CE          22              GPIO25
  IRQ         18              GPIO24

A capacitor of 10 µF or more across VCC and GND at the module keeps the supply from sagging when the
transmitter starts; modules with a power amplifier want a 3.3 V regulator of their own.
`;

// Registers a working chip holds from power-up, before anything is written.
const RESET = { CONFIG: 0x08, EN_AA: 0x3f, EN_RXADDR: 0x03, SETUP_AW: 0x03, SETUP_RETR: 0x03, RF_CH: 0x02 };
// The registers the older chips keep at 0 until ACTIVATE, which begin() sends.
const LOCKED_ON_OLDER = new Set(['FEATURE', 'DYNPD']);

/**
 * What the registers read back after a `begin` that failed say, from the
 * configuration written and the dump read: a kind and the advice. @internal
 * exported for its test
 */
function diagnose(images, registers) {
  const all = Buffer.concat(registers.map((r) => r.bytes));
  if (all.every((b) => b === 0x00)) {
    return { kind: 'silent', text: 'Every register reads 00: nothing answers. The chip has no supply (3.3 V between VCC ' +
      'and GND at the module), or MISO, SCK or CSN is not connected where the table below says, or SPI is on ' +
      'another chip select (--spi).' };
  }
  if (all.every((b) => b === 0xff)) {
    return { kind: 'floating', text: 'Every register reads FF: MISO floats high, so no chip drives it. Check MISO ' +
      '(header pin 21) and CSN (pin 24 for /dev/spidev0.0, 26 for /dev/spidev0.1), and the supply.' };
  }
  const differs = registers.filter(({ name, bytes }) => {
    const want = images[name];
    if (want === undefined) return false;
    const expected = typeof want === 'number' ? Buffer.from([want]) : want;
    return !bytes.subarray(0, expected.length).equals(expected);
  }).map((r) => r.name);
  const byName = new Map(registers.map((r) => [r.name, r.bytes[0]]));
  if (differs.length > 0 && differs.every((n) => LOCKED_ON_OLDER.has(n)) && differs.every((n) => byName.get(n) === 0)) {
    return { kind: 'locked', text: 'Everything reads back as written but FEATURE and DYNPD, which read 00 even after ' +
      'the ACTIVATE command that unlocks them on the older chips of this family: a chip without them. Dynamic ' +
      'payloads, ACK payloads and askNoAck need them; a configuration without those works.', differs };
  }
  if (Object.entries(RESET).every(([name, value]) => byName.get(name) === value)) {
    return { kind: 'unwritten', text: 'The chip answers with its power-up values but keeps nothing written to it: ' +
      'MOSI (header pin 19) is not connected, or the SPI clock is too fast for the wires (try --speed 1000000).',
    differs };
  }
  return { kind: 'different', text: `Something answers, but not as the transceiver does (${differs.join(', ')} read ` +
    'back otherwise): another device on this chip select, a chip of another kind, or a supply that sags (solder ' +
    'the capacitor), or wires too long for the SPI clock (try --speed 1000000).', differs };
}

function groupsOfUser() {
  try {
    const gids = new Set(process.getgroups?.() ?? []);
    const names = fs.readFileSync('/etc/group', 'utf8').split('\n').map((l) => l.split(':'))
      .filter((f) => f.length >= 3 && gids.has(Number(f[2]))).map((f) => f[0]);
    return names;
  } catch {
    return null;
  }
}

// "GPIO0-GPIO27" for three or more names that count up; the rest as they are.
function lineNames(lines) {
  const named = lines.filter((l) => l.name !== '').map((l) => l.name);
  const out = [];
  let i = 0;
  while (i < named.length) {
    const m = /^(.*?)(\d+)$/.exec(named[i]);
    let j = i;
    while (m && j + 1 < named.length && named[j + 1] === `${m[1]}${Number(m[2]) + j + 1 - i}`) j += 1;
    if (j - i >= 2) {
      out.push(`${named[i]}-${named[j]}`);
      i = j + 1;
    } else {
      out.push(named[i]);
      i += 1;
    }
  }
  return out.join(' ');
}

function mark(ok) {
  return ok ? 'ok ' : 'NO ';
}

async function run(argv) {
  const values = parse(command, argv, { options: command.options });
  const say = (text = '') => process.stdout.write(`${text}\n`);
  let failed = false;

  say(`vantri doctor: Node.js ${process.version} on ${os.type()} ${os.release()} (${process.arch})`);
  if (values.virtual) {
    wiring(values, 'doctor');
    const world = new VirtualWorld();
    try {
      const { radio } = world.radio();
      say('\nThe virtual air: a virtual transceiver, no devices needed.');
      await radio.begin();
      say(`  ${mark(true)}begin: the transceiver answers, every register reads back as written`);
    } finally {
      await world.close();
    }
    return 0;
  }
  if (process.platform !== 'linux') {
    say('\nRadio.open runs on Linux only (spidev and the GPIO character device); --virtual runs everywhere.');
    return 1;
  }
  const groups = groupsOfUser();
  if (groups) say(`User ${os.userInfo().username}, in the groups ${groups.join(' ') || '(none)'}`);

  const { spi, gpio } = listDevices();
  say('\nSPI devices');
  if (spi.length === 0) {
    failed = true;
    say('  none in /dev: enable SPI (sudo raspi-config, Interface Options, SPI; or dtparam=spi=on in config.txt,');
    say('  /boot/firmware/config.txt on current Raspberry Pi OS), then reboot');
  }
  for (const d of spi) {
    say(`  ${mark(d.error === null)}${d.path}  bus ${d.bus}, chip select ${d.chipSelect}`);
    if (d.error) say(`     ${d.error.code}: ${d.error.message}`);
  }
  say('\nGPIO chips');
  if (gpio.length === 0) {
    failed = true;
    say('  none in /dev: the GPIO character device needs Linux 5.10 or later');
  }
  for (const c of gpio) {
    say(`  ${mark(c.error === null)}${c.path}${c.label ? `  ${c.label}` : ''}${c.error ? '' : `, ${c.lines.length} lines`}`);
    if (c.error) {
      say(`     ${c.error.code}: ${c.error.message}`);
      continue;
    }
    const names = lineNames(c.lines);
    if (names) say(`     named: ${names}`);
    const held = c.lines.filter((l) => l.used).map((l) => `${l.name || l.offset} (${l.consumer || 'no name given'})`);
    if (held.length) say(`     in use: ${held.join(', ')}`);
  }

  const given = { ...DEFAULT_WIRING };
  for (const name of ['spi', 'ce', 'irq', 'speed']) if (values[name] !== undefined) given[name] = values[name];
  const options = wiring(given, 'doctor');
  say(`\nThe radio on ${describe(options)}`);
  let radio;
  try {
    radio = await Radio.open(options);
  } catch (err) {
    say(`  ${mark(false)}open: ${err.message} (${err.code})`);
    if (err.code === 'ENOENT' && /line/.test(err.message)) {
      say('     give the lines with --ce and --irq: a name from the list above, or chip:offset');
      say(`\n${WIRING_TABLE}`);
    }
    return 1;
  }
  try {
    say(`  ${mark(true)}open: the SPI device and the lines are this process's`);
    // Dynamic payloads on, so that FEATURE and DYNPD are written and read back too.
    const cfg = new RadioConfig();
    cfg.dynamicPayloads = true;
    try {
      await radio.begin(cfg);
      say(`  ${mark(true)}begin: the transceiver answers, every register reads back as written`);
      const flags = ['spi', 'ce', 'irq', 'speed']
        .filter((n) => given[n] !== undefined && (n !== 'spi' || given.spi !== DEFAULT_WIRING.spi))
        .map((n) => `--${n} ${given[n]}`).join(' ');
      say(`\nNext: npx vantri scan ${flags} shows the busy channels; npx vantri beacon ${flags} puts a beacon on air.`);
    } catch (err) {
      if (err.code !== 'NoTransceiver') throw err;
      failed = true;
      say(`  ${mark(false)}begin: ${err.message}`);
      const { registers } = await radio.dumpRegisters();
      const found = diagnose(registerImages(cfg, { powerUp: true }), registers);
      say(`     read back: ${registers.slice(0, 7).map((r) => `${r.name} ${hex(r.bytes)}`).join(', ')}, ...`);
      say(`     ${found.text}`);
      if (found.kind === 'locked') {
        try {
          await radio.begin(new RadioConfig());
          say(`  ${mark(true)}begin without dynamic payloads: the chip answers`);
        } catch (again) {
          say(`  ${mark(false)}begin without dynamic payloads: ${again.message}`);
        }
      }
      say(`\n${WIRING_TABLE}`);
    }
    try {
      await radio.powerDown();
    } catch {}
  } finally {
    radio.close();
  }
  return failed ? 1 : 0;
}

module.exports = { command, run, diagnose, lineNames };
