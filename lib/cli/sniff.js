'use strict';
// vantri sniff: what is on the air, one line per packet: BLE advertisements,
// or the packets sent to one address on one channel.
const { RadioConfig, DataRate } = require('../index');
const { parse, wholeNumber, UsageError, stopOnSignals, progress, hex, printable } = require('./common');
const { openRadio } = require('./radio');
const { Capture } = require('./capture');
const { LINK } = require('./virtual');

const command = {
  name: 'sniff',
  synopsis: '[--ble [--channel 37|38|39] | --channel N --address HEX] [-w FILE] [--count N] (--virtual | --ce LINE ...)',
  summary: 'What is on the air, decoded one packet a line: BLE advertisements (--ble), or the packets sent to one\n' +
    'address on one channel, until Ctrl-C.',
  details: 'With --ble it listens on the advertising channels in turn, or on the one --channel names, and -w writes\n' +
    'what it hears as a pcapng capture for Wireshark; -w - writes it to standard output, the lines going to\n' +
    'standard error:  vantri sniff --ble --virtual -w - | wireshark -k -i -\n' +
    'Without --ble it hears the packets of one link: the chip does not acknowledge them, and takes them with\n' +
    'dynamic payloads unless --width gives their static width.',
  options: {
    ble: { type: 'boolean', help: 'BLE advertisements' },
    channel: { type: 'string', value: 'N', help: `with --ble 37, 38 or 39; without, 0 to 125 (default ${LINK.channel})` },
    address: { type: 'string', value: 'HEX', help: `the link's address, 3 to 5 bytes, first byte on air first (default ${LINK.address})` },
    rate: { type: 'string', value: 'RATE', help: "the link's data rate: 1M (the default), 2M or 250K" },
    width: { type: 'string', value: 'N', help: 'a static payload width of 1 to 32 bytes (default: dynamic payloads)' },
    write: { type: 'string', short: 'w', value: 'FILE', help: 'with --ble, a pcapng capture of what is heard (- for standard output)' },
    count: { type: 'string', value: 'N', help: 'stop after N packets' },
  },
};

const RATES = { '1M': DataRate.Mbps1, '2M': DataRate.Mbps2, '250K': DataRate.Kbps250 };
const PDU_TYPES = ['ADV_IND', 'ADV_DIRECT_IND', 'ADV_NONCONN_IND', 'SCAN_REQ', 'SCAN_RSP', 'CONNECT_IND', 'ADV_SCAN_IND',
  'ADV_EXT_IND', 'AUX_CONNECT_RSP'];

const mac = (bytes) => hex(bytes).replace(/ /g, ':');

/** One advertisement as a line. @internal exported for its test */
function adLine(ad, channel, seconds) {
  const parts = [`${seconds.toFixed(3).padStart(9)}  ${channel}`, PDU_TYPES[ad.pduType] ?? `PDU ${ad.pduType}`];
  if (ad.macAddress) parts.push(`${mac(ad.macAddress)} ${ad.randomAddress ? 'random' : 'public'}`);
  const name = ad.completeName ?? ad.shortName;
  if (name !== null) parts.push(JSON.stringify(name));
  if (ad.flags !== null) parts.push(`flags ${ad.flags.toString(16).padStart(2, '0')}`);
  if (ad.txPower !== null) parts.push(`tx ${ad.txPower} dBm`);
  if (ad.batteryCharge !== null) parts.push(`battery ${ad.batteryCharge}%`);
  if (ad.temperature !== null) parts.push(`${ad.temperature} °C`);
  if (ad.url !== null) parts.push(ad.url);
  if (ad.manufacturerData) parts.push(`maker ${ad.manufacturerData.companyId.toString(16).padStart(4, '0')}: ${hex(ad.manufacturerData.data)}`);
  return parts.join('  ');
}

function addressOf(text) {
  if (text === undefined) return Buffer.from(LINK.address, 'hex');
  if (!/^(?:[0-9a-f]{2}[:\s]?){3,5}$/i.test(text)) throw new UsageError(`--address ${text}: give 3 to 5 bytes in hex, e.g. E7E7E7E7E7`);
  return Buffer.from(text.replace(/[:\s]/g, ''), 'hex');
}

