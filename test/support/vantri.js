'use strict';
// The module under test: the package itself, or the build in
// VANTRI_BUILD_DIR (sanitizer and other instrumented builds).
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.VANTRI_BUILD_DIR ? path.resolve(root, process.env.VANTRI_BUILD_DIR) : null;

const vantri = buildDir ? require(path.join(buildDir, 'vantri.node')) : require(root);

// The test-only addon: the same module plus makePayload(fields).
function testAddon() {
  return require(path.join(buildDir || path.join(root, 'build'), 'vantri_test_payload.node'));
}

module.exports = { vantri, testAddon, addonPath: path.join(buildDir || path.join(root, 'build'), 'vantri.node') };
