#!/usr/bin/env node
// The package's install script. Takes the prebuilt binaries of the running
// platform when they load (tried in a child process, so that a binary that
// aborts or faults cannot take npm down with it), and builds from source
// otherwise, or when asked to (`npm install --build-from-source`, which npm
// hands over as npm_config_build_from_source).
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ADDON, BuildError, build, root, truthy } = require('./build.js');

const platform = `${process.platform}-${process.arch}`;
const prebuildDir = path.join(root, 'prebuilds', platform);

// Why the prebuilt binary cannot be used here, or null when they can.
function prebuildProblem() {
  const file = path.join(prebuildDir, `${ADDON}.node`);
  if (!fs.existsSync(file)) return `no prebuilt binary for ${platform}`;
  // The arm prebuild is ARMv7; an ARMv6 board would fault on its first call, not at load.
  const armVersion = Number(process.config.variables.arm_version);
  if (process.arch === 'arm' && armVersion < 7) return `the prebuilt binary needs ARMv7, this Node.js is built for ARMv${armVersion}`;
  const r = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', file],
    { encoding: 'utf8', timeout: 60_000 });
  if (r.status === 0) return null;
  const reason = (r.stderr || '').split('\n').find((l) => /Error|error/.test(l)) || `exit status ${r.status ?? r.signal}`;
  return `the prebuilt binary for ${platform} does not load here: ${reason.trim()}`;
}

function main() {
  if (truthy(process.env.npm_config_build_from_source)) {
    console.log('vantri: building from source, as asked');
  } else {
    const problem = prebuildProblem();
    if (problem === null) {
      console.log(`vantri: using the prebuilt binary for ${platform}`);
      return;
    }
    console.log(`vantri: ${problem}; building from source`);
  }
  try {
    build();
  } catch (err) {
    if (!(err instanceof BuildError)) throw err;
    console.error(`vantri: ${err.message}`);
    process.exit(1);
  }
}

main();
