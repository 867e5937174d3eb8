'use strict';
// scripts/prebuild.js refuses a binary users could not load: the checks run
// over an ordinary build from source, which is neither stripped nor free of
// libstdc++ and the building system's glibc.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const built = path.join(path.resolve(root, process.env.VANTRI_BUILD_DIR || 'build'), 'vantri.node');

function check(platform) {
  const r = spawnSync(process.execPath, ['-e', `
    const { TARGETS, check } = require(${JSON.stringify(path.join(root, 'scripts', 'prebuild.js'))});
    console.log(check(process.argv[1], TARGETS[process.argv[2]]));`, built, platform], { encoding: 'utf8' });
  return { status: r.status, said: `${r.stdout}${r.stderr}` };
}

test('prebuild check: a build from source is refused, with every reason', { skip: process.arch !== 'x64' && 'x64 builds only' }, () => {
  const CASES = [
    // as platform   refused because
    ['linux-x64', [/not stripped/, /needs GLIBCXX_[\d.]+: libstdc\+\+ must be linked in/, /needs GLIBC_2\.(29|[3-9]\d), newer than 2\.28/, /needs libstdc\+\+\.so\.6/]],
    ['linux-arm64', [/wrong machine/]],
    ['win32-x64', [/wrong machine/]],
  ];
  for (const [platform, reasons] of CASES) {
    const { status, said } = check(platform);
    assert.equal(status, 1, `${platform}: ${said}`);
    for (const reason of reasons) assert.match(said, reason, platform);
  }
});
