'use strict';
// The one loader of every entry point. A build from source in the package
// folder (build/, or VANTRI_BUILD_DIR) wins over the prebuilt binary of the
// platform, so that `npm rebuild vantri --build-from-source` always takes effect.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;

function candidates(name) {
  const buildDir = process.env.VANTRI_BUILD_DIR ? path.resolve(root, process.env.VANTRI_BUILD_DIR) : path.join(root, 'build');
  return [
    { from: 'source', file: path.join(buildDir, `${name}.node`) },
    { from: 'prebuild', file: path.join(root, 'prebuilds', platform, `${name}.node`) },
  ];
}

/** The file `load(name)` takes, or null when there is none. */
function resolve(name) {
  return candidates(name).find((c) => fs.existsSync(c.file))?.file ?? null;
}

function missing(name, tried) {
  let shipped = [];
  try {
    shipped = fs.readdirSync(path.join(root, 'prebuilds'));
  } catch {}
  const err = new Error(`vantri: the native addon ${name}.node is missing: there is neither a build from source ` +
    `(${tried[0].file}) nor a prebuilt binary for ${platform} (${tried[1].file}). ` +
    'Build it from source with `npm rebuild vantri --build-from-source` (or `npm install vantri --build-from-source`; ' +
    'in this repository `node scripts/build.js`), which needs CMake 3.20 or later and a C++20 compiler; ' +
    `or install vantri on a platform it carries a prebuilt binary for (${shipped.length ? shipped.join(', ') : 'none in this copy'}).`);
  err.code = 'MODULE_NOT_FOUND';
  return err;
}

function load(name) {
  const tried = candidates(name);
  const found = tried.find((c) => fs.existsSync(c.file));
  if (!found) throw missing(name, tried);
  try {
    return require(found.file);
  } catch (err) {
    if (found.from === 'prebuild' && err && typeof err.message === 'string') {
      err.message += ` (the prebuilt binary for ${platform} did not load; ` +
        'build from source with `npm rebuild vantri --build-from-source`)';
    }
    throw err;
  }
}

// The subpath entries live in the same addon, under a key that keeps them out
// of the main entry's exports: one per-environment state serves them all.
const ENTRIES = Symbol.for('vantri.entries');

/** The native side of the entry `name` (`'advertising'`, `'registers'`, `'sim'`). */
function entry(name) {
  return load('vantri')[ENTRIES][name];
}

module.exports = load;
module.exports.resolve = resolve;
module.exports.entry = entry;
