// The ES module entry of vantri/advertising: the same declarations, named and
// as the default export.
import advertising, { channels, radioFrame, type Advertisement } from 'vantri/advertising';
import * as esm from 'vantri/advertising';
import type * as cjs from 'vantri/advertising' with { 'resolution-mode': 'require' };

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
function assertType<T extends true>(): T | void {}

assertType<Equal<Exclude<keyof typeof esm, 'default'>, Exclude<keyof typeof cjs, 'default'>>>();
assertType<Equal<typeof advertising.parsePdu, typeof cjs.parsePdu>>();
assertType<Equal<typeof radioFrame, typeof cjs.radioFrame>>();
assertType<Equal<Advertisement, cjs.Advertisement>>();
const frame: Buffer = advertising.radioFrame(advertising.advertisingPdu({ macAddress: 'C0:FF:EE:00:00:01' }), channels[0].index);
