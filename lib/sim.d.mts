// The ES module entry re-exports the CommonJS module's own objects, so its
// types are those of sim.d.ts, not a second copy of them.
import sim from './sim.js';

export type { Packet, PacketInput } from './sim.js';
export { VirtualRadio, VirtualAir, toPcap } from './sim.js';
export default sim;
