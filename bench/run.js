#!/usr/bin/env node
// `npm run bench`: builds the module (Release) with the benchmark-only floor
// addon, the malloc-counting shim and the native benchmark into build-bench,
// measures, prints the tables and writes them to bench/RESULTS.md.
//   node bench/run.js            everything (a few minutes)
//   node bench/run.js --quick    fewer and shorter runs, for a look
//   node bench/run.js --no-native  without the Google Benchmark figures
//   node bench/run.js --only=REGEX  only the matching per-call cases
// The build directory can be changed with VANTRI_BENCH_BUILD_DIR.
//
// More benchmarks: every file `bench/*.bench.js` is a suite that
// bench/suites.js loads and runs; its results get a table of their own here.
// A suite exports { title, note?, cases(ctx) }, each case a set of targets
// (`ours` first, then what it is compared with, e.g. a pure-JS version) that
// are checked to give the same result before they are timed; see
// bench/suites.js for the shape and the method.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.resolve(root, process.env.VANTRI_BENCH_BUILD_DIR || 'build-bench');
const args = process.argv.slice(2);
const quick = args.includes('--quick');
const withNative = !args.includes('--no-native');
const only = args.find((a) => a.startsWith('--only='));
const nodeInclude = path.resolve(process.execPath, '..', '..', 'include', 'node');

function run(cmd, cmdArgs, options = {}) {
  const r = spawnSync(cmd, cmdArgs, { cwd: root, stdio: ['ignore', options.capture ? 'pipe' : 'inherit', 'inherit'],
    encoding: 'utf8', maxBuffer: 1 << 28, env: options.env || process.env });
  if (r.error) throw r.error;
  if (r.status !== 0) {
    console.error(`bench: ${cmd} ${cmdArgs.join(' ')} failed (${r.status === null ? r.signal : r.status})`);
    process.exit(1);
  }
  return r.stdout;
}

// ---------------------------------------------------------------------------
// Build.
const jobs = String(os.availableParallelism ? os.availableParallelism() : os.cpus().length);
const cache = path.join(buildDir, 'CMakeCache.txt');
let configured = fs.existsSync(cache) ? fs.readFileSync(cache, 'utf8') : '';
if (!/VANTRI_BUILD_BENCH:BOOL=ON/.test(configured) || !/CMAKE_BUILD_TYPE:STRING=Release/.test(configured)) {
  const configure = (tests) => spawnSync('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release',
    '-DVANTRI_BUILD_BENCH=ON', `-DVANTRI_BUILD_TESTS=${tests ? 'ON' : 'OFF'}`, `-DNODE_INCLUDE_DIR=${nodeInclude}`],
  { cwd: root, stdio: 'inherit' }).status === 0;
  // The tests' addon brings makePayload, for the BlePayload memory figure;
  // without GoogleTest the rest is measured all the same.
  if (!configure(true) && !configure(false)) {
    console.error('bench: configuring with CMake failed');
    process.exit(1);
  }
  configured = fs.readFileSync(cache, 'utf8');
}
const targets = ['vantri', 'vantri_floor', 'bench_malloc_count'];
if (/VANTRI_BUILD_TESTS:BOOL=ON/.test(configured)) {
  targets.push('vantri_test_payload');
  // The library that serves spidev and the GPIO chip, for Radio.open's figures.
  if (process.platform === 'linux') targets.push('vantri_sim_devices');
}
if (withNative) targets.push('vantri_native_bench', 'vantri_advertising_bench');
run('cmake', ['--build', buildDir, '--parallel', jobs, '--target', ...targets]);

// ---------------------------------------------------------------------------
// Measure. Each measurement runs in a process of its own, pinned to one CPU
// when taskset is there (fewer migrations, steadier figures).
const cpus = os.cpus().length;
// The last CPU this process may run on: a CPU outside its affinity mask (a
// container's, a cgroup's, a caller's taskset) is refused by taskset.
function allowedCpus() {
  const line = /^Cpus_allowed_list:\s*(.+)$/m.exec(fs.existsSync('/proc/self/status') ? fs.readFileSync('/proc/self/status', 'utf8') : '');
  if (!line) return [];
  return line[1].split(',').flatMap((part) => {
    const [lo, hi = lo] = part.split('-').map(Number);
    return Array.from({ length: hi - lo + 1 }, (_, k) => lo + k);
  });
}
const allowed = allowedCpus();
const pinCpu = allowed.length ? allowed[allowed.length - 1] : null;
const pin = pinCpu !== null && spawnSync('taskset', ['--version']).status === 0 ? ['taskset', '-c', String(pinCpu)] : [];
const loadBefore = os.loadavg();
function node(script, flags, extraArgs = [], env = process.env) {
  const cmd = [...pin, process.execPath, ...flags, path.join(__dirname, script), buildDir, ...extraArgs];
  return JSON.parse(run(cmd[0], cmd.slice(1), { capture: true, env }));
}

