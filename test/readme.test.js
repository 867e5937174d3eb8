'use strict';
// Every ```js block of README.md and of the pages of docs/, run as a reader
// pastes it: alone, in a file
// of its own in an empty folder where `vantri` resolves to this package and
// the examples lie beside it (blocks that say "a copy of examples/..." use
// them). A block runs as CommonJS unless its first line names an .mjs file
// (`// beacon.mjs`); a block marked ```js hardware needs the transceiver and is
// only checked to parse. A top-level expression statement whose comment starts
// with a value (`cfg.channel; // 125`, `url.buffer; // <Buffer 0e 16 ...>`,
// `radioFrame(pdu, 37); // F3 3B ...`) must produce that value.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const pages = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).sort().map((f) => `docs/${f}`)];

function jsBlocks(file, markdown) {
  const blocks = [];
  const lines = markdown.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const open = /^(\s*)```(\S*)(.*)$/.exec(lines[i]);
    if (!open) continue;
    const end = lines.findIndex((l, j) => j > i && l.trim() === '```');
    if (end < 0) throw new Error(`${file}:${i + 1}: a code block that is never closed`);
    if (open[2] === 'js') {
      const body = lines.slice(i + 1, end).map((l) => l.slice(open[1].length));
      const words = open[3].trim().split(/\s+/).filter(Boolean);
      blocks.push({ file, line: i + 2, body, hardware: words.includes('hardware'), esm: /^\/\/ \S+\.mjs\b/.test(body[0] ?? '') });
    }
    i = end;
  }
  return blocks;
}

// The value a comment starts with, as source text, or null when it starts with
// prose. A value ends the comment or is followed by ":", "," or " (".
const ENDS = String.raw`(?=$|[:,;]| \(| —)`;
function expectedValue(comment) {
  let m = new RegExp(String.raw`^<Buffer((?: [0-9a-f]{2})*)>${ENDS}`).exec(comment);
  if (m) return `{ hex: '${m[1].replace(/ /g, '')}' }`;
  m = new RegExp(String.raw`^([0-9A-F]{2}(?: [0-9A-F]{2})+)${ENDS}`).exec(comment);
  if (m) return `{ hex: '${m[1].replace(/ /g, '').toLowerCase()}' }`;
  m = new RegExp(String.raw`^(-?\d+(?:\.\d+)?(?:e-?\d+)?|NaN|-?Infinity|null|true|false|undefined|'(?:[^'\\]|\\.)*')${ENDS}`).exec(comment);
  return m ? `{ value: ${m[1]} }` : null;
}

const STATEMENT = /^(?!(?:const|let|var|import|export|await|if|for|while|function|class|return|throw)\b)([A-Za-z_$][^=;]*?);\s*\/\/ ?(.*)$/;
const checker = (esm, file) => [
  esm ? "import { inspect as readmeInspect } from 'node:util';" : "const { inspect: readmeInspect } = require('node:util');",
  'function readmeExpect(line, actual, expected) {',
  "  const ok = 'hex' in expected ? ArrayBuffer.isView(actual) && Buffer.from(actual.buffer, actual.byteOffset, actual.byteLength).toString('hex') === expected.hex : Object.is(actual, expected.value);",
  `  if (!ok) { console.error(\`${file}:\${line}: the comment says \${readmeInspect('hex' in expected ? expected.hex : expected.value)}, the line gives \${readmeInspect(actual)}\`); process.exit(1); }`,
  '}',
];

// The block as a file; lines with a value in their comment check it.
function script(block) {
  let checks = 0;
  const body = block.body.map((text, k) => {
    const m = STATEMENT.exec(text);
    const expected = m && expectedValue(m[2]);
    if (!expected) return text;
    checks++;
    return `readmeExpect(${block.line + k}, (${m[1]}), ${expected});`;
  });
  // The checker takes one line ahead of the block, so an error's line in the
  // file is the block's line plus one.
  return checks ? [checker(block.esm, block.file).join(' '), ...body].join('\n') : block.body.join('\n');
}

const blocks = pages.flatMap((page) => jsBlocks(page, fs.readFileSync(path.join(root, page), 'utf8')));

test('README.md and docs/ have js blocks, and name an .mjs one as such', () => {
  assert.ok(blocks.length > 5, 'the extractor found the blocks');
  for (const page of ['README.md', 'docs/radio.md']) assert.ok(blocks.some((b) => b.file === page), `${page} has blocks`);
  assert.ok(blocks.some((b) => b.esm), 'at least one block shows the ES module form');
});

test('every js block of README.md and docs/ runs as pasted', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-readme-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  try {
    fs.symlinkSync(root, path.join(dir, 'node_modules', 'vantri'), 'junction');
  } catch (err) {
    // Wine makes no junctions: the package is copied instead.
    if (err.code !== 'ENOTSUP') throw err;
    fs.cpSync(root, path.join(dir, 'node_modules', 'vantri'), {
      recursive: true, filter: (f) => !/[\\/](node_modules|\.git)$/.test(f),
    });
  }
  for (const f of fs.readdirSync(path.join(root, 'examples'))) fs.copyFileSync(path.join(root, 'examples', f), path.join(dir, f));
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "private": true }\n');

  for (const block of blocks) {
    const first = block.body.find((l) => l.trim()) ?? '';
    const where = `${block.file}:${block.line}`;
    await t.test(`${where} ${first.slice(0, 60)}`, () => {
      const file = path.join(dir, `block-${block.file.replace(/\W/g, '-')}-${block.line}.${block.esm ? 'mjs' : 'cjs'}`);
      fs.writeFileSync(file, `${block.hardware ? block.body.join('\n') : script(block)}\n`);
      const args = block.hardware ? ['--check', file] : [file];
      const r = spawnSync(process.execPath, args, { cwd: dir, encoding: 'utf8', timeout: 30000 });
      assert.equal(r.status, 0, block.hardware ? `${where} does not parse:\n${r.stderr}`
        : `${where} fails as pasted (a block that needs the transceiver is marked \`\`\`js hardware):\n${r.stderr}`);
    });
  }
});
