'use strict';
// Every entry of the exports map declares its exports once, in its CommonJS
// file; the ES module wrapper and both declaration files must name exactly
// those values, the wrapper bound to the same objects.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const pkg = require('../package.json');

const root = path.resolve(__dirname, '..');
const entries = Object.entries(pkg.exports).filter(([, target]) => typeof target === 'object');

let ts = null;
try {
  ts = require('typescript');
} catch {}

// The names of the values (not types) each declaration file exports, from
// one program over all of them.
function declaredValues(files) {
  const program = ts.createProgram(files, { strict: true, module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext, noEmit: true, types: ['node'] });
  const checker = program.getTypeChecker();
  return files.map((file) => {
    const source = program.getSourceFile(file);
    assert.ok(source, `${file} is part of the program`);
    return checker.getExportsOfModule(checker.getSymbolAtLocation(source))
      .filter((s) => s.name !== 'default' && (checker.getExportSymbolOfSymbol(s).flags & ts.SymbolFlags.Value ||
        (s.flags & ts.SymbolFlags.Alias && checker.getAliasedSymbol(s).flags & ts.SymbolFlags.Value)))
      .map((s) => s.name).sort();
  });
}

// [CommonJS declarations, ES module declarations] of entry i.
let declared = null;
const declarations = (i) => {
  declared ??= declaredValues(entries.flatMap(([, t]) => [t.require.types, t.import.types]).map((f) => path.join(root, f)));
  return [declared[2 * i], declared[2 * i + 1]];
};

for (const [i, [subpath, target]] of entries.entries()) {
  test(`${subpath}: the ES module wrapper and the declarations name exactly the CommonJS exports`, async () => {
    const cjs = require(path.join(root, target.require.default));
    const names = Object.keys(cjs).sort();
    assert.ok(names.length > 0);

    const esm = await import(pathToFileURL(path.join(root, target.import.default)).href);
    assert.deepEqual(Object.keys(esm).filter((k) => k !== 'default').sort(), names, 'ES module names');
    for (const name of names) assert.equal(esm[name], cjs[name], `${name} is the same object`);
    assert.equal(esm.default, cjs);

    if (!ts) return;
    const [cts, mts] = declarations(i);
    assert.deepEqual(cts, names, `${target.require.types} declares the values the entry exports`);
    assert.deepEqual(mts, names, `${target.import.types} declares the values the entry exports`);
  });
}
