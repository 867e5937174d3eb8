// Compile-time checks of the vantri/registers declarations.
import { bleConfig, FifoState, RadioConfig } from 'vantri';
import {
  channelWrite,
  Command,
  configFromRegisters,
  configurationWrites,
  decodeStatus,
  fifoState,
  payloadWrite,
  Register,
  registerImages,
} from 'vantri/registers';

const rfCh: 0x05 = Register.RF_CH;
const flush: 0xe1 = Command.FLUSH_TX;
// @ts-expect-error the constants are read-only
Register.CONFIG = 1;
// @ts-expect-error no register of that name
Register.RX_ADDR_P6;

class Named extends RadioConfig {
  name = 'beacon';
}
const images = registerImages(new Named(), { powerUp: true, primaryRx: false });
const aw: number = images.SETUP_AW;
const tx: Buffer = images.TX_ADDR;
// @ts-expect-error a misspelt option
registerImages(bleConfig(), { powerup: true });
// @ts-expect-error a RadioConfig is required
registerImages({ channel: 2 });

const writes: Buffer[] = configurationWrites(bleConfig(), { powerUp: true });
const back: RadioConfig = configFromRegisters(images);
// Bytes read from a chip may come as any view.
configFromRegisters({ ...images, TX_ADDR: new Uint8Array(5), RX_ADDR_P0: new DataView(new ArrayBuffer(5)) });
// @ts-expect-error every register is required
configFromRegisters({ CONFIG: 0 });

const payload: Buffer = payloadWrite(new Uint8Array([0x42, 0x00]), { noAck: true });
const channel: Buffer = channelWrite(80);
const state: FifoState = fifoState(0x11, 'tx');
// @ts-expect-error the FIFO is 'tx' or 'rx'
fifoState(0x11, 'both');
const status = decodeStatus(0x0e);
const pipe: number | null = status.rxPipe;
const flags: boolean[] = [status.rxDataReady, status.txDataSent, status.maxRetries, status.txFull];

export { rfCh, flush, aw, tx, writes, back, payload, channel, state, pipe, flags };
