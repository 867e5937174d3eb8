'use strict';
// lib/load.js: which binary each entry gets, and what a user reads when
// there is none. Each case is a package folder of its own, loaded in a child.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const built = path.join(path.resolve(root, process.env.VANTRI_BUILD_DIR || 'build'), 'vantri.node');
const platform = `${process.platform}-${process.arch}`;

function makePackage(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-load-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'lib'));
  fs.copyFileSync(path.join(root, 'lib', 'load.js'), path.join(dir, 'lib', 'load.js'));
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    if (content === 'addon') fs.copyFileSync(built, path.join(dir, rel));
    else fs.writeFileSync(path.join(dir, rel), content);
  }
  return dir;
}

function loadIn(dir, env = {}) {
  const childEnv = { ...process.env, ...env };
  if (!('VANTRI_BUILD_DIR' in env)) delete childEnv.VANTRI_BUILD_DIR;
  const r = spawnSync(process.execPath, ['-e', `
    const load = require('./lib/load.js');
    try {
      const m = load('vantri');
      console.log(JSON.stringify({ file: require('path').relative('.', load.resolve('vantri')), works: new m.RadioConfig().channel }));
    } catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })); }`], { cwd: dir, env: childEnv, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('the loader takes a build from source over the prebuild of the platform', async (t) => {
  const prebuilt = `prebuilds/${platform}/vantri.node`;
  const cases = [
    // files in the package                                        env                              loaded
    [{ 'build/vantri.node': 'addon', [prebuilt]: 'addon' },          {},                              'build/vantri.node'],
    [{ [prebuilt]: 'addon' },                                       {},                              prebuilt],
    [{ 'build/vantri.node': 'addon' },                              {},                              'build/vantri.node'],
    [{ 'other/vantri.node': 'addon', 'build/vantri.node': 'addon' }, { VANTRI_BUILD_DIR: 'other' },   'other/vantri.node'],
    [{ [prebuilt]: 'addon' },                                       { VANTRI_BUILD_DIR: 'missing' }, prebuilt],
  ];
  for (const [files, env, loaded] of cases) {
    await t.test(`${Object.keys(files).join(' + ')} ${JSON.stringify(env)}`, (t) => {
      assert.deepEqual(loadIn(makePackage(t, files), env), { file: loaded, works: 76 });
    });
  }
});

test('a missing binary names both ways out', (t) => {
  const { code, message } = loadIn(makePackage(t, { [`prebuilds/other-arch/vantri.node`]: 'addon' }));
  assert.equal(code, 'MODULE_NOT_FOUND');
  for (const part of ['vantri.node is missing', path.join('build', 'vantri.node'), `prebuilt binary for ${platform}`,
    '`npm rebuild vantri --build-from-source`', '`npm install vantri --build-from-source`', 'CMake', '(other-arch)']) {
    assert.ok(message.includes(part), `${JSON.stringify(part)} in: ${message}`);
  }
});

test('a prebuild that does not load says how to build from source', (t) => {
  const { message } = loadIn(makePackage(t, { [`prebuilds/${platform}/vantri.node`]: 'not an ELF file' }));
  assert.match(message, new RegExp(`prebuilt binary for ${platform} did not load; build from source with \`npm rebuild vantri --build-from-source\``));
});
