'use strict';
// Preloaded (NODE_OPTIONS=--require) into a Node.js that runs under qemu-user.
// Without binfmt_misc the kernel cannot start a foreign binary, so a child
// process of process.execPath (a test that runs a script in a fresh process)
// is started through the same emulator, with the same library folder.
const cp = require('node:child_process');

const qemu = process.env.VANTRI_QEMU;
const libraries = process.env.VANTRI_QEMU_LIBRARIES;

for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) {
  const original = cp[name];
  cp[name] = function emulated(file, args, ...rest) {
    if (!Array.isArray(args)) {
      if (args !== undefined && args !== null) rest.unshift(args);
      args = [];
    }
    if (file === process.execPath) return original.call(this, qemu, ['-L', libraries, file, ...args], ...rest);
    return original.call(this, file, args, ...rest);
  };
}
