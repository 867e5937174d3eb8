'use strict';
// The addon's exports, handed on as they are.
const path = require('node:path');

const addon = path.join(__dirname, '..', 'build', 'vantri.node');
try {
  module.exports = require(addon);
} catch (err) {
  if (err && err.code === 'MODULE_NOT_FOUND' && String(err.message).includes(addon)) {
    err.message = `vantri: the native addon has not been built (${addon} is missing). ` +
      'Build it with `npm rebuild vantri` (in this repository: `node scripts/build.js`); ' +
      'this needs CMake and a C++20 compiler.';
  }
  throw err;
}
