'use strict';
// Test-only addons of the build the suite runs against.
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.VANTRI_BUILD_DIR ? path.resolve(root, process.env.VANTRI_BUILD_DIR) : path.join(root, 'build');

const addonFile = (name) => path.join(buildDir, `${name}.node`);

module.exports = { buildDir, addonFile, foreign: () => require(addonFile('vantri_test_foreign')) };
