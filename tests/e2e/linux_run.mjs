// What the window tests and the demo share about a run of the Linux program:
// the support-site simulator, a customer's copy of the program in a folder of
// its own, started in a PID namespace of its own, and its window on the display.
import { execFile, execFileSync, spawn } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync,
  readlinkSync, writeFileSync,
} from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

export const run = promisify(execFile);
export const root = path.resolve(import.meta.dirname, '../..');
export const nsrun = path.join(root, 'scripts/nsrun.py');
export const simulatorScript = path.join(root, 'tools/simulator/simulator.py');
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls check until it gives a value; by default for 45 s, which a loaded
// machine needs to start the program and draw its page.
export async function waitFor(what, check, { ms = 45000, every = 100 } = {}) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// Why the real program cannot run here ('needs …'), or false: a file missing,
// or no PID namespaces. Each run of the program gets one of its own: it ends
// every process called rustdesk it can see, and must see only its own.
export function cannotRun(files) {
  const missing = files.filter((f) => !existsSync(f));
  if (missing.length) return `needs ${missing.join(', ')}`;
  try {
    execFileSync('python3', [nsrun, 'true'], { stdio: 'ignore' });
  } catch {
    return 'needs PID namespaces (scripts/nsrun.py, as root)';
  }
  return false;
}

// Starts the simulator on port, serving download as the Linux download; resolves
// once it listens, with the child and a folder to remove after it.
export async function startSimulator({ port, certDir, download, bindWait, ms, args = [] }) {
  const dir = mkdtempSync(path.join(tmpdir(), 'zq-simulator-'));
  const ready = path.join(dir, 'ready');
  const child = spawn('python3', [simulatorScript, '--port', String(port), '--bind-wait', String(bindWait),
    '--cert-dir', certDir, '--ready-file', ready, '--download-file', download, ...args], { stdio: 'ignore' });
  await waitFor('the simulator', () => existsSync(ready), { ms });
  return { child, dir };
}

// Starts zq-desk, the real support site, on port with the test CA's localhost
// certificate, in a fresh folder and a PID namespace of its own; download
// (padded past the assistant's 1,000,000-byte minimum) is its Linux RustDesk.
// Resolves once it listens, with the child, its folder and `command`, which
// runs one of its commands (request new, request connected …) and gives stdout,
// and `addUser`, which makes a technician's or administrator's account.
export async function startDesk({ binary, port, certDir, download, ms = 30000 }) {
  const dir = mkdtempSync(path.join(tmpdir(), 'zq-desk-'));
  const rustdesk = path.join(dir, 'rustdesk-linux');
  copyFileSync(download, rustdesk);
  const size = readFileSync(rustdesk).length;
  if (size < 1100000) writeFileSync(rustdesk, Buffer.alloc(1100000 - size), { flag: 'a' });
  const settings = path.join(dir, 'zq-desk.conf');
  writeFileSync(settings, [
    `listen = 127.0.0.1:${port}`, `public_url = https://localhost:${port}`,
    `tls_certificate = ${certDir}/server.pem`, `tls_key = ${certDir}/server.key`,
    `database = ${dir}/desk.sqlite`, `access_log = ${dir}/access.log`, `rustdesk_linux = ${rustdesk}`, '',
  ].join('\n'));
  const child = spawn('python3', [nsrun, binary, '--settings', settings, 'serve'], { stdio: 'ignore' });
  await waitFor('zq-desk', () => new Promise((resolve) => {
    const req = https.get(`https://localhost:${port}/healthz`, { ca: readFileSync(path.join(certDir, 'ca.pem')) },
      (res) => { res.resume(); resolve(res.statusCode === 200); });
    req.on('error', () => resolve(false));
  }), { ms });
  const command = async (...args) => (await run(binary, ['--settings', settings, ...args])).stdout;
  // An account made the way a help desk makes its first one: the password on
  // standard input, never among the arguments.
  const addUser = (name, role, display, password) => execFileSync(binary,
    ['--settings', settings, 'user', 'add', name, '--role', role, '--display', display],
    { input: `${password}\n`, stdio: ['pipe', 'ignore', 'pipe'] });
  return { child, dir, command, addUser };
}

// Tells the simulator what to do next (a POST to one of its /_control routes).
export function simulatorControl(base, certDir, route, body) {
  const data = JSON.stringify(body ?? {});
  return new Promise((resolve, reject) => {
    const req = https.request(`${base}${route}`, {
      method: 'POST',
      ca: readFileSync(path.join(certDir, 'ca.pem')),
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) },
    }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`${route}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// A customer's copy of the program in dir: named with its pairing code (if any),
// with a home and XDG folders of its own and a fake xdg-open first on PATH that
// records each call with its time in ms. env holds what the copy's run needs.
export function customerCopy(dir, program, code = '') {
  const bin = path.join(dir, 'bin');
  mkdirSync(bin);
  const openLog = path.join(dir, 'xdg-open.log');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$(date +%s%3N) $*" >> '${openLog}'\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  const exe = path.join(dir, code ? `ZQ-Support-${code}` : 'zq-support');
  copyFileSync(program, exe);
  chmodSync(exe, 0o755);
  return {
    exe,
    openLog,
    logFile: path.join(dir, 'data/RIReravir/rireravir.log'),
    env: {
      HOME: path.join(dir, 'home'),
      XDG_DATA_HOME: path.join(dir, 'data'),
      XDG_CONFIG_HOME: path.join(dir, 'config'),
      PATH: `${bin}:${process.env.PATH}`,
    },
  };
}

// The program ends every process called rustdesk it can see: in a PID namespace
// of its own it sees only its own.
export function startInNamespace(exe, env, stdio) {
  return spawn('python3', [nsrun, '--linger', 'rustdesk', exe], { env, stdio });
}

// Ends the processes whose program lies in dir (the fake RustDesk the program started).
export function killProcessesUnder(dir) {
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`).startsWith(dir)) process.kill(Number(pid), 'SIGKILL');
    } catch { /* gone, or not ours to read */ }
  }
}

// The program's window on the display, or '' while there is none.
export async function findWindow() {
  try {
    const { stdout } = await run('xdotool', ['search', '--name', '^ZQ Support$']);
    return stdout.trim().split('\n')[0];
  } catch {
    return '';
  }
}

// Saves the window into file; true once the page has painted: a window whose
// page has not painted yet is one flat colour, the page with its logo and text
// has hundreds.
export async function capture(windowID, file) {
  await run('import', ['-window', windowID, file]);
  const { stdout } = await run('identify', ['-format', '%k', file]);
  return Number(stdout) > 16;
}
