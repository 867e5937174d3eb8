#!/usr/bin/env node
// `npm run prebuild`: builds every shipped addon for each platform in
// prebuilds/<platform>-<arch>/, natively or with Debian's cross compilers
// (mingw-w64 for Windows) through cmake/toolchain-<triple>.cmake, stripped,
// exporting only the module entry points, with the C++ runtime linked in.
// Then checks each file: its machine, its exports, that it is stripped, and
// what it needs at run time: on Linux the C library only, at most the glibc
// of LIMITS; on Windows node.exe and system DLLs only.
//   node scripts/prebuild.js                 linux-x64, linux-arm64, linux-arm, win32-x64
//   node scripts/prebuild.js linux-arm64     only the named ones
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { BuildError, build, root } = require('./build.js');

// The oldest C library a Linux prebuild may need: that of the oldest
// distributions Node.js's own binaries run on (glibc 2.28 and the libgcc_s of
// GCC 8: Debian 10, RHEL 8). libstdc++ is linked in, so no GLIBCXX or CXXABI
// version may be needed at all.
const LIMITS = { GLIBC: '2.28', GCC: '7.0.0' };
const ENTRY_POINTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];
// What a Windows addon may import: node.exe and DLLs every Windows has.
const WINDOWS_DLLS = /^(node\.exe|kernel32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-[a-z0-9-]+\.dll|ntdll\.dll|advapi32\.dll|user32\.dll|bcrypt\.dll|ws2_32\.dll)$/i;
const TARGETS = {
  'linux-x64': { triple: 'x86_64-linux-gnu', arch: 'x64', machine: /x86-64/, apt: 'g++-x86-64-linux-gnu' },
  'linux-arm64': { triple: 'aarch64-linux-gnu', arch: 'arm64', machine: /ARM aarch64/, apt: 'g++-aarch64-linux-gnu' },
  'linux-arm': { triple: 'arm-linux-gnueabihf', arch: 'arm', machine: /32-bit.*ARM, EABI5/, apt: 'g++-arm-linux-gnueabihf' },
  'win32-x64': { triple: 'x86_64-w64-mingw32', platform: 'win32', arch: 'x64', machine: /^PE32\+ executable \(DLL\).*x86-64/, apt: 'g++-mingw-w64-x86-64' },
};
for (const t of Object.values(TARGETS)) t.platform ??= 'linux';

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

const problemsOf = (file, problems) => {
  if (problems.length) fail(`${path.relative(root, file)}: ${problems.join('; ')}`);
};