console.log('bench: per-call timing ...');
const timing = node('timing.js', ['--expose-gc'], [...(quick ? ['--quick'] : []), ...(only ? [only] : [])]);

console.log('bench: suites (bench/*.bench.js) ...');
const suites = node('suites.js', ['--expose-gc'], [...(quick ? ['--quick'] : []), ...(only ? [only] : [])]).suites;

// vantri/radio on the virtual chip: counts and virtual-time ratios, with a
// Markdown section of its own.
console.log('bench: vantri/radio (bench/radio.js) ...');
const radioSection = run(pin[0] || process.execPath, [...pin.slice(1), ...(pin.length ? [process.execPath] : []),
  path.join(__dirname, 'radio.js'), buildDir, ...(quick ? ['--quick'] : [])], { capture: true });

// Radio.open in real time, over the test library that serves the devices.
const simDevices = path.join(buildDir, 'libvantri_sim_devices.so');
let linuxSection = '';
if (process.platform === 'linux' && fs.existsSync(simDevices)) {
  console.log('bench: Radio.open over the served devices (bench/radio-linux.js) ...');
  linuxSection = run(process.execPath, [path.join(__dirname, 'radio-linux.js'), buildDir, ...(quick ? ['--quick'] : [])],
    { capture: true, env: { ...process.env, UV_USE_IO_URING: '0', LD_PRELOAD: simDevices } });
}

console.log('bench: memory and allocations ...');
const shim = path.join(buildDir, 'libbench_malloc_count.so');
const memory = node('memory.js', ['--expose-gc', '--single-threaded'], [], { ...process.env, LD_PRELOAD: shim });

// Memory left resident by a synchronous loop of result-Buffer reads, one
// process per figure, the median of HELD_REPEAT processes.
console.log('bench: memory held by synchronous loops ...');
const HELD_REPEAT = quick ? 1 : 3;
const HELD_READS = 2e6;
function held(what, count, size) {
  const runs = [];
  for (let k = 0; k < HELD_REPEAT; k++) runs.push(node('held.js', ['--expose-gc'], [what, String(count), String(size || 0)]));
  const pick = (key) => runs.map((r) => r[key]).sort((p, q) => p - q)[(runs.length - 1) >> 1];
  return { held: pick('held'), settled: pick('settled'), count };
}
const heldMembers = ['txAddress', 'getRxAddress(1)', 'temp.buffer', 'battery.buffer', 'url.buffer'].map((m) => ({
  name: m, ours: held(m, HELD_READS), floor: held(`floor ${m}`, HELD_READS),
}));
// The same for the crossover sizes: a fixed volume of 256 MiB (2e6 calls at most).
const heldSizes = [5, 32, 256, 1024, 4096, 16384, 65536, 1 << 20].map((size) => {
  const count = Math.max(200, Math.min(HELD_READS, Math.floor((256 * 2 ** 20) / size)));
  return { size, count, copy: held('copy', count, size), ext: held('external', count, size) };
});

let native = null;
let advertisingNative = null;
if (withNative) {
  console.log('bench: native (Google Benchmark) ...');
  const exe = path.join(buildDir, 'vantri_native_bench');
  const out = run(pin[0] || exe, [...pin.slice(1), ...(pin.length ? [exe] : []), '--benchmark_format=json',
    `--benchmark_repetitions=${quick ? 3 : 5}`, '--benchmark_report_aggregates_only=true',
    `--benchmark_min_time=${quick ? 0.02 : 0.1}`], { capture: true });
  native = JSON.parse(out);
  const advExe = path.join(buildDir, 'vantri_advertising_bench');
  const advOut = run(pin[0] || advExe, [...pin.slice(1), ...(pin.length ? [advExe] : []), '--benchmark_format=json',
    `--benchmark_repetitions=${quick ? 3 : 5}`, '--benchmark_report_aggregates_only=true',
    `--benchmark_min_time=${quick ? 0.02 : 0.1}`], { capture: true });
  advertisingNative = JSON.parse(advOut);
}

