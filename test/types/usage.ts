// Compile-time checks of the declarations: the typed use of every export,
// and `@ts-expect-error` on each misuse the declarations must refuse.
import {
  BatteryService,
  BlePayload,
  bleConfig,
  CrcLength,
  DataRate,
  FifoState,
  PaLevel,
  RadioConfig,
  TemperatureService,
  UrlService,
} from 'vantri';
import vantri = require('vantri');

// Exact-type assertion: fails unless A and B are the same type.
type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
function assertType<T extends true>(): T | void {}

// Enumerations: literal member values, one value type per enumeration.
const levels: readonly PaLevel[] = [PaLevel.Min, PaLevel.Low, PaLevel.High, PaLevel.Max];
const max: 3 = PaLevel.Max;
const rates: readonly DataRate[] = [DataRate.Mbps1, DataRate.Mbps2, DataRate.Kbps250];
const crcs: readonly CrcLength[] = [CrcLength.Disabled, CrcLength.Bit8, CrcLength.Bit16];
const fifo: readonly FifoState[] = [FifoState.Full, FifoState.Empty, FifoState.Occupied];
const asNumbers: number[] = [...levels, ...rates, ...crcs, ...fifo];
const occupied: 2 = FifoState.Occupied;
// @ts-expect-error the members are literal: Low is 1, not 2
const notLow: 2 = PaLevel.Low;
// @ts-expect-error enumeration members are read-only
PaLevel.Max = 0;
// @ts-expect-error no member of that name
DataRate.Mbps3;

// RadioConfig: every member with its type.
const cfg = new RadioConfig();
// @ts-expect-error the constructor takes no arguments
new RadioConfig(1, 2);
const b: boolean[] = [cfg.ackPayloads, cfg.askNoAck, cfg.dynamicPayloads, cfg.lnaEnable, cfg.rxDr, cfg.txDf, cfg.txDs];
cfg.ackPayloads = true;
cfg.askNoAck = false;
cfg.dynamicPayloads = true;
cfg.lnaEnable = false;
cfg.rxDr = true;
cfg.txDf = true;
cfg.txDs = false;
const u8s: number[] = [cfg.addressLength, cfg.autoAck, cfg.autoRetryCount, cfg.autoRetryDelay, cfg.channel, cfg.payloadLength];
cfg.addressLength = 4;
cfg.autoAck = 0x3f;
cfg.channel = 200;
cfg.payloadLength = 32;
cfg.setAutoRetries(5, 15);
cfg.closeRxPipe(1);
const open: boolean = cfg.isRxPipeEnabled(1);
const rx: Buffer = cfg.getRxAddress(1);
cfg.setRxAddress(2, Buffer.from([0xaa]));
const tx: Buffer = cfg.txAddress;
cfg.txAddress = Buffer.from([1, 2, 3, 4, 5, 6, 7]);
// Any ArrayBufferView is read as bytes, as at run time.
cfg.setRxAddress(0, new Uint8Array([1, 2, 3, 4, 5]));
cfg.setRxAddress(1, new DataView(new ArrayBuffer(5)));
cfg.txAddress = new Uint8Array([1, 2, 3, 4, 5]);
cfg.txAddress = new DataView(new ArrayBuffer(5));
cfg.txAddress = new Float64Array(1);
// The getter still gives a Buffer, whatever the setter took.
assertType<Equal<typeof cfg.txAddress, Buffer>>();
assertType<Equal<typeof cfg.paLevel, PaLevel>>();
assertType<Equal<typeof cfg.dataRate, DataRate>>();
assertType<Equal<typeof cfg.crcLength, CrcLength>>();
assertType<Equal<ReturnType<RadioConfig['getRxAddress']>, Buffer>>();
cfg.paLevel = PaLevel.Max;
cfg.paLevel = 3;
cfg.dataRate = DataRate.Kbps250;
cfg.crcLength = CrcLength.Bit8;
function slowAndQuiet(c: RadioConfig): boolean {
  return c.paLevel === PaLevel.Low && c.dataRate === DataRate.Kbps250 && c.crcLength !== 0;
}

