'use strict';
// The `vantri` command: a subcommand per task, each with --help.
const { UsageError, usage } = require('./common');

const COMMANDS = ['scan', 'sniff', 'beacon', 'dump', 'doctor'];
const load = (name) => require(`./${name}`);

function overview() {
  const rows = COMMANDS.map((name) => {
    const { command } = load(name);
    return `  ${name.padEnd(8)}${command.summary.split('\n')[0].replace(/:.*$/, '')}`;
  });
  return [
    'Usage: vantri <command> [options]',
    '',
    'Tools for a 2.4 GHz packet transceiver, on the virtual air (--virtual) or on a chip wired to this',
    'Linux machine (--ce LINE, and --spi DEVICE, --irq LINE).',
    '',
    'Commands:',
    ...rows,
    '',
    'vantri <command> --help says more. vantri doctor checks the wiring of a first try on hardware.',
    '',
  ].join('\n');
}

/** Runs the command line `argv` (without node and the script); resolves to the exit status. */
async function main(argv) {
  const [name, ...rest] = argv;
  if (name === undefined || name === '--help' || name === '-h' || name === 'help') {
    const topic = name === 'help' && COMMANDS.includes(rest[0]) ? rest[0] : null;
    process.stdout.write(topic ? usage(load(topic).command) : overview());
    return 0;
  }
  if (name === '--version' || name === '-v') {
    process.stdout.write(`${require('../../package.json').version}\n`);
    return 0;
  }
  if (!COMMANDS.includes(name)) {
    process.stderr.write(`vantri: no command ${JSON.stringify(name)}\n\n${overview()}`);
    return 2;
  }
  const sub = load(name);
  if (rest.includes('--help') || rest.includes('-h')) {
    process.stdout.write(usage(sub.command));
    return 0;
  }
  try {
    return await sub.run(rest);
  } catch (err) {
    if (err instanceof UsageError) {
      process.stderr.write(`${err.message}\n(vantri ${name} --help lists the options)\n`);
      return 2;
    }
    // The library's errors say what to do; their code names the kind.
    if (err && typeof err.code === 'string' && typeof err.message === 'string') {
      process.stderr.write(`vantri ${name}: ${err.message} (${err.code})\n`);
      if (name !== 'doctor' && /^E[A-Z]+$|^NoTransceiver$/.test(err.code)) {
        process.stderr.write('vantri doctor checks the devices, the permissions and the wiring.\n');
      }
      return 1;
    }
    throw err;
  }
}

module.exports = { main, COMMANDS };
