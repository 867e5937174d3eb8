#!/usr/bin/env node
'use strict';
// `npx vantri`: see lib/cli.
require('../lib/cli/index').main(process.argv.slice(2)).then((status) => {
  process.exitCode = status;
}, (err) => {
  process.stderr.write(`vantri: ${err && err.stack ? err.stack : err}\n`);
  process.exitCode = 1;
});
