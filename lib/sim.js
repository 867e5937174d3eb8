'use strict';
// vantri/sim: a virtual transceiver that speaks the chip's SPI bytes, the air
// between virtual transceivers, and a pcap writer for what they sent.
const load = require('./load');
const { toPcap } = require('./twins/pcap');

const native = load.entry('sim');

// Time that script code moves reaches the hosts of the radios on the air as
// well: vantri/radio, once loaded, hands what its listening radios queued
// meanwhile to their listeners, and resumes the operations it woke.
const kAfterTime = Symbol.for('vantri.sim.afterTime');
const hooks = { afterTime: null };

function tellingHosts(cls, name) {
  const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
  const call = d.value;
  const wrapped = {
    [name](...args) {
      try {
        return Reflect.apply(call, this, args);
      } finally {
        hooks.afterTime?.();
      }
    },
  }[name];
  Object.defineProperty(cls.prototype, name, { ...d, value: wrapped });
}
// `sent` builds its array of packets only when they changed since the last
// read: a read in between gives the same array, frozen, so that no reader
// changes what the next one sees.
const radioProto = native.VirtualRadio.prototype;
const sentVersion = Object.getOwnPropertyDescriptor(radioProto, 'sentVersion').get;
const sentPackets = Object.getOwnPropertyDescriptor(radioProto, 'sent').get;
delete radioProto.sentVersion;
const sentKept = new WeakMap();
const keptSent = {
  get sent() {
    const version = Reflect.apply(sentVersion, this, []);
    const kept = sentKept.get(this);
    if (kept !== undefined && kept.version === version) return kept.packets;
    const packets = Reflect.apply(sentPackets, this, []);
    for (const p of packets) Object.freeze(p);
    sentKept.set(this, { version, packets: Object.freeze(packets) });
    return packets;
  },
};
Object.defineProperty(radioProto, 'sent', {
  ...Object.getOwnPropertyDescriptor(radioProto, 'sent'),
  get: Object.getOwnPropertyDescriptor(keptSent, 'sent').get,
});

// `transfer(bytes)` clocks into a Buffer made here, from the pool: cheaper
// than one the native side makes, and the chip writes every byte of it.
const clock = Object.getOwnPropertyDescriptor(radioProto, 'transfer');
Object.defineProperty(radioProto, 'transfer', {
  ...clock,
  value: {
    transfer(bytes, into) {
      if (into === undefined && ArrayBuffer.isView(bytes)) {
        return Reflect.apply(clock.value, this, [bytes, Buffer.allocUnsafe(bytes.byteLength)]);
      }
      return Reflect.apply(clock.value, this, [bytes, into]);
    },
  }.transfer,
});

for (const name of ['advance', 'advanceUntilIrq']) tellingHosts(native.VirtualRadio, name);
for (const name of ['advance', 'attach']) tellingHosts(native.VirtualAir, name);

module.exports = {
  VirtualRadio: native.VirtualRadio,
  VirtualAir: native.VirtualAir,
  toPcap,
};
Object.defineProperty(module.exports, kAfterTime, {
  set(fn) { hooks.afterTime = fn; },
  enumerable: false,
});
