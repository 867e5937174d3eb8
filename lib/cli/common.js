'use strict';
// What every subcommand shares: its options, where the radio is (the virtual
// air or the wiring), a stop on Ctrl-C, and the ways it tells the user.
const { parseArgs } = require('node:util');

/** A mistake in the command line: printed with the usage hint, exit status 2. */
class UsageError extends Error {}

// The options that say where the radio is, shared by every subcommand.
const WHERE = {
  virtual: { type: 'boolean', help: 'the virtual air, with traffic to look at (no hardware needed)' },
  spi: { type: 'string', value: 'DEVICE', help: 'the spidev device (default /dev/spidev0.0)' },
  ce: { type: 'string', value: 'LINE', help: "the CE line: a name the kernel reports (GPIO25) or chip:offset (gpiochip0:25)" },
  irq: { type: 'string', value: 'LINE', help: 'the IRQ line (optional: without it STATUS is polled)' },
  speed: { type: 'string', value: 'HZ', help: 'the SPI clock (default 8000000)' },
};
const HELP = { help: { type: 'boolean', short: 'h', help: 'this help' } };

const optionLeft = (name, o) => `${o.short ? `-${o.short}, ` : '    '}--${name}${o.value ? ` ${o.value}` : ''}`;

function optionLines(options, width) {
  return Object.entries(options).map(([name, o]) => `  ${optionLeft(name, o).padEnd(width)}  ${o.help}`).join('\n');
}

/**
 * A subcommand's arguments read against its options (and, with `where`, the
 * options of the radio's place); `--help` prints its usage.
 */
function parse(command, argv, { options = {}, where = true }) {
  const all = { ...options, ...(where ? WHERE : {}), ...HELP };
  const config = Object.fromEntries(Object.entries(all).map(([name, o]) =>
    [name, { type: o.type, ...(o.short ? { short: o.short } : {}), ...(o.multiple ? { multiple: true } : {}) }]));
  try {
    const { values } = parseArgs({ args: argv, options: config, strict: true, allowPositionals: false });
    return values;
  } catch (err) {
    throw new UsageError(`vantri ${command.name}: ${err.message.replace(/\. To specify a positional argument.*$/s, '')}`);
  }
}

function usage(command) {
  const own = { ...command.options, ...HELP };
  const where = command.where === false ? {} : WHERE;
  const width = Math.max(...Object.entries({ ...own, ...where }).map(([name, o]) => optionLeft(name, o).length));
  const parts = [`Usage: vantri ${command.name} ${command.synopsis}`, '', command.summary];
  if (command.details) parts.push('', command.details);
  parts.push('', 'Options:', optionLines(own, width));
  if (command.where !== false) parts.push('', 'Where the radio is:', optionLines(WHERE, width));
  return `${parts.join('\n')}\n`;
}

// 'GPIO25', or a chip and an offset: '/dev/gpiochip0:25', 'gpiochip0:25'.
function lineOf(text, name) {
  if (text === undefined) return undefined;
  const m = /^(?:(\/dev\/)?(gpiochip\d+)):(\d+)$/.exec(text);
  if (m) return { chip: `/dev/${m[2]}`, line: Number(m[3]) };
  if (text === '' || text.includes(':')) throw new UsageError(`--${name} ${text}: give a line name (GPIO25) or chip:offset (gpiochip0:25)`);
  return text;
}

function wholeNumber(text, name, { min = 0, max = Number.MAX_SAFE_INTEGER } = {}) {
  if (text === undefined) return undefined;
  const n = Number(text);
  if (!/^\d+$/.test(text) || n < min || n > max) throw new UsageError(`--${name} ${text}: give a whole number from ${min} to ${max}`);
  return n;
}

function number(text, name, { min = -Infinity, max = Infinity } = {}) {
  if (text === undefined) return undefined;
  const n = Number(text);
  if (text.trim() === '' || !Number.isFinite(n) || n < min || n > max) {
    throw new UsageError(`--${name} ${text}: give a number from ${min} to ${max}`);
  }
  return n;
}

/** Radio.open's options from the command line, or null for --virtual. */
function wiring(values, command) {
  if (values.virtual) {
    for (const name of ['spi', 'ce', 'irq', 'speed']) {
      if (values[name] !== undefined) throw new UsageError(`vantri ${command}: --virtual and --${name} exclude each other`);
    }
    return null;
  }
  if (values.ce === undefined) {
    throw new UsageError(`vantri ${command}: say where the radio is: --virtual, or the wiring: --ce LINE ` +
      '[--spi DEVICE] [--irq LINE] (vantri doctor lists what this machine has)');
  }
  const options = { ce: lineOf(values.ce, 'ce') };
  if (values.spi !== undefined) options.spi = values.spi;
  if (values.irq !== undefined) options.irq = lineOf(values.irq, 'irq');
  if (values.speed !== undefined) options.speedHz = wholeNumber(values.speed, 'speed', { min: 1, max: 0xFFFFFFFF });
  return options;
}

/**
 * A signal that aborts on Ctrl-C (SIGINT), SIGTERM or when standard output's
 * reader goes away; `cleanup` runs once, before the process exits in any way.
 * A second Ctrl-C ends the process at once.
 */
function stopOnSignals(cleanup = () => {}) {
  const controller = new AbortController();
  let cleaned = false;
  const clean = () => {
    if (cleaned) return;
    cleaned = true;
    cleanup();
  };
  const onSignal = (name) => {
    if (controller.signal.aborted) {
      clean();
      process.exit(name === 'SIGINT' ? 130 : 143);
    }
    controller.abort();
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  process.on('exit', clean);
  return {
    signal: controller.signal,
    stop: () => controller.abort(),
    done() {
      process.off('SIGINT', onSignal);
      process.off('SIGTERM', onSignal);
      clean();
    },
  };
}

/** Resolves after `ms`, or at once when `signal` aborts. */
function pause(ms, signal) {
  if (signal?.aborted) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal?.removeEventListener('abort', done);
      resolve();
    }
    signal?.addEventListener('abort', done, { once: true });
  });
}

/**
 * A line of progress on standard error: rewritten in place on a terminal,
 * printed at most every `every` ms elsewhere (and once at the end).
 */
function progress(stream = process.stderr, every = 5000) {
  const tty = stream.isTTY === true;
  let last = 0;
  let pending = null;
  let shown = false;
  return {
    update(text) {
      if (tty) {
        stream.write(`\r\x1b[2K${text}`);
        shown = true;
        return;
      }
      const now = Date.now();
      if (now - last >= every) {
        stream.write(`${text}\n`);
        last = now;
        pending = null;
      } else {
        pending = text;
      }
    },
    end(text) {
      if (tty) {
        stream.write(shown ? `\r\x1b[2K${text ?? ''}${text ? '\n' : ''}` : text ? `${text}\n` : '');
      } else if (text ?? pending) {
        stream.write(`${text ?? pending}\n`);
      }
      shown = false;
    },
  };
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' ');
const printable = (bytes) => Array.from(bytes, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');

module.exports = { UsageError, parse, usage, wiring, lineOf, wholeNumber, number, stopOnSignals, pause, progress, hex, printable };
