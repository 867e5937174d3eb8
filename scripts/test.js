#!/usr/bin/env node
// `npm test`: works right after a clone. Installs the devDependencies from
// the npm registry if they are missing, builds the addons and the tests if
// needed, then runs the native tests, the JS tests and the type test.
// Off a terminal the native and JS tests print their failures and one
// summary each.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { BuildError, build, root } = require('./build.js');

const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
const buildDir = path.resolve(root, process.env.VANTRI_BUILD_DIR || 'build');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

function run(label, cmd, args, options = {}) {
  if (label) console.log(`\n> ${label}`);
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...options });
  if (r.error) {
    console.error(`vantri: could not run ${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

// A project that depends on the package by path, as a user's does: every
// entry of the `exports` map, imported and required, must resolve to
// declarations that compile, with the same names both ways.
function writeConsumer() {
  const dir = path.join(root, 'node_modules', '.cache', 'vantri', 'types-consumer');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'vantri'), 'junction');
  const entries = Object.keys(require('../package.json').exports)
    .filter((k) => k !== './package.json').map((k) => `vantri${k.slice(1)}`);
  const esm = ['type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;',
    'function same<T extends true>(): T | void {}'];
  const cjs = [];
  entries.forEach((entry, i) => {
    esm.push(`import * as esm${i} from '${entry}';`,
      `import type * as cjs${i} from '${entry}' with { 'resolution-mode': 'require' };`,
      `same<Equal<Exclude<keyof typeof esm${i}, 'default'>, Exclude<keyof typeof cjs${i}, 'default'>>>();`);
    cjs.push(`import cjs${i} = require('${entry}');`, `export const e${i}: object = cjs${i};`);
  });
  fs.writeFileSync(path.join(dir, 'package.json'),
    `${JSON.stringify({ name: 'consumer', private: true, type: 'module', dependencies: { vantri: `file:${root}` } }, null, 2)}\n`);
  fs.writeFileSync(path.join(dir, 'entries.mts'), `${esm.join('\n')}\n`);
  fs.writeFileSync(path.join(dir, 'entries.cts'), `${cjs.join('\n')}\n`);
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), `${JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext',
      types: ['node'], typeRoots: [path.join(root, 'node_modules', '@types')], skipLibCheck: false },
    files: ['entries.mts', 'entries.cts'],
  }, null, 2)}\n`);
  // Older settings ignore `exports`: "node" finds the subpaths through
  // `typesVersions`, "bundler" through `exports` with the import condition.
  // Each entry must resolve to its own declarations, checked by the names
  // the loaded module has.
  for (const [resolution, module] of [['node', 'commonjs'], ['bundler', 'esnext']]) {
    const lines = entries.map((entry, i) => {
      const names = Object.keys(require(require.resolve(entry, { paths: [dir] }))).map((n) => `'${n}'`).join(', ');
      return `import * as m${i} from '${entry}';\nexport const names${i}: (keyof typeof m${i})[] = [${names}];`;
    });
    fs.writeFileSync(path.join(dir, `${resolution}.ts`), `${lines.join('\n')}\n`);
    fs.writeFileSync(path.join(dir, `tsconfig.${resolution}.json`), `${JSON.stringify({
      compilerOptions: { strict: true, noEmit: true, target: 'es2022', module, moduleResolution: resolution,
        types: ['node'], typeRoots: [path.join(root, 'node_modules', '@types')], skipLibCheck: false },
      files: [`${resolution}.ts`],
    }, null, 2)}\n`);
  }
  return { dir, entries };
}

if (!fs.existsSync(path.join(tsc, '..', '..', 'package.json'))) {
  // --ignore-scripts: the build below is ours to run, once.
  run('devDependencies are missing: installing them from the npm registry', npm,
    ['install', '--no-audit', '--no-fund', '--ignore-scripts']);
}
console.log('\n> build');
try {
  build({ buildDir, tests: true });
} catch (err) {
  if (!(err instanceof BuildError)) throw err;
  console.error(`vantri: ${err.message}`);
  process.exit(1);
}
console.log('\n> native tests');
if (process.stdout.isTTY) {
  run(null, 'ctest', ['--test-dir', buildDir, '--output-on-failure']);
} else {
  // Off a terminal, ctest's line per passing test (and the line announcing
  // each start) is noise: keep failures, their output and the summary.
  const r = spawnSync('ctest', ['--test-dir', buildDir, '--output-on-failure'],
    { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 256 * 1024 * 1024 });
  if (r.error) {
    console.error(`vantri: could not run ctest: ${r.error.message}`);
    process.exit(1);
  }
  const routine = /^\s*(Start\s+\d+:|\d+\/\d+ Test\s+#\d+: .* Passed\s+[\d.]+ sec$)|^Test project |^Internal ctest changing into directory|^\s*$/;
  process.stdout.write(r.stdout.split('\n').filter((l) => !routine.test(l)).map((l) => `${l}\n`).join(''));
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}
const jsTests = fs.readdirSync(path.join(root, 'test')).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join('test', f));
const reporter = process.stdout.isTTY ? [] : [`--test-reporter=${path.join(__dirname, 'test-reporter.mjs')}`];
run('JS tests', process.execPath, ['--test', ...reporter, ...jsTests]);
console.log('\n> type test');
run(null, process.execPath, [tsc, '-p', 'test/types']);
const consumer = writeConsumer();
run(null, process.execPath, [tsc, '-p', consumer.dir]);
for (const resolution of ['node', 'bundler']) {
  run(null, process.execPath, [tsc, '-p', path.join(consumer.dir, `tsconfig.${resolution}.json`)]);
}
console.log(`type test: ok (test/types, and ${consumer.entries.join(', ')} imported and required by a dependent project; ` +
  'moduleResolution nodenext, node and bundler)');
