'use strict';
// scripts/build.js: a configure that failed (here: no compiler, no make on
// PATH) leaves CMakeCache.txt behind; the next run must configure again and
// build, not go straight to a build folder that has no build files.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

test('a failed configure does not poison the next build', (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-reconfigure-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const buildDir = path.join(work, 'build');
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  const cmake = spawnSync('sh', ['-c', 'command -v cmake'], { encoding: 'utf8' }).stdout.trim();
  fs.symlinkSync(cmake, path.join(bin, 'cmake'));
  const env = { ...process.env, VANTRI_BUILD_DIR: buildDir };
  const build = (PATH) => spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js')],
    { cwd: root, env: { ...env, PATH }, encoding: 'utf8' });

  const first = build(bin);
  assert.notEqual(first.status, 0, 'configure cannot succeed without a compiler');
  assert.ok(fs.existsSync(path.join(buildDir, 'CMakeCache.txt')), 'the failed configure left its cache');
  assert.ok(!fs.existsSync(path.join(buildDir, 'Makefile')));

  const second = build(process.env.PATH);
  assert.equal(second.status, 0, `${second.stdout}${second.stderr}`);
  assert.match(second.stdout, /was never configured to the end; configuring it again/);
  const load = spawnSync(process.execPath, ['-e', 'console.log(new (require(process.argv[1]).RadioConfig)().channel)',
    path.join(buildDir, 'vantri.node')], { encoding: 'utf8' });
  assert.equal(load.stdout.trim(), '76', load.stderr);
});
