'use strict';
// scripts/install.js: the prebuild when it loads, a build from source when it
// does not or when asked. PATH has no CMake, so a build that starts fails at
// once with its own message, and nothing is compiled here.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const built = path.join(path.resolve(root, process.env.VANTRI_BUILD_DIR || 'build'), 'vantri.node');
const platform = `${process.platform}-${process.arch}`;
const noCmake = "'cmake' was not found";

function install(t, prebuild, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-install-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'scripts'));
  for (const f of ['install.js', 'build.js']) fs.copyFileSync(path.join(root, 'scripts', f), path.join(dir, 'scripts', f));
  fs.writeFileSync(path.join(dir, 'package.json'), fs.readFileSync(path.join(root, 'package.json')));
  if (prebuild) {
    fs.mkdirSync(path.join(dir, 'prebuilds', platform), { recursive: true });
    const file = path.join(dir, 'prebuilds', platform, 'vantri.node');
    if (prebuild === 'loads') fs.copyFileSync(built, file);
    else fs.writeFileSync(file, 'not an ELF file');
  }
  const childEnv = { ...process.env, PATH: path.join(dir, 'empty'), ...env };
  delete childEnv.VANTRI_BUILD_DIR;
  if (!('npm_config_build_from_source' in env)) delete childEnv.npm_config_build_from_source;
  const r = spawnSync(process.execPath, [path.join(dir, 'scripts', 'install.js')], { cwd: dir, env: childEnv, encoding: 'utf8' });
  return { status: r.status, output: `${r.stdout}${r.stderr}`, built: fs.existsSync(path.join(dir, 'build')) };
}

test('install script: prebuild or source build', async (t) => {
  const cases = [
    // prebuild   env                                            exit  says
    ['loads',     {},                                             0,    [`using the prebuilt binary for ${platform}`]],
    ['loads',     { npm_config_build_from_source: 'true' },       1,    ['building from source, as asked', noCmake]],
    ['loads',     { npm_config_build_from_source: 'false' },      0,    [`using the prebuilt binary for ${platform}`]],
    ['broken',    {},                                             1,    [`the prebuilt binary for ${platform} does not load here`, 'building from source', noCmake]],
    [null,        {},                                             1,    [`no prebuilt binary for ${platform}; building from source`, noCmake]],
  ];
  for (const [prebuild, env, status, says] of cases) {
    await t.test(`${prebuild ?? 'no'} prebuild, ${JSON.stringify(env)}`, (t) => {
      const r = install(t, prebuild, env);
      assert.equal(r.status, status, r.output);
      for (const s of says) assert.ok(r.output.includes(s), `${JSON.stringify(s)} in:\n${r.output}`);
      if (status === 0) assert.ok(!/building from source/.test(r.output), r.output);
    });
  }
});