// Listens to the link without taking part in it: no ACKs from this chip.
function linkConfig({ channel, address, rate, width }) {
  const cfg = new RadioConfig();
  cfg.channel = channel;
  cfg.dataRate = rate;
  cfg.addressLength = address.length;
  cfg.setRxAddress(1, Buffer.from(address).reverse());
  if (width === undefined) cfg.dynamicPayloads = true;
  else cfg.payloadLength = width;
  cfg.autoAck = 0;
  return cfg;
}

async function run(argv) {
  const values = parse(command, argv, { options: command.options });
  const count = wholeNumber(values.count, 'count', { min: 1 }) ?? Infinity;
  const out = values.write === '-' ? process.stderr : process.stdout;
  let channel;
  let link = null;
  if (values.ble) {
    for (const name of ['address', 'rate', 'width']) {
      if (values[name] !== undefined) throw new UsageError(`vantri sniff: --${name} is for a link, not for --ble`);
    }
    channel = wholeNumber(values.channel, 'channel', { min: 37, max: 39 });
  } else {
    if (values.write !== undefined) {
      throw new UsageError('vantri sniff: -w writes BLE captures: add --ble (a link\'s packets are printed only, as the chip ' +
        'hands over their payload without the control field and CRC a capture holds)');
    }
    const rate = values.rate === undefined ? DataRate.Mbps1 : RATES[values.rate.toUpperCase()];
    if (rate === undefined) throw new UsageError(`--rate ${values.rate}: give 1M, 2M or 250K`);
    link = {
      channel: wholeNumber(values.channel, 'channel', { min: 0, max: 125 }) ?? LINK.channel,
      address: addressOf(values.address),
      rate,
      width: wholeNumber(values.width, 'width', { min: 1, max: 32 }),
    };
  }
  const capture = values.write === undefined ? null : new Capture(values.write);
  const traffic = link ? { link: { channel: link.channel, address: link.address.toString('hex') } } : { beacons: true };
  const { radio, world, where, close } = await openRadio(values, 'sniff', traffic);
  const stop = stopOnSignals();
  world?.failed.addEventListener('abort', stop.stop);
  const shown = progress();
  // Seconds since the first packet, on the radio's clock (the virtual air's
  // on the virtual air).
  let first = null;
  const seconds = (time) => {
    first ??= time;
    return (time - first) / 1e6;
  };
  let seen = 0;
  const what = link
    ? `channel ${link.channel}, address ${hex(link.address).replace(/ /g, '')}`
    : `BLE advertisements on ${channel === undefined ? 'channels 37, 38 and 39 in turn' : `channel ${channel}`}`;
  process.stderr.write(`vantri sniff: ${what} (${where}); Ctrl-C stops\n`);
  try {
    if (link) {
      await radio.begin(linkConfig(link));
      radio.startListening();
      for await (const { pipe, payload, time } of radio.packets({ signal: stop.signal })) {
        seen += 1;
        out.write(`${seconds(time).toFixed(3).padStart(9)}  ch ${link.channel}  pipe ${pipe}  ${String(payload.length).padStart(2)} B  ` +
          `${hex(payload)}  |${printable(payload)}|\n`);
        if (seen >= count) break;
      }
    } else {
      const options = channel === undefined ? { signal: stop.signal } : { channel, signal: stop.signal };
      for await (const ad of radio.advertisements(options)) {
        seen += 1;
        out.write(`${adLine(ad, ad.channel, seconds(ad.time))}\n`);
        capture?.advertisement(ad, ad.channel, ad.time);
        if (capture?.broken) break;
        if (seen >= count) break;
        if (capture && values.write !== '-') shown.update(`${seen} heard, ${capture.written} written to ${values.write}`);
      }
    }
  } finally {
    stop.done();
    shown.end();
    capture?.close();
    await close();
  }
  process.stderr.write(`vantri sniff: ${seen} packet${seen === 1 ? '' : 's'}` +
    `${capture ? `, ${capture.written} written to ${values.write === '-' ? 'standard output' : values.write}` : ''}\n`);
  return 0;
}

module.exports = { command, run, adLine };
