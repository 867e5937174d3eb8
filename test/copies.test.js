'use strict';
// The same binary loaded from a second path is another copy of the module,
// with classes, state and records of its own. The entries take only this
// copy's objects: another copy's are refused as every accessor refuses a
// record that is not its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('./support/vantri');
const { moduleError } = require('./fixtures/radio/helpers');
const { registerImages, configurationWrites } = require('../lib/registers');
const { VirtualAir, VirtualRadio } = require('../lib/sim');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-copy-'));
const copyFile = path.join(dir, 'vantri.node');
fs.copyFileSync(addonPath, copyFile);
const other = require(copyFile);
const otherSim = other[Symbol.for('vantri.entries')].sim;
// Windows keeps the file of a loaded DLL until the process ends.
test.after(() => process.platform !== 'win32' && fs.rmSync(dir, { recursive: true, force: true }));

const unwrap = (cls) => moduleError('InvalidArg', `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`);

test('the copy is a module of its own', () => {
  assert.notEqual(other.RadioConfig, require('../lib/index').RadioConfig);
  assert.equal(new other.RadioConfig().channel, 76);
});

test("another copy's objects are refused with the unwrap error", () => {
  class OtherSub extends other.RadioConfig {}
  const CASES = [
    // what, call, class named
    ['registerImages(its RadioConfig)', () => registerImages(new other.RadioConfig()), 'RadioConfig'],
    ['registerImages(its bleConfig())', () => registerImages(other.bleConfig(), { powerUp: true }), 'RadioConfig'],
    ['registerImages(a subclass of its RadioConfig)', () => registerImages(new OtherSub()), 'RadioConfig'],
    ['configurationWrites(its RadioConfig)', () => configurationWrites(new other.RadioConfig()), 'RadioConfig'],
    ['VirtualAir#attach(its VirtualRadio)', () => new VirtualAir().attach(new otherSim.VirtualRadio()), 'VirtualRadio'],
    ['its VirtualAir#attach(our VirtualRadio)', () => new otherSim.VirtualAir().attach(new VirtualRadio()), 'VirtualRadio'],
  ];
  for (const [what, call, cls] of CASES) assert.throws(call, unwrap(cls), what);
});