// What a Linux prebuild must be; returns the line to print.
function checkElf(file, target, kind) {
  const problems = [];
  const exported = capture('readelf', ['--dyn-syms', '-W', file]).split('\n')
    .map((l) => l.trim().split(/\s+/)).filter((f) => f.length >= 8 && f[6] !== 'UND' && /GLOBAL|WEAK/.test(f[4]))
    .map((f) => f[7].replace(/@.*/, ''));
  checkExports(exported, problems);
  if (!/stripped/.test(kind) || /not stripped/.test(kind)) problems.push('not stripped');
  const needs = {};
  const versions = capture('readelf', ['-V', '-W', file]);
  for (const [, lib, v] of versions.matchAll(/Name: (GLIBC|GLIBCXX|CXXABI|GCC)_([\d.]+)/g)) {
    if (!needs[lib] || newer(v, needs[lib])) needs[lib] = v;
  }
  for (const [lib, v] of Object.entries(needs)) {
    if (!LIMITS[lib]) problems.push(`needs ${lib}_${v}: libstdc++ must be linked in`);
    else if (newer(v, LIMITS[lib])) problems.push(`needs ${lib}_${v}, newer than ${LIMITS[lib]} (which symbols: objdump -T; cmake/glibc-floor.c binds such a symbol to an older version)`);
  }
  const libraries = [...capture('readelf', ['-d', '-W', file]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  const foreign = libraries.filter((l) => !/^(libc|libm|libdl|libpthread|libgcc_s|ld-linux[-a-z0-9_.]*)\.so/.test(l));
  if (foreign.length) problems.push(`needs ${foreign.join(' ')} besides the C library and libgcc_s`);
  problemsOf(file, problems);
  const needed = Object.entries(needs).map(([lib, v]) => `${lib}_${v}`).join(', ');
  return `needs ${libraries.join(' ')}${needed ? ` up to ${needed}` : ''}`;
}

// What a Windows prebuild must be: nothing but node.exe and system DLLs
// imported, only the entry points exported, no symbol table.
function checkPe(file, target) {
  const problems = [];
  const dump = capture(`${target.triple}-objdump`, ['-p', '-h', '-t', file]);
  const dlls = [...dump.matchAll(/^\s*DLL Name: (\S+)$/gm)].map((m) => m[1]);
  const foreign = dlls.filter((d) => !WINDOWS_DLLS.test(d));
  if (foreign.length) problems.push(`imports ${foreign.join(' ')}`);
  if (!dlls.some((d) => /^node\.exe$/i.test(d))) problems.push('does not import node.exe');
  const table = dump.split(/^\[Ordinal\/Name Pointer\] Table$/m)[1] ?? '';
  checkExports([...table.split(/\n\s*\n/)[0].matchAll(/^\s*\[\s*\d+\] (\S+)$/gm)].map((m) => m[1]), problems);
  if (!/^SYMBOL TABLE:\s*\nno symbols$/m.test(dump) || /\.debug_/.test(dump)) problems.push('not stripped');
  problemsOf(file, problems);
  return `imports ${dlls.join(' ')}`;
}

function checkExports(exported, problems) {
  const extra = exported.filter((s) => !ENTRY_POINTS.includes(s));
  if (!exported.includes(ENTRY_POINTS[0])) problems.push(`${ENTRY_POINTS[0]} is not exported`);
  if (extra.length) problems.push(`exports more than the entry points: ${extra.join(' ')}`);
}

// What a prebuilt binary must be; returns the line to print.
function check(file, target) {
  const kind = capture('file', ['-b', file]).trim();
  if (!target.machine.test(kind)) fail(`${path.relative(root, file)}: wrong machine: ${kind}`);
  const needs = target.platform === 'win32' ? checkPe(file, target) : checkElf(file, target, kind);
  return `${path.relative(root, file)}: ${fs.statSync(file).size} bytes, ${kind.split(',').slice(0, 2).join(',')}; ${needs}`;
}

// The CMake options of the prebuild of `name`; the emulated tests build
// their test-only addons in the same folder, with the same options.
function prebuildConfig(name) {
  const target = TARGETS[name];
  const cross = target.platform !== process.platform || target.arch !== process.arch;
  const windows = target.platform === 'win32';
  return {
    buildDir: path.join(work, `prebuild-${name}`),
    cross,
    options: {
      CMAKE_BUILD_TYPE: 'Release',
      VANTRI_STATIC_RUNTIME: 'ON',
      // A DLL exports only what is marked for export: the module entry point.
      CMAKE_MODULE_LINKER_FLAGS: windows ? '-s' : `-s -Wl,--version-script=${path.join(root, 'cmake', 'addon-exports.map')}`,
      ...(windows ? { NODE_API_DEF: nodeApiDef() } : {}),
      ...(cross ? { CMAKE_TOOLCHAIN_FILE: path.join(root, 'cmake', `toolchain-${target.triple}.cmake`) } : {}),
    },
    env: { ...process.env, VANTRI_WERROR: '1' },
  };
}

// Node-API's exports, from which the build makes node.exe's import library.
function nodeApiDef() {
  try {
    return path.join(path.dirname(require.resolve('node-api-headers/package.json')), 'def', 'node_api.def');
  } catch {
    return fail('the devDependency node-api-headers is missing (npm install)');
  }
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

module.exports = { TARGETS, check, prebuildConfig };
if (require.main === module) main();
