'use strict';
// The `vantri` command, run as a user runs it: started, its output read, then
// stopped with Ctrl-C where it runs until then. `scan` in a real terminal (a
// tmux server of its own, its screen captured), `sniff -w -` through a pipe
// into tshark, `doctor` over the preloaded spidev and GPIO devices
// (test/preload/sim_devices.cpp).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildDir } = require('./support/addons');
const { Radio } = require('../lib/radio');
const { VirtualRadio } = require('../lib/sim');
const { RadioConfig } = require('../lib/index');
const { registerImages } = require('../lib/registers');
const { diagnose, lineNames } = require('../lib/cli/doctor');
const { beaconPdus } = require('../lib/cli/beacon');
const { parsePdu } = require('../lib/advertising');

const BIN = path.join(__dirname, '..', 'bin', 'vantri.js');
// tmux -V and tshark --version print their version and exit.
const has = (tool, flag) => spawnSync(tool, [flag], { encoding: 'utf8' }).error === undefined;
const vantri = (args, options = {}) => spawnSync(process.execPath, [BIN, ...args], { encoding: 'utf8', timeout: 120_000, ...options });

// Bounded waits, far beyond what a loaded machine needs, that fail naming
// what never came.
async function until(what, check, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what}: not after ${ms / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Starts the command; once `ready(stdout, stderr)` holds, sends it SIGINT as
// Ctrl-C does, and resolves to how it ended. `stdout`, a descriptor, takes
// its standard output in place of the test.
async function interrupted(args, ready, { stdout = 'pipe' } = {}) {
  const child = spawn(process.execPath, [BIN, ...args], { stdio: ['ignore', stdout, 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout?.setEncoding('utf8').on('data', (d) => { out.stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { out.stderr += d; });
  const ended = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal })));
  try {
    await until(`vantri ${args.join(' ')}`, () => ready(out.stdout, out.stderr));
  } catch (err) {
    child.kill('SIGKILL');
    throw new Error(`${err.message}\n${out.stdout}${out.stderr}`);
  }
  child.kill('SIGINT');
  return { ...(await ended), ...out };
}

test('scan draws a live spectrum in a terminal, and gives the terminal back as it was on Ctrl-C',
  { skip: (process.platform === 'win32' || !has('tmux', '-V')) && 'needs tmux' }, async (t) => {
    const tmux = (...args) => spawnSync('tmux', ['-L', `vantri-test-${process.pid}`, '-f', '/dev/null', ...args], { encoding: 'utf8' });
    t.after(() => tmux('kill-server'));
    // The shell survives the Ctrl-C (a handler, not an ignored signal, so
    // node gets it as it is) and says how the command ended.
    // Under an emulator the shell runs node through it, as node's own children do.
    const emulator = process.env.VANTRI_QEMU ? `"${process.env.VANTRI_QEMU}" -L "${process.env.VANTRI_QEMU_LIBRARIES}" ` : '';
    const script = `trap : INT; echo before the scan; ${emulator}"${process.execPath}" "${BIN}" scan --virtual; echo "exit status $?"; sleep 600`;
    const started = tmux('new-session', '-d', '-s', 'scan', '-x', '132', '-y', '30', 'sh', '-c', script);
    assert.equal(started.status, 0, started.stderr);
    const screen = () => tmux('capture-pane', '-p', '-t', 'scan').stdout;
    const state = () => tmux('display-message', '-p', '-t', 'scan', '#{alternate_on} #{cursor_flag}').stdout.trim();

    const drawn = await until('the spectrum', () => {
      const s = screen();
      return /refresh \d+/.test(s) && /█/.test(s) && s;
    });
    const lines = drawn.split('\n');
    assert.match(lines[0], /^vantri scan · the virtual air · refresh \d+, 10 looks of 128 µs a channel · Ctrl-C stops/);
    assert.match(drawn, /^ {5}0 {9}10 {8}20 .* 120$/m, 'a channel axis, one column per channel');
    // The busy link on channel 76: column 5 + 76 of the bottom bar row.
    const bottom = lines.findIndex((l) => l.startsWith('    └')) - 1;
    assert.equal(lines[bottom][5 + 76], '█', 'channel 76 is busy');
    assert.equal(lines[bottom][5 + 0], ' ', 'channel 0 is quiet');
    assert.equal(state(), '1 0', 'drawn on the alternate screen, the cursor hidden');

    tmux('send-keys', '-t', 'scan', 'C-c');
    const after = await until('the end of the scan', () => /exit status \d+/.test(screen()) && screen());
    assert.match(after, /^before the scan\nexit status 0$/m, 'the screen as it was, and a clean exit');
    assert.doesNotMatch(after, /█|vantri scan/);
    assert.equal(state(), '0 1', 'the main screen back, the cursor shown');
  });

test('sniff --ble -w - writes pcapng to a pipe: tshark reads the advertisements sent on the virtual air',
  { skip: (process.platform === 'win32' || !has('tshark', '--version')) && 'needs tshark' }, async (t) => {
    // A pipe as a shell's | makes it (tshark reads no socket): a named one,
    // tshark reading its end, the command writing the other.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-sniff-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const fifo = path.join(dir, 'capture');
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
    const tshark = spawn('sh', ['-c', 'exec tshark -r - -T fields -E separator=, -e btle.advertising_address ' +
      '-e btcommon.eir_ad.entry.device_name -e btle.crc.incorrect < "$0"', fifo], { stdio: ['ignore', 'pipe', 'pipe'] });
    let rows = '';
    let complaints = '';
    tshark.stdout.setEncoding('utf8').on('data', (d) => { rows += d; });
    tshark.stderr.setEncoding('utf8').on('data', (d) => { complaints += d; });
    const read = new Promise((resolve) => tshark.on('close', resolve));
    const pipe = await fs.promises.open(fifo, 'w'); // once tshark's end is open
    const advertisements = (stderr) => stderr.split('\n').filter((l) => /ADV_NONCONN_IND/.test(l));
    const running = interrupted(['sniff', '--ble', '--virtual', '-w', '-'], (_, stderr) => advertisements(stderr).length >= 6,
      { stdout: pipe.fd });
    await pipe.close(); // the command holds the pipe now
    const r = await running;
    assert.equal(r.status, 0, r.stderr);
    assert.equal(await read, 0, complaints);
    const heard = advertisements(r.stderr);
    const seen = rows.trim().split('\n').map((row) => row.split(','));
    // Every advertisement printed is in the capture, in order, with a good CRC.
    assert.equal(seen.length, heard.length);
    const sent = { 'c0:ff:ee:00:00:01': 'sensor', 'c0:ff:ee:00:00:02': 'vantri-demo' };
    seen.forEach(([address, name, crcIncorrect], i) => {
      assert.equal(sent[address], name, `packet ${i}: ${address} ${name}`);
      assert.match(heard[i], new RegExp(`${address.toUpperCase()} random {2}"${name}"`));
      assert.equal(crcIncorrect, '', `packet ${i}: the CRC is good`);
    });
    assert.match(r.stderr, new RegExp(`vantri sniff: ${heard.length} packets, ${heard.length} written to standard output\\n$`));
  });

// The process's own run of the piped-in capture is above; this one stops
// itself, printing each packet of a link and nothing else on stdout.
test('sniff of a link prints its packets one a line, and stops after --count', () => {
  const r = vantri(['sniff', '--virtual', '--count', '3']);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^(?: +\d+\.\d{3} {2}ch 76 {2}pipe 1 {2}1[12] B {2}74 3D [0-9A-F ]+ {2}\|t=\d\d\.\dC n=\d+\|\n){3}$/);
  assert.match(r.stderr, /channel 76, address E7E7E7E7E7 \(the virtual air\)[^]*3 packets\n$/);
});

