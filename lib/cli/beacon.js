'use strict';
// vantri beacon: a BLE beacon made from options, on air until Ctrl-C.
const { BatteryService, TemperatureService, UrlService } = require('../index');
const { advertisingPdu, dataLeft, maxDataLength } = require('../advertising');
const { parse, wholeNumber, number, UsageError, stopOnSignals, pause, progress } = require('./common');
const { openRadio } = require('./radio');
const { adLine } = require('./sniff');

const command = {
  name: 'beacon',
  synopsis: '[--name TEXT] [--url URL] [--battery PERCENT] [--temperature C] [--interval MS] (--virtual | --ce LINE ...)',
  summary: 'A BLE beacon from options: its advertisements on channels 37, 38 and 39 every --interval ms, until\n' +
    'Ctrl-C. What does not fit in one advertisement goes in the next, sent in turn.',
  details: 'On the virtual air a second radio scans channel 37 and says what it hears.',
  options: {
    name: { type: 'string', value: 'TEXT', help: 'the local name a scanner shows (default vantri)' },
    url: { type: 'string', value: 'URL', help: 'an Eddystone-URL, e.g. https://example.com/' },
    battery: { type: 'string', value: 'PERCENT', help: 'battery level, 0 to 100' },
    temperature: { type: 'string', value: 'C', help: 'temperature in degrees Celsius' },
    interval: { type: 'string', value: 'MS', help: 'milliseconds between advertisements (default 100)' },
    mac: { type: 'string', value: 'ADDRESS', help: 'the random static address (default C0:FF:EE:00:00:01)' },
    rounds: { type: 'string', value: 'N', help: 'stop after N advertisements' },
  },
};

/** The PDUs the options describe, as few as hold it all. @internal exported for its test */
function beaconPdus(values) {
  const macAddress = values.mac ?? 'C0:FF:EE:00:00:01';
  const services = [];
  if (values.battery !== undefined) {
    const battery = new BatteryService();
    battery.data = wholeNumber(values.battery, 'battery', { max: 100 });
    services.push(battery);
  }
  if (values.temperature !== undefined) {
    const temperature = new TemperatureService();
    temperature.data = number(values.temperature, 'temperature', { min: -273.15, max: 1000 });
    services.push(temperature);
  }
  let url = null;
  if (values.url !== undefined) {
    url = new UrlService();
    try {
      url.data = values.url;
    } catch (err) {
      throw new UsageError(`--url ${values.url}: ${err.message}`);
    }
  }
  const name = values.name ?? 'vantri';
  // Packed in order, each advertisement holding what fits after the one before.
  const parts = [{ flags: 0x06 }, { completeName: name }, ...services.map((service) => ({ services: [service] }))];
  if (url) parts.push({ services: [url] });
  const fields = [];
  let current = null;
  for (const part of parts) {
    const joined = current && { ...current, ...part, services: [...current.services, ...(part.services ?? [])] };
    if (joined && dataLeft(joined) >= 0) {
      current = joined;
      continue;
    }
    const alone = { macAddress, services: [], ...part };
    if (dataLeft(alone) < 0) {
      const over = -dataLeft(alone);
      const what = part.completeName !== undefined ? `--name: shorten it by ${over} character${over === 1 ? '' : 's'}`
        : `--url ${values.url}: shorten it by ${over} byte${over === 1 ? '' : 's'} as encoded`;
      throw new UsageError(`vantri beacon: ${what}, to fit the ${maxDataLength} bytes of an advertisement`);
    }
    if (current) fields.push(current);
    current = alone;
  }
  fields.push(current);
  try {
    return fields.map((f) => advertisingPdu(f));
  } catch (err) {
    if (err.code === 'InvalidArg') throw new UsageError(`vantri beacon: ${err.message}`);
    throw err;
  }
}

async function run(argv) {
  const values = parse(command, argv, { options: command.options });
  const interval = wholeNumber(values.interval, 'interval', { min: 20, max: 10_000_000 }) ?? 100;
  const rounds = wholeNumber(values.rounds, 'rounds', { min: 1 }) ?? Infinity;
  const pdus = beaconPdus(values);
  const { radio, world, where, close } = await openRadio(values, 'beacon');
  const stop = stopOnSignals();
  world?.failed.addEventListener('abort', stop.stop);
  const shown = progress();
  let heard = 0;
  let listening = null;
  if (world) {
    // A scanner beside the beacon, to show what a phone would see.
    const scanner = world.radio().radio;
    const start = process.hrtime.bigint();
    listening = (async () => {
      for await (const ad of scanner.advertisements({ channel: 37, signal: stop.signal })) {
        if (heard < pdus.length) {
          shown.end();
          process.stdout.write(`heard: ${adLine(ad, 37, Number(process.hrtime.bigint() - start) / 1e9).trim()}\n`);
        }
        heard += 1;
      }
    })();
    await pause(10);
  }
  process.stderr.write(`vantri beacon: ${pdus.length} advertisement${pdus.length > 1 ? 's in turn' : ''} every ${interval} ms ` +
    `(${where}); Ctrl-C stops\n`);
  let frames = 0;
  let sent = 0;
  // One advertising event a call, to count them as they go: each starts
  // interval + advDelay (0 to 10 ms, drawn anew) after the one before, as
  // advertise() spaces its own.
  let next = performance.now();
  try {
    for (; sent < rounds && !stop.signal.aborted; sent += 1) {
      if (sent > 0) {
        next += interval + Math.random() * 10;
        await pause(Math.max(0, next - performance.now()), stop.signal);
        if (stop.signal.aborted) break;
      }
      frames += (await radio.advertise(pdus[sent % pdus.length], { rounds: 1 })).frames;
      shown.update(`beacon: ${sent + 1} advertisements, ${frames} frames sent${world ? `, ${heard} heard on channel 37` : ''}`);
    }
  } finally {
    stop.stop();
    await listening;
    stop.done();
    shown.end(`vantri beacon: ${sent} advertisements, ${frames} frames sent${world ? `, ${heard} heard on channel 37` : ''}`);
    await close();
  }
  return 0;
}

module.exports = { command, run, beaconPdus };
