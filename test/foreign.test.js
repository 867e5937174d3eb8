'use strict';
// Every addon in a process shares one wrap slot per object. Whatever another
// addon put there (a handle that is no pointer, a pointer to one byte, a copy
// of a real record's header), every getter, setter and method of every class
// refuses it with the unwrap error and reads nothing through it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const fixture = path.join(__dirname, 'fixtures', 'foreign', 'receivers.js');
// The records taken off are leaked on purpose: the child opts out of leak
// reports (in a sanitizer run), and nothing else.
const env = { ...process.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };

for (const name of ['RadioConfig', 'BatteryService', 'TemperatureService', 'UrlService', 'BlePayload',
  'VirtualRadio', 'VirtualAir']) {
  test(`${name}: every member refuses a foreign value in the wrap slot`, () => {
    const r = spawnSync(process.execPath, [fixture, name], { env, encoding: 'utf8' });
    assert.equal(r.status, 0, `${r.stderr}${r.signal ? ` (signal ${r.signal})` : ''}`);
    assert.equal(r.stdout, `${name}: refused\n`);
  });
}
