// Compile-time checks of the vantri/sim declarations, as CommonJS code sees
// them, and the ES module entry's names against them.
import { DataRate } from 'vantri';
import { channelWrite } from 'vantri/registers';
import { toPcap, VirtualAir, VirtualRadio, type Packet, type PacketInput, type Violation } from 'vantri/sim';
import type * as esm from 'vantri/sim' with { 'resolution-mode': 'import' };
import sim = require('vantri/sim');

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
function assertType<T extends true>(): T | void {}

assertType<Equal<Exclude<keyof typeof esm, 'default'>, keyof typeof sim>>();
assertType<Equal<typeof esm.VirtualRadio, typeof VirtualRadio>>();

const radio = new VirtualRadio();
// @ts-expect-error the constructor takes no arguments
new VirtualRadio(1);
// The radio stands in for an SPI transfer and a CE setter.
const transfer: (bytes: Buffer) => Buffer = (bytes) => radio.transfer(bytes);
const setChipEnable: (high: boolean) => void = (high) => radio.setCE(high);
const reply: Buffer = radio.transfer(channelWrite(26));
radio.transfer(new Uint8Array([0xff]));
const into: Uint8Array = radio.transfer(channelWrite(26), new Uint8Array(2));
const intoBuffer: Buffer = radio.transfer(channelWrite(26), Buffer.alloc(2));
// @ts-expect-error a transaction is bytes, not an array of numbers
radio.transfer([0xff]);
radio.advance(1000);
// @ts-expect-error microseconds are a number
radio.advance('1000');
const now: number = radio.time;
const pins: boolean[] = [radio.ce, radio.irq];
// @ts-expect-error read-only
radio.time = 0;

const sent: Packet[] = radio.sent;
const first = sent[0];
const fields: [number, number, DataRate, Buffer, number] = [first.time, first.frequency, first.dataRate, first.bits, first.bitLength];
// @ts-expect-error `sent` is read-only
radio.sent = [];
radio.clearSent();

const air = new VirtualAir();
air.attach(radio);
air.detach(radio);
// @ts-expect-error only a VirtualRadio attaches
air.attach(air);
air.inject(first);
const outside: PacketInput = { frequency: 2402, dataRate: DataRate.Mbps1, bits: new Uint8Array(2), bitLength: 16 };
air.inject(outside);
// @ts-expect-error a packet needs its bits
air.inject({ frequency: 2402, dataRate: DataRate.Mbps1, bitLength: 16 });
// @ts-expect-error the data rate is a DataRate member
air.inject({ ...outside, dataRate: 7 });
air.advance(250);
const counts: number[] = [air.time, air.radioCount];

const moved: number = radio.advanceUntilIrq(5000);
const broken: Violation[] = radio.violations;
const rule: 'command' | 'ce-pulse' | 'power-up' | 'register-write' | 'ack-payload' | 'retransmit-delay' | 'rx-width' |
  'tx-mode' | 'ce-to-csn' | 'max-rt-clear' = broken[0].rule;
const older = new VirtualRadio({ variant: 'older' });
const variant: 'current' | 'older' = older.variant;
// @ts-expect-error the variants are named
new VirtualRadio({ variant: 'newer' });
older.unplug(0x00);
older.unplug();
// @ts-expect-error MISO floats high or is pulled low
older.unplug(0x55);
older.plugIn();
const plugged: boolean = older.plugged;
older.brownOut();
older.irqFault = 'dead';
older.irqFault = null;
// @ts-expect-error the faults are named
older.irqFault = 'loose';
// @ts-expect-error `violations` is read-only
radio.violations = [];
radio.clearViolations();
const drained: Packet[] = radio.takeSent();
radio.sentCapacity = 10;
air.seed(7);
air.lossRate = 0.1;
air.bitErrorRate = 1e-4;
air.setLinkLossRate(radio, radio, 0);
// @ts-expect-error a rate is a number
air.lossRate = '0.1';

const file: Buffer = toPcap([...sent, outside]);
// @ts-expect-error a list of packets
toPcap(first);

export { transfer, setChipEnable, reply, into, intoBuffer, now, pins, fields, counts, file, moved, rule, drained };
