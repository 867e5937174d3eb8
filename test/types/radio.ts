// Compile-time checks of the vantri/radio declarations, and the ES module
// entry's names against them.
import { RadioConfig } from 'vantri';
import { VirtualRadio } from 'vantri/sim';
import { Radio, listDevices, type DeviceList, type ReceivedPacket, type RegisterDump, type SendResult, type StreamResult } from 'vantri/radio';
import type * as esm from 'vantri/radio' with { 'resolution-mode': 'import' };
import radioEntry = require('vantri/radio');

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
function assertType<T extends true>(): T | void {}

assertType<Equal<Exclude<keyof typeof esm, 'default'>, keyof typeof radioEntry>>();
assertType<Equal<typeof esm.Radio, typeof Radio>>();

async function use(): Promise<void> {
  // @ts-expect-error made by a factory
  new Radio();
  const real: Radio = await Radio.open({ ce: 'GPIO25', irq: { chip: '/dev/gpiochip0', line: 24 }, speedHz: 4_000_000 });
  real.close();
  // @ts-expect-error CE is required
  await Radio.open({ spi: '/dev/spidev0.1' });
  const radio = Radio.virtual(new VirtualRadio());
  Radio.virtual(new VirtualRadio(), { speedHz: 4_000_000, hostLatency: 'linux', seed: 7 });
  Radio.virtual(new VirtualRadio(), { hostLatency: { minUs: 100, medianUs: 400, maxUs: 3000 } });
  // @ts-expect-error the profiles are named
  Radio.virtual(new VirtualRadio(), { hostLatency: 'windows' });
  await radio.begin(new RadioConfig());
  const sent: SendResult = await radio.send(Buffer.alloc(32), { noAck: false, retransmits: false });
  const acked: boolean = sent.acked;
  const ack: Buffer | null = sent.ackPayload;
  // @ts-expect-error not an option of send
  await radio.send(Buffer.alloc(1), { noack: true });
  const many: StreamResult = await radio.sendMany([Buffer.alloc(32)], { signal: AbortSignal.timeout(10) });
  radio.on('error', (err) => err.code satisfies string);
  await radio.scan({ channels: [1], signal: new AbortController().signal });
  radio.startListening();
  radio.on('packet', (p: ReceivedPacket) => p.payload.length + p.time);
  for await (const p of radio.packets({ signal: AbortSignal.timeout(10) })) p.pipe satisfies number;
  const hits = await radio.scan({ channels: [1, 2], dwell: 128, passes: 2 });
  hits[0].hits satisfies number;
  await radio.advertise(Buffer.alloc(8), { rounds: 2, interval: 100 });
  for await (const ad of radio.advertisements({ channel: 38 })) ad.macAddress satisfies Buffer | null;
  await radio.advertise([Buffer.alloc(8), Buffer.alloc(9)], { interval: 20, seed: 1 });
  for await (const ad of radio.advertisements({ window: 30, duplicateWindow: 1000 })) {
    ad.channel satisfies 37 | 38 | 39;
    ad.time satisfies number;
    ad.problems satisfies string[];
  }
  // @ts-expect-error 36 is no advertising channel
  radio.advertisements({ channel: 36 });
  const cfg: RadioConfig | null = radio.config;
  const dump: RegisterDump = await radio.dumpRegisters();
  dump.registers[0].bytes satisfies Buffer;
  dump.registers[0].fields.PWR_UP satisfies number | boolean;
  dump.text satisfies string;
  radio[Symbol.dispose]() satisfies void;
  await radio[Symbol.asyncDispose]();
  const { spi, gpio }: DeviceList = listDevices();
  spi[0].path satisfies string;
  spi[0].error?.code satisfies string | undefined;
  gpio[0].lines[0].name satisfies string;
  gpio[0].lines[0].offset satisfies number;
  void [acked, ack, many, cfg];
}
void use;
