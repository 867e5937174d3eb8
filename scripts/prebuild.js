#!/usr/bin/env node
// `npm run prebuild`: builds every shipped addon for each platform in
// prebuilds/<platform>-<arch>/, natively or with Debian's cross compilers
// through cmake/toolchain-<triple>.cmake, stripped, exporting only the module
// entry points, against the C library and libstdc++ of the building Debian
// release. Then checks each file: its ELF machine, its exports, that it is
// stripped, and the newest glibc and libstdc++ symbol versions it needs.
//   node scripts/prebuild.js                 linux-x64, linux-arm64, linux-arm
//   node scripts/prebuild.js linux-arm64     only the named ones
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { BuildError, build, root } = require('./build.js');

// Debian 12: glibc 2.36, the libstdc++ of g++ 12.
const LIMITS = { GLIBC: '2.36', GLIBCXX: '3.4.30' };
const ENTRY_POINTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];
const TARGETS = {
  'linux-x64': { triple: 'x86_64-linux-gnu', arch: 'x64', machine: /x86-64/, apt: 'g++-x86-64-linux-gnu' },
  'linux-arm64': { triple: 'aarch64-linux-gnu', arch: 'arm64', machine: /ARM aarch64/, apt: 'g++-aarch64-linux-gnu' },
  'linux-arm': { triple: 'arm-linux-gnueabihf', arch: 'arm', machine: /32-bit.*ARM, EABI5/, apt: 'g++-arm-linux-gnueabihf' },
};

const work = path.join(root, 'node_modules', '.cache', 'vantri');
const chosen = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(TARGETS);

function fail(message) {
  console.error(`prebuild: ${message}`);
  process.exit(1);
}

const capture = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.error) fail(`cannot run ${cmd}: ${r.error.message} (Debian: ${cmd === 'file' ? 'file' : 'binutils'})`);
  if (r.status !== 0) fail(`${cmd} ${args.join(' ')} failed:\n${r.stderr}`);
  return r.stdout;
};
const versionOf = (v) => v.split('.').map(Number);
const newer = (a, b) => { const x = versionOf(a); const y = versionOf(b); for (let i = 0; i < Math.max(x.length, y.length); i++) { if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) > (y[i] ?? 0); } return false; };

// What a prebuilt binary must be; returns the line to print.
function check(file, target) {
  const kind = capture('file', ['-b', file]).trim();
  const problems = [];
  if (!target.machine.test(kind)) problems.push(`wrong machine: ${kind}`);
  if (!/stripped/.test(kind) || /not stripped/.test(kind)) problems.push('not stripped');
  const exported = capture('readelf', ['--dyn-syms', '-W', file]).split('\n')
    .map((l) => l.trim().split(/\s+/)).filter((f) => f.length >= 8 && f[6] !== 'UND' && /GLOBAL|WEAK/.test(f[4]))
    .map((f) => f[7].replace(/@.*/, ''));
  const extra = exported.filter((s) => !ENTRY_POINTS.includes(s));
  if (!exported.includes(ENTRY_POINTS[0])) problems.push(`${ENTRY_POINTS[0]} is not exported`);
  if (extra.length) problems.push(`exports more than the entry points: ${extra.join(' ')}`);
  const needs = {};
  for (const [, lib, v] of capture('readelf', ['-V', '-W', file]).matchAll(/Name: (GLIBC|GLIBCXX)_([\d.]+)/g)) {
    if (!needs[lib] || newer(v, needs[lib])) needs[lib] = v;
  }
  for (const [lib, v] of Object.entries(needs)) if (newer(v, LIMITS[lib])) problems.push(`needs ${lib}_${v}, newer than ${LIMITS[lib]}`);
  if (problems.length) fail(`${path.relative(root, file)}: ${problems.join('; ')}`);
  const needed = Object.entries(needs).map(([lib, v]) => `${lib}_${v}`).join(', ');
  return `${path.relative(root, file)}: ${fs.statSync(file).size} bytes, ${kind.split(',').slice(0, 2).join(',')}; needs ${needed || 'no versioned symbols'}`;
}

// The CMake options of the prebuild of `name`; the emulated tests build
// their test-only addons in the same folder, with the same options.
function prebuildConfig(name) {
  const target = TARGETS[name];
  const cross = target.arch !== process.arch;
  return {
    buildDir: path.join(work, `prebuild-${name}`),
    cross,
    options: {
      CMAKE_BUILD_TYPE: 'Release',
      CMAKE_MODULE_LINKER_FLAGS: `-s -Wl,--version-script=${path.join(root, 'cmake', 'addon-exports.map')}`,
      ...(cross ? { CMAKE_TOOLCHAIN_FILE: path.join(root, 'cmake', `toolchain-${target.triple}.cmake`) } : {}),
    },
    env: { ...process.env, VANTRI_WERROR: '1' },
  };
}

function main() {
  const report = [];
  for (const name of chosen) {
    const target = TARGETS[name];
    if (!target) fail(`unknown platform ${name} (platforms: ${Object.keys(TARGETS).join(', ')})`);
    const { buildDir, cross, options, env } = prebuildConfig(name);
    if (cross && spawnSync(`${target.triple}-g++`, ['--version']).error) {
      fail(`${target.triple}-g++ not found (Debian: apt-get install ${target.apt})`);
    }
    console.log(`> ${name}${cross ? ` (cross, ${target.triple})` : ''}`);
    const output = path.join(work, `prebuild-${name}.log`);
    fs.mkdirSync(work, { recursive: true });
    fs.writeFileSync(output, '');
    let built;
    try {
      built = build({ buildDir, options, env, output });
    } catch (err) {
      if (err instanceof BuildError) fail(`${err.message}\n${fs.readFileSync(output, 'utf8').split('\n').slice(-40).join('\n')}`);
      throw err;
    }
    const out = path.join(root, 'prebuilds', name);
    fs.rmSync(out, { recursive: true, force: true });
    fs.mkdirSync(out, { recursive: true });
    for (const file of built) {
      const dest = path.join(out, path.basename(file));
      fs.copyFileSync(file, dest);
      report.push(check(dest, target));
    }
  }
  console.log(report.join('\n'));
}

module.exports = { TARGETS, prebuildConfig };
if (require.main === module) main();