// Windows has no SIGINT to send a child: kill() ends it at once there.
const noCtrlC = process.platform === 'win32' && 'no SIGINT to send on Windows';

test('beacon advertises until Ctrl-C, splitting what does not fit into advertisements sent in turn', { skip: noCtrlC }, async () => {
  const r = await interrupted(
    ['beacon', '--virtual', '--name', 'kitchen', '--battery', '80', '--temperature', '22.5', '--url', 'https://example.com/', '--interval', '20'],
    (stdout) => (stdout.match(/^heard:/gm) ?? []).length === 3);
  assert.equal(r.status, 0, r.stderr);
  const heard = r.stdout.split('\n').filter(Boolean);
  assert.match(heard[0], /C0:FF:EE:00:00:01 random {2}"kitchen" {2}flags 06 {2}battery 80%$/);
  assert.match(heard[1], /C0:FF:EE:00:00:01 random {2}22\.5 °C$/);
  assert.match(heard[2], /C0:FF:EE:00:00:01 random {2}https:\/\/example\.com\/$/);
  const [, rounds, frames] = /vantri beacon: (\d+) advertisements, (\d+) frames sent, \d+ heard on channel 37\n$/.exec(r.stderr);
  assert.ok(Number(rounds) >= 3);
  assert.equal(Number(frames), 3 * Number(rounds), 'three channels an advertisement');
});