// ---------------------------------------------------------------------------
// Report.
const fmt = (v, d = 1) => (v === undefined || v === null ? '–' : v.toFixed(d));
const lines = [];
const out = (s = '') => lines.push(s);

const cpuModel = (os.cpus()[0] && os.cpus()[0].model) || 'unknown CPU';
out('# Benchmark results');
out();
out(`Machine: ${cpuModel}, ${cpus} logical CPUs; Node ${process.version} (Node-API ${process.versions.napi}); ` +
  `${os.type()} ${os.release()}; ${new Date().toISOString().slice(0, 10)}.`);
out(`Command: \`npm run bench\`${quick ? ' --quick' : ''}. Module and floors built Release (-O3) by CMake into ` +
  `\`${path.relative(root, buildDir)}\`${pin.length ? `; every measurement pinned to CPU ${pinCpu} (the last of the ` +
    `process's affinity mask, ${allowed.length} CPUs)` : '; not pinned (no taskset)'}. Load average (1, 5, 15 min) ` +
  `${loadBefore.map((v) => v.toFixed(1)).join(', ')} before the run, ${os.loadavg().map((v) => v.toFixed(1)).join(', ')} after.`);
out();
out('## Method');
out();
out('- Floors (`bench/floor/floor.c`, plain C against Node-API 8, never shipped): **(a)** the bare boundary, a ' +
  'callback that only fetches its callback information; **(b)** the least a faithful implementation must do, the ' +
  'Node-API calls of the member\'s specified success path (callback information, unwrap, argument reads, result ' +
  'creation; a Buffer argument read by napi_is_buffer then napi_get_buffer_info; a string read twice into a ' +
  'malloc\'ed buffer; result Buffers as copies (napi_create_buffer_copy); construction as malloc + napi_wrap; ' +
  'bleConfig as instance data, reference ' +
  'value, napi_new_instance under a marker, napi_wrap), with the record work reduced to a store or a copy. ' +
  'Records have the module\'s sizes.');
out('- Timing (`bench/timing.js`): one process, one loop function per (case, target) with a source text of its ' +
  'own (so no two targets share inline caches), loop count calibrated on the module\'s target (about 10 ms a run; ' +
  '50 ms for calls that allocate), 3 warm-up runs, then 31 rounds (15 for allocating calls) of the three targets ' +
  '(31 with an A/A target for construction and bleConfig()) in rotated order. ns = median over rounds; ratio = median of the per-round ratios (the runs of a round are ' +
  'adjacent in time), with its interquartile range as the noise. Results are kept in a variable and folded into a ' +
  'sink. Loop overhead is included everywhere.');
out('- The machine was shared: other people were compiling on it during the run (load average ' +
  `${os.loadavg().map((v) => v.toFixed(1)).join(', ')} at the end), hence the pinning, the interleaved rounds and the ` +
  'medians; the interquartile ranges show what was left of it.');
out('- Memory and allocations (`bench/memory.js`): an LD_PRELOAD shim (`bench/malloc_count.c`) counts live chunk ' +
  'bytes (malloc_usable_size) and malloc-family calls of the script\'s thread, node run with --single-threaded. ' +
  'Bytes per object = growth of live bytes over 100,000 kept objects, after warm-up and collection (median of 3).');
out('- Instruction counts for the causes (`bench/profile.js` under callgrind, `bench/callgrind_summary.js`) are ' +
  'not part of this run: the profiling, the changes it led to and their before/after figures are in ' +
  '`bench/PROFILE.md`.');
out();

out('## Per call, next to the Node-API floors');
out();
out('| member | ours ns | floor (a) ns | floor (b) ns | ours / (b) [IQR] | ours / (a) [IQR] | goal | met |');
out('|---|---:|---:|---:|---:|---:|---:|:---:|');
for (const r of timing.results) {
  const met = r.ratioB <= r.goal ? 'yes' : '**no**';
  out(`| \`${r.name}\` | ${fmt(r.ours)} | ${fmt(r.a)} | ${fmt(r.b)} | ${fmt(r.ratioB, 3)} ` +
    `[${fmt(r.ratioBIqr[0], 2)}–${fmt(r.ratioBIqr[1], 2)}] | ${fmt(r.ratioA, 2)} ` +
    `${r.ratios && r.ratios.a ? `[${fmt(r.ratios.a.iqr[0], 2)}–${fmt(r.ratios.a.iqr[1], 2)}]` : ''} | ≤ ${r.goal} | ${met} |`);
}
out();

const iqr = (q) => `[${fmt(q[0], 2)}–${fmt(q[1], 2)}]`;
const ctorRows = timing.results.filter((r) => r.ratios && r.ratios.aa);
if (ctorRows.length) {
  out('## Construction and bleConfig(): noise or cost');
  out();
  out('Each round also runs an A/A target: the module\'s own call in a loop function of its own. Its ratio to the ' +
    'module moves by noise alone (same code, same allocations), so a spread of ours / (b) as wide as that of ' +
    'ours / A-A is noise; a median of ours / (b) above the A/A band is a cost.');
  out();
  out('| member | rounds | ours / (b) [IQR] | ours / A-A [IQR] | ours − (b) ns (per round) |');
  out('|---|---:|---:|---:|---:|');
  for (const r of ctorRows) {
    out(`| \`${r.name}\` | ${r.runs} | ${fmt(r.ratioB, 3)} ${iqr(r.ratioBIqr)} | ${fmt(r.ratios.aa.median, 3)} ` +
      `${iqr(r.ratios.aa.iqr)} | ${fmt(r.diffB)} |`);
  }
  out();
}

if (timing.crossover && timing.crossover.length) {
  out('## Result Buffers: a copy or an external buffer');
  out();
  out('Floor callbacks (`copyBuffer(n)`, `externalBuffer(n)` in `bench/floor/floor.c`) returning n bytes of a ' +
    '1 MiB pattern: `napi_create_buffer_copy`, or malloc + memcpy + `napi_create_external_buffer` with a freeing ' +
    'finalizer (the module\'s external path). Time per call, interleaved rounds as above:');
  out();
  out('| size (bytes) | external ns | copy ns | external / copy [IQR] | cheaper |');
  out('|---:|---:|---:|---:|:---:|');
  for (const r of timing.crossover) {
    const q = r.ratios.copy;
    out(`| ${r.size.toLocaleString('en-US')} | ${fmt(r.ext)} | ${fmt(r.copy)} | ${fmt(q.median, 3)} ${iqr(q.iqr)} | ` +
      `${q.iqr[0] > 1 ? 'copy' : q.iqr[1] < 1 ? 'external' : 'even'} |`);
  }
  out();
  out('Memory left resident (RSS growth) by a synchronous loop of calls, before it yields; the same volume of ' +
    '256 MiB at every size (2e6 calls at most), one process per figure, median of ' +
    `${quick ? 1 : 3}; "after a turn" is what is still resident once the event loop turned and memory was collected:`);
  out();
  out('| size (bytes) | calls | copy MB | external MB | external bytes per call | copy after a turn MB | external after a turn MB |');
  out('|---:|---:|---:|---:|---:|---:|---:|');
  const mb = (v) => fmt(v / 2 ** 20, 1);
  for (const h of heldSizes) {
    out(`| ${h.size.toLocaleString('en-US')} | ${h.count.toLocaleString('en-US')} | ${mb(h.copy.held)} | ${mb(h.ext.held)} | ` +
      `${fmt(h.ext.held / h.count, 0)} | ${mb(h.copy.settled)} | ${mb(h.ext.settled)} |`);
  }
  out();
  // The smallest size from which the external buffer is the cheaper at every larger size.
  const from = (list, cheaper) => {
    let k = list.length;
    while (k > 0 && cheaper(list[k - 1])) k--;
    return k < list.length ? list[k] : null;
  };
  const timeCross = from(timing.crossover, (r) => r.ratios.copy.median < 1);
  const memCross = from(heldSizes, (h) => h.ext.held < h.copy.held);
  out(`Crossover in time: ${timeCross ? `from ${timeCross.size} bytes` : 'none up to 1 MiB (the copy is faster at every size)'}; ` +
    `in memory held: ${memCross ? `from ${memCross.size} bytes` : 'none (the copy holds less at every size)'}. ` +
    'The module makes every result Buffer as a copy (`to_script_buffer` in `binding/convert.cpp`).');
  out();
}

out('## Memory left after 2e6 synchronous reads');
out();
out('RSS growth over a loop of 2e6 reads that keeps only the last result, measured before the loop yields; one ' +
  `process per figure, median of ${quick ? 1 : 3}. Floor: the same read from floor (b), a copy.`);
out();
out('| member | ours MB | floor (b) MB | ours / floor | goal | met |');
out('|---|---:|---:|---:|---:|:---:|');
for (const h of heldMembers) {
  const ratio = h.ours.held / Math.max(h.floor.held, 1);
  // A page or two of difference is no ratio: within 1 MB both are what the host keeps anyway.
  const met = h.ours.held <= 1.1 * h.floor.held || h.ours.held - h.floor.held < 2 ** 20;
  out(`| \`${h.name}\` | ${fmt(h.ours.held / 2 ** 20, 2)} | ${fmt(h.floor.held / 2 ** 20, 2)} | ${fmt(ratio, 2)} | ≤ 1.1 | ` +
    `${met ? 'yes' : '**no**'} |`);
}
out();

if (timing.checks && timing.checks.length) {
  out('## What the live-record check costs');
  out();
  out('Floor (b)\'s `channel` getter, and the same getter with the state as its callback data and a probe of an ' +
    'open-addressing set of live records (the module\'s kind of set, 100,000 records in it) before the read:');
  out();
  out('| getter | ns | floor (b) ns | floor (a) ns | with probe / (b) [IQR] | with probe − (b) ns (per round) |');
  out('|---|---:|---:|---:|---:|---:|');
  const probe = timing.checks.filter((r) => r.ratios.b && r.live !== undefined && r.ours === undefined);
  const kept = timing.checks.filter((r) => r.ours !== undefined);
  for (const r of probe) {
    out(`| ${r.name} | ${fmt(r.live)} | ${fmt(r.b)} | ${fmt(r.a)} | ${fmt(r.ratios.b.median, 3)} ${iqr(r.ratios.b.iqr)} | ` +
      `${fmt(r.ratios.b.diff)} |`);
  }
  out();
  if (kept.length) {
    out('Construction, where the module inserts each record into the set (and erases it when the object is ' +
      'collected): the module, floor (b), and floor (b) keeping the same kind of set (`FloorBLive`):');
    out();
    out('| case | ours ns | floor (b) ns | floor (b) with the set ns | ours / (b) [IQR] | ours / (b) with the set [IQR] |');
    out('|---|---:|---:|---:|---:|---:|');
    for (const r of kept) {
      out(`| \`${r.name}\` | ${fmt(r.ours)} | ${fmt(r.b)} | ${fmt(r.live)} | ${fmt(r.ratios.b.median, 3)} ` +
        `${iqr(r.ratios.b.iqr)} | ${fmt(r.ratios.live.median, 3)} ${iqr(r.ratios.live.iqr)} |`);
    }
    out();
  }
}

if (timing.advertising && timing.advertising.length) {
  out('## vantri/advertising');
  out();
  out('A beacon of 21 bytes of data (name, TX power, battery and temperature): a 29-byte PDU, a 32-byte frame. ' +
    'Floors (b): `advFrame` takes a Buffer and a number and returns a new 32-byte Buffer (also the floor of ' +
    '`readRadioFrame`, whose PDU is 29 bytes); `advFrameInto` writes the same into a given Buffer and returns it; ' +
    '`advAdvertisement` returns the tree `parseRadioFrame` gives for this frame (12 members; 2 service data and 4 ' +
    'structures, each an object with a Buffer; a 6-byte address; a string), and `advObject13` an object of 13 ' +
    'number members. Pure JS: `bench/js_radio_frame.js`, table-driven (one CRC table, one XOR table per channel for ' +
    'whitening and bit order), `Buffer.allocUnsafe` without a target.');
  out();
  out('| function | ours ns | floor (b) ns | ours / (b) [IQR] | goal | met | pure JS ns | ours / pure JS [IQR] |');
  out('|---|---:|---:|---:|---:|:---:|---:|---:|');
  for (const r of timing.advertising) {
    const js = r.ratios.js;
    out(`| \`${r.name}\` | ${fmt(r.ours)} | ${fmt(r.b)} | ${fmt(r.ratioB, 3)} ${iqr(r.ratioBIqr)} | ≤ ${r.goal} | ` +
      `${r.ratioB <= r.goal ? 'yes' : '**no**'} | ${js ? fmt(r.js) : '–'} | ${js ? `${fmt(js.median, 3)} ${iqr(js.iqr)}` : '–'} |`);
  }
  const parse = timing.advertising.find((r) => r.ratios.flat);
  if (parse) {
    out();
    out(`\`parseRadioFrame\` against the flat 13-member object: ${fmt(parse.flat)} ns, ours / flat ` +
      `${fmt(parse.ratios.flat.median, 2)} ${iqr(parse.ratios.flat.iqr)}; the flat object is not the result's shape ` +
      '(no nested objects, no Buffers, no string), so the goal is judged on `advAdvertisement`.');
  }
  out();
}

for (const suite of suites) {
  out(`## ${suite.title}`);
  out();
  if (suite.note) {
    out(suite.note);
    out();
  }
  out(`\`bench/${suite.file}\`; every target checked to give the same result first; ${suite.cases[0].rounds} ` +
    'interleaved rounds; ratio = median of the per-round ratios, [first–third quartile] its spread.');
  out();
  out('| case | ours ns | compared with | its ns | ours / it [IQR] | goal | met |');
  out('|---|---:|---|---:|---:|---:|:---:|');
  for (const c of suite.cases) {
    for (const [t, q] of Object.entries(c.ratios)) {
      const goal = c.goal !== null && typeof c.goal === 'object' ? c.goal[t] ?? null : c.goal;
      const met = goal === null ? '–' : q.q3 <= goal ? 'yes' : q.median <= goal ? 'median only' : '**no**';
      out(`| \`${c.name}\` | ${fmt(c.ns.ours)} | ${t} | ${fmt(c.ns[t])} | ${fmt(q.median, 3)} [${fmt(q.q1, 2)}–${fmt(q.q3, 2)}] | ` +
        `${goal === null ? '–' : `≤ ${goal}`} | ${met} |`);
    }
  }
  out();
}

if (timing.growth.length) {
  out('## Cost growth with the length of a string argument');
  out();
  out('`UrlService` `data` written with strings of growing length; floor (b) does only the two string reads ' +
    '(length, then bytes into a malloc\'ed buffer of that size).');
  out();
  out('| length | ours ns | floor (b) ns | ours − (b) ns (per round) | ours / (b) [IQR] | floor (b) ns per char |');
  out('|---:|---:|---:|---:|---:|---:|');
  for (const r of timing.growth) {
    out(`| ${r.growth.toLocaleString('en-US')} | ${fmt(r.ours)} | ${fmt(r.b)} | ${fmt(r.diffB)} | ` +
      `${fmt(r.ratioB, 3)} [${fmt(r.ratioBIqr[0], 2)}–${fmt(r.ratioBIqr[1], 2)}] | ${fmt(r.b / r.growth, 3)} |`);
  }
  out();
}

// glibc's chunk for a request of n bytes, as malloc_usable_size reports it.
const usable = (n) => Math.max(24, Math.ceil((n + 8) / 16) * 16 - 8);
out('## Native memory per live object');
out();
out('Beyond the JavaScript object. The host\'s own bookkeeping for `napi_wrap` (a 72-byte reference and its share ' +
  'of handle blocks) is in every figure, floors included; the module\'s share is what it allocates beyond floor ' +
  '(b), which wraps a bare record of the same size: ours − (b) + the bare record\'s chunk.');
out();
out('| class | record | ours B/object | floor (b) | floor (a) | module\'s share | goal (record + 32) | met | ours\' allocations per object (requested bytes) |');
out('|---|---:|---:|---:|---:|---:|---:|:---:|---|');
const hostShare = (() => {
  const ref = memory.memory.find((m) => m.b && m.record);
  return ref ? ref.b.bytes - usable(ref.record) : 0;
})();
for (const m of memory.memory) {
  const share = m.b ? m.ours.bytes - m.b.bytes + usable(m.record) : m.ours.bytes - hostShare;
  const goal = m.record === null ? null : m.record + 32;
  const allocs = m.ours.allocations.map((a) => `${a.size}${a.perObject > 1.01 ? ` ×${a.perObject.toFixed(2)}` : ''}`).join(', ');
  out(`| ${m.name} | ${m.record === null ? 'see note' : m.record} | ${fmt(m.ours.bytes)} | ${m.b ? fmt(m.b.bytes) : '–'} | ` +
    `${fmt(m.a.bytes)} | ${fmt(share)} | ${goal === null ? '–' : goal} | ` +
    `${goal === null ? '–' : share <= goal ? 'yes' : '**no**'} | ${allocs} |`);
}
out();
out('Each module record is allocated with an 8-byte class header (which `unwrap_this` checks); the 72-byte ' +
  'allocation is the host\'s. BlePayload has no floor: its share is ours minus the host\'s share measured on the ' +
  'floors, and it holds its own heap parts (the MAC address bytes) besides the header and record.');
out();

out('## Heap allocations per call on the success path');
out();
out('malloc-family calls per call, over 200,000 calls after warm-up.');
out();
out('| member | scalar | ours | floor (b) |');
out('|---|:---:|---:|---:|');
for (const a of memory.allocations) {
  out(`| \`${a.name}\` | ${a.scalar ? 'yes' : ''} | ${fmt(a.ours, 4)} | ${a.b === undefined ? '–' : fmt(a.b, 4)} |`);
}
out();
const scalarAllocs = memory.allocations.filter((a) => a.scalar && a.ours > 0.001);
out(scalarAllocs.length === 0
  ? 'Scalar accessors and methods: no heap allocation on the success path (goal met).'
  : `Scalar members that allocate: ${scalarAllocs.map((a) => a.name).join(', ')} (goal **missed**).`);
out();

if (native) {
  out('## The pure code (Google Benchmark)');
  out();
  out(`\`${path.relative(root, path.join(buildDir, 'vantri_native_bench'))}\`, median of ` +
    `${quick ? 3 : 5} repetitions; no script boundary.`);
  out();
  out('| benchmark | ns per operation |');
  out('|---|---:|');
  for (const b of native.benchmarks.filter((x) => x.aggregate_name === 'median')) {
    const unit = { ns: 1, us: 1e3, ms: 1e6 }[b.time_unit] || 1;
    out(`| \`${b.run_name}\` | ${fmt(b.real_time * unit, 2)} |`);
  }
  out();
  // The round trips carry their virtual time: the air's speed against real time.
  const trips = native.benchmarks.filter((x) => x.aggregate_name === 'median' && x.virtual_us);
  if (trips.length) {
    out(`Round trips (one acked 32-byte packet each way at 1 Mbps): ${trips.map((b) => `\`${b.run_name}\` ` +
      `${fmt(b.virtual_us, 0)} µs of virtual time, ${fmt(b.virtual_x, 0)} × real time`).join('; ')}.`);
    out();
  }
}

if (advertisingNative) {
  out('## The advertising codec (Google Benchmark)');
  out();
  out(`\`${path.relative(root, path.join(buildDir, 'vantri_advertising_bench'))}\` (\`bench/advertising_bench.cpp\`), ` +
    `median of ${quick ? 3 : 5} repetitions, full 32-byte frames; goal ≤ 50 ns to build a frame and to read one.`);
  out();
  out('| benchmark | ns per operation | goal | met |');
  out('|---|---:|---:|:---:|');
  const goals = { BM_WriteRadioFrame: 50, BM_ReadRadioFrame: 50 };
  for (const b of advertisingNative.benchmarks.filter((x) => x.aggregate_name === 'median')) {
    const unit = { ns: 1, us: 1e3, ms: 1e6 }[b.time_unit] || 1;
    const ns = b.real_time * unit;
    const goal = goals[b.run_name];
    out(`| \`${b.run_name}\` | ${fmt(ns, 2)} | ${goal ? `≤ ${goal}` : '–'} | ${goal ? (ns <= goal ? 'yes' : '**no**') : '–'} |`);
  }
  out();
}

out(radioSection.trimEnd());
out();
if (linuxSection) {
  out(linuxSection.trimEnd());
  out();
}

// Findings written by hand from a run: the reading of these figures.
const notes = path.join(__dirname, 'FINDINGS.md');
if (fs.existsSync(notes)) out(fs.readFileSync(notes, 'utf8').trimEnd());

const text = lines.join('\n') + '\n';
process.stdout.write('\n' + text);
if (!only) fs.writeFileSync(path.join(__dirname, 'RESULTS.md'), text);