// @ts-expect-error 7 is no PaLevel
cfg.paLevel = 7;
// @ts-expect-error a FifoState where a PaLevel is expected
cfg.paLevel = FifoState.Occupied;
// @ts-expect-error a PaLevel where a DataRate is expected, though the numbers overlap
cfg.dataRate = PaLevel.Min;
// @ts-expect-error a string is no DataRate
cfg.dataRate = 'x';
// @ts-expect-error a CrcLength is read back, not a number in general
const crcFromNumber: CrcLength = u8s[0];
// @ts-expect-error getter only
cfg.autoRetryCount = 3;
// @ts-expect-error getter only
cfg.autoRetryDelay = 3;
// @ts-expect-error numbers are not coerced from strings
cfg.channel = '5';
// @ts-expect-error a string address is refused at run time
cfg.setRxAddress(1, 'E7E7E7E7E7');
// @ts-expect-error the address is required
cfg.setRxAddress(1);
// @ts-expect-error the count is required
cfg.setAutoRetries(5);
// @ts-expect-error the pipe number is required
cfg.getRxAddress();
// @ts-expect-error a plain array is not an ArrayBufferView
cfg.txAddress = [1, 2, 3, 4, 5];
// @ts-expect-error an ArrayBuffer is not a view of one
cfg.setRxAddress(1, new ArrayBuffer(5));
// @ts-expect-error txAddress reads a Buffer, not a string
const txText: string = cfg.txAddress;
// @ts-expect-error no such member
cfg.open();

// Subclassing works at run time, and the declarations allow it.
class Named extends RadioConfig {
  readonly label = 'pipe';
}
const named: RadioConfig = new Named();

// bleConfig
const ble: RadioConfig = bleConfig();
assertType<Equal<ReturnType<typeof bleConfig>, RadioConfig>>();
// @ts-expect-error bleConfig returns a RadioConfig, not a Promise
bleConfig().then;

// Services
const battery = new BatteryService();
battery.data = 87;
const level: number = battery.data;
const batteryBytes: Buffer = battery.buffer;
// @ts-expect-error buffer is read-only
battery.buffer = Buffer.alloc(5);
// @ts-expect-error data is a number
battery.data = '87';

const temperature = new TemperatureService();
temperature.data = 21.37;
const degrees: number = temperature.data;
const temperatureBytes: Buffer = temperature.buffer;
// @ts-expect-error buffer is read-only
temperature.buffer = Buffer.alloc(8);
// @ts-expect-error data is a number
temperature.data = '21';

const url = new UrlService();
url.data = 'https://www.example.com/';
url.paLevel = -20;
const href: string = url.data;
const txPowerAtZero: number = url.paLevel;
const urlBytes: Buffer = url.buffer;
// @ts-expect-error data is a string
url.data = 5;
// @ts-expect-error buffer is read-only
url.buffer = Buffer.alloc(1);
// @ts-expect-error UrlService.paLevel is a number in dBm, not a PaLevel
const notAnEnum: PaLevel = url.paLevel;

// BlePayload: not constructible, yet usable as a type and with instanceof.
// @ts-expect-error the constructor is private
new BlePayload();
// @ts-expect-error a private constructor cannot be extended
class Payload extends BlePayload {}
function describe(value: unknown): string {
  if (!(value instanceof BlePayload)) return '';
  const mac: Buffer = value.macAddress;
  const name: string | null = value.shortName;
  const power: number | null = value.txPower;
  const charge: BatteryService | null = value.batteryCharge;
  const heat: TemperatureService | null = value.temperature;
  const link: UrlService | null = value.url;
  // @ts-expect-error shortName may be null
  value.shortName.length;
  // @ts-expect-error the services may be null
  value.url.data;
  // @ts-expect-error fields are read-only
  value.macAddress = Buffer.alloc(6);
  // @ts-expect-error fields are read-only
  value.txPower = 0;
  return `${mac.toString('hex')} ${name ?? ''} ${power ?? ''} ${charge?.data} ${heat?.data} ${link?.data}`;
}

// The module object as CommonJS sees it.
const sameClass: typeof RadioConfig = vantri.RadioConfig;
const sameEnum: typeof PaLevel = vantri.PaLevel;

// The ES module entry: the same exports plus a default export of the module
// object, typed from the same declarations.
type Esm = typeof import('../../lib/index.mjs', { with: { 'resolution-mode': 'import' } });
type Cjs = typeof import('vantri');
assertType<Equal<Exclude<keyof Esm, 'default'>, keyof Cjs>>();
assertType<Equal<Esm['default'], Cjs>>();
assertType<Equal<Esm['RadioConfig'], typeof RadioConfig>>();
assertType<Equal<Esm['PaLevel'], typeof PaLevel>>();
