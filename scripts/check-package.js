#!/usr/bin/env node
// Checks the tarball as a new user meets it: `npm pack`, the file list, then
// `npm install --build-from-source ./vantri-x.y.z.tgz` into an empty project
// (a build from the shipped sources, prebuilds or not) and loading it with
// both require and import. The prebuilds' own path: scripts/test-prebuilds.js.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-pack-'));
const sh = (cmd, args, cwd) => execFileSync(cmd, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });

function fail(message) {
  console.error(`check-package: ${message}`);
  process.exit(1);
}

try {
  const [packed] = JSON.parse(sh('npm', ['pack', '--json', '--pack-destination', work], root));
  const files = packed.files.map((f) => f.path).sort();
  console.log(`${packed.filename}: ${files.length} files, ${packed.size} bytes`);

  const required = ['package.json', 'README.md', 'LICENSE', 'CMakeLists.txt', 'lib/index.js', 'lib/index.mjs',
    'lib/index.d.ts', 'lib/load.js', 'scripts/build.js', 'scripts/install.js',
    'binding/binding.hpp', 'common/outcome.hpp', 'radio/radio_config.cpp', 'ble/services.cpp', 'bindings/node/src/addon.cpp',
    'bin/vantri.js', 'examples/beacon.js', 'examples/spi-beacon.js', 'docs/radio.md'];
  for (const f of required) if (!files.includes(f)) fail(`${f} is missing from the tarball`);
  const unwanted = /^(test|bench|fuzz|build[^/]*|node_modules|\.ci|cmake)\/|\.node$|\.tgz$/;
  const prebuilt = /^prebuilds\/[a-z0-9]+-[a-z0-9]+\/[a-z_]+\.node$/;
  const extra = files.filter((f) => unwanted.test(f) && !prebuilt.test(f));
  if (extra.length) fail(`the tarball ships files a user does not need:\n  ${extra.join('\n  ')}`);

  const project = path.join(work, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'fresh', version: '1.0.0', private: true }));
  sh('npm', ['install', '--no-audit', '--no-fund', path.join(work, packed.filename), '--build-from-source'], project);

  const cjs = sh('node', ['-e', `
    const v = require('vantri');
    const c = new v.RadioConfig(); c.channel = 200;
    const from = require('./node_modules/vantri/lib/load.js').resolve('vantri');
    console.log(Object.keys(v).join(','), c.channel, v.bleConfig().channel, require('path').relative('node_modules/vantri', from));`], project).trim();
  const esm = sh('node', ['--input-type=module', '-e', `
    import { RadioConfig, bleConfig } from 'vantri';
    import { createRequire } from 'node:module';
    const same = createRequire(import.meta.url)('vantri').RadioConfig === RadioConfig;
    console.log(new RadioConfig().channel, bleConfig() instanceof RadioConfig, same);`], project).trim();
  // The command and the examples, as the package installs them.
  const command = sh('npx', ['--no-install', 'vantri', 'dump', '--virtual'], project);
  const example = sh('node', ['node_modules/vantri/examples/pipes.js'], project);
  const usage = sh('node', ['node_modules/vantri/examples/ping-pong.js', '--help'], project);
  console.log(`require: ${cjs}\nimport:  ${esm}\nnpx vantri dump --virtual: ${command.split('\n')[6]}`);
  if (!/^05 RF_CH +02 /m.test(command)) fail('npx vantri dump --virtual did not print the registers');
  if (!/acked true after 0 retransmits, heard on pipe 5$/m.test(example)) fail('examples/pipes.js did not run from the package');
  if (!/^Usage: node ping-pong\.js/.test(usage)) fail('examples/ping-pong.js --help did not print its usage');
  if (!cjs.endsWith(' 125 2 build/vantri.node')) fail('require gave unexpected results (or not the build from source)');
  if (esm !== '76 true true') fail('import gave unexpected results');
  console.log('check-package: ok');
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
