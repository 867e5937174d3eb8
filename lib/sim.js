'use strict';
// vantri/sim: a virtual transceiver that speaks the chip's SPI bytes, the air
// between virtual transceivers, and a pcap writer for what they sent.
const load = require('./load');
const { invalidArg } = require('./errors');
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
for (const name of ['advance', 'advanceUntilIrq']) tellingHosts(native.VirtualRadio, name);
for (const name of ['advance', 'attach']) tellingHosts(native.VirtualAir, name);

// Whole numbers the native side keeps in 32 bits are checked here, so that
// none wraps or rounds to another: refused naming the option and its range.
const U32 = 0xFFFFFFFF;
function checkU32(value, name) {
  if (!Number.isInteger(value) || value < 0 || value > U32) {
    throw invalidArg(`${name} ${typeof value === 'number' ? value : typeof value} is outside 0 to ${U32}`);
  }
  return value;
}
{
  const seed = Object.getOwnPropertyDescriptor(native.VirtualAir.prototype, 'seed');
  const call = seed.value;
  Object.defineProperty(native.VirtualAir.prototype, 'seed', {
    ...seed,
    value: { seed(value) { return Reflect.apply(call, this, [checkU32(value, 'seed')]); } }.seed,
  });
  const capacity = Object.getOwnPropertyDescriptor(native.VirtualRadio.prototype, 'sentCapacity');
  const set = capacity.set;
  Object.defineProperty(native.VirtualRadio.prototype, 'sentCapacity', {
    ...capacity,
    set: Object.getOwnPropertyDescriptor({
      set sentCapacity(value) { Reflect.apply(set, this, [checkU32(value, 'sentCapacity')]); },
    }, 'sentCapacity').set,
  });
}

module.exports = {
  VirtualRadio: native.VirtualRadio,
  VirtualAir: native.VirtualAir,
  toPcap,
};
Object.defineProperty(module.exports, kAfterTime, {
  set(fn) { hooks.afterTime = fn; },
  enumerable: false,
});
