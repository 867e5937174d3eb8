#!/usr/bin/env node
// `npm run test:kernel`: test/radio-linux.test.js against Linux's own spidev
// and GPIO character device, in a guest under qemu-system-x86_64.
//  - the guest: Debian's kernel (linux-image-amd64), the test module
//    test/kernel/vantri_chips.c built against Debian's linux-headers-amd64,
//    and an initramfs of busybox, this Node.js with its libraries, the chip
//    model (test/kernel/chips.cpp, built static from radio/) and the package
//    as `npm pack` ships it, with test/ and examples/ beside it;
//  - the module's SPI controller and GPIO chip pass every transfer and line
//    change to the model, and the model's IRQ pins interrupt through the
//    module's irqchip, so the driver reads real edge events;
//  - the guest's test output (TAP) is relayed as it comes; the exit status
//    is the guest's. KVM when /dev/kvm boots the guest, else TCG
//    (VANTRI_KERNEL_ACCEL=tcg skips the try). VANTRI_KERNEL_APPEND adds to the
//    guest's kernel command line (spidev.bufsiz=256, say).
// Debian packages: linux-image-amd64 linux-headers-amd64 qemu-system-x86 busybox-static.
//   node scripts/test-kernel.js [test files, relative to the package]
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
// A guest that has not ended by then is stuck: it is killed and the run fails.
const GUEST_LIMIT_MS = 8 * 60_000;
// KVM that does not bring the guest to its first line by then is taken as broken.
const KVM_BOOT_LIMIT_MS = 30_000;
const BOOTED = '# guest booted';
const EXIT = /^# guest exit (\d+)$/m;

function fail(message) {
  throw Object.assign(new Error(message), { reported: true });
}

const sh = (cmd, args, options = {}) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, ...options });
  if (r.error) fail(`cannot run ${cmd}: ${r.error.message}`);
  if (r.status !== 0) fail(`${cmd} ${args.join(' ')} failed:\n${r.stdout}${r.stderr}`);
  return r.stdout;
};

// The newest Debian kernel that has its headers installed.
function debianKernel() {
  const versions = fs.existsSync('/boot') ? fs.readdirSync('/boot').filter((f) => f.startsWith('vmlinuz-')).map((f) => f.slice(8)) : [];
  const usable = versions.filter((v) => fs.existsSync(`/usr/src/linux-headers-${v}/Makefile`))
    .sort((a, b) => a.localeCompare(b, 'en', { numeric: true }));
  if (!usable.length) fail('no Debian kernel with its headers: apt-get install linux-image-amd64 linux-headers-amd64');
  const version = usable.at(-1);
  return { version, image: `/boot/vmlinuz-${version}`, headers: `/usr/src/linux-headers-${version}` };
}

function buildModule(kernel, work) {
  const dir = path.join(work, 'module');
  fs.mkdirSync(dir);
  for (const f of ['Kbuild', 'vantri_chips.c', 'vantri_chips.h']) fs.copyFileSync(path.join(root, 'test', 'kernel', f), path.join(dir, f));
  const werror = process.env.VANTRI_WERROR === '1' ? ['KCFLAGS=-Werror'] : [];
  sh('make', ['-s', '-C', kernel.headers, `M=${dir}`, ...werror, 'modules']);
  return path.join(dir, 'vantri_chips.ko');
}

function buildModel(work) {
  const out = path.join(work, 'vantri-chips');
  const sources = ['test/kernel/chips.cpp', 'radio/sim/virtual_radio.cpp', 'radio/sim/on_air.cpp', 'radio/registers.cpp', 'radio/radio_config.cpp'];
  const werror = process.env.VANTRI_WERROR === '1' ? ['-Werror'] : [];
  sh(process.env.CXX || 'g++', ['-std=c++20', '-O2', '-Wall', '-Wextra', '-Wpedantic', ...werror, '-static', '-pthread',
    `-I${root}`, ...sources.map((s) => path.join(root, s)), '-o', out]);
  return out;
}

// The package as npm ships it, with the suite beside it. Without a prebuild
// of this platform in the checkout, one is made first.
function unpackPackage(work, dest) {
  const addon = path.join(root, 'prebuilds', platform, 'vantri.node');
  if (!fs.existsSync(addon)) {
    console.log(`# no prebuild for ${platform}: building it (node scripts/prebuild.js ${platform})`);
    sh(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), platform], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  const [packed] = JSON.parse(sh('npm', ['pack', '--json', '--silent', '--pack-destination', work], { cwd: root }));
  if (!packed.files.some((f) => f.path === `prebuilds/${platform}/vantri.node`)) fail(`the tarball has no prebuilds/${platform}/vantri.node`);
  fs.mkdirSync(dest, { recursive: true });
  sh('tar', ['-xzf', path.join(work, packed.filename), '-C', dest, '--strip-components=1']);
  for (const dir of ['test', 'examples']) fs.cpSync(path.join(root, dir), path.join(dest, dir), { recursive: true });
}