test('beacon packs the options into as few advertisements as hold them, each within 21 bytes of data', () => {
  const cases = [
    // options                                                     the advertisements, as parsePdu reads them
    [{},                                                           [{ completeName: 'vantri', flags: 6 }]],
    [{ name: 'n', battery: '5', temperature: '-4.5' },             [{ completeName: 'n', flags: 6, batteryCharge: 5, temperature: -4.5 }]],
    [{ name: 'kitchen', battery: '80', temperature: '22.5' },      [{ completeName: 'kitchen', flags: 6, batteryCharge: 80 }, { temperature: 22.5 }]],
    [{ url: 'https://example.com/ab' },                            [{ completeName: 'vantri', flags: 6 }, { url: 'https://example.com/ab' }]],
  ];
  for (const [options, expected] of cases) {
    const got = beaconPdus(options).map((pdu) => parsePdu(pdu));
    assert.equal(got.length, expected.length, JSON.stringify(options));
    got.forEach((ad, i) => {
      assert.equal(ad.macAddress.toString('hex'), 'c0ffee000001');
      for (const [key, value] of Object.entries(expected[i])) assert.equal(ad[key], value, `${JSON.stringify(options)}: ${key}`);
    });
  }
});

test('dump prints every register of the chip as read, without configuring it', () => {
  const text = vantri(['dump', '--virtual']);
  assert.equal(text.status, 0, text.stderr);
  const lines = text.stdout.split('\n');
  assert.equal(lines[0], 'Registers of the chip on the virtual air:');
  assert.equal(lines.filter((l) => /^[0-9A-F]{2} [A-Z_0-9]+ /.test(l)).length, 26);
  // Power-up values: nothing was written.
  assert.match(text.stdout, /^00 CONFIG {6}08 {13}MASK_RX_DR=0 .* PWR_UP=0 PRIM_RX=0$/m);
  assert.match(text.stdout, /^0B RX_ADDR_P1 {2}C2 C2 C2 C2 C2$/m);
  const json = vantri(['dump', '--virtual', '--json']);
  const { registers } = JSON.parse(json.stdout);
  assert.deepEqual(registers.find((r) => r.name === 'RF_CH'), { address: 5, name: 'RF_CH', bytes: '02', fields: { RF_CH: 2 } });
});

