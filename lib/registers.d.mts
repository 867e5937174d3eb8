// The ES module entry re-exports the CommonJS module's own objects, so its
// types are those of registers.d.ts, not a second copy of them.
import registers from './registers.js';

export type { RegisterImages, RegisterOptions, Status } from './registers.js';
export {
  Register,
  Command,
  registerImages,
  configurationWrites,
  configFromRegisters,
  payloadWrite,
  channelWrite,
  fifoState,
  decodeStatus,
} from './registers.js';
export default registers;