// This Node.js and the libraries its loader resolves, at the same paths.
function nodeFiles() {
  const files = [process.execPath];
  for (const line of sh('ldd', [process.execPath]).split('\n')) {
    const m = line.match(/(?:=>\s*)?(\/\S+)\s+\(0x/);
    if (m) files.push(m[1]);
  }
  return files;
}

// The guest's /init: devices, the module, the model, the suite, the exit
// status on the second serial port, power off.
const init = (files) => `#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin HOME=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
stty -F /dev/ttyS1 raw -echo
out=/dev/ttyS1
finish() { echo "# guest exit $1" > $out; sync; poweroff -f; }
echo "${BOOTED}: Linux $(uname -r), $(nproc) CPUs" > $out
insmod /lib/vantri_chips.ko || finish 90
# As Raspberry Pi OS leaves them: root and the group spi or gpio.
chgrp spi /dev/spidev0.0 /dev/spidev0.1 && chgrp gpio /dev/gpiochip0 || finish 91
chmod 660 /dev/spidev0.0 /dev/spidev0.1 /dev/gpiochip0
/bin/vantri-chips serve > /run/chips.out 2> /dev/console &
for i in $(seq 100); do grep -q ready /run/chips.out && break; sleep 0.1; done
grep -q ready /run/chips.out || finish 92
cd /pkg
VANTRI_KERNEL=1 node --test-reporter=tap ${files.join(' ')} > $out 2>&1
status=$?
[ $status -eq 0 ] || dmesg | tail -n 40 | sed 's/^/# dmesg: /' > $out
finish $status
`;

const ETC = {
  'etc/passwd': 'root:x:0:0:root:/tmp:/bin/sh\npi:x:1000:1000:pi:/tmp:/bin/sh\n',
  'etc/group': 'root:x:0:\nspi:x:999:\ngpio:x:997:\npi:x:1000:\n',
};

// An initramfs (cpio, newc format, uncompressed: the kernel reads it at once).
function writeCpio(file, entries) {
  const fd = fs.openSync(file, 'w');
  let ino = 1;
  const pad = (n) => Buffer.alloc((4 - (n % 4)) % 4);
  const put = (name, mode, data) => {
    const fields = [ino++, mode, 0, 0, 1, 0, data.length, 0, 0, 0, 0, name.length + 1, 0];
    const header = `070701${fields.map((v) => v.toString(16).padStart(8, '0')).join('')}`;
    const head = Buffer.from(`${header}${name}\0`);
    fs.writeSync(fd, Buffer.concat([head, pad(head.length)]));
    fs.writeSync(fd, data);
    fs.writeSync(fd, pad(data.length));
  };
  for (const e of entries) {
    if (e.dir) put(e.name, 0o040755, Buffer.alloc(0));
    else if (e.link) put(e.name, 0o120777, Buffer.from(e.link));
    else put(e.name, 0o100000 | e.mode, e.data ?? fs.readFileSync(e.from));
  }
  put('TRAILER!!!', 0, Buffer.alloc(0));
  fs.closeSync(fd);
}

function initramfs(work, { module, model, pkg, files }) {
  const entries = [];
  const dirs = new Set();
  const dir = (d) => {
    if (d === '.' || d === '' || dirs.has(d)) return;
    dir(path.posix.dirname(d));
    dirs.add(d);
    entries.push({ name: d, dir: true });
  };
  const file = (name, from, mode = 0o755) => { dir(path.posix.dirname(name)); entries.push({ name, from, mode }); };
  for (const d of ['bin', 'dev', 'proc', 'sys', 'tmp', 'run', 'etc', 'lib']) dir(d);
  // ldd refuses a static binary, which the guest needs: it has no libraries but node's.
  const busybox = ['/bin/busybox', '/usr/bin/busybox'].find((b) => fs.existsSync(b) && spawnSync('ldd', [b]).status !== 0);
  if (!busybox) fail('no static busybox: apt-get install busybox-static');
  file('bin/busybox', busybox);
  for (const f of nodeFiles()) {
    const real = fs.realpathSync(f);
    file(f.slice(1), real);
  }
  if (!process.execPath.startsWith('/usr/bin/')) entries.push({ name: 'usr/bin/node', link: process.execPath });
  file('lib/vantri_chips.ko', module, 0o644);
  file('bin/vantri-chips', model);
  entries.push({ name: 'init', data: Buffer.from(init(files)), mode: 0o755 });
  for (const [name, text] of Object.entries(ETC)) entries.push({ name, data: Buffer.from(text), mode: 0o644 });
  const walk = (from, to) => {
    for (const d of fs.readdirSync(from, { withFileTypes: true })) {
      const src = path.join(from, d.name);
      const dst = `${to}/${d.name}`;
      if (d.isDirectory()) { dir(dst); walk(src, dst); }
      else if (d.isSymbolicLink()) entries.push({ name: dst, link: fs.readlinkSync(src) });
      else file(dst, src, fs.statSync(src).mode & 0o777);
    }
  };
  dir('pkg');
  walk(pkg, 'pkg');
  const out = path.join(work, 'initramfs.cpio');
  writeCpio(out, entries);
  return out;
}

function kvmUsable() {
  try {
    fs.accessSync('/dev/kvm', fs.constants.R_OK | fs.constants.W_OK);
    return true;
  } catch {
    return false;
  }
}

// Boots the guest; resolves with its exit status, or null when KVM did not boot it.
function boot(kernel, initrd, accel) {
  const cpus = Math.max(1, Math.min(4, os.availableParallelism?.() ?? os.cpus().length));
  // ttyS0, the console, goes to a log; ttyS1, the test output, to a pipe read here.
  const log = path.join(path.dirname(initrd), `console-${accel}.log`);
  const args = ['-nodefaults', '-no-user-config', '-no-reboot', '-display', 'none', '-accel', accel,
    ...(accel === 'kvm' ? ['-cpu', 'host'] : []), '-m', '2048', '-smp', String(cpus),
    '-kernel', kernel.image, '-initrd', initrd,
    '-append', `console=ttyS0 loglevel=4 panic=-1 rdinit=/init${process.env.VANTRI_KERNEL_APPEND ? ` ${process.env.VANTRI_KERNEL_APPEND}` : ''}`,
    '-serial', `file:${log}`, '-chardev', 'stdio,id=tap,signal=off', '-serial', 'chardev:tap'];
  console.log(`# qemu-system-x86_64 -accel ${accel}, ${cpus} CPUs, Linux ${kernel.version}`);
  return new Promise((resolve) => {
    const qemu = spawn('qemu-system-x86_64', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let text = '';
    let pending = '';
    let stderr = '';
    let booted = false;
    let settled = false;
    const done = (status) => {
      if (settled) return;
      settled = true;
      clearTimeout(limit);
      clearTimeout(kvmLimit);
      qemu.kill('SIGKILL');
      if (status !== 0 && status !== null && fs.existsSync(log)) {
        console.log('# the guest\'s console:');
        for (const l of fs.readFileSync(log, 'utf8').split(/\r?\n/).slice(-60)) console.log(`#   ${l}`);
      }
      resolve(status);
    };
    const limit = setTimeout(() => { console.log(`# the guest did not end in ${GUEST_LIMIT_MS / 60_000} minutes`); done(1); }, GUEST_LIMIT_MS);
    const kvmLimit = accel === 'kvm' ? setTimeout(() => {
      if (booted) return;
      console.log(`# KVM did not boot the guest in ${KVM_BOOT_LIMIT_MS / 1000} s: TCG then`);
      done(null);
    }, KVM_BOOT_LIMIT_MS) : null;
    qemu.stdout.setEncoding('utf8');
    qemu.stdout.on('data', (chunk) => {
      text += chunk;
      pending += chunk;
      const lines = pending.split(/\r?\n/);
      pending = lines.pop();
      for (const l of lines) {
        if (l.startsWith(BOOTED)) booted = true;
        console.log(l);
      }
      const m = text.match(EXIT);
      if (m) done(Number(m[1]));
    });
    qemu.stderr.on('data', (c) => { stderr += c; });
    qemu.on('error', (e) => { console.log(`# cannot run qemu-system-x86_64 (Debian: qemu-system-x86): ${e.message}`); done(1); });
    qemu.on('exit', (code, signal) => {
      if (settled) return;
      console.log(`# qemu ended (${signal ?? code}) before the guest reported: ${stderr.trim()}`);
      done(accel === 'kvm' && !booted ? null : 1);
    });
  });
}

async function main() {
  if (platform !== 'linux-x64') {
    console.log(`1..0 # SKIP the kernel test runs on linux-x64, not ${platform}`);
    return;
  }
  const kernel = debianKernel();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantri-kernel-'));
  try {
    const started = Date.now();
    const module = buildModule(kernel, work);
    const model = buildModel(work);
    const pkg = path.join(work, 'pkg');
    unpackPackage(work, pkg);
    const files = process.argv.slice(2).length ? process.argv.slice(2) : ['test/radio-linux.test.js'];
    const initrd = initramfs(work, { module, model, pkg, files });
    console.log(`# guest ready in ${((Date.now() - started) / 1000).toFixed(1)} s: ${(fs.statSync(initrd).size / 2 ** 20).toFixed(0)} MiB initramfs`);
    let status = kvmUsable() && process.env.VANTRI_KERNEL_ACCEL !== 'tcg' ? await boot(kernel, initrd, 'kvm') : null;
    if (status === null) status = await boot(kernel, initrd, 'tcg');
    if (status !== 0) fail(`the guest's suite failed (exit ${status})`);
    console.log(`# test:kernel passed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`test:kernel: ${e.reported ? e.message : e.stack}`);
  process.exitCode = 1;
});