test('scan --once prints one survey as a table: the busy channels of the virtual air stand out', () => {
  const r = vantri(['scan', '--once', '--virtual', '--passes', '40']);
  assert.equal(r.status, 0, r.stderr);
  const rows = r.stdout.trim().split('\n');
  assert.equal(rows[0], 'channel   MHz  hits  busy');
  assert.equal(rows.length, 1 + 126);
  const busy = new Map(rows.slice(1).map((row) => row.trim().split(/\s+/)).map(([ch, mhz, hits]) => {
    assert.equal(Number(mhz), 2400 + Number(ch));
    return [Number(ch), Number(hits)];
  }));
  assert.ok(busy.get(76) > 20, `channel 76, the busy link: ${busy.get(76)} of 40`);
  for (const quiet of [0, 10, 60, 125]) assert.equal(busy.get(quiet), 0, `channel ${quiet}`);
  assert.match(r.stderr, /scan: pass 40 of 40 over 126 channels \(the virtual air\)\n$/);
});

test('a mistaken command line is refused with status 2 and what to give instead; --help prints the usage', () => {
  const cases = [
    // arguments                                               message
    [['scan'],                                                /^vantri scan: say where the radio is: --virtual, or the wiring: --ce LINE/],
    [['scan', '--virtual', '--ce', 'GPIO25'],                 /^vantri scan: --virtual and --ce exclude each other/],
    [['scan', '--virtual', '--channels', '3-200'],            /^--channels 3-200: give channels 0 to 125/],
    [['scan', '--virtual', '--loud'],                          /^vantri scan: Unknown option '--loud'/],
    [['sniff', '--virtual', '-w', 'x.pcapng'],                /^vantri sniff: -w writes BLE captures: add --ble/],
    [['sniff', '--ble', '--virtual', '--channel', '12'],      /^--channel 12: give a whole number from 37 to 39/],
    [['sniff', '--virtual', '--address', 'E7E7'],             /^--address E7E7: give 3 to 5 bytes in hex/],
    [['beacon', '--virtual', '--name', 'x'.repeat(30)],       /^vantri beacon: --name: shorten it by 11 characters/],
    [['beacon', '--virtual', '--battery', '101'],             /^--battery 101: give a whole number from 0 to 100/],
    [['dump', '--ce', 'gpiochip0:x'],                         /^--ce gpiochip0:x: give a line name \(GPIO25\) or chip:offset/],
    [['blink'],                                               /^vantri: no command "blink"/],
  ];
  for (const [args, message] of cases) {
    const r = vantri(args);
    assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, message, args.join(' '));
    assert.equal(r.stdout, '');
  }
  for (const name of ['scan', 'sniff', 'beacon', 'dump', 'doctor']) {
    const r = vantri([name, '--help']);
    assert.equal(r.status, 0);
    assert.match(r.stdout, new RegExp(`^Usage: vantri ${name} `));
  }
  assert.match(vantri([]).stdout, /^Usage: vantri <command>[^]*\n {2}scan {4}.*\n {2}sniff .*\n {2}beacon .*\n {2}dump .*\n {2}doctor /);
});

test('doctor explains what the registers read back after a failed begin', () => {
  // The registers of a chip that took the configuration, and of one that
  // has just powered up: the fixtures the faults below are made from.
  const cfg = new RadioConfig();
  cfg.dynamicPayloads = true;
  const images = registerImages(cfg, { powerUp: true });
  const dumpOf = async (begin) => {
    const radio = Radio.virtual(new VirtualRadio());
    if (begin) await radio.begin(cfg);
    const { registers } = await radio.dumpRegisters();
    radio.close();
    return registers;
  };
  return Promise.all([dumpOf(true), dumpOf(false)]).then(([good, fresh]) => {
    const change = (registers, f) => registers.map((r) => ({ ...r, bytes: Buffer.from(f(r)) }));
    const cases = [
      ['every byte 00', change(good, (r) => r.bytes.map(() => 0)), 'silent', /nothing answers.*supply/],
      ['every byte FF', change(good, (r) => r.bytes.map(() => 0xff)), 'floating', /MISO floats high/],
      ['FEATURE and DYNPD at 00', change(good, (r) => (/^(FEATURE|DYNPD)$/.test(r.name) ? [0] : r.bytes)), 'locked', /even after the ACTIVATE command/],
      ['power-up values', fresh, 'unwritten', /keeps nothing written to it: MOSI/],
      ['RF_CH otherwise', change(good, (r) => (r.name === 'RF_CH' ? [0x55] : r.bytes)), 'different', /\(RF_CH read back otherwise\)/],
    ];
    for (const [name, registers, kind, text] of cases) {
      const found = diagnose(images, registers);
      assert.equal(found.kind, kind, name);
      assert.match(found.text, text, name);
    }
  });
});

