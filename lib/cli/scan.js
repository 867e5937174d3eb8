'use strict';
// vantri scan: which of the 126 channels are busy, from the received-power
// detector: a live spectrum in the terminal, or one survey as a table.
const { parse, wholeNumber, UsageError, stopOnSignals, pause, progress } = require('./common');
const { openRadio } = require('./radio');

const command = {
  name: 'scan',
  synopsis: '[--once] [--passes N] [--dwell US] [--channels LIST] (--virtual | --ce LINE ...)',
  summary: 'The 126 channels as a spectrum: a bar per channel, the share of looks in which the received-power\n' +
    'detector fired, refreshed until Ctrl-C, with the peak of each channel held.',
  details: 'With --once, one survey printed as a table (and so whenever standard output is not a terminal).',
  options: {
    once: { type: 'boolean', help: 'one survey, printed as a table' },
    passes: { type: 'string', value: 'N', help: 'looks per channel: per refresh (default 10), or in the survey (default 40)' },
    dwell: { type: 'string', value: 'US', help: 'microseconds of listening per look, at least 40 (default 128)' },
    channels: { type: 'string', value: 'LIST', help: 'channels to look at, e.g. 0-125 (the default) or 2,26,80' },
  },
};

const CHANNELS = 126;

function channelsOf(text) {
  if (text === undefined) return Array.from({ length: CHANNELS }, (_, i) => i);
  const out = new Set();
  for (const part of text.split(',')) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part.trim());
    const a = m && Number(m[1]);
    const b = m && (m[2] === undefined ? a : Number(m[2]));
    if (!m || a > b || b >= CHANNELS) throw new UsageError(`--channels ${text}: give channels 0 to 125, as 0-125 or 2,26,80`);
    for (let c = a; c <= b; c += 1) out.add(c);
  }
  return [...out].sort((x, y) => x - y);
}

// One survey: the virtual air arms its neighbours look by look; a chip is
// asked for the whole survey at once.
function surveyor(radio, world, { channels, dwell }) {
  return (passes) => (world ? world.survey(radio, { channels, dwell, passes }) : radio.scan({ channels, dwell, passes }));
}

const EIGHTHS = ' ▁▂▃▄▅▆▇█';

/** The spectrum as screen lines, `width` by `height`. @internal exported for its test */
function drawSpectrum({ now, peak, channels, width, height, title }) {
  const left = 5; // "100% "
  const columns = Math.max(1, width - left - 1);
  const perColumn = Math.ceil(channels.length / columns);
  const used = Math.ceil(channels.length / perColumn);
  const rows = Math.max(3, height - 5);
  const group = (values, col) => Math.max(...values.slice(col * perColumn, (col + 1) * perColumn));
  const cells = Array.from({ length: used }, (_, col) => ({
    now: Math.round(group(now, col) * rows * 8),
    peak: Math.min(rows - 1, Math.floor(group(peak, col) * rows - 1e-9)),
    hasPeak: group(peak, col) > 0,
  }));
  const lines = [title.slice(0, width)];
  for (let r = rows - 1; r >= 0; r -= 1) {
    const label = r === rows - 1 ? '100%' : r === Math.floor((rows - 1) / 2) ? ' 50%' : '    ';
    let line = `${label}│`;
    for (const c of cells) {
      const fill = c.now - r * 8;
      if (fill >= 8) line += EIGHTHS[8];
      else if (fill > 0) line += EIGHTHS[fill];
      else line += c.hasPeak && c.peak === r ? '‾' : ' ';
    }
    lines.push(line);
  }
  lines.push(`    └${'─'.repeat(used)}`);
  // A channel number under every tenth channel that starts a column.
  const marks = Array(used + left).fill(' ');
  for (let col = 0; col < used; col += 1) {
    const ch = channels[col * perColumn];
    const text = String(ch);
    if (ch % (perColumn > 1 ? 20 : 10) === 0 && marks.slice(left + col, left + col + text.length + 1).every((m) => m === ' ')) {
      for (let k = 0; k < text.length && left + col + k < marks.length; k += 1) marks[left + col + k] = text[k];
    }
  }
  lines.push(marks.join('').trimEnd());
  lines.push(`    channel (2400 + channel MHz)${perColumn > 1 ? `, ${perColumn} channels a column` : ''}; █ now, ‾ peak`);
  return lines.map((l) => l.slice(0, width + 2));
}

function table(results, passes) {
  const lines = ['channel   MHz  hits  busy'];
  for (const { channel, hits } of results) {
    const share = hits / passes;
    lines.push(`${String(channel).padStart(7)}  ${2400 + channel}  ${String(hits).padStart(4)}  ${`${Math.round(share * 100)}%`.padStart(4)} ` +
      `${'█'.repeat(Math.round(share * 40))}`.trimEnd());
  }
  return `${lines.join('\n')}\n`;
}

async function run(argv) {
  const values = parse(command, argv, { options: command.options });
  const channels = channelsOf(values.channels);
  const dwell = wholeNumber(values.dwell, 'dwell', { min: 40, max: 1_000_000 }) ?? 128;
  const live = !values.once && process.stdout.isTTY === true;
  const passes = wholeNumber(values.passes, 'passes', { min: 1, max: 100_000 }) ?? (live ? 10 : 40);
  const { radio, world, where, close } = await openRadio(values, 'scan', { spectrum: true });
  const screen = live ? process.stdout : null;
  const stop = stopOnSignals(() => {
    // The terminal as it was: cursor shown, the main screen back.
    if (screen) screen.write('\x1b[?25h\x1b[?1049l');
  });
  world?.failed.addEventListener('abort', stop.stop);
  try {
    await radio.begin();
    const survey = surveyor(radio, world, { channels, dwell });
    if (!live) {
      const shown = progress();
      const total = channels.map((channel) => ({ channel, hits: 0 }));
      let done = 0;
      // Pass by pass, to show how far it is and to stop between passes.
      for (; done < passes && !stop.signal.aborted; done += 1) {
        shown.update(`scan: pass ${done + 1} of ${passes} over ${channels.length} channels (${where})`);
        const r = await survey(1);
        r.forEach(({ hits }, i) => { total[i].hits += hits; });
      }
      shown.end();
      if (done > 0) process.stdout.write(table(total, done));
      return 0;
    }
    screen.write('\x1b[?1049h\x1b[?25l\x1b[2J');
    const onResize = () => screen.write('\x1b[2J');
    screen.on('resize', onResize);
    const peak = channels.map(() => 0);
    let now = channels.map(() => 0);
    for (let refresh = 1; !stop.signal.aborted; refresh += 1) {
      const r = await survey(passes);
      now = r.map(({ hits }) => hits / passes);
      now.forEach((v, i) => { peak[i] = Math.max(peak[i], v); });
      const title = `vantri scan · ${where} · refresh ${refresh}, ${passes} looks of ${dwell} µs a channel · Ctrl-C stops`;
      const lines = drawSpectrum({ now, peak, channels, width: screen.columns ?? 80, height: screen.rows ?? 24, title });
      screen.write(`\x1b[H${lines.map((l) => `${l}\x1b[K`).join('\n')}\x1b[J`);
      await pause(world ? 100 : 20, stop.signal);
    }
    screen.off('resize', onResize);
    return 0;
  } finally {
    stop.done();
    await close();
  }
}

module.exports = { command, run, drawSpectrum, channelsOf };