test('doctor names runs of line names by their ends', () => {
  const lines = (...names) => names.map((name, offset) => ({ offset, name, consumer: '', used: false }));
  assert.equal(lineNames(lines('GPIO0', 'GPIO1', 'GPIO2', 'GPIO3', '', 'ID_SDA', 'ID_SCL', 'GPIO7', 'GPIO8')),
    'GPIO0-GPIO3 ID_SDA ID_SCL GPIO7 GPIO8');
});

const library = path.join(buildDir, 'libvantri_sim_devices.so');
test('doctor over the preloaded devices: a working chip, a silent one, a missing device, denied ones, a line in use',
  { skip: process.platform !== 'linux' && 'Linux only' }, async (t) => {
    assert.ok(fs.existsSync(library), `${library} is missing: build with the tests (npm test builds it)`);
    const cases = [
      // faults      status  what it says
      ['',           0, [/^ {2}ok \/dev\/spidev0\.0 {2}bus 0, chip select 0$/m, /^ {2}ok \/dev\/spidev0\.1 {2}bus 0, chip select 1$/m,
        /^ {2}ok \/dev\/gpiochip0 {2}pinctrl-sim, 54 lines\n {5}named: GPIO0-GPIO27$/m,
        /^ {2}ok begin: the transceiver answers, every register reads back as written$/m]],
      ['silent',     1, [/^ {2}ok open: /m, /^ {2}NO begin: no transceiver answered: CONFIG wrote 0E, read 00$/m,
        /Every register reads 00: nothing answers/, /^ {2}CE {10}22 {14}GPIO25$/m]],
      ['spi-missing', 1, [/^SPI devices\n {2}none in \/dev: enable SPI/m, /^ {2}NO open: \/dev\/spidev0\.0 not found: enable SPI.* \(ENOENT\)$/m]],
      ['spi-denied', 1, [/^ {2}NO \/dev\/spidev0\.0 .*\n {5}EACCES: permission denied opening \/dev\/spidev0\.0: .*group spi \(sudo usermod -aG spi \$USER, then log in again\)$/m]],
      ['gpio-denied', 1, [/^ {2}NO \/dev\/gpiochip0\n {5}EACCES: .*group gpio \(sudo usermod -aG gpio/m]],
      ['busy',       1, [/^ {5}in use: GPIO25 \(other-app\), GPIO26 \(other-app\)$/m, /^ {2}NO open: GPIO25 .* in use by other-app.*\(EBUSY\)$/m]],
    ];
    for (const [faults, status, says] of cases) {
      await t.test(faults || 'no fault', () => {
        const env = { ...process.env, VANTRI_SIM_FAULTS: faults, UV_USE_IO_URING: '0' };
        if (process.env.VANTRI_QEMU) env.QEMU_SET_ENV = `LD_PRELOAD=${library}`;
        else env.LD_PRELOAD = [process.env.LD_PRELOAD, library].filter(Boolean).join(':');
        const r = vantri(['doctor'], { env });
        assert.equal(r.status, status, `${r.stdout}${r.stderr}`);
        for (const text of says) assert.match(r.stdout, text);
      });
    }
  });
